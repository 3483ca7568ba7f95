// The software record decoders on arbitrary bytes: the state, the bootstrap
// receipt, the boot guard, the service-template and native compatibility
// journals and the handover and native compatibility statuses. Whatever the
// state decoder accepts keeps its own rules and encodes and decodes again to
// the same text. The task record, its pointer and launch record are judged
// too; closing an unfinished valid task always leaves a valid record. A
// recovery checkpoint that decodes allows its own effective release and may
// stay in its phase.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/managerwire/handover_status.h"
#include "core/managerwire/native_compatibility_status.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/native_compatibility.h"
#include "rozoriz/manager/software/service_refresh.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::manager::software;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  manager::config::Config config;
  config.projectId = "plant-1";
  config.profileId = "line-a";
  (void)bootstrapReceiptPending(bytes, config);
  (void)bootGuardPending(bytes, config);
  (void)decodeServiceRefresh(bytes, config);
  (void)decodeNativeCompatibility(bytes, config);
  if (managerwire::HandoverStatus h; json::strictJSON(bytes, h).ok()) {
    managerwire::ManagerHandover request{"check-candidate", h.legacyRequestId, h.releaseName, h.buildId,
                                         h.stateSha256, "", ""};
    (void)h.CheckAction(h.projectId, h.profileId, request);
  }
  if (managerwire::NativeCompatibilityStatus n; json::strictJSON(bytes, n).ok()) (void)n.Validate();
  if (auto checkpoint = decodeWindowsRecoveryRefresh(bytes, config); checkpoint.ok()) {
    if (!checkpoint->allows(checkpoint->effective())) std::abort();
    if (!windowsRecoveryTransition(*checkpoint, *checkpoint).ok()) std::abort();
  }
  auto state = decodeSoftwareState(bytes, config);
  if (SoftwareTaskPointer p; json::strictJSON(bytes, p).ok()) (void)p.Validate(config);
  if (SoftwareTaskRecord task; json::strictJSON(bytes, task).ok() && task.Validate(config).ok()) {
    SoftwareTaskLaunch launch{1, task.identity, task.request.requestId, task.digest, 7, 9};
    if (!launch.Matches(task, config)) std::abort();
    if (task.phase != "complete") {
      closeInterruptedTask(task, state.ok() ? std::optional<SoftwareState>(*state) : std::nullopt);
      if (!task.Validate(config).ok()) std::abort();
    }
  }
  if (SoftwareTaskLaunch l; json::strictJSON(bytes, l).ok()) (void)l.Matches(SoftwareTaskRecord{}, config);
  if (!state.ok()) return 0;
  if (state->formatVersion != 1 || state->receipts.size() > kMaxSoftwareReceipts) std::abort();
  if (state->pending && !(state->pending->before == state->current)) std::abort();
  auto text = json::EncodeFile(*state);
  if (!text.ok()) return 0;
  auto again = decodeSoftwareState(*text, config);
  if (!again.ok() || *json::EncodeFile(*again) != *text) std::abort();
  if (state->pending) (void)windowsSoftwareSelectionAllowed(state->pending->candidate, *state);
  return 0;
}
