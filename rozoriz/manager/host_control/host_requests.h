// The host request queues and their worker: request files the backend drops
// below the host-control root are read, checked for form, freshness and
// owner, carried out and removed. Network requests get a response file;
// system requests are guarded by a receipt so that none runs twice.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/host_control/system_actions.h"

namespace pexo::manager::host_control {

inline constexpr size_t kMaxHostRequest = 65536;
inline constexpr size_t kMaxHostResponse = 4194304;
inline constexpr size_t kMaxQueueEntries = 256;
inline constexpr std::chrono::milliseconds kHostPollPeriod{250};
inline constexpr std::chrono::seconds kHostPollLimit{90};
inline constexpr std::chrono::seconds kRequestMaxAge{120};
inline constexpr std::chrono::seconds kRequestMaxLead{15};
inline constexpr std::string_view kNetworkControlFailedCode = "network_control_failed";
inline constexpr std::string_view kNetworkControlFailedMessage =
    "Operazione host non riuscita; consultare i log del Manager";
inline constexpr std::string_view kInvalidHostRequest = "invalid host-control request";
inline constexpr std::string_view kInvalidSystemRequest = "invalid or expired system request";
inline constexpr std::string_view kInvalidNetworkRequest = "invalid or expired network request";
inline constexpr std::string_view kInvalidSystemReceipt = "invalid host system receipt";
inline constexpr std::string_view kNotRepeated =
    "previous host action failed or has an uncertain outcome; not repeated";
inline constexpr std::string_view kOwnerAndSystemRequired = "host owner and system controller required";
inline constexpr std::string_view kOwnerVerifierRequired = "host owner verifier required";
inline constexpr std::string_view kBoundedRequest = "private bounded backend host request required";
inline constexpr std::string_view kQueueLimit = "host request queue limit exceeded";
inline constexpr std::string_view kBoundedResponse = "bounded Windows host response required";

struct hostRequestedBy {
  std::string id;
  std::string username;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &hostRequestedBy::id), json::Field("username", &hostRequestedBy::username));
  friend bool operator==(const hostRequestedBy&, const hostRequestedBy&) = default;
};

// A host request file.
struct hostQueueRequest {
  int64_t version = 0;
  std::string requestId;
  std::string owner;
  std::string operation;
  json::RawJson payload;
  std::string requestedAt;
  std::string action;
  std::string acceptedAt;
  std::optional<hostRequestedBy> requestedBy;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &hostQueueRequest::version), json::Field("requestId", &hostQueueRequest::requestId),
      json::Field("owner", &hostQueueRequest::owner),
      json::Field("operation", &hostQueueRequest::operation, json::kOmitEmpty),
      json::Field("payload", &hostQueueRequest::payload, json::kOmitEmpty),
      json::Field("requestedAt", &hostQueueRequest::requestedAt, json::kOmitEmpty),
      json::Field("action", &hostQueueRequest::action, json::kOmitEmpty),
      json::Field("acceptedAt", &hostQueueRequest::acceptedAt, json::kOmitEmpty),
      json::Field("requestedBy", &hostQueueRequest::requestedBy, json::kOmitEmpty));
};

// Strict decoding of request bytes with version 1 and UUID text as request
// id; anything else is kInvalidHostRequest.
Result<hostQueueRequest> decodeHostRequest(std::string_view bytes);
// Whether `t` lies from 120 s before to 15 s after `now`; zero or
// unparsable times are never fresh.
bool hostRequestFresh(std::string_view t, std::chrono::system_clock::time_point now);
// The form rules of one queue, with the file's name.
bool validSystemRequest(const hostQueueRequest& r, std::string_view file_name,
                        std::chrono::system_clock::time_point now);
bool validNetworkRequest(const hostQueueRequest& r, std::string_view file_name,
                         std::chrono::system_clock::time_point now);

// <root>\private\system-<requestId>.json.
std::string hostSystemReceiptPath(const config::Config& config, std::string_view request_id);

// The owner check: the request's owner is the running launch; a mutation
// also needs the Rozoriz admitted and not fenced.
using OwnerCheck = std::function<Status(const Context&, bool mutation, std::string_view owner)>;

// One controller per running daemon.
struct hostController {
  config::Config config;
  win::Sid backendSID;
  NetworkExecute network;
  OwnerCheck authorize;
  std::function<Status(const Context&, std::string_view action, std::string_view requestId)> system;
  std::function<std::chrono::system_clock::time_point()> now;

  // Both queues once, system first; the joined failures.
  Status poll(const Context& ctx) const;
  // One request file of "system" or "network".
  Status process(const Context& ctx, std::string_view kind, std::string_view name) const;
  Result<std::string> readRequest(std::string_view path) const;
  Status writeResponse(std::string_view request_id, const Result<std::string>& result) const;

 private:
  std::chrono::system_clock::time_point clock() const;
  Status processSystem(const Context& ctx, const hostQueueRequest& request, std::string_view name) const;
  Status processNetwork(const Context& ctx, const hostQueueRequest& request, std::string_view name) const;
};

// Takes the daemon's operation lock without waiting: the release, or an
// empty function when the lock is busy.
using TryOperation = std::function<std::function<void()>()>;

// The worker: every 250 ms, when the operation lock is free, one poll under
// a 90 s deadline; a changed failure text goes to `log`. The returned
// function stops it and waits.
std::function<void()> startHostRequestWorker(const Context& ctx, std::shared_ptr<const hostController> controller,
                                             TryOperation tryOperation,
                                             std::function<void(const std::string&)> log = {});

}  // namespace pexo::manager::host_control
