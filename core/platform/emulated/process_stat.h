// /proc/<pid>/stat fields the emulation uses.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::emulated {

struct ProcStat {
  uint32_t pid = 0;
  char state = '?';  // 'Z' zombie, 'X' dead
  uint32_t parent_pid = 0;
  uint32_t process_group = 0;
  uint32_t session = 0;
  uint64_t start_time = 0;  // clock ticks since boot
};
// 87 when there is no such process.
Result<ProcStat> ReadProcStat(uint32_t pid);
// Every process id in /proc.
std::vector<uint32_t> ListProcIds();
// The FILETIME of a start time in clock ticks since boot.
uint64_t StartTimeToFileTime(uint64_t ticks);

}  // namespace pexo::win::emulated
