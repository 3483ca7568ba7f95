// Fault switches of the stand-in backend. Tests set them in the file
// "standin-faults.json" of the data directory (read again on every control
// request, so a running stand-in can change its behaviour) or in the
// environment variable PEXO_ROZORIZ_STANDIN_FAULTS (read once at start; the
// file wins when both are present). Both hold the same JSON record:
//
//   {"actions": {"prepare-update": {"httpStatus": 500,
//                                   "code": "maintenance_drain_unconfirmed"}},
//    "maintenance": true}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::standin {

inline constexpr std::string_view kFaultsFile = "standin-faults.json";
inline constexpr std::string_view kFaultsEnv = "PEXO_ROZORIZ_STANDIN_FAULTS";
// A body one byte over what the Manager reads.
inline constexpr size_t kOversizedBody = 65537;

// What one control action does instead of its normal answer.
struct ActionFault {
  int64_t delayMs = 0;     // answer this much later
  int64_t httpStatus = 0;  // answer this status (0: the normal one)
  std::string code;        // with httpStatus: the refusal's error code; none: a plain text body
  bool redirect = false;   // answer 307 pointing at the status path
  bool oversized = false;  // pad the body to kOversizedBody bytes
  bool trailing = false;   // append bytes after the JSON value
  bool wrongProcessId = false;
  bool wrongOperationId = false;
  bool refuseStop = false;  // prepare-update: readyToStop false; shutdown: not accepted, keep running
  int64_t exitCode = 0;     // shutdown: exit with this code after accepting

  static constexpr auto kJsonFields =
      json::Fields(json::Field("delayMs", &ActionFault::delayMs, json::kOmitEmpty),
                   json::Field("httpStatus", &ActionFault::httpStatus, json::kOmitEmpty),
                   json::Field("code", &ActionFault::code, json::kOmitEmpty),
                   json::Field("redirect", &ActionFault::redirect, json::kOmitEmpty),
                   json::Field("oversized", &ActionFault::oversized, json::kOmitEmpty),
                   json::Field("trailing", &ActionFault::trailing, json::kOmitEmpty),
                   json::Field("wrongProcessId", &ActionFault::wrongProcessId, json::kOmitEmpty),
                   json::Field("wrongOperationId", &ActionFault::wrongOperationId, json::kOmitEmpty),
                   json::Field("refuseStop", &ActionFault::refuseStop, json::kOmitEmpty),
                   json::Field("exitCode", &ActionFault::exitCode, json::kOmitEmpty));
};

// What the loopback presentation control does instead of a clean switch.
struct PresentationFaults {
  bool busy = false;                    // prepare refused: commands or PLC tests run
  bool fullActivationRequired = false;  // prepare refused: the change needs a full activation
  bool silentAfterPrepare = false;      // prepare fences, then never answers
  bool wrongGeneration = false;         // rollback shows generation 0
  std::string exitDuring;               // this action ends the process before its answer

  using P = PresentationFaults;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("busy", &P::busy, json::kOmitEmpty),
                   json::Field("fullActivationRequired", &P::fullActivationRequired, json::kOmitEmpty),
                   json::Field("silentAfterPrepare", &P::silentAfterPrepare, json::kOmitEmpty),
                   json::Field("wrongGeneration", &P::wrongGeneration, json::kOmitEmpty),
                   json::Field("exitDuring", &P::exitDuring, json::kOmitEmpty));
};

struct Faults {
  std::map<std::string, ActionFault> actions;  // by action word
  bool maintenance = false;                    // status: maintenanceSuspended
  bool productionGateClosed = false;           // status: productionReady false
  bool pausedOff = false;                      // status: paused false even while fenced
  bool preparedForUpdate = false;              // status: preparedForUpdate true without a drain
  std::string buildId;                         // only the stand-in of this build obeys (empty: every one)
  int64_t startDelayMs = 0;                    // listen on the control port this much later
  PresentationFaults presentation;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("actions", &Faults::actions, json::kOmitEmpty),
                   json::Field("maintenance", &Faults::maintenance, json::kOmitEmpty),
                   json::Field("productionGateClosed", &Faults::productionGateClosed, json::kOmitEmpty),
                   json::Field("pausedOff", &Faults::pausedOff, json::kOmitEmpty),
                   json::Field("preparedForUpdate", &Faults::preparedForUpdate, json::kOmitEmpty),
                   json::Field("buildId", &Faults::buildId, json::kOmitEmpty),
                   json::Field("startDelayMs", &Faults::startDelayMs, json::kOmitEmpty),
                   json::Field("presentation", &Faults::presentation, json::kOmitEmpty));

  // The fault of one action; none when it is not listed.
  ActionFault For(std::string_view action) const;
};

// The record of `text`; an empty text is no fault at all.
Result<Faults> ParseFaults(std::string_view text);

}  // namespace pexo::standin
