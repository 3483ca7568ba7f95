// Test support: the real stand-in backend as a child process on the current
// emulated host, started the way the Manager starts it (release directory as
// working directory, exact environment with the per-start secret and
// startup operation id, fenced), with its owner record and release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/platform/process.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::testing {

// A development enrollment under C:\ProgramData\Pexo.
config::Config StandInConfig();

// Prepares the enrollment's layout and a release directory holding
// manifest.json, web\index.html and bin\pexo-rozoriz.exe.
format::Release InstallStandInRelease(const config::Config& config, const std::string& name,
                                      const std::string& buildId);

// A free loopback port (nothing listens on it when this returns).
int FreeLoopbackPort();

class StandIn {
 public:
  // Starts the stand-in of `release`; `faults` is the fault-switch JSON given
  // through the environment (empty: none). Waits until it answers.
  StandIn(const config::Config& config, const format::Release& release, const std::string& faults = "");
  ~StandIn();  // terminates a stand-in that still runs
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool started() const { return started_; }
  uint32_t pid() const { return record_.processId > 0 ? static_cast<uint32_t>(record_.processId) : 0; }
  // The owner record of this start, as the Manager would write it.
  const process::ProcessRecord& record() const { return record_; }
  // Sets the fault switches the running stand-in reads (empty: none).
  void SetFaults(const std::string& faults) const;
  // Whether the process still runs.
  bool Running() const;
  // Waits at most `ms` for the end; the exit code, or none.
  Result<uint32_t> WaitExit(uint32_t ms) const;
  // The web panel's port, read from the stand-in's output.
  int WebPort() const;
  // Everything the stand-in wrote to its output.
  std::string Output() const;

 private:
  // One start on a fresh port; false when no process could be created.
  bool Launch(const format::Release& release, const std::string& faults);

  config::Config config_;
  process::ProcessRecord record_;
  std::string logPath_;
  win::ProcessHandle process_;
  bool started_ = false;
};

// A valid owner record of a backend that is not running: release
// b1-0000000000000001 of plant-1, process 4242 on port 40000.
process::ProcessRecord SampleProcessRecord();

// The data directory of the enrollment's Rozoriz data root.
std::string RozorizDataDir(const config::Config& config);

// The start gates of this build over the release root's own validation.
inline std::shared_ptr<const process::StartGates> RootGates() {
  return std::make_shared<process::DefaultStartGates>(release::ReleaseRootVerifier());
}

}  // namespace pexo::manager::testing
