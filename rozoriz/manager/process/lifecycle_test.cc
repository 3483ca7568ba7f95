// Start, readiness, admission and fenced stop of the real stand-in backend as
// the supervisor's own child, across a supervisor restart, and the proofs it
// must refuse to give.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/testing/error_chain.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

using testing::CodeOf;
using testing::InstallStandInRelease;
using testing::StandIn;

// One function-local static serves all tests, so the returned reference stays valid until the
// program ends.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Covers the four flags that a proven stop sets together; a new flag in StopEvidence has to be
// added here to be tested.
bool AllTrue(const services::StopEvidence& e) {
  return e.commandsReleased && e.sessionsClosed && e.externalOwnersExited && e.backendStopped;
}

// The variable names of a running process (the emulated host's own root
// variable left out).
std::set<std::string> EnvironmentNames(int64_t pid) {
  // The emulated Windows process is a Linux process underneath, so /proc shows the environment it
  // was really started with, as entries separated by NUL bytes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream all;
  all << in.rdbuf();
  std::set<std::string> names;
  std::string entry;
  while (std::getline(all, entry, '\0')) {
    // Cuts at the first '=', so "FRAME_ALLOWED_ORIGINS=" still yields its name although the value
    // is empty.
    std::string name = entry.substr(0, entry.find('='));
    if (name != "PEXO_WINHOST_ROOT") names.insert(name);
  }
  return names;
}

// Gives each test a temporary host, two installed releases and one ProcessServices object. Tests
// replace `services_` through Make to act out a Manager restart: the files on the host stay, the
// in-memory child and tracker are lost.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r1_ = InstallStandInRelease(config_, "b1-0000000000000001", "b1");
    r2_ = InstallStandInRelease(config_, "b2-0000000000000002", "b2");
    releases_ = {{r1_.name, r1_}, {r2_.name, r2_}};
    services_ = Make();
  }

  std::unique_ptr<ProcessServices> Make(services::ProcessOptions options = {}) {
    // The gate looks names up in `releases_` at call time, so a test may add or replace a release
    // after the services were made. It does not look at the disk.
    auto gates = std::make_shared<DefaultStartGates>(testing::ReleasesFrom(
        [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          auto it = releases_.find(std::string(name));
          if (it == releases_.end()) return Error("no such release");
          return it->second;
        }));
    auto s = NewProcessServices(config_, options, gates);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // Reads the owner file itself and not the object's memory, so expectations concern what a
  // restarted Manager would find. The services' mutex keeps the read apart from a save. A missing
  // file gives nullopt, an undecodable one also fails the test.
  std::optional<ProcessRecord> Record() {
    std::lock_guard<std::mutex> lock(services_->mutex());
    Result<std::string> bytes = config::readBoundedFile(ProcessRecordPath(config_), kOwnerRecordLimit);
    if (!bytes.ok()) return std::nullopt;
    Result<ProcessRecord> r = decodeProcessRecord(*bytes);
    EXPECT_TRUE(r.ok()) << r.status().text();
    return r.ok() ? std::optional<ProcessRecord>(*r) : std::nullopt;
  }

  // Start, readiness and admission of `release`.
  void Bring(const format::Release& release) {
    // ASSERT macros return only from this helper, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    Status started = services_->StartFenced(Bg(), release);
    ASSERT_TRUE(started.ok()) << started.text() << "\n" << OutputLog();
    Status ready = services_->Ready(Bg(), release);
    ASSERT_TRUE(ready.ok()) << testing::ErrorChain(ready) << "\n" << OutputLog();
    Status enabled = services_->Enable(Bg(), release);
    ASSERT_TRUE(enabled.ok()) << enabled.text();
  }

  // An unreadable log gives an empty string, which is fine for failure messages; a test that
  // searches the log must first check that it is not empty.
  std::string OutputLog() {
    Result<std::string> log =
        config::readBoundedFile(winpath::Join(config::StateDataDir(config_), kBackendOutputLog), 1 << 20);
    return log.ok() ? *log : std::string();
  }

  // Declaration order matters: the host is set up before the configuration and the releases, and
  // `services_`, declared last, is destroyed first while the host still exists.
  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
  format::Release r1_, r2_;
  std::map<std::string, format::Release> releases_;
  std::unique_ptr<ProcessServices> services_;
};

TEST_F(LifecycleTest, StartsReadiesAdmitsAndStopsWithProvenExit) {
  ASSERT_NO_FATAL_FAILURE(Bring(r1_));
  std::optional<ProcessRecord> running = Record();
  ASSERT_TRUE(running);
  EXPECT_GT(running->processId, 0);
  // 48 random bytes in base64 without padding: 48 / 3 * 4 = 64 characters.
  EXPECT_EQ(running->secret.size(), 64u);
  EXPECT_TRUE(running->admissionEnabled);
  EXPECT_FALSE(running->startPending);
  Result<services::BackendState> state = services_->Inspect(Bg(), r1_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_TRUE(state->admissionEnabled);
  EXPECT_EQ(state->processId, running->processId);
  Result<std::optional<AdmissionRecord>> admission = readAdmissionRecord(config_);
  ASSERT_TRUE(admission.ok() && *admission) << admission.status().text();
  EXPECT_EQ((*admission)->operationId, running->startupOperationId);

  Result<services::StopEvidence> stopped = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_TRUE(stopped.ok()) << stopped.status().text();
  EXPECT_TRUE(AllTrue(*stopped));
  EXPECT_EQ(stopped->releaseName, r1_.name);
  std::optional<ProcessRecord> after = Record();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->exitVerified);
  EXPECT_FALSE(after->admissionEnabled);
  // Only the drain path assigns this id, so its presence shows that the stop asked the backend to
  // shut down and did not take the short way.
  EXPECT_FALSE(after->preparedOperationId.empty());
  Result<services::BackendState> inspected = services_->Inspect(Bg(), r1_);
  ASSERT_TRUE(inspected.ok());
  EXPECT_TRUE(inspected->stopped);

  // The next start of another release gets its own port, secret and start id.
  ASSERT_NO_FATAL_FAILURE(Bring(r2_));
  std::optional<ProcessRecord> second = Record();
  ASSERT_TRUE(second);
  EXPECT_NE(second->startupOperationId, running->startupOperationId);
  EXPECT_NE(second->secret, running->secret);
  // The first admission stays the recorded one.
  EXPECT_EQ((*readAdmissionRecord(config_))->operationId, running->startupOperationId);
  ASSERT_TRUE(services_->FenceAndStop(Bg(), &r2_).ok());
}

// Sets a variable of this process for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. An optional keeps "was unset" apart from "was empty", and the
    // destructor restores either one.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds the pointer only, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(LifecycleTest, ChildSeesOnlyHostVariablesBackendEnvironmentAndManagerVariables) {
  ScopedVariable temp("TEMP", "C:\\Temp");
  // Present in the Manager's environment but on no list, so it would show up in the child if the
  // whole environment were inherited.
  ScopedVariable unrelated("PEXO_UNRELATED_SETTING", "leak");
  services::ProcessOptions options;
  // The empty value checks that configured variables are passed on even when empty, unlike host
  // variables.
  options.environment = {{"PEXO_GO_AUTH_SECRET", "auth-secret-value"}, {"FRAME_ALLOWED_ORIGINS", ""}};
  services_ = Make(options);
  ASSERT_TRUE(services_->StartFenced(Bg(), r1_).ok()) << OutputLog();
  std::optional<ProcessRecord> record = Record();
  ASSERT_TRUE(record);

  std::set<std::string> expected = {"PEXO_GO_AUTH_SECRET", "FRAME_ALLOWED_ORIGINS", "PEXO_GO_MANAGER_SECRET",
                                    "PEXO_GO_START_FENCED", "PEXO_GO_MANAGER_OPERATION"};
  for (const char* host : {"SystemRoot", "SystemDrive", "COMSPEC", "USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP",
                           "TMP"}) {
    // Follows the rule of processEnvironment: a host variable that is unset or empty is not
    // expected in the child.
    const char* v = getenv(host);
    if (v != nullptr && *v != '\0') expected.insert(host);
  }
  // Comparing whole sets catches a missing variable as well as an extra one.
  EXPECT_EQ(EnvironmentNames(record->processId), expected);

  ASSERT_TRUE(services_->Ready(Bg(), r1_).ok());
  ASSERT_TRUE(services_->FenceAndStop(Bg(), &r1_).ok());
  // Neither secret reaches the output log.
  const std::string log = OutputLog();
  // Without this check the two searches below would also pass on a log that could not be read.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(record->secret), std::string::npos);
  EXPECT_EQ(log.find("auth-secret-value"), std::string::npos);
}

TEST_F(LifecycleTest, RestartedSupervisorProvesTheExitWithoutItsTracker) {
  ASSERT_NO_FATAL_FAILURE(Bring(r1_));
  const int64_t pid = Record()->processId;
  services_.reset();  // the Manager went away; the backend keeps running
  // The new object has neither a live child nor a tracker, so the stop below has to take the
  // branch that relies on the observed exit and verifyPlatformExit.
  services_ = Make();

  Result<services::BackendState> state = services_->Inspect(Bg(), r1_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_EQ(state->processId, pid);
  // While it runs unproven, no second start.
  EXPECT_EQ(services_->StartFenced(Bg(), r2_).text(), kPreviousExitUnverified);

  Result<services::StopEvidence> stopped = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_TRUE(stopped.ok()) << stopped.status().text();
  EXPECT_TRUE(AllTrue(*stopped));
  EXPECT_TRUE(Record()->exitVerified);
}

TEST_F(LifecycleTest, UnprovenEndsAreReportedAndNothingIsKilled) {
  // A backend that exits 1 after accepting its shutdown.
  ASSERT_NO_FATAL_FAILURE(Bring(r1_));
  // Written only after the backend is up and admitted, so start and readiness run normally and
  // just the shutdown ends with code 1.
  ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(testing::RozorizDataDir(config_), "standin-faults.json"),
                                         R"({"actions":{"shutdown":{"exitCode":1}}})", 0600)
                  .ok());
  Result<services::StopEvidence> unclean = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_FALSE(unclean.ok());
  // The drain itself succeeds; it is the nonzero code stored by the waiter that turns the stop
  // into an error. The record stays unverified, which is why the start at the end is refused.
  EXPECT_EQ(unclean.status().text(), kUncleanExit);
  EXPECT_FALSE(Record()->exitVerified);
  Result<services::BackendState> state = services_->Inspect(Bg(), r1_);
  EXPECT_EQ(CodeOf(state.status()), kExitUnconfirmed);
  EXPECT_EQ(services_->StartFenced(Bg(), r1_).text(), kPreviousExitUnverified);
}

TEST_F(LifecycleTest, KilledBackendIsNeitherStoppedNorReady) {
  ASSERT_TRUE(services_->StartFenced(Bg(), r1_).ok()) << OutputLog();
  const int64_t pid = Record()->processId;
  Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessTerminate | win::kSynchronize, pid);
  ASSERT_TRUE(h.ok()) << h.status().text();
  ASSERT_TRUE(win::TerminateProcess(*h, 9).ok());
  // Waits up to ten seconds for the process to be really gone, so that Ready meets a finished
  // child and not one that is still ending.
  ASSERT_TRUE(win::WaitForSingleObject(*h, 10000).ok());
  // Comes from the tracker, so Ready returns without using up its timeout.
  EXPECT_EQ(services_->Ready(Bg(), r1_).text(), kExitedBeforeReadiness);

  // Admission was never attempted: the short stop proves the child's end.
  Result<services::StopEvidence> shortStop = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_TRUE(shortStop.ok()) << shortStop.status().text();
  EXPECT_TRUE(Record()->exitVerified);

  // After admission, a killed backend leaves its stop unproven.
  ASSERT_NO_FATAL_FAILURE(Bring(r1_));
  const int64_t admitted = Record()->processId;
  // Dropping the object takes the tracker with it. The stop then meets a process that had been
  // admitted and is already gone, and has no exit left to observe.
  services_.reset();
  services_ = Make();
  Result<win::ProcessHandle> h2 = win::OpenProcess(win::kProcessTerminate | win::kSynchronize, admitted);
  ASSERT_TRUE(h2.ok());
  ASSERT_TRUE(win::TerminateProcess(*h2, 9).ok());
  ASSERT_TRUE(win::WaitForSingleObject(*h2, 10000).ok());
  Result<services::StopEvidence> lost = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.status().text(), kExitedBeforeDrain);
  EXPECT_FALSE(Record()->exitVerified);
}

TEST_F(LifecycleTest, StartRefusals) {
  // Held by a state operation elsewhere: refused at once.
  {
    // Share mode 0 allows no second handle, so the lock attempt in startLocked fails with the
    // sharing violation that it reports as busy.
    Result<win::File> held = win::CreateFile(winpath::Join(config::StateDataDir(config_), "state-operation.lock"),
                                             win::kFileGenericRead | win::kFileGenericWrite, 0, nullptr,
                                             win::kOpenAlways, win::kFileAttributeNormal);
    ASSERT_TRUE(held.ok()) << held.status().text();
    EXPECT_EQ(services_->StartFenced(Bg(), r1_).text(), kStateOperationBusy);
  }
  // Changed on disk since it was chosen.
  format::Release stale = r1_;
  // The right length for a SHA-256 in hex but a different value, so the name is found and only the
  // hash comparison refuses.
  stale.manifestSha256 = std::string(64, 'b');
  EXPECT_EQ(services_->StartFenced(Bg(), stale).text(), kReleaseChanged);
  EXPECT_FALSE(Record());

  // No process came into existence: the record is left as it was, and the
  // stop of that release needs no record; another release's does.
  format::Release broken = InstallStandInRelease(config_, "b3-0000000000000003", "b3");
  releases_[broken.name] = broken;
  // The gate above still accepts this release, since it answers from the map. The start therefore
  // gets as far as creating the process and fails there, after the pending mark was written.
  ASSERT_TRUE(win::DeleteFile(winpath::Join({config_.releaseRoot, broken.name, "bin", "pexo-rozoriz.exe"})).ok());
  EXPECT_FALSE(services_->StartFenced(Bg(), broken).ok());
  // Shows that the mark was taken back: there was no earlier record, so the file is deleted
  // instead of restored.
  EXPECT_FALSE(Record());
  Result<services::StopEvidence> refused = services_->FenceAndStop(Bg(), &broken);
  ASSERT_TRUE(refused.ok()) << refused.status().text();
  EXPECT_TRUE(AllTrue(*refused));
  EXPECT_EQ(services_->FenceAndStop(Bg(), &r2_).status().text(), kRecordMissingNoProof);
  // No expected release and no record: nothing is claimed to run, so the evidence carries an empty
  // name.
  Result<services::StopEvidence> nothing = services_->FenceAndStop(Bg(), nullptr);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->releaseName, "");
}

TEST_F(LifecycleTest, PendingStartMarkIsNeverTakenForAStoppedBackend) {
  // A Manager that died after marking a start and before recording its
  // process id, while the backend came up.
  std::optional<StandIn> late;
  // Started beside `services_`, which therefore has no child or tracker for it and can discover it
  // only through the process table.
  late.emplace(config_, r1_);
  ASSERT_TRUE(late->started());
  ProcessRecord mark = late->record();
  // The same two changes that developmentStart makes to its mark before it creates the child.
  mark.processId = 0;
  mark.startPending = true;
  {
    std::lock_guard<std::mutex> lock(services_->mutex());
    ASSERT_TRUE(services_->save(mark).ok());
  }
  Result<services::BackendState> state = services_->Inspect(Bg(), r1_);
  EXPECT_EQ(CodeOf(state.status()), kExitUnconfirmed);
  Result<services::StopEvidence> stop = services_->FenceAndStop(Bg(), &r1_);
  EXPECT_EQ(CodeOf(stop.status()), kExitUnconfirmed);
  EXPECT_EQ(services_->StartFenced(Bg(), r1_).text(), kPreviousExitUnverified);
  EXPECT_TRUE(late->Running());

  // Once nothing of the release root runs, the stop proves it.
  late.reset();
  Result<services::StopEvidence> proven = services_->FenceAndStop(Bg(), &r1_);
  ASSERT_TRUE(proven.ok()) << proven.status().text();
  EXPECT_TRUE(AllTrue(*proven));
  std::optional<ProcessRecord> after = Record();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->exitVerified);
  EXPECT_FALSE(after->startPending);
  // A verified record is what the next start asks for, so the whole cycle works again after the
  // interrupted one.
  ASSERT_NO_FATAL_FAILURE(Bring(r1_));
  ASSERT_TRUE(services_->FenceAndStop(Bg(), &r1_).ok());
}

}  // namespace
}  // namespace pexo::manager::process
