// Prints the time from a start to an admitted backend and from a stop to its
// proven exit through the supervisor (StartFenced, Ready, Enable;
// FenceAndStop) against the same stand-in started and stopped by hand with
// the same handshake (create the process, status until fenced and paused,
// activate; prepare-update, shutdown, wait for the exit), alternating, in
// one run on a fresh emulated host. Medians and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/testing/standin.h"

namespace {

using namespace pexo;
using namespace pexo::manager;
using BenchClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what, const Status& st) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, st.text().c_str());
  std::exit(1);
}

double Ms(BenchClock::time_point from, BenchClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Picks the upper of the two middle values when the count is even: 10 runs give index 5, the sixth
// smallest time. The vector comes by value, so sorting leaves the caller's samples in run order.
// It must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, and max lifts 0 and negative counts to 1, so
  // Median gets at least one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  win::testing::TempHost host;
  const config::Config config = testing::StandInConfig();
  const format::Release release = testing::InstallStandInRelease(config, "b1-0000000000000001", "b1");
  // The lambda answers a lookup with the one release installed above, whatever name is asked for.
  // It holds that release by reference, so the release has to outlive the gates.
  auto gates = std::make_shared<process::DefaultStartGates>(testing::ReleasesFrom(
      [&](const Context&, std::string_view, const config::Config&) -> Result<format::Release> { return release; }));
  auto made = process::NewProcessServices(config, services::ProcessOptions{}, gates);
  if (!made.ok()) Fail("supervisor", made.status());
  process::ProcessServices& services = **made;
  const Context ctx = Context::Background();
  process::BackendChannel channel(false, config.projectId);

  std::vector<double> managerStart, managerStop, handStart, handStop;
  for (int i = 0; i < runs; ++i) {
    auto t0 = BenchClock::now();
    if (Status st = services.StartFenced(ctx, release); !st.ok()) Fail("StartFenced", st);
    if (Status st = services.Ready(ctx, release); !st.ok()) Fail("Ready", st);
    if (Status st = services.Enable(ctx, release); !st.ok()) Fail("Enable", st);
    auto t1 = BenchClock::now();
    // t1 ends the start and begins the stop, so the two supervisor spans meet without a gap. The
    // stop counts only after its evidence has come back without an error.
    Result<services::StopEvidence> stopped = services.FenceAndStop(ctx, &release);
    if (!stopped.ok()) Fail("FenceAndStop", stopped.status());
    auto t2 = BenchClock::now();
    managerStart.push_back(Ms(t0, t1));
    managerStop.push_back(Ms(t1, t2));

    t0 = BenchClock::now();
    testing::StandIn standIn(config, release);
    if (!standIn.started()) Fail("stand-in start", Error(standIn.Output()));
    // A failed status call counts as "not up yet" and is tried again. The 100 ms sleep sets the
    // resolution: a backend that is ready just after a poll is seen about 100 ms later, and that
    // wait is part of the hand-made start time.
    while (true) {
      Result<process::BackendStatus> s = channel.checkStatus(ctx, standIn.record(), release);
      if (s.ok() && s->paused && !s->admissionEnabled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Status st = channel.activate(ctx, standIn.record(), release); !st.ok()) Fail("activate", st);
    t1 = BenchClock::now();
    Result<std::string> drain = NewUuidString();
    if (Status st = channel.drainAndShutdown(ctx, standIn.record(), *drain); !st.ok()) Fail("drain", st);
    // Only exit code 0 gives a sample; a wait that fails or another code ends the whole benchmark.
    Result<uint32_t> code = standIn.WaitExit(60000);
    if (!code.ok() || *code != 0) Fail("exit", code.ok() ? Error("unclean exit") : code.status());
    t2 = BenchClock::now();
    handStart.push_back(Ms(t0, t1));
    handStop.push_back(Ms(t1, t2));
  }
  const double ms = Median(managerStart), me = Median(managerStop);
  const double hs = Median(handStart), he = Median(handStop);
  std::printf("backend lifecycle, %d runs, medians\n", runs);
  // Ratios are supervisor over hand, so 1.50 means the supervisor took half as long again.
  std::printf("start -> active:        supervisor %8.1f ms   by hand %8.1f ms   ratio %.2f\n", ms, hs, ms / hs);
  std::printf("stop  -> exitVerified:  supervisor %8.1f ms   by hand %8.1f ms   ratio %.2f\n", me, he, me / he);
  return 0;
}
