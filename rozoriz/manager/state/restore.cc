/*
 * Replaces the live state with a verified backup in steps that survive a crash. restoreVerified
 * builds a complete stage directory beside the live one, records it in a journal, and hands over
 * to finishRestore, which moves directories and saves the next phase after each move.
 * recoverRestore loads the same journal later and enters finishRestore at the phase it finds. Both
 * need the owner lock with its data pin released, since a pinned directory cannot be moved. Once a
 * restore is complete, the leftovers of earlier ones are removed, and a failure there is only
 * noted.
 */
#include "rozoriz/manager/state/restore.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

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
#include "rozoriz/manager/state/mysql_restore.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr uint64_t kJournalLimit = 1048576;
constexpr uint64_t kEnvironmentLimit = 65536;
constexpr size_t kMinJournalFiles = 2;
constexpr size_t kMaxJournalFiles = 4096;

// Runs its action when the scope ends, which includes the early returns hidden in the PEXO macros.
// Dismiss cancels it once the work must be kept.
class OnExit {
 public:
  explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~OnExit() {
    if (f_) f_();
  }
  void Dismiss() { f_ = nullptr; }

 private:
  std::function<void()> f_;
};

// A byte source that fails with the context's error once it ends.
class ContextReader final : public archive::Reader {
 public:
  ContextReader(const Context& ctx, archive::Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    PEXO_RETURN_IF_ERROR(ctx_.Err());
    return r_.Read(buf, n);
  }

 private:
  const Context& ctx_;
  archive::Reader& r_;
};

// Accepts the 64 hex digits of a SHA-256 in lower case only, so a digest has a single valid
// spelling.
bool digestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}


// Visits every entry below `dir` (parents before children) with its path
// relative to `dir`, "/" separators. Links are reported, never followed.
using Visit = std::function<Status(const std::string& rel, const std::string& path, const win::FileStat& st)>;
Status walk(const Context& ctx, const std::string& dir, const std::string& rel, const Visit& visit) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    const std::string path = winpath::Join(dir, e.name);
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    // The visitor sees a directory before its contents. copyStateData needs this order, because it
    // creates the target directory here and fills it during the descent.
    PEXO_RETURN_IF_ERROR(visit(childRel, path, e.stat));
    if (e.stat.IsDir() && !e.stat.IsLink() && (e.stat.attributes & win::kFileAttributeReparsePoint) == 0) {
      PEXO_RETURN_IF_ERROR(walk(ctx, path, childRel, visit));
    }
  }
  return Status();
}

bool linkEntry(const win::FileStat& st) {
  return st.IsLink() || (st.attributes & win::kFileAttributeReparsePoint) != 0;
}

Result<config::BackendEnvironment> readEnvironmentFile(std::string_view path) {
  config::BackendEnvironment env;
  PEXO_RETURN_IF_ERROR(config::readBoundedJSON(path, kEnvironmentLimit, env));
  return env;
}

// The staged database: created, migrated, imported and proven equal to the
// backup's fingerprints, its log checkpointed into the file.
Status stageSQLiteDatabase(const Context& ctx, const config::Config& config, const VerifiedBackup& backup,
                           const std::string& stage) {
  PEXO_ASSIGN_OR_RETURN(database::Handle db,
                        database::OpenSQLite(ctx, winpath::Join(stage, kDefaultSQLiteName), true));
  // The work sits in a lambda so that each failure inside it still reaches the Close below. An
  // open handle would keep the stage from being moved or deleted.
  auto body = [&]() -> Status {
    // Creates the tables that the import then fills.
    PEXO_RETURN_IF_ERROR(database::Migrate(ctx, db));
    {
      PEXO_ASSIGN_OR_RETURN(win::File gz,
                            win::CreateFile(winpath::Join(backup.scratch, "database.gz"), win::kGenericRead,
                                            win::kFileShareRead, nullptr, win::kOpenExisting,
                                            win::kFileFlagOpenReparsePoint));
      database::FileSource src(&gz);
      ContextReader reader(ctx, src);
      database::ImportOptions options;
      options.stateRoot = config.stateRoot;
      Status imported = database::Import(ctx, db, &reader, options);
      (void)gz.Close();
      PEXO_RETURN_IF_ERROR(imported);
    }
    PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> digests, database::Fingerprint(ctx, db));
    // The fingerprints are taken from the imported database and not from the archive, so a row
    // lost or changed by the import fails the restore while the live data is still untouched.
    PEXO_RETURN_IF_ERROR(database::Compare(backup.manifest.tables, digests));
    // SQLite keeps recent writes in a separate log. This checkpoint copies them into the database
    // file and empties the log, so the file is complete by itself when the stage is moved.
    PEXO_ASSIGN_OR_RETURN(std::optional<database::Row> row, db.QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
    if (!row || row->size() != 3) return Error("restored SQLite checkpoint unreadable");
    const database::Value& busy = (*row)[0];
    if (busy.int64() != 0 || busy.uint64() != 0) return Error(std::string(kCheckpointBusy));
    return Status();
  };
  Status st = body();
  db.Close();
  return st;
}

Status writeStagedEnvironments(const Context&, SQLiteState& state, const VerifiedBackup& backup,
                               const std::string& id) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment restored,
                        readEnvironmentFile(winpath::Join(backup.scratch, "private-environment.json")));
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment current,
                        config::loadBackendEnvironment(state.privateEnvironment(), config));
  // The path in the backup may belong to another data root. It is set to the place the database
  // will have under "data" after the swap, not to its present place in the stage.
  if (restored.count("PEXO_GO_SQLITE_FILE") != 0) {
    restored["PEXO_GO_SQLITE_FILE"] = winpath::Join({config.rozorizDataRoot, "data", kDefaultSQLiteName});
  }
  PEXO_ASSIGN_OR_RETURN(restored, restoredHostControlEnvironment(restored, config));
  // Both files must exist before the journal is saved. finishRestore installs the first as the
  // live environment, and removeEarlierRestores reads the second to learn which schema was in use
  // before.
  PEXO_RETURN_IF_ERROR(config::atomicJSON(RestoreEnvironmentPath(config, id), restored, 0600));
  return config::atomicJSON(PreviousEnvironmentPath(config, id), current, 0600);
}

// Adds to `ids` the restore id of every name in `dir` made of `prefix`, a
// UUID and `suffix`.
Status collectRestoreIds(std::string_view dir, std::string_view prefix, std::string_view suffix,
                         std::set<std::string>& ids) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(dir));
  for (const std::string& name : names) {
    // The length test comes first so that the prefix and the suffix cannot overlap and the id is
    // not empty. With prefix "p-" and suffix ".json", "p-X.json" has 8 characters and leaves 8 - 2
    // - 5 = 1, the "X".
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // These ids are later turned back into paths that get deleted, so a name that merely shares
    // the prefix must not get in.
    if (IsUuid(id)) ids.insert(id);
  }
  return Status();
}

// The schema an environment file selects, "" when it selects none or
// cannot be read.
std::string schemaOfFile(std::string_view path) {
  Result<config::BackendEnvironment> env = readEnvironmentFile(path);
  return env.ok() ? selectedSchema(*env) : "";
}

}  // namespace

std::string RestoreJournalPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kRestoreJournalFile);
}
// The stage and the previous state sit beside "data" under the same root, so the swap moves
// directories and does not copy their contents.
std::string RestoreStagePath(const config::Config& config, std::string_view id) {
  return winpath::Join(config.rozorizDataRoot, std::string(kRestoreStagePrefix) + std::string(id));
}
std::string PreviousStatePath(const config::Config& config, std::string_view id) {
  return winpath::Join(config.rozorizDataRoot, std::string(kPreviousStatePrefix) + std::string(id));
}
std::string RestoreEnvironmentPath(const config::Config& config, std::string_view id) {
  return winpath::Join(config::StateDataDir(config), ".restore-environment-" + std::string(id) + ".json");
}
std::string PreviousEnvironmentPath(const config::Config& config, std::string_view id) {
  return winpath::Join(config::StateDataDir(config), ".previous-environment-" + std::string(id) + ".json");
}

// A file that is already gone counts as removed, which lets a cleanup cut short be run again from
// the start.
Status removeIfPresent(std::string_view path) {
  Status st = win::DeleteFile(path);
  return st.ok() || IsNotFound(st) ? Status() : st;
}

Status validateRestoreJournal(const StateRestoreJournal& j, const config::Config& config) {
  // A journal is bound to one project and profile, so one copied from another installation is
  // refused before any of its paths are used.
  const bool scope = j.formatVersion == 2 && j.projectId == config.projectId && j.profileId == config.profileId &&
                     IsUuid(j.id) && IsUuid(j.snapshot.id) && digestText(j.snapshot.sha256) &&
                     j.snapshot.schemaVersion == 1 && database::ValidateDigests(j.tables).ok() &&
                     j.files.size() >= kMinJournalFiles && j.files.size() <= kMaxJournalFiles;
  if (!scope) return Error(std::string(kRestoreJournalInvalid));
  // An empty provider stands for SQLite: restoreVerified writes "" for it.
  if (!j.storageProvider.empty() && j.storageProvider != "mysql") {
    return Error(std::string(kRestoreJournalProvider));
  }
  // Unknown phases have to be refused here. finishRestore tests one phase after another and would
  // match none of them, reporting success without doing anything.
  if (j.phase != kPhasePrepared && j.phase != kPhaseOldMoved && j.phase != kPhaseNewMoved &&
      j.phase != kPhaseComplete) {
    return Error(std::string(kRestoreJournalPhase));
  }
  return Status();
}

Result<std::optional<StateRestoreJournal>> loadStateRestore(const config::Config& config) {
  return config::readRecordFile(RestoreJournalPath(config), kJournalLimit,
                                [&](std::string_view bytes) -> Result<StateRestoreJournal> {
                                  StateRestoreJournal j;
                                  if (!json::strictJSON(bytes, j).ok())
                                    return Error(std::string(kRestoreJournalInvalid));
                                  PEXO_RETURN_IF_ERROR(validateRestoreJournal(j, config));
                                  return j;
                                });
}

Status stateRestoreComplete(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<StateRestoreJournal> journal, loadStateRestore(config));
  // A journal in the complete phase stays on disk and does not block; an earlier phase does. The
  // MySQL workspace is tested separately because it is completed only after the journal, so a
  // crash between the two leaves it pending.
  if (journal && journal->phase != kPhaseComplete) return Error(std::string(kRestoreInterrupted));
  PEXO_ASSIGN_OR_RETURN(std::optional<MySQLRestoreWorkspace> workspace, loadMySQLWorkspace(config));
  if (workspace) return Error(std::string(kMySQLWorkspacePending));
  return Status();
}

// Leaves the phase unset. The journal becomes valid for loading only when saveRestore gives it
// one.
StateRestoreJournal newRestoreJournal(const config::Config& config, std::string_view id,
                                      const manager::services::Snapshot& snapshot, const StateManifest& manifest,
                                      std::string_view provider) {
  StateRestoreJournal journal;
  journal.formatVersion = 2;
  journal.projectId = config.projectId;
  journal.profileId = config.profileId;
  journal.id = std::string(id);
  journal.snapshot = snapshot;
  journal.tables = manifest.tables;
  journal.files = manifest.files;
  journal.storageProvider = std::string(provider);
  return journal;
}

Status saveRestore(StateRestoreJournal& journal, std::string_view phase, const config::Config& config) {
  // Also changes the caller's copy, and that is how finishRestore falls through from one phase to
  // the next. When the write fails, the copy is ahead of the disk, so callers must return and not
  // go on with it.
  journal.phase = std::string(phase);
  return config::atomicJSON(RestoreJournalPath(config), journal, 0600);
}

// Has three outcomes: false for nothing there, true for a real directory, and an error for a file
// or a link. finishRestore decides from these answers, so a junction must not count as state that
// is present.
Result<bool> regularDirectory(std::string_view path) {
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) {
    if (IsNotFound(st.status())) return false;
    return st.status();
  }
  if (!st->IsDir() || linkEntry(*st)) return Error(std::string(kNotRealDirectory));
  return true;
}

Status copyStateData(const Context& ctx, std::string_view source, std::string_view target) {
  Result<win::FileStat> top = win::Lstat(source);
  if (!top.ok()) {
    // A backup without state files is valid; the stage then receives only the database.
    if (IsNotFound(top.status())) return Status();
    return top.status();
  }
  // Tested before the directory check because a junction is also marked as a directory.
  if (linkEntry(*top)) return Error(std::string(kStagingSymlink));
  if (!top->IsDir()) return Error(std::string(kStagingIrregular));
  return walk(ctx, std::string(source), "",
              [&](const std::string& rel, const std::string& path, const win::FileStat& st) -> Status {
                // The walk reports "a/b" and the target needs "a\b".
                std::string winRel = rel;
                for (char& c : winRel) {
                  if (c == '/') c = '\\';
                }
                const std::string dest = winpath::Join(target, winRel);
                if (linkEntry(st)) return Error(std::string(kStagingSymlink));
                if (st.IsDir()) return config::mkdirAllExact(dest, 0700);
                if (!st.IsRegular()) return Error(std::string(kStagingIrregular));
                // Sharing only reads keeps other processes from opening the file for writing
                // during the copy. The reparse option opens a link itself, so the handle check
                // below can recognise one put there after the listing.
                PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericRead, win::kFileShareRead,
                                                                   nullptr, win::kOpenExisting,
                                                                   win::kFileFlagOpenReparsePoint));
                PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
                // Judged again on the handle: the object copied is a plain file.
                if (info.IsDirectory() || info.IsReparsePoint()) {
                  (void)f.Close();
                  return Error(std::string(kStagingIrregular));
                }
                config::FileReader raw(f);
                ContextReader reader(ctx, raw);
                Status written = config::writeNewFile(dest, reader, static_cast<int64_t>(info.size), 0600);
                // Closed before either status is looked at, so a failed write does not leave the
                // source open. The write error is reported first.
                Status closed = f.Close();
                PEXO_RETURN_IF_ERROR(written);
                return closed;
              });
}

// Compares in both directions: a file in the tree must be listed in the journal with the same size
// and digest, and a listed file must have been seen in the tree. The database is then checked by
// its table fingerprints, because it was rebuilt by an import and its bytes have no digest to
// match.
Status verifyRestoredTree(const Context& ctx, SQLiteState& state, const StateRestoreJournal& journal,
                          std::string_view dir) {
  std::set<std::string> seen;
  PEXO_RETURN_IF_ERROR(walk(ctx, std::string(dir), "",
                            [&](const std::string& rel, const std::string& path, const win::FileStat& st) -> Status {
                              if (linkEntry(st)) return Error(std::string(kRestoredLink));
                              if (st.IsDir()) return Status();
                              // Skipped before the lookup, so such a file neither needs a journal
                              // entry nor is hashed.
                              if (volatileStateName(rel)) return Status();
                              // The journal uses archive names: "a/b.json" in the tree is looked
                              // up as "state/data/a/b.json". The "/" separators of the walk make
                              // the two match.
                              const std::string name = "state/data/" + rel;
                              auto it = journal.files.find(name);
                              if (it == journal.files.end() || !validStateName(name)) {
                                return Error(std::string(kRestoredUnexpected));
                              }
                              PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(ctx, path));
                              if (hashed.first != it->second.bytes || hashed.second != it->second.sha256) {
                                return Error(std::string(kRestoredChecksum));
                              }
                              seen.insert(name);
                              return Status();
                            }));
  for (const auto& [name, file] : journal.files) {
    // These two archive members have no file of their own in the tree: one was imported into the
    // database, the other became the staged environment.
    if (name == "database.gz" || name == "private-environment.json") continue;
    if (seen.count(name) == 0) return Error(std::string(kRestoredMissing));
  }
  database::Handle db;
  if (journal.storageProvider == "mysql") {
    PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env, mysqlRestoreEnvironment(state, journal.id));
    PEXO_ASSIGN_OR_RETURN(db, state.openStateHandle(ctx, env));
  } else {
    PEXO_ASSIGN_OR_RETURN(db, database::OpenSQLite(ctx, winpath::Join(dir, kDefaultSQLiteName), false));
  }
  Result<std::vector<database::TableDigest>> digests = database::Fingerprint(ctx, db);
  // The handle is closed before the status is tested, because finishRestore may move this
  // directory next and an open database inside it would block that.
  db.Close();
  PEXO_RETURN_IF_ERROR(digests.status());
  return database::Compare(journal.tables, *digests);
}

// Carries the journal forward from whatever phase it has. The blocks are separate ifs and not
// alternatives, so one call can run through all of them, and a journal already complete passes
// straight through. Each block looks at what is on disk before it moves anything, because a crash
// can fall between a move and the save that records it. The caller must hold the guard and have
// released the data pin.
Status finishRestore(const Context& ctx, SQLiteState& state, StateRestoreJournal& journal) {
  const config::Config& config = state.enrollment();
  const std::string data = winpath::Join(config.rozorizDataRoot, "data");
  const std::string stage = RestoreStagePath(config, journal.id);
  const std::string previous = PreviousStatePath(config, journal.id);

  if (journal.phase == kPhasePrepared) {
    // The stage is proven good before the live directory is touched.
    PEXO_RETURN_IF_ERROR(verifyRestoredTree(ctx, state, journal, stage));
    PEXO_ASSIGN_OR_RETURN(bool hasData, regularDirectory(data));
    PEXO_ASSIGN_OR_RETURN(bool hasPrevious, regularDirectory(previous));
    // Exactly one of the two must exist. With only "data" the move is still to be done; with only
    // the previous state it was done before a crash and just the phase is saved. With both or
    // neither the order of events cannot be told, so nothing is moved.
    if (hasData == hasPrevious) return Error(std::string(kAmbiguousPrepared));
    if (hasData) PEXO_RETURN_IF_ERROR(config::publishDirectory(data, previous));
    PEXO_RETURN_IF_ERROR(saveRestore(journal, kPhaseOldMoved, config));
  }
  if (journal.phase == kPhaseOldMoved) {
    PEXO_ASSIGN_OR_RETURN(bool hasData, regularDirectory(data));
    PEXO_ASSIGN_OR_RETURN(bool hasStage, regularDirectory(stage));
    // The same reasoning for the second move: only the stage means it is still to come, only
    // "data" means it has already happened. The check below then runs on whichever of the two
    // holds the restored files.
    if (hasData == hasStage) return Error(std::string(kAmbiguousRestoring));
    PEXO_RETURN_IF_ERROR(verifyRestoredTree(ctx, state, journal, hasStage ? stage : data));
    if (hasStage) PEXO_RETURN_IF_ERROR(config::publishDirectory(stage, data));
    PEXO_RETURN_IF_ERROR(saveRestore(journal, kPhaseNewMoved, config));
  }
  if (journal.phase == kPhaseNewMoved) {
    // Checked once more in its final place, before the environment is switched to it.
    PEXO_RETURN_IF_ERROR(verifyRestoredTree(ctx, state, journal, data));
    PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                          readEnvironmentFile(RestoreEnvironmentPath(config, journal.id)));
    PEXO_RETURN_IF_ERROR(config::validateBackendEnvironment(env));
    // The live environment is replaced before the complete phase is saved. A crash between the two
    // repeats this block, which works because the staged environment file is still there: the
    // cleanup leaves out this journal's own id.
    PEXO_RETURN_IF_ERROR(config::atomicJSON(config::BackendEnvironmentPath(config), env, 0600));
    PEXO_RETURN_IF_ERROR(saveRestore(journal, kPhaseComplete, config));
    // Comes after the journal is complete. If a crash falls in between, the workspace record
    // remains and recoverRestore passes it to recoverMySQLWorkspace.
    if (journal.storageProvider == "mysql") PEXO_RETURN_IF_ERROR(completeMySQLWorkspace(config, journal.id));
    // The restore is done; what is left of earlier ones fails it no more.
    if (Status st = removeEarlierRestores(ctx, state, journal); !st.ok()) {
      state.noteFailure("earlier restores not yet removed", st);
    }
  }
  return Status();
}

Result<std::set<std::string>> earlierRestoreIds(const config::Config& config, const StateRestoreJournal& journal) {
  // A crash during an earlier cleanup can leave any part of a restore behind, so the ids are
  // gathered from all four kinds of leftovers. The set merges an id found in several places.
  std::set<std::string> ids;
  PEXO_RETURN_IF_ERROR(collectRestoreIds(config.rozorizDataRoot, kPreviousStatePrefix, "", ids));
  PEXO_RETURN_IF_ERROR(collectRestoreIds(config.rozorizDataRoot, kRestoreStagePrefix, "", ids));
  PEXO_RETURN_IF_ERROR(collectRestoreIds(config::StateDataDir(config), kPreviousEnvironmentPrefix, ".json", ids));
  PEXO_RETURN_IF_ERROR(collectRestoreIds(config::StateDataDir(config), kRestoreEnvironmentPrefix, ".json", ids));
  // What a journal names stays: this restore, and a pending MySQL workspace.
  ids.erase(journal.id);
  // When the workspace cannot be read, the whole call fails, so no id is offered for deletion
  // while a pending one might be among them.
  PEXO_ASSIGN_OR_RETURN(std::optional<MySQLRestoreWorkspace> workspace, loadMySQLWorkspace(config));
  if (workspace) ids.erase(workspace->id);
  return ids;
}

Status removeEarlierRestores(const Context& ctx, SQLiteState& state, const StateRestoreJournal& journal) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(std::set<std::string> ids, earlierRestoreIds(config, journal));
  if (ids.empty()) return Status();
  PEXO_ASSIGN_OR_RETURN(std::optional<MySQLRestoreWorkspace> workspace, loadMySQLWorkspace(config));

  // The shadow schema each earlier restore moved away from. The selected
  // schema and the one this restore moved away from are never dropped;
  // without knowing both, nothing is.
  std::map<std::string, std::string> schemaOf;
  for (const std::string& id : ids) {
    std::string schema = schemaOfFile(PreviousEnvironmentPath(config, id));
    // Only names that isShadowSchema accepts are recorded. An unreadable or ordinary environment
    // file gets no entry here, so it is deleted below without any schema being dropped.
    if (isShadowSchema(config, schema)) schemaOf[id] = std::move(schema);
  }
  std::vector<Status> failures;
  std::set<std::string> dropped;
  if (!schemaOf.empty()) {
    Result<config::BackendEnvironment> current = config::loadBackendEnvironment(state.privateEnvironment(), config);
    const std::string selected = current.ok() ? selectedSchema(*current) : "";
    const std::string latest = schemaOfFile(PreviousEnvironmentPath(config, journal.id));
    // Everything that must survive: the schema in use, the one used before this restore, and the
    // shadow schemas of this restore and of a pending workspace.
    std::set<std::string> keep = {selected, latest, mysqlShadowSchema(config, journal.id)};
    if (workspace) keep.insert(mysqlShadowSchema(config, workspace->id));
    std::vector<std::string> drop;
    for (const auto& [id, schema] : schemaOf) {
      // Two restores can have moved away from the same schema, so each name goes on the list once.
      if (keep.count(schema) == 0 && std::find(drop.begin(), drop.end(), schema) == drop.end()) drop.push_back(schema);
    }
    if (!current.ok()) {
      failures.push_back(current.status());
    } else if (selected.empty() || latest.empty()) {
      failures.push_back(Error("selected or latest previous MySQL schema unknown; earlier shadows kept"));
    } else {
      failures.push_back(dropShadowSchemas(ctx, state, *current, drop, &dropped));
    }
    // A schema kept on purpose needs no record; one that failed keeps it.
    for (const std::string& schema : keep) dropped.insert(schema);
  }
  for (const std::string& id : ids) {
    // Records a failure and goes on, so one directory that cannot be deleted does not keep the
    // rest from being cleaned up.
    auto step = [&](Status st) {
      if (!st.ok()) failures.push_back(st);
    };
    const std::string previous = PreviousStatePath(config, id);
    const std::string stage = RestoreStagePath(config, id);
    const std::string restoreEnvironment = RestoreEnvironmentPath(config, id);
    const std::string previousEnvironment = PreviousEnvironmentPath(config, id);
    step(removeAll(previous));
    step(removeAll(stage));
    step(removeIfPresent(restoreEnvironment));
    // The file that names a schema still there goes last, with the schema.
    auto named = schemaOf.find(id);
    // Suppose restore A names schema S and dropping S failed. A's previous-environment file then
    // stays, earlierRestoreIds finds A again through it on the next run, and the drop is tried
    // once more. Deleting the file now would lose the only record used here to find S.
    if (named == schemaOf.end() || dropped.count(named->second) != 0) {
      step(removeIfPresent(previousEnvironment));
    }
  }
  return Join(failures);
}

Result<config::BackendEnvironment> restoredHostControlEnvironment(const config::BackendEnvironment& environment,
                                                                  const config::Config& config) {
  config::BackendEnvironment out = environment;
  // Host control settings describe the machine the backup came from. They are removed first, so
  // that a key the binding does not set cannot keep its old value.
  for (const char* key : {"PEXO_GO_ENABLE_HOST_CONTROL", "PEXO_GO_SYSTEM_ACTION_DIR", "PEXO_GO_NETWORK_CONTROL_DIR"}) {
    out.erase(key);
  }
  PEXO_RETURN_IF_ERROR(config::bindHostControlEnvironment(out, config));
  return out;
}

// Stages a SQLite backup and swaps it in; a MySQL backup is handed to restoreMySQL together with
// the lock. Up to the saved journal a failure leaves the live state as it was. The owner parameter
// lives until the function returns, so the guard is held through the whole of finishRestore.
Status restoreVerified(const Context& ctx, SQLiteState& state, const manager::services::Snapshot& snapshot,
                       const VerifiedBackup& backup, std::unique_ptr<WindowsStateOwnerLock> owner) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment current,
                        config::loadBackendEnvironment(state.privateEnvironment(), config));
  // A manifest without a provider is taken as SQLite, so it can be compared with the current
  // provider by name.
  const std::string backupProvider =
      backup.manifest.storageProvider.empty() ? "sqlite" : backup.manifest.storageProvider;
  const std::string currentProvider = stateProvider(current);
  if (backupProvider != currentProvider) return Error(std::string(kCrossProvider));
  if (currentProvider == "mysql") return restoreMySQL(ctx, state, snapshot, current, backup, std::move(owner));

  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  const std::string stage = RestoreStagePath(config, id);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(stage, nullptr));
  // Removes the stage on each early return until the journal refers to it.
  OnExit dropStage([&] { (void)removeAll(stage); });
  PEXO_RETURN_IF_ERROR(win::Chmod(stage, 0700));
  PEXO_RETURN_IF_ERROR(copyStateData(ctx, winpath::Join({backup.scratch, "state", "data"}), stage));
  PEXO_RETURN_IF_ERROR(stageSQLiteDatabase(ctx, config, backup, stage));
  // Has to follow the copy and the database import, because it gives the access rule to the
  // entries that exist when it runs.
  PEXO_RETURN_IF_ERROR(state.setStateOwnership(stage));
  // The staged tree and the entry for it in the data root are flushed before the journal is
  // written. Otherwise a power loss could leave a journal that promises a stage whose contents
  // never reached the disk.
  PEXO_RETURN_IF_ERROR(config::syncTree(stage));
  PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(config.rozorizDataRoot));
  PEXO_RETURN_IF_ERROR(writeStagedEnvironments(ctx, state, backup, id));

  StateRestoreJournal journal = newRestoreJournal(config, id, snapshot, backup.manifest, "");
  // From this save on the restore goes forward only: recoverRestore will find the journal and
  // finish the work from the stage.
  PEXO_RETURN_IF_ERROR(saveRestore(journal, kPhasePrepared, config));
  // Must follow directly after the save. If the stage were still deleted on a later failure, the
  // journal would name a directory that no longer exists.
  dropStage.Dismiss();

  // If this fails, "data" has not been moved and the journal stays in its prepared phase, so
  // recovery can take the restore up again.
  PEXO_RETURN_IF_ERROR(prepareStateSwap(owner.get()));
  return finishRestore(ctx, state, journal);
}

Status recoverRestore(const Context& ctx, SQLiteState& state) {
  const config::Config& config = state.enrollment();
  PEXO_ASSIGN_OR_RETURN(std::optional<StateRestoreJournal> journal, loadStateRestore(config));
  if (!journal || journal->phase == kPhaseComplete) {
    // Needed even without a journal, since a MySQL workspace has its own record and can be pending
    // by itself.
    PEXO_RETURN_IF_ERROR(recoverMySQLWorkspace(ctx, state, journal));
    // A removal of earlier restores that a crash cut short is finished here,
    // with no Rozoriz running in the data root.
    if (!journal) return Status();
    Result<std::set<std::string>> earlier = earlierRestoreIds(config, *journal);
    // Nothing left over is the ordinary case, and it returns without asking for the owner lock.
    if (earlier.ok() && earlier->empty()) return Status();
    Status st = earlier.status();
    if (st.ok()) {
      // The lock is held to the end of this block, so the removal runs entirely under it. If it
      // cannot be had, the leftovers wait for a later run.
      Result<services::HeldPtr> owner = state.ownerLock();
      st = owner.ok() ? removeEarlierRestores(ctx, state, *journal) : owner.status();
    }
    // Leftovers must not keep recovery from succeeding, so the failure is noted and the call still
    // returns OK.
    if (!st.ok()) state.noteFailure("earlier restores not yet removed", st);
    return Status();
  }
  PEXO_ASSIGN_OR_RETURN(bool hasData, regularDirectory(winpath::Join(config.rozorizDataRoot, "data")));
  // "data" is absent when the crash fell between the two moves, so the lock is allowed to do
  // without it exactly then. When the directory exists, it must pass the lock's checks.
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> lock,
                        openWindowsStateOwnerLock(state.options(), !hasData, config));
  // Releases the pin just taken, as restoreVerified does, because finishRestore may have to move
  // "data".
  PEXO_RETURN_IF_ERROR(prepareStateSwap(lock.get()));
  return finishRestore(ctx, state, *journal);
}

Status RecoverInterruptedRestore(const Context& ctx, const activation::Manager& manager) {
  if (manager.state() == nullptr) return Status();
  return RecoverInterruptedRestore(ctx, *manager.state());
}

Status RecoverInterruptedRestore(const Context& ctx, services::StateController& state) {
  services::BackupStore* backups = state.backups();
  // A controller without a backup store has no restore to recover, so this counts as success.
  if (backups == nullptr) return Status();
  return backups->RecoverRestore(ctx);
}

}  // namespace pexo::manager::state
