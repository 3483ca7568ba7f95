/*
 * Opens the private settings, then tests kind and size, then the handle's protection, and only
 * after that reads and parses the record. A wrong kind or size is therefore refused before its
 * content is touched, and a stage that fails ends the call with its own error.
 */
#include "rozoriz/manager/provision/provision_private_settings.h"

#include "core/json/json.h"
#include "core/platform/files.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/config/private_record.h"

namespace pexo::manager::provision {

Result<config::PrivateSettings> ReadPrivateSettings(std::string_view path) {
  // Backup semantics open a directory too, so that it is refused by its kind.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileGenericRead | win::kReadControl,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint |
                                                         win::kFileFlagBackupSemantics));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  PEXO_ASSIGN_OR_RETURN(uint32_t type, win::GetFileType(f));
  if (info.IsDirectory() || info.IsReparsePoint() || type != win::kFileTypeDisk || info.size < 1 ||
      info.size > kPrivateSettingsLimit) {
    return Error(std::string(kPrivateSettingsBounded));
  }
  PEXO_RETURN_IF_ERROR(config::checkPrivateSettingsHandle(f));
  // Asks for one byte more than the limit, so content longer than 65,536 bytes shows as an excess
  // instead of being cut to a record that might parse.
  PEXO_ASSIGN_OR_RETURN(std::string bytes, access::readAtMost(f, kPrivateSettingsLimit + 1));
  config::PrivateSettings ps;
  if (bytes.size() > kPrivateSettingsLimit || !json::strictJSON(bytes, ps).ok()) {
    return Error(std::string(kPrivateSettingsStrict));
  }
  return ps;
}

}  // namespace pexo::manager::provision
