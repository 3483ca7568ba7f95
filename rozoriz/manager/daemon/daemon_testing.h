// Test and benchmark support: a development enrollment, controllers whose
// backend the caller sets and whose every stop is proven, control requests
// of the signing trust, and runs of the built executables on the current
// emulated host.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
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

// ---- Runs of the built executables -------------------------------------------

#ifdef PEXO_BUILD_DIR
// A program of the build's bin directory.
inline std::string BuildBin(std::string_view name) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/" + std::string(name);
}
#endif

// The bytes of a file of this machine ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The event line `serve` writes for a published state.
inline std::string StateLine(std::string_view state) {
  return "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"" + std::string(state) + "\"}}\n";
}

// Polls `done` every 20 ms for at most `limit`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A process of the host running a program under a token, its standard
// output and error in files of this machine.
struct HostRun {
  pid_t pid = -1;
  std::string out, err;

  // The exit code, or 128 + the signal.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return Slurp(out); }
  std::string Err() const { return Slurp(err); }
};

// Starts `program` with `args` under `token` (this process's own when null);
// its output goes to `outBase`.out and `outBase`.err.
inline HostRun StartOnHost(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outBase, const win::Token* token = nullptr) {
  HostRun r;
  r.out = outBase + ".out";
  r.err = outBase + ".err";
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  setenv("OUT", r.out.c_str(), 1);
  setenv("ERR", r.err.c_str(), 1);
  Result<win::Token> own = win::GetCurrentProcessToken();
  EXPECT_TRUE(own.ok());
  if (!own.ok()) return r;
  Result<pid_t> pid = win::emulated::SpawnWithToken(argv, token != nullptr ? *token : *own);
  EXPECT_TRUE(pid.ok()) << pid.status().text();
  r.pid = pid.ok() ? *pid : -1;
  return r;
}

// Writes `content` to `path`, owned by `owner`, reached only by it and SYSTEM
// (the form `serve` demands of its private settings).
inline void WriteOwnerOnlyFile(const std::string& path, const win::Sid& owner, const std::string& content) {
  win::ScopedImpersonation system(win::LocalSystemToken());
  const std::string o = owner.ToString();
  Result<win::SecurityDescriptor> sd =
      win::SddlToSecurityDescriptor("O:" + o + "G:" + o + "D:P(A;;FA;;;SY)(A;;FA;;;" + o + ")");
  ASSERT_TRUE(sd.ok());
  win::SecurityAttributes sa{&*sd};
  Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(win::WriteFile(*f, content.data(), content.size()).ok());
  ASSERT_TRUE(f->Close().ok());
}

}  // namespace pexo::daemon::testing
