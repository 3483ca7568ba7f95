#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/text.h"
#include "rozoriz/manager/host_control/host_requests.h"
#include "rozoriz/manager/host_control/recovery_loop.h"

// Feeds arbitrary bytes to the host request decoder and the form rules of
// both queues, and to the heartbeat decoder. An accepted request encodes and
// decodes again alike; time checks never overflow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::manager::host_control;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::now();
  if (auto r = decodeHostRequest(bytes); r.ok()) {
    auto text = json::EncodeCompact(*r);
    if (!text.ok() || !decodeHostRequest(*text).ok()) abort();
    const bool system = validSystemRequest(*r, r->action + "-" + r->requestId + ".request", now);
    const bool network = validNetworkRequest(*r, r->requestId + ".request", now);
    if (system && network) abort();
    (void)hostRequestFresh(r->acceptedAt, now);
    (void)hostRequestFresh(r->requestedAt, now);
  }
  if (auto h = json::strictJSON<hostRecoveryReceipt>(bytes); h.ok()) {
    manager::config::Config c;
    c.projectId = h->projectId;
    c.profileId = h->profileId;
    (void)h->validate(c, now);
    const std::string_view cut = CutUtf8(h->problem, kMaxHeartbeatProblem);
    if (cut.size() > kMaxHeartbeatProblem) abort();
  }
  return 0;
}
