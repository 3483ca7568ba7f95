// The operator's desktop logon task in the Windows Task Scheduler: its name,
// the request and answer of the embedded PowerShell script that inspects and
// registers it, the run of that script with bounded streams and a deadline,
// and the rule for the task's own access list.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager::desktop {

inline constexpr size_t kTaskOutputLimit = 131072;  // each output stream
inline constexpr size_t kTaskInputLimit = 98304;    // the encoded request
inline constexpr size_t kTaskXmlLimit = 65536;
inline constexpr size_t kTaskSecurityLimit = 16384;
inline constexpr std::chrono::seconds kTaskDeadline{20};  // both runs of one ensure

inline constexpr std::string_view kTaskNamePrefix = "PexoRozorizViewer-";
inline constexpr std::string_view kTaskAuthor = "Pexo Technology";
inline constexpr std::string_view kTaskDescription = "Pexo Rozoriz - desktop launcher";
inline constexpr std::string_view kTaskArguments = "view-enrolled-windows";

inline constexpr std::string_view kIdentityRequired = "explicit desktop project/profile required";
inline constexpr std::string_view kOutputExceeded = "desktop task output exceeded limit";
inline constexpr std::string_view kInputRequired = "bounded desktop-task input required";
inline constexpr std::string_view kScriptFailed = "PowerShell registration/inspection failed";
inline constexpr std::string_view kInvalidResult = "invalid bounded Windows desktop task result";
inline constexpr std::string_view kTaskDiffers = "existing desktop task differs from the enrolled user/lifecycle; no overwrite";
inline constexpr std::string_view kAbsentInconsistent = "inconsistent absent desktop task";
inline constexpr std::string_view kAclOwner = "desktop task must be owned by SYSTEM";
inline constexpr std::string_view kAclInherits = "desktop task access must not inherit foreign grants";
inline constexpr std::string_view kAclShape = "explicit SYSTEM/administrators/read-only-desktop task DACL required";
inline constexpr std::string_view kAclEntry = "unsupported desktop task access rule";
inline constexpr std::string_view kAclIdentity = "invalid/duplicate desktop task identity";
inline constexpr std::string_view kAclFull = "full SYSTEM/administrator task access required";
inline constexpr std::string_view kAclForeign = "desktop task grants unexpected write/foreign account access";
inline constexpr std::string_view kAclIncomplete = "desktop task access inventory incomplete";

// The script, byte for byte as it is run.
std::string_view DesktopTaskScript();

// "PexoRozorizViewer-" and 24 lower-case hex digits of SHA-256(project, 0,
// profile); the path is "\" and the name.
struct WindowsViewerTaskName {
  std::string name;
  std::string path;
};
Result<WindowsViewerTaskName> windowsViewerTaskIdentity(std::string_view projectId, std::string_view profileId);

// The script's request, one JSON object on its standard input.
struct windowsViewerTask {
  std::string Name;
  std::string URI;
  std::string SID;
  std::string Executable;
  std::string SHA256;
  std::string Operation;  // "inspect" or "apply"
  std::string ExpectedXML;
  std::string ExpectedSecurity;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("Name", &windowsViewerTask::Name), json::Field("URI", &windowsViewerTask::URI),
      json::Field("SID", &windowsViewerTask::SID), json::Field("Executable", &windowsViewerTask::Executable),
      json::Field("SHA256", &windowsViewerTask::SHA256), json::Field("Operation", &windowsViewerTask::Operation),
      json::Field("ExpectedXML", &windowsViewerTask::ExpectedXML),
      json::Field("ExpectedSecurity", &windowsViewerTask::ExpectedSecurity));
};

// The script's answer. An absent task is `exists` false with the rest empty.
struct windowsViewerTaskSnapshot {
  bool exists = false;
  bool policyMatches = false;
  std::string executable;
  std::string sha256;
  std::string xml;
  std::string security;

  Status validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("exists", &windowsViewerTaskSnapshot::exists),
      json::Field("policyMatches", &windowsViewerTaskSnapshot::policyMatches, json::kOmitEmpty),
      json::Field("executable", &windowsViewerTaskSnapshot::executable, json::kOmitEmpty),
      json::Field("sha256", &windowsViewerTaskSnapshot::sha256, json::kOmitEmpty),
      json::Field("xml", &windowsViewerTaskSnapshot::xml, json::kOmitEmpty),
      json::Field("security", &windowsViewerTaskSnapshot::security, json::kOmitEmpty));
};

// A buffer of at most kTaskOutputLimit bytes; a write that would pass the
// limit stores nothing and fails.
class boundedTaskOutput {
 public:
  Status write(std::string_view data);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Standard output of a successful run: a leading UTF-8 byte-order mark is
// dropped, then exactly one strict JSON answer, validated.
Result<windowsViewerTaskSnapshot> decodeWindowsViewerTaskAnswer(std::string_view out);
// The error of a failed run: the script's own failure line when standard
// error is exactly that line, else the fixed text.
Status windowsViewerTaskFailure(std::string_view operation, std::string_view err);

// Runs the script once for `request` under `ctx` (its deadline kills the
// process).
Result<windowsViewerTaskSnapshot> invokeWindowsViewerTask(const Context& ctx, const windowsViewerTask& request);

// The task's security descriptor: owner SYSTEM, a protected list of exactly
// SYSTEM and Administrators in full and `userSid` read and execute.
Status windowsViewerTaskACL(std::string_view sddl, std::string_view userSid);

}  // namespace pexo::manager::desktop
