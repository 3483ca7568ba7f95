/*
 * Checks how the host functions prove, select, start, inspect and stop the two services, with both
 * registered in an emulated SCM but never running. The base fixture registers them on the sample
 * state's current release and hands that state directly to openServices. The derived one puts two
 * signed releases on disk and moves the services to the first. Its tests call Record to write the
 * state with a chosen phase before they call functions that take only the updater, since those
 * work from the stored state. Command lines read back from the SCM then show whether a call
 * changed anything.
 */
#include "rozoriz/manager/software_host/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_host {
namespace {

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
// The command lines registered below carry this directory, while openServices is given only the
// updater, a release and the state; the proof succeeds only if the host arrives at the same path
// itself.
constexpr char kConfigDir[] = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";

// Joins the arguments into the single string the SCM stores. Each one is quoted on its own, since
// a path under "C:\Program Files" would otherwise split at its space; the separator is left out
// before the first.
std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

// The fixed installation with both services on the state's current
// release, the test running as SYSTEM.
class SoftwareHostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded before the SCM is opened, so that the full access asked for below is requested as
    // SYSTEM.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    updater_.Config = testing::SampleEnrollment("production");
    updater_.Config.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
    updater_.Config.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
    // The project's releases live apart from the Manager's own, which are under CodeRoot; mixing
    // up the two roots would look for the wrong executables.
    updater_.Config.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
    updater_.Config.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
    updater_.CodeRoot = kCodeRoot;
    // The "selecting" phase brings a pending operation with a candidate, which the tests use as
    // the second known release. Here the state stays in memory.
    state_ = testing::SampleSoftwareState(updater_.Config, "selecting");

    Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;
    // Registered first, because the Manager service created next names it as a dependency.
    win::CreateServiceArgs recovery;
    recovery.service_name = std::string(kRecoveryService);
    recovery.binary_path_name = "\"C:\\Windows\\recovery.exe\"";
    ASSERT_TRUE(win::CreateService(scm_, recovery).ok());
    Create(false, state_.current);
    Create(true, state_.current);
  }

  std::string Exe(const SoftwareRelease& r) const {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }

  // Registers a service that meets its fixed policy. Start type, dependency and SID type differ
  // between the passing and refused cases of RefusesAnyOtherServicePolicy, so a change here makes
  // openServices refuse the baseline of all tests.
  void Create(bool backend, const SoftwareRelease& r) {
    win::CreateServiceArgs args;
    args.service_name = std::string(backend ? kBackendService : kManagerService);
    args.binary_path_name = Line(serviceArguments(backend, Exe(r), kConfigDir));
    args.start_type = backend ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START;
    args.service_start_name = backend ? "NT SERVICE\\PexoRozorizBackend" : "LocalSystem";
    if (!backend) args.dependencies = {std::string(kRecoveryService)};
    Result<win::Service> s = win::CreateService(scm_, args);
    ASSERT_TRUE(s.ok()) << s.status().text();
    // The SID type is not among the creation arguments, so it takes a second call; the policy is
    // not met until this one succeeds.
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    (backend ? backend_ : manager_) = *s;
  }

  // Gives "" for a successful proof, so a test can compare one string for both outcomes. The
  // opened handles close on return and do not keep a service alive that the test deletes
  // afterwards.
  std::string OpenError(const std::optional<SoftwareRelease>& exact = std::nullopt) {
    Result<WindowsSoftwareServices> s = openServices(updater_, exact, state_);
    return s.ok() ? "" : s.status().text();
  }

  win::testing::TempHost host_;
  win::ServiceManager scm_;
  win::Service manager_, backend_;
  SoftwareUpdater updater_;
  SoftwareState state_;
};

TEST_F(SoftwareHostServicesTest, ProvesBothImagesAgainstTheJournal) {
  Result<WindowsSoftwareServices> s = openServices(updater_, std::nullopt, state_);
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(s->managerImage, Exe(state_.current));
  EXPECT_EQ(s->backendImage, Exe(state_.current));
  // Named exactly, the candidate is not what the services run.
  EXPECT_EQ(OpenError(state_.pending->candidate), kServiceDiffers);
  // The candidate is a known release while it is pending.
  win::ChangeServiceConfigArgs to;
  // Only the backend moves. openServices accepts the two services on different known releases, as
  // each is proved on its own; selectedImage is what refuses the mixture.
  to.binary_path_name = Line(serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, to).ok());
  EXPECT_EQ(OpenError(), "");
  state_.pending.reset();
  // Without the pending operation the candidate is no longer among the known releases, so the
  // unchanged backend is now refused.
  EXPECT_EQ(OpenError(), kServiceDiffers);
}

TEST_F(SoftwareHostServicesTest, RefusesAnyOtherServicePolicy) {
  // One change to a service that otherwise meets the policy, and the error openServices must then
  // give; an empty error means the change is accepted. `change` returns the SCM call's status, so
  // a change that never took effect cannot pass for an accepted one.
  struct Case {
    std::string name;
    std::function<Status(const win::Service& manager, const win::Service& backend)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the Manager restarts on failure",
       [](const win::Service& m, const win::Service&) {
         win::SERVICE_FAILURE_ACTIONS a;
         a.dwResetPeriod = 60;
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_RESTART, 1000}};
         return win::ChangeServiceConfig2(m, a);
       },
       std::string(kAutomaticRecoveryRefused)},
      {"the backend reboots on failure",
       [](const win::Service&, const win::Service& b) {
         win::SERVICE_FAILURE_ACTIONS a;
         // The harmless action comes first and the reboot second, so a check that looked only at
         // the first entry would let this through.
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_NONE, 0}, {win::SC_ACTION_REBOOT, 0}};
         return win::ChangeServiceConfig2(b, a);
       },
       std::string(kAutomaticRecoveryRefused)},
      {"only none actions",
       [](const win::Service& m, const win::Service&) {
         win::SERVICE_FAILURE_ACTIONS a;
         // A list that is present but holds only "none" is accepted: what counts is the type of
         // the actions, not whether there are any.
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_NONE, 0}};
         return win::ChangeServiceConfig2(m, a);
       },
       ""},
      {"the Manager starts on demand",
       [](const win::Service& m, const win::Service&) {
         win::ChangeServiceConfigArgs c;
         c.start_type = win::SERVICE_DEMAND_START;
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"the Manager without the recovery dependency",
       [](const win::Service& m, const win::Service&) {
         win::ChangeServiceConfigArgs c;
         // An unset field means "leave as it is", so removing the dependencies needs this explicit
         // value.
         c.dependencies = win::ClearDependencies();
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"an extra argument",
       [this](const win::Service& m, const win::Service&) {
         std::vector<std::string> args = serviceArguments(false, Exe(state_.current), kConfigDir);
         // The expected arguments are all still there and in order, so this is refused only if the
         // whole list is compared and not just its beginning.
         args.push_back("--debug");
         win::ChangeServiceConfigArgs c;
         c.binary_path_name = Line(args);
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"another letter case",
       [this](const win::Service& m, const win::Service&) {
         std::vector<std::string> args = serviceArguments(false, Exe(state_.current), kConfigDir);
         // Index 1 is the word after the executable; the policy compares it without regard to
         // case.
         args[1] = "SERVE";
         win::ChangeServiceConfigArgs c;
         c.binary_path_name = Line(args);
         return win::ChangeServiceConfig(m, c);
       },
       ""},
      {"a restricted backend SID",
       [](const win::Service&, const win::Service& b) {
         return win::ChangeServiceConfig2(b, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_RESTRICTED});
       },
       std::string(kServiceDiffers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh pair of services.
    for (win::Service* s : {&manager_, &backend_}) {
      // Deletion only marks the service; its name becomes free once the last handle is closed.
      // Without the Close, Create could not register the same name again.
      ASSERT_TRUE(win::DeleteService(*s).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    Create(false, state_.current);
    Create(true, state_.current);
    ASSERT_TRUE(c.change(manager_, backend_).ok());
    EXPECT_EQ(OpenError(), c.error);
  }
}

// The updater must name a host; these steps never drive it.
class UndrivenHost final : public software::SoftwareHost {
 public:
  Result<software::SoftwareHealth> Inspect(const Context&) override { return Error("not driven"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<software::SoftwareHealth> Start(const Context&, const SoftwareRelease&,
                                         const software::SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

// A signed Manager release and its executable's bytes.
std::pair<SoftwareRelease, std::string> Signed(std::string version) {
  // The version is part of the bytes, so "1.2.0" and "1.3.0" get different digests. The bytes are
  // returned too, because Place must write exactly what was signed.
  const std::string executable = "MZ manager " + version;
  return {updates::testing::SignedManagerRelease(version, executable), executable};
}

// The same installation with signed releases on disk and an update from
// the current to the candidate recorded in `phase`.
class SoftwareHostSelectTest : public SoftwareHostServicesTest {
 protected:
  void SetUp() override {
    SoftwareHostServicesTest::SetUp();
    for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\Program Files\\Pexo Technology"}) {
      // The entries for SYSTEM and Administrators are inheritable, so directories and files made
      // below get them too. A directory that already exists is accepted as it is.
      Result<win::SecurityDescriptor> sd =
          win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
      ASSERT_TRUE(sd.ok());
      win::SecurityAttributes sa{&*sd};
      ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok() || win::Lstat(dir).ok());
    }
    auto [current, currentExe] = Signed("1.2.0");
    auto [candidate, candidateExe] = Signed("1.3.0");
    Place(current, currentExe);
    Place(candidate, candidateExe);
    updater_.Host = std::make_shared<UndrivenHost>();
    updater_.Policy.formatVersion = 1;
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = current;
    Status layout = config::PrepareLayout(updater_.Config);
    ASSERT_TRUE(layout.ok()) << layout.text();
    state_.current = current;
    // `before`, the health and the current release are set together, so the journal describes one
    // consistent update from 1.2.0 to 1.3.0.
    state_.pending->before = current;
    state_.pending->candidate = candidate;
    state_.pending->health.version = current.version;
    state_.pending->health.sha256 = current.sha256;
    // The base fixture registered the services on the sample release, whose path differs from that
    // of the signed one, so they are registered again.
    for (win::Service* s : {&manager_, &backend_}) {
      ASSERT_TRUE(win::DeleteService(*s).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    Create(false, current);
    Create(true, current);
  }
  void Place(const SoftwareRelease& r, const std::string& bytes) {
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(Exe(r)), 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(Exe(r), bytes, 0644).ok());
  }
  // Writes the whole of state_, including any other edits made in memory. Until it is called, a
  // changed phase or release is invisible to functions that take only the updater.
  void Record(std::string phase) {
    state_.pending->phase = std::move(phase);
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, state_).ok());
  }
  std::string LineOf(const win::Service& s) { return win::QueryServiceConfig(s).value().lpBinaryPathName; }
};

TEST_F(SoftwareHostSelectTest, OnlyThePhaseThatNamesTheReleaseChangesTheServices) {
  const std::string managerLine = LineOf(manager_), backendLine = LineOf(backend_);
  // "recovering" belongs here as well: it names `before`, not the candidate. The lines were read
  // once before the loop, so a rewrite in any round would show.
  for (const char* phase : {"prepared", "stopped", "starting", "recovering"}) {
    Record(phase);
    EXPECT_EQ(selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate).text(),
              software::kSelectionDiffers)
        << phase;
    EXPECT_EQ(LineOf(manager_), managerLine) << phase;
    EXPECT_EQ(LineOf(backend_), backendLine) << phase;
  }

  Record("selecting");
  Status selected = selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate);
  ASSERT_TRUE(selected.ok()) << selected.text();
  // Split back into arguments before comparing, so the check does not depend on how the host
  // quotes the line.
  EXPECT_EQ(win::CommandLineToArgv(LineOf(manager_)),
            serviceArguments(false, Exe(state_.pending->candidate), kConfigDir));
  EXPECT_EQ(win::CommandLineToArgv(LineOf(backend_)),
            serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  // Everything else as it was.
  win::QUERY_SERVICE_CONFIG m = win::QueryServiceConfig(manager_).value();
  EXPECT_EQ(m.dwStartType, win::SERVICE_AUTO_START);
  EXPECT_EQ(m.lpDependencies, (std::vector<std::string>{std::string(kRecoveryService)}));
  EXPECT_EQ(selectedImage(updater_).value(), Exe(state_.pending->candidate));

  // Back to `before` in a recovery.
  Record("recovering");
  selected = selectWindowsSoftware(Context::Background(), updater_, state_.pending->before);
  ASSERT_TRUE(selected.ok()) << selected.text();
  // The current release and `before` are the same in this fixture, so this is the path of the
  // release just selected again.
  EXPECT_EQ(selectedImage(updater_).value(), Exe(state_.current));
}

// A selection cut off after the backend was rewritten leaves the two
// services on different releases; the next inspection says so.
TEST_F(SoftwareHostSelectTest, APartialSelectionIsReported) {
  Record("selecting");
  win::ChangeServiceConfigArgs to;
  // Only the backend is rewritten, which matches the order of a real selection: backend first,
  // then Manager.
  to.binary_path_name = Line(serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, to).ok());
  EXPECT_EQ(selectedImage(updater_).status().text(), kPartiallySelected);
  // Selecting again finishes it.
  ASSERT_TRUE(selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate).ok());
  EXPECT_EQ(selectedImage(updater_).value(), Exe(state_.pending->candidate));
}

// The same, with a real selection: a process killed right after the
// backend's rewrite, before the Manager's.
TEST_F(SoftwareHostSelectTest, ASelectionKilledBetweenTheTwoRewritesIsReportedAsPartial) {
  Record("selecting");
  const std::string managerLine = LineOf(manager_);
  // The selection runs in a child process, so the kill takes only that process and the test can
  // examine what it left behind.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Armed for the configuration change of the backend service by name, so the child dies once
    // that rewrite is done and before it reaches the Manager's.
    win::testing::KillAfter({{"ChangeServiceConfig", std::string(kBackendService)}});
    (void)selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate);
    // Reached only if the kill did not fire. It leaves without running the fixture's teardown in
    // the child, and the normal exit then fails the signal check below.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(win::CommandLineToArgv(LineOf(backend_)),
            serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  EXPECT_EQ(LineOf(manager_), managerLine);
  // Neither service runs, yet the mixture is what gets reported: the images are compared before
  // the Manager's process is looked at.
  EXPECT_EQ(inspectManager(Context::Background(), updater_).status().text(), kPartiallySelected);
  // The killed selection's owner lock went with it: selecting again
  // finishes the switch.
  Status again = selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate);
  ASSERT_TRUE(again.ok()) << again.text();
  EXPECT_EQ(selectedImage(updater_).value(), Exe(state_.pending->candidate));
}

TEST_F(SoftwareHostSelectTest, SelectionWaitsForAProvedBackendExit) {
  Record("selecting");
  // A launch pointer says that a project release was selected, so a backend may have run. With no
  // process record beside it, nothing shows that it exited, and the selection must not touch the
  // services.
  activation::LaunchPointer pointer{1, "build-7-0123456789abcdef", "b-7", std::string(64, 'a'), "op"};
  ASSERT_TRUE(config::mkdirAllExact(updater_.Config.releaseRoot, 0755).ok());
  ASSERT_TRUE(config::atomicJSON(activation::LaunchPointerPath(updater_.Config), pointer, 0644).ok());
  const std::string before = LineOf(backend_);
  EXPECT_EQ(selectWindowsSoftware(Context::Background(), updater_, state_.pending->candidate).text(), kNoExitEvidence);
  EXPECT_EQ(LineOf(backend_), before);

  // The checks below call the rule directly, changing one field at a time. The record names the
  // pointer's release and build but starts with exitVerified false, so the first is refused.
  process::ProcessRecord r;
  r.releaseName = pointer.releaseName;
  r.buildId = pointer.buildId;
  r.serviceHostPid = 4242;
  r.serviceRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(windowsSoftwareBackendStopped(r, pointer).text(), kExitUnverified);
  r.exitVerified = true;
  EXPECT_TRUE(windowsSoftwareBackendStopped(r, pointer).ok());
  // The same id in upper case is refused even with a verified exit: only the lower-case form
  // counts.
  r.serviceRequestId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(windowsSoftwareBackendStopped(r, pointer).text(), kExitUnverified);
  r.serviceRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // "b-8" against the pointer's "b-7": a verified exit proves nothing about another build.
  r.buildId = "b-8";
  EXPECT_EQ(windowsSoftwareBackendStopped(r, pointer).text(), kExitOfAnother);
  // No pointer and no record means that no backend was launched, which counts as stopped. This is
  // why the other tests can select without an exit record.
  EXPECT_TRUE(windowsSoftwareBackendStopped(std::nullopt, std::nullopt).ok());
}

TEST_F(SoftwareHostSelectTest, StartNeedsBothServicesOnTheReleaseAndStopped) {
  Record("starting");
  const software::SoftwareHealth expected = state_.pending->health;
  // The services are still on `before`, so the candidate is refused even though the phase is the
  // right one. A null owner check asks for no recovery proof.
  EXPECT_EQ(startWindowsSoftware(Context::Background(), updater_, state_.pending->candidate, expected, nullptr).status().text(),
            kServiceDiffers);
  // Name and version stay those of the candidate and only the digest differs, which is enough to
  // make it a release the state does not know.
  SoftwareRelease unknown = state_.pending->candidate;
  unknown.sha256 = std::string(64, 'e');
  EXPECT_EQ(startWindowsSoftware(Context::Background(), updater_, unknown, expected, nullptr).status().text(),
            software::kIdentityDiffers);
  EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwCurrentState, win::SERVICE_STOPPED);
}

TEST_F(SoftwareHostSelectTest, InspectionNeedsARunningManagerOnOneRelease) {
  Record("selecting");
  EXPECT_EQ(inspectManager(Context::Background(), updater_).status().text(), kManagerNotRunning);
  win::ChangeServiceConfigArgs to;
  to.binary_path_name = Line(serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  // Once the images differ, the error changes from "not running" to "partially selected", although
  // the Manager is still stopped.
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, to).ok());
  EXPECT_EQ(inspectManager(Context::Background(), updater_).status().text(), kPartiallySelected);
}

TEST_F(SoftwareHostSelectTest, StoppedServicesAreConfirmedUnderTheOwnerLock) {
  Record("stopping");
  // Both services are already stopped and no launch pointer exists, so the call comes down to its
  // confirmation, and all the evidence is given.
  auto [evidence, status] = stopWindowsSoftware(Context::Background(), updater_);
  ASSERT_TRUE(status.ok()) << status.text();
  EXPECT_TRUE(evidence.confirmed());

  // A daemon that holds its owner lock is not proved gone.
  Result<services::HeldPtr> daemon = control::DirectControlLock(updater_.Config);
  ASSERT_TRUE(daemon.ok()) << daemon.status().text();
  auto [held, refused] = stopWindowsSoftware(Context::Background(), updater_);
  EXPECT_FALSE(refused.ok());
  // Each flag is checked by itself, since a refused stop must not hand back part of the evidence.
  EXPECT_FALSE(held.ManagerExited || held.ManagedBackendExited || held.CommandsReleased);
}

TEST_F(SoftwareHostSelectTest, TheUpdaterIsBuiltOnlyAsSystemAndDrivesTheServicesThroughItsHost) {
  Record("stopping");
  const std::string protectedFile = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  ASSERT_TRUE(testing::PlaceObject(host_, kConfigDir, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).ok() ||
              win::Lstat(kConfigDir).ok());
  Result<std::string> policy = json::EncodeFile(updater_.Policy);
  ASSERT_TRUE(policy.ok());
  ASSERT_TRUE(testing::PlaceObject(host_, std::string(kConfigDir) + "\\updates.json", protectedFile, false, *policy).ok());
  // Readable by SYSTEM alone, unlike the policy file, because it holds secrets. Its environment
  // must turn up as the updater's databaseEnvironment below.
  ASSERT_TRUE(testing::PlaceObject(host_, std::string(kConfigDir) + "\\private.json", "O:SYD:P(A;;FA;;;SY)", false,
                                   R"({"port":3306,"environment":{"PEXO_DB_USER":"rozoriz"},"backupPassphrase":"p"})")
                  .ok());

  // Another account is refused before anything is read.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalServiceToken()).ok());
  Result<SoftwareUpdater> refused = NewWindowsSoftwareUpdater(updater_.Config, nullptr);
  EXPECT_EQ(refused.status().text(), kSystemWorkerRequired);
  // The refusal was for this same process under another account, so the SYSTEM token has to be put
  // back before the build that should succeed.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());

  // Built as SYSTEM; a copy keeps its host working after the original is gone.
  std::optional<SoftwareUpdater> copy;
  {
    Result<SoftwareUpdater> built = NewWindowsSoftwareUpdater(updater_.Config, nullptr);
    ASSERT_TRUE(built.ok()) << built.status().text();
    EXPECT_EQ(built->CodeRoot, kCodeRoot);
    EXPECT_EQ(built->Policy.publicKey, updater_.Policy.publicKey);
    EXPECT_EQ(built->databaseEnvironment, (std::map<std::string, std::string>{{"PEXO_DB_USER", "rozoriz"}}));
    ASSERT_NE(built->Host, nullptr);
    // The original is destroyed at the end of this block; a host that referred back to it would be
    // left dangling when the copy is used.
    copy = *built;
  }
  // This answer comes from the SCM, which shows that the copied host reaches the real services and
  // is not a placeholder.
  EXPECT_EQ(copy->Host->Inspect(Context::Background()).status().text(), kManagerNotRunning);
  auto [evidence, stopped] = copy->Host->Stop(Context::Background());
  ASSERT_TRUE(stopped.ok()) << stopped.text();
  EXPECT_TRUE(evidence.confirmed());
  // The phase names no selection of the candidate: nothing changes.
  const std::string managerLine = LineOf(manager_);
  EXPECT_FALSE(copy->Host->Select(Context::Background(), state_.pending->candidate).ok());
  EXPECT_EQ(LineOf(manager_), managerLine);
}

}  // namespace
}  // namespace pexo::manager::software_host
