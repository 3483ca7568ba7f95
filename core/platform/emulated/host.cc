// Host root, host settings and the creation of a fresh host.
#include "core/platform/emulated/host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/emulated/kept_file.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/security_hooks.h"

namespace pexo::win::emulated {
namespace {

// Keeps the settings of the current emulated host, with a change counter, and builds new hosts on
// disk. HostRoot picks the host directory from the process override or the environment, and the
// paths used here start from it. Readers take parsed settings from a kept copy through
// LoadSettings. Setters go through EditSettings, which locks, reads, parses, edits and rewrites
// host.conf, then raises the shared counter. CreateHost writes host.conf directly, since there is
// no earlier text to edit. The counter code calls HostRoot with g_generation_mu held, so g_mu is
// the inner lock: taking g_generation_mu under g_mu could deadlock.
std::mutex g_mu;
std::string g_root_override;  // guarded by g_mu
bool g_has_override = false;  // guarded by g_mu

// Holds the parsed host.conf for LoadSettings. SetHostRoot clears it, so settings of one host are
// not carried over to the next.
KeptFile<HostSettings> g_settings;

constexpr char kGenerationName[] = "/generation";
constexpr char kBootIdName[] = "/boot-id";

// The generation counter of one host, mapped.
struct GenerationMap {
  std::string root;
  // Null with a non-empty root means that mapping was tried for this root and failed.
  uint64_t* counter = nullptr;  // in a shared mapping of the counter file
};
std::mutex g_generation_mu;
GenerationMap g_generation;  // guarded by g_generation_mu

// Besides unmapping, this empties the root, and as HostRoot never returns an empty path, the next
// GenerationCounter call maps afresh.
void Unmap(GenerationMap& m) {
  if (m.counter != nullptr) munmap(m.counter, sizeof(uint64_t));
  m = GenerationMap();
}

// The counter of the current host, mapped on first use; null when there is
// none. Call with g_generation_mu held.
uint64_t* GenerationCounter() {
  // The result is valid only while the caller holds g_generation_mu, because another thread's call
  // may unmap it once the root has changed.
  Result<std::string> root = HostRoot();
  if (!root.ok()) return nullptr;
  if (g_generation.root == *root) return g_generation.counter;
  Unmap(g_generation);
  // The root is recorded before the open, so a failure is remembered too: later calls for this
  // root return null at once, until the root changes or CreateHost resets the entry.
  g_generation.root = *root;
  UniqueFd fd(open((*root + kGenerationName).c_str(), O_RDWR | O_CLOEXEC));
  struct stat st;
  // The size is tested before mapping because touching a mapped page of an empty file raises
  // SIGBUS.
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(uint64_t))) return nullptr;
  // MAP_SHARED makes an increment visible to the other processes of the host. The mapping outlives
  // the descriptor, which closes on return.
  void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p != MAP_FAILED) g_generation.counter = static_cast<uint64_t*>(p);
  return g_generation.counter;
}

std::string SettingsPath(const std::string& root) { return root + "/host.conf"; }

// These words must stay the ones ParseSettings accepts, or a saved file could not be read back.
std::string DriveKindName(DriveKind k) {
  switch (k) {
    case DriveKind::kFixed: return "fixed";
    case DriveKind::kSubst: return "subst";
    case DriveKind::kNetwork: return "network";
  }
  return "fixed";
}

// Draws until the value is not 0, so a generated serial is never 0; a serial of 0 read from
// host.conf is still accepted.
uint32_t RandomSerial() {
  std::random_device rd;
  uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}

// Accepts decimal digits only, with no sign or blanks, and leaves `out` untouched on failure. 20
// characters is the length of the largest value, 18446744073709551615.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = c - '0';
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit 5 passes,
    // as (max - 5) / 10 equals v, while a 6 gives a limit one lower and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Splits off the first blank-separated word of `s`.
std::string_view NextWord(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t j = i;
  while (j < s.size() && s[j] != ' ') ++j;
  std::string_view w = s.substr(i, j - i);
  // The rest loses its leading blanks but keeps those inside, so a last field may contain spaces:
  // "fixed 1A C:\My Dir" yields "fixed" and leaves "1A C:\My Dir". With no word left, both the
  // result and the rest are empty.
  s = s.substr(j);
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return w;
}

Status WriteSettingsFile(const std::string& root, const HostSettings& settings) {
  PEXO_RETURN_IF_ERROR(WriteFileAtomically(SettingsPath(root), FormatSettings(settings)));
  // Raised only after the write succeeded. Raised before it, from 7 to 8 say, a process could read
  // the old text at 8 and go on trusting it after the file changed.
  RaiseHostGeneration();
  return Status::Ok();
}

// Runs `edit` on the current host's settings under the host's settings lock.
template <class F>
Status EditSettings(F edit) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  // The lock is on a file of its own because host.conf is replaced on each save, and a lock on a
  // replaced file would not exclude those who open the new one.
  std::string lock_path = root + "/host.conf.lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.ok()) return PosixError(errno, "open " + lock_path);
  // A signal may interrupt the wait, which is then resumed. Each call opens its own descriptor, so
  // flock also excludes other threads of this process; the lock ends when `lock` closes, after the
  // write and the raise.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return PosixError(errno, "lock " + lock_path);
  }
  // Read from disk under the lock rather than through LoadSettings, so the edit builds on what the
  // last writer left.
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(SettingsPath(root)));
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, ParseSettings(text));
  // An edit that returns an error ends here: host.conf stays as it was and the counter is not
  // raised.
  PEXO_RETURN_IF_ERROR(edit(settings));
  return WriteSettingsFile(root, settings);
}

// Makes each prefix in turn, taking an existing one as success. For "/a/b" the first prefix is
// empty and skipped, then come "/a" and "/a/b"; the loop ends when i passes the length.
Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + cur);
    i = j + 1;
  }
  return Status::Ok();
}

}  // namespace

// Takes either letter case, relying on the stored letters being upper case. The pointer goes into
// `drives`, so adding or removing a drive can invalidate it.
const Drive* HostSettings::FindDrive(char letter) const {
  letter = AsciiUpper(std::string_view(&letter, 1))[0];
  for (const Drive& d : drives) {
    if (d.letter == letter) return &d;
  }
  return nullptr;
}

Drive* HostSettings::FindDrive(char letter) {
  // Casting const away is allowed here because this overload runs only on a non-const object.
  return const_cast<Drive*>(static_cast<const HostSettings*>(this)->FindDrive(letter));
}

// A non-empty override wins over the environment variable. Only the text of the path is checked,
// not the disk, so a root without a host passes here and fails when its settings are read.
Result<std::string> HostRoot() {
  std::string root;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_has_override) root = g_root_override;
  }
  if (root.empty()) {
    const char* env = getenv(kRootEnv);
    if (env != nullptr) root = env;
  }
  if (root.empty()) {
    return Wrap(Win32Error(win32::kPathNotFound, "emulated Windows host"),
                std::string("emulated Windows host: ") + kRootEnv + " is not set; refusing to run outside a host");
  }
  if (root[0] != '/') {
    return Wrap(Win32Error(win32::kPathNotFound, "emulated Windows host"),
                std::string("emulated Windows host: ") + kRootEnv + " must be an absolute directory: " + Quote(root));
  }
  return root;
}

void SetHostRoot(const std::string& root) {
  std::lock_guard<std::mutex> l(g_mu);
  g_root_override = root;
  g_has_override = !root.empty();
  // Only the settings are dropped here; the mapped counter needs no reset, as GenerationCounter
  // compares its root on each call.
  g_settings.Clear();
  if (root.empty()) {
    unsetenv(kRootEnv);
  } else {
    // Exported so that child processes, which do not inherit the override in memory, find the same
    // host.
    setenv(kRootEnv, root.c_str(), 1);
  }
}

Result<HostSettings> ParseSettings(std::string_view text) {
  HostSettings s;
  // The default name is removed so that the check at the end can tell a missing operator line. The
  // computer name keeps its default when no line sets it.
  s.operator_name.clear();
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string why) {
      return Error("host settings line " + std::to_string(line_no) + ": " + why);
    };
    if (!ValidUtf8(line)) return bad("invalid UTF-8");
    std::string_view key = NextWord(line);
    if (key == "operator" || key == "computer") {
      if (line.empty() || line.size() > 256) return bad("a name of 1 to 256 bytes required");
      for (char c : line) {
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative and count as below 0x20. The separators are refused because CreateHost uses the
        // operator name as one directory name under /Users.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == ':') return bad("invalid name");
      }
      (key == "operator" ? s.operator_name : s.computer_name) = std::string(line);
    } else if (key == "drive") {
      std::string_view letter = NextWord(line);
      std::string_view kind = NextWord(line);
      std::string_view serial = NextWord(line);
      if (letter.size() != 1 || !((letter[0] >= 'A' && letter[0] <= 'Z'))) return bad("drive letter A-Z required");
      Drive d;
      d.letter = letter[0];
      if (kind == "fixed") {
        d.kind = DriveKind::kFixed;
      } else if (kind == "subst") {
        d.kind = DriveKind::kSubst;
      } else if (kind == "network") {
        d.kind = DriveKind::kNetwork;
      } else {
        return bad("drive kind fixed, subst or network required");
      }
      // Eight hex digits fill exactly 32 bits, so the shifts below lose nothing. "1aF" goes
      // through 0x1, 0x1A and 0x1AF.
      if (serial.empty() || serial.size() > 8) return bad("hex volume serial required");
      uint32_t v = 0;
      for (char c : serial) {
        int x = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (x < 0) return bad("hex volume serial required");
        v = v << 4 | static_cast<uint32_t>(x);
      }
      d.serial = v;
      if (line.empty()) return bad("drive target required");
      // The whole rest of the line is the target, so a path with spaces needs no quotes.
      d.target = std::string(line);
      if (s.FindDrive(d.letter) != nullptr) return bad("drive listed twice");
      s.drives.push_back(std::move(d));
    } else if (key == "free") {
      std::string_view letter = NextWord(line);
      std::string_view free_bytes = NextWord(line);
      std::string_view total_bytes = NextWord(line);
      if (!line.empty()) return bad("trailing text");
      if (letter.size() != 1) return bad("drive letter required");
      // The drive must already be listed, so its "drive" line has to come before this one;
      // FormatSettings writes them in that order.
      Drive* d = s.FindDrive(letter[0]);
      if (d == nullptr) return bad("free space of an unknown drive");
      uint64_t v = 0;
      if (!ParseU64(free_bytes, v)) return bad("free bytes required");
      d->free_bytes = v;
      if (!total_bytes.empty()) {
        if (!ParseU64(total_bytes, v)) return bad("invalid total bytes");
        d->total_bytes = v;
      }
    } else if (key == "capacity") {
      std::string_view letter = NextWord(line);
      std::string_view bytes = NextWord(line);
      if (!line.empty()) return bad("trailing text");
      if (letter.size() != 1) return bad("drive letter required");
      Drive* d = s.FindDrive(letter[0]);
      if (d == nullptr) return bad("capacity of an unknown drive");
      uint64_t v = 0;
      if (!ParseU64(bytes, v)) return bad("capacity bytes required");
      d->capacity = v;
    } else if (key == "break") {
      std::string_view what = NextWord(line);
      if (!line.empty()) return bad("trailing text");
      // Names outside this list fail the whole parse, so a misspelt one cannot pass as a host that
      // breaks nothing.
      if (what != kBreakSharing && what != kBreakLinkCounts && what != kBreakNoReplace && what != kBreakVolumeFlush) {
        return bad("unknown semantics " + Quote(what));
      }
      s.broken.insert(std::string(what));
    } else if (key == "hold") {
      CallHold h;
      h.argument = std::string(NextWord(line));
      h.call = std::string(NextWord(line));
      std::string_view nth = NextWord(line);
      uint64_t v = 0;
      if (h.argument.empty() || h.call.empty()) return bad("hold argument and call required");
      // The upper bound also keeps the value within the 32 bits of `nth`.
      if (!ParseU64(nth, v) || v == 0 || v > 1000000) return bad("hold count of 1 to 1000000 required");
      h.nth = static_cast<uint32_t>(v);
      // The path part comes last and may contain spaces or be empty; the argument and the call are
      // single words.
      h.path_part = std::string(line);
      s.holds.push_back(std::move(h));
    } else {
      return bad("unknown key " + Quote(key));
    }
  }
  if (s.operator_name.empty()) return Error("host settings: no operator account");
  if (s.FindDrive('C') == nullptr) return Error("host settings: no drive C");
  return s;
}

std::string FormatSettings(const HostSettings& s) {
  std::ostringstream out;
  out << "# Emulated Windows host settings.\n";
  out << "operator " << s.operator_name << "\n";
  out << "computer " << s.computer_name << "\n";
  for (const Drive& d : s.drives) {
    char serial[16];
    // Padded to eight digits, so 0x1AF is written as "000001AF", which ParseSettings reads back as
    // the same number.
    std::snprintf(serial, sizeof serial, "%08X", d.serial);
    out << "drive " << d.letter << " " << DriveKindName(d.kind) << " " << serial << " " << d.target << "\n";
  }
  // A separate pass, after all drives are written, since the parser refuses free space for a drive
  // it has not met yet.
  for (const Drive& d : s.drives) {
    // Tests whether a value is set, not whether it is zero: an override of 0 free bytes is
    // written. A total is written only along with a free value, as the line has no form for a
    // total alone.
    if (!d.free_bytes) continue;
    out << "free " << d.letter << " " << *d.free_bytes;
    if (d.total_bytes) out << " " << *d.total_bytes;
    out << "\n";
  }
  for (const Drive& d : s.drives) {
    if (d.capacity) out << "capacity " << d.letter << " " << *d.capacity << "\n";
  }
  for (const std::string& b : s.broken) out << "break " << b << "\n";
  for (const CallHold& h : s.holds) {
    out << "hold " << h.argument << " " << h.call << " " << h.nth;
    if (!h.path_part.empty()) out << " " << h.path_part;
    out << "\n";
  }
  return out.str();
}

Result<HostSettings> LoadSettings() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string path = SettingsPath(root);
  return g_settings.Get(path, ParseSettings, [&](int err) {
    return Wrap(PosixError(err, "host settings " + path),
                "emulated Windows host: no host at " + Quote(root) + " (create one with pexo-winhost create)");
  });
}

// Replaces every setting, including any changed since the caller loaded its copy; the setters
// below change single fields of the text just read instead. The existing host.conf must still be
// readable and parse.
Status SaveSettings(const HostSettings& settings) {
  return EditSettings([&](HostSettings& s) {
    s = settings;
    return Status::Ok();
  });
}

std::optional<uint64_t> HostGeneration() {
  std::lock_guard<std::mutex> l(g_generation_mu);
  uint64_t* counter = GenerationCounter();
  if (counter == nullptr) return std::nullopt;
  // The acquire load pairs with the increment in RaiseHostGeneration: whoever sees the new value
  // also sees the memory writes made before it.
  return std::atomic_ref<uint64_t>(*counter).load(std::memory_order_acquire);
}

void RaiseHostGeneration() {
  std::lock_guard<std::mutex> l(g_generation_mu);
  // An atomic addition, because g_generation_mu excludes only threads of this process while others
  // raise the same mapped counter. Without a counter nothing happens.
  if (uint64_t* counter = GenerationCounter()) std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// Replaces <root>/boot-id with a new random UUID and flushes the root, so a
// power loss right after cannot bring the old identity back.
Status WriteBootIdentity(const std::string& root) {
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  PEXO_RETURN_IF_ERROR(WriteFileAtomically(root + kBootIdName, id + "\n"));
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || fsync(dir.get()) != 0) return PosixError(errno, "sync " + root);
  return Status::Ok();
}

}  // namespace

// Works on the current host, whereas CreateHost passes its own root, which need not be the current
// one.
Status NewBootIdentity() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  return WriteBootIdentity(root);
}

Status CreateHost(const std::string& root, const CreateHostOptions& options) {
  if (root.empty() || root[0] != '/') return Error("host root must be an absolute directory: " + Quote(root));
  HostSettings s;
  s.operator_name = options.operator_name;
  s.computer_name = options.computer_name;
  Drive c;
  c.letter = 'C';
  c.serial = RandomSerial();
  c.target = "\\Device\\HarddiskVolume3";
  s.drives.push_back(c);
  // Validate the names through the parser.
  PEXO_ASSIGN_OR_RETURN(HostSettings checked, ParseSettings(FormatSettings(s)));
  (void)checked;
  PEXO_RETURN_IF_ERROR(MakeDirs(root));
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return PosixError(errno, "open " + root);
  // Checked before anything is created inside, as the locks directory made next would itself make
  // the root non-empty.
  PEXO_ASSIGN_OR_RETURN(bool empty, DirectoryIsEmpty(dir.get()));
  if (!empty) return Error("host root is not empty: " + Quote(root));
  PEXO_RETURN_IF_ERROR(MakeDirs(root + "/locks"));
  {
    // A host made again at a root this process mapped starts a new counter,
    // from a random value: what was cached of the old host never matches it.
    std::lock_guard<std::mutex> l(g_generation_mu);
    if (g_generation.root == root) Unmap(g_generation);
  }
  std::random_device rd;
  // Two 32-bit draws form the high and low halves of the 64-bit start value.
  const uint64_t start = (uint64_t{rd()} << 32) | rd();
  // Stored as the eight raw bytes of the number in native order, because GenerationCounter maps
  // the file and uses them directly as a uint64_t.
  PEXO_RETURN_IF_ERROR(
      WriteFileAtomically(root + kGenerationName, std::string(reinterpret_cast<const char*>(&start), sizeof start)));
  const std::string c_root = root + "/drives/C";
  const std::string op = "/Users/" + options.operator_name;
  for (const std::string& d : {std::string("/Windows/System32/config/systemprofile/AppData/Local/Temp"),
                               std::string("/Windows/System32/config/systemprofile/AppData/Roaming"),
                               std::string("/Windows/Temp"), std::string("/Program Files/Common Files"),
                               std::string("/Program Files (x86)"), std::string("/ProgramData"),
                               std::string("/Users/Public"), op + "/AppData/Local/Temp", op + "/AppData/Roaming",
                               op + "/Desktop", op + "/Documents"}) {
    PEXO_RETURN_IF_ERROR(MakeDirs(c_root + d));
  }
  // EditSettings cannot be used here: it reads host.conf first, and a fresh root has none.
  PEXO_RETURN_IF_ERROR(WriteSettingsFile(root, s));
  PEXO_RETURN_IF_ERROR(WriteBootIdentity(root));
  return InitializeHostSecurity(root);
}

Status AddFixedDrive(char letter) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  letter = AsciiUpper(std::string_view(&letter, 1))[0];
  if (letter < 'A' || letter > 'Z') return Win32Error(win32::kInvalidParameter, "add drive");
  PEXO_RETURN_IF_ERROR(EditSettings([&](HostSettings& s) {
    // Tested inside the edit, under the settings lock, so of two processes adding the same letter
    // only one succeeds.
    if (s.FindDrive(letter) != nullptr) return Win32Error(win32::kAlreadyExists, std::string("add drive ") + letter);
    Drive d;
    d.letter = letter;
    d.serial = RandomSerial();
    // Numbering goes on from the 3 that CreateHost gives drive C. With C fixed and D a subst
    // drive, one fixed drive is counted and the new one becomes HarddiskVolume4.
    int volume = 3;
    for (const Drive& e : s.drives) {
      if (e.kind == DriveKind::kFixed) ++volume;
    }
    d.target = "\\Device\\HarddiskVolume" + std::to_string(volume);
    s.drives.push_back(d);
    return Status::Ok();
  }));
  // Runs only once the drive is in the settings. A directory already there is accepted and keeps
  // its contents.
  return MakeDirs(root + "/drives/" + letter);
}

Status SetFreeSpace(char letter, std::optional<uint64_t> free_bytes, std::optional<uint64_t> total_bytes) {
  return EditSettings([&](HostSettings& s) {
    Drive* d = s.FindDrive(letter);
    if (d == nullptr) return Win32Error(win32::kPathNotFound, std::string("set free space of drive ") + letter);
    d->free_bytes = free_bytes;
    // Clearing the free value drops the total too, matching the settings text, where a total
    // cannot stand alone.
    d->total_bytes = free_bytes ? total_bytes : std::nullopt;
    return Status::Ok();
  });
}

Status SetCapacity(char letter, std::optional<uint64_t> bytes) {
  return EditSettings([&](HostSettings& s) {
    Drive* d = s.FindDrive(letter);
    if (d == nullptr) return Win32Error(win32::kPathNotFound, std::string("set capacity of drive ") + letter);
    // nullopt removes the limit, while 0 is kept as a volume of no bytes.
    d->capacity = bytes;
    return Status::Ok();
  });
}

Status SetBrokenSemantics(std::string_view semantics, bool broken) {
  return EditSettings([&](HostSettings& s) {
    if (broken) {
      s.broken.insert(std::string(semantics));
    } else {
      s.broken.erase(std::string(semantics));
    }
    return Status::Ok();
  });
}

Status AddCallHold(const CallHold& hold) {
  return EditSettings([&](HostSettings& s) {
    s.holds.push_back(hold);
    return Status::Ok();
  });
}

Status ClearCallHolds() {
  return EditSettings([](HostSettings& s) {
    s.holds.clear();
    return Status::Ok();
  });
}

// Only builds the path; it neither creates the directory nor checks that it exists.
Result<std::string> HeldDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  return root + "/held";
}

bool HostBreaks(std::string_view semantics) {
  Result<HostSettings> s = LoadSettings();
  // Settings that cannot be loaded count as nothing broken. The set compares with std::less<>, so
  // the view is looked up without making a string.
  return s.ok() && s->broken.contains(semantics);
}

}  // namespace pexo::win::emulated
