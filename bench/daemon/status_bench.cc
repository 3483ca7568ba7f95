// Prints the round trip of a `status` request to a running daemon over the
// control pipe (connect, peer checks, request, answer) against the emulated
// pipe's raw round trip of the same request and answer bytes (connect, write,
// end of input, read to the close), in one run on a fresh emulated host.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/platform/emulated/token_table.h"
#include "core/platform/pipe.h"
#include "core/platform/token.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/pipe.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/daemon.h"

namespace {

using namespace pexo;
using BenchClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what, const Status& st) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, st.text().c_str());
  std::exit(1);
}

template <class F>
double Measure(int n, F f) {
  auto t = BenchClock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  win::testing::TempHost host;
  // The daemon runs as a service with its own recorded token; without one
  // every peer check would walk this process's ancestry.
  if (Status st = win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()); !st.ok()) Fail("token", st);
  const manager::config::Config config = daemon::testing::Enrollment("development");
  auto m = manager::runtime::New(std::make_shared<daemon::testing::FakeServices>(),
                                 std::make_shared<daemon::testing::FakeState>(), config);
  if (!m.ok()) Fail("manager", m.status());

  control::ControlRequest request;
  request.requestId = "0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  request.command = "status";

  // The daemon's round trip.
  std::string answer_text;
  double daemon_us = 0;
  {
    Context ctx = Context::WithCancel(Context::Background());
    manager::services::DaemonOptions options;
    options.Version = "bench";
    daemon::Daemon d(std::make_shared<manager::activation::Manager>(std::move(*m)), options);
    Status served;
    std::thread t([&] { served = d.Serve(ctx); });
    // Wait until it listens.
    for (int i = 0; i < 500 && !control::remoteControl(ctx, 0, config, request).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto first = control::remoteControl(ctx, 0, config, request);
    if (!first.ok()) Fail("status", first.status());
    answer_text = *control::EncodeControlResponse(*first) + "\n";
    daemon_us = Measure(n, [&] {
      auto r = control::remoteControl(ctx, 0, config, request);
      if (!r.ok()) Fail("status", r.status());
    });
    ctx.Cancel();
    t.join();
    if (!served.ok()) Fail("serve", served);
  }

  // The raw round trip of the same bytes on the same pipe name.
  const std::string request_text = *control::EncodeControlRequest(request) + "\n";
  const std::string name = control::controlPipe(config);
  // Instances are handed out by the daemon's listener; one thread serves,
  // so the next instance is made before a client is served (the daemon
  // makes it while a worker serves).
  const std::string sddl = "D:P(A;;GA;;;WD)";
  auto first = win::CreateNamedPipeWithSddl(name, win::kPipeAccessDuplex | win::kFileFlagFirstPipeInstance,
                                            win::kPipeTypeMessage | win::kPipeReadmodeMessage, 255, 65536, 65536, 0,
                                            sddl);
  if (!first.ok()) Fail("raw server", first.status());
  control::ControlListener listener(name, sddl, std::move(*first));
  std::thread server([&] {
    while (true) {
      auto p = listener.Accept();
      if (!p.ok()) return;
      listener.MakeNext();
      (void)control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
      (void)win::WriteFile(*p, answer_text.data(), answer_text.size());
      (void)win::FlushFileBuffers(*p);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double raw_us = Measure(n, [&] {
    auto p = control::dialControl(Context::Background(), config);
    if (!p.ok()) Fail("raw dial", p.status());
    if (!win::WriteFile(*p, request_text.data(), request_text.size()).ok()) Fail("raw write", Status());
    if (!control::closeControlWrite(*p, Context::Background()).ok()) Fail("raw end", Status());
    auto a = control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
    if (!a.ok() || *a != answer_text) Fail("raw read", a.status());
  });
  listener.Close();
  server.join();

  std::printf("status round trip (%zu B request, %zu B answer, %d runs): raw pipe %.1f us  daemon %.1f us  ratio %.2f\n",
              request_text.size(), answer_text.size(), n, raw_us, daemon_us, daemon_us / raw_us);
  return 0;
}
