// The test build of the next version: the same program under another
// version, for the staging of a signed update.
#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"

namespace pexo::cli {

extern const std::string_view kManagerVersion = PEXO_NEXT_MANAGER_VERSION;

}  // namespace pexo::cli
