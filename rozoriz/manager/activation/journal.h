// The activation journal `journal.json`: which release is in force and how far
// an interrupted release change got.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/abnormal.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::activation {

// Journal phases.
namespace phase {
// These texts are what the journal file holds, so changing one alters how journals already on disk
// are understood.
inline constexpr std::string_view kInactive = "inactive";
inline constexpr std::string_view kStopping = "stopping";
// Saved only after the stop was confirmed; "stopping" alone says no more than that it was about to
// be requested.
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kBackedUp = "backed_up";
inline constexpr std::string_view kPreparingState = "preparing_state";
inline constexpr std::string_view kActivating = "activating";
// Saved after the pointer has moved and before the start, so a journal in this phase may belong to
// a candidate that is running or one that never ran.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kCommitting = "committing";
inline constexpr std::string_view kEnabling = "enabling";
inline constexpr std::string_view kActive = "active";
// The stop could not be confirmed. The pointer has not been moved, but the old release may or may
// not still be running.
inline constexpr std::string_view kStopFailed = "stop_failed";
inline constexpr std::string_view kRecovering = "recovering";
inline constexpr std::string_view kRecoveryFailed = "recovery_failed";
inline constexpr std::string_view kRecoveringAbnormal = "recovering_abnormal";
}  // namespace phase

// 1048576 bytes is 1024 * 1024, or 1 MiB.
inline constexpr uint64_t kJournalReadLimit = 1048576;

// The compiled presentation base of a transfer.
struct PresentationBase {
  std::string releaseId;
  std::string presentationId;
  uint64_t generation = 0;

  bool operator==(const PresentationBase&) const = default;
  static constexpr auto kJsonFields = json::Fields(json::Field("releaseId", &PresentationBase::releaseId),
                                                   json::Field("presentationId", &PresentationBase::presentationId),
                                                   json::Field("generation", &PresentationBase::generation));
};

struct Journal {
  // Starts at 0, which decodeJournal refuses, so a journal has to be given format 1 explicitly.
  int64_t formatVersion = 0;
  std::string operationId;
  std::string operation;
  std::string phase;
  std::string updatedAt;
  // The release in force. It stays the old one until the commit, which is why recovery can return
  // to it; unset means there is none to go back to.
  std::optional<format::Release> current;
  std::optional<format::Release> previous;
  // Set while a change is under way and cleared on commit and after a successful recovery.
  std::optional<format::Release> candidate;
  std::optional<manager::services::Snapshot> snapshot;
  // Tells recovery that a restore is needed; cleared once the restore has succeeded.
  bool stateMayHaveChanged = false;
  // True only after a confirmed stop, and lowered again before any start is tried.
  bool servicesStopped = false;
  // This flag and enableAttempted are raised before the call they describe. They mean that it may
  // have happened, not that it succeeded.
  bool startAttempted = false;
  bool enableAttempted = false;
  // Kept after a successful recovery, so it can be set in an active journal.
  std::string failureCode;
  std::string projectName;
  std::string previousProjectName;
  std::optional<services::AbnormalRecoveryReceipt> abnormalRecovery;
  // Marks a code-only change in progress: there is no snapshot, and recovery checks compatibility
  // again instead of restoring. False once the change is committed or undone.
  bool codeStateReuse = false;
  std::string compiledTransferId;
  std::optional<PresentationBase> compiledPresentationBase;
  // Set at commit, and only if both the transfer id and the base above were given.
  bool compiledCommitConfirmed = false;

  // Only these two phases are settled.
  bool Settled() const { return phase == phase::kActive || phase == phase::kInactive; }

  using J = Journal;
  // Fields with kOmitEmpty vanish from the file when empty or false. The four progress flags lack
  // it and are written even when false, so a reader can tell them apart from fields that were
  // never recorded.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &J::formatVersion), json::Field("operationId", &J::operationId),
      json::Field("operation", &J::operation), json::Field("phase", &J::phase),
      json::Field("updatedAt", &J::updatedAt), json::Field("current", &J::current, json::kOmitEmpty),
      json::Field("previous", &J::previous, json::kOmitEmpty),
      json::Field("candidate", &J::candidate, json::kOmitEmpty),
      json::Field("snapshot", &J::snapshot, json::kOmitEmpty),
      json::Field("stateMayHaveChanged", &J::stateMayHaveChanged),
      json::Field("servicesStopped", &J::servicesStopped), json::Field("startAttempted", &J::startAttempted),
      json::Field("enableAttempted", &J::enableAttempted),
      json::Field("failureCode", &J::failureCode, json::kOmitEmpty),
      json::Field("projectName", &J::projectName, json::kOmitEmpty),
      json::Field("previousProjectName", &J::previousProjectName, json::kOmitEmpty),
      json::Field("abnormalRecovery", &J::abnormalRecovery, json::kOmitEmpty),
      json::Field("codeStateReuse", &J::codeStateReuse, json::kOmitEmpty),
      json::Field("compiledTransferId", &J::compiledTransferId, json::kOmitEmpty),
      json::Field("compiledPresentationBase", &J::compiledPresentationBase, json::kOmitEmpty),
      json::Field("compiledCommitConfirmed", &J::compiledCommitConfirmed, json::kOmitEmpty));
};

// A journal and the error of the operation that produced it.
struct JournalOutcome {
  // Filled on failure too: it then shows how far the operation got, which is not necessarily what
  // was last saved to disk.
  Journal journal;
  Status status;
};

// `<stateRoot>\data\journal.json`
std::string JournalPath(const config::Config& config);

// Decodes and checks journal bytes; `out` keeps what was decoded on error.
Status decodeJournal(std::string_view bytes, Journal& out);

// UTC, RFC 3339, fraction without trailing zeros, zone "Z".
std::string FormatJournalTime(std::chrono::system_clock::time_point t);

// Accepts a snapshot reference only with an identifier id, a lower-case hex
// digest and a schema version of at least 1.
bool ValidSnapshot(const manager::services::Snapshot& snapshot);

}  // namespace pexo::manager::activation
