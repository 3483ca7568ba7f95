// Start-up benchmark: runs `pexo-runtime-manager.exe version` and `/bin/true`
// alternately, each with its output to /dev/null, and prints the median wall
// time of each and their ratio. The executable runs on a fresh emulated host.
// Usage: pexo_startup_bench [runs] [executable].
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/testing/temp_host.h"

extern char** environ;

namespace {

// Wall time of one run in microseconds, or a negative value when it failed.
double RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string exe = argc > 2 ? argv[2] : std::string(PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager.exe";
  if (runs < 1) runs = 1;
  pexo::win::testing::TempHost host;  // sets the host root for the children
  std::vector<double> ours, raw;
  for (int i = 0; i < runs + 5; i++) {
    double a = RunOnce({exe, "version"});
    double b = RunOnce({"/bin/true"});
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "run failed: %s version or /bin/true\n", exe.c_str());
      return 1;
    }
    if (i >= 5) {  // the first runs warm the page cache
      ours.push_back(a);
      raw.push_back(b);
    }
  }
  double m = Median(ours), t = Median(raw);
  std::printf("version: %.0f us; /bin/true: %.0f us; ratio %.2f (median of %d runs)\n", m, t, m / t, runs);
  return 0;
}
