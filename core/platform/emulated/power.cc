/*
 * Ends the processes it can tie to the host, then clears their records. Discovery gathers seeds
 * from the process table, token holders and process environments, adds their descendants and
 * freezes each new find; it repeats until a round adds nothing or the round limit is reached. Only
 * then is SIGKILL sent, followed by a wait on each pidfd. Freezing comes first because a running
 * process could start others between the look-up and the kill.
 */
#include "core/platform/emulated/power.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_stat.h"
#include "core/platform/emulated/process_table.h"

namespace pexo::win::emulated {
namespace {

// A process already sent SIGSTOP. The pidfd keeps meaning this very process even if its id is
// reused, and is closed after the wait.
struct Victim {
  uint64_t start = 0;
  int pidfd = -1;
};

// Whether the process was started with `entry` ("PEXO_WINHOST_ROOT=<root>")
// in its environment: it runs in the host however it was started.
bool RunsInHost(uint32_t pid, const std::string& entry) {
  Result<std::string> env = ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env.ok()) return false;
  for (size_t pos = 0; pos < env->size();) {
    size_t end = env->find('\0', pos);
    if (end == std::string::npos) end = env->size();
    // The whole entry must match: a root of /a does not match a process started with /a/b.
    if (std::string_view(*env).substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

Result<std::vector<uint32_t>> KillAllHostProcesses() {
  PEXO_ASSIGN_OR_RETURN(std::string table, ProcessTableDir());
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string host_entry = std::string(kRootEnv) + "=" + root;

  // The caller and its ancestors are never touched.
  std::set<uint32_t> spared;
  for (uint32_t p = static_cast<uint32_t>(getpid()); p > 1 && !spared.count(p);) {
    spared.insert(p);
    auto st = ReadProcStat(p);
    if (!st.ok()) break;
    p = st->parent_pid;
  }

  std::map<uint32_t, Victim> victims;
  auto discover = [&]() -> Result<size_t> {
    std::map<uint32_t, uint64_t> seeds;
    PEXO_ASSIGN_OR_RETURN(std::vector<ProcessRecord> records, ListRecords());
    for (const ProcessRecord& r : records) {
      if (IsLive(r.pid, r.start_time)) seeds[r.pid] = r.start_time;
      if (r.reaper_pid != 0 && IsLive(r.reaper_pid, r.reaper_start)) seeds[r.reaper_pid] = r.reaper_start;
    }
    for (const auto& [pid, start] : LiveTokenHolders()) seeds.emplace(pid, start);
    // Those whose environment names this host, and descendants, by a walk
    // over every process's parent.
    std::map<uint32_t, ProcStat> all;
    for (uint32_t pid : ListProcIds()) {
      auto st = ReadProcStat(pid);
      if (!st.ok() || st->state == 'Z' || st->state == 'X') continue;
      all[pid] = *st;
      if (!spared.count(pid) && RunsInHost(pid, host_entry)) seeds.emplace(pid, st->start_time);
    }
    bool grew = true;
    // Repeats because the map is walked in id order and a child may have a lower id than its
    // parent. With seed 900, its child 500 and grandchild 300, the first pass adds 500, the second
    // 300, and the third adds nothing and ends the loop.
    while (grew) {
      grew = false;
      for (const auto& [pid, st] : all) {
        if (!seeds.count(pid) && seeds.count(st.parent_pid)) {
          seeds[pid] = st.start_time;
          grew = true;
        }
      }
    }
    size_t added = 0;
    for (const auto& [pid, start] : seeds) {
      // A spared process may still be a seed, so its other descendants are found. Skipping known
      // victims lets a settled round return 0.
      if (spared.count(pid) || victims.count(pid)) continue;
      int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (fd < 0) continue;
      // Checked after the pidfd is open: if the id was reused since the look-up, the start time
      // differs and the newcomer is left alone.
      if (!IsLive(pid, start)) {
        close(fd);
        continue;
      }
      // Frozen at once, so that it starts nothing more.
      syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0);
      victims[pid] = Victim{start, fd};
      added++;
    }
    return added;
  };
  // A failed look-up still kills what was found and stopped so far.
  Status stuck;
  for (int round = 0; round < 8; round++) {
    Result<size_t> added = discover();
    if (!added.ok()) {
      stuck = added.status();
      break;
    }
    if (*added == 0) break;
  }
  for (auto& [pid, v] : victims) syscall(SYS_pidfd_send_signal, v.pidfd, SIGKILL, nullptr, 0);
  std::vector<uint32_t> killed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& [pid, v] : victims) {
    pollfd p{v.pidfd, POLLIN, 0};
    int r;
    do {
      // Recomputed for each wait, so all share the 30 seconds: if the first takes 12, the rest
      // have 18. The floor of 0 matters, since poll takes a negative timeout as no limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (r < 0 && errno == EINTR);
    close(v.pidfd);
    if (r == 0) {
      // The loop goes on so that the remaining pidfds are closed too; the error is returned before
      // any record is removed.
      stuck = Join(stuck, Error("process " + std::to_string(pid) + " did not end after SIGKILL"));
    } else {
      killed.push_back(pid);
    }
  }
  PEXO_RETURN_IF_ERROR(stuck);

  // The table of the dead goes with the power; records of survivors stay.
  PEXO_ASSIGN_OR_RETURN(std::vector<ProcessRecord> records, ListRecords());
  std::set<std::string> keep;
  for (const ProcessRecord& r : records) {
    if (IsLive(r.pid, r.start_time)) keep.insert(std::to_string(r.pid) + "-" + std::to_string(r.start_time));
  }
  if (DIR* d = opendir(table.c_str())) {
    std::vector<std::string> doomed;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Drops the suffix so that companion files share their record's fate: 120-5000.exit has the
      // stem 120-5000.
      std::string stem = name.substr(0, name.find('.'));
      if (!keep.count(stem)) doomed.push_back(name);
    }
    closedir(d);
    for (const std::string& name : doomed) unlink((table + "/" + name).c_str());
  }
  return killed;
}

}  // namespace pexo::win::emulated
