/*
 * Opens an uploaded artifact so that the checks hold for the object later read, not for a path
 * that could be swapped in between. The shape of both arguments is checked before the disk is
 * touched, then the inbox, and last the artifact, opened relative to a handle on the inbox. This
 * order also decides which refusal the caller sees.
 */
#include "rozoriz/manager/release/inbox.h"

#include <string>

#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/access/trusted_path.h"

namespace pexo::manager::release {
namespace {

using namespace pexo::win;

bool IdentifierChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '.' || c == '-');
}

// The first character must be a letter or digit, which refuses ".hidden" and "_x"; separators and
// colons never pass, so the name cannot leave the inbox or name a stream.
bool BareArtifactName(std::string_view name) {
  if (name.empty() || name.size() > 201) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IdentifierChar(name[i], i == 0)) return false;
  }
  // Windows would open another object for a trailing dot or a device name.
  return winpath::Base(name) == name && winpath::ValidateName(name).ok();
}

}  // namespace

Result<File> openInboxPackage(std::string_view inbox, std::string_view name) {
  if (!access::canonicalLocalWindowsPath(inbox) || !BareArtifactName(name)) return Error(std::string(kInboxShape));
  // A junction in place of the inbox gets the inbox's own refusal.
  if (Result<FileStat> st = Lstat(inbox); st.ok() && (st->attributes & kFileAttributeReparsePoint) != 0) {
    return Error(std::string(kInboxNotDirectory));
  }
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(inbox, true));

  // The directory handle, held while the artifact is opened beneath it, keeps
  // the checked inbox in place.
  PEXO_ASSIGN_OR_RETURN(File dir, CreateFile(inbox, kFileReadAttributes | kReadControl,
                                             kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                                             kFileFlagBackupSemantics | kFileFlagOpenReparsePoint));
  // The path may have changed since the checks above, so the directory is judged again through the
  // handle that the artifact is opened beneath.
  Result<FileInformation> dir_info = GetFileInformationByHandle(dir);
  if (!dir_info.ok() || !dir_info->IsDirectory() || dir_info->IsReparsePoint()) {
    return Error(std::string(kInboxNotDirectory));
  }

  NtCreateOptions opts;
  opts.desired_access = kFileGenericRead | kReadControl;
  opts.object_attributes = kObjCaseInsensitive | kObjDontReparse;
  opts.share_access = kFileShareRead;
  opts.disposition = kFileOpen;
  opts.create_options = kFileOpenReparsePointOption | kFileSynchronousIoNonalert;
  PEXO_ASSIGN_OR_RETURN(File artifact, NtCreateFile(&dir, name, opts));
  Result<FileInformation> info = GetFileInformationByHandle(artifact);
  // A second link would mean that the same file also has a name elsewhere, perhaps outside the
  // checked inbox.
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->links != 1) {
    (void)artifact.Close();
    return Error(std::string(kInboxArtifactShape));
  }
  return artifact;
}

}  // namespace pexo::manager::release
