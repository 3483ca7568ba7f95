#include "rozoriz/manager/desktop/desktop_task.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::desktop {

namespace embedded {
extern const std::string_view desktop_task_ps1;
}  // namespace embedded

std::string_view DesktopTaskScript() { return embedded::desktop_task_ps1; }

namespace {

constexpr uint32_t kFullFileAccess = 0x1F01FF;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kReadExecute = 0x1200A9;

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "PexoDesktopTask error: line N; HRESULT XXXXXXXX", N of 1 to 4 digits.
bool ScriptFailureLine(std::string_view s) {
  constexpr std::string_view kHead = "PexoDesktopTask error: line ";
  constexpr std::string_view kMid = "; HRESULT ";
  if (s.substr(0, kHead.size()) != kHead) return false;
  s.remove_prefix(kHead.size());
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits < 1 || digits > 4) return false;
  s.remove_prefix(digits);
  if (s.substr(0, kMid.size()) != kMid) return false;
  s.remove_prefix(kMid.size());
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What the stream threads share with the caller; a thread still blocked when
// the caller gives up keeps it alive.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  boundedTaskOutput out;
  boundedTaskOutput err;
  Status overflow;
  int open_readers = 2;
  win::PipeEnd out_read;
  win::PipeEnd err_read;
  win::PipeEnd in_write;
};

void ReadStream(const std::shared_ptr<Streams>& s, win::PipeEnd& from, boundedTaskOutput& into) {
  while (true) {
    Result<std::string> part = from.Read(65536);
    if (!part.ok() || part->empty()) break;
    std::lock_guard<std::mutex> l(s->mu);
    Status st = into.write(*part);
    if (!st.ok()) {
      if (s->overflow.ok()) s->overflow = st;
      break;
    }
  }
  (void)from.Close();
  std::lock_guard<std::mutex> l(s->mu);
  --s->open_readers;
  s->cv.notify_all();
}

struct RunResult {
  Status failure;
  std::string out;
  std::string err;
};

// One run of powershell.exe: the script on its command line, `input` on
// standard input, both output streams bounded, killed at the deadline.
RunResult RunScript(const Context& ctx, const std::string& system, const std::string& input) {
  RunResult r;
  const std::string exe = winpath::Join({system, "WindowsPowerShell", "v1.0", "powershell.exe"});
  win::ProcessStartup startup;
  startup.application_name = exe;
  Result<std::string> line = win::BuildCommandLine(
      {exe, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(DesktopTaskScript())});
  if (!line.ok()) return {line.status(), "", ""};
  startup.command_line = std::move(*line);
  startup.environment = std::vector<std::string>{"SystemRoot=" + winpath::Dir(system), "PATH=" + system};
  startup.current_directory = system;
  startup.creation_flags = win::kCreateNoWindow;

  Result<win::AnonymousPipe> in = win::CreatePipe();
  Result<win::AnonymousPipe> out = win::CreatePipe();
  Result<win::AnonymousPipe> err = win::CreatePipe();
  for (const auto* p : {&in, &out, &err}) {
    if (!p->ok()) return {p->status(), "", ""};
  }
  startup.std_input = win::StdHandle::Of(in->read);
  startup.std_output = win::StdHandle::Of(out->write);
  startup.std_error = win::StdHandle::Of(err->write);
  Result<win::ProcessInformation> started = win::CreateProcess(startup);
  (void)in->read.Close();
  (void)out->write.Close();
  (void)err->write.Close();
  if (!started.ok()) return {started.status(), "", ""};
  const win::ProcessHandle& process = started->process;

  auto streams = std::make_shared<Streams>();
  streams->in_write = std::move(in->write);
  streams->out_read = std::move(out->read);
  streams->err_read = std::move(err->read);
  std::thread writer([streams, input] {
    (void)streams->in_write.Write(input);
    (void)streams->in_write.Close();
  });
  std::thread out_reader([streams] { ReadStream(streams, streams->out_read, streams->out); });
  std::thread err_reader([streams] { ReadStream(streams, streams->err_read, streams->err); });

  while (true) {
    Result<uint32_t> waited = win::WaitForSingleObject(process, 20);
    Status stop;
    if (!waited.ok()) {
      stop = waited.status();
    } else if (*waited == win::wait::kObject0) {
      break;
    } else {
      std::lock_guard<std::mutex> l(streams->mu);
      stop = streams->overflow;
    }
    if (stop.ok()) stop = ctx.Err();
    if (!stop.ok()) {
      r.failure = stop;
      (void)win::TerminateProcess(process, 1);
      (void)win::WaitForSingleObject(process, 1000);
      break;
    }
  }

  // The streams close with the process; a grandchild holding them open is
  // not waited for beyond a second.
  bool drained = false;
  {
    std::unique_lock<std::mutex> l(streams->mu);
    drained = streams->cv.wait_for(l, std::chrono::seconds(1), [&] { return streams->open_readers == 0; });
    if (r.failure.ok() && !streams->overflow.ok()) r.failure = streams->overflow;
  }
  for (std::thread* t : {&out_reader, &err_reader}) {
    if (drained) {
      t->join();
    } else {
      t->detach();
    }
  }
  writer.detach();  // ends when the child's input closes
  if (r.failure.ok() && !drained) r.failure = Error("desktop task streams still open after the process ended");
  if (r.failure.ok()) {
    Result<uint32_t> code = win::GetExitCodeProcess(process);
    if (!code.ok()) {
      r.failure = code.status();
    } else if (*code != 0) {
      r.failure = Error("Windows PowerShell exit code " + std::to_string(*code));
    }
  }
  std::lock_guard<std::mutex> l(streams->mu);
  r.out = streams->out.bytes();
  r.err = streams->err.bytes();
  return r;
}

}  // namespace

Result<WindowsViewerTaskName> windowsViewerTaskIdentity(std::string_view projectId, std::string_view profileId) {
  if (!IsEnrollmentIdentifier(projectId) || !IsEnrollmentIdentifier(profileId)) {
    return Error(std::string(kIdentityRequired));
  }
  std::string scope(projectId);
  scope.push_back('\0');
  scope.append(profileId);
  WindowsViewerTaskName n;
  n.name = std::string(kTaskNamePrefix) + Sha256Hex(scope).substr(0, 24);
  n.path = "\\" + n.name;
  return n;
}

Status windowsViewerTaskSnapshot::validate() const {
  if (exists) {
    if (!policyMatches || executable.empty() || sha256.size() != 64 || !LowerHex(sha256) || xml.empty() ||
        xml.size() > kTaskXmlLimit || security.empty() || security.size() > kTaskSecurityLimit) {
      return Error(std::string(kTaskDiffers));
    }
    return Status();
  }
  if (policyMatches || !executable.empty() || !sha256.empty() || !xml.empty() || !security.empty()) {
    return Error(std::string(kAbsentInconsistent));
  }
  return Status();
}

Status boundedTaskOutput::write(std::string_view data) {
  if (data.size() > kTaskOutputLimit - bytes_.size()) return Error(std::string(kOutputExceeded));
  bytes_.append(data);
  return Status();
}

Result<windowsViewerTaskSnapshot> decodeWindowsViewerTaskAnswer(std::string_view out) {
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  windowsViewerTaskSnapshot s;
  if (!json::strictJSON(out, s).ok()) return Error(std::string(kInvalidResult));
  PEXO_RETURN_IF_ERROR(s.validate());
  return s;
}

Status windowsViewerTaskFailure(std::string_view operation, std::string_view err) {
  while (!err.empty() && IsSpaceByte(err.front())) err.remove_prefix(1);
  while (!err.empty() && IsSpaceByte(err.back())) err.remove_suffix(1);
  const std::string detail = ScriptFailureLine(err) ? std::string(err) : std::string(kScriptFailed);
  return Error("Windows desktop task " + std::string(operation) + ": " + detail + "; no automatic retry");
}

Result<windowsViewerTaskSnapshot> invokeWindowsViewerTask(const Context& ctx, const windowsViewerTask& request) {
  PEXO_ASSIGN_OR_RETURN(std::string system, win::GetKnownFolderPath(win::KnownFolder::kSystem));
  Result<std::string> input = json::EncodeCompact(request);
  if (!input.ok() || input->size() > kTaskInputLimit) return Error(std::string(kInputRequired));
  RunResult run = RunScript(ctx, system, *input);
  if (!run.failure.ok()) {
    return Wrap(run.failure, windowsViewerTaskFailure(request.Operation, run.err).text());
  }
  return decodeWindowsViewerTaskAnswer(run.out);
}

Status windowsViewerTaskACL(std::string_view sddl, std::string_view userSid) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(sddl));
  if (!sd.owner || *sd.owner != win::sids::LocalSystem()) return Error(std::string(kAclOwner));
  if (!sd.dacl_protected()) return Error(std::string(kAclInherits));
  if (!sd.dacl_present() || !sd.dacl || sd.dacl->size() != 3) return Error(std::string(kAclShape));
  Result<win::Sid> user = win::Sid::Parse(userSid);
  std::vector<win::Sid> seen;
  for (const win::Ace& e : *sd.dacl) {
    if (e.type != win::AceType::kAccessAllowed || e.flags != 0 || e.size() < 16) return Error(std::string(kAclEntry));
    if (e.sid.sub_authorities().empty() || std::find(seen.begin(), seen.end(), e.sid) != seen.end()) {
      return Error(std::string(kAclIdentity));
    }
    seen.push_back(e.sid);
    if (e.sid == win::sids::LocalSystem() || e.sid == win::sids::Administrators()) {
      if (e.mask != kFullFileAccess && e.mask != kGenericAll) return Error(std::string(kAclFull));
    } else if (!user.ok() || e.sid != *user || e.mask != kReadExecute) {
      return Error(std::string(kAclForeign));
    }
  }
  for (const win::Sid& need : {win::sids::LocalSystem(), win::sids::Administrators()}) {
    if (std::find(seen.begin(), seen.end(), need) == seen.end()) return Error(std::string(kAclIncomplete));
  }
  if (!user.ok() || std::find(seen.begin(), seen.end(), *user) == seen.end()) return Error(std::string(kAclIncomplete));
  return Status();
}

}  // namespace pexo::manager::desktop
