// Test and benchmark support: a development enrollment, controllers whose
// backend the caller sets and whose every stop is proven, and control
// requests of the signing trust.
#pragma once

#include <mutex>
#include <string>

#include "core/base/sha256.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/daemon/control.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::daemon::testing {

// Project "plant-1", profile "line-a", on the usual ProgramData roots.
inline manager::Config Enrollment(std::string mode) { return manager::testing::SampleEnrollment(std::move(mode)); }

// A reviewed addition of `key` under request `id`.
inline ControlRequest SigningTrust(const std::string& id, const std::string& key, const std::string& revision) {
  ControlRequest r;
  r.requestId = id;
  r.command = "signing-trust";
  managerwire::ManagerSigningTrust t;
  t.action = "add";
  t.publicKey = key;
  t.fingerprint = Sha256Hex(key);
  t.keyId = t.fingerprint.substr(0, 24);
  t.expectedRevision = revision;
  t.confirmed = true;
  r.signingTrust = t;
  return r;
}

// An application-update RSA key, never a package key.
inline const std::string kRsaPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC5yDSWPc9/FNuzqiWDcHx/M2zq\n"
    "V/SWcvLlYf5VxQSacaXVyakBYFnoRkbHxmdn46dc0t5J6Kka5BrSsei52GK4GAmM\n"
    "jAYdgTqeukJ7slRG9pKZGURYwVlDrnclA3IkdOgJ4MDqXO3ApV6ijjJewJOw+3im\n"
    "Dex2IcvKzpWVkRjvPwIDAQAB\n-----END PUBLIC KEY-----\n";

// The answer's error code, "" without one, "call: ..." when no answer came.
inline std::string CodeOf(const Result<ControlResponse>& r) {
  if (!r.ok()) return "call: " + r.status().text();
  return r->error ? r->error->code : "";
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
