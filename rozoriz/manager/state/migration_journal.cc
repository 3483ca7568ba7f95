/*
 * Reads the initial migration journal and its recovery-copy record, and decides from them whether
 * a state change may go ahead. loadMigration checks path and permissions, decodes the bytes and,
 * from phase prepared on, attaches the copy record named by the journal's id. migrationNotPending
 * and validateMigrationChange build on that load; checkMigrationChange then asks for the admission
 * record and, without an admission, compares the target and the installed state with the journal.
 * The verify functions need the attached copy, so a journal has to pass through the loading steps
 * before it reaches them.
 */
#include "rozoriz/manager/state/migration_journal.h"

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/database/open.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr size_t kMaxApplicationUri = 2048;
constexpr int64_t kMaxPkiCount = 512;

// Uppercase digits are refused: digests are compared as plain text later on, so one value may have
// only one spelling.
bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An empty map passes, so a caller that needs at least one file has to test for that itself.
// Zero-byte files are allowed.
bool validInventory(const std::map<std::string, MigrationFile>& files) {
  for (const auto& [name, file] : files) {
    if (!validStateName("state/data/" + name) || file.bytes < 0 || file.bytes > kMaxMigrationBytes ||
        !hex64(file.sha256)) {
      return false;
    }
  }
  return true;
}

bool validSnapshot(const std::optional<services::Snapshot>& s) {
  return s && IsUuid(s->id) && hex64(s->sha256) && s->schemaVersion == 1;
}

// Whether the status query without following links shows no group or other
// permission bit. Windows reports 0666 or 0444, so no file there passes.
bool ownerOnly(std::string_view path) {
  // A failed query counts as not owner-only. Mode 0600 leaves nothing under the mask 077 and
  // passes; 0644 leaves 044 and is refused.
  Result<win::FileStat> st = win::Lstat(path);
  return st.ok() && (st->mode & 077) == 0;
}

}  // namespace

// The checks run from identity to timestamp, inventories, OPC UA receipt and phase, and the first
// failure decides the message. Reordering them changes what a journal with several faults reports.
Result<MigrationJournal> decodeMigrationJournal(std::string_view bytes, const config::Config& config) {
  MigrationJournal j;
  // The transfer and copy members have no JSON field, so a journal that spells them out is refused
  // here as having unknown members. They can only be attached afterwards.
  if (!json::strictJSON(bytes, j).ok() || j.formatVersion != 3 || j.projectId != config.projectId ||
      j.profileId != config.profileId || !IsUuid(j.id) || !IsUuid(j.legacyRequestId) ||
      !format::PackageIdentifier(j.releaseName) || !format::PackageIdentifier(j.buildId) || !hex64(j.manifestSha256) ||
      !hex64(j.environmentSha256) || j.originalFiles.empty() || j.originalFiles.size() > kMaxMigrationFiles ||
      j.preparedFiles.size() > kMaxMigrationFiles) {
    return Error(std::string(kMigrationIdentity));
  }
  if (!managerwire::ParseRfc3339(j.updatedAt)) return Error(std::string(kMigrationTimestamp));
  if (!validInventory(j.originalFiles) || !validInventory(j.preparedFiles)) {
    return Error(std::string(kMigrationInventory));
  }
  // A development journal may leave the receipt out, but one that is present is checked in either
  // mode. Counts from 0 to 512 pass, and the URI must hold 1 to 2048 bytes.
  if (j.legacyPki) {
    const LegacyPKIReceipt& p = *j.legacyPki;
    if (!hex64(p.sourceSha256) || !hex64(p.certificateSha256) || p.applicationUri.empty() ||
        p.applicationUri.size() > kMaxApplicationUri || p.trustedCount < 0 || p.trustedCount > kMaxPkiCount ||
        p.issuerCount < 0 || p.issuerCount > kMaxPkiCount) {
      return Error(std::string(kMigrationPki));
    }
  } else if (config.production()) {
    return Error(std::string(kMigrationPkiRequired));
  }
  // In these two phases there is no prepared state, so a snapshot, table digest or prepared file
  // contradicts the phase.
  if (j.phase == "capturing" || j.phase == "aborted") {
    if (j.snapshot || !j.tables.empty() || !j.preparedFiles.empty()) return Error(std::string(kMigrationUnprepared));
    return j;
  }
  // From here on the later comparisons rely on the snapshot, the table digests and the prepared
  // files, so a journal without them must not get through.
  if (j.phase == "prepared" || j.phase == "installing" || j.phase == "complete") {
    if (!validSnapshot(j.snapshot) || !database::ValidateDigests(j.tables).ok() || j.preparedFiles.empty()) {
      return Error(std::string(kMigrationReceiptMissing));
    }
    return j;
  }
  return Error(std::string(kMigrationPhase));
}

// An absent file is a success with an empty optional, and it ends the work before the file's own
// checks. For a present file the path and permission checks come before decoding, so its content
// has no influence on those refusals.
Result<std::optional<MigrationJournal>> loadMigration(const config::Config& config) {
  const std::string dir = config::StateDataDir(config);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config.production()));
  const std::string path = winpath::Join(dir, kMigrationJournalName);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kMigrationJournalLimit));
  if (!bytes) return std::optional<MigrationJournal>();
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
  if (!ownerOnly(path)) return Error(std::string(kMigrationOwnerOnly));
  PEXO_ASSIGN_OR_RETURN(MigrationJournal j, decodeMigrationJournal(*bytes, config));
  // The copy record is matched against the snapshot, which decoding guarantees for these phases
  // and forbids for capturing and aborted.
  if (j.phase == "prepared" || j.phase == "installing" || j.phase == "complete") {
    PEXO_RETURN_IF_ERROR(loadMigrationRecoveryCopy(j, config));
  }
  return std::optional<MigrationJournal>(std::move(j));
}

Status decodeMigrationRecoveryCopy(std::string_view bytes, MigrationJournal& journal) {
  MigrationCopyJournal record;
  // The snapshot is tested before it is dereferenced in the last two comparisons; keep that order.
  // The record must name the same snapshot id and digest as the journal.
  if (!json::strictJSON(bytes, record).ok() || record.formatVersion != 1 ||
      !record.transfer.Validate(journal.CopyScope()).ok() || !journal.snapshot ||
      record.transfer.snapshotId != journal.snapshot->id || record.transfer.sha256 != journal.snapshot->sha256) {
    return Error(std::string(kMigrationCopyScope));
  }
  // The journal is changed only after the transfer has matched. A bad copy is found after
  // attaching, so on that error both members stay set, and the caller should drop the journal as
  // loadMigration does.
  journal.transfer = std::move(record.transfer);
  journal.copy = std::move(record.copy);
  // A transfer without a copy is accepted here; it is requireMigrationRecoveryCopy that insists on
  // both.
  if (journal.copy && !requireMigrationRecoveryCopy(journal).ok()) return Error(std::string(kMigrationCopyReceipt));
  return Status();
}

Status loadMigrationRecoveryCopy(MigrationJournal& journal, const config::Config& config) {
  // The id names a file: a form with a colon would name a stream of another
  // file.
  if (!IsUuid(journal.id) || journal.id.find(':') != std::string::npos) {
    return Error(std::string(kMigrationCopyIdentity));
  }
  const std::string dir = config::StateDataDir(config);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config.production()));
  const std::string path = winpath::Join(dir, "initial-migration-copy-" + journal.id + ".json");
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kMigrationCopyLimit));
  // Success with nothing attached is not proof of a copy: requireMigrationRecoveryCopy refuses
  // such a journal later.
  if (!bytes) return Status();
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
  if (!ownerOnly(path)) return Error(std::string(kMigrationCopyOwnerOnly));
  return decodeMigrationRecoveryCopy(*bytes, journal);
}

Status requireMigrationRecoveryCopy(const MigrationJournal& journal) {
  const Status refused = Error(std::string(kMigrationCopyRequired));
  if (!journal.snapshot || !journal.transfer || !journal.copy) return refused;
  // The receipt must fit this migration's scope and repeat the transfer's metadata exactly. A
  // receipt for 4097 bytes does not prove a transfer of 4096.
  if (!journal.copy->Validate(journal.CopyScope()).ok() || !(journal.copy->metadata == *journal.transfer)) {
    return refused;
  }
  if (journal.transfer->snapshotId != journal.snapshot->id || journal.transfer->sha256 != journal.snapshot->sha256) {
    return refused;
  }
  return Status();
}

namespace {

// Recurses depth first. The map and the running total are shared by all levels, so the limits hold
// for the whole tree and not for each directory.
Status walkMigrationFiles(const Context& ctx, const std::string& dir, const std::string& prefix,
                          std::map<std::string, MigrationFile>& out, int64_t& total) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Links are refused instead of followed or skipped, since following one could leave the
    // directory and inventory files that are not part of the state.
    if (e.stat.IsLink() || (e.stat.attributes & win::kFileAttributeReparsePoint) != 0) {
      return Error(std::string(kMigrationStateLink));
    }
    const std::string path = winpath::Join(dir, e.name);
    const std::string name = prefix + e.name;
    if (e.stat.IsDir()) {
      // Directories get no entry of their own. The prefix grows with each level: recipes becomes
      // "recipes/", and the file inside is recorded as recipes/r1.json.
      PEXO_RETURN_IF_ERROR(walkMigrationFiles(ctx, path, name + "/", out, total));
      continue;
    }
    // Only an empty prefix, meaning the top directory, skips volatile names; the same name deeper
    // down is inventoried.
    if (prefix.empty() && volatileStateName(name)) continue;
    // The same name rule as in validInventory, so the names found here can be compared with those
    // a decoded journal holds.
    if (!validStateName("state/data/" + name)) return Error(std::string(kMigrationStateUnexpected));
    // Count and size are bounded before the file is read.
    if (out.size() >= kMaxMigrationFiles || e.stat.size > static_cast<uint64_t>(kMaxMigrationBytes - total)) {
      return Error(std::string(kMigrationStateLimit));
    }
    PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(Context::Detached(ctx), path));
    // The file may have grown since the directory was listed, so the limit is applied again to the
    // number of bytes really hashed.
    if (hashed.first > static_cast<uint64_t>(kMaxMigrationBytes - total)) {
      return Error(std::string(kMigrationStateLimit));
    }
    total += static_cast<int64_t>(hashed.first);
    out[name] = MigrationFile{static_cast<int64_t>(hashed.first), hashed.second};
  }
  return Status();
}

}  // namespace

Result<std::map<std::string, MigrationFile>> migrationFiles(const Context& ctx, std::string_view dir) {
  std::map<std::string, MigrationFile> out;
  int64_t total = 0;
  PEXO_RETURN_IF_ERROR(walkMigrationFiles(ctx, std::string(dir), "", out, total));
  return out;
}

Status migrationNotPending(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<MigrationJournal> j, loadMigration(config));
  // Every phase but complete holds changes back, aborted included.
  if (!j || j->phase == "complete") return Status();
  return Error(std::string(kMigrationPending));
}

Status validateMigrationChange(const Context& ctx, const config::Config& config, const format::Release& target,
                               const AdmissionHistory* admissions) {
  PEXO_RETURN_IF_ERROR(migrationNotPending(config));
  PEXO_ASSIGN_OR_RETURN(std::optional<MigrationJournal> j, loadMigration(config));
  // With no journal there is nothing to compare, and a null admissions reader does not matter.
  if (!j) return Status();
  return checkMigrationChange(ctx, *j, config, target, admissions);
}

// The admission record is consulted before the target, so an unreadable record is an error even
// for a matching candidate.
Status checkMigrationChange(const Context& ctx, const MigrationJournal& journal, const config::Config& config,
                            const format::Release& target, const AdmissionHistory* admissions) {
  if (admissions == nullptr) return Error(std::string(kAdmissionHistoryUnavailable));
  PEXO_ASSIGN_OR_RETURN(bool admitted, admissions->admitted(config));
  // The migrated state was admitted once: later changes need no comparison.
  if (admitted) return Status();
  // Name, manifest digest and build id must all match; a release that shares only the build id is
  // another candidate.
  if (target.name != journal.releaseName || target.manifestSha256 != journal.manifestSha256 ||
      target.manifest.buildId != journal.buildId) {
    return Error(std::string(kMigrationCandidateDiffers));
  }
  // Reached only without an admission: in production even the right candidate stops here, before
  // the installed state is looked at.
  if (config.production()) return Error(std::string(kMigrationLinuxOnly));
  return verifyInitialMigrationState(ctx, journal, config);
}

Result<std::vector<database::TableDigest>> databaseTables(const Context& ctx, std::string_view sqlitePath) {
  PEXO_ASSIGN_OR_RETURN(database::Handle db, database::OpenSQLite(ctx, sqlitePath, false));
  Result<std::vector<database::TableDigest>> tables = database::Fingerprint(ctx, db);
  // The result is kept first so that the handle is closed on a failed fingerprint too.
  db.Close();
  return tables;
}

Status verifyInitialMigrationDatabase(const Context& ctx, const MigrationJournal& journal,
                                      const config::Config& config) {
  PEXO_RETURN_IF_ERROR(requireMigrationRecoveryCopy(journal));
  PEXO_ASSIGN_OR_RETURN(std::optional<StateRestoreJournal> restore, loadStateRestore(config));
  // A completed restore is needed in any phase. While the journal is not yet complete, that
  // restore must also be of the journal's own snapshot; afterwards a restore of another snapshot
  // is accepted, and the table comparison below still applies.
  if (!journal.snapshot || !restore || restore->phase != "complete" ||
      (journal.phase != "complete" &&
       (restore->snapshot.id != journal.snapshot->id || restore->snapshot.sha256 != journal.snapshot->sha256 ||
        restore->snapshot.schemaVersion != journal.snapshot->schemaVersion))) {
    return Error(std::string(kMigrationInstallIncomplete));
  }
  const std::string dataDir = winpath::Join(config.rozorizDataRoot, "data");
  PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> tables,
                        databaseTables(ctx, winpath::Join(dataDir, kDefaultSQLiteName)));
  if (!database::Compare(journal.tables, tables).ok()) return Error(std::string(kMigrationSQLiteDiffers));
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment environment, config::loadBackendEnvironment({}, config));
  // The digest covers the compact JSON text, so a change in encoding or field order alters it just
  // as a changed value does.
  PEXO_ASSIGN_OR_RETURN(std::string compact, json::EncodeCompact(environment));
  if (Sha256Hex(compact) != journal.environmentSha256) return Error(std::string(kMigrationEnvironmentDiffers));
  if (journal.legacyPki) {
    PEXO_ASSIGN_OR_RETURN(auto installed, migrationFiles(ctx, dataDir));
    const auto pki = [](const std::map<std::string, MigrationFile>& files) {
      std::map<std::string, std::pair<int64_t, std::string>> out;
      for (const auto& [name, f] : files) {
        if (name.starts_with("opcua-pki/")) out[name] = {f.bytes, f.sha256};
      }
      return out;
    };
    const auto prepared = pki(journal.preparedFiles);
    // Two empty sets would compare equal, so at least two prepared files under opcua-pki/ are
    // required before equality counts as proof.
    if (prepared.size() < 2 || prepared != pki(installed)) return Error(std::string(kMigrationPkiDiffers));
  }
  return Status();
}

Status verifyInitialMigrationState(const Context& ctx, const MigrationJournal& journal, const config::Config& config) {
  PEXO_RETURN_IF_ERROR(verifyInitialMigrationDatabase(ctx, journal, config));
  Result<std::map<std::string, MigrationFile>> installed =
      migrationFiles(ctx, winpath::Join(config.rozorizDataRoot, "data"));
  // A failed scan is reported as a difference. Equal counts together with the lookups below prove
  // equal sets: names are unique, so no prepared file can be missing if each installed one is
  // found.
  if (!installed.ok() || installed->size() != journal.preparedFiles.size()) {
    return Error(std::string(kMigrationFilesDiffer));
  }
  for (const auto& [name, f] : *installed) {
    auto it = journal.preparedFiles.find(name);
    if (it == journal.preparedFiles.end() || it->second.bytes != f.bytes || it->second.sha256 != f.sha256) {
      return Error(std::string(kMigrationFilesDiffer));
    }
  }
  return Status();
}

}  // namespace pexo::manager::state
