// The stand-in backend's host-request client: it drops host request files
// into the queues the Manager names in its environment
// (PEXO_GO_SYSTEM_ACTION_DIR, PEXO_GO_NETWORK_CONTROL_DIR), owned by its
// launch's operation id, and reads the Manager's network responses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::standin {

class HostClient {
 public:
  HostClient(std::string systemRequests, std::string networkDir, std::string owner)
      : systemRequests_(std::move(systemRequests)), networkDir_(std::move(networkDir)), owner_(std::move(owner)) {}
  // From the environment; refused without PEXO_GO_ENABLE_HOST_CONTROL=1.
  static Result<HostClient> FromEnvironment(std::string owner);

  // "close-application", "shutdown" or "reboot" (any word is sent as it
  // is); the request id.
  Result<std::string> System(std::string_view action, std::string_view userId, std::string_view username) const;
  // One network operation with its JSON payload; the request id.
  Result<std::string> Network(std::string_view operation, std::string_view payload) const;
  // The response file's bytes once it is there.
  Result<std::optional<std::string>> Response(std::string_view requestId) const;
  // Waits (50 ms polls) until the response is there or `ctx` ends.
  Result<std::string> AwaitResponse(const Context& ctx, std::string_view requestId) const;

 private:
  // Writes under a temporary name, then moves it to `name`, so that the
  // Manager never reads half a request.
  Status Drop(const std::string& dir, const std::string& name, const std::string& bytes) const;

  std::string systemRequests_;
  std::string networkDir_;
  std::string owner_;
};

}  // namespace pexo::standin
