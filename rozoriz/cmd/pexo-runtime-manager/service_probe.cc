// A test service built on the real entry point and SCM connection, whose
// role a test holds in each state. First argument the role word, second a
// gate path on the host:
//   serve|backend-host <gate>: ready once "<gate>.ready" exists; once
//     cancelled it leaves "<gate>.cancelled" and ends when "<gate>.release"
//     exists.
//   software-recovery-windows: never ready; its readiness limit is 2 s.
#include <chrono>
#include <iostream>
#include <thread>

#include "core/platform/files.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace {

using namespace std::chrono_literals;
using pexo::Context;
using pexo::Status;
using pexo::cli::Invocation;

bool Exists(const std::string& path) { return pexo::win::GetFileAttributes(path).ok(); }

Status GatedRole(const Context& ctx, const Invocation& inv, const pexo::cli::Neighbours&) {
  if (inv.args[1] == "software-recovery-windows") {
    while (!ctx.Done()) (void)ctx.Sleep(1h);
    return Status();
  }
  if (inv.args.size() != 3) return pexo::Error("probe: gate path required");
  const std::string& gate = inv.args[2];
  while (!Exists(gate + ".ready") && !ctx.Done()) std::this_thread::sleep_for(20ms);
  pexo::cli::nativeServiceReady(inv);
  while (!ctx.Done()) (void)ctx.Sleep(1h);
  // Leaves "<gate>.cancelled" as proof that the cancellation arrived.
  if (auto f = pexo::win::CreateFile(gate + ".cancelled", pexo::win::kGenericWrite, 0, nullptr,
                                     pexo::win::kCreateNew, 0);
      f.ok()) {
    (void)f->Close();
  }
  while (!Exists(gate + ".release")) std::this_thread::sleep_for(20ms);
  return Status();
}

}  // namespace

int main(int argc, char** argv) {
  Invocation invocation;
  invocation.args.assign(argv, argv + argc);
  invocation.in = &std::cin;
  invocation.out = &std::cout;
  invocation.err = &std::cerr;

  pexo::cli::ServicePlatform platform = pexo::cli::DefaultServicePlatform();
  platform.dispatch = GatedRole;
  if (argc > 1 && std::string_view(argv[1]) == "software-recovery-windows") {
    platform.timers = [] { return pexo::cli::SteadyServiceTimers(1s, 2s); };
  }
  Status st = pexo::cli::nativeServiceEntrypoint(invocation, pexo::manager::runtime::DefaultNeighbours(), platform);
  if (!st.ok()) {
    std::cerr << pexo::cli::ErrorDocument(st) << '\n' << std::flush;
    return 1;
  }
  return 0;
}
