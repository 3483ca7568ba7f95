/*
 * Passes the close request from its writer to the viewer through one file in the release root.
 * readViewerClose opens that file, judges root and file while the handle is open, reads a bounded
 * number of bytes, closes, and then validates them against the enrollment. requestViewerClose
 * checks the release root before it puts a new document there. The two share no state but the
 * file, and the reader returns raw bytes so that its caller can tell a new request from an old
 * one.
 */
#include "rozoriz/manager/view/close_request.h"

#include <chrono>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/viewer/viewer_path.h"

namespace pexo::manager::view {

namespace {

// The release root and its parents: the Manager's protected read path in
// production, else judged as ancestors of the request (handles held open
// until the request is read).
Result<viewer::WindowsViewerPath> checkRoot(std::string_view root, bool production) {
  if (!production) return viewer::openWindowsViewerAncestors(root);
  if (!viewer::viewerWindowsPath(root)) return Error(viewer::kPolicyPathRequired);
  PEXO_RETURN_IF_ERROR(access::checkWindowsProtectedReadPath(root, true));
  return viewer::WindowsViewerPath();
}

// Owner and access list of the open request: the Manager's leaf rule in
// production, the viewer's strict leaf rule otherwise.
Status checkLeafAccess(const win::File& file, bool production) {
  if (!production) return viewer::viewerAncestorACL(file, true);
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::GetSecurityInfo(file, win::secinfo::kOwner | win::secinfo::kDacl));
  return access::checkManagerACLDescriptor(sd, true);
}

}  // namespace

Result<std::optional<std::string>> readViewerClose(const viewer::ViewerEnrollment& e) {
  const std::string path = winpath::Join(e.releaseRoot, kViewerCloseFile);
  // kReadControl is needed for the descriptor query in checkLeafAccess. The reparse flag opens a
  // link itself instead of its target, so that the check below can see and refuse it.
  Result<win::File> file =
      win::CreateFile(path, win::kFileReadData | win::kFileReadAttributes | win::kReadControl,
                      win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                      win::kOpenExisting, win::kFileFlagOpenReparsePoint);
  if (!file.ok() && IsNotFound(file.status())) return std::optional<std::string>();
  if (!file.ok()) return file.status();
  // The lambda gathers the early returns, so the file is closed once afterwards and a close error
  // can join the read error. `root` stays alive until the bytes are read.
  Result<std::string> bytes = [&]() -> Result<std::string> {
    PEXO_ASSIGN_OR_RETURN(viewer::WindowsViewerPath root, checkRoot(e.releaseRoot, e.production()));
    PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(*file));
    if (info.IsDirectory() || info.IsReparsePoint() || info.links != 1) return Error(viewer::kRegularPolicyRequired);
    PEXO_RETURN_IF_ERROR(checkLeafAccess(*file, e.production()));
    // Asking for one byte beyond the limit tells a file of exactly kViewerCloseLimit bytes, which
    // passes, from a longer one, which is refused.
    PEXO_ASSIGN_OR_RETURN(std::string read, access::readAtMost(*file, kViewerCloseLimit + 1));
    if (read.empty() || read.size() > kViewerCloseLimit) return Error("regular bounded file required: viewer-close.json");
    return read;
  }();
  Status closed = file->Close();
  if (!bytes.ok()) return Join(bytes.status(), closed);
  PEXO_RETURN_IF_ERROR(closed);
  PEXO_RETURN_IF_ERROR(validateViewerClose(*bytes, e.projectId, e.profileId));
  return std::optional<std::string>(std::move(bytes).value());
}

Status requestViewerClose(std::string_view requestId, const config::Config& config) {
  if (!IsUuid(requestId)) return Error(kCloseIdentityRequired);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(config.releaseRoot, config.production()));
  ViewerClose close;
  close.formatVersion = 1;
  close.projectId = config.projectId;
  close.profileId = config.profileId;
  // The viewer reacts to changed bytes, so a fresh id sets this request apart from the one it
  // replaces.
  close.requestId = std::string(requestId);
  close.requestedAt = FormatUtcTime(std::chrono::system_clock::now());
  return config::atomicJSON(winpath::Join(config.releaseRoot, kViewerCloseFile), close, 0644);
}

}  // namespace pexo::manager::view
