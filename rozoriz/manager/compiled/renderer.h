// The renderer command line of a compiled release as the desktop viewer runs
// it: the Web host, or the native launcher with its admission record and
// module directory handed over as inherited descriptors 3 and 4.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::compiled {

inline constexpr char kWebRendererAbsent[] = "compiled local Web renderer absent";
inline constexpr char kNativeRendererAbsent[] = "compiled native renderer absent";

struct CompiledRendererCommand {
  std::string kind;  // "web" or "native"
  std::string program;
  std::vector<std::string> arguments;  // after the program
  std::string workingDirectory;
  std::vector<std::string> environment;
  // Open read-only, in descriptor order from 3 (native only).
  std::vector<win::File> inherited;
};

// The command for `release` (manifest format 5), its graph verified with the
// enrollment's release settings.
Result<CompiledRendererCommand> compiledRendererCommand(std::string_view statePath,
                                                        const viewer::ViewerEnrollment& enrollment,
                                                        const format::Release& release);

}  // namespace pexo::manager::compiled
