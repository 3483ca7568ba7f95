/*
 * Checks settings, release changes and names for the state controller, and runs its restores and
 * recoveries under locks. NewSQLiteState refuses bad options before a controller exists. After
 * that the backend environment, loaded or passed in per call, decides between MySQL and SQLite, so
 * the choice is not stored in the object. Prepare runs ValidateChange itself before it touches the
 * history mappings. Restore takes the operation lock, then the owner lock, and verifies the backup
 * before anything is restored. Failed restores and restore recoveries go redacted to the note
 * callback, while the caller gets the unaltered status.
 */
#include "rozoriz/manager/state/sqlite_state.h"

#include <algorithm>

#include "core/base/redact.h"
#include "core/base/sha256.h"
#include "core/database/inventory.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/state/history.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/state/state_database.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {
namespace {

constexpr size_t kMinPassphrase = 16;
constexpr size_t kMaxPassphrase = 4096;
// Read size of fileHashContext, 1 MiB. The context is checked between reads, so this also bounds
// the work done after a cancellation.
constexpr size_t kHashChunk = 1 << 20;


// Compared exactly and with case against the path below the data directory, so "app.lock" matches
// but "run/app.lock" does not. The -wal and -shm entries are SQLite's side files and belong with
// the main database file.
const char* const kVolatileNames[] = {"app.lock",           "launcher.lock",     "archive.sqlite",
                                      "archive.sqlite-wal", "archive.sqlite-shm", "rozoriz-owner.lock",
                                      "stop-request.json",  "restart-request.json"};

// Ties an open lock file to the lifetime of a Held object. The destructor closes the handle and
// drops the result, since it has no way to report one.
class HeldLockFile final : public services::Held {
 public:
  explicit HeldLockFile(win::File f) : file_(std::move(f)) {}
  ~HeldLockFile() override { (void)file_.Close(); }

 private:
  win::File file_;
};

// Accepts one path segment of 1 to 201 bytes, ASCII only. The first character must be a letter or
// digit, so ".hidden" and "-x" are refused; spaces, colons and separators fail the character test.
bool segmentValid(std::string_view s) {
  if (s.empty() || s.size() > 201 || s == "." || s == "..") return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// The parts of a state MySQL URL that the account checks compare.
struct StateURL {
  std::string user;
  std::string endpoint;  // host[:port] as written
  // After a successful parse this is either empty, when the URL had no '?', or exactly "tls=true".
  std::string query;     // raw text after '?'
};

Result<StateURL> parseStateMySQLURL(std::string_view url) {
  auto refuse = [] { return Error(std::string(kMySQLURL)); };
  constexpr std::string_view kScheme = "mysql://";
  if (url.size() <= kScheme.size()) return refuse();
  std::string scheme(url.substr(0, kScheme.size()));
  // The scheme may be written in any case. The lambda takes unsigned char because std::tolower is
  // undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != kScheme || url.find('#') != std::string_view::npos) return refuse();
  std::string_view rest = url.substr(kScheme.size());
  StateURL out;
  // The query is cut off before the path and account are looked for, so a '/' or '@' after the '?'
  // cannot be taken for a separator.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return refuse();
  std::string_view authority = rest.substr(0, slash);
  // The last '@' separates account from host, so a raw '@' in the password stays on the account
  // side: "app:p@q@db" gives endpoint "db".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return refuse();
  std::string_view userinfo = authority.substr(0, at);
  out.user = std::string(userinfo.substr(0, userinfo.find(':')));
  out.endpoint = std::string(authority.substr(at + 1));
  std::string_view host = out.endpoint;
  // A bracketed IPv6 address contains colons itself, so the host ends at ']' instead: "[::1]:3306"
  // gives "[::1]". Without a closing bracket the host becomes empty and is refused below.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (out.user.empty() || host.empty() || host == "[]") return refuse();
  // Leaving the query out is allowed, but a bare trailing '?' is not, because its empty text
  // differs from "tls=true".
  if (q != std::string_view::npos && out.query != "tls=true") return Error(std::string(kMySQLTLS));
  return out;
}

// A manifest without a rozoriz part yields "", which equals neither provider name, so
// ValidateChange refuses such a release.
std::string releaseProvider(const format::Release& r) {
  return r.manifest.rozoriz ? r.manifest.rozoriz->storageProvider : "";
}

bool schemaOne(const format::Release& r) { return r.manifest.rozoriz && r.manifest.rozoriz->schemaVersion == 1; }

}  // namespace

// The database URL decides alone: when it is set, a PEXO_GO_SQLITE_FILE value beside it has no
// effect on the provider.
std::string stateProvider(const config::BackendEnvironment& environment) {
  auto it = environment.find("PEXO_GO_DATABASE_URL");
  return it != environment.end() && !it->second.empty() ? "mysql" : "sqlite";
}

std::string namedSQLitePath(const config::Config& config, const config::BackendEnvironment& environment) {
  auto it = environment.find("PEXO_GO_SQLITE_FILE");
  if (it == environment.end() || it->second.empty()) {
    return winpath::Join(winpath::Join(config.rozorizDataRoot, "data"), kDefaultSQLiteName);
  }
  return it->second;
}

Result<std::string> stateSQLitePath(const config::Config& config, const config::BackendEnvironment& environment) {
  const std::string data = winpath::Join(config.rozorizDataRoot, "data");
  auto it = environment.find("PEXO_GO_SQLITE_FILE");
  // The default needs no containment check, because it is built directly under the data directory.
  if (it == environment.end() || it->second.empty()) return namedSQLitePath(config, environment);
  const std::string& file = it->second;
  if (!localWindowsStatePath(file)) return Error(std::string(kSQLiteFileOutside));
  Result<std::string> rel = winpath::Rel(data, file);
  // Relative to C:\r\data, the file C:\r\data\x\a.sqlite gives "x\a.sqlite" and passes, while
  // C:\r\b.sqlite gives "..\b.sqlite" and is refused. "." would be the data directory itself. The
  // prefix test includes the backslash so that a name merely starting with two dots is not
  // mistaken for a parent.
  if (!rel.ok() || *rel == "." || *rel == ".." || rel->rfind("..\\", 0) == 0 || winpath::IsAbs(*rel)) {
    return Error(std::string(kSQLiteFileOutside));
  }
  return file;
}

Status checkStateMySQLURL(std::string_view url) { return parseStateMySQLURL(url).status(); }

Result<std::pair<std::string, std::string>> mysqlURLs(const config::BackendEnvironment& environment,
                                                      std::string_view adminURL) {
  auto it = environment.find("PEXO_GO_DATABASE_URL");
  const std::string backend = it == environment.end() ? "" : it->second;
  // A missing backend URL is parsed as empty text and fails with the parser's own error. A bad
  // administration URL gets a separate message below, so the two can be told apart.
  PEXO_ASSIGN_OR_RETURN(StateURL b, parseStateMySQLURL(backend));
  Result<StateURL> a = parseStateMySQLURL(adminURL);
  if (!a.ok()) return Error(std::string(kMySQLAdmin));
  // Endpoints are compared as written: "db" and "db:3306" count as different. Both URLs must also
  // agree on whether tls=true is present.
  if (a->user == b.user || a->endpoint != b.endpoint || a->query != b.query) {
    return Error(std::string(kMySQLDistinct));
  }
  return std::make_pair(backend, std::string(adminURL));
}

Result<std::pair<uint64_t, std::string>> fileHashContext(const Context& ctx, std::string_view path) {
  // Lstat looks at the entry itself, so a link is seen as a link and refused instead of being
  // judged by its target.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return st.status();
  if (!st->IsRegular() || (st->attributes & win::kFileAttributeReparsePoint) != 0) {
    return Error(std::string(kIrregularEntry));
  }
  // Opening with the reparse point flag means a link that appears after the check above is not
  // followed. Sharing only for reading keeps writers out while the hash is computed.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileReadData | win::kFileReadAttributes,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint));
  Sha256 sha;
  uint64_t total = 0;
  std::string buf(kHashChunk, '\0');
  // Errors leave the loop through this variable so that the file is closed in one place. A failure
  // returns no partial size or digest.
  Status failed;
  for (;;) {
    if (Status c = ctx.Err(); !c.ok()) {
      failed = c;
      break;
    }
    Result<size_t> n = win::ReadFile(f, buf.data(), buf.size());
    if (!n.ok()) {
      failed = n.status();
      break;
    }
    // Zero bytes read means end of file; an empty file therefore gives size 0 and the SHA-256 of
    // no input.
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    total += *n;
  }
  (void)f.Close();
  if (!failed.ok()) return failed;
  return std::make_pair(total, sha.HexDigest());
}

bool volatileStateName(std::string_view name) {
  return std::any_of(std::begin(kVolatileNames), std::end(kVolatileNames), [&](const char* v) { return name == v; });
}

bool validStateName(std::string_view name) { return validStateName(name, kDefaultSQLiteName); }

// Two fixed names pass at once; everything else must lie under "state/data/". For example
// "state/data/run/log.txt" passes, "state/data/archive.sqlite" is refused as a live file, and
// "state/data/" fails on its empty last segment.
bool validStateName(std::string_view name, std::string_view liveSQLite) {
  if (name == "database.gz" || name == "private-environment.json") return true;
  constexpr std::string_view kPrefix = "state/data/";
  if (name.substr(0, kPrefix.size()) != kPrefix || name.find('\\') != std::string_view::npos) return false;
  std::string_view rest = name.substr(kPrefix.size());
  // Every segment valid means the name is already clean: no empty, "." or
  // ".." segment is left to remove.
  std::string_view last;
  size_t i = 0;
  for (;;) {
    size_t j = name.find('/', i);
    std::string_view seg = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!segmentValid(seg)) return false;
    last = seg;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (volatileStateName(rest)) return false;
  // Adds a differently named live database to the fixed names refused above: with
  // "db/main.sqlite", that path and its -wal and -shm companions are refused too.
  if (liveSQLite != kDefaultSQLiteName) {
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
      if (rest == std::string(liveSQLite) + std::string(suffix)) return false;
    }
  }
  // Tested on the last segment, so this name is refused at any depth, unlike the live names, which
  // are compared with the whole path below the data directory.
  return last != "rozoriz-inventory.json";
}

// Works on the caller's handle and leaves it open. The object check runs first, then the schema,
// then the history features; only their statuses count here.
Status CheckHistoryMigrationSchema(const Context& ctx, database::Handle* db) {
  if (db == nullptr || !db->valid()) return Error(std::string(kHistoryDatabaseRequired));
  const bool sqlite = db->sqlite();
  PEXO_RETURN_IF_ERROR(database::CheckArchiveObjects(ctx, *db, sqlite));
  PEXO_RETURN_IF_ERROR(database::CheckArchiveSourceSchema(ctx, *db, sqlite).status());
  return RequiredRozorizFeatures(ctx, db).status();
}

// Checks nothing itself; NewSQLiteState does that first. The clock is a replaceable function so
// that setClock can swap it.
SQLiteState::SQLiteState(config::Config config, SQLiteStateOptions options)
    : config_(std::move(config)), options_(std::move(options)), now_([] { return std::chrono::system_clock::now(); }) {}

Result<std::shared_ptr<SQLiteState>> NewSQLiteState(SQLiteStateOptions options, const config::Config& config) {
  if (options.Passphrase.size() < kMinPassphrase || options.Passphrase.size() > kMaxPassphrase) {
    return Error(std::string(kPassphraseRequired));
  }
  PEXO_RETURN_IF_ERROR(config.Validate());
  PEXO_RETURN_IF_ERROR(config::validateBackendEnvironment(options.PrivateEnvironment));
  PEXO_RETURN_IF_ERROR(validateStateAccount(options, config));
  // The options may be moved only here, after the last check that reads them.
  return std::make_shared<SQLiteState>(config, std::move(options));
}

// Compares the environment's provider with both releases: if the environment selects "mysql" and
// the candidate declares "sqlite", the change is refused. A null current skips only its own check.
// The database is opened last, so a mismatch is reported without this method opening a connection.
Status SQLiteState::ValidateChange(const Context& ctx, const format::Release* current,
                                   const format::Release& candidate) {
  PEXO_RETURN_IF_ERROR(validateMigrationChange(ctx, config_, candidate, options_.Admissions.get()));
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(options_.PrivateEnvironment, config_));
  const std::string provider = stateProvider(env);
  if (releaseProvider(candidate) != provider || !schemaOne(candidate)) return Error(std::string(kCandidateContract));
  if (current != nullptr && (releaseProvider(*current) != provider || !schemaOne(*current))) {
    return Error(std::string(kCurrentContract));
  }
  // The connection below uses the backend account alone, yet the administration URL is checked
  // too, so a change is not accepted with one that mysqlURLs refuses.
  if (provider == "mysql") PEXO_RETURN_IF_ERROR(mysqlURLs(env, options_.MySQLAdminURL).status());
  PEXO_RETURN_IF_ERROR(requireHistoryReader(ctx, env, config_, candidate));
  PEXO_ASSIGN_OR_RETURN(database::Handle db, openStateHandle(ctx, env));
  // The status is kept so that the handle is closed on success and failure alike.
  Status st = CheckHistoryMigrationSchema(ctx, &db);
  db.Close();
  return st;
}

Result<bool> SQLiteState::Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                                  const manager::services::Snapshot& snapshot) {
  PEXO_RETURN_IF_ERROR(services::UnchangedStateRefusal(ValidateChange(ctx, current, candidate)));
  return prepareHistoryMappings(ctx, *this, current, snapshot, candidate);
}

Status SQLiteState::Restore(const Context& ctx, const manager::services::Snapshot& snapshot) {
  // The lambda funnels every early return into one status. Its locals, the operation lock among
  // them, are gone before the failure is noted.
  Status st = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, operationLock());
    PEXO_RETURN_IF_ERROR(stateRestoreComplete());
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> owner, windowsOwnerLock());
    PEXO_ASSIGN_OR_RETURN(VerifiedBackup backup, verify(ctx, snapshot.id, snapshot.sha256, snapshot.schemaVersion));
    // Ownership of the owner lock passes to restoreVerified. The result is held back so that the
    // scratch directory is removed on either outcome, and a failed removal does not replace it.
    Status restored = restoreVerified(ctx, *this, snapshot, backup, std::move(owner));
    (void)removeAll(backup.scratch);
    return restored;
  }();
  if (!st.ok()) noteFailure("state restore of backup " + snapshot.id + " failed", st);
  return st;
}

Status SQLiteState::RecoverRestore(const Context& ctx) {
  Status st = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, operationLock());
    return recoverRestore(ctx, *this);
  }();
  if (!st.ok()) noteFailure("state restore recovery failed", st);
  return st;
}

std::string SQLiteState::failureNote(std::string_view what, const Status& error) {
  std::string text = std::string(what) + ": " + ErrorChainText(error);
  // Secrets: the private settings, and every environment file of the state
  // root (the backend's and those a restore keeps), URL passwords included.
  std::vector<std::string> secrets = {options_.Passphrase, options_.MySQLAdminURL};
  auto add = [&](const config::BackendEnvironment& env) {
    // Every value is collected, whatever its name, so a new setting needs no entry in a list of
    // secret names.
    for (const auto& [name, value] : env) secrets.push_back(value);
  };
  add(options_.PrivateEnvironment);
  const std::string dir = config::StateDataDir(config_);
  std::vector<std::string> files = {config::BackendEnvironmentPath(config_)};
  if (Result<std::vector<std::string>> names = win::ReadDirectoryNames(dir); names.ok()) {
    for (const std::string& name : *names) {
      if (name.rfind(kRestoreEnvironmentPrefix, 0) == 0 || name.rfind(kPreviousEnvironmentPrefix, 0) == 0) {
        files.push_back(winpath::Join(dir, name));
      }
    }
  }
  for (const std::string& file : files) {
    config::BackendEnvironment env;
    // A file that cannot be read or parsed adds no values and does not stop the note from being
    // made.
    if (config::readBoundedJSON(file, config::kBackendEnvironmentLimit, env).ok()) add(env);
  }
  // The count is fixed before the loop because the body appends passwords to the same vector;
  // those are not parsed again. Indexing also survives the reallocation an append may cause.
  for (size_t i = 0, n = secrets.size(); i < n; ++i) {
    // The parser wants a signing secret; any long text does for reading.
    if (Result<database::MySQLAddress> url = database::ParseMySQLURL(secrets[i], std::string(32, 's')); url.ok()) {
      secrets.push_back(url->password);
    }
  }
  return RedactSecrets(std::move(text), std::move(secrets));
}

void SQLiteState::noteFailure(std::string_view what, const Status& error) {
  // Without a receiver the text is not built at all, which spares reading the environment files.
  if (note) note(failureNote(what, error));
}

Result<services::HeldPtr> SQLiteState::operationLock() {
  PEXO_ASSIGN_OR_RETURN(win::File f, lockfile::CreateLockFile(services::StateOperationLockPath(config_)));
  return services::HeldPtr(std::make_unique<HeldLockFile>(std::move(f)));
}

Result<services::HeldPtr> SQLiteState::ownerLock() {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> lock, windowsOwnerLock());
  return services::HeldPtr(std::move(lock));
}

Result<std::unique_ptr<WindowsStateOwnerLock>> SQLiteState::windowsOwnerLock() {
  Result<std::unique_ptr<WindowsStateOwnerLock>> lock = openWindowsStateOwnerLock(options_, false, config_);
  // Any cause is replaced by one fixed refusal, so callers cannot tell why the lock failed.
  // operationLock, by contrast, passes its error on.
  if (!lock.ok()) return Error(std::string(kOwnerLockRefused));
  return lock;
}

Status SQLiteState::setStateOwnership(std::string_view path) {
  return state::setStateOwnership(path, options_, config_);
}

Status SQLiteState::stateRestoreComplete() { return state::stateRestoreComplete(config_); }

Status SQLiteState::RecoverBackupWorkspace() {
  // The variable is not used again but must stay named: the lock lasts until it goes out of scope,
  // after the workspace is cleared.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr lock, operationLock());
  return clearSnapshotWorkspace(config_);
}

Result<database::Handle> SQLiteState::openStateHandle(const Context& ctx,
                                                      const config::BackendEnvironment& environment) {
  if (stateProvider(environment) == "mysql") {
    auto secret = environment.find("PEXO_GO_AUTH_SECRET");
    // at() cannot throw here, because stateProvider answers "mysql" only when this key exists. A
    // missing auth secret is passed as empty text.
    Result<database::MySQL> my = database::OpenMySQL(ctx, environment.at("PEXO_GO_DATABASE_URL"),
                                                     secret == environment.end() ? "" : secret->second);
    if (!my.ok()) return Wrap(my.status(), std::string(kMySQLUnavailable));
    return std::move(my->db);
  }
  // The containment rule is applied on each open, so a path outside the data directory is refused
  // before SQLite sees it.
  PEXO_ASSIGN_OR_RETURN(std::string path, stateSQLitePath(config_, environment));
  return database::OpenSQLite(ctx, path, false);
}

Result<std::unique_ptr<services::StateDatabase>> SQLiteState::openStateDatabase(
    const Context& ctx, const config::BackendEnvironment& environment) {
  PEXO_ASSIGN_OR_RETURN(database::Handle db, openStateHandle(ctx, environment));
  return std::unique_ptr<services::StateDatabase>(NewSQLStateDatabase(std::move(db)));
}

}  // namespace pexo::manager::state
