// Soak benchmark of the control pipe. A real `serve` (development mode, the
// real state controller and supervisor) runs on a fresh emulated host; this
// process sends it `status` round trips one after another and prints the
// daemon's resident memory, open descriptors and threads every 10,000 of
// them, then the mean round trip against a raw pipe round trip of the same
// request and answer bytes (an in-process server on a pipe of its own,
// timed in blocks alternating with the daemon's, in the same run).
//
// Then the burst: one client holds idle connections that never send while
// fifty clients loop `status`; every request must be answered and the pipe
// must still serve afterwards.
//
// Usage: pexo_control_soak_bench [round trips (100000)] [idle connections (300)]
//                                [burst clients (50)] [requests per burst client (40)]
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/control/serve_on_host.h"
#include "core/platform/pipe.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/pipe.h"
#include "rozoriz/manager/testing/daemon.h"

namespace {

using namespace pexo;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr int kBlock = 10000;    // daemon round trips between two samples
constexpr int kRawBlock = 1000;  // raw round trips timed beside each block
constexpr int kWarmup = 1000;

[[noreturn]] void Fail(const std::string& what, const Status& st = Status()) {
  std::fprintf(stderr, "benchmark failed: %s%s%s\n", what.c_str(), st.ok() ? "" : ": ", st.text().c_str());
  std::exit(1);
}

// A number from /proc/<pid>/status ("VmRSS", "Threads"), -1 when absent.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

double Seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The raw exchange a control client makes: connect, write the request, end
// the input, read the answer to the close.
void RawRoundTrip(const manager::config::Config& config, const std::string& request, const std::string& answer) {
  Result<win::Pipe> p = control::dialControl(Context::Background(), config);
  if (!p.ok()) Fail("raw dial", p.status());
  if (!win::WriteFile(*p, request.data(), request.size()).ok()) Fail("raw write");
  if (!control::closeControlWrite(*p, Context::Background()).ok()) Fail("raw end of input");
  Result<std::string> got = control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
  if (!got.ok() || *got != answer) Fail("raw read", got.status());
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(kBlock, std::atoi(argv[1]) / kBlock * kBlock) : 100000;
  const int idle_count = argc > 2 ? std::atoi(argv[2]) : 300;
  const int burst_clients = argc > 3 ? std::atoi(argv[3]) : 50;
  const int burst_each = argc > 4 ? std::atoi(argv[4]) : 40;

  win::testing::TempHost host;
  bench::Serving started = bench::StartDevelopmentServe(host, 18097);
  const manager::config::Config& config = started.config;
  daemon::testing::HostRun& d = started.daemon;
  auto stop_daemon = [&] {
    if (d.pid > 0) {
      kill(d.pid, SIGTERM);
      d.Wait();
    }
  };

  control::ControlRequest request;
  request.requestId = "0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  request.command = "status";
  auto status = [&](Clock::duration limit) {
    return control::remoteControl(Context::WithTimeout(Context::Background(), limit), 0, config, request);
  };
  Result<control::ControlResponse> first = status(60s);
  if (!first.ok() || first->error) Fail("first status", first.status());
  const std::string request_text = *control::EncodeControlRequest(request) + "\n";
  const std::string answer_text = *control::EncodeControlResponse(*first) + "\n";

  // The raw server: a pipe of its own (another profile, a name of the same
  // length), instances handed out as the daemon's listener does, each client
  // answered with the daemon's answer bytes.
  manager::config::Config raw_config = config;
  raw_config.profileId = "line-r";
  const std::string sddl = "D:P(A;;GA;;;WD)";
  Result<win::Pipe> raw_first = win::CreateNamedPipeWithSddl(
      control::controlPipe(raw_config), win::kPipeAccessDuplex | win::kFileFlagFirstPipeInstance,
      win::kPipeTypeMessage | win::kPipeReadmodeMessage, win::kPipeUnlimitedInstances, 65536, 65536, 0, sddl);
  if (!raw_first.ok()) Fail("raw server", raw_first.status());
  control::ControlListener raw_listener(control::controlPipe(raw_config), sddl, std::move(*raw_first));
  std::thread raw_server([&] {
    while (true) {
      Result<win::Pipe> p = raw_listener.Accept();
      if (!p.ok()) {
        if (raw_listener.closed()) return;
        continue;
      }
      raw_listener.MakeNext();  // a single thread makes it before serving
      (void)control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
      (void)win::WriteFile(*p, answer_text.data(), answer_text.size());
      (void)win::FlushFileBuffers(*p);
    }
  });

  auto daemon_trip = [&] {
    Result<control::ControlResponse> r = status(60s);
    if (!r.ok() || r->error) Fail("status", r.ok() ? Error(r->error->message) : r.status());
  };
  for (int i = 0; i < kWarmup; ++i) {
    daemon_trip();
    RawRoundTrip(raw_config, request_text, answer_text);
  }
  const long rss_warm = ProcStatus(d.pid, "VmRSS");
  std::printf("serve pid %d; after %d warm-up status round trips: RSS %ld KiB, %d descriptors, %ld threads\n",
              static_cast<int>(d.pid), kWarmup, rss_warm, OpenDescriptors(d.pid), ProcStatus(d.pid, "Threads"));
  std::fflush(stdout);

  BenchClock::duration daemon_time{}, raw_time{};
  long rss_10k = 0;
  for (int done = 0; done < total;) {
    const auto t0 = BenchClock::now();
    for (int i = 0; i < kBlock; ++i) daemon_trip();
    const auto t1 = BenchClock::now();
    for (int i = 0; i < kRawBlock; ++i) RawRoundTrip(raw_config, request_text, answer_text);
    const auto t2 = BenchClock::now();
    daemon_time += t1 - t0;
    raw_time += t2 - t1;
    done += kBlock;
    const long rss = ProcStatus(d.pid, "VmRSS");
    if (done == kBlock) rss_10k = rss;
    std::printf("after %6d: RSS %6ld KiB (%+ld KiB since warm-up), %d descriptors, %ld threads; "
                "this block %.0f requests/s\n",
                done, rss, rss - rss_warm, OpenDescriptors(d.pid), ProcStatus(d.pid, "Threads"),
                kBlock / Seconds(t1 - t0));
    std::fflush(stdout);
  }
  const long rss_end = ProcStatus(d.pid, "VmRSS");
  const int raw_count = total / kBlock * kRawBlock;
  const double daemon_us = Seconds(daemon_time) * 1e6 / total, raw_us = Seconds(raw_time) * 1e6 / raw_count;
  std::printf("status round trip (%zu B request, %zu B answer): raw pipe %.1f us (%.0f/s, %d runs)  "
              "daemon %.1f us (%.0f/s, %d runs)  ratio %.2f\n",
              request_text.size(), answer_text.size(), raw_us, 1e6 / raw_us, raw_count, daemon_us, 1e6 / daemon_us,
              total, daemon_us / raw_us);
  std::printf("daemon RSS: %ld KiB after warm-up, %ld KiB after 10,000, %ld KiB after %d round trips\n", rss_warm,
              rss_10k, rss_end, total);
  raw_listener.Close();
  raw_server.join();

  // The burst: idle connections held open without a byte, and clients
  // looping `status` beside them.
  std::vector<win::Pipe> idle;
  int idle_refused = 0;
  for (int i = 0; i < idle_count; ++i) {
    Result<win::Pipe> p = control::dialControl(Context::WithTimeout(Context::Background(), 30s), config);
    if (p.ok()) {
      idle.push_back(std::move(*p));
    } else {
      ++idle_refused;
    }
  }
  std::atomic<int> answered{0}, failed{0};
  std::atomic<long> slowest_us{0};
  std::vector<std::thread> clients;
  const auto burst_start = BenchClock::now();
  for (int c = 0; c < burst_clients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < burst_each; ++i) {
        const auto t = BenchClock::now();
        Result<control::ControlResponse> r = status(30s);
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(BenchClock::now() - t).count();
        long seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
        (r.ok() && !r->error ? answered : failed)++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double burst_s = Seconds(BenchClock::now() - burst_start);
  const long rss_burst = ProcStatus(d.pid, "VmRSS");
  const size_t held = idle.size();
  idle.clear();
  const bool serving = status(30s).ok();
  std::printf("burst: %zu idle connections held (%d not accepted), %d clients x %d status: %d answered, %d failed, "
              "%.1f s, %.0f requests/s, slowest %.1f ms; RSS %ld KiB; pipe serving afterwards: %s\n",
              held, idle_refused, burst_clients,
              burst_each, answered.load(), failed.load(), burst_s, answered.load() / burst_s,
              slowest_us.load() / 1000.0, rss_burst, serving ? "yes" : "NO");
  std::fflush(stdout);
  stop_daemon();
  return serving && failed.load() == 0 && idle_refused == 0 ? 0 : 1;
}
