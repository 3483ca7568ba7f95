// Test support: the backend service as an installation registers it, on the
// current emulated host.
#pragma once

#include "core/base/status.h"
#include "core/platform/service.h"

namespace pexo::manager::testing {

inline Status CreateBackendService() {
  PEXO_ASSIGN_OR_RETURN(auto scm, win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS));
  win::CreateServiceArgs args;
  args.service_name = "PexoRozorizBackend";
  args.binary_path_name = "\"C:\\Program Files\\Pexo\\pexo-runtime-manager.exe\" backend-host";
  args.service_start_name = "NT SERVICE\\PexoRozorizBackend";
  return win::CreateService(scm, args).status();
}

}  // namespace pexo::manager::testing
