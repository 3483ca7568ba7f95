// The Manager: every release change of the device passes through it. It
// reaches the backend only through `Services` and the Rozoriz state only
// through `StateController`; one release change at a time per state root
// (activation.lock).
//
//   PEXO_ASSIGN_OR_RETURN(Manager m, New(services, state, config));
//   JournalOutcome out = m.Activate(ctx, "build-1-0123456789abcdef");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/neighbours.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::activation {

// Operator-facing codes of release changes.
namespace code {
inline constexpr std::string_view kOperationActive = "rozoriz_operation_active";
inline constexpr std::string_view kRecoveryRequired = "rozoriz_recovery_required";
inline constexpr std::string_view kPresentationRecoveryRequired = "presentation_recovery_required";
inline constexpr std::string_view kProjectReplacementRequired = "rozoriz_project_replacement_required";
inline constexpr std::string_view kStopUnconfirmed = "rozoriz_stop_unconfirmed";
inline constexpr std::string_view kBackupFailed = "rozoriz_backup_failed";
inline constexpr std::string_view kStatePreparationFailed = "rozoriz_state_preparation_failed";
inline constexpr std::string_view kPointerFailed = "rozoriz_pointer_failed";
inline constexpr std::string_view kJournalFailed = "rozoriz_journal_failed";
inline constexpr std::string_view kStartFailed = "rozoriz_start_failed";
inline constexpr std::string_view kReadinessFailed = "rozoriz_readiness_failed";
inline constexpr std::string_view kAdmissionFailed = "rozoriz_admission_failed";
inline constexpr std::string_view kCommitFailed = "rozoriz_commit_failed";
inline constexpr std::string_view kRecoveryStopUnconfirmed = "rozoriz_recovery_stop_unconfirmed";
inline constexpr std::string_view kStateRecoveryRequired = "rozoriz_state_recovery_required";
inline constexpr std::string_view kStateRestoreFailed = "rozoriz_state_restore_failed";
inline constexpr std::string_view kRollbackUnavailable = "rozoriz_rollback_unavailable";
inline constexpr std::string_view kRecoveryFailed = "rozoriz_recovery_failed";
inline constexpr std::string_view kReleaseNotInstalled = "rozoriz_release_not_installed";
inline constexpr std::string_view kReadOnlyManager = "rozoriz_manager_read_only";
inline constexpr std::string_view kStateIncompatible = "rozoriz_state_incompatible";
}  // namespace code

class Manager;

// The project-replacement controller for a rollback across projects.
class ProjectReplacement {
 public:
  virtual ~ProjectReplacement() = default;
  virtual Result<std::shared_ptr<services::StateController>> controller(const Manager& m,
                                                                        const manager::services::Snapshot& snapshot,
                                                                        const format::Release& candidate) const = 0;
};

// What a Manager is made of. New() (runtime/manager_defaults.h) fills it with this
// build's implementations; tests replace single parts before building.
struct ManagerParts {
  // (path, the record's indented JSON text, file mode).
  using WriteFn = std::function<Status(std::string_view path, std::string_view text, uint32_t mode)>;
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;

  config::Config config;
  std::shared_ptr<services::Services> services;
  std::shared_ptr<services::StateController> state;
  std::shared_ptr<const services::ReleaseVerifier> releases;
  std::shared_ptr<const services::RecoveryService> recovery;
  std::shared_ptr<const services::PresentationStore> presentation;
  std::shared_ptr<const services::DataConversion> conversion;
  std::shared_ptr<const ProjectReplacement> replacement;
  std::shared_ptr<const config::PathRules> rules;
  ClockFn clock;
  // Writes one record atomically (atomicWriteDurable unless replaced).
  WriteFn write;
};

// The activation lock, held until the token goes. Only Manager::locked()
// makes one, so what needs the lock cannot be called without it.
class ActivationLock {
 public:
  ActivationLock(ActivationLock&&) noexcept = default;
  ActivationLock& operator=(ActivationLock&&) noexcept = default;
  // Lets the lock go before the token does.
  void release() { held_.reset(); }

 private:
  friend class Manager;
  explicit ActivationLock(services::HeldPtr held) : held_(std::move(held)) {}
  services::HeldPtr held_;
};

// What an install or a rollback adds to the journal of its activation.
struct ActivationCandidate {
  std::string projectName;
  std::string transferId;
  std::optional<PresentationBase> presentationBase;
};

class Manager {
 public:
  // Empty until assigned from New().
  Manager() = default;
  explicit Manager(ManagerParts parts) : parts_(std::move(parts)) {}
  // A Manager over the enrollment alone: it reads the journal and pointer,
  // writes nothing, and refuses release verification and project replacement
  // with the code kReadOnlyManager.
  static Manager Reader(const config::Config& config, std::shared_ptr<const config::PathRules> rules);

  const ManagerParts& parts() const { return parts_; }
  const config::Config& config() const { return parts_.config; }
  const std::shared_ptr<services::Services>& services() const { return parts_.services; }
  const std::shared_ptr<services::StateController>& state() const { return parts_.state; }
  std::chrono::system_clock::time_point now() const { return parts_.clock(); }
  // Writes one record atomically.
  Status write(std::string_view path, std::string_view text, uint32_t mode) const {
    return parts_.write(path, text, mode);
  }
  // checkTrustedPath(path, production).
  Status trustedPath(std::string_view path, bool production) const { return parts_.rules->trustedPath(path, production); }
  const config::PathRules& pathRules() const { return *parts_.rules; }
  // The named release, verified against the enrollment.
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name) const {
    return parts_.releases->validateRelease(ctx, name, parts_.config);
  }
  // The named release verified for the given identity, admitted or not.
  Result<format::Release> validateReleaseFor(const Context& ctx, std::string_view name, std::string_view projectId,
                                             std::string_view profileId) const {
    return parts_.releases->validateReleaseFor(ctx, name, projectId, profileId, parts_.config);
  }
  Status checkReleaseRecovery(const Context& ctx, const format::Release& release) const {
    return parts_.recovery->checkReleaseRecovery(ctx, parts_.config, release);
  }
  const services::PresentationStore& presentation() const { return *parts_.presentation; }
  const services::DataConversion& conversion() const { return *parts_.conversion; }
  // The same Manager over another state controller.
  Manager withState(std::shared_ptr<services::StateController> state) const;

  // Activates the named release under the activation lock.
  JournalOutcome Activate(const Context& ctx, std::string_view releaseName,
                          const ActivationCandidate& candidate = {});
  // Activates the previous release recorded in the journal.
  JournalOutcome Rollback(const Context& ctx);
  // Settles an interrupted release change.
  JournalOutcome Recover(const Context& ctx);

  // The journal; a missing file reads as inactive. On error `out` holds what
  // was decoded and is not to be used.
  Status readJournal(Journal& out) const;
  // Sets format, phase and time on `journal`, then writes it (0600).
  Status save(Journal& journal, std::string_view phaseWord) const;
  // Writes the launch pointer for `release` (0644) or removes it (null).
  Status point(const format::Release* release, std::string_view operationId) const;
  // Takes activation.lock; refused at once when held.
  Result<ActivationLock> locked() const;

  // The transaction, under the activation lock.
  JournalOutcome activate(const ActivationLock& lock, const Context& ctx, std::string_view releaseName,
                          std::string_view operation, bool force, const ActivationCandidate& candidate = {});
  // Undoes a failed step on a detached, time-limited context.
  JournalOutcome compensate(const ActivationLock& lock, const Context& ctx, std::string_view failureCode,
                            Status cause, const Journal& journal);
  // Whether the plain state controller may keep the state for a compiled
  // build of the same project that differs only in code.
  bool canReuseCompiledState(const format::Release* current, const format::Release& candidate) const;
  // The code-only transaction (no backup, no preparation), under the lock.
  JournalOutcome activateCompiledCode(const ActivationLock& lock, const Context& ctx, const Journal& read,
                                      const format::Release& candidate, const ActivationCandidate& candidateOf);
  // Journal-driven recovery; changes and saves `journal`.
  Status recover(const ActivationLock& lock, const Context& ctx, Journal& journal);

 private:
  bool stopConfirmed(const Result<services::StopEvidence>& evidence, const format::Release* expected) const;

  ManagerParts parts_;
};

// The manifest half of the code-only test: two format-5 builds of one
// project, compiler, application and protocol version, state contract and
// credential set. Pure.
bool compiledStateReusable(const format::Release* current, const format::Release& candidate);

// Time limits of the undo work.
inline constexpr std::chrono::seconds kCompensationTimeout{60};
inline constexpr std::chrono::seconds kFinalStopTimeout{30};

}  // namespace pexo::manager::activation
