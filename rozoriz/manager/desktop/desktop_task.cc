/*
 * Derives the name of a logon task, has an embedded PowerShell script inspect or register it, and
 * checks what comes back. A request is encoded to JSON and fed to the script's standard input,
 * while both output streams go into bounded buffers. A failed run becomes a fixed-form error; the
 * output of a good one is decoded and validated into a snapshot. Validation looks only at the
 * presence and size of the security text, so callers must pass it to windowsViewerTaskACL
 * themselves.
 */
#include "rozoriz/manager/desktop/desktop_task.h"

#include <algorithm>
#include <memory>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/bounded_run.h"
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

// Masks are compared for equality, not as subsets. In SDDL, FA gives the first and GA the second;
// FR and FX together give the third: 0x120089 | 0x1200A0 = 0x1200A9.
constexpr uint32_t kFullFileAccess = 0x1F01FF;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kReadExecute = 0x1200A9;

// Accepts an empty string, so callers check the length too.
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
  // The loop takes the whole run of digits, so 12345 counts five and fails here.
  if (digits < 1 || digits > 4) return false;
  s.remove_prefix(digits);
  if (s.substr(0, kMid.size()) != kMid) return false;
  s.remove_prefix(kMid.size());
  // Exactly eight characters may remain, which also rejects a second line or trailing words.
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// boundedTaskOutput as the stream buffer of a run.
class TaskOutput final : public win::OutputBuffer {
 public:
  Status Write(std::string_view data) override { return buffer_.write(data); }
  const std::string& bytes() const override { return buffer_.bytes(); }

 private:
  boundedTaskOutput buffer_;
};

// One run of powershell.exe: the script on its command line, `input` on
// standard input, both output streams bounded, killed when `ctx` ends.
win::BoundedRunResult RunScript(const Context& ctx, const std::string& system, std::string input) {
  // The full path under the system directory is used, so no search path decides which executable
  // starts.
  const std::string exe = winpath::Join({system, "WindowsPowerShell", "v1.0", "powershell.exe"});
  win::ProcessStartup startup;
  startup.application_name = exe;
  Result<std::string> line = win::BuildCommandLine(
      {exe, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(DesktopTaskScript())});
  if (!line.ok()) return {line.status(), "", ""};
  startup.command_line = std::move(*line);
  // Replaces the inherited environment with two variables. For C:\Windows\System32, SystemRoot
  // becomes C:\Windows.
  startup.environment = std::vector<std::string>{"SystemRoot=" + winpath::Dir(system), "PATH=" + system};
  startup.current_directory = system;
  startup.creation_flags = win::kCreateNoWindow;
  return win::RunBounded(std::move(startup), std::move(input), ctx, std::make_unique<TaskOutput>(),
                         std::make_unique<TaskOutput>(), {.label = "Windows PowerShell"});
}

}  // namespace

Result<WindowsViewerTaskName> windowsViewerTaskIdentity(std::string_view projectId, std::string_view profileId) {
  if (!config::IsEnrollmentIdentifier(projectId) || !config::IsEnrollmentIdentifier(profileId)) {
    return Error(std::string(kIdentityRequired));
  }
  std::string scope(projectId);
  // Keeps the pair unambiguous: without the separator, project p1 with profile a and project p
  // with profile 1a would both hash p1a.
  scope.push_back('\0');
  scope.append(profileId);
  WindowsViewerTaskName n;
  n.name = std::string(kTaskNamePrefix) + Sha256Hex(scope).substr(0, 24);
  n.path = "\\" + n.name;
  return n;
}

// All or nothing: a present task needs every field filled and within its limit, an absent one
// needs every field empty. A task the script reports as not matching the policy is an error here,
// so callers never receive it as a snapshot.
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
  // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
  // because the stored size never passes the limit. With 131071 bytes held, one more fits and two
  // are refused.
  if (data.size() > kTaskOutputLimit - bytes_.size()) return Error(std::string(kOutputExceeded));
  bytes_.append(data);
  return Status();
}

Result<windowsViewerTaskSnapshot> decodeWindowsViewerTaskAnswer(std::string_view out) {
  // Drops one mark only; a second one stays in the text and fails the parse.
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  windowsViewerTaskSnapshot s;
  if (!json::strictJSON(out, s).ok()) return Error(std::string(kInvalidResult));
  PEXO_RETURN_IF_ERROR(s.validate());
  return s;
}

Status windowsViewerTaskFailure(std::string_view operation, std::string_view err) {
  while (!err.empty() && IsSpaceByte(err.front())) err.remove_prefix(1);
  while (!err.empty() && IsSpaceByte(err.back())) err.remove_suffix(1);
  // Other standard error text is replaced by the fixed wording, so arbitrary script output does
  // not reach the error.
  const std::string detail = ScriptFailureLine(err) ? std::string(err) : std::string(kScriptFailed);
  return Error("Windows desktop task " + std::string(operation) + ": " + detail + "; no automatic retry");
}

Result<windowsViewerTaskSnapshot> invokeWindowsViewerTask(const Context& ctx, const windowsViewerTask& request) {
  PEXO_ASSIGN_OR_RETURN(std::string system, win::GetKnownFolderPath(win::KnownFolder::kSystem));
  Result<std::string> input = json::EncodeCompact(request);
  // An oversized request is refused before a process is started.
  if (!input.ok() || input->size() > kTaskInputLimit) return Error(std::string(kInputRequired));
  win::BoundedRunResult run = RunScript(ctx, system, std::move(*input));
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
  // A malformed userSid is not reported by itself: no entry can then match it, so a third account
  // ends as foreign.
  Result<win::Sid> user = win::Sid::Parse(userSid);
  std::vector<win::Sid> seen;
  for (const win::Ace& e : *sd.dacl) {
    // Nonzero flags mean an inherited or inheritable entry; just plain allow entries pass.
    if (e.type != win::AceType::kAccessAllowed || e.flags != 0 || e.size() < 16) return Error(std::string(kAclEntry));
    // Duplicates must be refused because the count of three would otherwise hide a missing
    // account, as in SYSTEM, SYSTEM and the user.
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
