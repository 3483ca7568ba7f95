/*
 * Builds the coded error for an operation this build lacks, naming the operation both in the
 * operator's text and the cause.
 */
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::services {

Status OperationUnavailable(std::string_view operation) {
  return OperationError(std::string(kOperationUnavailableCode),
                        "Operazione non ancora disponibile in questa versione del Manager: " + std::string(operation),
                        Error(std::string(operation) + " is not available in this build"));
}

}  // namespace pexo::manager::services
