// Test support of the recovery service's boot path with the real services of
// a managed installation on the emulated host: the Manager moved to its
// signed release A with the recovery service it depends on, and the same
// installation running a release of the stand-in backend. Built with
// PEXO_SERVE_FIXTURE and PEXO_STANDIN_EXE.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/calls.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/update.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/managed_release.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {

inline std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

inline uint32_t StateOf(const win::Service& s) {
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(s);
  return st.ok() ? st->dwCurrentState : 0;
}

class BootServiceTest : public ::testing::Test {
 protected:
  virtual provision::WindowsProvisionRequest Request() { return manager::testing::SampleProvisionRequest(); }

  // Installs the Manager, then moves both services to the signed release of
  // the same executable, enrolled as the bootstrap, and adds the recovery
  // service the Manager depends on.
  void SetUp() override {
    ASSERT_TRUE(h_.Place(Request(), "pexo-runtime-manager-small.exe").ok());
    managed::testing::Outcome installed = h_.Install();
    ASSERT_EQ(installed.code, 0) << installed.err << h_.ServiceLog();
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    const provision::WindowsProvisionPlan& plan = h_.plan();
    config_ = plan.enrollment;

    const std::string bytes = manager::testing::Slurp(manager::testing::BuildBin("pexo-runtime-manager-small.exe"));
    const std::string installedName = winpath::Base(winpath::Dir(plan.managerExecutable));
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = installedName.substr(0, installedName.rfind('-'));
    spec.executable = bytes;
    pkgbuild::SignedRelease signed_ = pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey());
    release_ = {spec.version + "-" + Sha256Hex(signed_.archive).substr(0, 16), spec.version, Sha256Hex(bytes),
                {signed_.envelope}};
    Result<std::string> exe = manager::testing::PlaceManagerExecutable(h_.host(), managed::testing::kProgramFiles,
                                                                       release_.name, bytes);
    ASSERT_TRUE(exe.ok()) << exe.status().text();
    exe_ = *exe;

    Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok());
    scm_ = *scm;
    manager_ = win::OpenService(scm_, software_host::kManagerService, win::SERVICE_ALL_ACCESS).value();
    backend_ = win::OpenService(scm_, software_host::kBackendService, win::SERVICE_ALL_ACCESS).value();
    ASSERT_TRUE(win::ControlService(manager_, win::SERVICE_CONTROL_STOP).ok());
    for (int i = 0; i < 1200 && StateOf(manager_) != win::SERVICE_STOPPED; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(StateOf(manager_), win::SERVICE_STOPPED) << h_.ServiceLog();

    const std::string configDir = plan.configDirectory();
    software::SoftwarePolicy policy{1, updates::testing::ReleaseKey().PublicPem(), release_};
    ASSERT_TRUE(manager::testing::PlaceObject(h_.host(), winpath::Join(configDir, "updates.json"),
                                              "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, json::EncodeFile(policy).value())
                    .ok());
    software::SoftwareState state;
    state.formatVersion = 1;
    state.current = release_;
    ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());

    win::CreateServiceArgs recovery;
    recovery.service_name = std::string(kRecoveryServiceName);
    recovery.binary_path_name = Line(recoveryServiceArguments(exe_));
    recovery.start_type = win::SERVICE_AUTO_START;
    recovery.service_start_name = "LocalSystem";
    Result<win::Service> created = win::CreateService(scm_, recovery);
    ASSERT_TRUE(created.ok()) << created.status().text();
    recovery_ = *created;
    ASSERT_TRUE(win::ChangeServiceConfig2(recovery_, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    for (bool backend : {true, false}) {
      win::ChangeServiceConfigArgs to;
      to.binary_path_name = Line(software_host::serviceArguments(backend, exe_, configDir));
      if (!backend) to.dependencies = std::vector<std::string>{std::string(kRecoveryServiceName)};
      ASSERT_TRUE(win::ChangeServiceConfig(backend ? backend_ : manager_, to).ok());
    }
  }

  // B: the next build, signed and staged beside A; its executable.
  std::pair<software::SoftwareRelease, std::string> StageNext() { return StageNext(updates::testing::NextBuild()); }
  // The same with another build of version 0.47.31.
  std::pair<software::SoftwareRelease, std::string> StageNext(const std::string& build) {
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = "0.47.31";
    spec.executable = build;
    next_ = pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey());
    const software::SoftwareRelease b{"0.47.31-" + Sha256Hex(next_.archive).substr(0, 16), "0.47.31", Sha256Hex(spec.executable),
                            {next_.envelope}};
    Result<std::string> exe = manager::testing::PlaceManagerExecutable(h_.host(), managed::testing::kProgramFiles,
                                                                       b.name, spec.executable);
    EXPECT_TRUE(exe.ok());
    return {b, exe.ok() ? *exe : std::string()};
  }

  // B, its executable Authenticode-signed by a trusted test authority, as
  // an update archive in the inbox; then the Manager service started on A
  // with its boot guard complete.
  struct InboxUpdate {
    pkgbuild::SignedRelease release;
    std::string executable;
    std::string archive;  // the archive's SHA-256
  };
  void PlaceUpdateAndStart(InboxUpdate& out) { PlaceUpdateAndStart(out, updates::testing::NextBuild()); }
  // The same with another build of version 0.47.31 (`build`, unsigned).
  void PlaceUpdateAndStart(InboxUpdate& out, const std::string& build) {
    win::testing::TestSigning signing = win::testing::TestSigning::Make().value();
    ASSERT_TRUE(signing.Trust().ok());
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = "0.47.31";
    spec.executable = signing.Sign(build).value();
    out.release = pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey());
    out.executable = spec.executable;
    out.archive = Sha256Hex(out.release.archive);
    ASSERT_TRUE(manager::testing::PlaceObject(h_.host(), winpath::Join(config_.inbox, "update-" + out.archive + ".zip"),
                                              "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, out.release.archive)
                    .ok());
    ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
    ASSERT_EQ(GuardPhase(), "complete") << Logs();
  }

  void PointBoth(const std::string& exe) {
    for (bool backend : {true, false}) {
      win::ChangeServiceConfigArgs to;
      to.binary_path_name = Line(software_host::serviceArguments(backend, exe, h_.plan().configDirectory()));
      ASSERT_TRUE(win::ChangeServiceConfig(backend ? backend_ : manager_, to).ok());
    }
  }

  // Queues the software task `request` with the Manager and waits until its
  // worker stops at the point set with HoldOnHost; that worker's pid.
  void QueueUntilHeld(const control::ControlRequest& request, uint32_t& worker) {
    Result<control::ControlResponse> queued = control::remoteControl(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), 0, config_, request);
    ASSERT_TRUE(queued.ok()) << queued.status().text();
    ASSERT_FALSE(queued->error.has_value()) << queued->error->message;
    std::vector<uint32_t> held;
    ASSERT_TRUE(manager::testing::WaitFor(
        [&] {
          held = win::testing::HeldOnHost();
          return !held.empty();
        },
        std::chrono::seconds(300)))
        << Logs();
    ASSERT_EQ(held.size(), 1u);
    worker = held[0];
  }

  // A request envelope of this installation.
  managerwire::ManagerRequest Envelope(const std::string& id, const std::string& operation) const {
    managerwire::ManagerRequest r;
    r.formatVersion = 1;
    r.projectId = config_.projectId;
    r.profileId = config_.profileId;
    r.requestId = id;
    r.operation = operation;
    return r;
  }

  // A request as a device client sends it: through the device proxy, the
  // Manager program that the product's installer places as
  // "pexo-runtime-control.exe" in the installation's bin folder, run by
  // SYSTEM. Its exit code and output.
  std::pair<int, std::string> DeviceRequest(const managerwire::ManagerRequest& sent) {
    const std::string bin = winpath::Join(h_.plan().layout.managerInstall, "bin");
    const std::string proxy = winpath::Join(bin, "pexo-runtime-control.exe");
    if (!win::Lstat(proxy).ok()) {
      const std::string bytes =
          manager::testing::Slurp(manager::testing::BuildBin("pexo-runtime-manager-small.exe"));
      EXPECT_TRUE(manager::testing::PlaceObject(h_.host(), bin, manager::testing::kInstalledSddl, true).ok());
      EXPECT_TRUE(
          manager::testing::PlaceObject(h_.host(), proxy, manager::testing::kInstalledSddl, false, bytes).ok());
    }
    const win::Token system = win::LocalSystemToken();
    manager::testing::HostRun r = manager::testing::StartOnHost(
        h_.host().HostPath(proxy), {"device-proxy-windows"},
        h_.host().root() + "/device-" + std::to_string(++requests_), &system, json::EncodeCompact(sent).value());
    const int code = r.Wait();
    return {code, r.Out() + r.Err()};
  }

  // The executable a service's command line names.
  static std::string ServiceImage(const win::Service& s) {
    std::vector<std::string> args = win::CommandLineToArgv(win::QueryServiceConfig(s).value().lpBinaryPathName);
    return args.empty() ? std::string() : args[0];
  }

  Result<control::ControlResponse> Ask(const std::string& id, const std::string& command) {
    control::ControlRequest ask;
    ask.requestId = id;
    ask.command = command;
    return control::remoteControl(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), 0, config_, ask);
  }

  // Waits until the boot guard leaves `prepared`; its phase.
  std::string GuardPhase() {
    for (int i = 0; i < 1800; ++i) {
      std::optional<software::WindowsSoftwareBootGuard> g = manager::testing::ReadBootGuard(config_);
      if (g && g->phase != "prepared") return g->phase;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "prepared or none";
  }

  std::string Logs() const {
    return h_.ServiceLog() + "\nrecovery:\n" +
           manager::testing::Slurp(h_.host().root() + "/services/logs/" +
                                   Sha256Hex(AsciiUpper(kRecoveryServiceName)) + ".log");
  }

  managed::testing::ManagedHost h_;
  config::Config config_;
  software::SoftwareRelease release_;
  std::string exe_;
  win::ServiceManager scm_;
  win::Service manager_, backend_, recovery_;
  pkgbuild::SignedRelease next_;
  int requests_ = 0;
};

// The same installation trusting a test key, so that it can run a release
// of the stand-in backend.
class ActiveBootServiceTest : public BootServiceTest {
 protected:
  provision::WindowsProvisionRequest Request() override {
    key_ = std::make_unique<pkgbuild::SigningKey>(pkgbuild::SigningKey::Generate().value());
    return managed::testing::StandInRequest(*key_);
  }
  // The first release of the stand-in, active; the answer to the activation.
  control::ControlResponse Activate() {
    Result<control::ControlResponse> active = managed::testing::ActivateStandIn(config_, *key_, "build-1", active_);
    EXPECT_TRUE(active.ok()) << active.status().text() << Logs();
    EXPECT_EQ(active.ok() ? active->boot.state : "", "active") << Logs();
    return active.ok() ? *active : control::ControlResponse{};
  }
  // Waits for the Manager booted after the power cut to report recovery.
  void ExpectRecoveryRequired() {
    control::ControlRequest status;
    status.command = "status";
    std::string state;
    EXPECT_TRUE(manager::testing::WaitFor(
        [&] {
          Result<control::ControlResponse> now = managed::testing::AskManager(config_, status);
          state = now.ok() ? now->boot.state : now.status().text();
          return state == "recovery_required";
        },
        std::chrono::seconds(120)))
        << state << Logs();
  }
  // The operator's abnormal recovery along the Manager's own plan.
  control::ControlResponse RecoverAbnormally() {
    control::ControlRequest plan;
    plan.command = "recover-abnormal-plan";
    plan.scope = control::Identity{config_.projectId, config_.profileId};
    Result<control::ControlResponse> planned = managed::testing::AskManager(config_, plan);
    EXPECT_TRUE(planned.ok()) << planned.status().text();
    if (!planned.ok() || !planned->abnormalRecoveryPlan || !planned->abnormalRecoveryPlan->selection) {
      ADD_FAILURE() << "no abnormal recovery plan" << Logs();
      return {};
    }
    EXPECT_EQ(planned->abnormalRecoveryPlan->state, "available") << planned->abnormalRecoveryPlan->reasonCode;
    const managerwire::AbnormalRecoverySelection& s = *planned->abnormalRecoveryPlan->selection;
    control::ControlRequest recover;
    recover.command = "recover-abnormal";
    recover.scope = plan.scope;
    recover.abnormalRecovery =
        managerwire::AbnormalRecovery{s.journalOperationId, s.processRecordSha256, s.buildId, s.hostBootId, true, true};
    Result<control::ControlResponse> recovered = managed::testing::AskManager(config_, recover);
    EXPECT_TRUE(recovered.ok()) << recovered.status().text();
    if (recovered.ok() && recovered->error) ADD_FAILURE() << recovered->error->message << Logs();
    return recovered.ok() ? *recovered : control::ControlResponse{};
  }

  std::unique_ptr<pkgbuild::SigningKey> key_;
  format::Release active_;
};

}  // namespace pexo::manager::software_recovery
