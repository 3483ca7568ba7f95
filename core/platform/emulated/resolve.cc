// From Windows paths to host objects: full path names, drives, links and the
// case-insensitive walk that never leaves the host.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/base/text.h"
#include "core/platform/emulated/fs_internal.h"
#include "core/platform/winpath.h"

namespace pexo::win::emulated {
namespace {

// Turns a Windows path into an open host directory plus a name inside it, and turns host metadata
// back into Windows attributes, times and stat records. ParseWin32Path reduces a path to a drive
// and elements, filling in relative ones from the current directory shared under g_cwd_mu. Locate
// then maps the drive through VolumeFor and walks the elements; a host link on the way is read as
// text holding a Windows target, and the walk starts over from there. Attributes combine a stat
// result with bits kept in an extended attribute, and must be composed before MakeStat, which
// derives the mode from them.
constexpr std::string_view kJunctionPrefix = "winhost-junction:";
constexpr std::string_view kDirSymlinkPrefix = "winhost-symlink-dir:";
constexpr std::string_view kFileSymlinkPrefix = "winhost-symlink-file:";
// Locate allows this many restarts: the 63rd link is still followed, and the 64th ends in
// kErrorCantResolveFilename, so links that point at each other cannot loop forever.
constexpr int kMaxLinkHops = 63;
// Holds the Windows attribute bits that a host mode cannot express, as decimal text; a missing
// attribute means no bits.
constexpr const char* kAttrXattr = "user.winhost.attrs";

std::mutex g_cwd_mu;
std::string g_cwd;  // guarded by g_cwd_mu; "" until first use

// The colon is refused too, so a name such as "a.txt:s" never reaches the host. A forward slash is
// not in the set; SplitDrivePath checks it for verbatim paths.
bool IsWildOrInvalid(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == ':';
}

Status BadName(std::string_view path) { return Win32Error(win32::kInvalidName, "path " + Quote(path)); }

// The current directory, first taken from the Linux working directory when it
// lies on a drive of the host, else C:\.
std::string CurrentDirectoryLocked() {
  // Empty means not yet set, so the Linux working directory is consulted only once, unless an
  // empty path is stored later.
  if (!g_cwd.empty()) return g_cwd;
  g_cwd = "C:\\";
  auto root = HostRoot();
  char buf[4096];
  if (root.ok() && getcwd(buf, sizeof buf) != nullptr) {
    std::string cwd = buf;
    std::string drives = *root + "/drives/";
    // The size test makes sure that something follows "/drives/", so rest[0] below exists.
    if (cwd.compare(0, drives.size(), drives) == 0 && cwd.size() > drives.size()) {
      std::string rest = cwd.substr(drives.size());
      char letter = rest[0];
      if (letter >= 'A' && letter <= 'Z' && (rest.size() == 1 || rest[1] == '/')) {
        std::string win = std::string(1, letter) + ":\\" + (rest.size() > 2 ? rest.substr(2) : "");
        for (char& c : win) {
          if (c == '/') c = '\\';
        }
        g_cwd = winpath::Clean(win);
      }
    }
  }
  return g_cwd;
}

// Makes a path absolute by text alone, without touching the host file system. An empty path or one
// with an embedded NUL is refused, since a NUL would cut the name short in later C calls.
Result<std::string> FullPath(std::string_view path) {
  if (path.empty()) return Win32Error(win32::kPathNotFound, "empty path");
  if (path.find('\0') != std::string_view::npos) return BadName(path);
  std::string cwd;
  {
    // The lock covers just the copy, so the rest works on a stable snapshot even if another thread
    // changes the directory.
    std::lock_guard<std::mutex> l(g_cwd_mu);
    cwd = CurrentDirectoryLocked();
  }
  std::string_view vol = winpath::VolumeName(path);
  std::string full;
  if (winpath::IsAbs(path)) {
    full = std::string(path);
  } else if (vol.size() == 2) {
    // "C:x": relative to the current directory of that drive (the process
    // keeps one current directory; other drives start at their root).
    if (winpath::EqualFold(vol, std::string_view(cwd).substr(0, 2))) {
      full = cwd + "\\" + std::string(path.substr(2));
    } else {
      full = std::string(vol) + "\\" + std::string(path.substr(2));
    }
  } else if (!path.empty() && winpath::IsSeparator(path[0])) {
    // A rooted path such as "\x" has no drive of its own and takes the first two characters of the
    // current directory, giving "C:\x".
    full = cwd.substr(0, 2) + std::string(path);
  } else {
    full = cwd + "\\" + std::string(path);
  }
  // Noted before cleaning, because a trailing separator decides whether the last element keeps its
  // trailing dots and spaces.
  bool trailing_sep = winpath::IsSeparator(full.back());
  std::string cleaned = winpath::Clean(full);
  if (!trailing_sep) {
    // The last element loses its trailing dots and spaces.
    size_t cut = cleaned.find_last_of('\\');
    if (cut != std::string::npos && cut + 1 < cleaned.size()) {
      std::string last = winpath::TrimTrailingDotsAndSpaces(cleaned.substr(cut + 1));
      cleaned = cleaned.substr(0, cut + 1) + last;
      // An element made only of dots and spaces trims to nothing and leaves a path that ends in a
      // separator, so it is cleaned again.
      if (last.empty()) cleaned = winpath::Clean(cleaned);
    }
  }
  return cleaned;
}

// Splits "C:\a\b" into drive C and the elements a and b; a bare "C:" or "C:\" gives no elements.
// Every element is checked here, so the host walk gets no wildcard, control character or dot name.
Result<DrivePath> SplitDrivePath(std::string_view full, bool verbatim) {
  char drive = winpath::DriveLetter(full);
  if (drive == 0 || full.size() < 2) return Win32Error(win32::kPathNotFound, "path " + Quote(full));
  if (full.size() > 2 && full[2] != '\\') return BadName(full);
  DrivePath out;
  out.drive = drive;
  std::string_view rest = full.substr(2);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    if (e.empty()) {
      // The first separator yields an empty element at i == 0, which is allowed. In a verbatim
      // path a doubled separator is an error, while in other paths it is skipped; a single
      // trailing one ends the loop before this test.
      if (verbatim && i != 0 && j != rest.size()) return BadName(full);
    } else {
      // Dot names must be resolved on the text beforehand. One that is still here, as in a
      // verbatim path, would make the host walk climb out of its directory.
      if (e == "." || e == "..") return BadName(full);
      for (unsigned char c : e) {
        if (IsWildOrInvalid(c) || (verbatim && c == '/')) return BadName(full);
      }
      out.elems.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

// parent_win carries no trailing separator, not even for a drive root, where it is "C:"; the
// separator is therefore added here.
std::string Located::WindowsPath() const {
  if (is_root) return std::string(1, volume.letter) + ":\\";
  return parent_win + "\\" + name;
}

// Builds the host path from text: parent_win "C:\a\b" and name "c" under host_dir H give H/a/b/c.
// The result is empty for a volume root, for an object held by its own descriptor and when no
// parent is open, so callers must handle an empty string.
std::string Located::HostPath() const {
  if (volume.host_dir.empty() || is_root || self_fd >= 0 || !parent.ok() || parent_win.size() < 2) return "";
  std::string out = volume.host_dir;
  for (char c : std::string_view(parent_win).substr(2)) out += c == '\\' ? '/' : c;
  return out + "/" + name;
}

// The link kind, which a Linux link cannot record, is carried as a prefix of the link text and
// removed again here. EncodeLink writes the same prefixes, so the two must change together.
Result<LinkInfo> ReadHostLink(int dir_fd, const std::string& name) {
  char buf[8192];
  ssize_t n = readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
  if (n < 0) return PosixError(errno, "read link " + name);
  // readlinkat adds no terminating NUL, so the length has to come from its return value.
  std::string_view text(buf, static_cast<size_t>(n));
  LinkInfo info;
  if (text.substr(0, kJunctionPrefix.size()) == kJunctionPrefix) {
    info.kind = LinkKind::kJunction;
    info.target = std::string(text.substr(kJunctionPrefix.size()));
  } else if (text.substr(0, kDirSymlinkPrefix.size()) == kDirSymlinkPrefix) {
    info.kind = LinkKind::kDirSymlink;
    info.target = std::string(text.substr(kDirSymlinkPrefix.size()));
  } else if (text.substr(0, kFileSymlinkPrefix.size()) == kFileSymlinkPrefix) {
    info.kind = LinkKind::kFileSymlink;
    info.target = std::string(text.substr(kFileSymlinkPrefix.size()));
  } else {
    // A link made outside the emulation: a file symbolic link whose text is
    // taken as a Windows path.
    info.kind = LinkKind::kFileSymlink;
    info.target = std::string(text);
    for (char& c : info.target) {
      if (c == '/') c = '\\';
    }
  }
  return info;
}

std::string EncodeLink(LinkKind kind, std::string_view target) {
  switch (kind) {
    case LinkKind::kJunction: return std::string(kJunctionPrefix) + std::string(target);
    case LinkKind::kDirSymlink: return std::string(kDirSymlinkPrefix) + std::string(target);
    // Any kind other than a junction or directory link is written as a file link.
    default: return std::string(kFileSymlinkPrefix) + std::string(target);
  }
}

// Accepts drive paths and device paths that name a drive; network paths and other devices are
// errors. Ordinary paths are completed and cleaned by FullPath, while verbatim ones go straight to
// SplitDrivePath and skip both the trimming and the reserved name test.
Result<DrivePath> ParseWin32Path(std::string_view path) {
  if (winpath::IsDevicePath(path)) {
    std::string_view rest = path.size() > 4 ? path.substr(4) : std::string_view();
    bool local_device = path[1] == '\\' && path[2] == '.';
    if (winpath::EqualFold(rest.substr(0, 4), "UNC\\")) return Win32Error(kErrorBadNetPath, "path " + Quote(path));
    if (winpath::DriveLetter(rest) != 0 && (rest.size() == 2 || rest[2] == '\\' || (local_device && rest[2] == '/'))) {
      // A device path that stops after the colon means the volume itself and not its root
      // directory, which needs the separator.
      if (rest.size() == 2) return Win32Error(win32::kAccessDenied, "open volume device " + Quote(path));
      if (local_device) return ParseWin32Path(rest);
      return SplitDrivePath(rest, /*verbatim=*/true);
    }
    return Win32Error(win32::kFileNotFound, "device path " + Quote(path));
  }
  if (winpath::IsUNC(path)) return Win32Error(kErrorBadNetPath, "network path " + Quote(path));
  PEXO_ASSIGN_OR_RETURN(std::string full, FullPath(path));
  PEXO_ASSIGN_OR_RETURN(DrivePath out, SplitDrivePath(full, false));
  if (!out.elems.empty() && winpath::IsReservedName(out.elems.back())) {
    // A reserved name counts up to its first dot and without trailing spaces: "nul .txt" becomes
    // "nul " and then "nul". Only the last element is examined, and of the reserved names only NUL
    // is supported.
    std::string base = out.elems.back().substr(0, out.elems.back().find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (!winpath::EqualFold(base, "NUL")) return Win32Error(win32::kFileNotFound, "device " + Quote(path));
    out.device_null = true;
  }
  return out;
}

// Finds the fixed volume behind a drive letter, following substituted drives. If S: stands for
// C:\work\src, the elements {a.txt} become {work, src, a.txt} and the volume is C. A null elems
// skips that rewriting.
Result<Volume> VolumeFor(char letter, std::vector<std::string>* elems) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  // At most eight drives are looked up, so substitutions that refer to each other end in an error.
  for (int hop = 0; hop < 8; ++hop) {
    const Drive* d = settings.FindDrive(letter);
    if (d == nullptr) return Win32Error(win32::kPathNotFound, std::string("drive ") + letter + ":");
    if (d->kind == DriveKind::kNetwork) return Win32Error(kErrorBadNetPath, std::string("network drive ") + letter + ":");
    if (d->kind == DriveKind::kFixed) {
      Volume v;
      v.letter = d->letter;
      v.serial = d->serial;
      v.host_dir = root + "/drives/" + d->letter;
      v.capacity = d->capacity;
      return v;
    }
    PEXO_ASSIGN_OR_RETURN(DrivePath target, SplitDrivePath(winpath::Clean(d->target), false));
    // Inserted at the front because each further drive lies outside the previous one: T: to S:\x
    // and S: to C:\work turn {a} into {work, x, a}.
    if (elems != nullptr) elems->insert(elems->begin(), target.elems.begin(), target.elems.end());
    letter = target.drive;
  }
  return Win32Error(win32::kPathNotFound, "substituted drive loop");
}

// Finds `name` in the directory without letter case: the exact name first,
// then a scan. Returns false when there is none.
Result<bool> LookupName(int dir_fd, const std::string& name, std::string* actual, struct stat* st,
                        bool listable) {
  // The exact spelling wins, so entries that differ only in case stay reachable by their own
  // names; another spelling gets whichever match the scan meets first. A link is described itself,
  // not its target.
  if (fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *actual = name;
    return true;
  }
  // Only a missing name justifies the scan; any other failure is reported as it is.
  if (errno != ENOENT) return PosixError(errno, "lookup " + name);
  // The entries are read straight from the kernel: no stream set up for a
  // single pass.
  UniqueFd list = listable ? UniqueFd::Borrowed(dir_fd)
                           : UniqueFd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list.ok()) return PosixError(errno, "list directory");
  // Folded once here, as the wanted name is compared with every entry of what may be a large
  // directory.
  const std::string folded = winpath::FoldCase(name);
  alignas(8) char buf[32768];
  for (;;) {
    long n = syscall(SYS_getdents64, list.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(errno, "list directory");
    }
    if (n == 0) return false;
    // Each record: inode (8 bytes), offset (8), record length (2), type (1), name.
    for (long off = 0; off < n;) {
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* d_name = buf + off + 19;
      // Advanced before the tests, so that skipping "." and ".." cannot leave the loop on the same
      // record.
      off += reclen;
      if (std::strcmp(d_name, ".") == 0 || std::strcmp(d_name, "..") == 0) continue;
      // The entry may vanish between the listing and this stat; the scan then goes on instead of
      // failing.
      if (winpath::FoldCase(d_name) == folded && fstatat(dir_fd, d_name, st, AT_SYMLINK_NOFOLLOW) == 0) {
        *actual = d_name;
        return true;
      }
    }
  }
}

namespace {

// The Windows path a link leads to, from the directory that holds it.
Result<DrivePath> LinkTarget(const std::string& link_dir_win, const LinkInfo& link) {
  std::string t = link.target;
  // The four characters of the device prefix are dropped, so "\\?\C:\data" becomes "C:\data". What
  // remains must begin with a drive letter.
  if (winpath::IsDevicePath(t) && t.size() > 4) {
    std::string_view rest = std::string_view(t).substr(4);
    if (winpath::DriveLetter(rest) == 0) return Win32Error(win32::kPathNotFound, "link target " + Quote(t));
    t = std::string(rest);
  } else if (winpath::IsUNC(t)) {
    return Win32Error(kErrorBadNetPath, "link target " + Quote(t));
  }
  std::string full;
  if (winpath::IsAbs(t)) {
    full = winpath::Clean(t);
  } else if (!t.empty() && winpath::IsSeparator(t[0])) {
    // A rooted target stays on the drive of the link: "\data" met in C:\a leads to C:\data.
    full = winpath::Clean(link_dir_win.substr(0, 2) + t);
  } else if (winpath::VolumeName(t).size() == 2) {
    // A target such as "D:x" would depend on a current directory, so it has no fixed meaning and
    // is refused.
    return Win32Error(win32::kPathNotFound, "drive-relative link target " + Quote(t));
  } else {
    // Relative targets start from the directory holding the link: "..\c" in C:\a\b is joined as
    // "C:\a\b\..\c" and cleaned before any host access.
    full = winpath::Clean(link_dir_win + "\\" + t);
  }
  return SplitDrivePath(full, false);
}

// Opens the directories elems[0..count) under `dir` in one call when every
// one of them is a real directory under its exact name; no link is followed
// and nothing outside `dir` is reached. `dir` is a descriptor, or AT_FDCWD
// with `base` the volume's absolute host path (one call fewer; a link in
// that path fails it too). Returns an invalid fd otherwise (a name in
// another letter case, a reparse point, something missing), with the reason
// in `*err`, and the caller walks the names one by one. The last one is
// opened for reading, so that a name missing from it is looked for among
// its entries at once.
UniqueFd OpenExactDirectories(int dir, const std::string& base, const std::vector<std::string>& elems, size_t count,
                              int* err) {
  *err = EINVAL;
  if (count == 0) return UniqueFd();
  std::string rel = base;
  for (size_t i = 0; i < count; ++i) {
    const std::string& e = elems[i];
    // The view has an explicit length of 2 so that NUL is searched for as well. A slash would add
    // a path component and a NUL would end the string passed to the kernel.
    if (e.empty() || e == "." || e == ".." || e.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return UniqueFd();
    }
    if (!rel.empty()) rel += '/';
    rel += e;
  }
  struct open_how how;
  // openat2 rejects a nonzero mode when no file is being created, so the whole structure must
  // start as zeros.
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Without links and without dot names an absolute path stays beneath its
  // base as a relative one stays beneath `dir`.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
  long fd;
  do {
    fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) *err = errno;
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace

// Each pass of the outer loop walks one complete path from its volume root; meeting a link
// replaces the path and starts another pass. The result holds the parent directory open with the
// name in it, so callers can act on the entry relative to that descriptor.
Result<Located> Locate(DrivePath path, const LocateOptions& options) {
  for (int hops = 0;; ++hops) {
    if (hops > kMaxLinkHops) return Win32Error(kErrorCantResolveFilename, "too many links");
    // A copy, because VolumeFor puts the elements of substituted drives in front of it.
    std::vector<std::string> elems = path.elems;
    PEXO_ASSIGN_OR_RETURN(Volume vol, VolumeFor(path.drive, &elems));
    std::string win = std::string(1, vol.letter) + ":";
    bool restarted = false;
    size_t first = 0;
    bool listable = false;
    // The directories on the way in one call from the volume's path, else
    // from its root's descriptor unless the names themselves were missing.
    UniqueFd dir, direct;
    int exact_err = EINVAL;
    // With a single element there is no directory between root and name to open. An absolute
    // volume path is needed because the call goes through AT_FDCWD.
    if (elems.size() >= 2 && !vol.host_dir.empty() && vol.host_dir[0] == '/') {
      direct = OpenExactDirectories(AT_FDCWD, vol.host_dir, elems, elems.size() - 1, &exact_err);
    }
    if (!direct.ok()) {
      dir = UniqueFd(open(vol.host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok()) return PosixError(errno, std::string("volume ") + vol.letter + ":");
      if (elems.empty()) {
        Located loc;
        loc.volume = vol;
        loc.is_root = true;
        loc.exists = true;
        if (fstat(dir.get(), &loc.st) != 0) return PosixError(errno, "volume root");
        // Taken before the move on the next line, after which dir no longer holds the descriptor.
        loc.self_fd = dir.get();
        loc.self_owned = std::move(dir);
        return loc;
      }
      // ENOENT or ENOTDIR would only come back from a second try. Other errors, such as a link
      // within the volume's own path, may not occur when starting from the opened root.
      if (exact_err != ENOENT && exact_err != ENOTDIR) {
        direct = OpenExactDirectories(dir.get(), "", elems, elems.size() - 1, &exact_err);
      }
    }
    if (direct.ok()) {
      dir = std::move(direct);
      // For C:\a\b\c the call has opened a\b, so the walk begins at element 2 and win must be
      // brought to "C:\a\b" by hand.
      first = elems.size() - 1;
      listable = true;
      for (size_t i = 0; i < first; ++i) win += "\\" + elems[i];
    }
    for (size_t i = first; i < elems.size(); ++i) {
      const bool last = i + 1 == elems.size();
      std::string actual;
      struct stat st;
      // Only the descriptor from the combined open was opened for reading; the others are O_PATH
      // and cannot be listed, so LookupName opens its own for them.
      PEXO_ASSIGN_OR_RETURN(bool found, LookupName(dir.get(), elems[i], &actual, &st, listable && i == first));
      if (!found) {
        // A missing directory on the way is an error, but a missing last name is a result: the
        // caller gets the open parent and the requested spelling, enough to create the entry.
        if (!last) return Win32Error(win32::kPathNotFound, "path " + Quote(win + "\\" + elems[i]));
        Located loc;
        loc.volume = vol;
        loc.parent = std::move(dir);
        loc.name = elems[i];
        loc.parent_win = win;
        loc.device_null = path.device_null;
        return loc;
      }
      if (S_ISLNK(st.st_mode)) {
        PEXO_ASSIGN_OR_RETURN(LinkInfo link, ReadHostLink(dir.get(), actual));
        if (!last || options.follow_last) {
          // Tested only when the link would have to be crossed; a final link that is not to be
          // followed is returned below regardless of this option.
          if (options.dont_reparse) {
            return Win32Error(win32::kCantAccessFile, "reparse point on the way: " + Quote(win + "\\" + actual));
          }
          PEXO_ASSIGN_OR_RETURN(DrivePath next, LinkTarget(win, link));
          // The names after the link are appended to its target: C:\j\x\y with j leading to D:\t
          // continues as D:\t\x\y. The new drive goes through VolumeFor in the next pass.
          for (size_t k = i + 1; k < elems.size(); ++k) next.elems.push_back(elems[k]);
          next.device_null = path.device_null;
          path = std::move(next);
          restarted = true;
          break;
        }
        Located loc;
        loc.volume = vol;
        loc.parent = std::move(dir);
        loc.name = actual;
        loc.parent_win = win;
        loc.exists = true;
        loc.st = st;
        loc.link = link;
        return loc;
      }
      if (last) {
        Located loc;
        loc.volume = vol;
        loc.parent = std::move(dir);
        loc.name = actual;
        loc.parent_win = win;
        loc.exists = true;
        loc.st = st;
        return loc;
      }
      if (!S_ISDIR(st.st_mode)) return Win32Error(win32::kPathNotFound, "not a directory: " + Quote(win + "\\" + actual));
      // O_NOFOLLOW covers an entry replaced by a link after the lookup: the open fails and the
      // path is reported as not found, rather than the kernel following it.
      UniqueFd next(openat(dir.get(), actual.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) {
        // Saved at once, since building the message could change errno.
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
          return Win32Error(win32::kPathNotFound, "path " + Quote(win + "\\" + actual));
        }
        return PosixError(err, "open " + win + "\\" + actual);
      }
      dir = std::move(next);
      // Uses the spelling found on disk, so the reported parent path can differ in case from the
      // one asked for.
      win += "\\" + actual;
    }
    if (!restarted) return Win32Error(win32::kPathNotFound, "path");
  }
}

Result<Located> LocateWin32(std::string_view path, const LocateOptions& options) {
  PEXO_ASSIGN_OR_RETURN(DrivePath dp, ParseWin32Path(path));
  return Locate(std::move(dp), options);
}

// One second and 500 ns after the 1970 epoch gives 10000000 + 5 ticks, thus 116444736010000005.
// Signed arithmetic keeps times before 1970 correct, and anything below 100 ns is dropped.
FileTime ToFileTime(const struct timespec& ts) {
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;
  int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return static_cast<FileTime>(static_cast<int64_t>(kEpochDelta) + ticks);
}

namespace {

std::string ProcPath(int fd, const std::string& name) {
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) p += "/" + name;
  return p;
}

// The attribute value of `n` bytes read into `buf` (room for one more) as
// bits; 0 when there is none.
uint32_t ExtraBits(char* buf, ssize_t n) {
  if (n <= 0) return 0;
  // Terminates the text for strtoul; this is why callers offer one byte less than their buffer
  // holds.
  buf[n] = 0;
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

uint32_t ReadExtraAttributesPath(const std::string& path) {
  char buf[32];
  return ExtraBits(buf, lgetxattr(path.c_str(), kAttrXattr, buf, sizeof buf - 1));
}

}  // namespace

uint32_t ReadExtraAttributes(int fd, bool o_path) {
  if (!o_path) {
    // Straight from the descriptor; an O_PATH one (EBADF) through /proc.
    char buf[32];
    const ssize_t n = fgetxattr(fd, kAttrXattr, buf, sizeof buf - 1);
    if (n >= 0 || errno != EBADF) return ExtraBits(buf, n);
  }
  return ReadExtraAttributesPath(ProcPath(fd, ""));
}

// Stores the bits as decimal text, so 0x22 is written as "34". Zero removes the attribute instead
// of storing "0". The descriptor calls fail on an O_PATH descriptor, hence the route through /proc
// for those.
Status WriteExtraAttributes(int fd, bool o_path, uint32_t bits) {
  std::string v = std::to_string(bits);
  int rc;
  if (o_path) {
    std::string p = ProcPath(fd, "");
    rc = bits == 0 ? removexattr(p.c_str(), kAttrXattr) : setxattr(p.c_str(), kAttrXattr, v.data(), v.size(), 0);
  } else {
    rc = bits == 0 ? fremovexattr(fd, kAttrXattr) : fsetxattr(fd, kAttrXattr, v.data(), v.size(), 0);
  }
  // Clearing bits that were never stored fails with ENODATA, which already is the wanted state.
  if (rc != 0 && !(bits == 0 && errno == ENODATA)) return PosixError(errno, "set attributes");
  return Status::Ok();
}

static uint32_t ComposeAttributes(uint32_t extra, const struct stat& st, const LinkInfo& link) {
  if (S_ISLNK(st.st_mode)) {
    // For links the stored bits are ignored; the directory bit comes from the link kind, as the
    // target is not consulted.
    return kFileAttributeReparsePoint | (link.directory() ? kFileAttributeDirectory : kFileAttributeArchive);
  }
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= kFileAttributeDirectory;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    // The mask lets through only bits that the host cannot show. Read-only is taken from storage
    // for directories alone; for regular files it follows the owner's write permission below.
    a |= extra & (kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive | kFileAttributeTemporary |
                  kFileAttributeNotContentIndexed | (S_ISDIR(st.st_mode) ? kFileAttributeReadonly : 0));
  } else {
    a |= kFileAttributeDevice;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) a |= kFileAttributeReadonly;
  // Normal is used only when no other bit applies, such as for a writable regular file without
  // stored bits.
  if (a == 0) a = kFileAttributeNormal;
  return a;
}

namespace {

#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464  // Linux 6.13; older headers lack the number
#endif

struct XattrArgs {  // struct xattr_args of getxattrat(2)
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Set once the call proves unusable, to spare later lookups the failed attempt. Relaxed order is
// enough, since a thread that misses the update merely tries once more.
std::atomic<bool> g_no_getxattrat{false};

// The extra attribute bits of `name` in `dir_fd` (not a link), read without
// a walk through /proc where the kernel offers getxattrat.
uint32_t ReadExtraAttributesAt(int dir_fd, const std::string& name) {
#ifdef SYS_getxattrat
  if (!g_no_getxattrat.load(std::memory_order_relaxed)) {
    char buf[32];
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), sizeof buf - 1, 0};
    long n = syscall(SYS_getxattrat, dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, kAttrXattr, &args, sizeof args);
    // These three errors are taken to mean that the call itself is unavailable. Others, such as
    // ENODATA for a file without the attribute, are final and yield no bits.
    if (n >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM)) return ExtraBits(buf, n);
    g_no_getxattrat.store(true, std::memory_order_relaxed);
  }
#endif
  return ReadExtraAttributesPath(ProcPath(dir_fd, name));
}

}  // namespace

uint32_t AttributesOf(int fd, const struct stat& st, const LinkInfo& link) {
  const uint32_t extra = (fd >= 0 && !S_ISLNK(st.st_mode)) ? ReadExtraAttributes(fd, false) : 0;
  return ComposeAttributes(extra, st, link);
}

uint32_t AttributesAt(int dir_fd, const std::string& name, const struct stat& st, const LinkInfo& link) {
  uint32_t extra = 0;
  if (dir_fd >= 0 && !S_ISLNK(st.st_mode)) {
    extra = name.empty() ? ReadExtraAttributesPath(ProcPath(dir_fd, "")) : ReadExtraAttributesAt(dir_fd, name);
  }
  return ComposeAttributes(extra, st, link);
}

// Builds the record from data already gathered, with no further file access. Attributes must be
// those composed for this same entry, as the mode is derived from them.
FileStat MakeStat(const std::string& name, const struct stat& st, const LinkInfo& link, uint32_t attributes,
                  uint32_t serial) {
  FileStat s;
  s.name = name;
  if (S_ISLNK(st.st_mode)) {
    s.type = link.kind == LinkKind::kJunction ? FileType::kJunction : FileType::kSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    s.type = FileType::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    s.type = FileType::kRegular;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    s.type = FileType::kDevice;
  } else {
    s.type = FileType::kOther;
  }
  // The mode shows only the read-only state, not the host permissions: 0444 or 0666 for files,
  // 0555 or 0777 for directories, and 0777 for links.
  bool ro = (attributes & kFileAttributeReadonly) != 0;
  if (s.type == FileType::kDirectory) {
    s.mode = ro ? 0555 : 0777;
  } else if (s.IsLink()) {
    s.mode = 0777;
  } else {
    s.mode = ro ? 0444 : 0666;
  }
  s.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  s.attributes = attributes;
  if (S_ISLNK(st.st_mode)) s.reparse_tag = link.kind == LinkKind::kJunction ? kIoReparseTagMountPoint : kIoReparseTagSymlink;
  s.creation_time = ToFileTime(st.st_ctim);  // replaced by the birth time where known
  s.last_access_time = ToFileTime(st.st_atim);
  s.last_write_time = ToFileTime(st.st_mtim);
  s.volume_serial = serial;
  s.file_index = static_cast<uint64_t>(st.st_ino);
  // Directories keep the host's count. Other entries with several links report 1 when the host
  // settings ask for broken link counts.
  s.links = !S_ISDIR(st.st_mode) && st.st_nlink > 1 && HostBreaks(kBreakLinkCounts) ? 1 : static_cast<uint32_t>(st.st_nlink);
  return s;
}

FileTime CreationTimeAt(int dir_fd, const std::string& name, const struct stat& st) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  // A successful call does not prove that a birth time exists; the mask tells whether the file
  // system supplied one. Otherwise the change time stands in. An empty name describes dir_fd
  // itself.
  if (statx(dir_fd, name.c_str(), flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts;
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    return ToFileTime(ts);
  }
  return ToFileTime(st.st_ctim);
}

// Gets the stat fields and the birth time in one call. An empty result means the call failed or
// lacked basic fields; a missing birth time alone is covered by the change time.
std::optional<StatxAnswer> StatxAt(int dir_fd, const std::string& name) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return std::nullopt;
  StatxAnswer a;
  struct stat& st = a.st;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  auto ts = [](const struct statx_timestamp& t) {
    struct timespec out;
    out.tv_sec = t.tv_sec;
    out.tv_nsec = t.tv_nsec;
    return out;
  };
  st.st_atim = ts(sx.stx_atime);
  st.st_mtim = ts(sx.stx_mtime);
  st.st_ctim = ts(sx.stx_ctime);
  a.birth = ToFileTime((sx.stx_mask & STATX_BTIME) ? ts(sx.stx_btime) : ts(sx.stx_ctime));
  return a;
}

// Tells whether a name still leads to the entry seen earlier. Inode numbers are unique only within
// one device, so both are compared; any lookup failure counts as no.
bool NameStillIs(int dir_fd, const std::string& name, const struct stat& st) {
  struct stat now;
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return now.st_ino == st.st_ino && now.st_dev == st.st_dev;
}

Result<std::string> GetCurrentDirectoryImpl() {
  std::lock_guard<std::mutex> l(g_cwd_mu);
  return CurrentDirectoryLocked();
}

void SetCurrentDirectoryImpl(const std::string& path) {
  std::lock_guard<std::mutex> l(g_cwd_mu);
  // Stored unchecked, so it must be a full drive path: FullPath uses its first two characters as
  // the drive. An empty string would make the next reader start again from the Linux working
  // directory.
  g_cwd = path;
}

Result<std::string> FullPathImpl(std::string_view path) { return FullPath(path); }

}  // namespace pexo::win::emulated
