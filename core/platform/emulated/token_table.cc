/*
 * Decides which token a process of the emulated host holds, and starts children under a chosen
 * one. Recorded tokens are files that other processes read too; a lookup climbs from a process
 * through its parents to the first file found and falls back to the console user's token. Two
 * pieces of state live in memory: a cache of this process's own recorded token, behind a mutex,
 * and one impersonation token per thread, which the calls in pexo::win prefer over the process
 * token. A spawn holds the child at a pipe until its entry is on disk, so the new program cannot
 * run before its identity is settled.
 */
#include "core/platform/emulated/token_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/appcontainer.h"
#include "core/platform/security_api.h"

namespace pexo::win::emulated {
namespace {

// Bounds the climb in ResolveRecordedToken: a chain with no entry within 256 processes counts as
// having none.
constexpr int kMaxDepth = 256;

// Per thread, so impersonating on one thread leaves the others on the process token. Empty means
// not impersonating.
thread_local std::optional<Token> t_impersonation;

// The calling process's token, resolved once: a process's recorded token
// does not change while it runs. The entry is keyed by host root and pid (a
// forked child has another pid); recording the process's own token drops it.
// A process with no entry in its ancestry is the console user, whose token
// follows the console mode and is read at each use.
struct SelfToken {
  std::string root;
  uint32_t pid = 0;
  // Empty when the ancestry holds no entry. That answer is cached too, so the console token is
  // read without climbing again.
  std::optional<Token> recorded;
};
std::mutex g_self_mu;
// Guarded by g_self_mu.
std::optional<SelfToken> g_self;

void ForgetSelfToken(uint32_t pid) {
  std::lock_guard<std::mutex> l(g_self_mu);
  if (g_self && g_self->pid == pid) g_self.reset();
}

Result<Token> CurrentProcessToken() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const uint32_t pid = static_cast<uint32_t>(CurrentPid());
  std::optional<Token> recorded;
  // Tells a cached "no entry" from no cache at all: recorded is empty in both cases.
  bool known = false;
  {
    std::lock_guard<std::mutex> l(g_self_mu);
    if (g_self && g_self->pid == pid && g_self->root == root) {
      recorded = g_self->recorded;
      known = true;
    }
  }
  if (!known) {
    // Runs without the lock, as it reads files. An error returns before anything is stored, so the
    // next call looks again.
    PEXO_ASSIGN_OR_RETURN(recorded, ResolveRecordedToken(pid));
    std::lock_guard<std::mutex> l(g_self_mu);
    g_self = SelfToken{std::move(root), pid, recorded};
  }
  if (recorded) return *std::move(recorded);
  return ConsoleToken();
}

Result<std::string> TokenDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  return root + "/security/tokens";
}

// Pid 412 started at tick 90321 gives "412-90321".
std::string EntryName(const ProcessIdentity& id) {
  return std::to_string(id.pid) + "-" + std::to_string(id.start_time);
}

// Takes two decimal numbers around the first dash with nothing left over. "412-90321" passes; ".",
// ".." and "412-90321.tmp" do not, so pruning leaves such names alone.
bool ParseEntryName(std::string_view name, uint32_t& pid, uint64_t& start) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  auto [p1, e1] = std::from_chars(name.data(), name.data() + dash, pid);
  auto [p2, e2] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), start);
  return e1 == std::errc() && p1 == name.data() + dash && e2 == std::errc() && p2 == name.data() + name.size();
}

Result<std::optional<Token>> ReadEntry(const std::string& dir, const ProcessIdentity& id) {
  std::string path = dir + "/" + EntryName(id);
  // A missing file is the normal case and gives an empty optional. Other errors are reported,
  // since taking them for "no entry" would hand the process its parent's token.
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return std::optional<Token>();
    return PosixError(errno, "token entry " + path);
  }
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  PEXO_ASSIGN_OR_RETURN(Token token, ParseToken(text));
  return std::optional<Token>(std::move(token));
}

void PruneDeadEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first and unlinked after the walk, so the directory is not changed by this
  // loop while it is read.
  std::vector<std::string> dead;
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    uint64_t start = 0;
    if (!ParseEntryName(e->d_name, pid, start)) continue;
    auto id = ReadProcessIdentity(pid);
    // With "412-90321" on disk and pid 412 now started at tick 95000, the pid was reused and the
    // old entry goes.
    if (!id.ok() || id->start_time != start) dead.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : dead) unlink((dir + "/" + name).c_str());
}

bool HasEnabledGroup(const Token& t, const Sid& sid) {
  return std::any_of(t.groups.begin(), t.groups.end(), [&](const TokenGroup& g) { return g.sid == sid && g.enabled(); });
}

}  // namespace

Result<ProcessIdentity> ReadProcessIdentity(uint32_t pid) {
  if (pid == 0) return Win32Error(win32::kInvalidParameter, "OpenProcess 0");
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = ReadWholeFile(path);
  if (!text.ok()) return Annotate("process " + std::to_string(pid), Win32Error(win32::kInvalidParameter, "OpenProcess"));
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Error("malformed " + path);
  std::vector<std::string_view> fields;
  // For "412 (my (app) x) S 7 ..." this leaves " S 7 ...", so fields[0] is "S" and fields[1] the
  // parent, 7.
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (state): ppid is field 4, starttime field 22.
  if (fields.size() < 20) return Error("malformed " + path);
  ProcessIdentity id;
  id.pid = pid;
  // The index is the field number minus 3: 4 gives fields[1] and 22 gives fields[19], hence the
  // minimum of 20 fields.
  auto [p1, e1] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), id.parent_pid);
  auto [p2, e2] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), id.start_time);
  if (e1 != std::errc() || e2 != std::errc()) return Error("malformed " + path);
  return id;
}

Status RecordProcessToken(uint32_t pid, const Token& token) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, TokenDir());
  // The start time is part of the file name, so a process that cannot be read ends the call before
  // anything is pruned or written.
  PEXO_ASSIGN_OR_RETURN(ProcessIdentity id, ReadProcessIdentity(pid));
  PruneDeadEntries(dir);
  ForgetSelfToken(pid);
  return WriteFileAtomically(dir + "/" + EntryName(id), FormatToken(token));
}

Result<Token> ResolveProcessToken(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(std::optional<Token> entry, ResolveRecordedToken(pid));
  if (entry) return *std::move(entry);
  // Returned without being recorded, so a later call still follows a change of the console mode.
  return ConsoleToken();
}

Result<std::optional<Token>> ResolveRecordedToken(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, TokenDir());
  PEXO_ASSIGN_OR_RETURN(ProcessIdentity self, ReadProcessIdentity(pid));
  // id moves up the chain while self stays, to name the pin. If 500 and its parent 400 have no
  // entry and 300 has one, the token of 300 is written for 500; 400 stays without.
  ProcessIdentity id = self;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    PEXO_ASSIGN_OR_RETURN(std::optional<Token> entry, ReadEntry(dir, id));
    if (entry) {
      if (depth > 0) {
        // Pin the inherited identity; a failure only loses the pin.
        (void)WriteFileAtomically(dir + "/" + EntryName(self), FormatToken(*entry));
      }
      return entry;
    }
    // Parent 0 is the top of the tree. The second test ends a chain that would otherwise repeat
    // the same process up to the depth limit.
    if (id.parent_pid == 0 || id.parent_pid == id.pid) break;
    auto parent = ReadProcessIdentity(id.parent_pid);
    if (!parent.ok()) break;
    id = *parent;
  }
  return std::optional<Token>();
}

Status CheckTokenAssignment(const Token& creator, const Token& child) {
  if (creator.IsLocalSystem() || creator == child) return Status::Ok();
  // The session must match as well. From here on the group loop can only clear the flag.
  bool reduced = child.user == creator.user && child.IntegrityLevel() <= creator.IntegrityLevel() &&
                 child.session_id == creator.session_id;
  for (const TokenGroup& g : child.groups) {
    // With A enabled and B disabled in the creator, a child with A enabled passes and one with B
    // enabled fails. A group the child lists as disabled is not compared.
    if (g.enabled() && !HasEnabledGroup(creator, g.sid)) reduced = false;
  }
  if (reduced) return Status::Ok();
  return Annotate("a token of another identity needs SeAssignPrimaryTokenPrivilege",
                  Win32Error(win32::kPrivilegeNotHeld, "CreateProcessAsUser"));
}

Result<Token> TokenForChild(const Token* requested) {
  PEXO_ASSIGN_OR_RETURN(Token creator, CurrentProcessToken());
  // Null asks for plain inheritance, which needs no check.
  if (!requested) return creator;
  PEXO_RETURN_IF_ERROR(CheckTokenAssignment(creator, *requested));
  return *requested;
}

Result<pid_t> SpawnWithToken(const std::vector<std::string>& argv, const Token& token, const SpawnOptions& options) {
  if (argv.empty()) return Win32Error(win32::kInvalidParameter, "spawn: empty command");
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  std::vector<std::string> env_store;
  if (options.environment) {
    env_store = *options.environment;
    // Drops the caller's own settings of the root variable, so that the one added next is the sole
    // one. The "=" keeps variables whose longer names merely begin the same.
    std::erase_if(env_store, [](const std::string& e) { return e.rfind(std::string(kRootEnv) + "=", 0) == 0; });
    env_store.push_back(std::string(kRootEnv) + "=" + root);
  }
  // Everything the child needs is prepared before fork.
  std::vector<char*> args, envp;
  // The pointers lead into argv and env_store, so neither may change from here until exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Holds the child between fork and exec: 'g' lets it go on, while 'x' or end of file makes it
  // exit with 127.
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return PosixError(errno, "pipe");
  pid_t pid = fork();
  if (pid < 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    close(gate[0]);
    close(gate[1]);
    return PosixError(err, "fork");
  }
  if (pid == 0) {
    // With its own copy of the write end open, the child would not see end of file if the parent
    // died, and would wait for good.
    close(gate[1]);
    char go = 0;
    ssize_t n;
    do {
      n = read(gate[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || go != 'g') _exit(127);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(127);
    // With no environment given, envp holds just the terminator, so execv passes on the caller's
    // environment instead.
    if (options.environment) {
      execve(args[0], args.data(), envp.data());
    } else {
      execv(args[0], args.data());
    }
    _exit(127);
  }
  close(gate[0]);
  // The child waits at the gate, so its stat file can be read. Exec keeps pid and start time, so
  // the entry stays valid for the new program.
  Status recorded = RecordProcessToken(static_cast<uint32_t>(pid), token);
  char go = recorded.ok() ? 'g' : 'x';
  ssize_t n;
  do {
    n = write(gate[1], &go, 1);
  } while (n < 0 && errno == EINTR);
  close(gate[1]);
  // The child was told to exit. It is reaped here because the caller gets no pid to wait for.
  if (!recorded.ok()) {
    int st;
    waitpid(pid, &st, 0);
    return Annotate("record token of child", recorded);
  }
  return pid;
}

}  // namespace pexo::win::emulated

namespace pexo::win {

Result<Token> GetCurrentProcessToken() { return emulated::CurrentProcessToken(); }

Result<Token> GetEffectiveToken() {
  if (emulated::t_impersonation) return *emulated::t_impersonation;
  return GetCurrentProcessToken();
}

Result<Token> GetProcessToken(uint32_t pid) {
  // The own pid goes through the cache; other pids are resolved from the files at each call.
  Result<Token> target_token = pid == static_cast<uint32_t>(getpid()) ? emulated::CurrentProcessToken()
                                                                      : emulated::ResolveProcessToken(pid);
  PEXO_ASSIGN_OR_RETURN(Token target, std::move(target_token));
  // The effective token, so a thread that impersonates is judged as the impersonated user.
  PEXO_ASSIGN_OR_RETURN(Token caller, GetEffectiveToken());
  // The token's own DACL: SYSTEM, Administrators and the same user.
  if (caller.IsLocalSystem() || CheckTokenMembership(caller, sids::Administrators()) || caller.user == target.user) {
    return target;
  }
  return Annotate("token of process " + std::to_string(pid), Win32Error(win32::kAccessDenied, "OpenProcessToken"));
}

Result<bool> CheckCurrentTokenMembership(const Sid& sid) {
  PEXO_ASSIGN_OR_RETURN(Token token, GetEffectiveToken());
  return CheckTokenMembership(token, sid);
}

// Keeps a copy and replaces the one set before. Calls do not nest: a single RevertToSelf ends the
// impersonation.
void ImpersonateToken(const Token& token) { emulated::t_impersonation = token; }
Result<Token> OpenThreadToken() {
  // Unlike GetEffectiveToken, this does not fall back to the process token.
  if (!emulated::t_impersonation) return Win32Error(win32::kNoToken, "OpenThreadToken");
  return *emulated::t_impersonation;
}
void RevertToSelf() { emulated::t_impersonation.reset(); }
std::optional<Token> ThreadImpersonation() { return emulated::t_impersonation; }

}  // namespace pexo::win
