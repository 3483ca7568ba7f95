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
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {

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
}  // namespace code

class Manager;

// What the Manager calls of subsystems built elsewhere. New() (manager_defaults.h)
// wires the implementations this build has; tests replace single members.
struct ManagerNeighbours {
  // Release verification by name against the enrollment.
  std::function<Result<Release>(const Context&, std::string_view name, const Config&)> validateRelease;
  // The admission gate of the recovery service before a release is activated.
  std::function<Status(const Context&, const Config&, const Release&)> checkReleaseRecovery;
  // The phase of the compiled presentation journal; none without one.
  std::function<Result<std::optional<std::string>>(const Manager&)> presentationPhase;
  // Settles an interrupted presentation-only switch.
  std::function<Status(const Manager&, const Context&)> reconcilePresentation;
  // Whether a compiled release may reuse the current state (code-only path).
  std::function<bool(const Release* current, const Release& candidate)> canReuseCompiledState;
  // Preserved-history check before data is restored for a release.
  std::function<Status(const Manager&, const Context&, const Release&)> requirePreservedHistoryReader;
  // The project-replacement controller for a rollback across projects.
  std::function<Result<std::shared_ptr<StateController>>(const Manager&, const manager::Snapshot&, const Release&)>
      replacementController;
  // The single-instance lock file.
  std::function<Result<HeldPtr>(std::string_view path)> createLockFile;
  // checkTrustedPath(path, production).
  std::function<Status(std::string_view path, bool production)> trustedPath;
};

class Manager {
 public:
  // (path, the record's indented JSON text, file mode).
  using WriteFn = std::function<Status(std::string_view path, std::string_view text, uint32_t mode)>;

  Config config;
  std::shared_ptr<Services> services;
  std::shared_ptr<StateController> state;
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes one record atomically (atomicWriteDurable unless replaced).
  WriteFn write;
  std::string candidateProjectName;
  std::string candidateTransferID;
  std::optional<PresentationBase> candidatePresentationBase;
  ManagerNeighbours neighbours;

  // Activates the named release under the activation lock.
  JournalOutcome Activate(const Context& ctx, std::string_view releaseName);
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
  Status point(const Release* release, std::string_view operationId) const;
  // Takes activation.lock; refused at once when held.
  Result<HeldPtr> locked() const;

  // The transaction; callers hold the activation lock.
  JournalOutcome activate(const Context& ctx, std::string_view releaseName, std::string_view operation, bool force);
  // Undoes a failed step on a detached, time-limited context.
  JournalOutcome compensate(const Context& ctx, std::string_view failureCode, Status cause, const Journal& journal);
  // Journal-driven recovery; changes and saves `journal`.
  Status recover(const Context& ctx, Journal& journal);

 private:
  bool stopConfirmed(const Result<StopEvidence>& evidence, const Release* expected) const;
};

// Time limits of the undo work.
inline constexpr std::chrono::seconds kCompensationTimeout{60};
inline constexpr std::chrono::seconds kFinalStopTimeout{30};

}  // namespace pexo::manager
