/*
 * Speaks the local control protocol with the backend: status, activation, drain and shutdown. The
 * public calls go through BackendChannel::request, which sets the deadline, sends through the
 * transport and sorts the outcome into unavailable, invalid or refused. A 200 is only the start:
 * each call then compares the reply with the process record and, for the status, with the signed
 * release. Text from the backend reaches the diagnostics only if it is on a fixed list of known
 * words.
 */
#include "rozoriz/manager/process/channel.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "rozoriz/manager/process/loopback_http.h"

namespace pexo::manager::process {
namespace {

constexpr std::string_view kPathPrefix = "/internal/manager/";
constexpr auto kExchangeLimit = std::chrono::seconds(15);
constexpr auto kDrainLimit = std::chrono::seconds(90);

// A code from the backend has to match one of these exactly; otherwise kUnrecognizedCode stands in
// for it, so that foreign text stays out of diagnostics.
constexpr std::array<std::string_view, 9> kKnownCodes = {
    "rozoriz_presentation_fenced",     "maintenance_operation_failed",        "maintenance_drain_unconfirmed",
    "maintenance_request_cancelled",   "maintenance_persistence_invalid",     "rozoriz_update_identity_invalid",
    "rozoriz_update_stop_unconfirmed", "maintenance_persistence_unavailable", "rozoriz_manager_authorization_required"};
constexpr std::array<std::string_view, 4> kActions = {"status", "activate", "shutdown", "prepare-update"};

bool Known(std::string_view word, const auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); }

// The refusal body: exactly one `error` object holding `code` and `message`.
struct ErrorDetail {
  std::string code;
  // Kept as raw JSON and not used further. It is declared because strict decoding would refuse a
  // member it does not know.
  json::RawJson message;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("code", &ErrorDetail::code), json::Field("message", &ErrorDetail::message));
};
struct ErrorReply {
  ErrorDetail error;
  static constexpr auto kJsonFields = json::Fields(json::Field("error", &ErrorReply::error));
};

bool IsRedirect(int status) {
  // A 304 is not in this list, so request() reports it as a refusal, not as an unavailable
  // channel.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Status Failure(std::string_view code, std::string message, std::string_view method, std::string_view action,
               std::string_view backendCode, int status, Status cause) {
  // Two layers: the outer error carries the code that callers branch on and the message, the inner
  // diagnostic the exchange details and the cause.
  auto diagnostic = std::make_shared<BackendControlDiagnostic>(std::string(method), std::string(action),
                                                               std::string(backendCode), status, std::move(cause));
  return OperationError(std::string(code), std::move(message), Status(std::move(diagnostic)));
}

}  // namespace

std::string BackendControlDiagnostic::Text() const {
  // Each part is filtered on its own, so one odd value does not hide the rest. An HTTP status of
  // 700 is printed as 0, and an empty code, as in an unavailable channel, as kUnrecognizedCode.
  const std::string method = method_ == "GET" || method_ == "POST" ? method_ : std::string(kUnrecognizedCode);
  const std::string action = Known(action_, kActions) ? action_ : std::string(kUnrecognizedCode);
  const int http = status_ >= 0 && status_ <= 599 ? status_ : 0;
  const std::string code = Known(code_, kKnownCodes) ? code_ : std::string(kUnrecognizedCode);
  return "backend_control(method=" + method + ",action=" + action + ",http=" + std::to_string(http) + ",code=" + code +
         ")";
}

std::vector<Status> BackendControlDiagnostic::Causes() const {
  // A successful status is no cause, so the list stays empty and a search through the causes meets
  // only failures.
  if (cause_.ok()) return {};
  return {cause_};
}

const BackendControlDiagnostic* FindBackendControlDiagnostic(const Status& status) {
  return FindIn<BackendControlDiagnostic>(status);
}

std::string readBackendControlCode(std::string_view body) {
  // A body of exactly the limit is refused too, since it may have been cut there; one byte less is
  // accepted.
  if (body.size() >= kBackendAnswerLimit) return std::string(kUnrecognizedCode);
  ErrorReply reply;
  if (!json::strictJSON(body, reply).ok()) return std::string(kUnrecognizedCode);
  if (!Known(reply.error.code, kKnownCodes)) return std::string(kUnrecognizedCode);
  return reply.error.code;
}

namespace detail {
Result<json::Value> firstAnswerValue(std::string_view body) {
  if (body.size() >= kBackendAnswerLimit) return Error("backend answer exceeds 65536 bytes");
  size_t end = 0;
  // Takes the first JSON value of the body; `end` is not compared with the body's size.
  Result<json::Value> v = json::ParseFirst(body, &end);
  if (!v.ok()) return Error("backend answer is not one JSON value");
  json::Value value = std::move(v).value();
  value.DropRaw();
  return value;
}
}  // namespace detail

BackendExchange loopbackExchange(const Context& ctx, Clock::time_point deadline, int port, std::string_view method,
                                 std::string_view path, std::string_view authorization, std::string_view body) {
  BackendExchange out;
  Result<std::string> request = FormatLoopbackRequest(port, method, path, authorization, "application/json", body);
  if (!request.ok()) {
    // The status is left unset here, as no request went out.
    out.failure = request.status();
    return out;
  }
  LoopbackHttpResult r = loopbackHttpExchange(ctx, deadline, port, *request, kBackendAnswerLimit);
  // Once the head has arrived the backend has answered and the answer is
  // judged as it is: a body at the limit is kept so that it is refused as
  // oversized; a body cut short or badly framed is not trusted at all.
  out.status = r.status;
  const auto* refused = FindOperationError(r.failure);
  if (r.failure.ok() || (r.status != 0 && refused != nullptr && refused->code() == kHttpBodyTooLarge)) {
    out.body = std::move(r.body);
  }
  // Passed on even when the body was kept. With status 200, request() then reports this failure
  // and does not decode the body.
  out.failure = std::move(r.failure);
  return out;
}

BackendChannel::BackendChannel(bool allowPilot, std::string enrollmentProjectId, BackendTransport transport)
    : allowPilot_(allowPilot), enrollmentProjectId_(std::move(enrollmentProjectId)), transport_(std::move(transport)) {}

Status BackendChannel::request(const Context& ctx, const ProcessRecord& record, std::string_view method,
                               std::string_view action, const BackendControlBody* body,
                               const std::function<Status(std::string_view)>& decode) {
  // Only the drain gets the long limit, as the backend has to finish work before it can answer.
  const bool drain = method == "POST" && action == "prepare-update";
  Clock::time_point deadline = Clock::now() + (drain ? kDrainLimit : kExchangeLimit);
  // The caller's deadline can shorten the limit but not extend it: with 40 seconds left, a drain
  // gets 40 and not 90, while a status request still gets 15.
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::string text;
  if (body != nullptr) {
    PEXO_ASSIGN_OR_RETURN(text, json::EncodeCompact(*body));
  }
  // Checked before the port is narrowed to int; a record with port 70000 is refused without
  // contacting anything.
  if (record.port < 1 || record.port > 65535) return Error(std::string(kOwnerRecordInvalid));
  const std::string path = std::string(kPathPrefix) + std::string(action);
  BackendExchange x =
      transport_(ctx, deadline, static_cast<int>(record.port), method, path, "PexoManager " + record.secret, text);
  // Redirects are not followed. They count as an unavailable channel and are reported with http=0,
  // like a connection that gave no answer.
  if (x.status == 0 || IsRedirect(x.status)) {
    Status cause = x.status == 0 ? x.failure : Error(std::string(kRedirectsProhibited));
    if (cause.ok()) cause = Error("no backend answer");
    return Failure(kControlUnavailable, "Canale locale del backend non disponibile", method, action, "", 0,
                   std::move(cause));
  }
  if (x.status == 200) {
    // A 200 whose body was refused in transit is not decoded.
    Status decoded = !x.failure.ok() ? x.failure : decode ? decode(x.body) : Status::Ok();
    if (!decoded.ok()) {
      return Failure(kControlInvalidResponse, "Risposta locale del backend non verificabile", method, action, "", 200,
                     std::move(decoded));
    }
    return Status::Ok();
  }
  // Any other status is a refusal, including other 2xx ones such as 204. Its body is read only for
  // a known code.
  const std::string code = readBackendControlCode(x.body);
  return Failure(kControlRefused, "Operazione backend rifiutata (HTTP " + std::to_string(x.status) + ")", method,
                 action, code, x.status, Error("backend refused the control request"));
}

Result<BackendStatus> BackendChannel::checkStatus(const Context& ctx, const ProcessRecord& record,
                                                  const format::Release& release) {
  BackendStatus s;
  PEXO_RETURN_IF_ERROR(
      request(ctx, record, "GET", "status", nullptr, [&](std::string_view b) { return decodeBackendAnswer(b, s); }));
  const format::Manifest& m = release.manifest;
  // Ties the answer to this very start: process id, project, build, protocol and startup operation
  // must all agree. A record without a project id skips only its own project comparison; the
  // backend's project must still match the release.
  if (s.managerProtocol != 1 || s.processId != record.processId || s.identity.projectId != m.projectId ||
      (!record.projectId.empty() && record.projectId != m.projectId) || s.identity.buildId != m.buildId ||
      s.identity.protocolVersion != m.protocolVersion || s.startupOperationId != record.startupOperationId) {
    return Error(std::string(kIdentityMismatch));
  }
  if (!s.productionReady && !allowPilot_) return Error(std::string(kProductionGateClosed));
  // Admission cannot be open and fenced at once, so such an answer is refused whatever the release
  // asks for.
  if (s.admissionEnabled && s.apiAdmissionFenced) return Error(std::string(kAdmissionInconsistent));
  const std::vector<std::string> features = m.RozorizFeatures();
  const bool fenceRequired = Known(kFencedAdmissionFeature, features);
  // Reached with admission off and no fence, which is refused only if the release lists the
  // feature. Admission on without a fence passes, and so does admission off with one.
  if (fenceRequired && !s.admissionEnabled && !s.apiAdmissionFenced) {
    return OperationError(std::string(kAdmissionFenceRequired),
                          "Il backend non conferma il blocco API richiesto dal pacchetto firmato");
  }
  return s;
}

Status BackendChannel::activate(const Context& ctx, const ProcessRecord& record, const format::Release& release) {
  // Activation runs under the id of the start itself, so the reply must repeat that id, not a new
  // one.
  const BackendControlBody body{record.buildId, record.startupOperationId, release.manifest.projectId};
  BackendActivationReply reply;
  PEXO_RETURN_IF_ERROR(request(ctx, record, "POST", "activate", &body,
                               [&](std::string_view b) { return decodeBackendAnswer(b, reply); }));
  if (reply.processId != record.processId || reply.operationId != record.startupOperationId ||
      !reply.admissionEnabled) {
    return Error(std::string(kActivationMismatch));
  }
  return Status::Ok();
}

Status BackendChannel::drainAndShutdown(const Context& ctx, const ProcessRecord& record,
                                        std::string_view drainOperationId) {
  // Both requests below use this body, so drain and shutdown belong to one operation. A record
  // without a project id falls back on the enrollment's.
  const BackendControlBody body{record.buildId, std::string(drainOperationId),
                                record.projectId.empty() ? enrollmentProjectId_ : record.projectId};
  BackendDrainReply drain;
  PEXO_RETURN_IF_ERROR(request(ctx, record, "POST", "prepare-update", &body,
                               [&](std::string_view b) { return decodeBackendAnswer(b, drain); }));
  // All four completion flags must be set before the shutdown request goes out; if one is missing,
  // the backend is left running.
  if (drain.managerProtocol != 1 || drain.processId != record.processId || drain.operationId != drainOperationId ||
      !drain.commandsReleased || !drain.sessionsClosed || !drain.externalOwnersExited || !drain.readyToStop) {
    return Error(std::string(kDrainIncomplete));
  }
  BackendShutdownReply shutdown;
  PEXO_RETURN_IF_ERROR(request(ctx, record, "POST", "shutdown", &body,
                               [&](std::string_view b) { return decodeBackendAnswer(b, shutdown); }));
  // The backend confirms here only that it accepted the shutdown. The process may still be running
  // when this returns, so a caller that needs its end has to wait for it.
  if (shutdown.processId != record.processId || shutdown.operationId != drainOperationId ||
      !shutdown.shutdownAccepted) {
    return Error(std::string(kShutdownMismatch));
  }
  return Status::Ok();
}

}  // namespace pexo::manager::process
