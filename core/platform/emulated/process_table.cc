/*
 * Keeps the host's process table as small files named by pid and start time, and answers questions
 * from them and from /proc. A record is formatted, written by atomic replacement and later parsed
 * back, its identity coming from the file name and not from the text. Side files with the same
 * stem carry the exit code and a console override. WriteRecord creates the directory on demand,
 * while ReadRecord and ListRecords only compute its path. Whether a process still runs is decided
 * by /proc alone, through IsLive and LiveIdentity.
 */
#include "core/platform/emulated/process_table.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <string_view>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_stat.h"

namespace pexo::win::emulated {
namespace {

// Splits at the first dash: "12-345" gives pid 12 and start 345. ListRecords relies on
// ParseDecimal refusing a suffix such as ".exit", so that a process with side files is listed
// once.
bool SplitName(std::string_view name, uint32_t& pid, uint64_t& start) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return ParseDecimal(name.substr(0, dash), pid) && ParseDecimal(name.substr(dash + 1), start);
}

}  // namespace

Result<std::string> ProcessTablePath() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  return root + "/processes";
}

Result<std::string> ProcessTableDir() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTablePath());
  // An existing directory is the normal case. Only the last level is made here, so the host root
  // must be there already.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + dir);
  return dir;
}

std::string RecordPath(const std::string& dir, uint32_t pid, uint64_t start) {
  return dir + "/" + std::to_string(pid) + "-" + std::to_string(start);
}

std::string FormatRecord(const ProcessRecord& r) {
  std::string out;
  out += "parent " + std::to_string(r.parent_pid) + " " + std::to_string(r.parent_start) + "\n";
  out += "group " + std::to_string(r.group) + "\n";
  out += "console " + std::to_string(r.console) + "\n";
  out += "reaper " + std::to_string(r.reaper_pid) + " " + std::to_string(r.reaper_start) + "\n";
  out += "image " + r.image + "\n";
  // The command line goes last and unescaped because it may contain newlines itself; ParseRecord
  // takes everything after this marker, so no field can follow it.
  out += "cmdline\n" + r.command_line;
  return out;
}

Result<ProcessRecord> ParseRecord(const std::string& text) {
  ProcessRecord r;
  size_t pos = 0;
  auto bad = [](std::string_view why) { return Error("malformed process record: " + std::string(why)); };
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return bad("no command line");
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line == "cmdline") {
      r.command_line = text.substr(pos);
      return r;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return bad(line);
    // Only the first space separates, so an image path keeps its own spaces. A key that matches no
    // branch below is skipped without an error.
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    bool ok = true;
    if (key == "parent") {
      size_t sp2 = value.find(' ');
      ok = sp2 != std::string_view::npos && ParseDecimal(value.substr(0, sp2), r.parent_pid) &&
           ParseDecimal(value.substr(sp2 + 1), r.parent_start);
    } else if (key == "group") {
      ok = ParseDecimal(value, r.group);
    } else if (key == "console") {
      ok = ParseDecimal(value, r.console);
    } else if (key == "reaper") {
      size_t sp2 = value.find(' ');
      ok = sp2 != std::string_view::npos && ParseDecimal(value.substr(0, sp2), r.reaper_pid) &&
           ParseDecimal(value.substr(sp2 + 1), r.reaper_start);
    } else if (key == "image") {
      r.image = std::string(value);
    }
    if (!ok) return bad(line);
  }
}

Status WriteRecord(const ProcessRecord& r) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTableDir());
  return WriteFileAtomically(RecordPath(dir, r.pid, r.start_time), FormatRecord(r));
}

Result<std::optional<ProcessRecord>> ReadRecord(uint32_t pid, uint64_t start) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTablePath());
  std::string path = RecordPath(dir, pid, start);
  if (::access(path.c_str(), F_OK) != 0) return std::optional<ProcessRecord>();
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  PEXO_ASSIGN_OR_RETURN(ProcessRecord r, ParseRecord(text));
  r.pid = pid;
  r.start_time = start;
  return std::optional<ProcessRecord>(std::move(r));
}

Result<std::vector<ProcessRecord>> ListRecords() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTablePath());
  std::vector<std::pair<uint32_t, uint64_t>> names;
  DIR* d = opendir(dir.c_str());
  if (!d && errno == ENOENT) return std::vector<ProcessRecord>();  // no process started yet
  if (!d) return PosixError(errno, "opendir " + dir);
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    uint64_t start = 0;
    if (SplitName(e->d_name, pid, start)) names.emplace_back(pid, start);
  }
  closedir(d);
  std::vector<ProcessRecord> out;
  for (auto [pid, start] : names) {
    auto r = ReadRecord(pid, start);
    // A record removed meanwhile is simply gone.
    if (r.ok() && r->has_value()) out.push_back(std::move(**r));
  }
  return out;
}

// A missing file and an unreadable number both give nullopt, so nullopt alone does not mean that
// the process still runs.
std::optional<uint32_t> ReadExitCode(uint32_t pid, uint64_t start) {
  auto dir = ProcessTablePath();
  if (!dir.ok()) return std::nullopt;
  auto text = ReadWholeFile(RecordPath(*dir, pid, start) + ".exit");
  if (!text.ok()) return std::nullopt;
  std::string_view v(*text);
  while (!v.empty() && (v.back() == '\n')) v.remove_suffix(1);
  uint32_t code = 0;
  if (!ParseDecimal(v, code)) return std::nullopt;
  return code;
}

void PruneEndedRecords() {
  auto dir = ProcessTableDir();
  if (!dir.ok()) return;
  DIR* d = opendir(dir->c_str());
  if (!d) return;
  const time_t cutoff = time(nullptr) - 3600;
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    uint32_t pid = 0;
    uint64_t start = 0;
    // Side files are traced back to their process: "12-345.exit" has the stem "12-345", so the
    // whole family is judged by its one exit file.
    std::string stem = name.substr(0, name.find('.'));
    if (!SplitName(stem, pid, start)) continue;
    struct stat st;
    std::string exit_path = RecordPath(*dir, pid, start) + ".exit";
    if (stat(exit_path.c_str(), &st) != 0 || st.st_mtime > cutoff) continue;
    if (!IsLive(pid, start)) doomed.push_back(name);
  }
  closedir(d);
  // Deleting waits until the scan is done: with the exit file gone earlier, the stat above would
  // fail for its siblings and they would stay behind.
  for (const std::string& name : doomed) unlink((*dir + "/" + name).c_str());
}

std::map<uint32_t, uint64_t> LiveTokenHolders() {
  std::map<uint32_t, uint64_t> out;
  auto root = HostRoot();
  if (!root.ok()) return out;
  DIR* d = opendir((*root + "/security/tokens").c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    uint64_t start = 0;
    if (SplitName(e->d_name, pid, start) && IsLive(pid, start)) out[pid] = start;
  }
  closedir(d);
  return out;
}

bool IsLive(uint32_t pid, uint64_t start) {
  auto st = ReadProcStat(pid);
  // The start time tells a reused pid from the process that was meant. A zombie still has its stat
  // file, so reading it successfully is not enough.
  return st.ok() && st->start_time == start && st->state != 'Z' && st->state != 'X';
}

Result<ProcessIdentity> LiveIdentity(uint32_t pid) {
  auto st = ReadProcStat(pid);
  if (!st.ok() || st->state == 'Z' || st->state == 'X') {
    return Annotate("process " + std::to_string(pid), Win32Error(win32::kInvalidParameter, "OpenProcess"));
  }
  return ProcessIdentity{pid, st->start_time, st->parent_pid};
}

Result<std::string> WindowsPathOfHostPath(const std::string& linux_path) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  for (const Drive& d : settings.drives) {
    if (d.kind != DriveKind::kFixed) continue;
    char buf[PATH_MAX];
    std::string vol = root + "/drives/" + d.letter;
    if (realpath(vol.c_str(), buf) == nullptr) continue;
    // The closing slash keeps a drive at /srv/c from claiming /srv/c2/a.exe. With drive C there,
    // /srv/c/Tools/a.exe becomes C:\Tools\a.exe. The volume is resolved through links but
    // linux_path is compared as given, so it has to be a resolved path already.
    std::string prefix = std::string(buf) + "/";
    if (linux_path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string out = std::string(1, d.letter) + ":\\";
    for (char c : linux_path.substr(prefix.size())) out += c == '/' ? '\\' : c;
    return out;
  }
  return Win32Error(win32::kFileNotFound, "image outside the host's drives: " + linux_path);
}

ConsoleMembership ConsoleOf(uint32_t pid, uint64_t start) {
  ConsoleMembership m;
  auto dir = ProcessTableDir();
  if (dir.ok()) {
    // The override is looked up before the record, since SetConsoleOf leaves the record itself
    // unchanged.
    auto text = ReadWholeFile(RecordPath(*dir, pid, start) + ".console");
    if (text.ok()) {
      std::string_view v(*text);
      size_t sp = v.find(' ');
      size_t end = v.find('\n');
      // For "7 12\n" the space is at 1 and the newline at 4, so the group is the two characters
      // from 2 on.
      if (sp != std::string_view::npos && end != std::string_view::npos && ParseDecimal(v.substr(0, sp), m.console) &&
          ParseDecimal(v.substr(sp + 1, end - sp - 1), m.group)) {
        return m;
      }
    }
  }
  auto r = ReadRecord(pid, start);
  if (r.ok() && r->has_value()) return {(*r)->console, (*r)->group};
  // With neither file to go by, the Linux session serves as the console and the process group as
  // the group.
  auto st = ReadProcStat(pid);
  if (!st.ok()) return m;
  // A session or group led from outside this pid namespace reads as 0, which
  // here means "none"; such processes still share that outer console.
  constexpr uint32_t kOuterConsole = UINT32_MAX;
  return {st->session != 0 ? st->session : kOuterConsole, st->process_group != 0 ? st->process_group : kOuterConsole};
}

Status SetConsoleOf(uint32_t pid, uint64_t start, ConsoleMembership m) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTableDir());
  return WriteFileAtomically(RecordPath(dir, pid, start) + ".console",
                             std::to_string(m.console) + " " + std::to_string(m.group) + "\n");
}

}  // namespace pexo::win::emulated
