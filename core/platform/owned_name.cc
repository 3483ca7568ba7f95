/*
 * Writes the maker's process id and creation time into a temporary's name, and later parses both
 * back to tell whether that same process still runs. Both directions take the time from
 * RunningSince, so the stamps compare exactly.
 */
#include "core/platform/owned_name.h"

#include <charconv>
#include <cstdio>
#include <random>

#include "core/platform/process.h"

namespace pexo::win {
namespace {

// The creation time of process `pid`, or 0 when it does not run.
FileTime RunningSince(uint32_t pid) {
  Result<ProcessHandle> h = OpenProcess(kProcessQueryLimitedInformation, pid);
  if (!h.ok()) return 0;
  Result<ProcessTimes> t = GetProcessTimes(*h);
  // An ended process can still be opened until its id is reused, so a recorded exit time also
  // counts as not running.
  if (!t.ok() || t->exit_time != 0) return 0;
  return t->creation_time;
}

template <class T>
bool ParseWhole(std::string_view text, T* out, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // from_chars stops without error at the first character it cannot use; comparing the end refuses
  // text such as "12x".
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string OwnedName(std::string_view prefix) {
  // Asked each time: a forked child is an owner of its own.
  const uint32_t self = GetCurrentProcessId();
  const FileTime since = RunningSince(self);
  thread_local std::mt19937_64 engine{std::random_device{}()};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u-%llx-%08x", self, static_cast<unsigned long long>(since),
                static_cast<unsigned>(engine()));
  return std::string(prefix) + buf;
}

bool OwnerRuns(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  size_t a = rest.find('-');
  size_t b = a == std::string_view::npos ? a : rest.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  uint32_t pid = 0;
  uint64_t since = 0;
  if (!ParseWhole(rest.substr(0, a), &pid, 10) || !ParseWhole(rest.substr(a + 1, b - a - 1), &since, 16)) {
    return false;
  }
  // RunningSince gives 0 for a process that is gone, so without the first test a name stamped 0
  // would match a dead owner.
  return since != 0 && RunningSince(pid) == since;
}

}  // namespace pexo::win
