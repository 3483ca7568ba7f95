// The power side of the emulated host as the shutdown.exe stand-in plays it:
// its power log (one line per accepted action, "shutdown" or "reboot"), its
// fault switches, and its installation at the Windows path of shutdown.exe.
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::shutdown {

struct PowerFaults {
  int64_t exitCode = 0;  // exit with this code after logging nothing (0: none)
  bool noPower = false;  // log and exit 0, but leave the host running
  static constexpr auto kJsonFields = json::Fields(json::Field("exitCode", &PowerFaults::exitCode, json::kOmitEmpty),
                                                   json::Field("noPower", &PowerFaults::noPower, json::kOmitEmpty));
};

// <host root>/power/log and <host root>/power/faults.json.
Result<std::vector<std::string>> PowerLog();
Status AppendPowerLog(const std::string& line);
Result<PowerFaults> LoadPowerFaults();
Status SavePowerFaults(const PowerFaults& faults);

// Copies the stand-in program to C:\Windows\System32\shutdown.exe.
Status InstallStandIn(const std::string& program);

}  // namespace pexo::shutdown
