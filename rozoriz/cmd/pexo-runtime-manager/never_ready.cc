// A test build of the next version whose Manager service never becomes
// ready: every command word, the self-test and the feature probes included,
// runs as in the real program; the `serve` role under the service control
// loop waits for its cancellation without signalling readiness, so the loop
// gives up after its readiness limit and the service stops.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace {

pexo::Status NeverReady(const pexo::Context& ctx, const pexo::cli::Invocation& inv,
                        const pexo::cli::Neighbours& neighbours) {
  if (inv.args.size() < 2 || inv.args[1] != "serve") return pexo::cli::runWithContext(ctx, inv, neighbours);
  while (!ctx.Done()) (void)ctx.Sleep(std::chrono::hours(1));
  return pexo::Status();
}

}  // namespace

int main(int argc, char** argv) {
  pexo::cli::Invocation invocation;
  invocation.args.assign(argv, argv + argc);
  invocation.in = &std::cin;
  invocation.out = &std::cout;
  invocation.err = &std::cerr;
  pexo::cli::ServicePlatform platform = pexo::cli::DefaultServicePlatform();
  platform.dispatch = NeverReady;
  pexo::Status st =
      pexo::cli::nativeServiceEntrypoint(invocation, pexo::manager::runtime::DefaultNeighbours(), platform);
  if (!st.ok()) {
    std::cerr << pexo::cli::ErrorDocument(st) << '\n' << std::flush;
    return 1;
  }
  return 0;
}
