// Command-line `status` against a running Manager: a real development `serve`
// runs on a fresh emulated host, and `pexo-runtime-manager.exe status` (a
// whole process: start, control pipe round trip, answer printed) and
// `pexo-runtime-manager.exe version` (a whole process that does no work) run
// alternately, each spawned straight from this process (whose token they
// take) with its output to /dev/null. Prints the median wall time of each
// and their ratio.
//
// Usage: pexo_control_cli_bench [runs (200)]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/control/serve_on_host.h"
#include "bench/spawn_timing.h"
#include "core/platform/testing/temp_host.h"

int main(int argc, char** argv) {
  using namespace pexo;
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200);
  win::testing::TempHost host;
  bench::Serving serving = bench::StartDevelopmentServe(host, 18098);
  const std::string exe = daemon::testing::BuildBin("pexo-runtime-manager.exe");
  std::vector<double> status, version;
  for (int i = 0; i < runs + 5; ++i) {
    const double s = bench::SpawnMicros({exe, "status", "--config", bench::kServeEnrollment});
    const double v = bench::SpawnMicros({exe, "version"});
    if (s < 0 || v < 0) {
      std::fprintf(stderr, "run failed: %s status or version\n", exe.c_str());
      kill(serving.daemon.pid, SIGTERM);
      serving.daemon.Wait();
      return 1;
    }
    if (i >= 5) {  // the first runs warm the page cache and the daemon
      status.push_back(s);
      version.push_back(v);
    }
  }
  kill(serving.daemon.pid, SIGTERM);
  serving.daemon.Wait();
  const double ms = bench::Median(status), mv = bench::Median(version);
  std::printf("status through the daemon: %.0f us; version: %.0f us; ratio %.2f (median of %d runs)\n", ms, mv,
              ms / mv, runs);
  return 0;
}
