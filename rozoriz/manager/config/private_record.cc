/*
 * Judges a private record on its open handle, so the object that was checked is the one whose
 * bytes are read. Production leaves all of this to the installer's reader; otherwise shape is
 * checked first, then access, then size.
 */
#include "rozoriz/manager/config/private_record.h"

#include "core/platform/protect.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/access/installer_access.h"

namespace pexo::manager::config {

using namespace pexo::win;

Status checkPrivateSettingsHandle(const File& file) {
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(file));
  if (info.IsDirectory() || info.IsReparsePoint() || info.links != 1) {
    return Error(std::string(kPrivateSettingsShape));
  }
  return CheckPrivateHandle(file, false);
}

Result<std::string> readPrivateManagerReceipt(std::string_view path, uint64_t limit, const Config& config) {
  if (config.production()) return access::windowsInstallerFileSharing(path, false, limit, kFileShareRead);
  // Opened as itself: a link at the name is judged, never followed.
  PEXO_ASSIGN_OR_RETURN(File f, CreateFile(path, kFileGenericRead | kReadControl, kFileShareRead | kFileShareWrite,
                                           nullptr, kOpenExisting, kFileFlagOpenReparsePoint));
  PEXO_RETURN_IF_ERROR(checkPrivateSettingsHandle(f));
  // One byte above the limit is requested so that an oversized file shows itself: with limit 10,
  // an 11-byte file gives 11 bytes and is refused, not cut to a plausible 10.
  PEXO_ASSIGN_OR_RETURN(std::string out, access::readAtMost(f, limit + 1));
  if (out.empty() || out.size() > limit) return Error(std::string(kPrivateReceiptBounded));
  return out;
}

}  // namespace pexo::manager::config
