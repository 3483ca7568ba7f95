/*
 * Converts between the command layer's RemoteWebSetup and the core remoteweb type, leaving the
 * parsing and the rules to core.
 */
#include "rozoriz/manager/commands/remote_web.h"

#include "core/remoteweb/setup.h"

namespace pexo::manager::commands {

bool IsLiteralIPv4(std::string_view text) { return remoteweb::IsLiteralIPv4(text); }
bool IsLiteralIPv6(std::string_view text) { return remoteweb::IsLiteralIPv6(text); }

Result<RemoteWebSetup> DecodeRemoteWebSetup(std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(remoteweb::Setup setup, remoteweb::DecodeSetup(bytes));
  return RemoteWebSetup{setup.formatVersion, std::move(setup.address), std::move(setup.origins)};
}

Status ValidateRemoteWebSetup(const RemoteWebSetup& setup) {
  // Members are passed by position, so both structs must keep the order version, address, origins.
  return remoteweb::Validate(remoteweb::Setup{setup.formatVersion, setup.address, setup.origins});
}

}  // namespace pexo::manager::commands
