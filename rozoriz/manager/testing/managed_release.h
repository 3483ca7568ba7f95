// Test support of a managed installation that runs a release: an
// installation request that trusts a test key and gives the backend a free
// port, and a first release of the stand-in backend staged, initialized and
// activated through the running Manager service, as an operator's tools do.
// The test runs as SYSTEM. Built with PEXO_SERVE_FIXTURE and PEXO_STANDIN_EXE.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/provision.h"

namespace pexo::manager::managed::testing {

// A loopback port free on this machine now; 0 when none could be found.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool found = bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return found ? ntohs(a.sin_port) : 0;
}

// The sample request trusting `key` for the stand-in's packages.
inline provision::WindowsProvisionRequest StandInRequest(const pkgbuild::SigningKey& key) {
  provision::WindowsProvisionRequest request = manager::testing::SampleProvisionRequest();
  request.port = FreeLoopbackPort();
  request.trustedKeys = {{"company-key-1", key.PublicPem()}};
  request.backendProtocols = {"3.11"};
  return request;
}

// One control request to the running Manager, under a fresh request id.
inline Result<control::ControlResponse> AskManager(const config::Config& config, control::ControlRequest r) {
  r.requestId = *NewUuidString();
  return control::remoteControl(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)), 0, config, r);
}

// Stages build `buildId` of the stand-in for `config`, initializes it and
// activates it; the answer to the activation. `features` are required of the
// Manager besides initialization.
inline Result<control::ControlResponse> ActivateStandIn(const config::Config& config, const pkgbuild::SigningKey& key,
                                                        const std::string& buildId, format::Release& release,
                                                        const std::vector<std::string>& features = {}) {
  release = daemon::testing::StageStandIn(config, key, manager::testing::Slurp(PEXO_STANDIN_EXE), buildId, true,
                                          "sqlite", features);
  if (release.name.empty()) return Error("the stand-in release was not staged");
  PEXO_ASSIGN_OR_RETURN(control::ControlResponse initialized,
                        AskManager(config, daemon::testing::Initialization(release, true)));
  if (initialized.error) return Error("initialization: " + initialized.error->message);
  control::ControlRequest activate;
  activate.command = "activate";
  activate.release = release.name;
  return AskManager(config, activate);
}

}  // namespace pexo::manager::managed::testing
