// Command-line `status` against a running Manager: a real development `serve`
// runs on a fresh emulated host, and `pexo-runtime-manager.exe status` (a
// whole process: start, control pipe round trip, answer printed) and
// `pexo-runtime-manager.exe version` (a whole process that does no work) run
// alternately, each spawned straight from this process (whose token they
// take) with its output to /dev/null. Prints the median wall time of each
// and their ratio.
//
// Usage: pexo_control_cli_bench [runs (200)]
#include <fcntl.h>
#include <signal.h>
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
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/daemon.h"

extern char** environ;

namespace {

using namespace pexo;
using namespace std::chrono_literals;

const std::string kEnrollment = "C:\\ProgramData\\enrollment.json";
const std::string kPrivate = "C:\\ProgramData\\private.json";

[[noreturn]] void Fail(const std::string& what, const Status& st = Status()) {
  std::fprintf(stderr, "benchmark failed: %s%s%s\n", what.c_str(), st.ok() ? "" : ": ", st.text().c_str());
  std::exit(1);
}

// Wall time of one run in microseconds; the run must exit 0.
double RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("spawn " + argv[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[1] + " failed");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200);
  win::testing::TempHost host;
  const manager::config::Config config = daemon::testing::Enrollment("development");
  if (Status st = manager::config::atomicJSON(kEnrollment, config, 0644); !st.ok()) Fail("enrollment", st);
  Result<win::Token> own = win::GetCurrentProcessToken();
  if (!own.ok()) Fail("own token", own.status());
  daemon::testing::WriteOwnerOnlyFile(
      kPrivate, own->user,
      R"({"port":18098,"environment":{"PEXO_GO_AUTH_SECRET":"cli benchmark key, at least 32 bytes long"},)"
      R"("backupPassphrase":"correct horse battery staple"})");
  const std::string exe = daemon::testing::BuildBin("pexo-runtime-manager.exe");
  daemon::testing::HostRun d = daemon::testing::StartOnHost(
      exe, {"serve", "--config", kEnrollment, "--private-settings", kPrivate, "--development-pilot"},
      host.root() + "/serve", &*own);
  if (d.pid <= 0) Fail("starting serve");
  if (!daemon::testing::WaitFor([&] { return d.Out().find("\"state\":\"inactive\"") != std::string::npos; }, 120s)) {
    kill(d.pid, SIGTERM);
    d.Wait();
    Fail("serve did not publish its state");
  }

  std::vector<double> status, version;
  for (int i = 0; i < runs + 5; ++i) {
    const double s = RunOnce({exe, "status", "--config", kEnrollment});
    const double v = RunOnce({exe, "version"});
    if (i >= 5) {  // the first runs warm the page cache and the daemon
      status.push_back(s);
      version.push_back(v);
    }
  }
  kill(d.pid, SIGTERM);
  d.Wait();
  const double ms = Median(status), mv = Median(version);
  std::printf("status through the daemon: %.0f us; version: %.0f us; ratio %.2f (median of %d runs)\n", ms, mv,
              ms / mv, runs);
  return 0;
}
