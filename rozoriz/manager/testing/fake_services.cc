/*
 * Plays the part of process control in tests, keeping the current backend as one line of text
 * (release name, pid, enabled flag) in a file that is read afresh whenever it is needed. The four
 * operations first pass through injected(), which logs the call and may return a planned failure
 * before the record is touched. A backend goes through StartFenced, Ready and Enable, and
 * FenceAndStop then removes its record. StartFenced refuses while a record can be loaded, so a
 * stop has to come before the next start.
 */
#include "rozoriz/manager/testing/fake_services.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

#include "core/platform/files.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/config/fileio.h"

extern char** environ;

namespace pexo::manager::testing {
namespace {

// Running and not a zombie: a killed backend whose parent has not reaped it
// yet counts as exited.
bool Alive(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The process name in parentheses may itself hold spaces or ')', so the last ')' is the one to
  // trust: in "42 (a) b) S 1" the state letter S stands two characters after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

config::Config FakeDeviceConfig() {
  config::Config c = SampleEnrollment("development", 30);
  c.profileId = "line.a";
  c.backendProtocols = {"pexo-backend-1"};
  return c;
}

std::shared_ptr<const config::PathRules> TrustingPathRules() {
  class Trusting final : public config::PathRules {
   public:
    Status trustedPath(std::string_view, bool) const override { return Status(); }
    Status protectPrivateDirectory(std::string_view) const override { return Status(); }
  };
  return std::make_shared<Trusting>();
}

format::Release FakeRelease(const std::string& name, const std::string& projectId, const std::string& profileId,
                            char digest) {
  format::Release r;
  r.name = name;
  r.manifest.projectId = projectId;
  r.manifest.profileId = profileId;
  // "b1-0000000000000001" gives "b1"; a name without '-' is taken whole.
  r.manifest.buildId = name.substr(0, name.find('-'));
  r.manifestSha256 = std::string(64, digest);
  return r;
}

FakeServices::FakeServices(std::string recordPath, bool realProcess)
    : recordPath_(std::move(recordPath)), realProcess_(realProcess) {}

Status FakeServices::injected(const Context& ctx, const std::string& op, const std::string& release) {
  calls.push_back(op + ":" + release);
  // The hook runs before the context check, so a test can end the context here and see this same
  // call fail. Such a call uses up none of the planned counts below.
  if (onCall) onCall(op);
  PEXO_RETURN_IF_ERROR(ctx.Err());
  auto it = fail.find(op);
  if (it == fail.end()) return Status();
  // A missing entry is created as 0, which means fail at once. With failAfter 2 and failTimes 1,
  // calls one and two pass, the third fails and later ones pass again.
  int& after = failAfter[op];
  if (after > 0) {
    --after;
    return Status();
  }
  if (auto times = failTimes.find(op); times != failTimes.end()) {
    if (times->second <= 0) return Status();
    --times->second;
  }
  return it->second;
}

std::optional<FakeServices::Record> FakeServices::load() const {
  Result<std::string> bytes = config::readBoundedFile(recordPath_, 4096);
  // An unreadable record counts as no record, just like a missing one.
  if (!bytes.ok()) return std::nullopt;
  std::istringstream in(*bytes);
  Record r;
  int enabled = 0;
  in >> r.name >> r.pid >> enabled;
  r.enabled = enabled != 0;
  return r;
}

Status FakeServices::store(const Record& r) const {
  // load() splits on whitespace, so a release name must not contain any.
  return config::atomicWriteDurable(recordPath_,
                                    r.name + " " + std::to_string(r.pid) + " " + (r.enabled ? "1" : "0") + "\n", 0600);
}

std::optional<std::string> FakeServices::Running() const {
  std::optional<Record> r = load();
  if (!r) return std::nullopt;
  return r->name;
}

bool FakeServices::Enabled() const {
  std::optional<Record> r = load();
  return r && r->enabled;
}

pid_t FakeServices::Pid() const {
  std::optional<Record> r = load();
  // 0 means either no record or a backend without a real process.
  return r ? r->pid : 0;
}

Result<services::StopEvidence> FakeServices::FenceAndStop(const Context& ctx, const format::Release* expected) {
  const std::string name = expected ? expected->name : std::string();
  PEXO_RETURN_IF_ERROR(injected(ctx, "FenceAndStop", expected ? name : "-"));
  std::optional<Record> r = load();
  if (r) {
    // A record whose process is gone (a power loss took it) runs nothing.
    if (r->name != name && (r->pid <= 0 || Alive(r->pid))) {
      // A pid of 0 offers no process to check, so such a record counts as running and only its own
      // release may stop it.
      return Error("running backend is not the expected release owner");
    }
    if (r->pid > 0) {
      // ESRCH means the process is already gone, which is the result wanted here.
      if (kill(r->pid, SIGKILL) != 0 && errno != ESRCH) return Error("backend stop failed");
      // Our child (or an orphan of ours as subreaper) is reaped; anything
      // else is waited for until it is gone.
      if (waitpid(r->pid, nullptr, 0) < 0) {
        // Polls for about 10 seconds at most (1000 times 10 ms).
        for (int i = 0; i < 1000 && Alive(r->pid); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Alive(r->pid)) return Error("backend did not exit");
      }
    }
    // The record goes only once the exit is confirmed; until then it keeps StartFenced from
    // starting a second backend.
    PEXO_RETURN_IF_ERROR(win::DeleteFile(recordPath_));
  }
  // Replaced evidence changes only the answer: by now the backend is stopped and its record
  // deleted.
  if (evidence) return *evidence;
  return services::StopEvidence{name, true, true, true, true};
}

Status FakeServices::StartFenced(const Context& ctx, const format::Release& release) {
  PEXO_RETURN_IF_ERROR(injected(ctx, "StartFenced", release.name));
  // Even a record of the same release, or of a dead process, blocks the start until FenceAndStop
  // has cleared it.
  if (load()) return Error("previous backend exit not verified");
  Record r{release.name, 0, false};
  if (realProcess_) {
    const char* argv[] = {"/bin/sleep", "600", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return Error("backend spawn failed");
    }
    r.pid = pid;
  }
  return store(r);
}

Status FakeServices::Ready(const Context& ctx, const format::Release& release) {
  PEXO_RETURN_IF_ERROR(injected(ctx, "Ready", release.name));
  std::optional<Record> r = load();
  if (!r || r->name != release.name) return Error("expected backend process not owned");
  // Without a real process the matching record alone makes the backend ready.
  if (r->pid > 0 && !Alive(r->pid)) return Error("backend exited before readiness");
  return Status();
}

Status FakeServices::Enable(const Context& ctx, const format::Release& release) {
  PEXO_RETURN_IF_ERROR(injected(ctx, "Enable", release.name));
  std::optional<Record> r = load();
  if (!r || r->name != release.name) return Error("wrong backend activation owner");
  r->enabled = true;
  return store(*r);
}

}  // namespace pexo::manager::testing
