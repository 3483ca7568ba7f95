// Writing a backup: the offline snapshot of a stopped Rozoriz and the online
// one of a running Rozoriz. The file is written under a pending name inside
// the snapshot workspace, read back in full and only then published.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/utc_time.h"
#include "core/database/archive_file.h"
#include "core/database/archive_writer.h"
#include "core/database/container.h"
#include "core/platform/access_rights.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/state_tar.h"

namespace pexo::manager::state {
namespace {

// One member to archive: files of the workspace and, offline, of the Rozoriz
// data directory by path; online, Rozoriz files by their path below the
// data directory handle.
struct Source {
  std::string name;
  std::string path;  // Windows path, or the "/" path below the live root
  bool live = false;
  // Size and digest as recorded in the manifest. Online they come from the first inventory; for
  // the other sources they are filled in just before the manifest is encoded. copySource holds the
  // copied bytes against them.
  StateFile file;
};

// Gathers the container's frames into large writes to the pending file.
class BufferedSink final : public archive::Writer {
 public:
  explicit BufferedSink(archive::Writer& out) : out_(out) { buf_.reserve(kStreamBuffer); }
  Status Write(std::string_view data) override {
    // Data that does not fit forces out what is already buffered first, which keeps the bytes in
    // order. A piece at least as large as the buffer then goes straight through instead of being
    // copied. Whatever is still buffered at the end reaches the file only by a call to Flush, as
    // there is no flush on destruction.
    if (buf_.size() + data.size() > kStreamBuffer) {
      PEXO_RETURN_IF_ERROR(Flush());
      if (data.size() >= kStreamBuffer) return out_.Write(data);
    }
    buf_.append(data);
    return Status();
  }
  Status Flush() {
    if (buf_.empty()) return Status();
    Status st = out_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  archive::Writer& out_;
  std::string buf_;
};

// A database fingerprint taken on a thread of its own while the caller goes
// on with other work under `group`. A failure of the fingerprint cancels
// `group`; leaving scope cancels the fingerprint and joins it.
class FingerprintThread {
 public:
  // The thread keeps `this` and a reference to `db`, so the object is neither copied nor moved and
  // the handle must outlive it. `group` is shared with the caller's other work: cancelling either
  // side stops both.
  FingerprintThread(Context group, database::Handle& db) : group_(std::move(group)) {
    thread_ = std::thread([this, &db] {
      Result<std::vector<database::TableDigest>> r = database::Fingerprint(group_, db, [this] {
        std::lock_guard<std::mutex> lock(mu_);
        opened_ = true;
        cv_.notify_all();
      });
      std::lock_guard<std::mutex> lock(mu_);
      // The group is looked at before it is cancelled here, since afterwards its error could no
      // longer tell a failure of the fingerprint from a cancellation that came from outside.
      if (!r.ok() && group_.Err().ok()) {
        failedFirst_ = true;
        group_.Cancel();
      }
      result_.emplace(std::move(r));
      cv_.notify_all();
    });
  }
  // The thread is still joinable only when Wait was not called, as on an early return. It is then
  // cancelled first, so the join does not wait for a full read of the database.
  ~FingerprintThread() {
    if (thread_.joinable()) {
      group_.Cancel();
      thread_.join();
    }
  }
  FingerprintThread(const FingerprintThread&) = delete;
  FingerprintThread& operator=(const FingerprintThread&) = delete;

  // Blocks until the fingerprint's snapshot is open; false when it ended
  // before that.
  bool WaitOpened() {
    std::unique_lock<std::mutex> lock(mu_);
    // A result also ends the wait; without that, a fingerprint failing before its snapshot opens
    // would block the caller for good.
    cv_.wait(lock, [&] { return opened_ || result_.has_value(); });
    return opened_;
  }
  void Cancel() { group_.Cancel(); }
  // Joins the thread and returns its result.
  Result<std::vector<database::TableDigest>> Wait() {
    if (thread_.joinable()) thread_.join();
    // The result is moved out, so Wait is good for one call.
    return std::move(*result_);
  }
  // The fingerprint failed on its own, not because the group was cancelled.
  bool FailedFirst() const { return failedFirst_; }

 private:
  Context group_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  // FailedFirst reads this without the lock, so it may be called only after Wait has joined the
  // thread.
  bool failedFirst_ = false;
  std::optional<Result<std::vector<database::TableDigest>>> result_;
  // Started in the constructor's body, when the mutex, the condition variable and the flags it
  // uses already exist.
  std::thread thread_;
};

// Declared ahead of the fingerprint threads in writeSnapshot, so on any return those are joined
// before the handle they read from is closed.
struct DatabaseCloser {
  database::Handle& db;
  ~DatabaseCloser() {
    if (db.valid()) db.Close();
  }
};

// The live SQLite file's path below the data directory ("/" separators).
std::string liveSQLitePath(const config::Config& config, const config::BackendEnvironment& env) {
  // Without a usable SQLite path the default name is returned rather than an error, so a file of
  // that name is left out of a backup even when the state lives in MySQL.
  if (stateProvider(env) != "sqlite") return std::string(kDefaultSQLiteName);
  Result<std::string> path = stateSQLitePath(config, env);
  if (!path.ok()) return std::string(kDefaultSQLiteName);
  Result<std::string> rel = winpath::Rel(winpath::Join(config.rozorizDataRoot, "data"), *path);
  if (!rel.ok()) return std::string(kDefaultSQLiteName);
  std::string out = *rel;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// SQLite keeps recent commits in "-wal" and shared memory in "-shm" beside the main file. All
// three are left out of the file copy, because the database enters the backup as the exported
// database.gz; for a database "x.db" that means "x.db", "x.db-wal" and "x.db-shm".
bool isLiveDatabase(std::string_view rel, std::string_view liveSQLite) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    if (rel == std::string(liveSQLite) + std::string(suffix)) return true;
  }
  return false;
}

// The offline walk of the Rozoriz data directory, in lexical order.
Status walkOffline(const Context& ctx, const std::string& dir, const std::string& rel, std::string_view liveSQLite,
                   std::vector<Source>& out) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
  // Sources are appended in this order and archived in the same order, so the member order does
  // not depend on how the directory was listed.
  std::sort(entries.begin(), entries.end(),
            [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string full = winpath::Join(dir, e.name);
    // Tested before the directory case, so a link to a directory is refused and not walked into.
    if (e.stat.IsLink()) return Error(std::string(kSnapshotSymlink));
    // A directory that is a reparse point is not entered, which keeps the walk inside the data
    // directory. It falls through to the list as if it were a file.
    if (e.stat.IsDir() && (e.stat.attributes & win::kFileAttributeReparsePoint) == 0) {
      PEXO_RETURN_IF_ERROR(walkOffline(ctx, full, path, liveSQLite, out));
      continue;
    }
    // Skipped at the top level only: "app.lock" directly in the data directory is left out, while
    // "sub/app.lock" is backed up.
    if (rel.empty() && volatileStateName(e.name)) continue;
    if (isLiveDatabase(path, liveSQLite)) continue;
    const std::string name = "state/data/" + path;
    // A name the archive does not admit fails the whole backup; skipping it would produce a backup
    // that silently lacks a file.
    if (!validStateName(name, liveSQLite)) return Error(std::string(kSnapshotName));
    // Junctions and other non-regular entries fail when they are hashed.
    out.push_back(Source{name, full, false, {}});
  }
  return Status();
}

Result<win::File> createPrivateFile(const std::string& path, uint32_t access) {
  // Creation fails if the name exists, so an existing file is never overwritten. Share mode 0 also
  // means that nobody else can open the file until this handle is closed.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, access, 0, nullptr, win::kCreateNew,
                                                     win::kFileAttributeNormal));
  // The file was created by this call, so when its mode cannot be set it is removed again and the
  // caller has nothing to clean up.
  if (Status st = win::Fchmod(f, 0600); !st.ok()) {
    (void)f.Close();
    (void)win::DeleteFile(path);
    return st;
  }
  return f;
}

// Copies one source into the open tar member, hashing it; a size or digest
// other than recorded means the file changed.
Status copySource(const Context& ctx, const Source& s, const win::File* liveRoot, StateTarWriter& tar) {
  // The header fixes the member's length before a byte is read, so the copy has to deliver exactly
  // the recorded size.
  PEXO_RETURN_IF_ERROR(tar.WriteHeader(s.name, s.file.bytes));
  // A live file is opened below the root handle, not by its full path. Otherwise the reparse point
  // itself is opened instead of its target, and sharing for reading only keeps writers out during
  // the copy.
  Result<win::File> f = s.live ? openLiveStateFile(*liveRoot, s.path)
                               : win::CreateFile(s.path, win::kFileReadData | win::kFileReadAttributes,
                                                 win::kFileShareRead, nullptr, win::kOpenExisting,
                                                 win::kFileFlagOpenReparsePoint);
  if (!f.ok()) return f.status();
  Sha256 sha;
  uint64_t copied = 0;
  std::string buf(kStreamBuffer, '\0');
  Status failed;
  for (;;) {
    if (failed = ctx.Err(); !failed.ok()) break;
    Result<size_t> n = win::ReadFile(*f, buf.data(), buf.size());
    if (!n.ok()) {
      failed = n.status();
      break;
    }
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    copied += *n;
    // Checked before the write, so the member cannot outgrow its header: with 10 bytes recorded
    // and 12 read, the copy stops without writing that piece.
    if (copied > s.file.bytes) {
      failed = Error(std::string(kSnapshotChanged));
      break;
    }
    if (failed = tar.Write(std::string_view(buf.data(), *n)); !failed.ok()) break;
  }
  (void)f->Close();
  PEXO_RETURN_IF_ERROR(failed);
  // The size catches a file that became shorter, the digest one rewritten at the same length.
  if (copied != s.file.bytes || sha.HexDigest() != s.file.sha256) return Error(std::string(kSnapshotChanged));
  return Status();
}

}  // namespace

Result<manager::services::Snapshot> SQLiteState::Snapshot(const Context& ctx, const format::Release* current) {
  return snapshot(ctx, current, false);
}

Result<manager::services::Snapshot> SQLiteState::SnapshotLive(const Context& ctx, const format::Release* current) {
  return snapshot(ctx, current, true);
}

Result<manager::services::Snapshot> SQLiteState::snapshot(const Context& ctx, const format::Release* current,
                                                          bool live) {
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, operationLock());
  PEXO_RETURN_IF_ERROR(stateRestoreComplete());
  services::HeldPtr owner;  // released before the operation lock
  if (!live) {
    // Only the offline backup takes the owner lock. The online one instead relies on writeSnapshot
    // comparing files and environment before and after.
    PEXO_ASSIGN_OR_RETURN(owner, ownerLock());
  }
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // The pair is the workspace path and the id that the new backup will carry.
  PEXO_ASSIGN_OR_RETURN(auto workspace, beginSnapshotWorkspace(config_, live));
  Result<manager::services::Snapshot> out = writeSnapshot(ctx, current, live, workspace.first, workspace.second);
  // The workspace is cleared whether or not the backup was written. An error of the backup itself
  // is reported first; if only the clearing fails, that is the result, although the backup is
  // already published.
  Status cleared = clearSnapshotWorkspace(config_);
  if (out.ok() && !cleared.ok()) return cleared;
  return out;
}

Result<manager::services::Snapshot> SQLiteState::writeSnapshot(const Context& ctx, const format::Release* current,
                                                               bool live, const std::string& workspace,
                                                               const std::string& id) {
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(options_.PrivateEnvironment, config_));
  PEXO_ASSIGN_OR_RETURN(database::Handle db, openStateHandle(ctx, env));
  DatabaseCloser closeDatabase{db};
  const std::string dataDir = winpath::Join(config_.rozorizDataRoot, "data");
  const std::string liveSQLite = liveSQLitePath(config_, env);

  std::vector<database::TableDigest> tables;
  win::File liveRoot;
  std::map<std::string, StateFile> inventory;
  // Offline, the fingerprint before the export reads the database on a
  // connection of its own while the export runs; its snapshot is open
  // before the export's begins.
  const Context exportCtx = Context::WithCancel(ctx);
  // Engaged offline only. Online the table digests come from the export itself.
  std::optional<FingerprintThread> before;
  if (live) {
    PEXO_ASSIGN_OR_RETURN(liveRoot, openLiveRoot(dataDir));
    // Taken before the export and listed again after the last copy, so the two lists enclose the
    // whole time in which the files were read.
    PEXO_ASSIGN_OR_RETURN(inventory, liveStateFiles(ctx, liveRoot, liveSQLite));
  } else {
    before.emplace(exportCtx, db);
    if (!before->WaitOpened()) return before->Wait().status();
  }
  // Offline the root stays unopened; copySource then gets a pointer to it but does not use it, as
  // no source is marked live.
  struct RootCloser {
    win::File& f;
    ~RootCloser() { (void)f.Close(); }
  } closeRoot{liveRoot};

  // The database archive, in one consistent read.
  const std::string databasePath = winpath::Join(workspace, "database.gz");
  {
    Status st;
    Result<win::File> f = createPrivateFile(databasePath, win::kGenericRead | win::kGenericWrite);
    if (f.ok()) {
      database::FileSink sink(&*f);
      Result<std::vector<database::TableDigest>> exported = database::exportSnapshot(exportCtx, db, sink, live);
      st = exported.status();
      if (st.ok()) st = win::FlushFileBuffers(*f);
      Status closed = f->Close();
      // The first error is kept; a failed close counts only when everything before it went well.
      if (st.ok()) st = closed;
      if (st.ok() && live) tables = std::move(*exported);
    } else {
      st = f.status();
    }
    if (before) {
      // Once the export has failed the fingerprint is of no more use, and cancelling it keeps the
      // Wait below short.
      if (!st.ok()) before->Cancel();
      Result<std::vector<database::TableDigest>> fingerprint = before->Wait();
      // A fingerprint that failed by itself cancelled the export too, so `st` may hold no more
      // than that cancellation. The fingerprint's own error is the cause and is returned.
      if (before->FailedFirst()) return fingerprint.status();
      PEXO_RETURN_IF_ERROR(st);
      PEXO_RETURN_IF_ERROR(fingerprint.status());
      tables = std::move(*fingerprint);
    }
    PEXO_RETURN_IF_ERROR(st);
  }

  const std::string environmentPath = winpath::Join(workspace, "private-environment.json");
  {
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(env));
    archive::MemoryReader r(text);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(environmentPath, r, static_cast<int64_t>(text.size()), 0600));
  }

  StateManifest manifest;
  manifest.formatVersion = 2;
  manifest.kind = std::string(kStateKind);
  manifest.projectId = config_.projectId;
  manifest.profileId = config_.profileId;
  manifest.snapshotId = id;
  // A caller that passes no current release gets "initial" as the source build.
  manifest.sourceBuildId = current != nullptr ? current->manifest.buildId : "initial";
  manifest.createdAt = FormatUtcTime(now_());
  manifest.schemaVersion = 1;
  manifest.tables = tables;
  // For SQLite storageProvider stays empty and no record is written. The MySQL record is written
  // before the archive exists, and nothing in this function takes it back when a later step fails.
  if (stateProvider(env) == "mysql") {
    manifest.storageProvider = "mysql";
    DatabaseProviderRecord record{1, config_.projectId, config_.profileId, "mysql"};
    PEXO_RETURN_IF_ERROR(
        config::atomicJSON(winpath::Join(config::StateDataDir(config_), kDatabaseProviderRecord), record, 0600));
  }

  // These two are written by this function itself, so they are read by path in both modes. They
  // count towards the member limit, leaving kMaxStateMembers - 2 for the files of the data
  // directory.
  std::vector<Source> sources{{"database.gz", databasePath, false, {}},
                              {"private-environment.json", environmentPath, false, {}}};
  if (live) {
    for (const auto& [name, file] : inventory) {
      // The live root is the data directory, so the prefix is cut off:
      // "state/data/recipes/line/r1.json" is opened as "recipes/line/r1.json".
      sources.push_back(Source{name, name.substr(std::string_view("state/data/").size()), true, file});
    }
  } else {
    PEXO_RETURN_IF_ERROR(walkOffline(ctx, dataDir, "", liveSQLite, sources));
  }
  if (sources.size() > kMaxStateMembers) return Error(std::string(kSnapshotLimit));
  uint64_t total = 0;
  for (Source& s : sources) {
    if (!s.live) {
      // Hashing here and copying later read the file twice, which is what lets copySource notice a
      // change in between.
      PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(ctx, s.path));
      s.file = StateFile{hashed.first, hashed.second};
    }
    total += s.file.bytes;
    // Tested after each addition, so an oversized state stops the loop without hashing the
    // remaining files.
    if (total > kMaxStateTotal) return Error(std::string(kSnapshotLimit));
    manifest.files[s.name] = s.file;
  }

  // A hook for tests. All sizes and digests are recorded by now and no source has been copied, so
  // a file changed here fails its copy.
  if (beforeArchive) beforeArchive(ctx);
  PEXO_ASSIGN_OR_RETURN(std::string manifestText, json::EncodeCompact(manifest));

  const std::string pending = PendingBackupPath(config_, id);
  PEXO_ASSIGN_OR_RETURN(win::File pendingFile, createPrivateFile(pending, win::kGenericWrite));
  // Wrapped in a lambda so that every early return passes through the closing and deleting of the
  // pending file below.
  Result<manager::services::Snapshot> out = [&]() -> Result<manager::services::Snapshot> {
    database::FileSink sink(&pendingFile);
    BufferedSink buffered(sink);
    // Data runs from the tar writer through the encryption and the buffer to the file. Each layer
    // holds back data of its own, so they are finished in that same order.
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<database::EncryptedWriter> sealed,
                          database::EncryptWriter(&buffered, options_.Passphrase));
    StateTarWriter tar(*sealed);
    // The manifest is the first member, so it must be final before any source is copied; this is
    // why the digests had to be known beforehand.
    PEXO_RETURN_IF_ERROR(tar.WriteHeader("manifest.json", manifestText.size()));
    PEXO_RETURN_IF_ERROR(tar.Write(manifestText));
    for (const Source& s : sources) PEXO_RETURN_IF_ERROR(copySource(ctx, s, &liveRoot, tar));
    PEXO_RETURN_IF_ERROR(tar.Close());

    // Offline, the fingerprint after the archive runs on its own thread
    // while the file is sealed and read back; it is compared before the
    // file is published.
    const Context verifyCtx = Context::WithCancel(ctx);
    std::optional<FingerprintThread> after;
    if (live) {
      Result<std::map<std::string, StateFile>> filesAfter = liveStateFiles(ctx, liveRoot, liveSQLite);
      // The maps are compared as a whole, so an added or removed file fails the backup just as an
      // altered one does.
      if (!filesAfter.ok() || *filesAfter != inventory) return Error(std::string(kLiveFilesChanged));
      Result<config::BackendEnvironment> envAfter =
          config::loadBackendEnvironment(options_.PrivateEnvironment, config_);
      if (!envAfter.ok() || *envAfter != env) return Error(std::string(kLiveEnvironmentChanged));
    } else {
      after.emplace(verifyCtx, db);
    }

    // Still true after a failure only when verifyFileAt was the step that failed; the code after
    // the lambda uses this to choose whether to wait for the fingerprint.
    bool verifying = false;
    Result<std::string> checked = [&]() -> Result<std::string> {
      // Closing the encrypted writer can still emit data into the buffer, so the buffer is flushed
      // after it and the file after that. The handle must be closed before the read-back, because
      // it shares the file with nobody.
      PEXO_RETURN_IF_ERROR(sealed->Close());
      PEXO_RETURN_IF_ERROR(buffered.Flush());
      PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(pendingFile));
      PEXO_RETURN_IF_ERROR(pendingFile.Close());

      // The digest is computed from the file as stored, and it is the one handed to the caller for
      // later verification.
      PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(verifyCtx, pending));
      verifying = true;
      PEXO_ASSIGN_OR_RETURN(VerifiedBackup verified,
                            verifyFileAt(verifyCtx, id, hashed.second, 1, pending, workspace));
      verifying = false;
      PEXO_RETURN_IF_ERROR(removeAll(verified.scratch));
      return hashed.second;
    }();
    if (after) {
      // A failed read-back may come from a database that changed under the
      // export: the fingerprint is awaited to tell so.
      if (!checked.ok() && !verifying) after->Cancel();
      Result<std::vector<database::TableDigest>> fingerprint = after->Wait();
      // As with the first fingerprint, its own failure cancelled the read-back, so its error takes
      // precedence over `checked`.
      if (after->FailedFirst()) return fingerprint.status();
      if (fingerprint.ok() && !database::Compare(tables, *fingerprint).ok()) {
        return Error(std::string(kDatabaseChanged));
      }
      // `checked` comes before the fingerprint's status, because a fingerprint cancelled above
      // fails merely as a consequence.
      PEXO_RETURN_IF_ERROR(checked.status());
      PEXO_RETURN_IF_ERROR(fingerprint.status());
    }
    PEXO_RETURN_IF_ERROR(checked.status());

    // The last step that can fail: the backup gets its final name only after the read-back and all
    // comparisons have passed.
    PEXO_RETURN_IF_ERROR(config::publishDirectory(
        pending, winpath::Join(config::StateBackupsDir(config_), id + std::string(kBackupSuffix))));
    return manager::services::Snapshot{id, *checked, 1};
  }();
  // An early return may leave the handle open, and as it shares the file with nobody it has to be
  // closed before the delete.
  if (pendingFile.valid()) (void)pendingFile.Close();
  if (!out.ok()) (void)win::DeleteFile(pending);
  return out;
}

Result<DatabaseProviderRecord> decodeDatabaseProviderRecord(std::string_view bytes, const config::Config& config) {
  DatabaseProviderRecord record;
  // Set to 0 so that a record without the field is rejected, whatever default the type has.
  record.formatVersion = 0;
  // The record must also name this very project and profile; one copied from another installation
  // is invalid.
  if (!json::strictJSON(bytes, record).ok() || record.formatVersion != 1 || record.projectId != config.projectId ||
      record.profileId != config.profileId || record.provider != "mysql") {
    return Error(std::string(kDatabaseProviderInvalid));
  }
  return record;
}

Result<std::optional<DatabaseProviderRecord>> readDatabaseProviderRecord(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(
      std::optional<std::string> bytes,
      config::readOptionalFile(winpath::Join(config::StateDataDir(config), kDatabaseProviderRecord),
                               kDatabaseProviderLimit));
  // No file is a normal state and gives an empty optional; a file that is present but does not
  // decode is an error.
  if (!bytes) return std::optional<DatabaseProviderRecord>();
  PEXO_ASSIGN_OR_RETURN(DatabaseProviderRecord record, decodeDatabaseProviderRecord(*bytes, config));
  return std::optional<DatabaseProviderRecord>(std::move(record));
}

}  // namespace pexo::manager::state
