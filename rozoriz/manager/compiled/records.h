// The compiled presentation's own records: the presentation pointer
// ("presentation-current.json" in the release root), the presentation
// journal of a presentation-only switch ("presentation-journal.json" in the
// state root's data directory), the change sent to the backend and its
// answer, and the compiled transfer record ("state.json") with its status.
// Each reader is strict: an unknown member, a broken rule or bad JSON is one
// fixed refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/presentation.h"
#include "core/managerwire/presentation_control.h"
#include "core/managerwire/deployment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"

namespace pexo::manager::compiled {

using Base = managerwire::PresentationBase;

inline constexpr std::string_view kPointerFile = "presentation-current.json";
inline constexpr std::string_view kJournalFile = "presentation-journal.json";
inline constexpr std::string_view kTransfersDir = "presentation-transfers";
inline constexpr std::string_view kTransferFile = "state.json";
// Read bounds in bytes: 64 KiB for the pointer, 2 MiB for the journal and 4 MiB for a transfer
// record. The journal holds a backend release and two pointers besides the change, so it gets more
// room than a lone pointer.
inline constexpr uint64_t kPointerLimit = 65536;
inline constexpr uint64_t kJournalLimit = 2097152;
inline constexpr uint64_t kTransferLimit = 4194304;
// Octal modes for the atomic writers: the pointer is read-only for everyone, the journal readable
// and writable by its owner. retention.cc also writes its list of expired transfers with
// kJournalMode.
inline constexpr uint32_t kPointerMode = 0444;
inline constexpr uint32_t kJournalMode = 0600;

// Journal phases.
namespace phase {
// The decoder accepts exactly these six words. A new phase has to be added to the list in
// decodePresentationJournal and, if it leaves a switch open, to Unfinished() and to the phase test
// in the retention inventory.
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kSwitching = "switching";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kRecoveryRequired = "recovery_required";
}  // namespace phase

// Whether the journal phase leaves a switch to settle.
bool Unfinished(std::string_view phaseWord);

// Selects the presentation release in use and the backend release it goes with. The defaults do
// not form a valid pointer: format 0, empty names and generation 0 are all refused on reading.
struct PresentationPointer {
  int64_t formatVersion = 0;
  std::string releaseName;
  // Only the name is kept, without a digest. Retention therefore takes the backend's digest from
  // the release it authenticated on disk under this name.
  std::string backendReleaseName;
  std::string manifestSha256;
  // releaseId must equal manifestSha256 above. The generation tells two activations of the same
  // release apart.
  Base base;

  // Parsing is strict, so a member added here makes a record that a reader without it refuses.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &PresentationPointer::formatVersion),
      json::Field("releaseName", &PresentationPointer::releaseName),
      json::Field("backendReleaseName", &PresentationPointer::backendReleaseName),
      json::Field("manifestSha256", &PresentationPointer::manifestSha256),
      json::Field("base", &PresentationPointer::base));
};

using managerwire::PresentationBackendStatus;
using managerwire::PresentationCandidate;
using managerwire::PresentationChange;

// Written around a presentation switch so that an interrupted one can be settled. It pins three
// releases against collection: the backend, the previous pointer's and the candidate's.
struct PresentationJournal {
  int64_t formatVersion = 0;
  std::string phase;
  PresentationChange change;
  format::Release backend;
  // Optional so that its absence can be told from an empty pointer. It is left out of the JSON
  // when unset, and the decoder then refuses the journal.
  std::optional<PresentationPointer> previous;
  PresentationPointer candidate;
  std::string transferId;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &PresentationJournal::formatVersion),
      json::Field("phase", &PresentationJournal::phase), json::Field("change", &PresentationJournal::change),
      json::Field("backend", &PresentationJournal::backend),
      json::Field("previous", &PresentationJournal::previous, json::kOmitEmpty),
      json::Field("candidate", &PresentationJournal::candidate),
      json::Field("transferId", &PresentationJournal::transferId));
};

struct PresentationDeltaBase {
  std::string outputSha256;
  std::string baseSha256;
  int64_t baseBytes = 0;

  static constexpr auto kJsonFields = json::Fields(json::Field("outputSha256", &PresentationDeltaBase::outputSha256),
                                                   json::Field("baseSha256", &PresentationDeltaBase::baseSha256),
                                                   json::Field("baseBytes", &PresentationDeltaBase::baseBytes));
};

// The proof of activation inside a transfer's status. Retention accepts an active transfer only if
// these ids match the record and its signed manifest.
struct PresentationReceipt {
  std::string transferId;
  std::string manifestSha256;
  std::string presentationId;
  std::string buildId;
  // The generation after activation. It is at least that of the plan's base, and equal to it only
  // for an unchanged plan; on base 3, a receipt of 4 fits and one of 2 does not.
  uint64_t generation = 0;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("transferId", &PresentationReceipt::transferId),
      json::Field("manifestSha256", &PresentationReceipt::manifestSha256),
      json::Field("presentationId", &PresentationReceipt::presentationId),
      json::Field("buildId", &PresentationReceipt::buildId),
      json::Field("generation", &PresentationReceipt::generation));
};

// A member kept as the JSON it was (the transfer plan).
struct RawJson {
  // Held undecoded, so re-encoding writes back the value that was read. FromJson accepts any JSON
  // value; a wrong shape shows up only when a user decodes it, as retention does with
  // RecordedPlan.
  json::Value value;
  Status FromJson(const json::Value& v) {
    value = v;
    return Status();
  }
  json::Value ToJson() const { return value; }
};

// Progress of one transfer, from its plan to its receipt. Members that do not apply yet are empty
// and left out of the JSON.
struct PresentationStatus {
  int64_t formatVersion = 0;
  std::string feature;
  bool available = false;
  bool supportsDelta = false;
  int64_t framePolicyVersion = 0;
  Base base;
  std::string transferId;
  // Not one of the journal's phase constants, though "active" and "rolled_back" occur in both.
  // Retention knows prepared, receiving, staged, activating, active and rolled_back, and stops at
  // any other word.
  std::string phase;
  std::optional<RawJson> plan;
  std::vector<PresentationDeltaBase> deltaBases;
  // May be empty while the phase is prepared or receiving. From staged on, retention requires the
  // name derived from the build id and the manifest bytes.
  std::string releaseName;
  std::string manifestSha256;
  std::optional<PresentationReceipt> receipt;

  using S = PresentationStatus;
  // available and supportsDelta are written even when false, while a framePolicyVersion of 0 is
  // left out.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &S::formatVersion), json::Field("feature", &S::feature),
      json::Field("available", &S::available), json::Field("supportsDelta", &S::supportsDelta),
      json::Field("framePolicyVersion", &S::framePolicyVersion, json::kOmitEmpty), json::Field("base", &S::base),
      json::Field("transferId", &S::transferId, json::kOmitEmpty), json::Field("phase", &S::phase),
      json::Field("plan", &S::plan, json::kOmitEmpty), json::Field("deltaBases", &S::deltaBases, json::kOmitEmpty),
      json::Field("releaseName", &S::releaseName, json::kOmitEmpty),
      json::Field("manifestSha256", &S::manifestSha256, json::kOmitEmpty),
      json::Field("receipt", &S::receipt, json::kOmitEmpty));
};

struct TransferIdentity {
  std::string projectId;
  std::string profileId;
  // Compares both ids, so the same profile under another project is a different identity.
  bool operator==(const TransferIdentity&) const = default;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &TransferIdentity::projectId),
                                                   json::Field("profileId", &TransferIdentity::profileId));
};

// "state.json" of a compiled transfer.
struct CompiledTransfer {
  int64_t formatVersion = 0;
  TransferIdentity identity;
  // RFC 3339 text. Retention turns it into nanoseconds to find the oldest finished transfers, so
  // differing UTC offsets do not disturb the order.
  std::string updatedAt;
  PresentationStatus status;
  // When present, its origins must be in canonical form, or decodeTransfer refuses the whole
  // record.
  std::optional<managerwire::FramePolicy> framePolicy;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &CompiledTransfer::formatVersion),
      json::Field("identity", &CompiledTransfer::identity), json::Field("updatedAt", &CompiledTransfer::updatedAt),
      json::Field("status", &CompiledTransfer::status),
      json::Field("framePolicy", &CompiledTransfer::framePolicy, json::kOmitEmpty));
};

// Strict decoders of the bytes of each record.
Result<PresentationPointer> decodePresentationPointer(std::string_view bytes);
Result<PresentationJournal> decodePresentationJournal(std::string_view bytes);
// The three ids are what the caller expects, not results. A mismatch gives the same error text as
// broken JSON, so a caller can't tell the two apart.
Result<CompiledTransfer> decodeTransfer(std::string_view bytes, std::string_view transferId,
                                        std::string_view projectId, std::string_view profileId);

// `<releaseRoot>\presentation-current.json`
std::string PointerPath(const config::Config& config);
// `<stateRoot>\data\presentation-journal.json`
std::string JournalPath(const config::Config& config);
// `<stateRoot>\data\presentation-transfers\<transferId>`
std::string TransferDir(const config::Config& config, std::string_view transferId);

// The pointer; none when the file is missing.
Result<std::optional<PresentationPointer>> readPresentationPointer(const config::Config& config,
                                                                   const config::PathRules& rules);
// The journal; none when the file is missing.
Result<std::optional<PresentationJournal>> readPresentationJournal(const config::Config& config,
                                                                   const config::PathRules& rules);
// The transfer record of `transferId` for the project.
Result<CompiledTransfer> loadTransfer(const config::Config& config, const config::PathRules& rules,
                                      std::string_view transferId, std::string_view projectId,
                                      std::string_view profileId);

// The base one generation on; refused at the largest generation.
Result<uint64_t> NextGeneration(uint64_t generation);

}  // namespace pexo::manager::compiled
