#include "rozoriz/manager/services/services.h"

#include "core/base/uuid.h"

namespace pexo::manager {

Status ValidateControlRequest(const ControlRequest& request) {
  bool ok = IsUuid(request.requestId) && !request.command.empty();
  if (ok) {
    ok = request.command == "activate" ? IsEnrollmentIdentifier(request.release) : request.release.empty();
  }
  return ok ? Status() : Error("invalid Manager control request");
}

Status ControlPipeNotFound(std::string_view pipe_name) {
  return OperationError(std::string(kControlUnavailableCode),
                        "Canale del Manager non disponibile; nessun controllo diretto sostitutivo",
                        Win32Error(win32::kFileNotFound, "open " + std::string(pipe_name)));
}

Status OperationUnavailable(std::string_view operation) {
  return OperationError(std::string(kOperationUnavailableCode),
                        "Operazione non ancora disponibile in questa versione del Manager: " + std::string(operation),
                        Error(std::string(operation) + " is not available in this build"));
}

}  // namespace pexo::manager
