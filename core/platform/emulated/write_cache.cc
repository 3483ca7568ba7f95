/*
 * Emulates a volatile write cache for the host's drives. Changes reach the real files at once,
 * while <root>/cache keeps what is needed to undo them: a log of directory changes, images of file
 * data as of the last flush, and graves holding removed or replaced objects. Flushes make earlier
 * changes durable; DropVolatileWrites undoes the rest, newest first, and then clears the records.
 * With the cache off, the notes do nothing and removals and renames are plain system calls.
 * Separately, a counter shared through files can stop a process at its nth durable step or
 * creation.
 */
#include "core/platform/emulated/write_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {
namespace {

// An object of the disk: device and inode.
std::string KeyOf(const struct stat& st) {
  // Two 16-digit numbers, the colon and the terminator take 34 bytes at most. The key holds no
  // space or slash, so it serves as a log field and as a file name under data.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return buf;
}

std::string KeyOfFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? KeyOf(st) : "";
}

std::string KeyAt(int dir_fd, const std::string& name) {
  struct stat st;
  // A symbolic link gives its own key, not that of its target. A missing name gives "".
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? KeyOf(st) : "";
}

// Names may hold the spaces and newlines that separate log fields and lines, so they are logged in
// hex: "a b" becomes "612062". "-" stands for the empty string, which would leave an empty field.
std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string Unhex(const std::string& s) {
  if (s == "-") return "";
  // Expects the lower-case digits that Hex writes.
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(v(s[i]) << 4 | v(s[i + 1]));
  return out;
}

// Whether the cache of a host was on, at a value of its generation counter.
struct SwitchSeen {
  std::string root;
  uint64_t generation = 0;
  bool on = false;
};
std::mutex g_switch_mu;
SwitchSeen g_switch;  // guarded by g_switch_mu

// The cache directory of the current host when the cache is on.
std::string CacheDir() {
  Result<std::string> root = HostRoot();
  // No host root reads the same as a cache that is off.
  if (!root.ok()) return "";
  std::string dir = *root + "/cache";
  // Read before the switch: a change in between only costs one more query.
  const std::optional<uint64_t> generation = HostGeneration();
  // Without a generation nothing is remembered, and the switch file is looked up at each call.
  if (generation) {
    std::lock_guard<std::mutex> l(g_switch_mu);
    if (g_switch.root == *root && g_switch.generation == *generation) return g_switch.on ? dir : "";
  }
  const bool on = access((dir + "/on").c_str(), F_OK) == 0;
  if (generation) {
    std::lock_guard<std::mutex> l(g_switch_mu);
    g_switch = SwitchSeen{*root, *generation, on};
  }
  return on ? dir : "";
}

void Append(const std::string& cache, const std::string& line) {
  // O_APPEND puts each line at the end of the log even when several processes write.
  UniqueFd fd(open((cache + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return;
  std::string l = line + "\n";
  (void)!write(fd.get(), l.data(), l.size());  // one short append, whole
}

std::string NewGrave(const std::string& cache) {
  static std::atomic<uint64_t> counter{0};
  mkdir((cache + "/graves").c_str(), 0700);
  // The counter tells threads and calls apart, the pid processes, and the time a process from an
  // earlier one with the same pid.
  return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(time(nullptr));
}

// Copies from the current offsets to end of file, so callers pass freshly opened descriptors.
Status CopyFd(int from, int to) {
  char buf[65536];
  while (true) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError(errno, "write cache copy");
    if (n == 0) return Status::Ok();
    // A write may take fewer bytes than asked, so the rest is offered again.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PosixError(errno, "write cache copy");
      off += w;
    }
  }
}

int RemoveTree(const std::string& path) {
  return nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        // FTW_DEPTH visits a directory after its contents, so rmdir finds it empty. An object
        // someone else removed meanwhile counts as done.
        return (type == FTW_DP ? rmdir(p) : unlink(p)) == 0 || errno == ENOENT ? 0 : -1;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

// Every object under the drives and the graves, by key.
thread_local std::map<std::string, std::string>* walk_into = nullptr;
std::map<std::string, std::string> MapObjects(const std::string& root) {
  std::map<std::string, std::string> out;
  walk_into = &out;
  // emplace keeps the first path found for a key. As the drives are walked first, an object with
  // names in both places is listed under the drives.
  for (const std::string& top : {root + "/drives", root + "/cache/graves"}) {
    nftw(
        top.c_str(),
        [](const char* p, const struct stat* st, int, struct FTW*) {
          walk_into->emplace(KeyOf(*st), p);
          return 0;
        },
        32, FTW_PHYS);
  }
  walk_into = nullptr;
  return out;
}

struct Step {
  char kind = 0;  // c create, r remove, m move, f directory flush
  std::string dir, name;        // c, r, f; m: from
  std::string to_dir, to_name;  // m
  std::string object;           // c, r, m
  std::string replaced;         // m: the object the move replaced, or ""
  std::string grave;            // r: the removed object; m: the replaced one
  // Read from the log for a written-through move; Judge settles the other steps.
  bool durable = false;
};

// "c 803:1f 803:2a 612e747874" is the creation of a.txt, object 803:2a, in directory 803:1f. A
// line of an unknown kind or with the wrong number of fields is skipped.
std::vector<Step> ReadLog(const std::string& cache) {
  std::vector<Step> steps;
  Result<std::string> text = ReadWholeFile(cache + "/log");
  if (!text.ok()) return steps;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) break;  // a torn last line never happened
    std::vector<std::string> f;
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    // "<=" makes even an empty line yield one field, so f[0] exists below.
    for (size_t a = 0; a <= line.size();) {
      size_t b = line.find(' ', a);
      if (b == std::string::npos) b = line.size();
      f.push_back(line.substr(a, b - a));
      a = b + 1;
    }
    Step s;
    s.kind = f[0].empty() ? 0 : f[0][0];
    auto opt = [](const std::string& v) { return v == "-" ? std::string() : v; };
    if (s.kind == 'c' && f.size() == 4) {
      s.dir = f[1], s.object = f[2], s.name = Unhex(f[3]);
    } else if (s.kind == 'r' && f.size() == 5) {
      s.dir = f[1], s.object = f[2], s.name = Unhex(f[3]), s.grave = f[4];
    } else if (s.kind == 'm' && f.size() == 9) {
      s.dir = f[1], s.name = Unhex(f[2]), s.to_dir = f[3], s.to_name = Unhex(f[4]), s.object = f[5];
      s.replaced = opt(f[6]), s.grave = opt(f[7]), s.durable = f[8] == "d";
    } else if (s.kind == 'f' && f.size() == 2) {
      s.dir = f[1];
    } else {
      continue;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Marks each step durable or not: a step is durable when written through,
// when its directories were flushed after it, or when a later durable step
// concerns the same object.
void Judge(std::vector<Step>& steps) {
  std::set<std::string> flushed, pinned;
  // Walks backwards, so flushed holds the directories flushed after the step at hand. For create,
  // flush, remove in one directory, the removal stays volatile and the creation is durable.
  for (size_t i = steps.size(); i-- > 0;) {
    Step& s = steps[i];
    if (s.kind == 'f') {
      flushed.insert(s.dir);
      continue;
    }
    // A move changes two directories and is covered once both were flushed.
    bool covered = flushed.count(s.dir) && (s.kind != 'm' || flushed.count(s.to_dir));
    s.durable = s.durable || covered || pinned.count(s.object) || (!s.replaced.empty() && pinned.count(s.replaced));
    if (s.durable) {
      // Without the pin, undoing an older step could take away an object that a later, kept step
      // relies on.
      pinned.insert(s.object);
      if (!s.replaced.empty()) pinned.insert(s.replaced);
    }
  }
}

// Counts a step of `kind` ('d' durable, 'c' creation) when the stop asked
// for is of that kind; stops the process at the one asked for.
// The armed stop is "<kind><n>[ <pid>...]": the pids are the processes
// whose steps are not counted.
void CountStep(const std::string& cache, char kind) {
  Result<std::string> at = ReadWholeFile(cache + "/stop-at");
  if (!at.ok() || at->empty() || (*at)[0] != kind) return;
  // "d3 412 500" stops at the third durable step, not counting those of processes 412 and 500.
  for (size_t space = at->find(' '); space != std::string::npos; space = at->find(' ', space + 1)) {
    if (std::strtoul(at->c_str() + space + 1, nullptr, 10) == static_cast<unsigned long>(getpid())) return;
  }
  UniqueFd fd(open((cache + "/steps").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock makes reading, adding and writing back one action among the processes that count.
  if (!fd.ok() || flock(fd.get(), LOCK_EX) != 0) return;
  char buf[32] = {};
  ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
  uint64_t steps = (n > 0 ? std::strtoull(buf, nullptr, 10) : 0) + 1;
  std::string text = std::to_string(steps);
  if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text.data(), text.size(), 0) < 0) return;
  // Unlocked before the stop, as a stopped process would keep the lock and block the others at
  // their next step.
  flock(fd.get(), LOCK_UN);
  // Parsing ends at the space before the pids. The count must match exactly, so later steps pass.
  if (steps == std::strtoull(at->c_str() + 1, nullptr, 10)) raise(SIGSTOP);
}

void DurableStep(const std::string& cache) { CountStep(cache, 'd'); }

Status StopAt(char kind, uint32_t n, const std::vector<uint32_t>& except = {}) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string cache = root + "/cache";
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + cache);
  // Counting starts anew with each call, also when 0 disarms the stop.
  unlink((cache + "/steps").c_str());
  if (n == 0) {
    if (unlink((cache + "/stop-at").c_str()) != 0 && errno != ENOENT) return PosixError(errno, "stop-at");
    return Status::Ok();
  }
  std::string armed = kind + std::to_string(n);
  for (uint32_t pid : except) armed += " " + std::to_string(pid);
  return WriteFileAtomically(cache + "/stop-at", armed);
}

}  // namespace

Status StopAtDurableStep(uint32_t n, const std::vector<uint32_t>& except) { return StopAt('d', n, except); }

Status StopAtCreation(uint32_t n) { return StopAt('c', n); }

bool WriteCacheOn() { return !CacheDir().empty(); }

Status SetWriteCache(bool on) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string dir = root + "/cache";
  if (on) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + dir);
    UniqueFd fd(open((dir + "/on").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) return PosixError(errno, "write cache switch");
    // Raised after the switch file has changed. Raised before, a process could remember the old
    // answer under the new generation and keep it.
    RaiseHostGeneration();
    return Status::Ok();
  }
  if (!WriteCacheOn()) return Status::Ok();
  // The drives already hold the pending changes, so dropping the records makes them final.
  PEXO_RETURN_IF_ERROR(SettleWriteCache());
  if (unlink((dir + "/on").c_str()) != 0 && errno != ENOENT) return PosixError(errno, "write cache switch");
  RaiseHostGeneration();
  return Status::Ok();
}

void NoteCreated(int dir_fd, const std::string& name) {
  std::string cache = CacheDir();
  if (cache.empty()) return;
  // Called once the object exists, because its key is read from the new name.
  Append(cache, "c " + KeyOfFd(dir_fd) + " " + KeyAt(dir_fd, name) + " " + Hex(name));
  CountStep(cache, 'c');
}

// Must run before the data is changed, since the image is taken from the current content.
void NoteDataChange(int fd) {
  std::string cache = CacheDir();
  if (cache.empty()) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // O_SYNC includes the O_DSYNC bit on Linux, so both kinds of handle are caught.
  if (int fl = fcntl(fd, F_GETFL); fl >= 0 && (fl & O_DSYNC)) return;  // written through
  const std::string data = cache + "/data";
  const std::string image = data + "/" + KeyOf(st);
  if (access(image.c_str(), F_OK) == 0) return;  // changed since the last flush already
  mkdir(data.c_str(), 0700);
  // The content as of the last flush, published whole under its name.
  std::string tmp = image + ".tmp" + std::to_string(getpid());
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Opening through /proc gives a description with its own offset, so the copy does not move the
  // caller's, and a write-only handle can be read where permissions allow.
  UniqueFd in(open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  // link fails when the image exists already, so the first one published stays.
  if (!out.ok() || !in.ok() || !CopyFd(in.get(), out.get()).ok() || link(tmp.c_str(), image.c_str()) != 0) {
    // Unreadable (a write-only handle of a file the owner may not read):
    // keep nothing, and the file counts as flushed.
  }
  unlink(tmp.c_str());
}

void NoteFlushed(int fd) {
  std::string cache = CacheDir();
  if (cache.empty()) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    Append(cache, "f " + KeyOf(st));
  } else {
    // With its image gone the file's data is not rolled back. Its name is another matter: the
    // creation stays volatile until the directory is flushed.
    unlink((cache + "/data/" + KeyOf(st)).c_str());
  }
  DurableStep(cache);
}

// Every directory of the volume counts as flushed from here on, and every
// file's data as of now is kept.
void NoteVolumeFlushed(int drive_fd) {
  std::string cache = CacheDir();
  if (cache.empty()) return;
  // The callback is a lambda without captures, as nftw takes a plain function, and reaches the two
  // lists through these pointers.
  thread_local std::vector<std::string>* dirs = nullptr;
  thread_local std::vector<std::string>* files = nullptr;
  std::vector<std::string> d, f;
  dirs = &d;
  files = &f;
  // The trailing "/." leads into the directory; with FTW_PHYS the bare /proc link would be visited
  // as a link and not walked.
  nftw(("/proc/self/fd/" + std::to_string(drive_fd) + "/.").c_str(),
       [](const char*, const struct stat* st, int type, struct FTW*) {
         (type == FTW_D ? dirs : files)->push_back(KeyOf(*st));
         return 0;
       },
       32, FTW_PHYS);
  dirs = files = nullptr;
  std::string lines;
  for (const std::string& key : d) lines += (lines.empty() ? "f " : "\nf ") + key;
  if (!lines.empty()) Append(cache, lines);
  for (const std::string& key : f) unlink((cache + "/data/" + key).c_str());
  // The whole volume counts as one step, however many directories it has.
  DurableStep(cache);
}

int RemoveEntry(int dir_fd, const std::string& name, bool directory) {
  std::string cache = CacheDir();
  if (cache.empty()) return unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A rename would move either kind, so the errors unlinkat would give are produced here.
  if (directory != S_ISDIR(st.st_mode)) return directory ? ENOTDIR : EISDIR;
  if (directory) {
    UniqueFd d(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.ok()) return errno;
    // For the same reason emptiness is checked by hand: the rename would take a full directory
    // along.
    Result<bool> empty = DirectoryIsEmpty(d.get());
    if (!empty.ok() || !*empty) return ENOTEMPTY;
  }
  std::string grave = NewGrave(cache);
  // Moved instead of unlinked, so the object keeps its inode, and with it its key and data, for
  // the undo.
  if (renameat(dir_fd, name.c_str(), AT_FDCWD, (cache + "/graves/" + grave).c_str()) != 0) return errno;
  Append(cache, "r " + KeyOfFd(dir_fd) + " " + KeyOf(st) + " " + Hex(name) + " " + grave);
  return 0;
}

int RenameEntry(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                unsigned flags, bool durable) {
  std::string cache = CacheDir();
  if (cache.empty()) return renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), flags) == 0 ? 0 : errno;
  // Both keys are read before the move: afterwards the old name is gone and the new one shows the
  // moved object.
  std::string object = KeyAt(from_dir, from_name);
  std::string replaced = KeyAt(to_dir, to_name);
  std::string grave;
  // Equal keys mean two names of one object, so nothing is lost and no grave is needed.
  if (!replaced.empty() && replaced != object && !(flags & RENAME_NOREPLACE)) {
    // The replaced file lives on in the graves until the move is settled.
    grave = NewGrave(cache);
    // A link instead of a rename leaves the target name in place until the move replaces it in one
    // step. Where linking fails, as for a directory, the move goes on without a grave.
    if (linkat(to_dir, to_name.c_str(), AT_FDCWD, (cache + "/graves/" + grave).c_str(), 0) != 0) grave.clear();
  }
  if (renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), flags) != 0) {
    int err = errno;
    // Nothing was replaced, so the extra link goes.
    if (!grave.empty()) unlink((cache + "/graves/" + grave).c_str());
    return err;
  }
  // With no grave there is nothing to put back, so the log names no replaced object.
  if (grave.empty()) replaced.clear();
  Append(cache, "m " + KeyOfFd(from_dir) + " " + Hex(from_name) + " " + KeyOfFd(to_dir) + " " + Hex(to_name) + " " +
                    object + " " + (replaced.empty() ? "-" : replaced) + " " + (grave.empty() ? "-" : grave) + " " +
                    (durable ? "d" : "v"));
  if (durable) DurableStep(cache);
  return 0;
}

Status SettleWriteCache() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string cache = root + "/cache";
  // The log goes first, so an error further on leaves no step that names a missing grave.
  for (const char* part : {"/log", "/data", "/graves"}) {
    // A process of the host may still add an entry while the tree goes:
    // the walk is taken again until nothing is left.
    int tries = 0;
    // ENOENT means that the part is not there.
    while (RemoveTree(cache + part) != 0 && errno != ENOENT) {
      if (errno != ENOTEMPTY || ++tries == 100) return PosixError(errno, "settle write cache");
    }
  }
  return Status::Ok();
}

Status DropVolatileWrites() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string cache = CacheDir();
  if (cache.empty()) return Error("the host keeps no volatile write cache to lose");
  std::vector<Step> steps = ReadLog(cache);
  Judge(steps);
  // Steps name directories and objects by key, and this map gives their present paths. It is kept
  // up to date as the undo moves things.
  std::map<std::string, std::string> where = MapObjects(root);
  auto path_of = [&](const std::string& key) -> std::string {
    auto it = where.find(key);
    return it == where.end() ? "" : it->second;
  };
  auto key_at = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? KeyOf(st) : "";
  };
  // Newest first, so each undo finds the names as its step left them. Undoing a create and then a
  // move to another name starts with the move back, after which the create finds its object under
  // the old name.
  for (size_t i = steps.size(); i-- > 0;) {
    const Step& s = steps[i];
    if (s.kind == 'f' || s.durable) continue;
    std::string dir = path_of(s.dir);
    if (dir.empty()) continue;  // its directory is gone too
    const std::string at = dir + "/" + s.name;
    if (s.kind == 'c') {
      // Removed only while the name still shows the object that was created.
      if (key_at(at) == s.object) RemoveTree(at);
      where.erase(s.object);
      continue;
    } else if (s.kind == 'r') {
      // Brought back only while the name is free, so nothing is overwritten.
      if (key_at(at).empty()) rename((cache + "/graves/" + s.grave).c_str(), at.c_str());
    } else if (s.kind == 'm') {
      std::string to_dir = path_of(s.to_dir);
      if (to_dir.empty()) continue;
      const std::string to = to_dir + "/" + s.to_name;
      // The object must still be at its new name and the old name free; otherwise the move is left
      // as it is.
      if (key_at(to) != s.object || !key_at(at).empty()) continue;
      if (rename(to.c_str(), at.c_str()) != 0) continue;
      // The replaced object returns once the move back has freed its name.
      if (!s.grave.empty()) rename((cache + "/graves/" + s.grave).c_str(), to.c_str());
      // Paths below a directory moved back changed.
      struct stat st;
      if (lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) where = MapObjects(root);
    }
    where[s.object] = at;
  }
  // Data back to its state as of the last flush.
  std::vector<std::string> images;
  // Runs after the names are undone, so path_of finds each file where it ended up.
  if (DIR* d = opendir((cache + "/data").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Names with ".tmp" are copies not published as images.
      if (n != "." && n != ".." && n.find(".tmp") == std::string::npos) images.push_back(n);
    }
    closedir(d);
  }
  std::vector<Status> errors;
  for (const std::string& key : images) {
    std::string target = path_of(key);
    // 7 is the length of "/drives". A file that stayed in the graves keeps its removal and needs
    // no data.
    if (target.empty() || target.compare(0, root.size() + 7, root + "/drives") != 0) continue;
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool read_only = (st.st_mode & S_IWUSR) == 0;
    // Opening for writing needs the owner's write bit; the old mode is set again below.
    if (read_only) chmod(target.c_str(), st.st_mode | S_IWUSR);
    UniqueFd in(open((cache + "/data/" + key).c_str(), O_RDONLY | O_CLOEXEC));
    // Rewritten in place, so the file keeps its inode and its other hard links see the restored
    // data.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok() || !out.ok()) {
      // Collected, so one file that fails does not keep the others from being restored.
      errors.push_back(PosixError(errno, "restore " + target));
    } else {
      errors.push_back(CopyFd(in.get(), out.get()));
    }
    if (read_only) chmod(target.c_str(), st.st_mode);
  }
  // The records are cleared even after errors, and the joined status reports both.
  errors.push_back(SettleWriteCache());
  return Join(std::move(errors));
}

}  // namespace pexo::win::emulated
