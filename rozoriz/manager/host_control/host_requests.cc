/*
 * Carries out requests that the backend leaves as files in two queue directories. A worker thread
 * polls both queues; each request file is read under the state policy, decoded, checked against
 * the rules of its queue, executed through the controller's callbacks and then deleted. System
 * actions are guarded by a receipt in the private directory, written before the action so that the
 * same request is not run twice. Network operations are answered with a response file that appears
 * under its final name only when it is complete.
 */
#include "rozoriz/manager/host_control/host_requests.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/engine/network.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/state_access.h"

namespace pexo::manager::host_control {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
using managerwire::Timestamp;

// Stands in a receipt for a time the request did not carry.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Timestamp At(SystemTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest. For -1 ns, secs is
  // 0 and rest is -1; the correction gives secs -1 and rest 999,999,999.
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return Timestamp{secs, static_cast<int32_t>(rest)};
}

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// The receipt keeps every member of the request; absent times are the zero
// time.
struct receiptRequest {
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
      json::Field("version", &receiptRequest::version), json::Field("requestId", &receiptRequest::requestId),
      json::Field("owner", &receiptRequest::owner), json::Field("operation", &receiptRequest::operation),
      json::Field("payload", &receiptRequest::payload), json::Field("requestedAt", &receiptRequest::requestedAt),
      json::Field("action", &receiptRequest::action), json::Field("acceptedAt", &receiptRequest::acceptedAt),
      json::Field("requestedBy", &receiptRequest::requestedBy));
  // Compares every member. processSystem uses this to tell a repeated request from a different one
  // under the same id.
  friend bool operator==(const receiptRequest&, const receiptRequest&) = default;
};

// Must give the same result for the same request each time, since a stored receipt is compared
// with a fresh one. The initializer follows the order in which receiptRequest declares its
// members, so a new member must be added at the same place in both.
receiptRequest ReceiptForm(const hostQueueRequest& r) {
  receiptRequest out{r.version,       r.requestId, r.owner,  r.operation,  r.payload,
                     r.requestedAt,   r.action,    r.acceptedAt, r.requestedBy};
  // An empty payload is not a JSON value and could not be written into the receipt.
  if (out.payload.empty()) out.payload.bytes = "null";
  if (out.requestedAt.empty()) out.requestedAt = kZeroTime;
  if (out.acceptedAt.empty()) out.acceptedAt = kZeroTime;
  return out;
}

// phase starts as "attempted" and ends as "complete" or "failed". A receipt still at "attempted"
// belongs to a request whose outcome was not recorded.
struct hostSystemReceipt {
  int64_t formatVersion = 1;
  receiptRequest request;
  std::string phase;
  std::string problem;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &hostSystemReceipt::formatVersion),
      json::Field("request", &hostSystemReceipt::request), json::Field("phase", &hostSystemReceipt::phase),
      json::Field("problem", &hostSystemReceipt::problem, json::kOmitEmpty));
};

struct responseError {
  std::string code;
  std::string message;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("code", &responseError::code), json::Field("message", &responseError::message));
};

// writeResponse fills either result or error, and the unused one is left out of the JSON.
struct hostQueueResponse {
  int64_t version = 1;
  std::string requestId;
  bool success = false;
  json::RawJson result;
  std::optional<responseError> error;
  std::string completedAt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &hostQueueResponse::version), json::Field("requestId", &hostQueueResponse::requestId),
      json::Field("success", &hostQueueResponse::success),
      json::Field("result", &hostQueueResponse::result, json::kOmitEmpty),
      json::Field("error", &hostQueueResponse::error, json::kOmitEmpty),
      json::Field("completedAt", &hostQueueResponse::completedAt));
};

// Both bounds are inclusive and count bytes, not characters.
bool TextBetween(std::string_view s, size_t min, size_t max) { return s.size() >= min && s.size() <= max; }

// A file that is already gone counts as removed. writeResponse relies on this, because its
// temporary file no longer exists after a successful rename.
Status Remove(const std::string& path) {
  Status st = win::DeleteFile(path);
  return IsNotFound(st) ? Status() : st;
}

}  // namespace

// Every failure gets the same text, so the parser's detail is lost. Later steps rely on the id
// being a UUID, because it becomes part of file names.
Result<hostQueueRequest> decodeHostRequest(std::string_view bytes) {
  Result<hostQueueRequest> r = json::strictJSON<hostQueueRequest>(bytes);
  if (!r.ok() || r->version != 1 || !IsUuid(r->requestId)) return Error(std::string(kInvalidHostRequest));
  return r;
}

bool hostRequestFresh(std::string_view t, SystemTime now) {
  std::optional<Timestamp> at = managerwire::ParseRfc3339(t);
  if (!at || at->IsZeroTime()) return false;
  // Positive for a time in the past, negative for one ahead of the clock. Both limits below are
  // inclusive.
  const int64_t age = At(now).NanosSince(*at);  // saturates far away
  return age <= Nanos(kRequestMaxAge) && age >= -Nanos(kRequestMaxLead);
}

// The members of a network request must be empty here, and validNetworkRequest asks the reverse.
// As one requires an empty operation and the other a non-empty one, no request can pass both. The
// file name must repeat the action and id, which ties the name to the content.
bool validSystemRequest(const hostQueueRequest& r, std::string_view file_name, SystemTime now) {
  if (r.action != kActionClose && r.action != kActionShutdown && r.action != kActionReboot) return false;
  return r.version == 1 && IsUuid(r.requestId) && IsUuid(r.owner) && r.operation.empty() && r.payload.empty() &&
         r.requestedAt.empty() && hostRequestFresh(r.acceptedAt, now) && r.requestedBy &&
         TextBetween(r.requestedBy->id, 1, 200) && TextBetween(r.requestedBy->username, 1, 200) &&
         file_name == r.action + "-" + r.requestId + ".request";
}

// The payload is not checked; an empty one is passed on later as "null".
bool validNetworkRequest(const hostQueueRequest& r, std::string_view file_name, SystemTime now) {
  return r.version == 1 && IsUuid(r.requestId) && IsUuid(r.owner) && !r.operation.empty() && r.action.empty() &&
         r.acceptedAt.empty() && !r.requestedBy && hostRequestFresh(r.requestedAt, now) &&
         file_name == r.requestId + ".request";
}

// The id goes into the path unchanged, so it must have been checked as a UUID before.
std::string hostSystemReceiptPath(const config::Config& config, std::string_view request_id) {
  return winpath::Join({config::hostControlRoot(config), "private", "system-" + std::string(request_id) + ".json"});
}

SystemTime hostController::clock() const { return now ? now() : std::chrono::system_clock::now(); }

// A failing request does not stop the others; their errors are collected and joined. A queue that
// cannot be listed ends the poll at once, and as system comes first, the network queue is then not
// reached.
Status hostController::poll(const Context& ctx) const {
  const std::string root = config::hostControlRoot(config);
  std::vector<Status> failures;
  for (std::string_view kind : {"system", "network"}) {
    PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names,
                          win::ReadDirectoryNames(winpath::Join({root, kind, "requests"})));
    // Counts every name, not just requests, and nothing in a directory over the limit is handled.
    if (names.size() > kMaxQueueEntries) {
      failures.push_back(Error(std::string(kQueueLimit)));
      return Join(failures);
    }
    // Gives a fixed order by name, whatever order the listing returns. It is not the order of
    // arrival.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The length test must come first: size() - 8 would wrap around for a shorter name.
      if (name.size() < 8 || name.compare(name.size() - 8, 8, ".request") != 0) continue;
      // Cancellation and the poll's time limit take effect between requests here; the remaining
      // files stay for a later poll.
      PEXO_RETURN_IF_ERROR(ctx.Err());
      failures.push_back(process(ctx, kind, name));
    }
  }
  return Join(failures);
}

Result<std::string> hostController::readRequest(std::string_view path) const {
  // Sharing only reads keeps others from opening the file for writing or deleting while it is
  // read.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericRead | win::kReadControl,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint));
  // Checked on the open handle, so the file that passed the policy is the very one read next.
  Status policy = access::checkWindowsStatePolicy(f, backendSID, false);
  // One byte more than allowed is requested, so a file that is too long shows up as
  // kMaxHostRequest + 1 bytes instead of being cut to a valid length.
  Result<std::string> bytes = policy.ok() ? win::ReadAll(f, kMaxHostRequest + 1) : Result<std::string>(policy);
  Status closed = f.Close();
  PEXO_RETURN_IF_ERROR(bytes.status());
  if (bytes->empty() || bytes->size() > kMaxHostRequest) return Error(std::string(kBoundedRequest));
  PEXO_RETURN_IF_ERROR(closed);
  return bytes;
}

// The file is deleted whether the request succeeded or was refused, so a bad request is reported
// once and not at each poll. A request that cannot be decoded gets no response file.
Status hostController::process(const Context& ctx, std::string_view kind, std::string_view name) const {
  const std::string path = winpath::Join({config::hostControlRoot(config), kind, "requests", name});
  Result<std::string> bytes = readRequest(path);
  // The file vanished between listing and opening, so there is nothing left to do.
  if (!bytes.ok() && IsNotFound(bytes.status())) return Status();
  Status handled;
  if (!bytes.ok()) {
    handled = bytes.status();
  } else if (Result<hostQueueRequest> request = decodeHostRequest(*bytes); !request.ok()) {
    handled = request.status();
  } else {
    handled = kind == "system" ? processSystem(ctx, *request, name) : processNetwork(ctx, *request, name);
  }
  return Join(handled, Remove(path));
}

// Runs an action at most once per request id. The order matters: look for a receipt, write
// "attempted", wait, authorize, act, and record the outcome.
Status hostController::processSystem(const Context& ctx, const hostQueueRequest& request,
                                     std::string_view name) const {
  if (!validSystemRequest(request, name, clock())) return Error(std::string(kInvalidSystemRequest));
  const std::string receipt_path = hostSystemReceiptPath(config, request.requestId);
  // The lambda keeps a failed open as a value; the macro would otherwise return from processSystem
  // before a missing receipt could be told from other errors.
  Result<std::string> existing = [&]() -> Result<std::string> {
    PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(receipt_path, win::kGenericRead, win::kFileShareRead, nullptr,
                                                       win::kOpenExisting, win::kFileFlagOpenReparsePoint));
    Result<std::string> read = win::ReadAll(f, kMaxHostRequest);
    (void)f.Close();
    return read;
  }();
  hostSystemReceipt receipt;
  receipt.request = ReceiptForm(request);
  if (existing.ok()) {
    Result<hostSystemReceipt> stored = json::strictJSON<hostSystemReceipt>(*existing);
    // The same id with any other content is refused, as is a receipt that cannot be parsed.
    if (!stored.ok() || stored->formatVersion != 1 || !(stored->request == receipt.request)) {
      return Error(std::string(kInvalidSystemReceipt));
    }
    // A finished request is silently accepted again. "attempted" and "failed" are not retried,
    // since the action may already have taken effect.
    if (stored->phase == "complete") return Status();
    return Error(std::string(kNotRepeated));
  }
  // Only a receipt known to be absent lets the action go on. With any other error one may exist
  // that could not be read.
  if (!IsNotFound(existing.status())) return existing.status();
  receipt.phase = "attempted";
  // Written before the action: if the process ends during it, the next attempt finds this receipt
  // and does not repeat it. If the write fails, nothing is run.
  PEXO_RETURN_IF_ERROR(win::AtomicJSON(receipt_path, receipt));

  std::optional<Timestamp> accepted = managerwire::ParseRfc3339(request.acceptedAt);
  // Lets at least one second pass after acceptance. Accepted 0.3 s ago, the wait is 0.7 s;
  // accepted 5 s ago, it is -4 s and nothing is waited for. A cancelled wait leaves the receipt at
  // "attempted".
  const int64_t wait = accepted ? Nanos(std::chrono::seconds(1)) - At(clock()).NanosSince(*accepted) : 0;
  if (wait > 0) PEXO_RETURN_IF_ERROR(ctx.Sleep(std::chrono::nanoseconds(wait)));
  if (!authorize || !system) return Error(std::string(kOwnerAndSystemRequired));
  // Passes true where processNetwork passes its mutation flag: a system action always counts as a
  // change. Ownership is checked after the wait, directly before the action.
  Status done = authorize(ctx, true, request.owner);
  if (done.ok()) done = system(ctx, request.action, request.requestId);
  receipt.phase = done.ok() ? "complete" : "failed";
  receipt.problem = done.ok() ? std::string() : done.text();
  return Join(done, win::AtomicJSON(receipt_path, receipt));
}

Status hostController::processNetwork(const Context& ctx, const hostQueueRequest& request,
                                      std::string_view name) const {
  // decodeHostRequest has already checked the id, so even a refused request can be answered under
  // it.
  if (!validNetworkRequest(request, name, clock())) {
    Status refused = Error(std::string(kInvalidNetworkRequest));
    return Join(refused, writeResponse(request.requestId, refused));
  }
  if (!authorize) return writeResponse(request.requestId, Error(std::string(kOwnerVerifierRequired)));
  // Any name other than these two, including an unknown one, is authorized as a change.
  const bool mutation = request.operation != "list" && request.operation != "status";
  if (Status owner = authorize(ctx, mutation, request.owner); !owner.ok()) {
    return Join(owner, writeResponse(request.requestId, owner));
  }
  Result<std::string> result = network ? network(ctx, request.operation, request.payload.empty() ? "null" : request.payload.bytes)
                                       : Result<std::string>(Error("host network executor required"));
  Status written = writeResponse(request.requestId, result);
  // A response that could not be written outranks the result. Otherwise the executor's error is
  // returned as well, so it reaches the worker's log and not only the backend.
  if (!written.ok()) return written;
  return result.status();
}

// Writes the whole response to a temporary file in the target directory and renames it, so a
// reader looking for the final name never finds a partial one.
Status hostController::writeResponse(std::string_view request_id, const Result<std::string>& result) const {
  hostQueueResponse response;
  response.requestId = std::string(request_id);
  response.success = result.ok();
  if (result.ok()) {
    response.result.bytes = *result;
  } else if (const engine::NetworkErrorNode* coded = engine::FindNetworkError(result.status())) {
    response.error = responseError{coded->code(), coded->message()};
  } else {
    response.error = responseError{std::string(kNetworkControlFailedCode), std::string(kNetworkControlFailedMessage)};
  }
  response.completedAt = FormatUtcTime(std::chrono::system_clock::now());
  Result<std::string> bytes = json::EncodeCompact(response);
  // Everything is checked before a file is created. The id check also covers the path, since the
  // id becomes the name of the response file.
  if (!bytes.ok() || bytes->size() > kMaxHostResponse || !IsUuid(request_id)) {
    return Join(Error(std::string(kBoundedResponse)), bytes.ok() ? Status() : bytes.status());
  }
  const std::string dir = winpath::Join({config::hostControlRoot(config), "network", "responses"});
  PEXO_ASSIGN_OR_RETURN(std::string tmp_id, NewUuidString());
  const std::string tmp = winpath::Join(dir, "." + tmp_id + ".pending");
  // Share mode 0 keeps others out while the file is written, and kCreateNew fails if the name is
  // taken. The rights to change owner and list are requested for the protection step, which comes
  // before any content is written.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(tmp, win::kGenericWrite | win::kWriteDac | win::kWriteOwner |
                                                              win::kReadControl,
                                                     0, nullptr, win::kCreateNew, win::kFileFlagOpenReparsePoint));
  Status st = access::protectWindowsStateFile(f, backendSID, false);
  if (st.ok()) {
    Result<size_t> wrote = win::WriteFile(f, bytes->data(), bytes->size());
    st = !wrote.ok() ? wrote.status() : (*wrote != bytes->size() ? Error("short host response write") : Status());
  }
  // Flushed before the rename, so the final name does not come to stand for content that has not
  // reached the disk.
  if (st.ok()) st = win::FlushFileBuffers(f);
  // Must be closed before the move: the handle shares nothing, so the rename would fail while it
  // is open.
  st = Join(st, f.Close());
  if (st.ok()) {
    st = win::MoveFileEx(tmp, winpath::Join(dir, std::string(request_id) + ".response"),
                         win::kMoveFileReplaceExisting | win::kMoveFileWriteThrough);
  }
  // Cleans up after a failed step. After a successful move the temporary name is gone, which
  // Remove accepts.
  return Join(st, Remove(tmp));
}

// Returns the function that stops the worker. It cancels and then joins, so it blocks until a
// running poll has ended, and must not be called from the worker thread itself, for instance out
// of log.
std::function<void()> startHostRequestWorker(const Context& ctx, std::shared_ptr<const hostController> controller,
                                             TryOperation tryOperation, std::function<void(const std::string&)> log) {
  // Shared by the thread and the returned stop function, so it lives until both have let go of it.
  struct Worker {
    explicit Worker(Context c) : ctx(std::move(c)) {}
    Context ctx;
    std::thread thread;
    std::once_flag stopped;
  };
  auto worker = std::make_shared<Worker>(Context::WithCancel(ctx));
  worker->thread = std::thread([worker, controller, tryOperation, log] {
    std::string last;
    // Sleep fails once the context is cancelled, which ends the loop. The first poll comes after
    // one full period.
    while (worker->ctx.Sleep(kHostPollPeriod).ok()) {
      std::function<void()> release = tryOperation();
      // An empty function means the operation could not be started now, so this round is skipped
      // and nothing is logged.
      if (!release) continue;
      Status polled = controller->poll(Context::WithTimeout(worker->ctx, kHostPollLimit));
      // Called before logging, so a slow log does not hold up other operations.
      release();
      const std::string text = polled.ok() ? std::string() : polled.text();
      // A lasting error is logged once and not at each poll. A clean poll resets last to empty, so
      // the same error is logged again if it returns: A, A, none, A gives two lines.
      if (!text.empty() && text != last) {
        const std::string line = "Pexo host control: " + text + "\n";
        if (log) {
          log(line);
        } else {
          std::fputs(line.c_str(), stderr);
        }
      }
      last = text;
    }
  });
  return [worker] {
    // A second call does nothing; joining the same thread twice would throw.
    std::call_once(worker->stopped, [&] {
      worker->ctx.Cancel();
      worker->thread.join();
    });
  };
}

}  // namespace pexo::manager::host_control
