/*
 * Turns host requests into JSON files and polls for the answers to network ones. A system or
 * network call fills a record with a fresh request id and the stored owner, encodes it compactly
 * and hands it to one shared write step, then returns the id. That id is the link to a later
 * answer, because the response file is looked up under it. The client keeps just its two
 * directories and the owner, so its calls share no changing state in memory. System requests have
 * no read side here.
 */
#include "tools/pexo-rozoriz/host_client.h"

#include <chrono>
#include <cstdlib>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"

namespace pexo::standin {
namespace {

struct RequestedBy {
  std::string id;
  std::string username;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &RequestedBy::id), json::Field("username", &RequestedBy::username));
};

struct SystemRequest {
  int64_t version = 1;
  std::string requestId;
  std::string owner;
  std::string action;
  std::string acceptedAt;
  RequestedBy requestedBy;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &SystemRequest::version), json::Field("requestId", &SystemRequest::requestId),
      json::Field("owner", &SystemRequest::owner), json::Field("action", &SystemRequest::action),
      json::Field("acceptedAt", &SystemRequest::acceptedAt), json::Field("requestedBy", &SystemRequest::requestedBy));
};

struct NetworkRequest {
  int64_t version = 1;
  std::string requestId;
  std::string owner;
  std::string operation;
  // Sent as raw JSON text; an empty payload leaves the member out of the request altogether.
  json::RawJson payload;
  std::string requestedAt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &NetworkRequest::version), json::Field("requestId", &NetworkRequest::requestId),
      json::Field("owner", &NetworkRequest::owner), json::Field("operation", &NetworkRequest::operation),
      json::Field("payload", &NetworkRequest::payload, json::kOmitEmpty),
      json::Field("requestedAt", &NetworkRequest::requestedAt));
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The switch must be exactly "1", so "true" is refused. Both directories must be set even if the
// caller will use just one of the two queues.
Result<HostClient> HostClient::FromEnvironment(std::string owner) {
  if (Env("PEXO_GO_ENABLE_HOST_CONTROL") != "1") return Error("host control is not enabled for this backend");
  std::string system = Env("PEXO_GO_SYSTEM_ACTION_DIR");
  std::string network = Env("PEXO_GO_NETWORK_CONTROL_DIR");
  if (system.empty() || network.empty()) return Error("host control directories missing");
  return HostClient(std::move(system), std::move(network), std::move(owner));
}

Status HostClient::Drop(const std::string& dir, const std::string& name, const std::string& bytes) const {
  PEXO_ASSIGN_OR_RETURN(std::string tmp_id, NewUuidString());
  const std::string tmp = winpath::Join(dir, "." + tmp_id + ".tmp");
  // Create-new fails rather than overwrite a file that has the same temporary name, and share mode
  // 0 keeps others from opening it during the write.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(tmp, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0));
  Result<size_t> wrote = win::WriteFile(f, bytes.data(), bytes.size());
  // A write can succeed with fewer bytes than asked for, so the count is compared as well and a
  // short write counts as a failure.
  Status st = wrote.ok() ? (*wrote == bytes.size() ? Status() : Error("short request write")) : wrote.status();
  // The file is closed on both paths, since it was opened without sharing and neither the move nor
  // the delete could touch it while open. A close error also stops the move.
  st = Join(st, f.Close());
  if (st.ok()) st = win::MoveFileEx(tmp, winpath::Join(dir, name), win::kMoveFileReplaceExisting);
  if (!st.ok()) (void)win::DeleteFile(tmp);
  return st;
}

Result<std::string> HostClient::System(std::string_view action, std::string_view userId,
                                       std::string_view username) const {
  SystemRequest r;
  PEXO_ASSIGN_OR_RETURN(r.requestId, NewUuidString());
  r.owner = owner_;
  r.action = std::string(action);
  r.acceptedAt = FormatUtcTime(std::chrono::system_clock::now());
  r.requestedBy = RequestedBy{std::string(userId), std::string(username)};
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeCompact(r));
  // For action "reboot" the file is named "reboot-<request id>.request"; the network queue uses
  // the id alone.
  PEXO_RETURN_IF_ERROR(Drop(systemRequests_, r.action + "-" + r.requestId + ".request", bytes));
  return r.requestId;
}

Result<std::string> HostClient::Network(std::string_view operation, std::string_view payload) const {
  NetworkRequest r;
  PEXO_ASSIGN_OR_RETURN(r.requestId, NewUuidString());
  r.owner = owner_;
  r.operation = std::string(operation);
  r.payload.bytes = std::string(payload);
  r.requestedAt = FormatUtcTime(std::chrono::system_clock::now());
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeCompact(r));
  PEXO_RETURN_IF_ERROR(Drop(winpath::Join(networkDir_, "requests"), r.requestId + ".request", bytes));
  return r.requestId;
}

Result<std::optional<std::string>> HostClient::Response(std::string_view requestId) const {
  const std::string path = winpath::Join({networkDir_, "responses", std::string(requestId) + ".response"});
  // Delete sharing lets another process rename or remove the response while it is being read here.
  Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead | win::kFileShareDelete, nullptr,
                                        win::kOpenExisting, 0);
  if (!f.ok()) {
    // A missing file means "not yet" and gives an empty optional with an ok status; other open
    // errors go to the caller.
    if (IsNotFound(f.status())) return std::optional<std::string>();
    return f.status();
  }
  // Reads are bounded at 4194304 bytes, which is 4 MiB. The status is looked at after the close,
  // so a failed read doesn't skip it.
  Result<std::string> bytes = win::ReadAll(*f, 4194304);
  (void)f->Close();
  PEXO_RETURN_IF_ERROR(bytes.status());
  return std::optional<std::string>(std::move(bytes).value());
}

Result<std::string> HostClient::AwaitResponse(const Context& ctx, std::string_view requestId) const {
  for (;;) {
    // Just the absence of the file keeps the loop going; a failed open or read ends the wait at
    // once with that error.
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> got, Response(requestId));
    if (got) return *got;
    PEXO_RETURN_IF_ERROR(ctx.Sleep(std::chrono::milliseconds(50)));
  }
}

}  // namespace pexo::standin
