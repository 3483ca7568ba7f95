/*
 * Builds a restored MySQL state beside the one in use and clears up after an attempt that stopped
 * halfway. restoreMySQL records a new id, creates and fills a schema named after it, stages the
 * state files and both environments, then passes a saved journal to finishRestore. Schema name,
 * stage directory and environment paths derive from that id, so recoverMySQLWorkspace can find
 * from the record what a dead process left. The record is written before the first change on the
 * server and must be removed last.
 */
#include "rozoriz/manager/state/mysql_restore.h"

#include <utility>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/database/archive_file.h"
#include "core/database/import.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/platform/atomic_write.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr uint64_t kWorkspaceLimit = 4096;
constexpr uint64_t kEnvironmentLimit = 65536;

// The URL's path: from the first "/" after the authority to the query.
std::pair<size_t, size_t> urlPath(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return {url.size(), url.size()};
  size_t end = url.find('?', start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

std::string withPath(std::string_view url, std::string_view path) {
  auto [start, end] = urlPath(url);
  return std::string(url.substr(0, start)) + std::string(path) + std::string(url.substr(end));
}

std::string pathOf(std::string_view url) {
  auto [start, end] = urlPath(url);
  return std::string(url.substr(start, end - start));
}

// Checks one part of the account that restoreMySQL puts between single quotes in its GRANT:
// quotes, backslashes, spaces, "@" and an empty part are refused. A host may also hold ":" and
// "%", as in IPv6 addresses and MySQL's host wildcard.
bool accountChars(std::string_view s, size_t max, bool host) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || (host && (c == ':' || c == '%'));
    if (!ok) return false;
  }
  return true;
}

std::string secretOf(const config::BackendEnvironment& env) {
  auto it = env.find("PEXO_GO_AUTH_SECRET");
  return it == env.end() ? "" : it->second;
}

Status writeWorkspace(const config::Config& config, std::string_view id, bool created) {
  MySQLRestoreWorkspace ws;
  ws.formatVersion = 1;
  ws.projectId = config.projectId;
  ws.profileId = config.profileId;
  ws.id = std::string(id);
  ws.created = created;
  return config::atomicJSON(MySQLWorkspacePath(config), ws, 0600);
}

// "pexos" and the identity's digest: the start of every shadow name.
std::string shadowPrefix(const config::Config& config) {
  // Eight digits of the digest keep the whole name at 5 + 8 + 32 = 45 characters, within MySQL's
  // limit of 64 for a schema name.
  return "pexos" + Sha256Hex(config.projectId + ":" + config.profileId).substr(0, 8);
}

}  // namespace

std::string MySQLWorkspacePath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kMySQLWorkspaceFile);
}

std::string mysqlShadowSchema(const config::Config& config, std::string_view id) {
  // Recovery works the name out again from the recorded id, so the same id must keep giving the
  // same name. A UUID without its four dashes leaves 32 characters.
  std::string plain;
  for (char c : id) {
    if (c != '-') plain += c;
  }
  return shadowPrefix(config) + plain;
}

bool isShadowSchema(const config::Config& config, std::string_view schema) {
  const std::string prefix = shadowPrefix(config);
  if (schema.size() != prefix.size() + 32 || schema.substr(0, prefix.size()) != prefix) return false;
  for (char c : schema.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string selectedSchema(const config::BackendEnvironment& environment) {
  auto it = environment.find("PEXO_GO_DATABASE_URL");
  if (it == environment.end() || it->second.empty()) return "";
  const std::string path = pathOf(it->second);
  // Cuts the leading slash, "/db" to "db"; substr(1) on an empty path would throw.
  return path.empty() ? "" : path.substr(1);
}

// The names go between backquotes as they are, so they must have the form isShadowSchema accepts.
// One failed drop does not stop the others, and the failures come back joined.
Status dropShadowSchemas(const Context& ctx, SQLiteState& state, const config::BackendEnvironment& current,
                         const std::vector<std::string>& schemas, std::set<std::string>* dropped) {
  if (schemas.empty()) return Status();
  PEXO_ASSIGN_OR_RETURN(auto urls, mysqlURLs(current, state.options().MySQLAdminURL));
  Result<database::MySQL> admin = database::OpenMySQL(ctx, urls.second, secretOf(current));
  if (!admin.ok()) return Wrap(admin.status(), std::string(kRestoreAdminUnavailable));
  std::vector<Status> failures;
  for (const std::string& schema : schemas) {
    // IF EXISTS lets a repeated run succeed on a schema that is already gone, which then counts as
    // dropped too.
    Status st = admin->db.Exec(ctx, "DROP DATABASE IF EXISTS `" + schema + "`").status();
    if (st.ok()) {
      dropped->insert(schema);
    } else {
      failures.push_back(Wrap(st, std::string(kShadowCleanupFailed)));
    }
  }
  admin->db.Close();
  return Join(failures);
}

Result<std::optional<MySQLRestoreWorkspace>> loadMySQLWorkspace(const config::Config& config) {
  return config::readRecordFile(
      MySQLWorkspacePath(config), kWorkspaceLimit, [&](std::string_view bytes) -> Result<MySQLRestoreWorkspace> {
        PEXO_ASSIGN_OR_RETURN(MySQLRestoreWorkspace ws, config::decodeEnrolledRecord<MySQLRestoreWorkspace>(
                                                            bytes, config, kMySQLWorkspaceInvalid));
        // The id becomes part of a schema name and of paths that recovery deletes, so anything but
        // a UUID is refused here.
        if (!IsUuid(ws.id)) return Error(std::string(kMySQLWorkspaceInvalid));
        return ws;
      });
}

Status completeMySQLWorkspace(const config::Config& config, std::string_view id) {
  PEXO_ASSIGN_OR_RETURN(std::optional<MySQLRestoreWorkspace> ws, loadMySQLWorkspace(config));
  if (!ws) return Status();
  // A record with another id belongs to a different restore and stays, since recovery needs it to
  // find that shadow.
  if (ws->id != id) return Error(std::string(kMySQLWorkspaceDiffers));
  return removeIfPresent(MySQLWorkspacePath(config));
}

Result<config::BackendEnvironment> mysqlRestoreEnvironment(SQLiteState& state, std::string_view id) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        config::readBoundedFile(RestoreEnvironmentPath(config, id), kEnvironmentLimit));
  config::BackendEnvironment env;
  if (!json::strictJSON(bytes, env).ok() || !config::validateBackendEnvironment(env).ok()) {
    return Error(std::string(kStagedMySQLInvalid));
  }
  PEXO_ASSIGN_OR_RETURN(auto urls, mysqlURLs(env, state.options().MySQLAdminURL));
  if (pathOf(urls.first) != "/" + mysqlShadowSchema(config, id)) return Error(std::string(kStagedMySQLOutside));
  return env;
}

// A failure before the first writeWorkspace leaves nothing to clear up; one between there and
// saveRestore leaves the record, from which recoverMySQLWorkspace takes over. The owner lock
// belongs to this function and is held until it returns.
Status restoreMySQL(const Context& ctx, SQLiteState& state, const manager::services::Snapshot& snapshot,
                    const config::BackendEnvironment& current, const VerifiedBackup& backup,
                    std::unique_ptr<WindowsStateOwnerLock> owner) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(auto urls, mysqlURLs(current, state.options().MySQLAdminURL));

  std::string user, host;
  {
    PEXO_ASSIGN_OR_RETURN(database::Handle db, state.openStateHandle(ctx, current));
    // CURRENT_USER() tells the account entry the server matched, which can differ from the user
    // and client host of the connection; the GRANT below has to name that entry.
    Result<std::optional<database::Row>> row = db.QueryRow(ctx, "SELECT CURRENT_USER()");
    db.Close();
    std::string account;
    if (row.ok() && row->has_value() && (*row)->size() == 1) account = (**row)[0].str();
    // "app@10.%" splits into "app" and "10.%". A second "@" leaves the split unclear and is
    // refused; a failed query ends here too, because account stays empty and holds no "@".
    const size_t at = account.find('@');
    if (at == std::string::npos || account.find('@', at + 1) != std::string::npos ||
        !accountChars(account.substr(0, at), 80, false) || !accountChars(account.substr(at + 1), 255, true)) {
      return Error(std::string(kBackendAccountAmbiguous));
    }
    user = account.substr(0, at);
    host = account.substr(at + 1);
  }

  Result<database::MySQL> admin = database::OpenMySQL(ctx, urls.second, secretOf(current));
  if (!admin.ok()) return Wrap(admin.status(), std::string(kRestoreAdminUnavailable));
  struct CloseAdmin {
    database::Handle& h;
    ~CloseAdmin() { h.Close(); }
  } closeAdmin{admin->db};

  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  const std::string shadow = mysqlShadowSchema(config, id);
  // Written before CREATE DATABASE so that a crash in between still leaves the id behind; while
  // created is false, recovery refuses to guess whether the schema exists.
  PEXO_RETURN_IF_ERROR(writeWorkspace(config, id, false));
  if (Status created =
          admin->db.Exec(ctx, "CREATE DATABASE `" + shadow + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
              .status();
      !created.ok()) {
    return Wrap(created, std::string(kShadowCreateFailed));
  }
  PEXO_RETURN_IF_ERROR(writeWorkspace(config, id, true));
  // MySQL reads "_" and "%" in the schema part of a GRANT as wildcards; the shadow name has
  // neither, so the rights cover this one schema.
  if (Status granted =
          admin->db.Exec(ctx, "GRANT ALL PRIVILEGES ON `" + shadow + "`.* TO '" + user + "'@'" + host + "'").status();
      !granted.ok()) {
    return Wrap(granted, std::string(kShadowGrantFailed));
  }

  PEXO_ASSIGN_OR_RETURN(
      std::string envBytes,
      config::readBoundedFile(winpath::Join(backup.scratch, "private-environment.json"), kEnvironmentLimit));
  config::BackendEnvironment restored;
  if (!json::strictJSON(envBytes, restored).ok()) return Error(std::string(kInvalidBackupEnvironment));
  // Account, host and query come from the URL in use and just the path changes, so the database
  // URL stored in the backup is discarded.
  restored["PEXO_GO_DATABASE_URL"] = withPath(urls.first, "/" + shadow);
  restored.erase("PEXO_GO_SQLITE_FILE");
  PEXO_ASSIGN_OR_RETURN(restored, restoredHostControlEnvironment(restored, config));

  {
    // Opens the shadow with the restored environment, so the import also shows that the backend's
    // settings work there before the switch.
    PEXO_ASSIGN_OR_RETURN(database::Handle db, state.openStateHandle(ctx, restored));
    auto body = [&]() -> Status {
      PEXO_RETURN_IF_ERROR(database::Migrate(ctx, db));
      PEXO_ASSIGN_OR_RETURN(win::File gz,
                            win::CreateFile(winpath::Join(backup.scratch, "database.gz"), win::kGenericRead,
                                            win::kFileShareRead, nullptr, win::kOpenExisting,
                                            win::kFileFlagOpenReparsePoint));
      database::FileSource src(&gz);
      database::ImportOptions options;
      options.stateRoot = config.stateRoot;
      Status imported = database::Import(ctx, db, &src, options);
      (void)gz.Close();
      PEXO_RETURN_IF_ERROR(imported);
      // Digests are read back from the filled schema and held against the manifest, so rows lost
      // or changed on the way fail the restore.
      PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> digests, database::Fingerprint(ctx, db));
      return database::Compare(backup.manifest.tables, digests);
    };
    Status st = body();
    db.Close();
    if (!st.ok()) return Wrap(st, std::string(kShadowImportFailed));
  }

  const std::string stage = RestoreStagePath(config, id);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(stage, nullptr));
  PEXO_RETURN_IF_ERROR(win::Chmod(stage, 0700));
  PEXO_RETURN_IF_ERROR(copyStateData(ctx, winpath::Join({backup.scratch, "state", "data"}), stage));
  PEXO_RETURN_IF_ERROR(state.setStateOwnership(stage));
  // Flushing follows the copy and the ownership change and precedes the journal, so that a
  // prepared journal finds its stage on disk.
  PEXO_RETURN_IF_ERROR(config::syncTree(stage));
  PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(config.rozorizDataRoot));
  PEXO_RETURN_IF_ERROR(config::atomicJSON(RestoreEnvironmentPath(config, id), restored, 0600));
  PEXO_RETURN_IF_ERROR(config::atomicJSON(PreviousEnvironmentPath(config, id), current, 0600));

  StateRestoreJournal journal = newRestoreJournal(config, id, snapshot, backup.manifest, "mysql");
  PEXO_RETURN_IF_ERROR(saveRestore(journal, kPhasePrepared, config));
  PEXO_RETURN_IF_ERROR(prepareStateSwap(owner.get()));
  return finishRestore(ctx, state, journal);
}

// Discards an unfinished attempt. A journal of the same id is honoured here in the complete phase
// alone, so the caller has to settle an unfinished one first.
Status recoverMySQLWorkspace(const Context& ctx, SQLiteState& state,
                             const std::optional<StateRestoreJournal>& journal) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(std::optional<MySQLRestoreWorkspace> ws, loadMySQLWorkspace(config));
  if (!ws) return Status();
  // The id must match: a complete journal of an earlier restore says nothing about the attempt
  // this record belongs to.
  if (journal && journal->id == ws->id && journal->storageProvider == "mysql" && journal->phase == kPhaseComplete) {
    return completeMySQLWorkspace(config, ws->id);
  }
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> owner, state.windowsOwnerLock());
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment current,
                        config::loadBackendEnvironment(state.privateEnvironment(), config));
  PEXO_ASSIGN_OR_RETURN(auto urls, mysqlURLs(current, state.options().MySQLAdminURL));
  const std::string shadow = mysqlShadowSchema(config, ws->id);
  // Checked before created is looked at and before anything is dropped, so the schema the backend
  // uses is refused in either case.
  if (pathOf(urls.first) == "/" + shadow) return Error(std::string(kRefuseSelectedSchema));
  if (!ws->created) return Error(std::string(kShadowOutcomeUncertain));
  {
    Result<database::MySQL> admin = database::OpenMySQL(ctx, urls.second, secretOf(current));
    if (!admin.ok()) return Wrap(admin.status(), std::string(kRecoveryAdminUnavailable));
    Status dropped = admin->db.Exec(ctx, "DROP DATABASE IF EXISTS `" + shadow + "`").status();
    admin->db.Close();
    if (!dropped.ok()) return Wrap(dropped, std::string(kShadowCleanupFailed));
  }
  // The record goes last. If a removal fails or the process dies here, the next run finds the
  // record and repeats the steps, and the DROP with IF EXISTS passes the second time.
  PEXO_RETURN_IF_ERROR(removeAll(RestoreStagePath(config, ws->id)));
  PEXO_RETURN_IF_ERROR(removeIfPresent(RestoreEnvironmentPath(config, ws->id)));
  PEXO_RETURN_IF_ERROR(removeIfPresent(PreviousEnvironmentPath(config, ws->id)));
  return completeMySQLWorkspace(config, ws->id);
}

}  // namespace pexo::manager::state
