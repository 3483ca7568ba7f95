/*
 * Supplies the low-level pieces under the object store: directory handles, an ordered tree walk,
 * spool files and a copy that hashes. A spool gets a random name and a lock on one far byte, is
 * filled, sealed and reopened for a hard link, and its destructor deletes the name. That lock byte
 * ties Spool to RemoveDeadSpools, which treats a spool whose byte it can lock as abandoned.
 * Sealing ends the lock, so from then on the caller's store lock has to keep such a cleanup away.
 */
#include "core/presentation/store_internal.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "core/presentation/store.h"

namespace pexo::presentation::internal {
namespace {

// Offset of the owner's lock byte: far beyond any object, so reads of the
// content never meet it.
constexpr uint64_t kOwnerLockOffset = uint64_t{1} << 40;
constexpr size_t kCopyBuffer = 1 << 20;

}  // namespace

Result<std::string> RandomText() {
  // Only 16 bytes are random. The 17th stays zero so that raw[byte + 1] is valid for the last
  // character, where bit is 125 and byte is 15.
  unsigned char raw[17] = {};
  if (RAND_bytes(raw, 16) != 1) return Error("random spool name unavailable");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  for (int bit = 0; out.size() < 26; bit += 5) {
    int byte = bit / 8;
    int shift = bit % 8;
    // Takes five bits from a 16-bit window. At bit 5 the shift right is 6, which joins the low
    // three bits of raw[0] to the top two of raw[1].
    unsigned v = (static_cast<unsigned>(raw[byte]) << 8 | raw[byte + 1]) >> (11 - shift);
    out.push_back(kAlphabet[v & 31]);
  }
  return out;
}

Result<win::File> OpenDirectory(std::string_view path) {
  // Backup semantics are what lets CreateFile open a directory at all; the reparse flag opens a
  // link itself instead of its target.
  return win::CreateFile(path, win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes | win::kSynchronize,
                         win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                         win::kOpenExisting, win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
}

Result<win::File> OpenDirectoryBeneath(const win::File& root, std::string_view name) {
  win::NtCreateOptions o;
  o.desired_access = win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes | win::kSynchronize;
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  o.disposition = win::kFileOpen;
  o.create_options = win::kFileDirectoryFile | win::kFileOpenReparsePointOption;
  return win::NtCreateFile(&root, name, o);
}

namespace {

Status WalkBelow(const std::string& dir, const std::string& rel, const Visitor& visit) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
  // Sorting makes the order of visits, and so the first error reported, independent of the order
  // the file system lists names in.
  std::sort(entries.begin(), entries.end(),
            [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  for (const win::DirEntry& e : entries) {
    std::string path = winpath::Join(dir, e.name);
    std::string child = rel.empty() ? e.name : rel + "\\" + e.name;
    PEXO_RETURN_IF_ERROR(visit(path, child, e.stat));
    if (e.stat.IsDir()) PEXO_RETURN_IF_ERROR(WalkBelow(path, child, visit));
  }
  return Status();
}

}  // namespace

Status WalkTree(std::string_view dir, const Visitor& visit) {
  // Lstat does not follow a link, so a link given as `dir` is visited but not entered.
  PEXO_ASSIGN_OR_RETURN(win::FileStat top, win::Lstat(dir));
  PEXO_RETURN_IF_ERROR(visit(std::string(dir), "", top));
  if (!top.IsDir()) return Status();
  return WalkBelow(std::string(dir), "", visit);
}

// The spool keeps a pointer to `incoming`, which must therefore outlive it. Write sharing is
// withheld, so no second writer can open the file.
Result<Spool> Spool::Create(const win::File& incoming, std::string_view prefix, bool readable) {
  PEXO_ASSIGN_OR_RETURN(std::string suffix, RandomText());
  Spool s;
  s.name_ = std::string(prefix) + suffix;
  win::NtCreateOptions o;
  o.desired_access = win::kGenericWrite | (readable ? win::kGenericRead : 0) | win::kSynchronize;
  o.share_access = win::kFileShareRead | win::kFileShareDelete;
  o.disposition = win::kFileCreate;
  o.create_options = win::kFileNonDirectoryFile;
  PEXO_ASSIGN_OR_RETURN(s.file_, win::NtCreateFile(&incoming, s.name_, o));
  // Set only once the file exists: if creation fails, for example on a name already taken, the
  // destructor must not delete another spool's file.
  s.incoming_ = &incoming;
  Status locked = win::LockFileEx(s.file_, win::kLockfileExclusiveLock | win::kLockfileFailImmediately,
                                  kOwnerLockOffset, 1);
  if (!locked.ok()) return locked;  // the destructor removes the name
  return s;
}

Status Spool::Seal() {
  // Flushing and the mode change both need the open handle, so closing comes last. After an error
  // the destructor still closes and deletes.
  PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(file_));
  PEXO_RETURN_IF_ERROR(win::Fchmod(file_, 0444));
  return file_.Close();
}

Result<win::File> Spool::OpenForLink() const {
  win::NtCreateOptions o;
  o.desired_access = win::kFileReadAttributes | win::kSynchronize;
  o.share_access = win::kFileShareRead | win::kFileShareDelete;
  o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
  return win::NtCreateFile(incoming_, name_, o);
}

// A default or moved-from spool has no directory and does nothing. Otherwise only this name goes;
// an object hard-linked to the file keeps its content. The read-only flag set by Seal must be
// ignored for the delete to work.
Spool::~Spool() {
  if (incoming_ == nullptr) return;
  // The name goes first, while the owner's lock still marks it as live.
  (void)win::DeleteFileAt(*incoming_, name_, win::kDispositionIgnoreReadonly);
  if (file_.valid()) (void)file_.Close();
}

Status RemoveDeadSpools(const Context& ctx, const win::File& incoming) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectoryByHandle(incoming));
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (!e.stat.IsRegular() || !SpoolName(e.name)) continue;
    win::NtCreateOptions o;
    o.desired_access = win::kGenericRead | win::kSynchronize;
    // A live owner has the file open for writing, so without write sharing this open would fail
    // before the lock could be probed.
    o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
    o.disposition = win::kFileOpen;
    o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
    Result<win::File> f = win::NtCreateFile(&incoming, e.name, o);
    if (!f.ok()) {
      // The spool vanished after the listing, or someone holds it without sharing; neither is an
      // error here.
      if (IsNotFound(f.status()) || IsWin32(f.status(), win32::kSharingViolation)) continue;
      return f.status();
    }
    Status probe = win::LockFileEx(*f, win::kLockfileExclusiveLock | win::kLockfileFailImmediately, kOwnerLockOffset, 1);
    (void)f->Close();
    if (IsWin32(probe, win32::kLockViolation)) continue;  // its owner is alive
    PEXO_RETURN_IF_ERROR(probe);
    Status removed = win::DeleteFileAt(incoming, e.name, win::kDispositionIgnoreReadonly);
    if (!removed.ok() && !IsNotFound(removed)) return removed;
  }
  return Status();
}

std::function<void(std::string_view path)>& BeforeObjectOpen() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

Result<int64_t> CopyHashing(archive::Reader& r, const win::File& f, int64_t limit, std::string* hex) {
  std::vector<char> buf(kCopyBuffer);
  Sha256 sha;
  int64_t total = 0;
  while (total < limit) {
    // A limit of 2.5 MiB is read as at most 1, 1 and 0.5 MiB. Bytes beyond the limit stay unread,
    // so a caller that must notice an overlong stream needs a limit above the expected size.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    PEXO_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), want));
    if (n == 0) break;
    sha.Update(buf.data(), n);
    PEXO_RETURN_IF_ERROR(win::WriteFile(f, buf.data(), n).status());
    total += static_cast<int64_t>(n);
  }
  *hex = sha.HexDigest();
  return total;
}

}  // namespace pexo::presentation::internal
