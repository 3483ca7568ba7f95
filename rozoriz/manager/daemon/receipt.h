// Control receipts: one file per request id in the directory
// "control-receipts" of the state root's data directory, written before a mutating request runs (pending) and
// rewritten with its answer (complete), so that a retry gets the recorded
// answer and other content under the same id is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

struct controlReceipt {
  int64_t formatVersion = 0;
  control::ControlRequest request;  // secrets dropped
  std::string requestSha256;  // omitted when empty
  bool complete = false;
  control::ControlResponse response;

  // A new pending receipt of `request`.
  static controlReceipt Pending(const control::ControlRequest& request, std::string digest,
                                const manager::config::Config& config, std::string_view version);
  // Whether this receipt records `incoming` (whose digest is `digest`).
  bool Matches(const control::ControlRequest& incoming, const std::string& digest) const;

  using R = controlReceipt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("request", &R::request),
      json::Field("requestSha256", &R::requestSha256, json::kOmitEmpty), json::Field("complete", &R::complete),
      json::Field("response", &R::response));
};

// The request as stored: the credentials of install and presentation
// emptied, the initialization's administrator removed.
control::ControlRequest WithoutSecrets(const control::ControlRequest& request);

// The digest a receipt keeps. Requests carrying secrets (an initial
// administrator, presentation or install credentials) get an HMAC keyed with
// the backend's PEXO_GO_AUTH_SECRET, read through the plain state
// controller; other requests the plain digest.
Result<std::string> privateControlDigest(const control::ControlRequest& request,
                                         const std::shared_ptr<manager::services::StateController>& state);

class ReceiptStore {
 public:
  explicit ReceiptStore(const manager::config::Config& config);
  // Creates the directory (0700) when missing, durably.
  Status Prepare() const;
  // The receipt of `requestId`, none when there is none. A file that does not
  // decode as a receipt reads as one of format 0, which matches nothing.
  Result<std::optional<controlReceipt>> Read(std::string_view requestId) const;
  Status Write(std::string_view requestId, const controlReceipt& receipt) const;
  // The file of a request id: its canonical lower-case form and ".json".
  std::string PathOf(std::string_view requestId) const;

 private:
  std::string dir_;
};

}  // namespace pexo::daemon
