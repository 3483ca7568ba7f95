/*
 * Turns Linux's /proc text into the process facts the emulation works with. ReadProcStat parses
 * the stat line of one process, ListProcIds collects the numeric entries of /proc, and
 * StartTimeToFileTime moves a start time from ticks since boot to 100-nanosecond units since 1601.
 * That last step needs the boot time, which is read once and then kept for the life of this
 * process.
 */
#include "core/platform/emulated/process_stat.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {
namespace {

uint64_t BootTimeSeconds() {
  static const uint64_t boot = [] {
    auto text = ReadWholeFile("/proc/stat");
    if (!text.ok()) return uint64_t{0};
    size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return uint64_t{0};
    size_t end = text->find('\n', at + 7);
    uint64_t v = 0;
    // The needle is seven characters long, newline included, so at + 7 is the first digit. If no
    // newline follows, the oversized count is cut to what is left.
    ParseDecimal(std::string_view(*text).substr(at + 7, end - at - 7), v);
    return v;
  }();
  return boot;
}

}  // namespace

Result<ProcStat> ReadProcStat(uint32_t pid) {
  if (pid == 0) return Win32Error(win32::kInvalidParameter, "process 0");
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // At most 52 fields of 20 digits and a 64-byte name.
  auto text = ReadShortFile(path, 4096);
  if (!text.ok()) return Annotate("process " + std::to_string(pid), Win32Error(win32::kInvalidParameter, "OpenProcess"));
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Error("malformed " + path);
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Twenty fields reach from field 3 to field 22, so the start time is the last one needed and the
  // rest stays unsplit.
  while (!rest.empty() && f.size() < 20) {
    size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  // f[0] is field 3 (state); ppid 4, pgrp 5, session 6, starttime 22.
  ProcStat st;
  st.pid = pid;
  if (f.size() < 20 || f[0].size() != 1 || !ParseDecimal(f[1], st.parent_pid) || !ParseDecimal(f[2], st.process_group) ||
      !ParseDecimal(f[3], st.session) || !ParseDecimal(f[19], st.start_time)) {
    return Error("malformed " + path);
  }
  st.state = f[0][0];
  return st;
}

std::vector<uint32_t> ListProcIds() {
  std::vector<uint32_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    if (ParseDecimal(std::string_view(e->d_name), pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

uint64_t StartTimeToFileTime(uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  constexpr uint64_t kEpochDelta = 11644473600ULL;  // 1601-01-01 to 1970-01-01, seconds
  // With 100 ticks a second a tick is 100000 units, so 250 ticks add 25000000 units, or 2.5
  // seconds.
  uint64_t per_tick = 10000000ULL / static_cast<uint64_t>(hz > 0 ? hz : 100);
  return (BootTimeSeconds() + kEpochDelta) * 10000000ULL + ticks * per_tick;
}

}  // namespace pexo::win::emulated
