// The service database of the emulated host: record texts and files.
#include "core/platform/emulated/scm_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/token_table.h"

namespace pexo::win::emulated {
namespace {

constexpr uint32_t kInvalidData = 13;
// One MiB. Together with the line limit it bounds the work a damaged or oversized record can
// cause.
constexpr size_t kMaxText = 1 << 20;
constexpr size_t kMaxLines = 4096;

// Gives malformed records one common error code, with the text saying what was wrong.
Status Bad(std::string_view what) { return Annotate(std::string(what), Win32Error(kInvalidData, "service record")); }

// A record is one field per line, so a line break inside a value must not appear as such. The
// backslash is doubled so Unescape can tell it from an escape. Byte 0x1b becomes "\x1b", and bytes
// from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string Escape(std::string_view v) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Read as unsigned; with a signed char, bytes from 0x80 up would be negative and fall into the
  // control character branch.
  for (unsigned char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Escape and refuses what Escape would not produce, such as a lone backslash at the end
// or an unknown letter, rather than guessing at a damaged value.
Result<std::string> Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= v.size()) return Bad("dangling escape");
    switch (v[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // Here i is at the 'x', and both digits must lie inside the text. For "\x1b", i is 1 and
        // the size 4, so 3 < 4 passes and the byte is 1 * 16 + 11 = 27.
        if (i + 2 >= v.size()) return Bad("short hex escape");
        int hi = HexDigit(v[i + 1]), lo = HexDigit(v[i + 2]);
        if (hi < 0 || lo < 0) return Bad("bad hex escape");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return Bad("unknown escape");
    }
  }
  return out;
}

// Fails with the record error when ParseDecimal refuses the text, so a bad number does not
// silently become 0.
template <class T>
Result<T> Number(std::string_view v) {
  T n{};
  if (!ParseDecimal(v, n)) return Bad("bad number " + Quote(v));
  return n;
}

// Accepts exactly the two forms the writers produce; "true" or an empty value is an error.
Result<bool> Flag(std::string_view v) {
  if (v == "0") return false;
  if (v == "1") return true;
  return Bad("bad flag " + Quote(v));
}

Result<std::string> EnsureDir(const std::string& path) {
  // A directory that already exists is fine, also when another process made it a moment ago. One
  // level is created, so the parent must be there first.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + path);
  return path;
}

Result<std::string> SubDir(const char* name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ServicesDir());
  return EnsureDir(dir + "/" + name);
}

// Entries "<sub>/<pid>-<start>" holding a service name.
Result<std::optional<std::string>> ReadNameEntry(const char* sub, uint32_t pid, uint64_t start);
Status ForgetNameEntry(const char* sub, uint32_t pid, uint64_t start);

}  // namespace

// Splits a record into key and value pairs, keeping order and repeats, because dependencies and
// actions are lists. The meaning of the keys is left to the callers.
Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValues(std::string_view text) {
  if (text.size() > kMaxText) return Bad("record too large");
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The writers end each line with a line break, so a missing one means the record was cut
    // short.
    if (end == std::string_view::npos) return Bad("unterminated line");
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (out.size() >= kMaxLines) return Bad("too many lines");
    size_t sp = line.find(' ');
    // Splits at the first space, so "action 1 60000" gives key "action" and value "1 60000". A key
    // followed by a space and nothing else has an empty value, but the space itself is required.
    if (sp == std::string_view::npos || sp == 0) return Bad("line without key");
    PEXO_ASSIGN_OR_RETURN(std::string value, Unescape(line.substr(sp + 1)));
    out.emplace_back(std::string(line.substr(0, sp)), std::move(value));
  }
  return out;
}

// Only values are escaped. Keys must therefore contain no space or line break, which holds for the
// fixed names used in this file.
std::string FormatKeyValues(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += k + " " + Escape(v) + "\n";
  return out;
}

// Strict on purpose of keeping records unambiguous: an unknown key, a repeated single key or a bad
// value fails the whole record. Keys that are absent leave the field at its default, except key
// and name, which must be present.
Result<ServiceConfig> ParseServiceConfig(std::string_view text) {
  PEXO_ASSIGN_OR_RETURN(auto fields, ParseKeyValues(text));
  ServiceConfig c;
  std::vector<std::string> seen;
  for (const auto& [k, v] : fields) {
    bool repeatable = k == "dependency" || k == "action";
    if (!repeatable) {
      for (const std::string& s : seen) {
        if (s == k) return Bad("repeated key " + k);
      }
      seen.push_back(k);
    }
    if (k == "key") {
      c.key = v;
    } else if (k == "name") {
      c.name = v;
    } else if (k == "display") {
      c.display_name = v;
    } else if (k == "type") {
      PEXO_ASSIGN_OR_RETURN(c.type, Number<uint32_t>(v));
    } else if (k == "start") {
      PEXO_ASSIGN_OR_RETURN(c.start_type, Number<uint32_t>(v));
    } else if (k == "error") {
      PEXO_ASSIGN_OR_RETURN(c.error_control, Number<uint32_t>(v));
    } else if (k == "binary") {
      c.binary_path = v;
    } else if (k == "account") {
      c.account = v;
    } else if (k == "dependency") {
      if (v.empty()) return Bad("empty dependency");
      c.dependencies.push_back(v);
    } else if (k == "description") {
      c.description = v;
    } else if (k == "reset") {
      PEXO_ASSIGN_OR_RETURN(c.reset_period, Number<uint32_t>(v));
    } else if (k == "reboot-message") {
      c.reboot_message = v;
    } else if (k == "command") {
      c.failure_command = v;
    } else if (k == "action") {
      // The value is the action type and its delay in milliseconds. "1 60000" means
      // SC_ACTION_RESTART after one minute.
      size_t sp = v.find(' ');
      if (sp == std::string::npos) return Bad("bad action");
      PEXO_ASSIGN_OR_RETURN(uint32_t type, Number<uint32_t>(std::string_view(v).substr(0, sp)));
      PEXO_ASSIGN_OR_RETURN(uint32_t delay, Number<uint32_t>(std::string_view(v).substr(sp + 1)));
      // Checked before the cast, so the stored enum holds a known action. The type is unsigned and
      // needs no lower check.
      if (type > SC_ACTION_RUN_COMMAND) return Bad("bad action type");
      c.actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(type), delay});
    } else if (k == "non-crash-failures") {
      PEXO_ASSIGN_OR_RETURN(c.failure_actions_on_non_crash, Flag(v));
    } else if (k == "sid-type") {
      PEXO_ASSIGN_OR_RETURN(c.sid_type, Number<uint32_t>(v));
    } else if (k == "delayed") {
      PEXO_ASSIGN_OR_RETURN(c.delayed_auto_start, Flag(v));
    } else if (k == "preshutdown") {
      PEXO_ASSIGN_OR_RETURN(c.preshutdown_timeout, Number<uint32_t>(v));
    } else if (k == "deleted") {
      PEXO_ASSIGN_OR_RETURN(c.marked_for_delete, Flag(v));
    } else {
      return Bad("unknown key " + Quote(k));
    }
  }
  if (c.key.empty() || c.name.empty()) return Bad("record without key or name");
  return c;
}

// Writes the same keys that ParseServiceConfig accepts. A new field has to be added in both, since
// the parser refuses unknown keys.
std::string FormatServiceConfig(const ServiceConfig& c) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"key", c.key},
      {"name", c.name},
      {"display", c.display_name},
      {"type", std::to_string(c.type)},
      {"start", std::to_string(c.start_type)},
      {"error", std::to_string(c.error_control)},
      {"binary", c.binary_path},
      {"account", c.account},
  };
  for (const std::string& d : c.dependencies) f.emplace_back("dependency", d);
  f.emplace_back("description", c.description);
  f.emplace_back("reset", std::to_string(c.reset_period));
  f.emplace_back("reboot-message", c.reboot_message);
  f.emplace_back("command", c.failure_command);
  // The order is part of the meaning: the monitor picks an action by the number of failures so
  // far.
  for (const SC_ACTION& a : c.actions) {
    f.emplace_back("action", std::to_string(a.Type) + " " + std::to_string(a.Delay));
  }
  f.emplace_back("non-crash-failures", c.failure_actions_on_non_crash ? "1" : "0");
  f.emplace_back("sid-type", std::to_string(c.sid_type));
  f.emplace_back("delayed", c.delayed_auto_start ? "1" : "0");
  f.emplace_back("preshutdown", std::to_string(c.preshutdown_timeout));
  f.emplace_back("deleted", c.marked_for_delete ? "1" : "0");
  return FormatKeyValues(f);
}

// Looser than the configuration parser: a repeated key overwrites the earlier value and no key is
// required, so an empty text gives a default record. Unknown keys are still refused.
Result<ServiceRun> ParseServiceRun(std::string_view text) {
  PEXO_ASSIGN_OR_RETURN(auto fields, ParseKeyValues(text));
  ServiceRun r;
  for (const auto& [k, v] : fields) {
    if (k == "type") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwServiceType, Number<uint32_t>(v));
    } else if (k == "state") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwCurrentState, Number<uint32_t>(v));
    } else if (k == "controls") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwControlsAccepted, Number<uint32_t>(v));
    } else if (k == "win32-exit") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwWin32ExitCode, Number<uint32_t>(v));
    } else if (k == "service-exit") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwServiceSpecificExitCode, Number<uint32_t>(v));
    } else if (k == "check-point") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwCheckPoint, Number<uint32_t>(v));
    } else if (k == "wait-hint") {
      PEXO_ASSIGN_OR_RETURN(r.status.dwWaitHint, Number<uint32_t>(v));
    } else if (k == "pid") {
      PEXO_ASSIGN_OR_RETURN(r.pid, Number<uint32_t>(v));
    } else if (k == "pid-start") {
      PEXO_ASSIGN_OR_RETURN(r.pid_start, Number<uint64_t>(v));
    } else if (k == "monitor") {
      PEXO_ASSIGN_OR_RETURN(r.monitor_pid, Number<uint32_t>(v));
    } else if (k == "monitor-start") {
      PEXO_ASSIGN_OR_RETURN(r.monitor_start, Number<uint64_t>(v));
    } else if (k == "failures") {
      PEXO_ASSIGN_OR_RETURN(r.failures, Number<uint32_t>(v));
    } else if (k == "last-failure") {
      PEXO_ASSIGN_OR_RETURN(r.last_failure, Number<int64_t>(v));
    } else if (k == "last-action") {
      PEXO_ASSIGN_OR_RETURN(r.last_action, Number<uint32_t>(v));
    } else if (k == "restart-pending") {
      PEXO_ASSIGN_OR_RETURN(r.restart_pending, Flag(v));
    } else {
      return Bad("unknown key " + Quote(k));
    }
  }
  return r;
}

// Must use the same keys as ParseServiceRun; an extra one here would make the saved record
// unreadable.
std::string FormatServiceRun(const ServiceRun& r) {
  return FormatKeyValues({
      {"type", std::to_string(r.status.dwServiceType)},
      {"state", std::to_string(r.status.dwCurrentState)},
      {"controls", std::to_string(r.status.dwControlsAccepted)},
      {"win32-exit", std::to_string(r.status.dwWin32ExitCode)},
      {"service-exit", std::to_string(r.status.dwServiceSpecificExitCode)},
      {"check-point", std::to_string(r.status.dwCheckPoint)},
      {"wait-hint", std::to_string(r.status.dwWaitHint)},
      {"pid", std::to_string(r.pid)},
      {"pid-start", std::to_string(r.pid_start)},
      {"monitor", std::to_string(r.monitor_pid)},
      {"monitor-start", std::to_string(r.monitor_start)},
      {"failures", std::to_string(r.failures)},
      {"last-failure", std::to_string(r.last_failure)},
      {"last-action", std::to_string(r.last_action)},
      {"restart-pending", r.restart_pending ? "1" : "0"},
  });
}

// The length limit is 256 bytes, not characters. Banning control characters also keeps a name on a
// single line, which the process and monitor entries rely on because they store it unescaped.
Status CheckServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) {
    return Annotate("service name " + Quote(name), Win32Error(win32::kInvalidName, "service name"));
  }
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      return Annotate("service name " + Quote(name), Win32Error(win32::kInvalidName, "service name"));
    }
  }
  return Status::Ok();
}

// File name stem for a service. Upper-casing first makes "Spooler" and "SPOOLER" the same service,
// and the hash gives a fixed length free of special characters. Letters outside ASCII are not
// folded.
std::string ServiceId(std::string_view name) { return Sha256Hex(AsciiUpper(name)); }

// Creates the directory on first use, so code that only reads can also make it appear.
Result<std::string> ServicesDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  return EnsureDir(root + "/services");
}

Result<std::string> ConfigPath(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir("config"));
  return dir + "/" + ServiceId(name) + ".svc";
}

Result<std::string> RunPath(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir("run"));
  return dir + "/" + ServiceId(name) + ".run";
}

// Waits until no one else holds the named lock. The lock belongs to the returned descriptor and
// ends when that closes, so the caller must keep it for as long as it needs protection. It binds
// only those who also call this function.
Result<UniqueFd> LockServices(const std::string& lock_name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ServicesDir());
  const std::string path = dir + "/" + lock_name;
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) return PosixError(errno, "open " + path);
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return PosixError(errno, "lock " + path);
  }
  return fd;
}

// Keeps two cases apart: a service that does not exist gives success with an empty optional, while
// an unreadable or malformed record gives an error. The monitor relies on this to recognise a
// deleted service.
Result<std::optional<ServiceConfig>> LoadServiceConfig(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(std::string path, ConfigPath(name));
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.status())) return std::optional<ServiceConfig>();
    return text.status();
  }
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, ParseServiceConfig(*text));
  return std::optional<ServiceConfig>(std::move(c));
}

// Replaces the whole record and takes no lock itself, so a caller that reads, changes and saves
// should hold one across all three steps.
Status SaveServiceConfig(const ServiceConfig& config) {
  PEXO_ASSIGN_OR_RETURN(std::string path, ConfigPath(config.name));
  return WriteFileAtomically(path, FormatServiceConfig(config));
}

Status RemoveServiceFiles(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(std::string config, ConfigPath(name));
  PEXO_ASSIGN_OR_RETURN(std::string run, RunPath(name));
  // The configuration goes first, because it decides whether the service exists. Files already
  // gone are no error, so an interrupted removal can be repeated.
  if (unlink(config.c_str()) != 0 && errno != ENOENT) return PosixError(errno, "unlink " + config);
  if (unlink(run.c_str()) != 0 && errno != ENOENT) return PosixError(errno, "unlink " + run);
  return Status::Ok();
}

// Collects the names first and reads the files afterwards, so a service deleted in between is
// simply left out. A malformed record, however, fails the whole list.
Result<std::vector<ServiceConfig>> LoadAllServiceConfigs() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir("config"));
  DIR* d = opendir(dir.c_str());
  if (!d) return PosixError(errno, "opendir " + dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Takes names that have something before ".svc", which leaves out "." and ".." and files with
    // other endings.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".svc") == 0) names.push_back(n);
  }
  closedir(d);
  std::vector<ServiceConfig> out;
  for (const std::string& n : names) {
    Result<std::string> text = ReadWholeFile(dir + "/" + n);
    if (!text.ok()) {
      if (IsNotFound(text.status())) continue;  // deleted meanwhile
      return text.status();
    }
    PEXO_ASSIGN_OR_RETURN(ServiceConfig c, ParseServiceConfig(*text));
    out.push_back(std::move(c));
  }
  // Directory order is arbitrary. Sorting by the upper-cased name gives a stable list in which
  // "alpha" comes before "Beta".
  std::sort(out.begin(), out.end(), [](const ServiceConfig& a, const ServiceConfig& b) {
    return AsciiUpper(a.name) < AsciiUpper(b.name);
  });
  return out;
}

Result<ServiceRun> LoadServiceRun(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(std::string path, RunPath(name));
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.status())) {
      // A service that has not run yet has no run file; it is shown as stopped rather than as an
      // error.
      ServiceRun r;
      r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      r.status.dwCurrentState = SERVICE_STOPPED;
      return r;
    }
    return text.status();
  }
  return ParseServiceRun(*text);
}

Status SaveServiceRun(std::string_view name, const ServiceRun& run) {
  PEXO_ASSIGN_OR_RETURN(std::string path, RunPath(name));
  return WriteFileAtomically(path, FormatServiceRun(run));
}

// A pid alone is not enough, since the system reuses them. The start time must match the recorded
// one too.
bool ProcessAlive(uint32_t pid, uint64_t start) {
  if (pid == 0) return false;
  Result<ProcessIdentity> id = ReadProcessIdentity(pid);
  if (!id.ok() || id->start_time != start) return false;
  // A zombie is dead for our purposes.
  Result<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // ")" or spaces, so the last ")" is searched. In "42 (a) b) Z 1" the letter two places after it
  // is Z, and the process counts as dead.
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// A run file is only as current as the monitor that writes it. If that monitor is gone, the result
// is corrected to stopped in memory, and the file stays as it was.
Result<ServiceRun> LoadLiveServiceRun(std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(ServiceRun r, LoadServiceRun(name));
  if (!ProcessAlive(r.monitor_pid, r.monitor_start)) {
    // A service already recorded as stopped keeps its own exit codes; only one that was in some
    // other state is given the aborted code.
    if (r.status.dwCurrentState != SERVICE_STOPPED && r.status.dwCurrentState != 0) {
      // The monitor died with the service running: the machine lost it.
      r.status.dwWin32ExitCode = win32::kProcessAborted;
      r.status.dwServiceSpecificExitCode = 0;
    }
    r.status.dwCurrentState = SERVICE_STOPPED;
    r.status.dwControlsAccepted = 0;
    r.status.dwCheckPoint = 0;
    r.status.dwWaitHint = 0;
    r.pid = 0;
    r.pid_start = 0;
    r.monitor_pid = 0;
    r.restart_pending = false;
  }
  // Fills in fields that a partial or default record leaves at 0, so callers see a valid state and
  // type.
  if (r.status.dwCurrentState == 0) r.status.dwCurrentState = SERVICE_STOPPED;
  if (r.status.dwServiceType == 0) r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  return r;
}

// The file name carries both pid and start time, for example "procs/812-99120", so an entry left
// behind does not match a later process with the same pid.
Status RecordServiceProcess(uint32_t pid, uint64_t start, std::string_view service_name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir("procs"));
  return WriteFileAtomically(dir + "/" + std::to_string(pid) + "-" + std::to_string(start),
                             std::string(service_name) + "\n");
}

Status ForgetServiceProcess(uint32_t pid, uint64_t start) { return ForgetNameEntry("procs", pid, start); }

// An empty optional means the process is not a recorded service process, which is not an error.
Result<std::optional<std::string>> ServiceOfProcess(uint32_t pid, uint64_t start) {
  return ReadNameEntry("procs", pid, start);
}

namespace {

constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kMaximumAllowed = 0x02000000;

bool FullRights(const Token& t) { return t.IsLocalSystem() || CheckTokenMembership(t, sids::Administrators()); }

// Replaces the generic bits in the request with the specific rights given for them, then grants
// everything asked for or nothing. Callers with full rights hold all, authenticated users hold
// reading, and others hold none.
Result<uint32_t> Grant(const Token& caller, uint32_t desired, uint32_t all, uint32_t reading, uint32_t g_read,
                       uint32_t g_write, uint32_t g_exec, const char* what) {
  const uint32_t held = FullRights(caller) ? all
                        : CheckTokenMembership(caller, sids::AuthenticatedUsers()) || caller.IsLocalSystem()
                            ? reading
                            : 0;
  uint32_t want = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
  if (desired & kGenericRead) want |= g_read;
  if (desired & kGenericWrite) want |= g_write;
  if (desired & kGenericExecute) want |= g_exec;
  if (desired & kGenericAll) want |= all;
  // Asks for whatever the caller holds. For a caller with no rights this adds nothing, and the
  // empty result is refused below.
  if (desired & kMaximumAllowed) want |= held;
  // A single right beyond those held refuses the whole request, and so does a request for no
  // rights at all.
  if ((want & ~held) != 0 || want == 0) return Win32Error(win32::kAccessDenied, what);
  return want;
}

}  // namespace

// The reading set serves both as what authenticated users hold and as the meaning of generic read,
// so their generic read request succeeds in full.
Result<uint32_t> GrantManagerAccess(const Token& caller, uint32_t desired) {
  constexpr uint32_t kRead = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | 0x20000;
  return Grant(caller, desired, SC_MANAGER_ALL_ACCESS, kRead, kRead, 0x20000 | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
               0x20000 | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, "OpenSCManager");
}

// Used when a service is opened and again by the monitor for each start and control. Authenticated
// users may interrogate and send user-defined controls, but SERVICE_START or SERVICE_STOP is
// refused to them. Their generic execute request fails as well, because it includes those two.
Result<uint32_t> GrantServiceAccess(const Token& caller, uint32_t desired) {
  constexpr uint32_t kRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                             SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;
  return Grant(caller, desired, SERVICE_ALL_ACCESS, kRead,
               SERVICE_READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                   SERVICE_ENUMERATE_DEPENDENTS,
               SERVICE_READ_CONTROL | SERVICE_CHANGE_CONFIG,
               SERVICE_READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                   SERVICE_USER_DEFINED_CONTROL,
               "OpenService");
}

namespace {

Result<std::optional<std::string>> ReadNameEntry(const char* sub, uint32_t pid, uint64_t start) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir(sub));
  Result<std::string> text = ReadWholeFile(dir + "/" + std::to_string(pid) + "-" + std::to_string(start));
  if (!text.ok()) {
    if (IsNotFound(text.status())) return std::optional<std::string>();
    return text.status();
  }
  std::string name = *text;
  // Removes the line break that the record functions add. The name is then checked again, so a
  // damaged entry gives an error and not an odd name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  PEXO_RETURN_IF_ERROR(CheckServiceName(name));
  return std::optional<std::string>(name);
}

Status ForgetNameEntry(const char* sub, uint32_t pid, uint64_t start) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir(sub));
  const std::string path = dir + "/" + std::to_string(pid) + "-" + std::to_string(start);
  // An entry that is already gone counts as forgotten, so this can be called twice.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError(errno, "unlink " + path);
  return Status::Ok();
}

}  // namespace

// The same kind of entry as for service processes, but in its own directory, so a monitor is not
// mistaken for the service it runs.
Status RecordMonitor(uint32_t pid, uint64_t start, std::string_view service_name) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SubDir("monitors"));
  return WriteFileAtomically(dir + "/" + std::to_string(pid) + "-" + std::to_string(start),
                             std::string(service_name) + "\n");
}

Status ForgetMonitor(uint32_t pid, uint64_t start) { return ForgetNameEntry("monitors", pid, start); }

Result<std::optional<std::string>> ServiceOfMonitor(uint32_t pid, uint64_t start) {
  return ReadNameEntry("monitors", pid, start);
}

// Both the monitor and those who connect to it must arrive at the same name, so it depends only on
// the host root and the service. Different roots give different names and can run side by side.
Result<std::string> MonitorSocketName(std::string_view service_name) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  char buf[PATH_MAX];
  // Resolving links makes two spellings of the same root agree. If that fails, the path is used as
  // given.
  std::string real = realpath(root.c_str(), buf) ? std::string(buf) : root;
  // The line break keeps root and service name apart in the hashed text. The result has 9 + 40 =
  // 49 characters, which fits the size limit of a Unix socket name.
  return "pexo-scm-" + Sha256Hex(real + "\n" + AsciiUpper(service_name)).substr(0, 40);
}

}  // namespace pexo::win::emulated
