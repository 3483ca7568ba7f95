/*
 * Holds the fixed table of compatibility steps and checks a status record against it. The feature
 * word picks the row, and the lists, pending input and review are then compared with that row, so
 * an unknown feature ends the check at once. The first rule broken decides the error text, which
 * makes the order of the checks part of the behaviour.
 */
#include "core/managerwire/native_compatibility_status.h"

#include "core/managerwire/forms.h"

namespace pexo::managerwire {
namespace {

const std::vector<NativeCompatibilityStep>& Steps() {
  // Built once and kept for the whole run, so the lookups can hand out pointers to rows and
  // callers can compare them.
  static const std::vector<NativeCompatibilityStep> steps = {
      {0, "manager-native-compatibility-refresh-v1", {31, 32}, {{31}}},
      {33, "manager-native-numeric-compatibility-v1", {31, 32, 33}, {{31}, {31, 32}}},
      {34, "manager-native-state-compatibility-v1", {31, 32, 33, 34}, {{31, 32, 33}}},
  };
  return steps;
}

// Lists must match exactly, order included: for target 33, {31, 32} is a predecessor but {32, 31}
// is not.
bool IsPredecessor(const NativeCompatibilityStep& step, const std::vector<int64_t>& protocols) {
  for (const std::vector<int64_t>& p : step.predecessors) {
    if (p == protocols) return true;
  }
  return false;
}

}  // namespace

const NativeCompatibilityStep* NativeCompatibilityStepFor(int64_t targetProtocol) {
  for (const NativeCompatibilityStep& s : Steps()) {
    if (s.targetProtocol == targetProtocol) return &s;
  }
  return nullptr;
}

const NativeCompatibilityStep* NativeCompatibilityStepOf(std::string_view feature) {
  for (const NativeCompatibilityStep& s : Steps()) {
    if (s.feature == feature) return &s;
  }
  return nullptr;
}

bool NativeCompatibilityFinished(std::string_view phase) { return phase == "complete" || phase == "recovered"; }

bool NativeCompatibilityPhase(std::string_view phase) {
  return NativeCompatibilityFinished(phase) || phase == "prepared" || phase == "stopping" || phase == "publishing" ||
         phase == "starting" || phase == "recovery_starting" || phase == "recovery_required";
}

Status NativeCompatibilityStatus::Validate() const {
  const NativeCompatibilityStep* step = NativeCompatibilityStepOf(feature);
  if (step == nullptr) return Error("invalid native compatibility feature");
  if (targetProtocols != step->targetProtocols || protocols.size() > 16 || error.size() > 4000 ||
      (!pendingRequestId.empty() && !Uuid(pendingRequestId))) {
    return Error("invalid native compatibility status");
  }
  // Target 34 accepts {31, 32, 33} before the change and {31, 32, 33, 34} after it. The shorter
  // lists {31} and {31, 32} pass only as a bare refusal: not available, no review, no request or
  // phase, and an error that gives the reason.
  if (step->targetProtocol == 34 && !IsPredecessor(*step, protocols) && protocols != step->targetProtocols) {
    const bool unavailable = (protocols == std::vector<int64_t>{31} || protocols == std::vector<int64_t>{31, 32}) &&
                             !available && !review && pendingRequestId.empty() && !pendingInput &&
                             requestId.empty() && phase.empty() && !error.empty();
    if (!unavailable) return Error("native34 compatibility requires the exact enrolled33 predecessor policy");
  }
  if (!requestId.empty() && !Uuid(requestId)) return Error("invalid native compatibility receipt UUID");
  if (!phase.empty() && !NativeCompatibilityPhase(phase)) return Error("invalid native compatibility phase");
  // The pending id and its input must come together. The input has to pass its own Validate(), so
  // it must already carry consent.
  if (!pendingRequestId.empty()) {
    if (!pendingInput || pendingInput->targetProtocol != step->targetProtocol || !pendingInput->Validate().ok()) {
      return Error("invalid native compatibility recovery input");
    }
  } else if (pendingInput) {
    return Error("invalid native compatibility recovery input");
  }
  if (review) {
    // A review is shown before consent is given, so its own flag must be false. Setting the flag
    // on a copy lets the shared check cover the hashes and target.
    ManagerNativeCompatibility consented = *review;
    consented.allowRozorizRestart = true;
    if (!IsPredecessor(*step, protocols) || review->targetProtocol != step->targetProtocol ||
        review->allowRozorizRestart || !consented.Validate().ok()) {
      return Error("invalid native compatibility review");
    }
  }
  return Status();
}

}  // namespace pexo::managerwire
