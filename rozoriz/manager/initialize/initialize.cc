/*
 * Reports whether the enrolled archive is uninitialized, initialized or nonempty and, when asked
 * to initialize, creates its schema and first administrator. The checks run from the outside in:
 * no project in use, the request matching the validated release, then the locks, the private
 * settings and the storage provider, and only after these is the database opened. Inspect then
 * judges the archive and refuses to initialize one that holds rows. The locks are locals of
 * InitializeRozoriz and stay held until it returns.
 */
#include "rozoriz/manager/initialize/initialize.h"

#include "core/database/project.h"
#include "core/database/schema.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "core/security/auth.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/state/state_database.h"

namespace pexo::manager::initialize {
namespace {

constexpr std::string_view kFeature = "rozoriz-initialization-v1";
// Counted in bytes of the stored value.
constexpr size_t kMinimumAuthSecret = 32;

// A key set to an empty value counts as absent, so an empty database URL selects SQLite.
bool Present(const config::BackendEnvironment& env, const std::string& key) {
  auto it = env.find(key);
  return it != env.end() && !it->second.empty();
}

Status ProjectFree(const activation::Manager& m) {
  activation::Journal journal;
  Status read = m.readJournal(journal);
  // A journal that cannot be read is treated like one in use, and a leftover previous or candidate
  // entry refuses as well as a current one.
  if (!read.ok() || journal.phase != "inactive" || journal.current || journal.previous || journal.candidate) {
    return Error("first Rozoriz initialization requires an inactive project-free Manager");
  }
  Result<win::FileStat> pointer = win::Lstat(activation::LaunchPointerPath(m.config()));
  // Only a "not found" answer shows that no pointer exists; another error, such as denied access,
  // refuses too.
  if (pointer.ok() || !IsNotFound(pointer.status())) {
    return Error("first Rozoriz initialization cannot replace a selected project");
  }
  return Status();
}

Result<format::Catalog> InitializationCatalog(const activation::Manager& m, const format::Release& release) {
  const std::string path = winpath::Join({m.config().releaseRoot, release.name, "build-report.json"});
  // Each way the report can fail gives the same code, so the caller sees one condition: the
  // release must be built with a compiler that writes the initialization catalog.
  auto refused = [](Status cause) {
    return OperationError(std::string(kInitializationCompilerRequiredCode),
                          "Compilare con un compilatore che supporta la prima configurazione Rozoriz.",
                          std::move(cause));
  };
  Result<std::string> bytes = config::readBoundedFile(path, release::kMaxBuildReport);
  if (!bytes.ok()) return refused(bytes.status());
  format::BuildReport report;
  // The order matters: the catalog is looked at only after the report has parsed and is known to
  // contain one.
  if (!json::strictJSON(*bytes, report).ok() || !report.initialization || !report.initialization->Validate().ok()) {
    return refused(Status());
  }
  return *report.initialization;
}

// Compares the identity and the two data roots only, so other settings may differ between the two
// configurations.
bool SameEnrollment(const config::Config& a, const config::Config& b) {
  return a.projectId == b.projectId && a.profileId == b.profileId && a.stateRoot == b.stateRoot &&
         a.rozorizDataRoot == b.rozorizDataRoot;
}

// Schema and emptiness of an open archive. Sets `state`; returns false when
// "status" is answered already (no table at all).
Result<bool> Inspect(const Context& ctx, database::Handle& db, bool initialize, std::string& state) {
  // A failed schema check is accepted only for a database with no tables at all. One existing
  // table, or a count that fails, refuses, so Migrate does not run over a foreign or damaged
  // schema. SQLite's own sqlite_ tables are left out of the count.
  if (!database::Check(ctx, db).ok()) {
    Result<int64_t> tables = database::QueryCount(
        ctx, db,
        db.sqlite() ? "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'"
                    : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()");
    if (!tables.ok() || *tables > 0) return Error("existing archive schema is not an empty first-install database");
    // Returning false leaves the state as the caller set it, "uninitialized", and writes nothing.
    if (!initialize) return false;
    PEXO_RETURN_IF_ERROR(database::Migrate(ctx, db));
  }
  PEXO_ASSIGN_OR_RETURN(database::SchemaDefinition definition, database::Definition());
  for (const database::Statement& table : definition.statements) {
    PEXO_ASSIGN_OR_RETURN(int64_t rows, database::QueryCount(ctx, db, "SELECT COUNT(*) FROM " + table.table));
    if (rows == 0) continue;
    // A row in auth_users decides the state whatever the table order: rows found earlier elsewhere
    // give "nonempty", which auth_users then turns into "initialized", and later tables cannot
    // change it back.
    if (table.table == "auth_users") {
      state = "initialized";
    } else if (state != "initialized") {
      state = "nonempty";
    }
    // For an initialization the first table with a row ends the check, since one row is enough to
    // refuse.
    if (initialize) return Error(std::string(database::kNotEmptyArchive));
  }
  return true;
}

}  // namespace

Result<managerwire::InitializationStatus> InitializeRozoriz(const activation::Manager& m, const Context& ctx,
                                                            const managerwire::ManagerInitialization& request) {
  PEXO_RETURN_IF_ERROR(request.Validate());
  const bool initialize = request.action == "initialize";
  // Taken before ProjectFree, so the journal and the pointer are read under the activation lock
  // and it stays held while the archive is written.
  PEXO_ASSIGN_OR_RETURN(activation::ActivationLock activation, m.locked());
  PEXO_RETURN_IF_ERROR(ProjectFree(m));
  PEXO_ASSIGN_OR_RETURN(format::Release release, m.validateRelease(ctx, request.releaseName));
  // The name alone is not enough: the build id and manifest digest must also be those the caller
  // chose. The last test allows the storage provider to be read from the manifest below.
  if (release.manifest.buildId != request.buildId || release.manifestSha256 != request.manifestSha256 ||
      !release.manifest.rozoriz) {
    return Error("initialization selection differs from the signed staged release");
  }
  PEXO_ASSIGN_OR_RETURN(format::Catalog catalog, InitializationCatalog(m, release));
  PEXO_RETURN_IF_ERROR(compat::requireProjectFeatures({std::string(kFeature)}, release.manifest.RozorizFeatures()));
  std::shared_ptr<services::TransactionalState> state = install::transactionalStateOf(m.state());
  // The state may be of a kind without transactions, which gives null, or belong to another
  // enrollment; both refuse before its locks are touched.
  if (!state || !SameEnrollment(state->enrollment(), m.config())) return Error("enrolled SQL archive controller required");
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, state->operationLock());
  // Checked under the operation lock and before the owner lock is taken, so an unfinished restore
  // stops the call here.
  PEXO_RETURN_IF_ERROR(state->stateRestoreComplete());
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr owner, state->ownerLock());
  Result<config::BackendEnvironment> env = config::loadBackendEnvironment(state->privateEnvironment(), m.config());
  // Present comes first because at() throws for a missing key.
  if (!env.ok() || !Present(*env, "PEXO_GO_AUTH_SECRET") || env->at("PEXO_GO_AUTH_SECRET").size() < kMinimumAuthSecret) {
    return Error("enrolled private Rozoriz authorization settings required");
  }
  // A database URL alone decides the provider, and the result must equal the one in the release
  // manifest.
  const std::string provider = Present(*env, "PEXO_GO_DATABASE_URL") ? "mysql" : "sqlite";
  if (provider != release.manifest.rozoriz->storageProvider) {
    return Error("initialization provider differs from signed project and enrollment");
  }

  managerwire::InitializationStatus answer;
  answer.feature = std::string(kFeature);
  answer.releaseName = release.name;
  answer.buildId = request.buildId;
  answer.manifestSha256 = request.manifestSha256;
  answer.state = "uninitialized";
  answer.storageProvider = provider;

  const std::string dataDir = winpath::Join(m.config().rozorizDataRoot, "data");
  const std::string archive = winpath::Join(dataDir, "archive.sqlite");
  std::unique_ptr<services::StateDatabase> db;
  if (provider == "sqlite") {
    // A status request for a missing file returns the default answer and creates nothing; only an
    // initialization creates the file. An error other than "not found" is returned and not taken
    // for a missing archive.
    Result<win::FileStat> found = win::Lstat(archive);
    if (!found.ok() && !IsNotFound(found.status())) return found.status();
    if (!found.ok() && !initialize) return answer;
    if (!found.ok()) {
      PEXO_ASSIGN_OR_RETURN(database::Handle created, database::OpenSQLite(ctx, archive, true));
      db = state::NewSQLStateDatabase(std::move(created));
    }
  }
  // Still empty for MySQL and for an SQLite file that already exists; both are opened through the
  // state.
  if (!db) {
    Result<std::unique_ptr<services::StateDatabase>> opened = state->openStateDatabase(ctx, *env);
    if (!opened.ok()) {
      return provider == "mysql" ? Wrap(opened.status(), "private MySQL state database unavailable")
                                 : opened.status();
    }
    db = std::move(*opened);
  }

  // Errors are collected in work instead of leaving the function, so the close and the ownership
  // step below also run after a failure.
  Status work = [&]() -> Status {
    database::Handle* handle = db->sqlHandle();
    if (handle == nullptr) return Error("state database handle unavailable");
    PEXO_ASSIGN_OR_RETURN(bool inspected, Inspect(ctx, *handle, initialize, answer.state));
    if (!inspected || !initialize) return Status();
    database::MySQL store{*handle, env->at("PEXO_GO_AUTH_SECRET"), true};
    // Needs a request with an administrator; request.Validate() above is the check that comes
    // before this dereference.
    const managerwire::InitialAccount& a = *request.administrator;
    PEXO_ASSIGN_OR_RETURN(managerwire::InitializationResult result,
                          security::InitializeRozorizAuthorization(
                              ctx, &store, m.config().profileId, request.panelName,
                              security::Administrator{a.name, a.username, a.email, a.password}, catalog,
                              m.now()));
    // Changed only after the authorization data was written without an error.
    answer.state = "initialized";
    answer.result = std::move(result);
    return Status();
  }();
  Status closed = db->Close();
  // A failed close turns success into failure but does not hide an earlier error.
  if (work.ok()) work = closed;
  // Runs after the close and also when the work failed, so a file created here still gets the
  // state's ownership. "-wal" and "-shm" are SQLite's write-ahead log and shared memory files;
  // they may be gone after the close and are then skipped.
  if (initialize && provider == "sqlite") {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string path = archive + suffix;
      if (!win::Lstat(path).ok()) continue;
      Status handed = state->setStateOwnership(path);
      if (work.ok()) work = handed;
    }
  }
  if (!work.ok()) return work;
  return answer;
}

}  // namespace pexo::manager::initialize
