// The host's process table: what the host knows of every process it started,
// readable by any process of the host. Under <root>/processes:
//   <pid>-<start>        the record, written by the creator before the child runs
//   <pid>-<start>.exit   the exit code, written by the child's reaper
//   <pid>-<start>.kill   the code TerminateProcess asked for
//   <pid>-<start>.code   the full code ExitProcess asked for
// (start: the start time of /proc/<pid>/stat, so a reused pid never meets an
// old record). Every file is written whole through a rename.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/platform/emulated/token_table.h"

namespace pexo::win::emulated {

struct ProcessRecord {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  uint32_t parent_pid = 0;  // the creator
  uint64_t parent_start = 0;
  uint32_t group = 0;       // console process group
  uint32_t console = 0;     // 0: no console
  uint32_t reaper_pid = 0;
  uint64_t reaper_start = 0;
  std::string image;         // Windows path
  std::string command_line;  // exactly as given
};

Result<std::string> ProcessTableDir();
// The same path, not made: for readers, to whom a missing table is empty.
Result<std::string> ProcessTablePath();
// "<dir>/<pid>-<start>".
std::string RecordPath(const std::string& dir, uint32_t pid, uint64_t start);

std::string FormatRecord(const ProcessRecord& r);
Result<ProcessRecord> ParseRecord(const std::string& text);

Status WriteRecord(const ProcessRecord& r);
// The record of exactly this process; nullopt when it has none.
Result<std::optional<ProcessRecord>> ReadRecord(uint32_t pid, uint64_t start);
// Every record on the host.
Result<std::vector<ProcessRecord>> ListRecords();
// The exit code recorded for the process, if any.
std::optional<uint32_t> ReadExitCode(uint32_t pid, uint64_t start);

// Removes the records of processes that ended more than an hour ago (and
// leftovers of starts that failed).
void PruneEndedRecords();

// The live processes holding an entry in the host's token table (started by
// the host tool or pinned to an inherited identity), pid to start time.
std::map<uint32_t, uint64_t> LiveTokenHolders();

// Whether the process is this one and has not ended (a zombie has ended).
bool IsLive(uint32_t pid, uint64_t start);
// The identity of a process that has not ended; 87 otherwise.
Result<ProcessIdentity> LiveIdentity(uint32_t pid);

// A Linux path on one of the host's fixed drives as a Windows path.
Result<std::string> WindowsPathOfHostPath(const std::string& linux_path);

// Console and group of a process: its record's, else its own session as
// console and its pid as group.
struct ConsoleMembership {
  uint32_t console = 0;
  uint32_t group = 0;
};
ConsoleMembership ConsoleOf(uint32_t pid, uint64_t start);
// FreeConsole's override of a record-less or recorded process.
Status SetConsoleOf(uint32_t pid, uint64_t start, ConsoleMembership m);

}  // namespace pexo::win::emulated
