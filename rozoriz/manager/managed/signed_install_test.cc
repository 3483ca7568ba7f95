// The real executable installs itself from its signed archive on a fresh
// emulated host: staging, the first stage, the bootstrap record, the apply
// and its automatic restore, the explicit restore, and refused input.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/token.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/managed/signed_apply.h"
#include "rozoriz/manager/managed/signed_install.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/admission.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::managed {
namespace {

using testing::ManagedHost;
using testing::Outcome;

const std::string kSignedRequestPath = "C:\\ProgramData\\signed-request.json";
// The built executable without debug information, as a release carries it.
constexpr char kInstaller[] = "pexo-runtime-manager-stripped.exe";

// A fresh host with the built executable placed as the installer, its
// signed archive beside it and the private signed request.
class SignedHost {
 public:
  // `archiveTail` is appended to the archive as placed (a different size);
  // `key` signs the request's public key field.
  Status Prepare(std::string archiveTail = "", const pkgbuild::RsaKey* key = nullptr) {
    PEXO_ASSIGN_OR_RETURN(win::testing::TestSigning signing, win::testing::TestSigning::Make());
    PEXO_RETURN_IF_ERROR(signing.Trust());
    PEXO_ASSIGN_OR_RETURN(exe_, signing.Sign(manager::testing::Slurp(manager::testing::BuildBin(kInstaller))));
    PEXO_RETURN_IF_ERROR(h_.PlaceBytes(manager::testing::SampleProvisionRequest(), exe_));
    PEXO_ASSIGN_OR_RETURN(version_, h_.BuiltVersion());
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = version_;
    spec.executable = exe_;
    const pkgbuild::RsaKey& signer = key != nullptr ? *key : updates::testing::ReleaseKey();
    const pkgbuild::SignedRelease release = pkgbuild::BuildManagerRelease(spec, signer);
    const std::string archiveSha = Sha256Hex(release.archive);
    request_.formatVersion = 1;
    request_.provision = manager::testing::SampleProvisionRequest();
    request_.publicKey = signer.PublicPem();
    request_.software.package = "update-" + archiveSha + ".zip";
    request_.software.sha256 = archiveSha;
    request_.software.expectedBinarySha256 = Sha256Hex(exe_);
    request_.software.envelope.data = release.envelope;
    PEXO_RETURN_IF_ERROR(manager::testing::PlaceObject(
        h_.host(), winpath::Join(h_.plan().managerReleaseDirectory(), request_.software.package),
        manager::testing::kInstalledSddl, false, release.archive + archiveTail));
    return WriteRequest(request_);
  }

  Status WriteRequest(const WindowsSignedProvisionRequest& request) {
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(request));
    {
      win::ScopedImpersonation system(win::LocalSystemToken());
      (void)win::DeleteFile(kSignedRequestPath);
    }
    return manager::testing::PlaceObject(h_.host(), kSignedRequestPath, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false,
                                         text);
  }

  // Starts `install-signed-windows` as an elevated administrator.
  manager::testing::HostRun Start(std::vector<std::string> extra = {}) {
    Result<win::Token> own = win::GetCurrentProcessToken();
    EXPECT_TRUE(own.ok());
    const win::Token admin = win::UserToken(own->user, true, true);
    std::vector<std::string> args = {"install-signed-windows", "--request", kSignedRequestPath, "--confirm",
                                     "--accept-unqualified-platform"};
    args.insert(args.end(), extra.begin(), extra.end());
    return manager::testing::StartOnHost(h_.host().HostPath(h_.plan().managerExecutable), args,
                                         h_.host().root() + "/signed-" + std::to_string(++runs_), &admin);
  }

  Outcome Run(std::vector<std::string> extra = {}) {
    manager::testing::HostRun r = Start(std::move(extra));
    Outcome o;
    o.code = r.Wait();
    o.out = r.Out();
    o.err = r.Err();
    return o;
  }

  Result<WindowsSignedProvisionPlan> Plan() const {
    return windowsSignedProvisionFiles(testing::kProgramFiles, testing::kProgramData, version_, Sha256Hex(exe_),
                                       request_);
  }

  // The stored record as SYSTEM reads it; none when absent.
  std::optional<software::SoftwareBootstrapReceipt> Record() const {
    win::ScopedImpersonation system(win::LocalSystemToken());
    Result<WindowsSignedProvisionPlan> plan = Plan();
    EXPECT_TRUE(plan.ok()) << plan.status().text();
    if (!plan.ok()) return std::nullopt;
    Result<std::optional<software::SoftwareBootstrapReceipt>> r = readWindowsSignedBootstrap(*plan);
    EXPECT_TRUE(r.ok()) << r.status().text();
    return r.ok() ? *r : std::nullopt;
  }

  bool Exists(const std::string& path) const {
    win::ScopedImpersonation system(win::LocalSystemToken());
    return win::Lstat(path).ok();
  }

  ManagedHost& managed() { return h_; }
  WindowsSignedProvisionRequest& request() { return request_; }

 private:
  ManagedHost h_;
  std::string exe_;
  std::string version_;
  WindowsSignedProvisionRequest request_;
  int runs_ = 0;
};

Result<WindowsSignedProvisionResult> SignedResult(const Outcome& o) {
  WindowsSignedProvisionResult r;
  std::string text = o.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  PEXO_RETURN_IF_ERROR(json::strictJSON(text, r));
  return r;
}

std::vector<std::string> Command(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!scm.ok()) return {};
  auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_CONFIG);
  if (!service.ok()) return {};
  return win::CommandLineToArgv(win::QueryServiceConfig(*service).value().lpBinaryPathName);
}

std::string States() {
  std::string out;
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  for (std::string_view name : {kManagerServiceName, kRecoveryServiceName}) {
    auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_STATUS);
    if (!service.ok()) continue;
    auto st = win::QueryServiceStatusEx(*service).value();
    out += std::string(name) + " " + std::to_string(st.dwCurrentState) + " " + std::to_string(st.dwProcessId) + "\n";
  }
  return out;
}

uint32_t State(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!scm.ok()) return 0;
  auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_STATUS);
  return service.ok() ? win::QueryServiceStatusEx(*service).value().dwCurrentState : 0;
}

std::vector<std::string> Dependencies(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!scm.ok()) return {};
  auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_CONFIG);
  return service.ok() ? win::QueryServiceConfig(*service).value().lpDependencies : std::vector<std::string>{};
}

bool ServiceExists(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  return scm.ok() && win::OpenService(*scm, name, win::SERVICE_QUERY_STATUS).ok();
}

// A fresh host with the signed archive beside the installer ends with both
// services and the recovery service running the signed release, the
// Manager depending on the recovery service, the recorded files in place
// and the record complete.
TEST(SignedInstallTest, FreshHostEndsOnTheSignedRelease) {
  SignedHost s;
  ASSERT_TRUE(s.Prepare().ok());
  Result<WindowsSignedProvisionPlan> plan = s.Plan();
  ASSERT_TRUE(plan.ok()) << plan.status().text();

  Outcome first = s.Run();
  ASSERT_EQ(first.code, 0) << first.out << first.err << States();
  Result<WindowsSignedProvisionResult> result = SignedResult(first);
  ASSERT_TRUE(result.ok()) << first.out;
  EXPECT_TRUE(result->installed);
  EXPECT_FALSE(result->alreadyInstalled);
  EXPECT_TRUE(result->recoveryServiceEnabled);
  EXPECT_EQ(result->softwareKeyFingerprint, updates::Fingerprint(s.request().publicKey).value());
  EXPECT_EQ(result->managerVersion, plan->candidate.version);

  const std::string exe = plan->candidateExecutable();
  EXPECT_EQ(Command(kBackendServiceName), (std::vector<std::string>{exe, "backend-host"}));
  EXPECT_EQ(Command(kManagerServiceName),
            (std::vector<std::string>{exe, "serve", "--config", plan->initial.enrollmentPath, "--private-settings",
                                      plan->initial.privateSettingsPath}));
  EXPECT_EQ(Dependencies(kManagerServiceName), (std::vector<std::string>{std::string(kRecoveryServiceName)}));
  EXPECT_EQ(Command(kRecoveryServiceName), (std::vector<std::string>{exe, "software-recovery-windows"}));
  EXPECT_EQ(State(kManagerServiceName), win::SERVICE_RUNNING);
  EXPECT_EQ(State(kRecoveryServiceName), win::SERVICE_RUNNING);
  EXPECT_EQ(s.Record()->phase, kBootstrapComplete);
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    EXPECT_EQ(win::testing::ReadBack(plan->policyPath()), plan->expected.files[0].after.data);
    EXPECT_EQ(win::testing::ReadBack(plan->statePath()), plan->expected.files[1].after.data);
  }

  // The same command again finds the installation healthy and changes
  // nothing.
  const uint32_t managerPid = [] {
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
    auto service = win::OpenService(*scm, kManagerServiceName, win::SERVICE_QUERY_STATUS);
    return win::QueryServiceStatusEx(*service).value().dwProcessId;
  }();
  Outcome same = s.Run();
  ASSERT_EQ(same.code, 0) << same.out << same.err << States();
  result = SignedResult(same);
  ASSERT_TRUE(result.ok()) << same.out;
  EXPECT_TRUE(result->installed);
  EXPECT_TRUE(result->alreadyInstalled);
  EXPECT_NE(States().find(std::string(kManagerServiceName) + " 4 " + std::to_string(managerPid)), std::string::npos)
      << States();

  // The software status over the pipe: the recovery service runs the
  // signed release, compatible and the same as the Manager's.
  {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    control::ControlRequest ask;
    ask.requestId = "2c4e6a8b-1d3f-4a5b-9c7d-8e0f2a4c6e8a";
    ask.command = "software-status";
    Result<control::ControlResponse> answer = control::remoteControl(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(120)), 0, plan->initial.enrollment, ask);
    ASSERT_TRUE(answer.ok()) << answer.status().text();
    ASSERT_FALSE(answer->error) << answer->error->message;
    software::SoftwareStatus status;
    ASSERT_TRUE(json::strictJSON(answer->software.bytes, status).ok()) << answer->software.bytes;
    EXPECT_EQ(status.healthError, "");
    software_recovery::SoftwareRecoveryStatus recovery;
    ASSERT_TRUE(json::strictJSON(status.recovery.bytes, recovery).ok()) << status.recovery.bytes;
    EXPECT_TRUE(recovery.compatible) << recovery.error;
    EXPECT_TRUE(recovery.matchesCurrent);
    EXPECT_EQ(recovery.sha256, plan->candidate.sha256);
  }

  // A rerun over an edited software policy is refused and changes nothing.
  const std::string edited = plan->expected.files[0].after.data + " ";
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    ASSERT_TRUE(provision::writeWindowsProvisionBytes(plan->policyPath(), edited).ok());
  }
  Outcome rerun = s.Run();
  EXPECT_EQ(rerun.code, 1);
  EXPECT_EQ(testing::ErrorMessage(rerun), kInstalledBaselineDiffers) << rerun.err;
  result = SignedResult(rerun);
  ASSERT_TRUE(result.ok()) << rerun.out;
  EXPECT_FALSE(result->installed);
  EXPECT_EQ(s.Record()->phase, kBootstrapComplete);
  EXPECT_EQ(Command(kManagerServiceName).at(0), exe);
  EXPECT_EQ(State(kManagerServiceName), win::SERVICE_RUNNING);
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    EXPECT_EQ(win::testing::ReadBack(plan->policyPath()), edited);
  }
}

// A run cut off right after it wrote the "prepared" record resumes with the
// apply; here the candidate cannot start (its release directory is gone), so
// the apply fails after the switch and the automatic restore brings back the
// exact initial layout, whose Manager runs inactive again. An explicit
// restore then finds nothing left to undo and ends "recovered" too.
TEST(SignedInstallTest, FailedApplyIsRestoredToTheInitialLayout) {
  SignedHost s;
  ASSERT_TRUE(s.Prepare().ok());
  Result<WindowsSignedProvisionPlan> plan = s.Plan();
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  Outcome initial = s.managed().Install();
  ASSERT_EQ(initial.code, 0) << initial.err;
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(plan->recordPath(), plan->expected).ok());
  }

  Outcome first = s.Run();
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  // The restore's sentence, then the apply's own failure.
  EXPECT_EQ(testing::ErrorMessage(first).rfind(std::string(kRestoredAfterFailure) + "\\n", 0), 0u)
      << first.err << States();
  Result<WindowsSignedProvisionResult> result = SignedResult(first);
  ASSERT_TRUE(result.ok()) << first.out;
  EXPECT_FALSE(result->installed);
  EXPECT_FALSE(result->recovered);
  EXPECT_FALSE(result->recoveryServiceEnabled);
  EXPECT_TRUE(result->serviceEnabled);
  EXPECT_EQ(result->softwareKeyFingerprint, updates::Fingerprint(s.request().publicKey).value());

  auto restored = [&](const char* when) {
    std::optional<software::SoftwareBootstrapReceipt> record = s.Record();
    ASSERT_TRUE(record.has_value()) << when;
    EXPECT_EQ(record->phase, kBootstrapRecovered) << when;
    EXPECT_FALSE(ServiceExists(kRecoveryServiceName)) << when;
    EXPECT_EQ(Command(kManagerServiceName),
              (std::vector<std::string>{plan->initialExecutable(), "serve", "--config", plan->initial.enrollmentPath,
                                        "--private-settings", plan->initial.privateSettingsPath}))
        << when;
    EXPECT_TRUE(Dependencies(kManagerServiceName).empty()) << when;
    EXPECT_EQ(Command(kBackendServiceName), (std::vector<std::string>{plan->initialExecutable(), "backend-host"}))
        << when;
    EXPECT_EQ(State(kManagerServiceName), win::SERVICE_RUNNING) << when;
    EXPECT_FALSE(s.Exists(plan->policyPath())) << when;
    EXPECT_FALSE(s.Exists(plan->statePath())) << when;
  };
  restored("automatic restore");

  Outcome again = s.Run({"--recover"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  result = SignedResult(again);
  ASSERT_TRUE(result.ok()) << again.out;
  EXPECT_TRUE(result->recovered);
  EXPECT_FALSE(result->installed);
  EXPECT_EQ(result->managerVersion, plan->before.version);
  restored("explicit restore");

  // Another request (one secret changed) does not own this record.
  WindowsSignedProvisionRequest other = s.request();
  other.provision.backupPassphrase += "!";
  ASSERT_TRUE(s.WriteRequest(other).ok());
  Outcome foreign = s.Run({"--recover"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(testing::ErrorMessage(foreign), kBootstrapRecordDiffers) << foreign.err;
}

uint32_t RunningPid(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!scm.ok()) return 0;
  auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_STATUS);
  if (!service.ok()) return 0;
  auto st = win::QueryServiceStatusEx(*service);
  return st.ok() && st->dwCurrentState == win::SERVICE_RUNNING ? st->dwProcessId : 0;
}

// The recovery service's process killed while the apply waits for health:
// the wait ends at once on the stopped service and the automatic restore
// brings back the initial services without the recovery service. The test
// holds the software task queue, the recovery boot's last wait, so its boot
// guard stays pending and health cannot be proven before the kill.
TEST(SignedInstallTest, RecoveryProcessKilledDuringTheHealthWaitIsRestored) {
  SignedHost s;
  ASSERT_TRUE(s.Prepare().ok());
  Result<WindowsSignedProvisionPlan> plan = s.Plan();
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  ASSERT_EQ(s.managed().Install().code, 0);
  const config::Config& enrollment = plan->initial.enrollment;
  Result<win::File> queue = [&] {
    win::ScopedImpersonation system(win::LocalSystemToken());
    return software::windowsSoftwareTaskLock(software::kTaskQueueLock, enrollment);
  }();
  ASSERT_TRUE(queue.ok()) << queue.status().text();
  // The recovery boot takes the task owner lock once it has confirmed the
  // Manager's health itself, then waits for the queue: from then on the
  // Manager runs and the restore can authenticate and stop it.
  const std::string ownerLock = winpath::Join(config::StateDataDir(enrollment), "software-task-owner.lock");
  ASSERT_FALSE(s.Exists(ownerLock));

  manager::testing::HostRun run = s.Start();
  uint32_t recoveryPid = 0;
  for (int i = 0; i < 4800 && recoveryPid == 0; ++i) {
    int st = 0;
    ASSERT_EQ(waitpid(run.pid, &st, WNOHANG), 0) << "the command ended first: " << run.Err() << States();
    if (s.Exists(ownerLock)) recoveryPid = RunningPid(kRecoveryServiceName);
    if (recoveryPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(recoveryPid, 0u) << States();
  ASSERT_NE(RunningPid(kManagerServiceName), 0u) << States();
  Result<bool> pending = [&] {
    win::ScopedImpersonation system(win::LocalSystemToken());
    return software::windowsSoftwareBootPending(enrollment);
  }();
  EXPECT_TRUE(pending.ok() && *pending) << (pending.ok() ? "settled" : pending.status().text());

  Result<win::ProcessHandle> recovery =
      win::OpenProcess(win::kProcessQueryLimitedInformation | win::kSynchronize, recoveryPid);
  ASSERT_TRUE(recovery.ok()) << recovery.status().text();
  ASSERT_EQ(::kill(static_cast<pid_t>(recoveryPid), SIGKILL), 0);
  Result<uint32_t> ended = win::WaitForSingleObject(*recovery, 120000);
  ASSERT_TRUE(ended.ok() && *ended == win::wait::kObject0);
  (void)recovery->Close();
  ASSERT_TRUE(queue->Close().ok());

  Outcome o;
  o.code = run.Wait();
  o.out = run.Out();
  o.err = run.Err();
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  const std::string message = testing::ErrorMessage(o);
  EXPECT_EQ(message.rfind(std::string(kRestoredAfterFailure) + "\\n", 0), 0u) << o.err << States();
  EXPECT_NE(message.find(std::string(kSignedRecoveryStopped)), std::string::npos) << o.err;
  Result<WindowsSignedProvisionResult> result = SignedResult(o);
  ASSERT_TRUE(result.ok()) << o.out;
  EXPECT_FALSE(result->installed);
  EXPECT_FALSE(result->recovered);
  EXPECT_FALSE(result->recoveryServiceEnabled);

  std::optional<software::SoftwareBootstrapReceipt> record = s.Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, kBootstrapRecovered);
  EXPECT_FALSE(ServiceExists(kRecoveryServiceName));
  EXPECT_EQ(Command(kManagerServiceName),
            (std::vector<std::string>{plan->initialExecutable(), "serve", "--config", plan->initial.enrollmentPath,
                                      "--private-settings", plan->initial.privateSettingsPath}));
  EXPECT_TRUE(Dependencies(kManagerServiceName).empty());
  EXPECT_EQ(Command(kBackendServiceName), (std::vector<std::string>{plan->initialExecutable(), "backend-host"}));
  EXPECT_EQ(State(kManagerServiceName), win::SERVICE_RUNNING);
  EXPECT_FALSE(s.Exists(plan->policyPath()));
  EXPECT_FALSE(s.Exists(plan->statePath()));
  EXPECT_FALSE(s.Exists(software::WindowsSoftwareBootGuardPath(enrollment)));
}

// A resumed apply that finds the software policy edited since the record
// was written neither overwrites nor removes it: the apply and the restore
// both stop at the files, and the record then demands --recover.
TEST(SignedInstallTest, UnrecordedEditOfARecordedFileIsNeverOverwritten) {
  SignedHost s;
  ASSERT_TRUE(s.Prepare().ok());
  Result<WindowsSignedProvisionPlan> plan = s.Plan();
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  ASSERT_EQ(s.managed().Install().code, 0);
  const std::string edited = plan->expected.files[0].after.data + " ";
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(plan->recordPath(), plan->expected).ok());
    ASSERT_TRUE(provision::writeWindowsProvisionBytes(plan->policyPath(), edited).ok());
  }
  Outcome run = s.Run();
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(testing::ErrorMessage(run).rfind(std::string(kSignedUnrecordedEdit), 0), 0u) << run.err;
  EXPECT_EQ(s.Record()->phase, kBootstrapRecoveryRequired);
  EXPECT_FALSE(s.Exists(plan->statePath()));
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    EXPECT_EQ(win::testing::ReadBack(plan->policyPath()), edited);
  }
  Outcome again = s.Run();
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(testing::ErrorMessage(again), kNeedsRecover) << again.err;
}

// A lossy power cut right after each durable step of a resumed apply and
// its automatic restore, then the same command with --recover: it always
// ends restored to the initial services, with no recovery service and no
// update records.
TEST(SignedInstallTest, PowerCutAfterEveryDurableStepRecoversTheInitialLayout) {
  bool finished = false;
  uint32_t step = 1;
  for (; !finished && step <= 200; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    SignedHost s;
    ASSERT_TRUE(s.Prepare().ok());
    Result<WindowsSignedProvisionPlan> plan = s.Plan();
    ASSERT_TRUE(plan.ok()) << plan.status().text();
    ASSERT_EQ(s.managed().Install().code, 0);
    {
      win::ScopedImpersonation system(win::LocalSystemToken());
      ASSERT_TRUE(provision::writeWindowsProvisionJSON(plan->recordPath(), plan->expected).ok());
    }
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    ASSERT_TRUE(win::testing::StopAtDurableStep(step).ok());
    manager::testing::HostRun run = s.Start();
    bool ended = false;
    for (int i = 0; i < 2400 && !ended; ++i) {
      int st = 0;
      const pid_t got = waitpid(run.pid, &st, WNOHANG | WUNTRACED);
      if (got == run.pid && !WIFSTOPPED(st)) {
        ended = true;
        run.pid = -1;
        // Past every step (the apply failed and was restored), unless it
        // failed because another process of the host stopped at the step.
        finished = !testing::AnyHostProcessStopped(s.managed().host());
        if (finished) {
          ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << run.Err();
          EXPECT_NE(run.Err().find(std::string(kRestoredAfterFailure)), std::string::npos) << run.Err();
        }
        break;
      }
      if (got == run.pid || testing::AnyHostProcessStopped(s.managed().host())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(win::testing::StopAtDurableStep(0).ok());
    if (!finished) {
      ASSERT_TRUE(win::testing::PowerLoss(true).ok());
      if (run.pid > 0) run.Wait();
    }
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    Outcome recovered = s.Run({"--recover"});
    ASSERT_EQ(recovered.code, 0) << recovered.out << recovered.err << States();
    std::optional<software::SoftwareBootstrapReceipt> record = s.Record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->phase, kBootstrapRecovered);
    EXPECT_FALSE(ServiceExists(kRecoveryServiceName));
    EXPECT_EQ(Command(kBackendServiceName), (std::vector<std::string>{plan->initialExecutable(), "backend-host"}));
    EXPECT_EQ(Command(kManagerServiceName).at(0), plan->initialExecutable());
    EXPECT_TRUE(Dependencies(kManagerServiceName).empty());
    EXPECT_FALSE(s.Exists(plan->policyPath()));
    EXPECT_FALSE(s.Exists(plan->statePath()));
  }
  EXPECT_TRUE(finished);
  RecordProperty("durableSteps", static_cast<int>(step));
}

// A lossy power cut right after each durable step of the command on an
// installed initial Manager (staging, the record, the apply), then the same
// command: it always ends complete on the signed release (through --recover
// when the cut fell inside the automatic restore).
TEST(SignedInstallTest, PowerCutAfterEveryDurableStepThenTheSameCommandEndsComplete) {
  bool finished = false;
  uint32_t step = 1;
  for (; !finished && step <= 300; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    SignedHost s;
    ASSERT_TRUE(s.Prepare().ok());
    Result<WindowsSignedProvisionPlan> plan = s.Plan();
    ASSERT_TRUE(plan.ok()) << plan.status().text();
    ASSERT_EQ(s.managed().Install().code, 0);
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    ASSERT_TRUE(win::testing::StopAtDurableStep(step).ok());
    manager::testing::HostRun run = s.Start();
    for (int i = 0; i < 2400; ++i) {
      int st = 0;
      const pid_t got = waitpid(run.pid, &st, WNOHANG | WUNTRACED);
      if (got == run.pid && !WIFSTOPPED(st)) {
        // Ended by itself: past every step, unless it failed because
        // another process of the host stopped at the step.
        run.pid = -1;
        finished = !testing::AnyHostProcessStopped(s.managed().host());
        if (finished) {
          ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.Err();
        }
        break;
      }
      if (got == run.pid || testing::AnyHostProcessStopped(s.managed().host())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(win::testing::StopAtDurableStep(0).ok());
    if (!finished) {
      ASSERT_TRUE(win::testing::PowerLoss(true).ok());
      if (run.pid > 0) run.Wait();
    }
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    // A cut after the last step leaves the record complete: a rerun would
    // only ask the services for their health, and no boot follows the cut
    // here. A cut inside the automatic restore leaves a record that demands
    // --recover; after it the same command applies again.
    std::optional<software::SoftwareBootstrapReceipt> record = s.Record();
    const bool completeAlready = record && record->phase == kBootstrapComplete;
    if (!completeAlready) {
      Outcome resumed = s.Run();
      if (resumed.code != 0 && testing::ErrorMessage(resumed) == kNeedsRecover) {
        Outcome recovered = s.Run({"--recover"});
        ASSERT_EQ(recovered.code, 0) << recovered.out << recovered.err << States();
        resumed = s.Run();
      }
      ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err << States();
      EXPECT_EQ(State(kManagerServiceName), win::SERVICE_RUNNING);
      record = s.Record();
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->phase, kBootstrapComplete);
    EXPECT_EQ(Command(kRecoveryServiceName), (std::vector<std::string>{plan->candidateExecutable(),
                                                                       "software-recovery-windows"}));
    EXPECT_EQ(Command(kManagerServiceName).at(0), plan->candidateExecutable());
    EXPECT_EQ(Dependencies(kManagerServiceName), (std::vector<std::string>{std::string(kRecoveryServiceName)}));
  }
  EXPECT_TRUE(finished);
  RecordProperty("durableSteps", static_cast<int>(step));
}

// Input that is refused before any record is written.
TEST(SignedInstallTest, BadInputIsRefusedWithoutARecord) {
  struct Case {
    const char* name;
    std::string tail;
    bool smallKey;
    bool recoveryExists;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"archive of another size", "x", false, false, kExactArchiveRequired},
      {"2048-bit key", "", true, false, kSignedKeyRequired},
      {"recovery service exists", "", false, true, kPreexistingRecovery},
  };
  static const pkgbuild::RsaKey small = pkgbuild::RsaKey::Generate(2048).value();
  for (const Case& c : cases) {
    SignedHost s;
    ASSERT_TRUE(s.Prepare(c.tail, c.smallKey ? &small : nullptr).ok()) << c.name;
    if (c.recoveryExists) {
      auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
      ASSERT_TRUE(scm.ok());
      win::CreateServiceArgs args;
      args.service_name = std::string(kRecoveryServiceName);
      args.binary_path_name = "C:\\Windows\\other.exe";
      auto made = win::CreateService(*scm, args);
      ASSERT_TRUE(made.ok()) << made.status().text();
      (void)made->Close();
    }
    Outcome o = s.Run();
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(testing::ErrorMessage(o), c.message) << c.name << ": " << o.err;
    if (!c.smallKey) {
      EXPECT_FALSE(s.Record().has_value()) << c.name;
    }
    // The staging scratch directory never outlives the run.
    for (const std::string& name : win::testing::Names(s.managed().plan().layout.managerInstall)) {
      EXPECT_EQ(name.find(".signed-check-"), std::string::npos) << c.name << ": " << name;
    }
  }
}

}  // namespace
}  // namespace pexo::manager::managed
