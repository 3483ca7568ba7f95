// A Manager over the real process services, as each process of a test that
// starts the stand-in backend builds it: releases found by the test, the
// compiled presentation store behind the start gates, a fake state.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/platform/emulated/host.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compiled/store.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::testing {

struct LiveManager {
  std::shared_ptr<process::ProcessServices> services;
  std::shared_ptr<FakeState> state;
  activation::Manager m;
};

inline Result<LiveManager> NewLiveManager(const config::Config& config, const ReleaseFn& find) {
  activation::ManagerParts startParts;
  startParts.rules = TrustingPathRules();
  auto gates = std::make_shared<process::DefaultStartGates>(ReleasesFrom(find), services::UnavailableRecoveryService(),
                                                            compiled::NewPresentationStore(std::move(startParts)));
  LiveManager live;
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessServices> made, process::NewProcessServices(config, {}, gates));
  live.services = std::move(made);
  live.state = std::make_shared<FakeState>(winpath::Join(config.rozorizDataRoot, "state.txt"),
                                           config::StateBackupsDir(config));
  PEXO_ASSIGN_OR_RETURN(live.m, runtime::New(live.services, live.state, config, TrustingPathRules()));
  live.m = WithReleases(live.m, find);
  // The store settles with the Manager's own parts, the test's releases too.
  live.m = Changed(live.m, [](activation::ManagerParts& p) { p.presentation = compiled::NewPresentationStore(p); });
  return live;
}

// Makes the stand-in at `standIn` (a path of this machine) the backend
// program of the release `name`.
inline Status PlaceStandInBackend(const config::Config& config, const std::string& name, const std::string& standIn) {
  const std::string bin = winpath::Join({config.releaseRoot, name, "payload", "bin"});
  if (!win::Lstat(bin).ok()) PEXO_RETURN_IF_ERROR(win::CreateDirectory(bin, nullptr));
  PEXO_ASSIGN_OR_RETURN(std::string host, win::emulated::HostPathOf(bin, true));
  const std::string exe = host + "/pexo-rozoriz.exe";
  std::error_code ec;
  std::filesystem::copy_file(standIn, exe, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error("stand-in not copied: " + ec.message());
  if (chmod(exe.c_str(), 0755) != 0) return Error("stand-in not made executable");
  return Status();
}

}  // namespace pexo::manager::testing
