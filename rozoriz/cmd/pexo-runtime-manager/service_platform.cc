// The entry point's platform calls.
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"

namespace pexo::cli {

ServicePlatform DefaultServicePlatform() {
  ServicePlatform p;
  // Until the emulated service control manager is in the platform layer
  // every process is a console run.
  p.isService = []() -> Result<bool> { return false; };
  p.runDispatcher = [](std::string_view, windowsManagerService&) -> Status {
    return Error("service control dispatcher unavailable");
  };
  p.recordFailure = [](std::string_view name, const Status& failure) { RecordWindowsServiceFailure(name, failure); };
  return p;
}

}  // namespace pexo::cli
