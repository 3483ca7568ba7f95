// Test and benchmark support: a development enrollment and controllers whose
// backend the caller sets and whose every stop is proven.
#pragma once

#include <mutex>
#include <string>

#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon::testing {

// Project "plant-1", profile "line-a", on the usual ProgramData roots.
inline manager::Config Enrollment(std::string mode) {
  manager::Config c;
  c.formatVersion = 1;
  c.mode = std::move(mode);
  c.projectId = "plant-1";
  c.profileId = "line-a";
  c.stateRoot = "C:\\ProgramData\\Pexo\\state";
  c.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  c.inbox = "C:\\ProgramData\\Pexo\\inbox";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"company",
                    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAyBdy/LfGLiiiwBCCnwgcihyXvKqYV6aLHvf9nnRVuHA=\n"
                    "-----END PUBLIC KEY-----\n"}};
  c.backendProtocols = {"1"};
  c.backupDays = 7;
  return c;
}

class FakeServices final : public manager::Services, public manager::BootServices {
 public:
  Result<manager::StopEvidence> FenceAndStop(const Context&, const manager::Release* r) override {
    return manager::StopEvidence{r ? r->name : "", true, true, true, true};
  }
  Status StartFenced(const Context&, const manager::Release&) override { return Status(); }
  Status Ready(const Context&, const manager::Release&) override { return Status(); }
  Status Enable(const Context&, const manager::Release&) override { return Status(); }
  Result<manager::BackendState> Inspect(const Context&, const manager::Release&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return backend_;
  }
  void Set(manager::BackendState b) {
    std::lock_guard<std::mutex> lock(mu_);
    backend_ = b;
  }

 private:
  std::mutex mu_;
  manager::BackendState backend_;
};

class FakeState final : public manager::StateController {
 public:
  Status ValidateChange(const Context&, const manager::Release*, const manager::Release&) override { return Status(); }
  Result<bool> Prepare(const Context&, const manager::Release*, const manager::Release&,
                       const manager::Snapshot&) override {
    return false;
  }
  Result<manager::Snapshot> Snapshot(const Context&, const manager::Release*) override { return manager::Snapshot{}; }
  Status Restore(const Context&, const manager::Snapshot&) override { return Status(); }
};

}  // namespace pexo::daemon::testing
