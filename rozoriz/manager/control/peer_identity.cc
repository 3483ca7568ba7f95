/*
 * Looks up process tokens and ids for the pipe checks.
 */
#include "rozoriz/manager/control/peer_identity.h"

#include "core/platform/process.h"
#include "core/platform/security_api.h"

namespace pexo::control {

Result<win::Token> controlPeerToken(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(win::ProcessHandle process, win::OpenProcess(win::kProcessQueryLimitedInformation, pid));
  // The handle stays open during this read, so Windows cannot give the id to another process
  // meanwhile.
  Result<win::Token> token = win::GetProcessToken(pid);
  (void)process.Close();
  return token;
}

uint32_t CurrentProcessId() { return win::GetCurrentProcessId(); }

}  // namespace pexo::control
