/*
 * Drives what a boot does with a software update that was cut off: check the services, go back to
 * the release before, confirm the Manager's health, then close the task that asked for the update.
 * The fixture installs releases A and B and three services, and the tests write state, owner
 * records, tasks or guards to disk as a cut would leave them. Prepare runs first, checkBoot next
 * and finishWindowsBootTask last; they pass progress on through the software state file. Refusals
 * are checked by comparing that state and the services before and after.
 */
#include "rozoriz/manager/software_recovery/boot_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/system.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/process/start_proof.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareHealth;
using software::SoftwareOperation;
using software::SoftwareRelease;
using software::SoftwareState;

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
// Create and Point both put this in the command line, so pointing a service at another release
// changes only the executable's path.
constexpr char kConfigDir[] = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";
// One request id ties together the pending operation, its receipts, the task file and the pointer
// to it.
constexpr char kRequest[] = "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c";
// Stands in both the owner record and the start intent, which is what links a backend to the boot
// it was started in.
constexpr char kStartup[] = "3d7f1c2b-8a4e-4f6d-9b0c-2e1a5d7c9f8b";

// Quotes each argument by itself, since both roots above contain spaces, and joins them with
// single spaces.
std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

// Only the boot steps' stop of the Manager is driven.
class StopHost final : public software::SoftwareHost {
 public:
  // The calls not driven here return an error, so a boot step that came to depend on one would
  // fail visibly instead of passing on an invented answer.
  Result<SoftwareHealth> Inspect(const Context&) override { return Error("not driven"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return Error("not driven");
  }
  // Reports a complete stop and counts it. The count lets a test show that a refused boot never
  // got as far as stopping the Manager.
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context&) override {
    ++stops;
    return {{true, true, true}, Status()};
  }
  int stops = 0;
};

// The fixed production layout with A and B installed, the three services
// as the signed installation creates them (the Manager depending on the
// recovery service), the test running as SYSTEM.
class BootPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\Program Files\\Pexo Technology"}) {
      // Owned by Administrators, with inheritance from the parent cut off: SYSTEM and
      // Administrators get full access and Users a narrower mask. It is set on the parents before
      // PrepareLayout works below them.
      Result<win::SecurityDescriptor> sd =
          win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
      ASSERT_TRUE(sd.ok());
      win::SecurityAttributes sa{&*sd};
      // Creation fails when the directory is already there, and Lstat then accepts it as it
      // stands.
      ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok() || win::Lstat(dir).ok());
    }
    updater_.Config = testing::FixedSoftwareEnrollment();
    updater_.CodeRoot = kCodeRoot;
    ASSERT_TRUE(config::PrepareLayout(updater_.Config).ok());
    host_ = std::make_shared<StopHost>();
    // Shares one object with `host_`, so the test can read the stop count the updater's calls
    // leave behind.
    updater_.Host = host_;
    a_ = Install("0.47.30");
    b_ = Install("0.47.31");
    // A is the bootstrap release, so it must be installed before the policy can name it.
    updater_.Policy = {1, updates::testing::ReleaseKey().PublicPem(), a_};
    // The health of A as an update would have recorded it before starting. Most tests derive their
    // answers from it by changing single fields.
    health_ = {updater_.Config.projectId, updater_.Config.profileId, a_.version, a_.sha256, "active", "b-7"};

    Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;
    win::CreateServiceArgs recovery;
    recovery.service_name = std::string(kRecoveryServiceName);
    recovery.binary_path_name = Line(recoveryServiceArguments(Exe(a_)));
    recovery.start_type = win::SERVICE_AUTO_START;
    recovery.service_start_name = "LocalSystem";
    // Created ahead of the Manager, which names it as a dependency.
    ASSERT_TRUE(win::CreateService(scm_, recovery).ok());
    manager_ = Create(false, a_);
    backend_ = Create(true, a_);
  }

  // Signs a release and writes the same bytes at the path its services will run. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  SoftwareRelease Install(const std::string& version) {
    const std::string executable = "MZ manager " + version;
    SoftwareRelease release = updates::testing::SignedManagerRelease(version, executable);
    const std::string exe = Exe(release);
    EXPECT_TRUE(config::mkdirAllExact(winpath::Dir(exe), 0755).ok());
    EXPECT_TRUE(config::atomicWriteDurable(exe, executable, 0755).ok());
    return release;
  }

  static std::string Exe(const SoftwareRelease& r) {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }

  // Makes one of the two services. The Manager starts automatically as LocalSystem and depends on
  // the recovery service; the backend starts on demand under its own service account and has no
  // dependency.
  win::Service Create(bool backend, const SoftwareRelease& r) {
    win::CreateServiceArgs args;
    args.service_name = std::string(backend ? software_host::kBackendService : software_host::kManagerService);
    args.binary_path_name = Line(software_host::serviceArguments(backend, Exe(r), kConfigDir));
    args.start_type = backend ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START;
    args.service_start_name = backend ? "NT SERVICE\\PexoRozorizBackend" : "LocalSystem";
    if (!backend) args.dependencies = {std::string(kRecoveryServiceName)};
    Result<win::Service> s = win::CreateService(scm_, args);
    EXPECT_TRUE(s.ok()) << s.status().text();
    EXPECT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    return *s;
  }

  // Points both services at `r`.
  void Point(const SoftwareRelease& r) {
    // Only the command line is given, so start type, account and dependencies stay as Create set
    // them.
    for (bool backend : {true, false}) {
      win::ChangeServiceConfigArgs to;
      to.binary_path_name = Line(software_host::serviceArguments(backend, Exe(r), kConfigDir));
      ASSERT_TRUE(win::ChangeServiceConfig(backend ? backend_ : manager_, to).ok());
    }
  }

  // Which release both services run; empty when they differ or run neither.
  std::string Selected() {
    for (const SoftwareRelease* r : {&a_, &b_}) {
      SoftwareState only;
      only.current = *r;
      if (software_host::openServices(updater_, *r, only).ok()) return r->version;
    }
    return "";
  }

  // The state on A, with an update to B in `phase` when given.
  void WriteState(const std::string& phase) {
    // Replaces the whole file. Receipts from earlier steps are gone afterwards, so any receipt
    // found later was written by the step under test.
    SoftwareState s;
    s.formatVersion = 1;
    s.current = a_;
    // The digest is a filler that matches no request's input; the task test relies on that
    // mismatch.
    if (!phase.empty()) s.pending = SoftwareOperation{kRequest, std::string(64, 'd'), phase, a_, b_, health_};
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
  }
  SoftwareState State() const { return software::readSoftwareState(updater_.Config).value(); }
  // Returns the raw bytes, so a comparison also notices a rewrite that would decode to the same
  // state.
  std::string StateBytes() const {
    return config::readBoundedFile(software::SoftwareStatePath(updater_.Config), software::kSoftwareStateLimit).value();
  }

  // A backend owner record left by a power cut: its exit never verified,
  // its start recorded in the boot `bootId`.
  void LoseBackend(const std::string& bootId) {
    process::ProcessRecord r;
    r.releaseName = "r-1";
    r.buildId = "b-7";
    r.processId = 4242;
    r.port = 41000;
    r.secret = std::string(32, 's');
    r.startupOperationId = kStartup;
    r.serviceHostPid = 4241;
    r.serviceRequestId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    ASSERT_TRUE(config::atomicJSON(process::ProcessRecordPath(updater_.Config), r, 0600).ok());
    (void)win::DeleteFile(process::StartProofPath(updater_.Config));
    Status proof = process::recordStartIntent(updater_.Config, kStartup, bootId);
    ASSERT_TRUE(proof.ok()) << proof.text();
  }
  std::string OwnerRecord() const {
    return config::readBoundedFile(process::ProcessRecordPath(updater_.Config), process::kOwnerRecordLimit).value();
  }

  // Runs the first boot step with a compatibility check that notes each release it is asked about
  // and fails when `incompatible_` is set. The notes add up over calls, so a test that compares
  // them has to clear them between runs.
  Result<std::optional<SoftwareOperation>> Prepare() {
    return prepareWindowsBootRecovery(Context::Background(), updater_,
                                      [this](const Context&, const SoftwareRelease& r) {
                                        checked_.push_back(r.version);
                                        return incompatible_ ? Error("required feature missing") : Status();
                                      });
  }

  // Declared first, so it is constructed before the handles and the updater and destroyed after
  // them.
  win::testing::TempHost temp_;
  win::ServiceManager scm_;
  win::Service manager_, backend_;
  software::SoftwareUpdater updater_;
  std::shared_ptr<StopHost> host_;
  SoftwareRelease a_, b_;
  SoftwareHealth health_;
  std::vector<std::string> checked_;
  bool incompatible_ = false;
};

// With nothing pending, Prepare returns an empty operation and leaves the state, the owner record
// and the services alone. It does not even ask about compatibility, as no release is about to be
// selected.
TEST_F(BootPathTest, WithoutAPendingOperationOnlyTheServicesAreCheckedAfterAPowerCut) {
  WriteState("");
  const std::string state = StateBytes();
  // The backend ran when the power went: its exit is not verified, and is
  // not this boot's to prove.
  LoseBackend("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string record = OwnerRecord();
  Result<std::optional<SoftwareOperation>> op = Prepare();
  ASSERT_TRUE(op.ok()) << op.status().text();
  EXPECT_FALSE(op->has_value());
  EXPECT_EQ(StateBytes(), state);
  EXPECT_EQ(OwnerRecord(), record);
  EXPECT_EQ(Selected(), "0.47.30");
  EXPECT_TRUE(checked_.empty());

  // Services on another release than the current one are refused as they are.
  Point(b_);
  EXPECT_EQ(Prepare().status().text(), software_host::kServiceDiffers);
  EXPECT_EQ(Selected(), "0.47.31");
  EXPECT_EQ(StateBytes(), state);
}

// Without a pending operation the boot waits for the current release's
// Manager; one that needs project recovery still counts, so that its own
// abnormal recovery is within reach.
TEST_F(BootPathTest, ABootWithNothingPendingAcceptsTheCurrentManagerInAnyStateButBusy) {
  struct Case {
    std::string name;
    std::function<void(SoftwareHealth&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"active", [](SoftwareHealth&) {}, true},
      {"inactive", [](SoftwareHealth& h) { h.state = "inactive", h.buildId = ""; }, true},
      {"recovery required", [](SoftwareHealth& h) { h.state = "recovery_required"; }, true},
      {"recovery required without build", [](SoftwareHealth& h) { h.state = "recovery_required", h.buildId = ""; }, true},
      {"working", [](SoftwareHealth& h) { h.state = "working"; }, false},
      {"starting", [](SoftwareHealth& h) { h.state = "starting"; }, false},
      {"candidate's code", [this](SoftwareHealth& h) { h.sha256 = b_.sha256, h.state = "recovery_required"; }, false},
      {"candidate's version", [this](SoftwareHealth& h) { h.version = b_.version; }, false},
      {"another profile", [](SoftwareHealth& h) { h.profileId = "line-z", h.state = "recovery_required"; }, false},
  };
  // Each case starts from a copy of A's accepted health, so only what `change` sets can decide the
  // outcome. The rows that combine "recovery_required" with B's code or another profile show that
  // the tolerance for that state does not reach beyond A and this enrollment.
  for (const Case& c : cases) {
    SoftwareHealth h = health_;
    c.change(h);
    EXPECT_EQ(bootHealthAccepted(updater_.Config, h, a_), c.accepted) << c.name;
  }
}

TEST_F(BootPathTest, AnInterruptedUpdateIsRolledBackToTheReleaseBefore) {
  // `services` is the release both services point at when the boot begins, as the interrupted
  // phase would have left them.
  struct Case {
    std::string phase;
    const SoftwareRelease* services;
  };
  // The last row is a boot that was itself cut off after its rollback had switched the services.
  // Running the step again must end in the same place.
  for (const Case& c : std::vector<Case>{{"prepared", &a_}, {"selecting", &b_}, {"starting", &b_}, {"boot_recovery", &a_}}) {
    SCOPED_TRACE(c.phase);
    WriteState(c.phase);
    Point(*c.services);
    // The notes of the previous phase would otherwise make the comparison below fail from the
    // second round on.
    checked_.clear();
    Result<std::optional<SoftwareOperation>> op = Prepare();
    ASSERT_TRUE(op.ok()) << op.status().text();
    ASSERT_TRUE(op->has_value());
    // The returned operation keeps the phase the boot found, "selecting" for instance, while the
    // file already says "boot_recovery". The step that closes the task is later given this
    // returned copy.
    EXPECT_EQ((*op)->phase, c.phase);
    SoftwareState s = State();
    ASSERT_TRUE(s.pending.has_value());
    EXPECT_EQ(s.pending->phase, "boot_recovery");
    EXPECT_EQ(s.current, a_);
    // Only the release before is checked for compatibility; B is not going to run.
    EXPECT_EQ(checked_, std::vector<std::string>{"0.47.30"});
    EXPECT_EQ(Selected(), "0.47.30");
  }

  // An incompatible release before: recorded, but nothing is selected.
  WriteState("selecting");
  Point(b_);
  incompatible_ = true;
  EXPECT_EQ(Prepare().status().text(), "required feature missing");
  // Shows the order inside Prepare: the rollback is recorded first, compatibility is checked next,
  // and the services are switched last. A failed check therefore leaves the new phase on disk and
  // the services on B.
  EXPECT_EQ(State().pending->phase, "boot_recovery");
  EXPECT_EQ(Selected(), "0.47.31");
}

// Goes through what can stop a rollback before it is recorded. A backend started in the running
// boot might still be alive, so it blocks; one from an earlier boot cannot be, so it does not.
// Changed service settings block as well.
TEST_F(BootPathTest, APendingOperationAcceptsOnlyABackendStartOfAnEarlierBoot) {
  WriteState("prepared");
  // Takes the identifier of the running boot, so the record below counts as a start of this boot
  // and not of an earlier one.
  Result<std::string> boot = win::QueryBootIdentifier();
  ASSERT_TRUE(boot.ok()) << boot.status().text();
  // Started in this boot: nothing proves that it is gone.
  LoseBackend(*boot);
  // Taken after the backend record is in place, so a difference later could come only from
  // Prepare.
  const std::string state = StateBytes();
  EXPECT_EQ(Prepare().status().text(), software_host::kExitUnverified);
  EXPECT_EQ(StateBytes(), state);

  // Started before the power cut: the old code is gone, and the record
  // still holds no verified exit.
  LoseBackend("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string record = OwnerRecord();
  Result<std::optional<SoftwareOperation>> op = Prepare();
  ASSERT_TRUE(op.ok()) << op.status().text();
  EXPECT_EQ(State().pending->phase, "boot_recovery");
  // The boot accepts the earlier start without marking the exit as verified in the owner record.
  EXPECT_EQ(OwnerRecord(), record);
  EXPECT_EQ(Selected(), "0.47.30");

  // Services whose configuration was changed are never switched.
  WriteState("selecting");
  Point(b_);
  Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok());
  const std::string stateBefore = StateBytes();
  win::ChangeServiceConfigArgs disabled;
  // Both services still name B's executable; the backend's start type is the only thing that
  // differs. That is enough to refuse, and here the phase stays "selecting" because the services
  // are checked before anything is recorded.
  disabled.start_type = win::SERVICE_DISABLED;
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, disabled).ok());
  EXPECT_EQ(Prepare().status().text(), software_host::kServiceDiffers);
  EXPECT_EQ(StateBytes(), stateBefore);
}

// checkBoot keeps asking until an answer settles the rollback. It then clears the pending
// operation and leaves one receipt; any answer that does not qualify leaves the operation in
// "boot_recovery".
TEST_F(BootPathTest, TheBootCheckFinishesTheRollbackOnlyOnTheRecordedHealth) {
  WriteState("boot_recovery");
  // Still starting, then the restored Manager with the recorded health.
  std::vector<Result<SoftwareHealth>> answers = {Error("not running"),
                                                 SoftwareHealth{health_.projectId, health_.profileId, a_.version,
                                                                a_.sha256, "starting", ""},
                                                 health_};
  size_t next = 0;
  InspectFunction inspect = [&](const Context&) -> Result<SoftwareHealth> {
    // Calls 0, 1 and 2 get the three answers in turn, and the index then stays at 2. The restored
    // Manager so keeps its good health however often it is asked.
    return answers[std::min(next++, answers.size() - 1)];
  };
  ASSERT_TRUE(checkBoot(Context::Background(), updater_, inspect).ok());
  SoftwareState s = State();
  EXPECT_FALSE(s.pending.has_value());
  ASSERT_EQ(s.receipts.size(), 1u);
  EXPECT_EQ(s.receipts[0].requestId, kRequest);
  EXPECT_EQ(s.receipts[0].failure, kRecoveredAtBoot);
  // The receipt says rolled back and carries the health that was observed, not the candidate's.
  EXPECT_EQ(s.receipts[0].result, (software::SoftwareResult{false, true, health_}));
  // Nothing pending any more: nothing to check.
  EXPECT_TRUE(checkBoot(Context::Background(), updater_, inspect).ok());
  EXPECT_EQ(State().receipts.size(), 1u);

  // A restored Manager whose project needs recovery finishes the rollback:
  // the Manager stays up for the operator's recovery. The same state on
  // other code does not.
  WriteState("boot_recovery");
  SoftwareHealth required = health_;
  // Differs from the recorded health in state and build only; version and hash are still A's,
  // which is why it may finish the rollback.
  required.state = "recovery_required";
  required.buildId = "";
  InspectFunction recovery = [&](const Context&) -> Result<SoftwareHealth> { return required; };
  ASSERT_TRUE(checkBoot(Context::Background(), updater_, recovery).ok());
  s = State();
  EXPECT_FALSE(s.pending.has_value());
  EXPECT_EQ(s.receipts.back().failure, kRecoveredAtBoot);
  EXPECT_EQ(s.receipts.back().result, (software::SoftwareResult{false, true, required}));
  WriteState("boot_recovery");
  // The inspector holds `required` by reference, so this change alters its next answer: the same
  // state, now on B's code.
  required.sha256 = b_.sha256;
  EXPECT_EQ(checkBoot(Context::Background(), updater_, recovery).text(), kBootProjectRecovery);
  EXPECT_EQ(State().pending->phase, "boot_recovery");

  // The candidate's health never finishes the rollback.
  InspectFunction candidate = [&](const Context&) -> Result<SoftwareHealth> {
    SoftwareHealth h = health_;
    h.version = b_.version;
    h.sha256 = b_.sha256;
    return h;
  };
  // The inspector would give this same answer for good, so the timeout of one second bounds the
  // wait.
  EXPECT_EQ(checkBoot(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)), updater_, candidate).text(),
            kBootHealthUnverified);
  EXPECT_EQ(State().pending->phase, "boot_recovery");
}

// Decodes the stored result strictly so that tests can compare it as a value. Bytes that do not
// parse are printed with the failure.
software::SoftwareResult TaskResult(const software::SoftwareTaskRecord& task) {
  software::SoftwareResult r;
  EXPECT_TRUE(json::strictJSON(task.result.bytes, r).ok()) << task.result.bytes;
  return r;
}

// Closes a task whose worker is gone, in three situations: the boot rolled the update back, the
// update had already finished, and the boot is not yet entitled to close anything. The task is
// written afresh as "running" before each of them.
TEST_F(BootPathTest, ATaskLeftByAGoneWorkerIsClosedAtBoot) {
  control::ControlRequest request;
  request.requestId = kRequest;
  request.command = "software-update";
  const std::string sha(64, 'a');
  request.software = managerwire::ManagerSoftwareUpdate{"update-" + sha + ".zip", sha, a_.sha256,
                                                        managerwire::Bytes{"{}"}};
  // Puts the task on disk as its worker would have left it. The pointer is written last and names
  // the task by request id and digest, so it never points at a task that is not there yet.
  auto writeTask = [&] {
    software::SoftwareTaskRecord task;
    task.formatVersion = 1;
    task.identity = {updater_.Config.projectId, updater_.Config.profileId};
    task.request = request;
    // Taken from the finished request; a later change to the request would leave task and pointer
    // with a digest that no longer fits.
    task.digest = control::controlRequestDigest(request);
    task.executor.bytes = json::EncodeCompact(a_).value();
    task.phase = "running";
    task.processId = 999'999;  // no such process
    task.createdAt = 1;
    // Makes sure the starting record is valid, so a later refusal cannot be blamed on a malformed
    // task.
    ASSERT_TRUE(task.Validate(updater_.Config).ok());
    ASSERT_TRUE(access::windowsInstallerDirectory(software::SoftwareTasksDir(updater_.Config)).ok());
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(updater_.Config, kRequest), task).ok());
    software::SoftwareTaskPointer pointer{1, task.identity, kRequest, task.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPointerPath(updater_.Config), pointer).ok());
  };
  auto task = [&] { return software::currentWindowsSoftwareTask(updater_.Config).value().value(); };
  InspectFunction inspect = [&](const Context&) -> Result<SoftwareHealth> { return health_; };
  // The operation in the form Prepare hands on: still in the phase the boot found.
  const SoftwareOperation interrupted{kRequest, std::string(64, 'd'), "selecting", a_, b_, health_};

  // The rollback's own receipt does not belong to this request's input.
  SoftwareState s;
  s.formatVersion = 1;
  s.current = a_;
  s.receipts.push_back({kRequest, std::string(64, 'd'), {false, true, health_}, std::string(kRecoveredAtBoot)});
  ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
  writeTask();
  ASSERT_TRUE(finishWindowsBootTask(Context::Background(), updater_, interrupted, inspect).ok());
  software::SoftwareTaskRecord closed = task();
  EXPECT_EQ(closed.phase, "complete");
  EXPECT_EQ(TaskResult(closed), (software::SoftwareResult{false, true, health_}));
  // With no receipt for this request's input, the task's failure takes the boot's own code and
  // message.
  EXPECT_EQ(closed.failure, (control::ControlError{std::string(kBootRecoveredCode), std::string(kBootRecoveredMessage)}));
  EXPECT_TRUE(closed.Validate(updater_.Config).ok());

  // An update that had finished: the task takes its receipt.
  s.receipts.push_back({kRequest, software::softwareInputDigest(*request.software), {true, false, health_}, ""});
  ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
  writeTask();
  ASSERT_TRUE(finishWindowsBootTask(Context::Background(), updater_, std::nullopt, inspect).ok());
  closed = task();
  EXPECT_EQ(TaskResult(closed), (software::SoftwareResult{true, false, health_}));
  EXPECT_FALSE(closed.failure.has_value());

  // Not while the operation is still pending, nor without the current health.
  writeTask();
  // The state again holds a pending operation. Knowing which operation was interrupted is not
  // enough while its rollback is unfinished.
  WriteState("boot_recovery");
  EXPECT_EQ(finishWindowsBootTask(Context::Background(), updater_, interrupted, inspect).text(),
            kBootTransactionIncomplete);
  // Removes the pending operation, so what is left to refuse is the Manager's health, here
  // reported with B's hash.
  WriteState("");
  InspectFunction other = [&](const Context&) -> Result<SoftwareHealth> {
    SoftwareHealth h = health_;
    h.sha256 = b_.sha256;
    return h;
  };
  EXPECT_EQ(finishWindowsBootTask(Context::Background(), updater_, std::nullopt, other).text(), kBootTaskHealth);
  // Neither refusal touched the task, so a later boot can still close it.
  EXPECT_EQ(task().phase, "running");
}

// A lossy power cut after every durable step of the boot's rollback, its
// check and the task's close; the next boot converges on one receipt, the
// release before on both services and the task closed.
TEST_F(BootPathTest, APowerCutAtEveryDurableStepOfTheBootConverges) {
  control::ControlRequest request;
  request.requestId = kRequest;
  request.command = "software-update";
  const std::string sha(64, 'a');
  request.software = managerwire::ManagerSoftwareUpdate{"update-" + sha + ".zip", sha, a_.sha256,
                                                        managerwire::Bytes{"{}"}};
  // Unlike the filler in WriteState, this digest fits the request, so the receipt of the rollback
  // will belong to the task.
  const std::string digest = software::softwareInputDigest(*request.software);
  InspectFunction inspect = [this](const Context&) -> Result<SoftwareHealth> { return health_; };
  // One whole boot in its required order. The operation has to be carried from the first step to
  // the last, because the check in between clears it from the state. After a cut that came later
  // than that, Prepare returns an empty operation and the close has to work from the receipt.
  auto boot = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(std::optional<SoftwareOperation> op, Prepare());
    PEXO_RETURN_IF_ERROR(checkBoot(Context::Background(), updater_, inspect));
    return finishWindowsBootTask(Context::Background(), updater_, op, inspect);
  };
  // Lays down the same interrupted update for each round: pending in "selecting", both services on
  // B, and a running task whose worker is gone.
  auto setUp = [&] {
    SoftwareState s;
    s.formatVersion = 1;
    s.current = a_;
    s.pending = SoftwareOperation{kRequest, digest, "selecting", a_, b_, health_};
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
    Point(b_);
    software::SoftwareTaskRecord task;
    task.formatVersion = 1;
    task.identity = {updater_.Config.projectId, updater_.Config.profileId};
    task.request = request;
    task.digest = control::controlRequestDigest(request);
    task.executor.bytes = json::EncodeCompact(a_).value();
    task.phase = "running";
    task.processId = 999'999;
    task.createdAt = 1;
    ASSERT_TRUE(access::windowsInstallerDirectory(software::SoftwareTasksDir(updater_.Config)).ok());
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(updater_.Config, kRequest), task).ok());
    software::SoftwareTaskPointer pointer{1, task.identity, kRequest, task.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPointerPath(updater_.Config), pointer).ok());
  };

  bool finished = false;
  uint32_t n = 1;
  // The bound stops the loop if a boot never gets to its end; the check of `finished` after the
  // loop reports that case.
  for (; !finished && n < 80; ++n) {
    SCOPED_TRACE("durable step " + std::to_string(n));
    setUp();
    // Switched on only after the starting state is written, so that the cut can lose what the boot
    // wrote but not what it began with.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> run = win::testing::RunUntilDurableStep(n, [&] {
      // The token is recorded by process id, so the callback records it again for the process it
      // runs in. If that fails it leaves at once and does not run the boot under another account.
      if (!win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok()) _exit(2);
      (void)boot();
    });
    ASSERT_TRUE(run.ok()) << run.status().text();
    finished = *run;
    // Also done in the round where the boot ran to its end, so a cut right after the last step is
    // covered too.
    ASSERT_TRUE(win::emulated::ShutdownHost({.power_loss = true, .lossy = true}).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    // Recorded again after the host went down, before the next boot runs in this process.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());

    Status again = boot();
    ASSERT_TRUE(again.ok()) << again.text();
    SoftwareState s = State();
    EXPECT_FALSE(s.pending.has_value());
    EXPECT_EQ(s.current, a_);
    // Exactly one, whether the first boot's receipt outlived the cut or the second boot had to
    // write it.
    ASSERT_EQ(s.receipts.size(), 1u);
    EXPECT_EQ(s.receipts[0].failure, kRecoveredAtBoot);
    EXPECT_TRUE(s.receipts[0].result.rolledBack);
    EXPECT_EQ(Selected(), "0.47.30");
    software::SoftwareTaskRecord closed = software::currentWindowsSoftwareTask(updater_.Config).value().value();
    EXPECT_EQ(closed.phase, "complete");
    EXPECT_EQ(TaskResult(closed), (software::SoftwareResult{false, true, health_}));
    // The message is the receipt's failure text here, not the boot's general message as in the
    // previous test, because this receipt's digest fits the request.
    EXPECT_EQ(closed.failure,
              (control::ControlError{std::string(kBootRecoveredCode), std::string(kRecoveredAtBoot)}));
    // The next round starts from the interrupted update again.
    ASSERT_TRUE(win::DeleteFile(software::SoftwareStatePath(updater_.Config)).ok());
  }
  EXPECT_TRUE(finished);
  // The counter is raised once more after the last round, so 5 means rounds 1 to 4 ran. Fewer
  // rounds would mean that hardly any durable step had been hit.
  EXPECT_GT(n, 4u) << "every durable step of the boot was a crash point";
}

// The guard file is checked before everything else in the boot. With a bad one, the services keep
// their release, the state its bytes, and none of the callbacks is reached.
TEST_F(BootPathTest, AForeignOrUnknownGuardStopsTheBootBeforeAnything) {
  WriteState("prepared");
  // The services start on B although the state is on A, so a rollback that ran in spite of the
  // guard would show as a switch to A.
  Point(b_);
  struct Case {
    std::string name;
    software::WindowsSoftwareBootGuard guard;
  };
  // Valid as it stands: "complete" with no failure. Each variant below changes a single field, so
  // the refusal is down to that field.
  software::WindowsSoftwareBootGuard good{1, updater_.Config.projectId, updater_.Config.profileId,
                                          "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", "complete", std::nullopt};
  software::WindowsSoftwareBootGuard unknown = good;
  unknown.phase = "finished";
  software::WindowsSoftwareBootGuard foreign = good;
  foreign.projectId = "another-project";
  software::WindowsSoftwareBootGuard failedWithout = good;
  // A failed guard has to say what failed, and the failure is still empty here.
  failedWithout.phase = "failed";
  for (const Case& c : std::vector<Case>{{"unknown phase", unknown}, {"foreign", foreign}, {"failed without failure", failedWithout}}) {
    SCOPED_TRACE(c.name);
    // The writer of this path refuses it; the file comes from elsewhere.
    EXPECT_EQ(writeWindowsSoftwareBootGuard(updater_.Config, c.guard).text(), software::kInvalidBootGuard);
    ASSERT_TRUE(
        provision::writeWindowsProvisionJSON(software::WindowsSoftwareBootGuardPath(updater_.Config), c.guard).ok());
    const std::string state = StateBytes();
    // Set only from inside the callbacks, so false after the run means that the boot never reached
    // them.
    bool readied = false, looped = false;
    BootSeams seams;
    // Passes every release, so compatibility cannot be what stops the boot.
    seams.compatibility = [](const Context&, const software::SoftwareUpdater&, const SoftwareRelease&) { return Status(); };
    seams.networkRecovery = [&](const Context&, const software::SoftwareUpdater&,
                                std::string_view) -> Result<std::function<Status()>> {
      looped = true;
      return std::function<Status()>([] { return Status(); });
    };
    Status st = runWindowsBootSteps(Context::Background(), updater_, "0.47.30", [&] { readied = true; }, seams,
                                    [](const Context&) -> Result<SoftwareHealth> { return Error("not driven"); });
    EXPECT_EQ(st.text(), software::kInvalidBootGuard);
    EXPECT_FALSE(readied);
    EXPECT_FALSE(looped);
    EXPECT_EQ(StateBytes(), state);
    EXPECT_EQ(Selected(), "0.47.31");
    EXPECT_EQ(host_->stops, 0);
    // The Manager has not been started since SetUp created it, so a running one could only come
    // from the boot.
    EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwCurrentState, win::SERVICE_STOPPED);
  }
  // A valid guard of this enrollment is rewritten by the next boot.
  ASSERT_TRUE(writeWindowsSoftwareBootGuard(updater_.Config, good).ok());
  // A guard in "complete" does not count as a boot still under way.
  EXPECT_FALSE(software::windowsSoftwareBootPending(updater_.Config).value());
}

}  // namespace
}  // namespace pexo::manager::software_recovery
