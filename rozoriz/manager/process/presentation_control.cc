// The loopback presentation control of the running backend: one bounded
// exchange per action under the supervisor's mutex, and the proof that no
// backend of a release can run any more.
#include <chrono>
#include <string>

#include "core/base/uuid.h"
#include "core/platform/system.h"
#include "rozoriz/manager/process/loopback_http.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/process/start_proof.h"

namespace pexo::manager::process {
namespace {

constexpr auto kPresentationExchangeLimit = std::chrono::seconds(15);
constexpr size_t kPresentationAnswerRead = 65536;
constexpr std::string_view kPresentationPath = "/internal/manager/presentation/";

bool KnownAction(std::string_view action) {
  return action == "status" || action == "prepare" || action == "commit" || action == "rollback";
}

}  // namespace

Status decodePresentationAnswer(std::string_view body, managerwire::PresentationBackendStatus& out) {
  if (body.size() > kPresentationAnswerRead) body = body.substr(0, kPresentationAnswerRead);
  return Annotate("presentation answer", decodeBackendAnswer(body, out));
}

Status ProcessServices::PresentationControl(const Context& ctx, const format::Release& backend,
                                            std::string_view action, const managerwire::PresentationChange& change,
                                            managerwire::PresentationBackendStatus& answer) {
  answer = managerwire::PresentationBackendStatus{};
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  if (!loaded || loaded->exitVerified || loaded->startPending || loaded->releaseName != backend.name ||
      loaded->buildId != backend.manifest.buildId) {
    return Error(std::string(kPresentationOwnerDiffers));
  }
  const ProcessRecord& record = *loaded;
  if (!KnownAction(action)) return Error("unknown presentation control action");
  const bool get = action == "status";
  std::string body;
  if (!get) {
    PEXO_ASSIGN_OR_RETURN(body, json::EncodeCompact(change));
  }

  Clock::time_point deadline = Clock::now() + kPresentationExchangeLimit;
  if (std::optional<Clock::time_point> d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  const std::string path = std::string(kPresentationPath) + std::string(action);
  BackendExchange exchange = presentationTransport_(ctx, deadline, static_cast<int>(record.port), get ? "GET" : "POST",
                                                    path, "PexoManager " + record.secret, body);
  if (exchange.status >= 300 && exchange.status < 400) return Error(std::string(kRedirectsProhibited));
  if (!exchange.failure.ok()) {
    // Only a body over the read limit is judged by decoding; every other
    // failure is the transport's.
    const auto* refused = FindOperationError(exchange.failure);
    if (exchange.status == 0 || refused == nullptr || refused->code() != kHttpBodyTooLarge) return exchange.failure;
  }
  PEXO_RETURN_IF_ERROR(decodePresentationAnswer(exchange.body, answer));
  if (exchange.status != 200) {
    return OperationError(std::string(kPresentationRefused),
                          "Aggiornamento presentazione rifiutato (HTTP " + std::to_string(exchange.status) + ")");
  }
  return Status::Ok();
}

Result<bool> ProcessServices::BackendAbsenceProven(const Context&, const format::Release& backend) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  // Without a record nothing proves where a backend went.
  if (!loaded || loaded->startPending) return false;
  const ProcessRecord& record = *loaded;
  if (record.exitVerified) return true;
  if (record.releaseName != backend.name || record.buildId != backend.manifest.buildId) return false;
  // A proven absence is recorded as a verified exit, so the next start is
  // not refused for an exit nobody can verify any more.
  ProcessRecord gone = record;
  gone.admissionEnabled = false;
  gone.exitVerified = true;
  // This Manager's own child, reaped by its waiter.
  if (live_ && exit_ && live_->processId == record.processId) {
    bool reaped = false;
    {
      std::lock_guard<std::mutex> exitLock(exit_->mu);
      if (exit_->done) {
        if (!command_ && !exit_->verified) return false;
        reaped = true;
      }
    }
    if (reaped) {
      PEXO_RETURN_IF_ERROR(save(gone));
      clearLive();
      return true;
    }
  }
  // A Manager restarted since: the start proof (an earlier boot of the
  // host, or every recorded process gone).
  Result<std::optional<LostOwner>> owner = findLostOwner(nullptr);
  if (!owner.ok() || !*owner || (*owner)->retired) return false;
  Result<std::string> boot = win::QueryBootIdentifier();
  if (!boot.ok()) return false;
  Result<std::string> canonical = CanonicalUuid(*boot);
  if (!canonical.ok()) return false;
  if (!proveOwnerGone(**owner, *canonical).ok()) return false;
  // Only the record the proof was made for.
  if ((*owner)->record.processId != record.processId ||
      (*owner)->record.startupOperationId != record.startupOperationId) {
    return false;
  }
  PEXO_RETURN_IF_ERROR(save(gone));
  return true;
}

}  // namespace pexo::manager::process
