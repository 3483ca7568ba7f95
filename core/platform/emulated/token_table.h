// The host's token table: one file per process in <root>/security/tokens,
// named "<pid>-<start time>" (the start time of /proc/<pid>/stat, so a reused
// pid never inherits a dead process's identity), holding the token text.
// A process without an entry takes its parent's token, and at the top of
// every tree stands the console user. Tokens never travel in the environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time = 0;  // clock ticks since boot
  uint32_t parent_pid = 0;
};
// Reads /proc/<pid>/stat; error 87 when there is no such process.
Result<ProcessIdentity> ReadProcessIdentity(uint32_t pid);

// Records the token of a live process; prunes entries of dead processes.
Status RecordProcessToken(uint32_t pid, const Token& token);
// The token of a process: its entry, else its nearest ancestor's (then
// recorded for it, so that a later change of parent does not change its
// identity), else the console user's. Error 87 for no such process.
Result<Token> ResolveProcessToken(uint32_t pid);
// The recorded part of ResolveProcessToken: the entry of the process or of
// its nearest ancestor (pinned as above), or nothing for the console user.
Result<std::optional<Token>> ResolveRecordedToken(uint32_t pid);

// Whether a process holding `creator` may start a child under `child`
// without credentials: LocalSystem may name any token; others only their own
// or a reduced form of it (same user, no group enabled that the creator lacks,
// no higher integrity). Error 1314 otherwise.
Status CheckTokenAssignment(const Token& creator, const Token& child);

// The token a process created through the seam starts with: the creator's
// process token (not an impersonated one), or `requested` when the creator
// may assign it (CheckTokenAssignment).
Result<Token> TokenForChild(const Token* requested);

struct SpawnOptions {
  // Exact environment of the child (the host root variable is added); unset:
  // the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // Linux path of the working directory; empty: the caller's.
  std::string working_directory;
};
// Starts `argv` (argv[0] a Linux executable path) as a child holding `token`:
// the child is forked, its entry is written, and only then does it exec.
// Returns the child's pid; the caller waits for it. The token is not checked
// against the caller's (the host tool acts as the machine's owner); callers
// inside the emulated machine check it with CheckTokenAssignment first.
Result<pid_t> SpawnWithToken(const std::vector<std::string>& argv, const Token& token,
                             const SpawnOptions& options = {});

}  // namespace pexo::win::emulated
