// Start-up benchmark: runs `pexo-runtime-manager.exe version` and `/bin/true`
// alternately, each with its output to /dev/null, and prints the median wall
// time of each and their ratio. The executable runs on a fresh emulated host.
// Usage: pexo_startup_bench [runs] [executable].
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/spawn_timing.h"
#include "core/platform/testing/temp_host.h"

using pexo::bench::Median;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string exe = argc > 2 ? argv[2] : std::string(PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager.exe";
  if (runs < 1) runs = 1;
  pexo::win::testing::TempHost host;  // sets the host root for the children
  std::vector<double> ours, raw;
  for (int i = 0; i < runs + 5; i++) {
    double a = pexo::bench::SpawnMicros({exe, "version"});
    double b = pexo::bench::SpawnMicros({"/bin/true"});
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
