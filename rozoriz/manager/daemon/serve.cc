/*
 * Gates a start on the state of the host: a development configuration passes at once, while a
 * production one is checked for process identity, then private settings, then the installation
 * receipt, and the first failure is returned.
 */
#include "rozoriz/manager/daemon/serve.h"

#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/access/installer_access.h"

namespace pexo::daemon {
namespace {

constexpr uint64_t kPrivateSettingsLimit = 65536;
constexpr uint64_t kReceiptLimit = 1048576;

using manager::OperationUnavailable;

}  // namespace

Status PreparePlatformServe(std::string_view, std::string_view privatePath, std::string_view,
                            const manager::Config& config) {
  if (!config.production()) return Status();
  Result<bool> service = win::IsCurrentProcessService();
  Result<win::Token> token = win::GetCurrentProcessToken();
  // Each result is tested before it is dereferenced, so a failed query refuses the start just as a
  // wrong answer does. Both facts are needed: a service under another account is refused, and so
  // is a LocalSystem process that is not a service.
  if (!service.ok() || !*service || !token.ok() || !token->IsLocalSystem()) {
    return Error(std::string(kNotSystemService));
  }
  PEXO_ASSIGN_OR_RETURN(std::string bytes, manager::windowsInstallerFileSharing(privatePath, false,
                                                                               kPrivateSettingsLimit,
                                                                               win::kFileShareRead));
  manager::PrivateSettings ps;
  // Only the parse result matters here, as the decoded values are not used afterwards; the
  // parser's own error is replaced by this fixed text.
  if (!json::strictJSON(bytes, ps).ok()) return Error("strict protected Windows settings required");
  PEXO_ASSIGN_OR_RETURN(std::string program_data, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  const std::string receipt =
      winpath::Join({program_data, "Pexo Technology", "Pexo Rozoriz Manager", "config", "provision.json"});
  // The receipt's content is discarded, so any read failure, whatever its cause, gives the same
  // message.
  if (!manager::readBoundedFile(receipt, kReceiptLimit).ok()) return Error(std::string(kReceiptRequired));
  // The proofs against the installation plan come with provisioning.
  return OperationUnavailable("PreparePlatformServe");
}

}  // namespace pexo::daemon
