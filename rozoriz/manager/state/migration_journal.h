// The initial migration journal a conversion tool leaves in the state data
// directory. The Manager only reads it, to hold back starts and state
// changes until the migration is complete.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/fingerprint.h"
#include "core/json/json.h"
#include "core/managerwire/conversion.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::state {

inline constexpr std::string_view kMigrationJournalName = "initial-migration.json";
inline constexpr uint64_t kMigrationJournalLimit = 1048576;
inline constexpr std::string_view kMigrationOwnerOnly = "owner-only migration journal required";
inline constexpr std::string_view kMigrationIdentity = "migration journal identity/inventory invalid";
inline constexpr std::string_view kMigrationTimestamp = "migration journal timestamp invalid";
inline constexpr std::string_view kMigrationInventory = "migration file inventory invalid";
inline constexpr std::string_view kMigrationPki = "migration OPC UA identity receipt invalid";
inline constexpr std::string_view kMigrationPkiRequired = "production migration requires original OPC UA identity proof";
inline constexpr std::string_view kMigrationUnprepared = "unprepared migration contains a prepared snapshot";
inline constexpr std::string_view kMigrationReceiptMissing = "migration verified archive receipt missing";
inline constexpr std::string_view kMigrationPhase = "migration journal phase invalid";
inline constexpr std::string_view kMigrationPending = "initial migration incomplete; explicit completion/recovery required";
inline constexpr uint64_t kMigrationCopyLimit = 16384;
inline constexpr std::string_view kMigrationCopyIdentity = "exact migration copy journal identity required";
inline constexpr std::string_view kMigrationCopyOwnerOnly = "owner-only migration copy receipt required";
inline constexpr std::string_view kMigrationCopyScope = "protected migration recovery transfer scope invalid";
inline constexpr std::string_view kMigrationCopyReceipt = "protected migration recovery copy receipt invalid";
inline constexpr std::string_view kMigrationCopyRequired =
    "verified saved recovery copy required before installing initial migrated state";
inline constexpr std::string_view kMigrationStateLink = "link in migration state";
inline constexpr std::string_view kMigrationStateUnexpected = "unexpected file in initial migration state";
inline constexpr std::string_view kMigrationStateLimit = "initial migration state exceeds limit";
inline constexpr size_t kMaxMigrationFiles = 4096;
inline constexpr int64_t kMaxMigrationBytes = 2139095040;

struct MigrationFile {
  int64_t bytes = 0;
  std::string sha256;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("bytes", &MigrationFile::bytes), json::Field("sha256", &MigrationFile::sha256));
};

struct LegacyPKIReceipt {
  std::string sourceSha256;
  std::string certificateSha256;
  std::string applicationUri;
  int64_t trustedCount = 0;
  int64_t issuerCount = 0;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("sourceSha256", &LegacyPKIReceipt::sourceSha256),
      json::Field("certificateSha256", &LegacyPKIReceipt::certificateSha256),
      json::Field("applicationUri", &LegacyPKIReceipt::applicationUri),
      json::Field("trustedCount", &LegacyPKIReceipt::trustedCount),
      json::Field("issuerCount", &LegacyPKIReceipt::issuerCount));
};

struct MigrationJournal {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string phase;
  std::string updatedAt;
  std::string environmentSha256;
  std::map<std::string, MigrationFile> originalFiles;
  std::map<std::string, MigrationFile> preparedFiles;
  std::optional<LegacyPKIReceipt> legacyPki;
  std::optional<services::Snapshot> snapshot;
  std::vector<database::TableDigest> tables;

  // Attached from the recovery-copy record after reading; never in the
  // journal's JSON.
  std::optional<managerwire::recoverycopy::Metadata> transfer;
  std::optional<managerwire::recoverycopy::Receipt> copy;

  managerwire::recoverycopy::Scope CopyScope() const { return {projectId, profileId, id, legacyRequestId}; }

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &MigrationJournal::formatVersion),
      json::Field("projectId", &MigrationJournal::projectId), json::Field("profileId", &MigrationJournal::profileId),
      json::Field("id", &MigrationJournal::id), json::Field("legacyRequestId", &MigrationJournal::legacyRequestId),
      json::Field("releaseName", &MigrationJournal::releaseName), json::Field("buildId", &MigrationJournal::buildId),
      json::Field("manifestSha256", &MigrationJournal::manifestSha256),
      json::Field("phase", &MigrationJournal::phase), json::Field("updatedAt", &MigrationJournal::updatedAt),
      json::Field("environmentSha256", &MigrationJournal::environmentSha256),
      json::Field("originalFiles", &MigrationJournal::originalFiles),
      json::Field("preparedFiles", &MigrationJournal::preparedFiles, json::kOmitEmpty),
      json::Field("legacyPki", &MigrationJournal::legacyPki, json::kOmitEmpty),
      json::Field("snapshot", &MigrationJournal::snapshot, json::kOmitEmpty),
      json::Field("tables", &MigrationJournal::tables, json::kOmitEmpty));
};

// The recovery-copy record initial-migration-copy-<id>.json beside the
// journal.
struct MigrationCopyJournal {
  int64_t formatVersion = 0;
  managerwire::recoverycopy::Metadata transfer;
  std::optional<managerwire::recoverycopy::Receipt> copy;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &MigrationCopyJournal::formatVersion),
      json::Field("transfer", &MigrationCopyJournal::transfer),
      json::Field("copy", &MigrationCopyJournal::copy, json::kOmitEmpty));
};

// Decodes and checks journal bytes for this enrollment.
Result<MigrationJournal> decodeMigrationJournal(std::string_view bytes, const config::Config& config);

// The journal; none when there is none. A present file must be owner-only,
// which no Windows file is: there every present journal is refused.
Result<std::optional<MigrationJournal>> loadMigration(const config::Config& config);

// Checks recovery-copy record bytes against the journal and attaches them.
Status decodeMigrationRecoveryCopy(std::string_view bytes, MigrationJournal& journal);
// Reads the journal's recovery-copy record, when there is one, and attaches
// it; an absent record attaches nothing.
Status loadMigrationRecoveryCopy(MigrationJournal& journal, const config::Config& config);
// A saved recovery copy that matches the journal's transfer and snapshot.
Status requireMigrationRecoveryCopy(const MigrationJournal& journal);

// The inventory of every file under `dir` (names relative, "/"-separated),
// the Rozoriz's volatile files at its top left out.
Result<std::map<std::string, MigrationFile>> migrationFiles(const Context& ctx, std::string_view dir);

inline constexpr std::string_view kMigrationInstallIncomplete = "initial migration state installation is incomplete";
inline constexpr std::string_view kMigrationSQLiteDiffers = "installed SQLite differs from initial migration receipt";
inline constexpr std::string_view kMigrationEnvironmentDiffers =
    "installed migration environment differs from enrollment";
inline constexpr std::string_view kMigrationPkiDiffers = "installed OPC UA identity/trust differs from verified migration";
inline constexpr std::string_view kMigrationFilesDiffer = "installed migration files differ from verified prepared state";

// The table fingerprint of an existing SQLite file.
Result<std::vector<database::TableDigest>> databaseTables(const Context& ctx, std::string_view sqlitePath);
// The installed database, backend environment and OPC UA identity are the
// ones the journal recorded.
Status verifyInitialMigrationDatabase(const Context& ctx, const MigrationJournal& journal,
                                      const config::Config& config);
// The same, and every installed data file is the prepared one.
Status verifyInitialMigrationState(const Context& ctx, const MigrationJournal& journal, const config::Config& config);

// No journal, or a complete one.
Status migrationNotPending(const config::Config& config);

inline constexpr std::string_view kMigrationCandidateDiffers = "first release differs from the signed migration candidate";
inline constexpr std::string_view kMigrationLinuxOnly =
    "initial original Docker/MySQL cutover is supported only on enrolled Linux hosts";
inline constexpr std::string_view kAdmissionHistoryUnavailable = "backend admission history reader unavailable";

// Whether the managed Rozoriz was admitted on this state root: the admission
// record, read by the backend supervision above this library.
class AdmissionHistory {
 public:
  virtual ~AdmissionHistory() = default;
  // True when the record exists; an error when it cannot be read.
  virtual Result<bool> admitted(const config::Config& config) const = 0;
};

// The first step of a state change's check. Without `admissions` a journal
// that needs the admission record refuses the change.
Status validateMigrationChange(const Context& ctx, const config::Config& config, const format::Release& target,
                               const AdmissionHistory* admissions);
// The steps after the journal was read: an admitted state passes, else the
// target must be the migration's candidate and the installed state the
// prepared one.
Status checkMigrationChange(const Context& ctx, const MigrationJournal& journal, const config::Config& config,
                            const format::Release& target, const AdmissionHistory* admissions);

}  // namespace pexo::manager::state
