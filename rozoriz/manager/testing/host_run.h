// Test support: runs of the built executables as processes of the current
// emulated host, their output in files of this machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/emulated/token_table.h"
#include "core/platform/security_api.h"

namespace pexo::manager::testing {

#ifdef PEXO_BUILD_DIR
// A program of the build's bin directory.
inline std::string BuildBin(std::string_view name) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/" + std::string(name);
}
#endif

// The bytes of a file of this machine ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` every 20 ms for at most `limit`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A process of the host running a program under a token, its standard
// output and error in files of this machine.
struct HostRun {
  pid_t pid = -1;
  std::string out, err;

  // The exit code, or 128 + the signal.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return Slurp(out); }
  std::string Err() const { return Slurp(err); }
};

// Starts `program` (a path of this machine) with `args` under `token` (this
// process's own when null); `input` is its standard input (none when empty)
// and its output goes to `outBase`.out and `outBase`.err.
inline HostRun StartOnHost(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outBase, const win::Token* token = nullptr,
                           const std::string& input = "") {
  HostRun r;
  r.out = outBase + ".out";
  r.err = outBase + ".err";
  const std::string in = input.empty() ? std::string("/dev/null") : outBase + ".in";
  if (!input.empty()) std::ofstream(in, std::ios::binary) << input;
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$IN\" >\"$OUT\" 2>\"$ERR\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  setenv("IN", in.c_str(), 1);
  setenv("OUT", r.out.c_str(), 1);
  setenv("ERR", r.err.c_str(), 1);
  Result<win::Token> own = win::GetCurrentProcessToken();
  EXPECT_TRUE(own.ok());
  if (!own.ok()) return r;
  Result<pid_t> pid = win::emulated::SpawnWithToken(argv, token != nullptr ? *token : *own);
  EXPECT_TRUE(pid.ok()) << pid.status().text();
  r.pid = pid.ok() ? *pid : -1;
  return r;
}

}  // namespace pexo::manager::testing
