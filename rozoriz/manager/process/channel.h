// The loopback control channel to the running backend: plain HTTP to
// 127.0.0.1 on the owner record's port, authenticated by its per-start
// secret. Four actions (status, activate, prepare-update, shutdown), one
// request routine with deadlines and bounded answers, the status check that
// proves the backend is the expected one, and the two-step drain.
//
// Every failure carries a BackendControlDiagnostic built only from
// allow-listed values, so nothing the backend sends reaches a message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/backend_control.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/process/owner_record.h"

namespace pexo::manager::process {

// Answers are read through this limit; an answer that reaches it is refused.
inline constexpr size_t kBackendAnswerLimit = 65537;
inline constexpr std::string_view kUnrecognizedCode = "unrecognized";
inline constexpr std::string_view kFencedAdmissionFeature = "fenced-runtime-admission-v1";

inline constexpr std::string_view kControlUnavailable = "rozoriz_control_unavailable";
inline constexpr std::string_view kControlInvalidResponse = "rozoriz_control_invalid_response";
inline constexpr std::string_view kControlRefused = "rozoriz_control_refused";
inline constexpr std::string_view kAdmissionFenceRequired = "rozoriz_backend_admission_fence_required";

inline constexpr std::string_view kRedirectsProhibited = "backend control redirects prohibited";
inline constexpr std::string_view kIdentityMismatch = "backend process/build/control identity mismatch";
inline constexpr std::string_view kProductionGateClosed = "backend production gate is closed";
inline constexpr std::string_view kAdmissionInconsistent = "backend public API admission state is inconsistent";
inline constexpr std::string_view kActivationMismatch = "backend admission acknowledgement mismatch";
inline constexpr std::string_view kDrainIncomplete = "backend drain/exit preparation proof incomplete";
inline constexpr std::string_view kShutdownMismatch = "backend shutdown acknowledgement mismatch";

// The records the channel sends and reads.
using managerwire::BackendActivationReply;
using managerwire::BackendControlBody;
using managerwire::BackendDrainReply;
using managerwire::BackendIdentity;
using managerwire::BackendShutdownReply;
using managerwire::BackendStatus;

// The error value in the cause chain of every channel failure. Its text
// holds only allow-listed words; unwrapping it yields the cause.
class BackendControlDiagnostic final : public ErrorNode {
 public:
  static constexpr ErrorKind kKind{"backend_control"};
  BackendControlDiagnostic(std::string method, std::string action, std::string code, int status, Status cause)
      : method_(std::move(method)),
        action_(std::move(action)),
        code_(std::move(code)),
        status_(status),
        cause_(std::move(cause)) {}
  // "backend_control(method=%s,action=%s,http=%d,code=%s)"
  std::string Text() const override;
  const ErrorKind* Kind() const override { return &kKind; }
  std::vector<Status> Causes() const override;
  const std::string& code() const { return code_; }
  int status() const { return status_; }

 private:
  std::string method_, action_, code_;
  int status_;
  Status cause_;
};
const BackendControlDiagnostic* FindBackendControlDiagnostic(const Status& status);

// The code of a refusal body when it is one of the known backend codes,
// else kUnrecognizedCode (also for a body of kBackendAnswerLimit bytes or
// more, and for anything but exactly one `error` object of code and message).
std::string readBackendControlCode(std::string_view body);

// Decodes the first JSON value of a 200 answer into `out`: members the
// record lacks are ignored, anything after the value is ignored; an answer
// of kBackendAnswerLimit bytes or more is refused. The refusal names no byte
// of the answer.
template <class T>
Status decodeBackendAnswer(std::string_view body, T& out);

// One HTTP exchange as the request routine sees it: the status (0 when no
// answer arrived, with `failure` saying why) and the body read so far
// (`failure` also says why a body that arrived was refused).
struct BackendExchange {
  int status = 0;
  std::string body;
  Status failure;
};
// Sends one request; the channel's transport. Tests replace it only to
// inject transport failures.
using BackendTransport =
    std::function<BackendExchange(const Context& ctx, Clock::time_point deadline, int port, std::string_view method,
                                  std::string_view path, std::string_view authorization, std::string_view body)>;
// The loopback HTTP transport (loopback_http.h): one request per
// connection, no redirect followed, the body read through
// kBackendAnswerLimit. An answer whose head arrived keeps its status; its
// body is kept when it is complete or reaches the limit, else left empty.
BackendExchange loopbackExchange(const Context& ctx, Clock::time_point deadline, int port, std::string_view method,
                                 std::string_view path, std::string_view authorization, std::string_view body);

class BackendChannel {
 public:
  // `allowPilot` accepts a closed production gate; `enrollmentProjectId`
  // stands in for a record without projectId in drain bodies.
  BackendChannel(bool allowPilot, std::string enrollmentProjectId, BackendTransport transport = loopbackExchange);

  // The request routine; `decode` (may be empty) reads a 200 answer.
  Status request(const Context& ctx, const ProcessRecord& record, std::string_view method, std::string_view action,
                 const BackendControlBody* body, const std::function<Status(std::string_view)>& decode);

  // The status exchange and its identity, gate and admission checks. The
  // status is returned only when every check passes.
  Result<BackendStatus> checkStatus(const Context& ctx, const ProcessRecord& record, const format::Release& release);
  // POST activate with the record's startup identity and the release's project.
  Status activate(const Context& ctx, const ProcessRecord& record, const format::Release& release);
  // POST prepare-update (90 s), then shutdown (15 s), both with the drain id.
  Status drainAndShutdown(const Context& ctx, const ProcessRecord& record, std::string_view drainOperationId);

 private:
  bool allowPilot_;
  std::string enrollmentProjectId_;
  BackendTransport transport_;
};

// ---- implementation of the template -----------------------------------

namespace detail {
// The first JSON value of the body, bounded, or a refusal without body text.
Result<json::Value> firstAnswerValue(std::string_view body);
}  // namespace detail

template <class T>
Status decodeBackendAnswer(std::string_view body, T& out) {
  PEXO_ASSIGN_OR_RETURN(json::Value v, detail::firstAnswerValue(body));
  if (!json::DecodeValue(v, out).ok()) return Error("backend answer does not have the expected member types");
  return Status::Ok();
}

}  // namespace pexo::manager::process
