// Fault switches of the stand-in renderer, read from "renderer-faults.json"
// in the state directory the viewer passes (--state): the renderer's
// environment is fixed by the viewer, so switches travel as a file.
//
//   {"exitAtStart": 75}     ends at once with that code (75 asks for a reload)
//   {"crashAtStart": true}  crashes at once
//   {"ignoreClose": true}   keeps running when WM_CLOSE arrives
//
// The file is read at the start and again at every WM_CLOSE, so a test can
// change the behaviour of a running renderer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::renderer {

inline constexpr std::string_view kFaultsFile = "renderer-faults.json";

struct Faults {
  int64_t exitAtStart = 0;
  bool crashAtStart = false;
  bool ignoreClose = false;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("exitAtStart", &Faults::exitAtStart, json::kOmitEmpty),
                   json::Field("crashAtStart", &Faults::crashAtStart, json::kOmitEmpty),
                   json::Field("ignoreClose", &Faults::ignoreClose, json::kOmitEmpty));
};

// The switches of `stateDirectory` (a Windows path); none set without a file.
Result<Faults> ReadFaults(std::string_view stateDirectory);

}  // namespace pexo::renderer
