// AppContainer profile folders of the emulated host: under the local
// application data of the calling account, as Windows keeps them.
#include "core/platform/appcontainer.h"

#include "core/platform/sid.h"
#include "core/platform/system.h"

namespace pexo::win {

AppContainerFolder GetAppContainerFolderPath(std::string_view sid) {
  Result<Sid> parsed = Sid::Parse(sid);
  // AppContainer SIDs are S-1-15-2-...
  if (!parsed.ok() || parsed->authority() != 15 || parsed->sub_authorities().empty() ||
      parsed->sub_authorities()[0] != 2) {
    return AppContainerFolder{kEInvalidArg, ""};
  }
  Result<std::string> local = GetKnownFolderPath(KnownFolder::kLocalAppData);
  if (!local.ok()) return AppContainerFolder{0x80070000u | Win32Code(local.status()).value_or(5), ""};
  return AppContainerFolder{0, *local + "\\Packages\\" + parsed->ToString() + "\\AC"};
}

}  // namespace pexo::win
