// Reading a backup back in full: decryption, the strict tar, every member
// against the manifest, the archived environment and OPC UA identity, and
// the database imported into a scratch database.
#include <algorithm>
#include <set>

#include "core/base/uuid.h"
#include "core/database/archive_file.h"
#include "core/database/archive_reader.h"
#include "core/database/container.h"
#include "core/database/import.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/opcua_identity.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/state_tar.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {
namespace {

// Archive names use "/", Windows paths use "\": "state/data/a" becomes "state\data\a".
std::string ntName(std::string_view member) {
  std::string out(member);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Turns the first 8 bytes of a random UUID into 16 lowercase hex digits, high half first, so byte
// 0xa7 gives "a7".
Result<std::string> randomSuffix() {
  PEXO_ASSIGN_OR_RETURN(Uuid u, Uuid::NewRandom());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[u.bytes()[i] >> 4]);
    out.push_back(kHex[u.bytes()[i] & 15]);
  }
  return out;
}

// Creates a new directory under the parent and never adopts an existing one. Only a name already
// taken leads to another attempt, at most eight in all; another error, such as a missing parent,
// is returned at once.
Result<std::string> makeScratch(std::string_view parent) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    PEXO_ASSIGN_OR_RETURN(std::string suffix, randomSuffix());
    const std::string dir = winpath::Join(parent, std::string(kScratchPrefix) + suffix);
    Status made = win::CreateDirectory(dir, nullptr);
    if (made.ok()) made = win::Chmod(dir, 0700);
    if (made.ok()) return dir;
    if (!IsWin32(made, win32::kAlreadyExists) && !IsWin32(made, win32::kFileExists)) return made;
  }
  return Error("could not create a unique state scratch directory");
}

// Reads a member through the tar reader into `path`, hashing it on the way.
Status extractMember(StateTarReader& tar, const std::string& path, uint64_t size, const std::string& sha256) {
  // Member names may contain directories, so the parents are made first.
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(winpath::Dir(path), 0700));
  // The hash is taken from the bytes as they pass to the file, which avoids a second read. The
  // digest is therefore known only after the file is written; on a mismatch the caller removes the
  // whole scratch directory.
  archive::HashingReader hashing(tar);
  PEXO_RETURN_IF_ERROR(config::writeNewFile(path, hashing, static_cast<int64_t>(size), 0600));
  if (hashing.HexDigest() != sha256) return Error(std::string(kMemberChecksum));
  return Status();
}

// The manifest member, whole: first, regular, 1 byte .. 1 MiB.
Result<std::string> manifestMember(StateTarReader& tar) {
  PEXO_ASSIGN_OR_RETURN(std::optional<StateTarMember> m, tar.Next());
  // The size is bounded here, before it is used to allocate the buffer below.
  if (!m || m->name != "manifest.json" || !m->Regular() || !m->linkName.empty() || m->size < 1 ||
      m->size > (1 << 20)) {
    return Error(std::string(kMetadataFirst));
  }
  std::string data(static_cast<size_t>(m->size), '\0');
  PEXO_ASSIGN_OR_RETURN(bool got, archive::ReadFull(tar, data.data(), data.size()));
  if (!got) return archive::UnexpectedEof();
  return data;
}

}  // namespace

// Accepts exactly 64 lowercase hex digits. Digests are compared as text, so an uppercase spelling
// of the same value must be refused here and not show up later as a mismatch.
bool validDigestText(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Imports the extracted database.gz into a new SQLite file in the scratch directory and compares
// the fingerprints of its tables with the expected ones. The caller must have extracted
// database.gz there already. The imported copy is deleted whatever the result.
Status verifyStateDatabase(const Context& ctx, std::string_view scratch,
                           const std::vector<database::TableDigest>& expected) {
  const std::string path = winpath::Join(scratch, kVerifiedDatabase);
  // SQLite may leave "-wal" and "-shm" files beside the database. Some of the three may not exist,
  // so the results are ignored.
  auto cleanup = [&] {
    for (std::string_view suffix : {"", "-wal", "-shm"}) (void)win::DeleteFile(path + std::string(suffix));
  };
  // It must not exist: a leftover of another run is never reused.
  if (Result<win::FileStat> st = win::Lstat(path); st.ok() || !IsNotFound(st.status())) {
    // Only "not found" lets the work go on. An existing file or a failed lookup returns without
    // the cleanup, so a file this call did not create is left as it was.
    return st.ok() ? Error("scratch database already exists") : st.status();
  }
  Result<database::Handle> db = database::OpenSQLite(ctx, path, true);
  if (!db.ok()) {
    cleanup();
    return db.status();
  }
  // Wrapped in a lambda so that each early return still passes through the close and the cleanup
  // below.
  Status result = [&]() -> Status {
    // A throw-away copy removed on every way out: nothing is gained by
    // syncing it to disk or by a journal (a failed import is discarded
    // whole, and without a write-ahead log no page is written twice), and a
    // larger cache keeps the import off the disk.
    PEXO_RETURN_IF_ERROR(
        db->Exec(ctx, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA cache_size=-16384").status());
    // The tables must exist before rows can be imported into them.
    PEXO_RETURN_IF_ERROR(database::Migrate(ctx, *db));
    PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(winpath::Join(scratch, "database.gz"), win::kFileReadData,
                                                       win::kFileShareRead, nullptr, win::kOpenExisting,
                                                       win::kFileFlagOpenReparsePoint));
    database::FileSource source(&f);
    // Passes the reads through the context, so a cancelled run can stop in the middle of the
    // import.
    archive::ContextReader checked(ctx, source);
    Status imported = database::Import(ctx, *db, &checked, database::ImportOptions{});
    (void)f.Close();
    PEXO_RETURN_IF_ERROR(imported);
    // Computed from the rows now in the database, so this tests what a restore would produce and
    // not just the archive's bytes.
    PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> actual, database::Fingerprint(ctx, *db));
    return database::Compare(expected, actual);
  }();
  // Closed before the cleanup, because Windows will not delete a file that SQLite still holds
  // open.
  db->Close();
  cleanup();
  return result;
}

Result<VerifiedBackup> SQLiteState::verify(const Context& ctx, std::string_view id, std::string_view sha256,
                                           int64_t schemaVersion) {
  // The id goes into the path untested; verifyFileAt checks that it is a UUID before the file is
  // opened.
  const std::string path =
      winpath::Join(config::StateBackupsDir(config_), std::string(id) + std::string(kBackupSuffix));
  return verifyFile(ctx, id, sha256, schemaVersion, path);
}

Status SQLiteState::VerifyBackup(const Context& ctx, std::string_view id, std::string_view sha256,
                                 int64_t schemaVersion) {
  PEXO_ASSIGN_OR_RETURN(VerifiedBackup verified, verify(ctx, id, sha256, schemaVersion));
  // A successful verification leaves its scratch directory to the caller. Nothing here needs the
  // extracted files, so it is removed; after a failure it is already gone.
  return removeAll(verified.scratch);
}

Result<VerifiedBackup> SQLiteState::verifyFile(const Context& ctx, std::string_view id, std::string_view sha256,
                                               int64_t schemaVersion, std::string_view path) {
  return verifyFileAt(ctx, id, sha256, schemaVersion, path, config::StateCacheDir(config_));
}

// Verifies one backup file from the outside in: file hash, decryption, manifest, members,
// environment, identity, database. On success the returned scratch directory holds the extracted
// members and belongs to the caller, who must remove it. On failure it is deleted here. The
// decrypted temporary file is removed in both cases.
Result<VerifiedBackup> SQLiteState::verifyFileAt(const Context& ctx, std::string_view id, std::string_view sha256,
                                                 int64_t schemaVersion, std::string_view path,
                                                 std::string_view scratchParent) {
  if (!IsUuid(id) || !validDigestText(sha256) || schemaVersion != 1) return Error(std::string(kInvalidReference));
  // The hash is compared before any decryption, so a damaged or exchanged file is refused without
  // using the passphrase.
  PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(ctx, path));
  if (hashed.second != sha256) return Error(std::string(kChecksumMismatch));

  // The plaintext, proven frame by frame, in a temporary file of its own.
  PEXO_ASSIGN_OR_RETURN(win::File backup, win::CreateFile(path, win::kFileReadData, win::kFileShareRead, nullptr,
                                                          win::kOpenExisting, win::kFileFlagOpenReparsePoint));
  // A lambda again, so the backup handle is closed whether or not decryption worked.
  Result<database::DecryptedBackup> plain = [&]() -> Result<database::DecryptedBackup> {
    database::FileSource source(&backup);
    archive::BufferedReader buffered(source, kStreamBuffer);
    archive::ContextReader checked(ctx, buffered);
    return database::DecryptToFileLimit(checked, options_.Passphrase, scratchParent, kMaxBackupPlain);
  }();
  (void)backup.Close();
  if (!plain.ok()) return plain.status();
  // Closes before deleting. Every return after this point has to run it, or the plaintext stays on
  // disk.
  auto dropPlain = [&] {
    (void)plain->file.Close();
    (void)win::DeleteFile(plain->path);
  };

  Result<std::string> scratch = makeScratch(scratchParent);
  if (!scratch.ok()) {
    dropPlain();
    return scratch.status();
  }
  // The tar input reads from the decrypted file's handle. Being local to this lambda, it is gone
  // before dropPlain closes that handle.
  Result<VerifiedBackup> out = [&]() -> Result<VerifiedBackup> {
    database::FileSource source(&plain->file);
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<StateTarInput> in,
                          openStateTar(ctx, source, kMaxBackupPlain, kMaxBackupPlain));
    // Has to come first: the manifest supplies the names, sizes and digests that the loop below
    // holds the other members to.
    PEXO_ASSIGN_OR_RETURN(std::string manifestBytes, manifestMember(in->tar()));
    VerifiedBackup v;
    v.scratch = *scratch;
    PEXO_RETURN_IF_ERROR(json::strictJSON(manifestBytes, v.manifest));
    StateManifest& m = v.manifest;
    // The manifest must name this project, profile and snapshot, so a backup stored under another
    // id is refused even if its hash matches. At least two files are required because the database
    // and the private environment are both mandatory.
    if (m.formatVersion != 2 || m.kind != kStateKind || m.projectId != config_.projectId ||
        m.profileId != config_.profileId || m.snapshotId != id || m.schemaVersion != 1 ||
        !database::ValidateDigests(m.tables).ok() || m.files.size() < 2 || m.files.size() > kMaxStateMembers) {
      return Error(std::string(kScopeMismatch));
    }
    std::set<std::string> seen;
    uint64_t total = 0;
    for (;;) {
      PEXO_ASSIGN_OR_RETURN(std::optional<StateTarMember> member, in->tar().Next());
      if (!member) break;
      // A member is extracted only if the manifest lists it, it has not appeared before, and its
      // type and size agree. The lookup is tested first because the later conditions read through
      // the iterator.
      auto entry = m.files.find(member->name);
      if (entry == m.files.end() || seen.count(member->name) != 0 || !validStateName(member->name) ||
          !member->Regular() || !member->linkName.empty() || member->size != entry->second.bytes ||
          member->size > kMaxStateMember || !validDigestText(entry->second.sha256)) {
        return Error(std::string(kUnsafeMember));
      }
      // Counted from the declared size before extraction, so the member that would cross the total
      // limit is not written.
      total += member->size;
      if (total > kMaxStateTotal) return Error(std::string(kArchiveLimit));
      PEXO_RETURN_IF_ERROR(extractMember(in->tar(), winpath::Join(*scratch, ntName(member->name)), member->size,
                                         entry->second.sha256));
      seen.insert(member->name);
    }
    // Each name in seen is listed in the manifest and counted once, so equal counts mean equal
    // sets. With three files listed and two archived, 2 != 3 reports the snapshot as incomplete.
    if (seen.size() != m.files.size() || seen.count("database.gz") == 0 ||
        seen.count("private-environment.json") == 0) {
      return Error(std::string(kIncompleteSnapshot));
    }
    // Reading members stops at the end marker; this judges what comes after it, and must pass
    // before the extracted files are used.
    PEXO_RETURN_IF_ERROR(in->Finish());
    in->Close();

    config::BackendEnvironment archived;
    PEXO_RETURN_IF_ERROR(config::readBoundedJSON(winpath::Join(*scratch, "private-environment.json"),
                                                 kMaxArchivedEnvironment, archived));
    PEXO_RETURN_IF_ERROR(config::validateBackendEnvironment(archived));
    // A manifest that names no provider counts as sqlite. The result must also match the provider
    // derived from the archived environment, so the two cannot disagree about where the state
    // lives.
    const std::string provider = m.storageProvider.empty() ? "sqlite" : m.storageProvider;
    if ((provider != "sqlite" && provider != "mysql") || provider != stateProvider(archived)) {
      return Error(std::string(kProviderDiffers));
    }
    PEXO_RETURN_IF_ERROR(VerifyClientIdentity(winpath::Join(*scratch, "state\\data\\opcua-pki")).status());

    // The import reads database.gz to its end through the strict archive
    // reader, with the same limits as a read-through would; a separate pass
    // before it would only read the same bytes twice.
    PEXO_RETURN_IF_ERROR(verifyStateDatabase(ctx, *scratch, m.tables));
    return v;
  }();
  dropPlain();
  // The scratch directory outlives this call only on success, when its path is returned in the
  // result.
  if (!out.ok()) (void)removeAll(*scratch);
  return out;
}

}  // namespace pexo::manager::state
