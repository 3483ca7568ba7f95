#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"

namespace pexo::cli {

// The test build of the next version defines its own and never links this one.
extern const std::string_view kManagerVersion = "0.47.30";

}  // namespace pexo::cli
