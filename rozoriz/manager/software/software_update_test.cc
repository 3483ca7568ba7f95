/*
 * Drives updates and recoveries of the Manager from a signed package to the restarted service, on
 * a temporary host with the two services played by ServicesHost. The fixture installs release A,
 * uploads candidate B and writes a state with nothing pending. A successful update inspects until
 * the Manager is quiet, then stops, selects and starts; a failure after a confirmed stop runs
 * stop, select and start again for A. The tests compare the returned outcome, the persisted state
 * with its receipts, and the selection file, which have to agree at the end. Faults come from
 * switches in ServicesHost, from a state file held open, and from kills at durable steps followed
 * by a power loss.
 */
#include "rozoriz/manager/software/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software {
namespace {

using win::testing::TestSigning;

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo\\Manager\\releases";
constexpr char kRequest[] = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr char kOtherRequest[] = "0b9a8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d";
// Where the services' selection is kept, so that it survives a killed worker.
constexpr char kSelectionFile[] = "C:\\Windows\\selected-manager.json";

// The candidate's script prints this text when it is run. It is placed between single quotes in a
// shell command, so it must not contain one itself.
std::string Report() {
  return R"({"application":"Pexo Rozoriz Manager","version":"0.47.31","managerProtocol":1,"stateSchema":1,)"
         R"("servicesStarted":false,"plcContacted":false,"features":["software-update-v1","software-boot-recovery-v1"]})";
}

// The two services as the operations drive them: the selection is a file of
// the host, the Manager's run and every call are recorded; the switches
// inject the failures.
class ServicesHost final : public SoftwareHost {
 public:
  explicit ServicesHost(config::Config config) : config_(std::move(config)) {}

  // Queued states are answered first, one for each call, even when the Manager is not running.
  // Once the queue is empty, a running Manager is "active" and a stopped one is an error.
  Result<SoftwareHealth> Inspect(const Context&) override {
    calls.push_back("inspect");
    if (!busy.empty()) {
      const std::string state = busy.front();
      busy.erase(busy.begin());
      PEXO_ASSIGN_OR_RETURN(SoftwareRelease r, Selected());
      return Health(r, state);
    }
    if (!running) return Error("Windows Manager service is not running");
    PEXO_ASSIGN_OR_RETURN(SoftwareRelease r, Selected());
    return Health(r, "active");
  }
  Status Select(const Context&, const SoftwareRelease& release) override {
    calls.push_back("select " + release.version);
    // The fault is bound to one version and returns before anything is written. With "0.47.31"
    // set, the selection stays on A and the rollback can still select 0.47.30.
    if (selectFault && release.version == selectFault) return Error("SCM refused the change");
    // The host admits only the phase that names the release.
    PEXO_ASSIGN_OR_RETURN(SoftwareState state, readSoftwareState(config_));
    // The state is read from disk, so the operation must have persisted the phase that names this
    // release before it calls Select; a phase held just in memory would be refused here.
    PEXO_RETURN_IF_ERROR(windowsSoftwareSelectionAllowed(release, state));
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(release));
    return config::atomicWriteDurable(kSelectionFile, text, 0644);
  }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease& release, const SoftwareHealth& expected) override {
    calls.push_back("start " + release.version);
    PEXO_ASSIGN_OR_RETURN(SoftwareRelease selected, Selected());
    // Start does not select anything itself: without a preceding Select of the same release it
    // fails.
    if (!(selected == release)) return Error("started release is not the selected one");
    // Returning here leaves running as the preceding Stop set it, so a candidate that fails to
    // start does not count as running.
    if (startFault && release.version == startFault) return Error("new Windows Manager requires project recovery");
    running = true;
    // The hook is emptied before it is called and so runs at most once. The version check keeps
    // the start of the old release during a rollback from triggering it.
    if (startHook && release.version == "0.47.31") std::exchange(startHook, nullptr)();
    // The state asked for is echoed back, so a normal start meets the expected health; otherBuild
    // then changes just the build id from "b-7".
    SoftwareHealth h = Health(release, expected.state);
    if (otherBuild && release.version == otherBuild) h.buildId = "b-other";
    return h;
  }
  // The status is OK even when a flag of the evidence is false. A caller has to look at the
  // evidence itself before it may treat the processes as gone.
  std::pair<SoftwareStopEvidence, Status> Stop(const Context&) override {
    calls.push_back("stop");
    running = false;
    return {evidence, Status()};
  }

  Result<SoftwareRelease> Selected() const {
    PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(kSelectionFile, 65536));
    SoftwareRelease r;
    PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, r));
    return r;
  }

  std::vector<std::string> calls;
  std::vector<std::string> busy;  // states answered before the quiet one
  bool running = true;
  SoftwareStopEvidence evidence{true, true, true};
  // Each names the version that it affects, so a fault in the candidate leaves the way back to the
  // old release working.
  std::optional<std::string> selectFault, startFault, otherBuild;
  std::function<void()> startHook;  // once, when the candidate has started

 private:
  SoftwareHealth Health(const SoftwareRelease& r, std::string state) const {
    return {config_.projectId, config_.profileId, r.version, r.sha256, std::move(state), "b-7"};
  }
  config::Config config_;
};

class SoftwareUpdateTest : public ::testing::Test {
 protected:
  // The order matters: trust and policy come first, then A on disk and the directories, then the
  // upload of B, and last Reset, which needs both a_ and the state directory.
  void SetUp() override {
    signing_ = TestSigning::Make().value();
    ASSERT_TRUE(signing_.Trust().ok());
    updater_.Config = testing::SampleEnrollment("development");
    updater_.CodeRoot = kCodeRoot;
    host_ = std::make_shared<ServicesHost>(updater_.Config);
    // The updater shares this object with the test, so switches set later still reach the
    // operations, though Ops passes updater_ on anew each time.
    updater_.Host = host_;
    updater_.Policy.formatVersion = 1;
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = testing::SampleSoftwareRelease("0.47.0", 'c');
    // guards_ counts the guards now held: taking one adds 1 and the returned function subtracts
    // it. A test that finds 0 afterwards knows that each guard taken was released.
    neighbours_.networkGuard = [this](const Context&, const config::Config&) -> Result<std::function<void()>> {
      ++guards_;
      return std::function<void()>([this] { --guards_; });
    };
    neighbours_.alignmentPending = [](const config::Config&) -> Result<bool> { return false; };
    neighbours_.compatibility = [this](const Context&, const SoftwareRelease& r) -> Status {
      // incompatible_ is read at the time of the call, so a test can set it after SetUp has
      // installed this function.
      if (incompatible_ && r.version == *incompatible_) return Error("required feature missing");
      return Status();
    };

    // A: the running Manager, placed where the code root keeps it.
    pkgbuild::ManagerReleaseSpec a;
    a.version = "0.47.30";
    a.executable = "MZ manager 0.47.30";
    pkgbuild::SignedRelease ra = pkgbuild::BuildManagerRelease(a, updates::testing::ReleaseKey());
    // Two digests are in play: the name ends in the first 16 hex digits of the archive's digest,
    // while sha256 is that of the executable. Mixing them up would break both the path and the
    // check of the running Manager.
    a_ = {"0.47.30-" + Sha256Hex(ra.archive).substr(0, 16), "0.47.30", Sha256Hex(a.executable), {ra.envelope}};
    const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", a_);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(exe), 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(exe, a.executable, 0755).ok());
    // The inbox writable by administrators only.
    for (const char* d : {"C:\\ProgramData\\Pexo", "C:\\ProgramData\\Pexo\\inbox"}) {
      // The descriptor is protected, so no entries are inherited from above. SYSTEM and
      // Administrators have full control and Users may read; files created inside inherit this.
      // The parent directory is created first because CreateDirectory makes a single level.
      win::SecurityDescriptor sd =
          win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)").value();
      win::SecurityAttributes sa{&sd, false};
      ASSERT_TRUE(win::CreateDirectory(d, &sa).ok()) << d;
    }
    // Reset writes the software state into this directory, so it must exist by then.
    ASSERT_TRUE(config::mkdirAllExact(config::StateDataDir(updater_.Config), 0700).ok());

    // B: the candidate in the inbox, its envelope signed by the release key.
    pkgbuild::ManagerReleaseSpec b;
    b.version = "0.47.31";
    // The candidate is a script that can really be run: it prints the report and exits with 0.
    // bSha_ is taken after signing, since the signature is part of the executable that gets
    // installed.
    b.executable = signing_.Sign("#!/bin/sh\nprintf '%s' '" + Report() + "'\nexit 0\n").value();
    b_ = pkgbuild::BuildManagerRelease(b, updates::testing::ReleaseKey());
    bSha_ = Sha256Hex(b.executable);
    Upload(b_.archive);
    Reset();
  }

  void Upload(const std::string& bytes) {
    // The name carries the digest of the real archive whatever bytes are passed, so a test can put
    // a longer or shorter file exactly where the update looks.
    const std::string p = winpath::Join(updater_.Config.inbox, "update-" + Sha256Hex(b_.archive) + ".zip");
    ASSERT_TRUE(config::atomicWriteDurable(p, bytes, 0644).ok());
  }

  // The state on A with no operation, both services on A.
  void Reset() {
    SoftwareState s;
    s.formatVersion = 1;
    s.current = a_;
    // This also drops the receipts and any pending operation. Without that, a loop that uses
    // kRequest again would get the stored answer of its previous round instead of a new update.
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
    ASSERT_TRUE(config::atomicWriteDurable(kSelectionFile, json::EncodeFile(a_).value(), 0644).ok());
    // An earlier round may have ended with the services stopped, and Inspect would then fail
    // before the update began. The fault switches and the recorded calls are not reset here; the
    // tests clear those themselves.
    host_->running = true;
  }

  managerwire::ManagerSoftwareUpdate Payload() const {
    const std::string sha = Sha256Hex(b_.archive);
    // The third field is the digest of the Manager that the requester believes to be running, here
    // A's executable.
    return {"update-" + sha + ".zip", sha, a_.sha256, managerwire::Bytes{b_.envelope}};
  }

  // A new object for each call: replay, refusal and recovery must work from what is on disk, as
  // they would in a new worker process.
  SoftwareOperations Ops() const { return SoftwareOperations(updater_, neighbours_); }
  SoftwareState State() const { return readSoftwareState(updater_.Config).value(); }
  std::string StateBytes() const {
    return config::readBoundedFile(SoftwareStatePath(updater_.Config), kSoftwareStateLimit).value();
  }
  SoftwareRelease Selected() const { return host_->Selected().value(); }

  win::testing::TempHost temp_;
  TestSigning signing_;
  SoftwareUpdater updater_;
  std::shared_ptr<ServicesHost> host_;
  SoftwareNeighbours neighbours_;
  std::optional<std::string> incompatible_;
  int guards_ = 0;
  SoftwareRelease a_;
  pkgbuild::SignedRelease b_;
  std::string bSha_;
};

TEST_F(SoftwareUpdateTest, UpdatesToTheCandidateAndReplaysTheRequest) {
  // Four inspections follow: the first takes "active", the next two take "working", and the fourth
  // finds the queue empty and gets the quiet "active" that lets the stop go ahead.
  host_->busy = {"active", "working", "working"};
  SoftwareOutcome r = Ops().Update(Context::Background(), kRequest, Payload());
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_TRUE(r.result.updated);
  EXPECT_FALSE(r.result.rolledBack);
  EXPECT_EQ(r.result.health.version, "0.47.31");
  EXPECT_EQ(r.result.health.sha256, bSha_);
  // The busy Manager was polled until it was quiet.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"inspect", "inspect", "inspect", "inspect", "stop",
                                                    "select 0.47.31", "start 0.47.31"}));
  EXPECT_EQ(guards_, 0);

  const SoftwareState s = State();
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.current.version, "0.47.31");
  EXPECT_EQ(s.current.sha256, bSha_);
  EXPECT_EQ(s.current.name, "0.47.31-" + Sha256Hex(b_.archive).substr(0, 16));
  ASSERT_TRUE(s.previous);
  EXPECT_EQ(*s.previous, a_);
  ASSERT_EQ(s.receipts.size(), 1u);
  EXPECT_EQ(s.receipts[0].requestId, kRequest);
  // The receipt stores the digest of the input beside the id; the two decide between a replay and
  // a reused id.
  EXPECT_EQ(s.receipts[0].digest, softwareInputDigest(Payload()));
  EXPECT_EQ(s.receipts[0].result, r.result);
  EXPECT_EQ(Selected(), s.current);

  // The same request again: its stored result, the services untouched.
  host_->calls.clear();
  // The payload still expects A although B is running by now. It succeeds because the receipt is
  // answered before the running Manager is looked at.
  SoftwareOutcome again = Ops().Update(Context::Background(), kRequest, Payload());
  EXPECT_TRUE(again.error.ok());
  EXPECT_EQ(again.result, r.result);
  EXPECT_TRUE(host_->calls.empty());
  // The same id with other input.
  managerwire::ManagerSoftwareUpdate other = Payload();
  // B's digest is the right one for the Manager now running, so the refusal comes from the reused
  // id and not from a wrong expectation.
  other.expectedBinarySha256 = bSha_;
  EXPECT_EQ(Ops().Update(Context::Background(), kRequest, other).error.text(), kUuidReused);
  // Nothing pending: the explicit recovery has nothing to do.
  EXPECT_EQ(Ops().Recover(Context::Background()).error.text(), kNoPendingOperation);
}

TEST_F(SoftwareUpdateTest, RefusesBadInputWithoutATrace) {
  // The raw bytes are compared later, so even a rewrite with the same meaning or an added receipt
  // would show.
  const std::string before = StateBytes();
  const pkgbuild::RsaKey stranger = pkgbuild::RsaKey::Generate(3072).value();
  struct Case {
    std::string name;
    std::string id = kRequest;
    // The defaults do nothing, so a row names just the one thing that it gets wrong.
    std::function<void(managerwire::ManagerSoftwareUpdate&)> edit = [](auto&) {};
    std::function<void()> arrange = [] {};
    std::string error;  // empty: any error
  };
  const std::vector<Case> cases = {
      {.name = "upper-case id", .id = "7D1E2F30-4A5B-4C6D-8E9F-0A1B2C3D4E5F",
       .error = std::string(kOperationUuidRequired)},
      {.name = "envelope of another key",
       .edit = [&](auto& p) { p.envelope.data = pkgbuild::SignEnvelope(b_.payload, stranger); }},
      {.name = "upload one byte longer", .arrange = [&] { Upload(b_.archive + "x"); },
       .error = std::string(kExactSizeUpload)},
      {.name = "upload one byte shorter",
       .arrange = [&] { Upload(b_.archive.substr(0, b_.archive.size() - 1)); },
       .error = std::string(kExactSizeUpload)},
      {.name = "another archive digest",
       .edit =
           [](auto& p) {
             p.sha256 = std::string(64, 'e');
             // The name is rebuilt from the altered digest, so the request remains consistent in
             // itself.
             p.package = "update-" + p.sha256 + ".zip";
           },
       .error = std::string(kUploadDiffers)},
      {.name = "another running Manager", .edit = [&](auto& p) { p.expectedBinarySha256 = bSha_; },
       .error = std::string(kManagerChanged)},
      {.name = "the Manager is not quiet", .arrange = [&] { host_->busy = {"recovery_required"}; },
       .error = std::string(kNotUpdateable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left an archive of the wrong length. The state needs no reset,
    // because every row is checked to leave it unchanged.
    Upload(b_.archive);
    host_->calls.clear();
    c.arrange();
    managerwire::ManagerSoftwareUpdate p = Payload();
    c.edit(p);
    SoftwareOutcome r = Ops().Update(Context::Background(), c.id, p);
    EXPECT_FALSE(r.error.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.text(), c.error);
    }
    EXPECT_EQ(r.result, SoftwareResult{});
    EXPECT_EQ(StateBytes(), before);
    EXPECT_EQ(Selected(), a_);
    // A refused request may look at the services but must not stop, select or start anything; no
    // calls at all is fine too.
    for (const std::string& call : host_->calls) EXPECT_EQ(call, "inspect");
    EXPECT_EQ(guards_, 0);
  }
}

TEST_F(SoftwareUpdateTest, EndsBeforeTheStopWithAFailureReceipt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::string receipt;
  };
  // In the first row the initial inspection gets "active" and the next one "recovery_required", so
  // the update is accepted and then abandoned. In the second the Manager stays quiet and the
  // compatibility check fails.
  const std::vector<Case> cases = {
      {"project state changed during the handover", [&] { host_->busy = {"active", "recovery_required"}; },
       std::string(kStateChangedBeforeHandover), std::string(kAbortedBeforeStop)},
      {"candidate incompatible", [&] { incompatible_ = "0.47.31"; }, "required feature missing",
       std::string(kCandidateIncompatible)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a receipt for the same request id, which would otherwise be replayed
    // here.
    Reset();
    host_->calls.clear();
    incompatible_.reset();
    c.arrange();
    SoftwareOutcome r = Ops().Update(Context::Background(), kRequest, Payload());
    EXPECT_EQ(r.error.text(), c.error);
    const SoftwareState s = State();
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.current, a_);
    ASSERT_EQ(s.receipts.size(), 1u);
    // The first caller sees the cause, while the receipt keeps a fixed text for the stage that
    // failed; a replay therefore answers with the receipt's text.
    EXPECT_EQ(s.receipts[0].failure, c.receipt);
    EXPECT_FALSE(s.receipts[0].result.updated);
    EXPECT_FALSE(s.receipts[0].result.rolledBack);
    for (const std::string& call : host_->calls) EXPECT_EQ(call, "inspect");
    // The replay answers the stored failure.
    SoftwareOutcome again = Ops().Update(Context::Background(), kRequest, Payload());
    EXPECT_EQ(again.error.text(), c.receipt);
  }
}

TEST_F(SoftwareUpdateTest, AFailureBehindTheStopPutsThePreviousCodeBack) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
  };
  // The faults hit at different depths: the selection fails before it is written, the start fails
  // with B selected, and the wrong build shows up with B already running. All must end in the same
  // state.
  const std::vector<Case> cases = {
      {"the candidate does not start", [&] { host_->startFault = "0.47.31"; },
       "new Windows Manager requires project recovery"},
      {"the candidate serves another build", [&] { host_->otherBuild = "0.47.31"; }, std::string(kNewHealthMismatch)},
      {"the selection fails", [&] { host_->selectFault = "0.47.31"; }, "SCM refused the change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    host_->calls.clear();
    host_->startFault.reset();
    host_->otherBuild.reset();
    host_->selectFault.reset();
    c.arrange();
    SoftwareOutcome r = Ops().Update(Context::Background(), kRequest, Payload());
    // The cause is given to this caller only; the receipt keeps the general kUpdateRestored.
    EXPECT_EQ(r.error.text(), "Manager update failed; verified previous version restored: " + c.cause);
    EXPECT_FALSE(r.result.updated);
    EXPECT_TRUE(r.result.rolledBack);
    EXPECT_EQ(r.result.health.sha256, a_.sha256);
    const SoftwareState s = State();
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.current, a_);
    // A rollback leaves no previous release, since A was never replaced as the current one.
    EXPECT_FALSE(s.previous);
    ASSERT_FALSE(s.receipts.empty());
    EXPECT_EQ(s.receipts.back().failure, kUpdateRestored);
    EXPECT_EQ(s.receipts.back().requestId, kRequest);
    EXPECT_EQ(Selected(), a_);
    // Guards the iterator arithmetic below, which would be undefined with fewer than three calls.
    ASSERT_GE(host_->calls.size(), 3u);
    // The rollback stops again even though the update has already done so, because a candidate may
    // have been started in between. Earlier calls differ from row to row, so just the last three
    // are compared.
    EXPECT_EQ(std::vector<std::string>(host_->calls.end() - 3, host_->calls.end()),
              (std::vector<std::string>{"stop", "select 0.47.30", "start 0.47.30"}));
  }
}

TEST_F(SoftwareUpdateTest, AnUnconfirmedStopWaitsForTheExplicitRecovery) {
  // One missing piece of evidence is enough: Stop itself reports success, yet the update must not
  // go on to select a release.
  host_->evidence.CommandsReleased = false;
  SoftwareOutcome r = Ops().Update(Context::Background(), kRequest, Payload());
  EXPECT_EQ(r.error.text(), std::string(kStopNotConfirmed) + ": " + std::string(kStopEvidenceIncomplete));
  ASSERT_TRUE(State().pending);
  // No automatic rollback takes place, since old processes might still be at work. The pending
  // operation stays on disk and holds back further updates until a recovery succeeds.
  EXPECT_EQ(State().pending->phase, "stopping");
  EXPECT_EQ(Selected(), a_);

  // Another update refuses; the recovery refuses while the exit is uncertain.
  EXPECT_EQ(Ops().Update(Context::Background(), kOtherRequest, Payload()).error.text(), kUnfinishedUpdate);
  EXPECT_EQ(Ops().Recover(Context::Background()).error.text(), kExitUncertain);
  // The refused recovery has already moved the persisted phase from "stopping" to "recovering",
  // and the next call continues from there.
  EXPECT_EQ(State().pending->phase, "recovering");

  host_->evidence.CommandsReleased = true;
  SoftwareOutcome recovered = Ops().Recover(Context::Background());
  ASSERT_TRUE(recovered.error.ok()) << recovered.error.text();
  EXPECT_TRUE(recovered.result.rolledBack);
  const SoftwareState s = State();
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.current, a_);
  ASSERT_EQ(s.receipts.size(), 1u);
  // Recover is given no request id; it closes the pending operation under the id that began it, so
  // the original requester finds the outcome.
  EXPECT_EQ(s.receipts[0].requestId, kRequest);
  EXPECT_EQ(s.receipts[0].failure, kInterruptedRecovered);
  EXPECT_EQ(Ops().Recover(Context::Background()).error.text(), kNoPendingOperation);
}

TEST_F(SoftwareUpdateTest, AFailedLastWriteRollsBackFromThePersistedState) {
  // Once the candidate has started, the state file is held open without
  // delete sharing: the finishing write cannot replace it. The handle is
  // let go when the rollback writes its first phase.
  std::optional<win::File> holder;
  std::unique_ptr<win::testing::AtCalls> release;
  // The hook runs inside Start, after the candidate was selected and before the finishing write.
  // Both locals are declared outside it because they must outlive it: the handle blocks that
  // write, and the call watch has to last into the rollback.
  host_->startHook = [&] {
    holder = win::CreateFile(SoftwareStatePath(updater_.Config), win::kGenericRead, win::kFileShareRead, nullptr,
                             win::kOpenExisting, 0)
                 .value();
    // Counting begins here, so the first match is the temporary file of the finishing write, which
    // then cannot replace the state. The second belongs to the rollback, whose write can succeed
    // once the handle is closed.
    release = std::make_unique<win::testing::AtCalls>(
        std::vector<win::testing::CallPoint>{{"Fchmod", ".state-", 2}}, [&] { (void)holder->Close(); });
  };
  SoftwareOutcome r = Ops().Update(Context::Background(), kRequest, Payload());
  ASSERT_TRUE(r.result.rolledBack) << r.error.text();
  // A search from position 0 that returns 0 is a prefix test. The rest of the text is the system's
  // own error and is not pinned.
  EXPECT_EQ(r.error.text().rfind("Manager update failed; verified previous version restored: ", 0), 0u)
      << r.error.text();
  const SoftwareState s = State();
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.current, a_);
  ASSERT_EQ(s.receipts.size(), 1u);
  EXPECT_EQ(s.receipts[0].failure, kUpdateRestored);
  EXPECT_EQ(Selected(), a_);
}

// The worker killed right after each durable step of an update, the power
// cut (lossy), then the explicit recovery: one release, consistent between
// the software state and the services.
TEST_F(SoftwareUpdateTest, AKillAfterEachDurableStepConvergesOnOneRelease) {
  // Staged once beforehand: the update reuses the published candidate, so
  // the crash points are the journal's and the services'.
  {
    // The lock is confined to this block, so it is not held when the updates below run.
    Result<win::File> lock = lockSoftware(updater_.Config);
    ASSERT_TRUE(lock.ok());
    SoftwareOperations ops = Ops();
    ASSERT_TRUE(ops.stage(Context::Background(), Payload(), a_, *lock).ok());
  }
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  bool finished = false;
  std::vector<std::string> outcomes;
  // Round n ends after the nth durable step, so the rounds move the kill through the whole update
  // until one runs to its end. The limit of 60 keeps the loop finite; reaching it fails the check
  // on finished.
  for (uint32_t n = 1; !finished && n < 60; ++n) {
    SCOPED_TRACE(n);
    Reset();
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    // The result tells whether the update ran to its end. Its outcome is ignored, because a killed
    // worker returns none and just the disk counts.
    Result<bool> run = win::testing::RunUntilDurableStep(n, [this] {
      (void)Ops().Update(Context::Background(), kRequest, Payload());
    });
    ASSERT_TRUE(run.ok()) << run.status().text();
    finished = *run;
    // The power is cut after the completed round as well, so a finished update has to be durable
    // too.
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());

    Result<SoftwareState> s = readSoftwareState(updater_.Config);
    // The state must be readable after each cut, whichever write was interrupted.
    ASSERT_TRUE(s.ok()) << s.status().text();
    // No service survives a power cut, but this flag lives in the test process and may still be
    // true. Recovery has to manage without a running Manager.
    host_->running = false;
    // Nothing is pending when the kill came before the operation was recorded or after it was
    // finished; otherwise recovery must bring A back.
    if (s->pending) {
      SoftwareOutcome r = Ops().Recover(Context::Background());
      ASSERT_TRUE(r.error.ok()) << r.error.text();
      EXPECT_TRUE(r.result.rolledBack);
      s = readSoftwareState(updater_.Config);
      ASSERT_TRUE(s.ok());
    }
    EXPECT_FALSE(s->pending);
    // The central rule: the services never point at another release than the one the state calls
    // current.
    EXPECT_EQ(Selected(), s->current);
    const bool updated = s->current.version == "0.47.31";
    EXPECT_TRUE(updated || s->current == a_);
    if (updated) {
      ASSERT_TRUE(s->previous);
      EXPECT_EQ(*s->previous, a_);
    }
    outcomes.push_back(updated ? "B" : "A");
  }
  EXPECT_TRUE(finished);
  // The last run completed; earlier ones came back to A.
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), "B");
  // A kill after the very first durable step must lead back to A, which shows that the rounds did
  // interrupt the update.
  EXPECT_EQ(outcomes.front(), "A");
}

}  // namespace
}  // namespace pexo::manager::software
