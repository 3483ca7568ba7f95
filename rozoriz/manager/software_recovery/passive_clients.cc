/*
 * Settles whether a Manager process still running from the code root may be left alone.
 * noOtherCodeOwners walks a process snapshot and passes what its filters leave to
 * verifiedPassiveClient, which judges the command line first, then the release behind the image,
 * and for a viewer also the enrollment and the process token. Nothing is cached between calls, so
 * the answer holds only for the moment of the walk. Doubt counts against the process: the walk
 * turns an error and a plain "no" alike into a refusal.
 */
#include "rozoriz/manager/software_recovery/passive_clients.h"

#include <optional>

#include "core/platform/access_rights.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/wait.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"
#include "rozoriz/manager/viewer/viewer_path.h"

namespace pexo::manager::software_recovery {
namespace {

constexpr std::string_view kViewerWord = "view-enrolled-windows";
constexpr std::string_view kDeviceRequestWord = "device-request-windows";
constexpr std::string_view kTaskStatusWord = "software-task-status-windows";
constexpr std::string_view kManagerImage = "pexo-runtime-manager.exe";
constexpr size_t kImagePathUnits = 32'768;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// UTF-16 code units of UTF-8 text: one per character, two above U+FFFF.
size_t Utf16Units(std::string_view text) {
  // Continuation bytes add nothing, so the lead byte alone decides: C3 A9 counts as 1 unit, F0 9F
  // 98 80 as 2.
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The first argument is an absolute path naming the image itself.
bool StartsWithImage(std::string_view image, const std::vector<std::string>& args) {
  // Cleaning both sides and folding case lets two spellings of one path match. A relative first
  // argument is refused, since its meaning depends on a directory.
  return !args.empty() && winpath::IsAbs(args[0]) && winpath::EqualFold(winpath::Clean(args[0]), winpath::Clean(image));
}

// The releases whose executables a passive client may run, in the order
// they are matched.
Result<std::vector<software::SoftwareRelease>> KnownReleases(const software::SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, software::load(updater));
  // One release may appear twice here; that is harmless, because the caller stops at the first
  // match.
  std::vector<software::SoftwareRelease> known{updater.Policy.bootstrap, state.current};
  if (state.previous) known.push_back(*state.previous);
  PEXO_ASSIGN_OR_RETURN(std::optional<software::WindowsRecoveryRefresh> refresh, readWindowsRecoveryRefresh(updater));
  if (refresh) {
    known.push_back(refresh->before);
    known.push_back(refresh->candidate);
  }
  return known;
}

// viewer.json under the Program Files (x64) folder, trusted as production.
Result<viewer::ViewerEnrollment> ProtectedViewerEnrollment() {
  PEXO_ASSIGN_OR_RETURN(std::string programFiles, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  const std::string path = winpath::Join(
      {programFiles, "Pexo Technology", "Pexo Rozoriz", "config", viewer::kViewerEnrollmentFile});
  // The trust check comes before the read, so no content is used from a file that fails it.
  PEXO_RETURN_IF_ERROR(viewer::trustedViewerFile(path, true));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, viewer::kViewerEnrollmentLimit));
  Result<viewer::ViewerEnrollment> decoded = viewer::DecodeViewerEnrollment(bytes);
  if (!decoded.ok()) return Fail(kDesktopEnrollmentDiffers);
  return std::move(*decoded);
}

// `path` names something under `root` (not `root` itself).
bool LocalUnder(std::string_view root, std::string_view path) {
  // Whole elements are compared, not a text prefix: a relative result of "..\x" is outside, while
  // a folder named "..x" is still inside. A path with no relative form counts as outside.
  Result<std::string> rel = winpath::Rel(root, path);
  if (!rel.ok() || rel->empty() || *rel == "." || winpath::IsAbs(*rel)) return false;
  for (const std::string& element : winpath::SplitElements(*rel)) {
    if (element == "..") return false;
  }
  return true;
}

// The has_value test also protects verifiedDesktopToken, which dereferences the windows part once
// this has returned true.
bool SameEnrollment(const viewer::ViewerEnrollment& e, const config::Config& config) {
  return e.formatVersion == viewer::kViewerFormatVersion && e.mode == config::kModeProduction &&
         e.windows.has_value() && e.projectId == config.projectId && e.profileId == config.profileId &&
         e.platform == config.platform && e.releaseRoot == config.releaseRoot;
}

}  // namespace

Result<std::vector<std::string>> windowsProcessArguments(const win::ProcessHandle& process) {
  Result<std::string> line = win::GetProcessCommandLine(process);
  if (!line.ok()) return Fail(kCommandLineUnavailable);
  // The counted string the native query returns: its header, then the text.
  const size_t units = Utf16Units(*line);
  // The limit is in bytes and includes the header, so the header is taken off and the rest halved
  // to get UTF-16 units.
  if (units > (kCommandLineLimit - kCommandLineHeader) / 2) return Fail(kBoundedCommandLine);
  // An empty line must not reach the parser: the Win32 function of that name answers it with the
  // path of the calling program, not of the inspected process.
  if (units == 0) return Fail(kInvalidBoundedString);
  if (line->find('\0') != std::string::npos) return Fail(kEmbeddedNulls);
  return win::CommandLineToArgv(*line);
}

// The count is exact, so one further argument already makes the process something other than a
// viewer.
bool windowsRecoveryViewerOnly(std::string_view image, const std::vector<std::string>& args) {
  return args.size() == 2 && StartsWithImage(image, args) && args[1] == kViewerWord;
}

// Accepts the request word alone or the status word with an id, thus two or four arguments; three
// fall through to false. The size test must stay ahead of args[3].
bool windowsRecoveryConsoleOnly(std::string_view image, const std::vector<std::string>& args) {
  if (args.size() < 2 || !StartsWithImage(image, args)) return false;
  if (args.size() == 2) return args[1] == kDeviceRequestWord;
  return args.size() == 4 && args[1] == kTaskStatusWord && args[2] == "--request-id" &&
         software::safeSoftwareTaskID(args[3]);
}

// False means the command line is neither passive form; an error means it looks passive but could
// not be confirmed.
Result<bool> verifiedPassiveClient(const software::SoftwareUpdater& updater, const win::ProcessHandle& process,
                                   std::string_view image) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> args, windowsProcessArguments(process));
  const bool viewer = windowsRecoveryViewerOnly(image, args);
  if (!viewer && !windowsRecoveryConsoleOnly(image, args)) return false;
  PEXO_ASSIGN_OR_RETURN(std::vector<software::SoftwareRelease> known, KnownReleases(updater));
  const std::string cleanImage = winpath::Clean(image);
  // Points into known, which therefore has to stay alive and unchanged until verifyRelease is
  // done.
  const software::SoftwareRelease* match = nullptr;
  for (const software::SoftwareRelease& release : known) {
    const std::string exe = software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, release);
    if (winpath::EqualFold(winpath::Clean(exe), cleanImage)) {
      match = &release;
      break;
    }
  }
  if (match == nullptr) return Fail(kUnknownPassiveRelease);
  PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, *match));
  if (!viewer) return true;
  return verifiedDesktopToken(updater, process);
}

Result<bool> verifiedDesktopToken(const software::SoftwareUpdater& updater, const win::ProcessHandle& process) {
  PEXO_ASSIGN_OR_RETURN(viewer::ViewerEnrollment enrollment, ProtectedViewerEnrollment());
  if (!SameEnrollment(enrollment, updater.Config)) return Fail(kDesktopEnrollmentDiffers);
  const viewer::WindowsViewerIdentity& identity = *enrollment.windows;
  Result<win::AccountInfo> backend = win::LookupAccountName(config::kBackendServiceAccount);
  // The account's present SID must equal the enrolled one, and the renderer must be a different
  // account from the backend.
  if (!backend.ok() || backend->sid.ToString() != identity.backendSid || identity.rendererSid == identity.backendSid) {
    return Fail(kSeparateBackendAccount);
  }
  PEXO_RETURN_IF_ERROR(viewer::windowsDesktopAccount(identity.rendererSid).status());
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetProcessToken(process.pid()));
  // The id names the handle's process only while that process runs.
  Result<uint32_t> running = win::WaitForSingleObject(process, 0);
  // This wait has to follow the token read: a timeout now proves the process was alive throughout,
  // so its id cannot have passed to another process in between.
  if (!running.ok() || *running != win::wait::kTimeout) return Fail(kTokenRoleUnavailable);
  // Session 0 is where Windows runs services, so a desktop viewer cannot belong there.
  return !identity.rendererSid.empty() && token.user.ToString() == identity.rendererSid && token.session_id != 0 &&
         !token.elevated;
}

Status noOtherCodeOwners(const software::SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::ProcessEntry> entries, win::CreateProcessSnapshot());
  const uint32_t self = win::GetCurrentProcessId();
  for (const win::ProcessEntry& entry : entries) {
    if (entry.pid == self || !winpath::EqualFold(entry.exe_file, kManagerImage)) continue;
    // The synchronize right is needed for the zero-length waits on this handle, the query right
    // for its image path.
    Result<win::ProcessHandle> process =
        win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, entry.pid);
    if (!process.ok()) {
      if (IsWin32(process.status(), win32::kInvalidParameter)) continue;  // gone since the snapshot
      return Fail(kOwnerUninspectable);
    }
    Result<std::string> image = win::QueryFullProcessImageName(*process);
    if (!image.ok() || Utf16Units(*image) > kImagePathUnits) return Fail(kOwnerImageUninspectable);
    if (!LocalUnder(updater.CodeRoot, *image)) continue;
    // An ended process can still be opened while handles to it remain; it is then signalled and
    // skipped. A failed wait skips nothing and leads on to the full check.
    Result<uint32_t> ended = win::WaitForSingleObject(*process, 0);
    if (ended.ok() && *ended == win::wait::kObject0) continue;
    Result<bool> passive = verifiedPassiveClient(updater, *process, *image);
    if (!passive.ok() || !*passive) return Fail(kOtherOwnerRemains);
  }
  return Status();
}

}  // namespace pexo::manager::software_recovery
