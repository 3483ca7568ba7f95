#include "rozoriz/manager/state/migration_journal.h"

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr size_t kMaxMigrationFiles = 4096;
constexpr int64_t kMaxMigrationBytes = 2139095040;
constexpr size_t kMaxApplicationUri = 2048;
constexpr int64_t kMaxPkiCount = 512;
constexpr std::string_view kCutoverLinuxOnly = "initial original Docker/MySQL cutover is supported only on enrolled Linux hosts";

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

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
  Result<win::FileStat> st = win::Lstat(path);
  return st.ok() && (st->mode & 077) == 0;
}

}  // namespace

Result<MigrationJournal> decodeMigrationJournal(std::string_view bytes, const config::Config& config) {
  MigrationJournal j;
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
  if (j.phase == "capturing" || j.phase == "aborted") {
    if (j.snapshot || !j.tables.empty() || !j.preparedFiles.empty()) return Error(std::string(kMigrationUnprepared));
    return j;
  }
  if (j.phase == "prepared" || j.phase == "installing" || j.phase == "complete") {
    if (!validSnapshot(j.snapshot) || !database::ValidateDigests(j.tables).ok() || j.preparedFiles.empty()) {
      return Error(std::string(kMigrationReceiptMissing));
    }
    return j;
  }
  return Error(std::string(kMigrationPhase));
}

Result<std::optional<MigrationJournal>> loadMigration(const config::Config& config) {
  const std::string dir = config::StateDataDir(config);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config.production()));
  const std::string path = winpath::Join(dir, kMigrationJournalName);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kMigrationJournalLimit));
  if (!bytes) return std::optional<MigrationJournal>();
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
  if (!ownerOnly(path)) return Error(std::string(kMigrationOwnerOnly));
  // A prepared journal's recovery-copy record is read only on hosts where
  // a journal can be owner-only; this build never gets here.
  PEXO_ASSIGN_OR_RETURN(MigrationJournal j, decodeMigrationJournal(*bytes, config));
  return std::optional<MigrationJournal>(std::move(j));
}

Status migrationNotPending(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<MigrationJournal> j, loadMigration(config));
  if (!j || j->phase == "complete") return Status();
  return Error(std::string(kMigrationPending));
}

Status validateMigrationChange(const config::Config& config, const format::Release& target) {
  PEXO_RETURN_IF_ERROR(migrationNotPending(config));
  PEXO_ASSIGN_OR_RETURN(std::optional<MigrationJournal> j, loadMigration(config));
  if (!j) return Status();
  // A complete journal: the migrated state is verified only on the hosts a
  // cutover runs on, so here the change is refused.
  if (target.name != j->releaseName || target.manifestSha256 != j->manifestSha256 ||
      target.manifest.buildId != j->buildId) {
    return Error("first release differs from the signed migration candidate");
  }
  return Error(std::string(kCutoverLinuxOnly));
}

}  // namespace pexo::manager::state
