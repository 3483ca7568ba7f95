/*
 * Keeps presentation objects in files named by their SHA-256 and builds release trees from them.
 * Put spools a stream into the incoming directory and hard-links it into the objects directory
 * once size and digest match; assemble copies checked objects into a new staging directory. Both
 * hold the store lock while they clear dead spools and then reserve quota, in that order. Check
 * and Missing take no lock and rely on verifyObject, which hashes the file it opens.
 */
#include "core/presentation/store.h"

#include <set>
#include <utility>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "core/presentation/plain_directory.h"
#include "core/presentation/store_internal.h"

namespace pexo::presentation {

using internal::FileSource;
using internal::Spool;

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(25);

Status BoundedObject() { return Error("bounded presentation object required"); }

// Removes a staging tree (files may be read-only).
void RemoveTree(const std::string& dir) {
  // Entries are collected first and deleted in reverse, so that a directory is emptied before its
  // own removal. This relies on the walk naming a directory ahead of its contents. Failures are
  // ignored, because the caller is already returning an error.
  std::vector<std::pair<std::string, bool>> found;
  (void)internal::WalkTree(dir, [&](const std::string& path, const std::string&, const win::FileStat& st) {
    found.emplace_back(path, st.IsDir());
    return Status();
  });
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (it->second) {
      (void)win::RemoveDirectory(it->first);
    } else {
      (void)win::Chmod(it->first, 0600);
      (void)win::DeleteFile(it->first);
    }
  }
}

}  // namespace

bool SpoolName(std::string_view name) {
  return name.starts_with(kObjectSpool) || name.starts_with(kDeltaSpool) || name.starts_with(kReconstructedSpool);
}

Result<Store> NewStore(std::string_view root, int64_t quota) {
  std::string clean = winpath::Clean(root);
  if (!winpath::IsAbs(root) || clean != root || winpath::Dir(clean) == clean || quota < 1 ||
      quota > kMaxStoreBytes) {
    return Error("absolute bounded presentation object store required");
  }
  // Climbs to the nearest existing ancestor, so that it can be checked before anything is created
  // beneath it. The missing list is filled deepest first: for C:\A\B\C with only C:\A present it
  // holds C:\A\B\C, then C:\A\B, and is therefore created in reverse.
  std::string existing = clean;
  std::vector<std::string> missing;
  while (true) {
    Result<win::FileStat> st = win::Lstat(existing);
    if (st.ok()) break;
    if (!IsNotFound(st.status())) return st.status();
    std::string parent = winpath::Dir(existing);
    if (parent == existing) return st.status();
    missing.push_back(existing);
    existing = parent;
  }
  PEXO_RETURN_IF_ERROR(plainDirectory(existing));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Status made = win::CreateDirectory(*it, nullptr);
    // Another process may have made it in the meantime; the plain directory check after the loop
    // judges the final path.
    if (!made.ok() && !IsWin32(made, win32::kAlreadyExists)) return made;
  }
  PEXO_RETURN_IF_ERROR(plainDirectory(clean));
  for (std::string_view sub : {kObjectsDir, kIncomingDir, kReleasesDir}) {
    std::string dir = winpath::Join(clean, sub);
    Status made = win::CreateDirectory(dir, nullptr);
    if (!made.ok() && !IsWin32(made, win32::kAlreadyExists)) return made;
    PEXO_RETURN_IF_ERROR(plainDirectory(dir));
  }
  return Store(clean, quota);
}

Result<StoreLock> Store::lock(const Context& ctx) const {
  PEXO_ASSIGN_OR_RETURN(win::File root, internal::OpenDirectory(root_));
  {
    win::NtCreateOptions o;
    o.desired_access = win::kFileReadAttributes | win::kSynchronize;
    o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
    o.create_options = win::kFileOpenReparsePointOption;
    // Looks at the lock name without following a link, so that a directory or reparse point there
    // gets its own refusal. Absence is fine, as the open below creates the file.
    Result<win::File> f = win::NtCreateFile(&root, kLockName, o);
    if (f.ok()) {
      Result<win::FileInformation> info = win::GetFileInformationByHandle(*f);
      (void)f->Close();
      if (!info.ok() || info->IsDirectory() || info->IsReparsePoint()) {
        return Error("regular presentation store lock required");
      }
    } else if (!IsNotFound(f.status())) {
      return Error("regular presentation store lock required");
    }
  }
  win::NtCreateOptions o;
  o.desired_access = win::kGenericRead | win::kGenericWrite | win::kSynchronize;
  // Deletion is not shared, so the lock file cannot be removed or renamed while a holder or waiter
  // has it open, and all of them lock the same file.
  o.share_access = win::kFileShareRead | win::kFileShareWrite;
  o.disposition = win::kFileOpenIf;
  o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
  PEXO_ASSIGN_OR_RETURN(win::File file, win::NtCreateFile(&root, kLockName, o));
  while (true) {
    // Fails at once instead of blocking, so the wait happens in ctx.Sleep, whose error ends the
    // loop.
    Status locked = win::LockFileEx(file, win::kLockfileExclusiveLock | win::kLockfileFailImmediately, 0, 1);
    if (locked.ok()) return StoreLock(std::move(root), std::move(file));
    if (!IsWin32(locked, win32::kLockViolation)) return locked;
    PEXO_RETURN_IF_ERROR(ctx.Sleep(kLockPoll));
  }
}

// Tests whether extra more bytes fit. It records nothing, so the answer holds only while the
// caller keeps the store lock, as Put and assemble do.
Status Store::reserve(int64_t extra) const {
  size_t entries = 0;
  int64_t total = 0;
  // A file with two names (an object and the spool it was linked from)
  // counts once.
  std::set<std::pair<uint32_t, uint64_t>> counted;
  for (std::string_view sub : {kObjectsDir, kIncomingDir, kReleasesDir}) {
    std::string dir = winpath::Join(root_, sub);
    PEXO_RETURN_IF_ERROR(plainDirectory(dir));
    bool in_objects = sub == kObjectsDir;
    PEXO_RETURN_IF_ERROR(internal::WalkTree(dir, [&](const std::string&, const std::string& rel,
                                                     const win::FileStat& st) -> Status {
      if (++entries > kMaxStoreEntries) return Error("presentation store entry limit exceeded");
      if (st.IsLink() || (!st.IsDir() && !st.IsRegular())) return Error("unexpected presentation store content");
      // rel is empty for the objects directory itself. Whatever lies below it must be a regular
      // file named by a digest, so subdirectories are refused.
      if (in_objects && !rel.empty() && (!st.IsRegular() || !IsDigest(rel))) {
        return Error("unexpected presentation object name");
      }
      if (st.IsRegular() && counted.emplace(st.volume_serial, st.file_index).second) {
        total += static_cast<int64_t>(st.size);
        if (total > max_bytes_ || total > max_bytes_ - extra) return Error("presentation store quota exceeded");
      }
      return Status();
    }));
  }
  // Needed even after the walk, which tests the quota only when it meets a file: in an empty store
  // with quota 100, a request for 120 is refused here. Subtracting from the quota avoids the
  // overflow that total + extra could have.
  if (extra < 0 || extra > max_bytes_ || max_bytes_ - extra < total) return Error("presentation store quota exceeded");
  return Status();
}

// The digest test comes before the join, so a separator or .. cannot get into the path. The object
// need not exist.
Result<std::string> Store::object(std::string_view digest) const {
  if (!IsDigest(digest)) return Error("exact object SHA256 required");
  std::string dir = winpath::Join(root_, kObjectsDir);
  PEXO_RETURN_IF_ERROR(plainDirectory(dir));
  return winpath::Join(dir, digest);
}

Status verifyObject(const Context& ctx, std::string_view path, std::string_view digest, int64_t size) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // The status of a missing file is returned as it is, so that Missing and Put can tell absence
  // from damage.
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  if (!st.IsRegular() || st.IsLink() || static_cast<int64_t>(st.size) != size) {
    return Error("presentation object is not an exact regular file");
  }
  if (internal::BeforeObjectOpen()) internal::BeforeObjectOpen()(path);
  // Writing is not shared, so no other handle can have the file open for writing while it is
  // hashed.
  Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead | win::kFileShareDelete, nullptr,
                                        win::kOpenExisting, win::kFileFlagOpenReparsePoint);
  if (!f.ok()) return Wrap(f.status(), "presentation object changed while opening");
  Result<win::FileInformation> info = win::GetFileInformationByHandle(*f);
  // The handle must refer to the file that Lstat saw, so a swap between the two calls is noticed.
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->volume_serial != st.volume_serial ||
      info->file_index != st.file_index) {
    return Error("presentation object changed while opening");
  }
  FileSource source(*f);
  archive::ContextReader reader(ctx, source);
  // One byte beyond the size is enough to notice a file that has grown: with size 10, a 12-byte
  // file gives count 11 and fails.
  archive::LimitReader limited(reader, size + 1);
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  int64_t count = 0;
  while (true) {
    PEXO_ASSIGN_OR_RETURN(size_t n, limited.Read(buf.data(), buf.size()));
    if (n == 0) break;
    sha.Update(buf.data(), n);
    count += static_cast<int64_t>(n);
  }
  if (count != size || sha.HexDigest() != digest) return Error("presentation object checksum mismatch");
  return Status();
}

Status Store::Check(const Context& ctx, const Artifact& artifact) const {
  if (artifact.bytes < 1 || artifact.bytes > kMaxArtifactBytes) return BoundedObject();
  PEXO_ASSIGN_OR_RETURN(std::string path, object(artifact.sha256));
  return verifyObject(ctx, path, artifact.sha256, artifact.bytes);
}

Result<std::vector<Artifact>> Store::Missing(const Context& ctx, const Manifest& manifest) const {
  PEXO_RETURN_IF_ERROR(manifest.Validate(manifest.identity));
  std::set<std::string_view> seen;
  std::vector<Artifact> out;
  for (const Artifact& a : manifest.artifacts) {
    // Paths that share a digest share one object, so it is checked and listed once.
    if (!seen.insert(a.sha256).second) continue;
    Status st = Check(ctx, a);
    if (IsNotFound(st)) {
      out.push_back(a);
    } else if (!st.ok()) {
      // A damaged object is an error, not a missing one, so it is not listed for delivery.
      return st;
    }
  }
  return out;
}

Result<bool> Store::Put(const Context& ctx, archive::Reader* stream, const Artifact& artifact) const {
  if (artifact.bytes < 1 || artifact.bytes > kMaxArtifactBytes || stream == nullptr) return BoundedObject();
  PEXO_ASSIGN_OR_RETURN(StoreLock held, lock(ctx));
  PEXO_ASSIGN_OR_RETURN(std::string path, object(artifact.sha256));
  Status present = verifyObject(ctx, path, artifact.sha256, artifact.bytes);
  // False means the object was already there; the stream has not been read.
  if (present.ok()) return false;
  if (!IsNotFound(present)) return present;
  PEXO_RETURN_IF_ERROR(plainDirectory(winpath::Join(root_, kIncomingDir)));
  PEXO_ASSIGN_OR_RETURN(win::File incoming, internal::OpenDirectoryBeneath(held.root(), kIncomingDir));
  PEXO_RETURN_IF_ERROR(internal::RemoveDeadSpools(ctx, incoming));
  // Comes after the removal of dead spools, whose bytes would otherwise count against the quota.
  PEXO_RETURN_IF_ERROR(reserve(artifact.bytes));
  PEXO_ASSIGN_OR_RETURN(Spool spool, Spool::Create(incoming, kObjectSpool, false));
  archive::ContextReader reader(ctx, *stream);
  std::string digest;
  PEXO_ASSIGN_OR_RETURN(int64_t count, internal::CopyHashing(reader, spool.file(), artifact.bytes + 1, &digest));
  // Nothing has been linked into the objects directory yet, so a wrong stream cannot appear there
  // under the promised digest.
  if (count != artifact.bytes || digest != artifact.sha256) {
    return Error("received presentation object size/checksum mismatch");
  }
  PEXO_RETURN_IF_ERROR(spool.Seal());
  PEXO_ASSIGN_OR_RETURN(win::File sealed, spool.OpenForLink());
  PEXO_ASSIGN_OR_RETURN(win::File objects, internal::OpenDirectoryBeneath(held.root(), kObjectsDir));
  Status linked = win::CreateHardLinkAt(sealed, objects, artifact.sha256);
  // The name can appear after the first check; the file there is verified and kept, and the spool
  // is not linked.
  if (IsWin32(linked, win32::kAlreadyExists)) {
    Status existing = verifyObject(ctx, path, artifact.sha256, artifact.bytes);
    if (!existing.ok()) return existing;
    return false;
  }
  PEXO_RETURN_IF_ERROR(linked);
  PEXO_RETURN_IF_ERROR(verifyObject(ctx, path, artifact.sha256, artifact.bytes));
  return true;
}

Result<std::string> Store::assemble(const Context& ctx, std::string_view parent, bool owner_private,
                                    const Manifest& manifest) const {
  PEXO_RETURN_IF_ERROR(manifest.Validate(manifest.identity));
  if (!winpath::IsAbs(parent) || winpath::Clean(parent) != parent) {
    return Error("absolute plain presentation staging parent required");
  }
  PEXO_RETURN_IF_ERROR(plainDirectory(parent));
  if (owner_private) {
    PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(parent));
    if ((st.mode & 0777) != 0700) return Error("owner-private presentation staging parent required");
  }
  PEXO_ASSIGN_OR_RETURN(StoreLock held, lock(ctx));
  PEXO_ASSIGN_OR_RETURN(win::File incoming, internal::OpenDirectoryBeneath(held.root(), kIncomingDir));
  PEXO_RETURN_IF_ERROR(internal::RemoveDeadSpools(ctx, incoming));
  int64_t sum = 0;
  // Artifacts that share a digest count separately, since each path gets its own copy.
  for (const Artifact& a : manifest.artifacts) sum += a.bytes;
  PEXO_RETURN_IF_ERROR(reserve(sum));
  PEXO_ASSIGN_OR_RETURN(std::string suffix, internal::RandomText());
  std::string stage = winpath::Join(parent, std::string(kStagePrefix) + suffix);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(stage, nullptr));
  // Inside this lambda the macros return from it and not from assemble, so each failure passes
  // through the cleanup below.
  Status built = [&]() -> Status {
    for (const Artifact& a : manifest.artifacts) {
      PEXO_RETURN_IF_ERROR(Check(ctx, a));
      std::string rel = a.path;
      for (char& c : rel) c = c == '/' ? '\\' : c;
      std::string target = winpath::Join(stage, rel);
      std::string dir = stage;
      // For native/lib/a.so this makes native, then native\lib. Directories left by earlier
      // artifacts are accepted.
      for (const std::string& elem : winpath::SplitElements(winpath::Dir(rel))) {
        if (elem.empty() || elem == ".") continue;
        dir = winpath::Join(dir, elem);
        Status made = win::CreateDirectory(dir, nullptr);
        if (!made.ok() && !IsWin32(made, win32::kAlreadyExists)) return made;
      }
      PEXO_ASSIGN_OR_RETURN(std::string source_path, object(a.sha256));
      PEXO_ASSIGN_OR_RETURN(win::File source, win::CreateFile(source_path, win::kGenericRead,
                                                              win::kFileShareRead | win::kFileShareDelete, nullptr,
                                                              win::kOpenExisting, win::kFileFlagOpenReparsePoint));
      // Programs get 0755 and the rest 0644: both keep the owner-write bit,
      // the only mode bit Windows has, so the new file needs nothing more.
      PEXO_ASSIGN_OR_RETURN(win::File out, win::CreateFile(target, win::kGenericWrite, 0, nullptr, win::kCreateNew,
                                                           win::kFileAttributeNormal));
      FileSource src(source);
      archive::ContextReader reader(ctx, src);
      // The digest of the copied stream is not used, because verifyObject reads the written file
      // back.
      std::string ignored;
      Result<int64_t> copied = internal::CopyHashing(reader, out, a.bytes + 1, &ignored);
      Status flushed = copied.ok() ? win::FlushFileBuffers(out) : Status();
      // Both files are closed even when the copy failed. The output must be closed before the
      // check below, because it was opened without sharing and verifyObject could not open it.
      PEXO_RETURN_IF_ERROR(Join({copied.status(), flushed, out.Close(), source.Close()}));
      Status verified = verifyObject(ctx, target, a.sha256, a.bytes);
      if (!verified.ok()) return Wrap(verified, "assembled " + a.path + ": " + verified.text());
    }
    return internal::WalkTree(stage, [](const std::string&, const std::string&, const win::FileStat&) {
      return Status();
    });
  }();
  if (!built.ok()) {
    RemoveTree(stage);
    return built;
  }
  return stage;
}

}  // namespace pexo::presentation
