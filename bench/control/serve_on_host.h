// A real development `serve` on the current emulated host for the control
// benchmarks: the enrollment and private settings written, the daemon started
// under this process's token and waited for until it publishes its state.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/daemon.h"

namespace pexo::bench {

inline const std::string kServeEnrollment = "C:\\ProgramData\\enrollment.json";
inline const std::string kServePrivate = "C:\\ProgramData\\private.json";

struct Serving {
  manager::config::Config config;
  daemon::testing::HostRun daemon;
};

// Exits the benchmark with the reason when the daemon does not come up.
inline Serving StartDevelopmentServe(const win::testing::TempHost& host, int port) {
  Serving s;
  s.config = daemon::testing::Enrollment("development");
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
  };
  if (!manager::config::atomicJSON(kServeEnrollment, s.config, 0644).ok()) fail("enrollment");
  Result<win::Token> own = win::GetCurrentProcessToken();
  if (!own.ok()) fail("own token: " + own.status().text());
  daemon::testing::WriteOwnerOnlyFile(
      kServePrivate, own->user,
      R"({"port":)" + std::to_string(port) +
          R"(,"environment":{"PEXO_GO_AUTH_SECRET":"control benchmark key, at least 32 bytes long"},)"
          R"("backupPassphrase":"correct horse battery staple"})");
  s.daemon = daemon::testing::StartOnHost(
      daemon::testing::BuildBin("pexo-runtime-manager.exe"),
      {"serve", "--config", kServeEnrollment, "--private-settings", kServePrivate, "--development-pilot"},
      host.root() + "/serve", &*own);
  if (s.daemon.pid <= 0) fail("starting serve");
  const bool up = daemon::testing::WaitFor(
      [&] { return s.daemon.Out().find("\"state\":\"inactive\"") != std::string::npos; }, std::chrono::seconds(120));
  if (!up) {
    std::fprintf(stderr, "%s%s", s.daemon.Out().c_str(), s.daemon.Err().c_str());
    kill(s.daemon.pid, SIGTERM);
    s.daemon.Wait();
    fail("serve did not publish its state");
  }
  return s;
}

}  // namespace pexo::bench
