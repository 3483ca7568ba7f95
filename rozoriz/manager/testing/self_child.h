// This test program started again as a child that runs one test of its own,
// told what to do through one environment entry: the crash tests kill it
// (SIGKILL) at a chosen point.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace pexo::manager::testing {

// Starts the child running only `test` with `name`=`value` added to this
// process's environment. With `said` set, waits until the child writes the
// line "ready" on its standard output and keeps what it wrote there; a
// child that ends or closes its output first is reaped and -1 returned.
inline pid_t StartSelfChild(const std::string& test, const std::string& name, const std::string& value,
                            std::string* said = nullptr) {
  int fds[2] = {-1, -1};
  if (said != nullptr && pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (said != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (said == nullptr) return rc == 0 ? pid : -1;
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char c;
  while (said->find("ready\n") == std::string::npos && read(fds[0], &c, 1) == 1) *said += c;
  close(fds[0]);
  if (said->find("ready\n") == std::string::npos) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Kills a child process at once and reaps it.
inline void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace pexo::manager::testing
