/*
 * Runs a separate backend program as a real child process inside an emulated Windows host, so that
 * tests can talk to it over a loopback port. A release has to be installed first, because the
 * start uses that release's directory as working directory and takes the executable and web files
 * from it. The constructor then makes the secret and operation id, launches the child and polls
 * its control port until the secret is accepted. Port, process id and secret collect in one record
 * that tests can read back. The child's output goes to a log file, which serves both for failure
 * messages and for finding the web port.
 */
#include "rozoriz/manager/testing/standin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/uuid.h"
#include "core/platform/emulated/host.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/channel.h"

namespace pexo::manager::testing {
namespace {

// Unwraps a result inside helpers that return a value, where a fatal gtest assertion cannot be
// used. A failure is recorded and the caller carries on with an empty string.
std::string Must(Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.status().text();
  return r.ok() ? *r : std::string();
}

void MustOk(const Status& st) { EXPECT_TRUE(st.ok()) << st.text(); }

std::string ReleaseDir(const config::Config& config, const std::string& name) {
  return winpath::Join(config.releaseRoot, name);
}

}  // namespace

config::Config StandInConfig() {
  config::Config c = FakeDeviceConfig();
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\root";
  return c;
}

process::ProcessRecord SampleProcessRecord() {
  process::ProcessRecord r;
  r.releaseName = "b1-0000000000000001";
  r.buildId = "b1";
  r.projectId = "plant-1";
  r.processId = 4242;
  r.port = 40000;
  r.secret = std::string(64, 's');
  r.startupOperationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  return r;
}

// With the enrollment of StandInConfig() this gives C:\ProgramData\Pexo\rozoriz\root\data.
std::string RozorizDataDir(const config::Config& config) { return winpath::Join(config.rozorizDataRoot, "data"); }

format::Release InstallStandInRelease(const config::Config& config, const std::string& name,
                                      const std::string& buildId) {
  MustOk(config::PrepareLayout(config));
  const std::string dir = ReleaseDir(config, name);
  MustOk(config::mkdirAllExact(winpath::Join(dir, "bin"), 0755));
  MustOk(config::mkdirAllExact(winpath::Join(dir, "web"), 0755));
  // Only the parent of the data root is made here; the root itself is left to whoever sets up the
  // data.
  MustOk(config::mkdirAllExact(winpath::Dir(config.rozorizDataRoot), 0700));
  format::Release r;
  r.name = name;
  r.manifest.formatVersion = 4;
  r.manifest.projectId = config.projectId;
  r.manifest.profileId = config.profileId;
  r.manifest.buildId = buildId;
  r.manifest.protocolVersion = "pexo-backend-1";
  r.manifestSha256 = std::string(64, 'a');
  MustOk(config::atomicWriteDurable(winpath::Join(dir, "manifest.json"), Must(json::EncodeFile(r.manifest)), 0644));
  MustOk(config::atomicWriteDurable(winpath::Join({dir, "web", "index.html"}), "<html>panel</html>\n", 0644));

  // The program itself is copied in from the build, executable.
  const std::string target = Must(win::emulated::HostPathOf(winpath::Join(dir, "bin"), true)) + "/pexo-rozoriz.exe";
  // The standard library knows nothing of the emulated C: drive, so the copy goes to the host path
  // behind it. Overwriting lets a test install the same release name twice.
  std::error_code ec;
  std::filesystem::copy_file(PEXO_STANDIN_EXE, target, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(chmod(target.c_str(), 0755), 0);
  return r;
}

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. The
// socket is closed before returning, so nothing reserves the port and the caller must cope with
// losing it.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

StandIn::StandIn(const config::Config& config, const format::Release& release, const std::string& faults)
    : config_(config) {
  record_.releaseName = release.name;
  record_.buildId = release.manifest.buildId;
  record_.projectId = release.manifest.projectId;
  // A fresh secret per start: two random UUIDs without their hyphens.
  for (int i = 0; i < 2; ++i) {
    // A UUID has 36 characters, four of them hyphens, so two of them give 64 hex digits.
    for (char c : Must(NewUuidString())) {
      if (c != '-') record_.secret += c;
    }
  }
  record_.startupOperationId = Must(NewUuidString());
  // Another program may take the free port first: the stand-in then ends
  // with 3 and gets another one.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    // False means that Launch has already recorded the failure, so returning here avoids reporting
    // it twice.
    if (!Launch(release, faults)) return;
    // A zero wait only polls. A child that still runs yields an error and ends the loop, whether
    // it answered or not; only exit code 3 leads to another attempt, with a new port but the same
    // secret and operation id.
    Result<uint32_t> code = WaitExit(0);
    if (!code.ok() || *code != 3) break;
  }
  if (!started_) ADD_FAILURE() << "stand-in did not answer: " << Output();
}

bool StandIn::Launch(const format::Release& release, const std::string& faults) {
  const std::string dir = ReleaseDir(config_, release.name);
  const std::string exe = winpath::Join({dir, "bin", "pexo-rozoriz.exe"});
  record_.port = FreeLoopbackPort();
  logPath_ = winpath::Join(config_.stateRoot, "backend-output-" + std::to_string(record_.port) + ".log");
  // Shared reading and writing lets Output() open the log while the child still holds it. Append
  // mode keeps earlier text if the same port comes up again.
  Result<win::File> log = win::CreateFile(logPath_, win::kFileAppendData, win::kFileShareRead | win::kFileShareWrite,
                                          nullptr, win::kOpenAlways, win::kFileAttributeNormal);
  if (!log.ok()) {
    ADD_FAILURE() << log.status().text();
    return false;
  }
  win::ProcessStartup s;
  s.application_name = exe;
  s.command_line =
      Must(win::BuildCommandLine({exe, "run", "--data-root", config_.rozorizDataRoot, "--port",
                                  std::to_string(record_.port), "--no-tray", "--web-root", winpath::Join(dir, "web")}));
  std::vector<std::string> env = {"PEXO_GO_MANAGER_SECRET=" + record_.secret, "PEXO_GO_START_FENCED=1",
                                  "PEXO_GO_MANAGER_OPERATION=" + record_.startupOperationId};
  if (!faults.empty()) env.push_back("PEXO_ROZORIZ_STANDIN_FAULTS=" + faults);
  s.environment = env;
  s.current_directory = dir;
  s.std_input = win::StdHandle::Null();
  s.std_output = win::StdHandle::Of(*log);
  s.std_error = win::StdHandle::Of(*log);
  Result<win::ProcessInformation> p = win::CreateProcess(s);
  (void)log->Close();
  if (!p.ok()) {
    ADD_FAILURE() << p.status().text();
    return false;
  }
  // The handle must be stored before the polling below, since Running() looks at process_.
  process_ = std::move(p->process);
  record_.processId = p->process_id;

  // Ready once the control port answers with this start's secret; at most
  // 15 s. Another test's server that took the port first refuses the secret
  // or the path (401, 404, 405), and this stand-in then ends with 3.
  for (int i = 0; i < 300 && Running(); ++i) {
    process::BackendExchange x = process::loopbackExchange(
        Context::Background(), Clock::now() + std::chrono::seconds(1), static_cast<int>(record_.port), "GET",
        "/internal/manager/status", "PexoManager " + record_.secret, "");
    // Status 0 counts as no answer yet. Any other status outside the three refusals counts as
    // ready, even an error such as 500, because the request got past the secret and path checks.
    if (x.status != 0 && x.status != 401 && x.status != 404 && x.status != 405) {
      started_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // True says only that a process was created; started_ tells whether it answered.
  return true;
}

// Waits up to 10 s after the kill, so that the child is normally gone before the test goes on.
StandIn::~StandIn() {
  if (process_.valid() && Running()) {
    (void)win::TerminateProcess(process_, 9);
    (void)WaitExit(10000);
  }
}

// Empty switches remove the file, and the result of that is ignored because the file may never
// have existed.
void StandIn::SetFaults(const std::string& faults) const {
  const std::string path = winpath::Join(RozorizDataDir(config_), "standin-faults.json");
  if (faults.empty()) {
    (void)win::DeleteFile(path);
  } else {
    MustOk(config::atomicWriteDurable(path, faults, 0600));
  }
}

// A zero wait that times out means the process has not ended. A wait that fails counts as not
// running.
bool StandIn::Running() const {
  if (!process_.valid()) return false;
  Result<uint32_t> r = win::WaitForSingleObject(process_, 0);
  return r.ok() && *r == win::wait::kTimeout;
}

// The exit code is read only once the handle is signalled, because Windows reports 259 for a
// process that is still running.
Result<uint32_t> StandIn::WaitExit(uint32_t ms) const {
  PEXO_ASSIGN_OR_RETURN(uint32_t r, win::WaitForSingleObject(process_, ms));
  if (r != win::wait::kObject0) return Error("stand-in still running");
  return win::GetExitCodeProcess(process_);
}

// Errors come back as text in angle brackets, so the result can go straight into a failure
// message.
std::string StandIn::Output() const {
  Result<win::File> f = win::CreateFile(logPath_, win::kFileReadData, win::kFileShareRead | win::kFileShareWrite,
                                        nullptr, win::kOpenExisting, win::kFileAttributeNormal);
  if (!f.ok()) return "<" + f.status().text() + ">";
  Result<std::string> text = win::ReadAll(*f, 1 << 20);
  return text.ok() ? *text : "<" + text.status().text() + ">";
}

// Takes the first "port": after the web-listening event and skips its 7 characters, so
// "event":"web-listening","port":41234 gives 41234. The result is 0 until that event has been
// written, and the constructor waits only for the control port.
int StandIn::WebPort() const {
  const std::string out = Output();
  const std::string marker = "\"event\":\"web-listening\"";
  size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  at = out.find("\"port\":", at);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

}  // namespace pexo::manager::testing
