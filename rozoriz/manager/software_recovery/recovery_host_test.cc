/*
 * Tests which processes may stay alive while the recovery service changes release, and how that
 * change is made, refused and acknowledged. Each fixture adds to the machine of the one before:
 * releases and a desktop enrollment, then services and a checkpoint from B to M, then a claimed
 * worker task, then a saved checkpoint with the alignment host on a thread of its own. The Manager
 * is on m_, the recovery service starts on b_, and p_ is the known release outside the alignment.
 * Where an error text is compared, the empty string means success, so a wrong refusal shows its
 * own text.
 */
#include "rozoriz/manager/software_recovery/recovery_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/alignment_start.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/installation_testing.h"
#include "rozoriz/manager/software_recovery/passive_clients.h"
#include "rozoriz/manager/software_recovery/refresh.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;

constexpr char kImage[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases\\r\\pexo-runtime-manager.exe";
// Lowercase on purpose: the same id in uppercase is among the refused command lines below. The
// worker tests use it as their task id.
constexpr char kTask[] = "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c";

// Both classifiers see each row, so the table also shows that a viewer line is not taken for a
// console command, nor the reverse. The whole argument list has to match: one extra flag, or an id
// joined to its option by "=", is enough for a refusal.
TEST(PassiveShapeTest, OnlyTheThreeFixedCommandLinesAreRecognised) {
  struct Case {
    std::vector<std::string> args;
    bool viewer;
    bool console;
  };
  // The same file as kImage in another spelling, with different case and a "." segment. It must be
  // accepted, so the image has to be compared as a Windows path and not byte by byte.
  const std::string lower = "c:\\program files\\pexo technology\\pexo rozoriz manager\\releases\\r\\.\\PEXO-RUNTIME-MANAGER.EXE";
  const Case cases[] = {
      {{kImage, "view-enrolled-windows"}, true, false},
      {{lower, "view-enrolled-windows"}, true, false},
      {{kImage, "view-enrolled-windows", "--viewer-sid"}, false, false},
      {{"pexo-runtime-manager.exe", "view-enrolled-windows"}, false, false},
      {{"C:\\Windows\\other.exe", "view-enrolled-windows"}, false, false},
      {{kImage, "device-request-windows"}, false, true},
      {{kImage, "device-request-windows", "--json"}, false, false},
      {{kImage, "software-task-status-windows", "--request-id", kTask}, false, true},
      {{kImage, "software-task-status-windows", std::string("--request-id=") + kTask}, false, false},
      {{kImage, "software-task-status-windows", "--request-id", "5F0C7A1E-3B2D-4C8E-9A6F-1D2E3F4A5B6C"}, false, false},
      {{kImage, "software-task-status-windows", "--id", kTask}, false, false},
      {{kImage, "serve"}, false, false},
      {{kImage}, false, false},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joined for the failure message alone; the classifiers get the separate arguments.
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(windowsRecoveryViewerOnly(kImage, c.args), c.viewer) << line;
    EXPECT_EQ(windowsRecoveryConsoleOnly(kImage, c.args), c.console) << line;
  }
}

// The fixed installation with its three releases, each an executable that
// runs until its standard input closes; the backend service's account; the
// production desktop enrollment naming the operator as the renderer
// account.
class PassiveClientTest : public RecoveryInstallationTest {
 protected:
  void SetUp() override {
    RecoveryInstallationTest::SetUp();
    // A fatal failure in the base only returns from the base's SetUp, so it has to be looked for
    // here before the installation is used.
    if (HasFatalFailure()) return;
    win::ServiceManager scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
    win::CreateServiceArgs a;
    a.service_name = "PexoRozorizBackend";
    // A bare executable will do at this stage; RecoveryHostTest later gives the service its full
    // arguments.
    a.binary_path_name = win::QuoteArgument(Exe(m_));
    a.start_type = win::SERVICE_DEMAND_START;
    a.service_start_name = std::string(config::kBackendServiceAccount);
    Result<win::Service> backend = win::CreateService(scm, a);
    ASSERT_TRUE(backend.ok()) << backend.status().text();
    ASSERT_TRUE(win::ChangeServiceConfig2(*backend, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    (void)backend->Close();
    // Looked up once the service exists and has its SID type set, under the same account name the
    // service was created with.
    backendSid_ = win::LookupAccountName(config::kBackendServiceAccount).value().sid;
    operator_ = win::LookupAccountName(host_.operator_name()).value().sid;
    ASSERT_NO_FATAL_FAILURE(Enroll(Enrollment()));
  }
  // Built from the updater's own configuration, so a test that edits one member of the copy knows
  // that this member causes the refusal.
  viewer::ViewerEnrollment Enrollment() const {
    viewer::ViewerEnrollment e;
    e.formatVersion = 2;
    e.mode = updater_.Config.mode;
    e.platform = updater_.Config.platform;
    e.projectId = updater_.Config.projectId;
    e.profileId = updater_.Config.profileId;
    e.releaseRoot = updater_.Config.releaseRoot;
    // Backend first, then renderer. The two must differ, as the rows with kSeparateBackendAccount
    // show.
    e.windows = viewer::WindowsViewerIdentity{backendSid_.ToString(), operator_.ToString()};
    return e;
  }
  // viewer.json in the protected configuration folder of the installation.
  void Enroll(const viewer::ViewerEnrollment& e) {
    const std::string dir = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz";
    const std::string config = dir + "\\config";
    // Parent before child, and only what is missing, so that a test can call Enroll again for each
    // of its cases.
    for (const std::string& d : {dir, config}) {
      if (!win::Lstat(d).ok()) {
        ASSERT_TRUE(testing::MakeObject(d, testing::kInstallerDirSddl, true).ok()) << d;
      }
    }
    (void)win::DeleteFile(config + "\\viewer.json");
    // Created anew with its security descriptor, not overwritten. The delete before it may find
    // nothing on the first call, which is why its result is ignored.
    ASSERT_TRUE(testing::MakeObject(config + "\\viewer.json", testing::kInstallerDirSddl, false,
                                    json::EncodeCompact(e).value()).ok());
  }

  // Starts the image and asks about the live process. An error and false are different answers: an
  // error means the client could not be verified, false means a known executable that is doing
  // something other than a passive client's work.
  Result<bool> Passive(const std::string& image, const std::vector<std::string>& args, const win::Token& token) {
    return verifiedPassiveClient(updater_, Start(image, args, token).info.process, image);
  }

  // The tokens are made from these SIDs and the enrollment from their text, so both sides name the
  // same accounts.
  win::Sid backendSid_, operator_;
};

// Two commands under two accounts for each release show that image and arguments decide here. The
// closing `serve` is the counterexample: same image and a privileged account, yet a plain false
// without an error.
TEST_F(PassiveClientTest, ConsoleCommandsOfEveryKnownReleaseArePassiveWhoeverRunsThem) {
  const win::Token system = win::LocalSystemToken();
  const win::Token service = win::ServiceAccountToken(backendSid_);
  for (const SoftwareRelease* r : {&m_, &b_, &p_}) {
    Result<bool> request = Passive(Exe(*r), {"device-request-windows"}, service);
    ASSERT_TRUE(request.ok()) << request.status().text();
    EXPECT_TRUE(*request) << r->version;
    Result<bool> status = Passive(Exe(*r), {"software-task-status-windows", "--request-id", kTask}, system);
    ASSERT_TRUE(status.ok()) << status.status().text();
    EXPECT_TRUE(*status) << r->version;
  }
  Result<bool> serve = Passive(Exe(m_), {"serve"}, system);
  ASSERT_TRUE(serve.ok()) << serve.status().text();
  EXPECT_FALSE(*serve);
}

TEST_F(PassiveClientTest, TheViewerIsPassiveOnlyAsTheEnrolledDesktopUser) {
  struct Case {
    const char* name;
    win::Token token;
    bool passive;
  };
  // The last argument of UserToken is the session. The elevated and session 0 rows keep the
  // enrolled account, which shows that the account alone does not make a viewer passive; the two
  // rows after them change the account.
  const Case cases[] = {
      {"renderer account, console session", win::UserToken(operator_, false, false, 1), true},
      {"elevated", win::UserToken(operator_, true, true, 1), false},
      {"session 0", win::UserToken(operator_, false, false, 0), false},
      {"backend account", win::ServiceAccountToken(backendSid_), false},
      {"SYSTEM", win::LocalSystemToken(), false},
  };
  for (const Case& c : cases) {
    Result<bool> passive = Passive(Exe(m_), {"view-enrolled-windows"}, c.token);
    // With a valid enrollment, a viewer under the wrong token is an answer, not a failure, so each
    // row must come back without an error.
    ASSERT_TRUE(passive.ok()) << c.name << ": " << passive.status().text();
    EXPECT_EQ(*passive, c.passive) << c.name;
  }
}

// The token is the one accepted in the test before, and only the enrollment varies. The result
// must be an error and not false, since a differing enrollment cannot settle who the desktop user
// is.
TEST_F(PassiveClientTest, AViewerIsNeverPassiveWithoutTheProductionEnrollmentOfThisDevice) {
  const win::Token desktop = win::UserToken(operator_, false, false, 1);
  struct Case {
    const char* name;
    std::function<void(viewer::ViewerEnrollment&)> edit;
    std::string_view error;
  };
  const Case cases[] = {
      {"development", [](viewer::ViewerEnrollment& e) { e.mode = "development"; }, kDesktopEnrollmentDiffers},
      {"no windows member", [](viewer::ViewerEnrollment& e) { e.windows.reset(); }, kDesktopEnrollmentDiffers},
      {"other project", [](viewer::ViewerEnrollment& e) { e.projectId += "x"; }, kDesktopEnrollmentDiffers},
      {"other profile", [](viewer::ViewerEnrollment& e) { e.profileId += "x"; }, kDesktopEnrollmentDiffers},
      {"renderer is the backend",
       [&](viewer::ViewerEnrollment& e) { e.windows->rendererSid = backendSid_.ToString(); }, kSeparateBackendAccount},
      {"another backend", [](viewer::ViewerEnrollment& e) { e.windows->backendSid = "S-1-5-18"; },
       kSeparateBackendAccount},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so the edits do not add up.
    viewer::ViewerEnrollment e = Enrollment();
    c.edit(e);
    ASSERT_NO_FATAL_FAILURE(Enroll(e));
    Result<bool> passive = Passive(Exe(m_), {"view-enrolled-windows"}, desktop);
    ASSERT_FALSE(passive.ok()) << c.name;
    EXPECT_EQ(passive.status().text(), c.error) << c.name;
  }
  ASSERT_TRUE(win::DeleteFile("C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\config\\viewer.json").ok());
  // With the file gone, only the refusal is checked and not its text.
  EXPECT_FALSE(Passive(Exe(m_), {"view-enrolled-windows"}, desktop).ok());
  // A console command needs no enrollment.
  Result<bool> request = Passive(Exe(m_), {"device-request-windows"}, desktop);
  ASSERT_TRUE(request.ok()) << request.status().text();
  EXPECT_TRUE(*request);
}

TEST_F(PassiveClientTest, AnExecutableOfNoKnownOrNoLongerVerifiedReleaseIsRefused) {
  const win::Token system = win::LocalSystemToken();
  // A copy of a release's executable elsewhere under the code root.
  const std::string stray = std::string(kCodeRoot) + "\\stray\\pexo-runtime-manager.exe";
  ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(stray), 0755).ok());
  // The bytes are those of the test's own child program and the arguments are a valid console
  // command, so the location is what gets this process refused.
  ASSERT_TRUE(config::atomicWriteDurable(stray, testing::Slurp(PEXO_PASSIVE_CHILD), 0755).ok());
  Result<bool> unknown = Passive(stray, {"device-request-windows"}, system);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().text(), kUnknownPassiveRelease);

  // The previous release's executable no longer matches its signed digest.
  const win::ProcessHandle& old = Start(Exe(p_), {"device-request-windows"}, system).info.process;
  // Replaced while the process started from it is still alive. Verification looks at the file at
  // the time of asking, so having been started from a matching file does not help.
  ASSERT_TRUE(config::atomicWriteDurable(Exe(p_), "MZ replaced", 0755).ok());
  Result<bool> tampered = verifiedPassiveClient(updater_, old, Exe(p_));
  EXPECT_FALSE(tampered.ok()) << "a release that no longer verifies";
}

TEST_F(PassiveClientTest, OnlyPassiveClientsOfTheCodeRootMayOutliveTheStop) {
  const win::Token system = win::LocalSystemToken();
  // Nothing has been started yet; a code root without owners counts as success.
  EXPECT_EQ(noOtherCodeOwners(updater_).ok(), true);
  // One process for each passive command line, spread over the three releases. They stay alive
  // during the checks that follow.
  Start(Exe(m_), {"view-enrolled-windows"}, win::UserToken(operator_, false, false, 1));
  Start(Exe(b_), {"device-request-windows"}, system);
  Start(Exe(p_), {"software-task-status-windows", "--request-id", kTask}, system);
  // A Manager image outside the code root is none of its owners.
  const std::string elsewhere = "C:\\ProgramData\\pexo-runtime-manager.exe";
  ASSERT_TRUE(config::atomicWriteDurable(elsewhere, testing::Slurp(PEXO_PASSIVE_CHILD), 0755).ok());
  Start(elsewhere, {"serve"}, system);
  Status st = noOtherCodeOwners(updater_);
  EXPECT_TRUE(st.ok()) << st.text();

  // Added to the passive clients, which are still running: one owner that is not passive is enough
  // to refuse.
  const win::ProcessHandle& serve = Start(Exe(m_), {"serve"}, system).info.process;
  st = noOtherCodeOwners(updater_);
  EXPECT_EQ(st.ok() ? "" : st.text(), kOtherOwnerRemains);
  // A viewer as another account is no passive client either.
  ASSERT_TRUE(held_.back().input.Close().ok());
  // The input just closed belongs to `serve`, the process started last. Waiting for its exit makes
  // sure that the next refusal is owed to the new viewer and not to this process.
  ASSERT_EQ(win::WaitForSingleObject(serve, 30'000).value(), win::wait::kObject0);
  // The account is still the enrolled operator's; the elevated token is what sets this viewer
  // apart from the passive one above.
  Start(Exe(m_), {"view-enrolled-windows"}, win::UserToken(operator_, true, true, 1));
  st = noOtherCodeOwners(updater_);
  EXPECT_EQ(st.ok() ? "" : st.text(), kOtherOwnerRemains);
}

// The same installation with its three services, none running: the
// Manager and backend services on M, the recovery service on B; an
// alignment of the recovery service from B to M.
class RecoveryHostTest : public PassiveClientTest {
 protected:
  void SetUp() override {
    PassiveClientTest::SetUp();
    if (HasFatalFailure()) return;
    win::ServiceManager scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
    ASSERT_NO_FATAL_FAILURE(Create(scm, std::string(software_host::kManagerService),
                                   software_host::serviceArguments(false, Exe(m_), kConfigDir), "LocalSystem",
                                   {std::string(kRecoveryServiceName)}, win::SERVICE_AUTO_START));
    ASSERT_NO_FATAL_FAILURE(Create(scm, std::string(kRecoveryServiceName), recoveryServiceArguments(Exe(b_)),
                                   "LocalSystem", {}, win::SERVICE_AUTO_START));
    // The base SetUp has already created this service, so its command line is replaced instead.
    win::Service backend = win::OpenService(scm, "PexoRozorizBackend", win::SERVICE_ALL_ACCESS).value();
    win::ChangeServiceConfigArgs a;
    a.binary_path_name = Line(software_host::serviceArguments(true, Exe(m_), kConfigDir));
    ASSERT_TRUE(win::ChangeServiceConfig(backend, a).ok());
    recovery_ = win::OpenService(scm, kRecoveryServiceName, win::SERVICE_ALL_ACCESS).value();

    checkpoint_ = testing::SampleRecoveryCheckpoint(updater_.Config, "selecting");
    checkpoint_.before = b_;
    checkpoint_.candidate = m_;
    // Manager digest first, recovery digest second: the Manager already runs M while the recovery
    // service is still on B.
    checkpoint_.input = {m_.sha256, b_.sha256};
    // Describes the Manager, which is on M throughout, and not the recovery service. Start
    // compares the live health with this record.
    checkpoint_.health = {updater_.Config.projectId, updater_.Config.profileId, m_.version, m_.sha256, "inactive", ""};
    // current() validates the checkpoint as well, so an invalid one would make the tests below
    // fail for the wrong reason.
    ASSERT_TRUE(checkpoint_.validate(updater_.Config.projectId, updater_.Config.profileId).ok());
  }

  // Read from the service manager at each call, so a test can hold an earlier copy against the
  // present state.
  win::QUERY_SERVICE_CONFIG Config() const { return win::QueryServiceConfig(recovery_).value(); }
  // Changes a copy and saves nothing, so one test can call the host in several phases without
  // touching checkpoint_.
  software::WindowsRecoveryRefresh In(std::string phase) const {
    software::WindowsRecoveryRefresh c = checkpoint_;
    c.phase = std::move(phase);
    return c;
  }

  win::Service recovery_;
  software::WindowsRecoveryRefresh checkpoint_;
};

TEST_F(RecoveryHostTest, SelectMovesOnlyTheCommandLineAndOnlyInTheRecordedDirection) {
  windowsRecoveryTransactionHost host{updater_};
  const win::QUERY_SERVICE_CONFIG before = Config();
  struct Case {
    const char* phase;
    const SoftwareRelease* release;
  };
  // Four refused pairs: B while going forward, P while going back, and two phases that select
  // nothing, even with the candidate. They are turned away on phase and release alone.
  for (const Case& c : {Case{"selecting", &b_}, Case{"recovering", &p_}, Case{"starting", &m_},
                        Case{"stopped", &m_}}) {
    Status st = host.Select(Context::Background(), In(c.phase), *c.release);
    EXPECT_EQ(st.ok() ? "" : st.text(), kSelectionDirection) << c.phase << " " << c.release->version;
  }
  EXPECT_EQ(Config().lpBinaryPathName, before.lpBinaryPathName);

  Status st = host.Select(Context::Background(), In("selecting"), m_);
  ASSERT_TRUE(st.ok()) << st.text();
  win::QUERY_SERVICE_CONFIG after = Config();
  EXPECT_EQ(after.lpBinaryPathName, Line(recoveryServiceArguments(Exe(m_))));
  // The path is the one expected difference; with it evened out, the remaining fields must equal
  // the snapshot.
  after.lpBinaryPathName = before.lpBinaryPathName;
  EXPECT_EQ(after.lpServiceStartName, before.lpServiceStartName);
  EXPECT_EQ(after.dwStartType, before.dwStartType);
  EXPECT_EQ(after.lpDependencies, before.lpDependencies);
  // recovery() reads the configuration, so it reports M although no service has been started.
  EXPECT_EQ(host.recovery(recovery_, In("selecting")).value(), m_);

  // The way back is the same call in the other phase, from M to B, and must end at the exact
  // command line the fixture wrote.
  st = host.Select(Context::Background(), In("recovering"), b_);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(Config().lpBinaryPathName, before.lpBinaryPathName);
}

TEST_F(RecoveryHostTest, SelectNeverSwitchesCodeAnotherOwnerStillRuns) {
  windowsRecoveryTransactionHost host{updater_};
  const std::string line = Config().lpBinaryPathName;
  // The viewer is passive and would be tolerated; the `serve` process of B is what blocks the
  // selection.
  Start(Exe(m_), {"view-enrolled-windows"}, win::UserToken(operator_, false, false, 1));
  Start(Exe(b_), {"serve"}, win::LocalSystemToken());
  // The owner does not go away, so stopped() keeps looking until its five seconds are over and
  // then returns the last refusal. The call therefore takes about that long.
  Status st = host.Select(Context::Background(), In("selecting"), m_);
  EXPECT_EQ(st.ok() ? "" : st.text(), kOtherOwnerRemains);
  EXPECT_EQ(Config().lpBinaryPathName, line);

  // A recovery service configured for neither recorded release.
  win::ChangeServiceConfigArgs a;
  a.binary_path_name = Line(recoveryServiceArguments(Exe(p_)));
  ASSERT_TRUE(win::ChangeServiceConfig(recovery_, a).ok());
  // The `serve` process is still there, yet the error names the image, because Select calls
  // recovery() before stopped().
  st = host.Select(Context::Background(), In("selecting"), m_);
  EXPECT_EQ(st.ok() ? "" : st.text(), kRecoveryImageUnrecorded);
}

TEST_F(RecoveryHostTest, APrimaryManagerThatMovedOnEndsEveryOperation) {
  software::SoftwareState moved;
  moved.formatVersion = 1;
  moved.current = p_;
  moved.previous = m_;
  // The state now says P with M as its predecessor. The candidate is still on record, but
  // current() accepts it as the current release and nothing else.
  ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, moved).ok());
  windowsRecoveryTransactionHost host{updater_};
  // Phase and release are valid for each of the three calls, so the moved state is the one reason
  // left for a refusal.
  Status st = host.Select(Context::Background(), In("selecting"), m_);
  EXPECT_EQ(st.ok() ? "" : st.text(), kPrimaryManagerChanged);
  auto [evidence, stopped] = host.Stop(Context::Background(), In("stopping"));
  EXPECT_EQ(stopped.ok() ? "" : stopped.text(), kPrimaryManagerChanged);
  // current() fails before the software host's Stop is reached, so no part of the evidence may be
  // set.
  EXPECT_FALSE(evidence.ManagerExited || evidence.ManagedBackendExited || evidence.CommandsReleased);
  Result<software::SoftwareHealth> started = host.Start(Context::Background(), In("starting"), m_);
  EXPECT_EQ(started.ok() ? "" : started.status().text(), kPrimaryManagerChanged);
}

// The same installation with this process as the claimed worker of a
// "software-refresh-recovery" task.
class RecoveryRefreshTest : public RecoveryHostTest {
 protected:
  // The task claimed by the process `pid` with this process's creation
  // time.
  void Claim(const managerwire::ManagerRecoveryRefresh& review, uint32_t pid) {
    software::SoftwareTaskRecord t = RefreshTask(kTask, review);
    t.processId = pid;
    // The creation time is this process's own even when `pid` names another, so a test can make
    // the pid alone wrong.
    win::ProcessHandle self = win::OpenProcess(win::kProcessQueryLimitedInformation, getpid()).value();
    t.createdAt = win::GetProcessTimes(self).value().creation_time;
    ASSERT_NO_FATAL_FAILURE(RecordTask(t));
  }
  // Runs the worker's refresh in this process and returns its error text. The network guard is
  // replaced by one that succeeds and whose release function does nothing.
  std::string Refresh(const managerwire::ManagerRecoveryRefresh& review) {
    RefreshSeams seams;
    seams.networkGuard = [](const Context&, const config::Config&) -> Result<std::function<void()>> {
      return std::function<void()>([] {});
    };
    Status st = refreshWindowsRecovery(Context::Background(), updater_, kTask, review, seams).error;
    return st.ok() ? "" : st.text();
  }
};

TEST_F(RecoveryRefreshTest, AReviewThatNoLongerDescribesTheMachineIsRefusedBeforeAnyServiceOperation) {
  const managerwire::ManagerRecoveryRefresh review{m_.sha256, b_.sha256};
  const std::string line = Config().lpBinaryPathName;
  // The creation time is right but the pid is one too high, so the claim does not belong to the
  // caller.
  ASSERT_NO_FATAL_FAILURE(Claim(review, static_cast<uint32_t>(getpid()) + 1));
  EXPECT_EQ(Refresh(review), kClaimedRecoveryWorker);
  ASSERT_NO_FATAL_FAILURE(Claim(review, static_cast<uint32_t>(getpid())));
  // The claim now names this process, but the task holds the digests of M and B while the call
  // passes M and P. The worker may carry out only the pair its task records.
  EXPECT_EQ(Refresh({m_.sha256, p_.sha256}), kClaimedRecoveryWorker);

  struct Case {
    const char* name;
    managerwire::ManagerRecoveryRefresh review;
    std::string_view error;
  };
  // In these rows the task and the call hold the same pair, so the claim passes and the digests
  // themselves are judged. M for the Manager with B for the recovery service is the pair that fits
  // this machine.
  const Case cases[] = {
      {"no recovery digest", {m_.sha256, ""}, kReviewedHashes},
      {"the Manager changed", {p_.sha256, b_.sha256}, kReviewAgain},
      {"the recovery service changed", {m_.sha256, p_.sha256}, kRecoveryChangedAfterSelection},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Claim(c.review, static_cast<uint32_t>(getpid())));
    EXPECT_EQ(Refresh(c.review), c.error) << c.name;
  }
  EXPECT_EQ(Config().lpBinaryPathName, line);
  // No checkpoint file may exist either: the refusals have to come before the first one is saved.
  EXPECT_FALSE(win::Lstat(software::WindowsRecoveryRefreshPath(updater_.Config)).ok());
}

// The recovery service started while this process, the claimed worker, has
// brought the alignment from B to M up to "starting".
class AlignmentHostTest : public RecoveryRefreshTest {
 protected:
  void SetUp() override {
    RecoveryRefreshTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Claim(checkpoint_.input, static_cast<uint32_t>(getpid())));
    // Ties the checkpoint to the claimed task, both as the request and as its worker.
    checkpoint_.requestId = checkpoint_.workerRequestId = kTask;
    // Only the record goes through the phases. No service is stopped or selected, so the recovery
    // service stays configured for B unless a test calls SelectRecovery.
    for (const char* phase : {"prepared", "stopping", "stopped", "selecting", "starting"}) {
      ASSERT_EQ(Save(phase), "") << phase;
    }
  }
  void TearDown() override {
    // Cancel comes before join, because the host may otherwise still be waiting. After Ended() the
    // thread is no longer joinable and the join is skipped. The base is torn down last, since the
    // thread works on its installation.
    ctx_.Cancel();
    if (service_.joinable()) service_.join();
    RecoveryRefreshTest::TearDown();
  }

  std::string Save(const char* phase) {
    Status st = saveWindowsRecoveryRefresh(updater_, In(phase));
    return st.ok() ? "" : st.text();
  }
  // Writes the command line directly, without Select and its proof of stop, to put the service on
  // a chosen release.
  void SelectRecovery(const SoftwareRelease& r) {
    win::ChangeServiceConfigArgs a;
    a.binary_path_name = Line(recoveryServiceArguments(Exe(r)));
    ASSERT_TRUE(win::ChangeServiceConfig(recovery_, a).ok());
  }
  // Runs the recovery service's alignment host on the checkpoint on file.
  void Serve() {
    // The host gets this copy as its starting point; what happens to the checkpoint afterwards
    // reaches it through the file, which the tests rewrite or delete.
    software::WindowsRecoveryRefresh started = In("starting");
    service_ = std::thread([this, started] {
      AlignmentStartSeams seams;
      seams.networkRecovery = [](const Context&, const software::SoftwareUpdater&,
                                 std::string_view) -> Result<std::function<Status()>> {
        return std::function<Status()>([] { return Status(); });
      };
      // Like the network seam, this succeeds without doing anything, so the tests exercise the
      // alignment itself.
      seams.role = [](const software::SoftwareUpdater&, std::string_view) { return Status(); };
      served_ = runWindowsAlignmentRecoveryHost(ctx_, updater_, m_.version, [this] { ready_ = true; }, started, seams);
    });
  }
  // Joins the thread, so it may be called once per Serve(). Cancel ctx_ first where nothing else
  // would end the host.
  std::string Ended() {
    service_.join();
    return served_.ok() ? "" : served_.text();
  }
  // The guard's phase once it is `phase`, or what it was when waiting ended.
  std::string GuardBecomes(const std::string& phase) {
    // Declared outside the wait so that, after a timeout, the last phase seen appears in the
    // failed comparison; "none" means there is no guard.
    std::string now;
    testing::WaitFor(
        [&] {
          std::optional<software::WindowsSoftwareBootGuard> g = testing::ReadBootGuard(updater_.Config);
          now = g ? g->phase : "none";
          return now == phase;
        },
        std::chrono::seconds(60));
    return now;
  }

  // Shared with the host's thread; cancelling it is how a test or TearDown asks the host to stop.
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread service_;
  // Written by the thread and read only after the join in Ended(), so it needs no lock. ready_ is
  // read while the thread runs and is atomic for that reason.
  Status served_;
  std::atomic<bool> ready_{false};
};

TEST_F(AlignmentHostTest, TheCompletedAlignmentIsAcknowledgedOnTheReleaseTheServiceRuns) {
  // Puts the service on the candidate, so that the completed checkpoint and the configured release
  // agree.
  ASSERT_NO_FATAL_FAILURE(SelectRecovery(m_));
  Serve();
  ASSERT_EQ(GuardBecomes("prepared"), "prepared");
  EXPECT_TRUE(testing::WaitFor([this] { return ready_.load(); }, std::chrono::seconds(60)));
  // The test plays the worker's last step here. The guard is "prepared" before it and may turn
  // "complete" only in answer to it.
  ASSERT_EQ(Save("complete"), "");
  EXPECT_EQ(GuardBecomes("complete"), "complete");
  ctx_.Cancel();
  EXPECT_EQ(Ended(), "");
}

// Complete on M while the service is still configured for B.
TEST_F(AlignmentHostTest, ACompletedAlignmentOnAnotherSelectionEndsTheService) {
  Serve();
  ASSERT_EQ(GuardBecomes("prepared"), "prepared");
  ASSERT_EQ(Save("complete"), "");
  // No cancel comes first: the host has to end by itself once it sees that M was completed while
  // its service is set to B.
  EXPECT_EQ(Ended(), kCompletedSelectionDiffers);
  // The thread has been joined, so this is the guard the host left behind. It returns at once if
  // the phase already matches.
  EXPECT_EQ(GuardBecomes("prepared"), "prepared");
}

TEST_F(AlignmentHostTest, ACheckpointThatVanishesEndsTheService) {
  Serve();
  ASSERT_EQ(GuardBecomes("prepared"), "prepared");
  ASSERT_TRUE(win::DeleteFile(software::WindowsRecoveryRefreshPath(updater_.Config)).ok());
  // A missing checkpoint must not pass for a completed one, nor for an ordinary stop, which would
  // return no error.
  EXPECT_EQ(Ended(), kAlignmentOwnershipChanged);
  EXPECT_EQ(GuardBecomes("prepared"), "prepared");
}

TEST_F(AlignmentHostTest, AStopWhileTheWorkerLivesLeavesTheGuardPrepared) {
  Serve();
  ASSERT_EQ(GuardBecomes("prepared"), "prepared");
  // The claimed worker is this very process and it is alive, so the stop decides nothing about the
  // alignment: the host returns no error and the guard keeps its phase.
  ctx_.Cancel();
  EXPECT_EQ(Ended(), "");
  EXPECT_EQ(GuardBecomes("prepared"), "prepared");
}

}  // namespace
}  // namespace pexo::manager::software_recovery
