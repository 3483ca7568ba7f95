// The loopback presentation control against the real stand-in backend
// started by the supervisor as its development child.
#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

using managerwire::PresentationBackendStatus;
using managerwire::PresentationBase;
using managerwire::PresentationChange;
using testing::CodeOf;

// A function-local static keeps the returned reference valid for the whole run, whichever test
// asks first.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Each test gets its own configuration, supervisor and pair of installed releases. Only r1_ is
// ever started; r2_ is there to be the wrong owner.
class PresentationControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r1_ = testing::InstallStandInRelease(config_, "b1-0000000000000001", "b1");
    r2_ = testing::InstallStandInRelease(config_, "b2-0000000000000002", "b2");
    // The lookup captures the fixture and reads r1_ and r2_ when a start asks for a release, so
    // both must be assigned before that and must outlive services_. An unknown name is an error,
    // which refuses the start.
    auto gates = std::make_shared<DefaultStartGates>(testing::ReleasesFrom(
        [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          if (name == r1_.name) return r1_;
          if (name == r2_.name) return r2_;
          return Error("no such release");
        }));
    auto s = NewProcessServices(config_, {}, gates);
    ASSERT_TRUE(s.ok()) << s.status().text();
    services_ = std::move(s).value();
    // A candidate directory as the stand-in reads it.
    candidateDir_ = winpath::Join(config_.releaseRoot, "c2-0000000000000002");
    ASSERT_TRUE(config::mkdirAllExact(candidateDir_, 0755).ok());
    const std::string manifest = "{\"buildId\":\"c2\"}";
    // The commit test expects this id of 64 sixes back. The hash in a change covers the whole text
    // instead, the extra member included.
    const std::string graph = "{\"presentationId\":\"" + std::string(64, '6') + "\",\"extra\":1}";
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(candidateDir_, "manifest.json"), manifest, 0644).ok());
    ASSERT_TRUE(
        config::atomicWriteDurable(winpath::Join(candidateDir_, "compiled-presentation.json"), graph, 0644).ok());
    // Both hashes are taken over exactly the bytes written above. Changing a file's text without
    // its hash would make the change describe another candidate.
    candidateId_ = Sha256Hex(manifest);
    graphSha_ = Sha256Hex(graph);
  }

  // gtest runs this even when SetUp stopped at a failed assertion, so services_ may still be null.
  // The result is dropped because a test may have stopped the backend itself.
  void TearDown() override {
    if (services_) (void)services_->FenceAndStop(Bg(), &r1_);
  }

  // A fatal assertion only leaves this helper, not the test that called it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. Enable is not called: presentation control does not ask whether the
  // record admits work.
  void Start() {
    Status started = services_->StartFenced(Bg(), r1_);
    ASSERT_TRUE(started.ok()) << started.text();
    Status ready = services_->Ready(Bg(), r1_);
    ASSERT_TRUE(ready.ok()) << ready.text();
  }

  // Each call replaces the whole file, so faults do not add up from one case to the next. The
  // tests write it while the backend runs and expect the next call to follow it.
  void Faults(const std::string& json) {
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(testing::RozorizDataDir(config_), "standin-faults.json"),
                                           json, 0644)
                    .ok());
  }

  // The default operation id lets prepare, commit and rollback belong to one operation; a separate
  // attempt passes its own id. The candidate is filled by position: directory, graph hash,
  // manifest hash.
  PresentationChange Change(const PresentationBase& base, std::string op = "7c9e6679-7425-40de-944b-e07fc1f90ae7") {
    return PresentationChange{std::move(op), "plant-1", "line.a", base, {candidateDir_, graphSha_, candidateId_}};
  }

  Status Call(std::string_view action, const PresentationChange& change, PresentationBackendStatus& answer) {
    return services_->PresentationControl(Bg(), r1_, action, change, answer);
  }

  // Members are built in this order and destroyed in reverse, so the host exists before the
  // configuration is made and is still there while services_ is torn down.
  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
  format::Release r1_, r2_;
  std::unique_ptr<ProcessServices> services_;
  std::string candidateDir_, candidateId_, graphSha_;
};

// Follows one change through its whole life. The generation counts up with each switch, 1, 2, then
// 3, and does not return to 1 when the rollback restores the old ids.
TEST_F(PresentationControlTest, PrepareCommitAndRollbackMoveTheShownPresentation) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PresentationBackendStatus now;
  // A status call is sent as a GET without a body, so the empty change is never encoded.
  ASSERT_TRUE(Call("status", PresentationChange{}, now).ok());
  EXPECT_TRUE(now.supported);
  EXPECT_FALSE(now.fenced);
  EXPECT_EQ(now.base.generation, 1u);
  const PresentationBase legacy = now.base;
  // Before any switch the presentation id is derived from the release id alone. This is asserted
  // fatally because the rest of the test uses this base as its starting point.
  ASSERT_EQ(legacy.presentationId, Sha256Hex("legacy:" + legacy.releaseId));

  const PresentationChange change = Change(legacy);
  PresentationBackendStatus prepared;
  ASSERT_TRUE(Call("prepare", change, prepared).ok());
  EXPECT_TRUE(prepared.fenced);
  EXPECT_EQ(prepared.operationId, change.operationId);

  PresentationBackendStatus committed;
  ASSERT_TRUE(Call("commit", change, committed).ok());
  EXPECT_FALSE(committed.fenced);
  EXPECT_EQ(committed.base.releaseId, candidateId_);
  EXPECT_EQ(committed.base.presentationId, std::string(64, '6'));
  EXPECT_EQ(committed.base.generation, 2u);

  // A rollback after the commit shows the base again under a new generation.
  PresentationBackendStatus rolled;
  ASSERT_TRUE(Call("rollback", change, rolled).ok());
  EXPECT_FALSE(rolled.fenced);
  EXPECT_EQ(rolled.base.releaseId, legacy.releaseId);
  EXPECT_EQ(rolled.base.presentationId, legacy.presentationId);
  EXPECT_EQ(rolled.base.generation, 3u);

  // A second prepare against a base the backend no longer shows is refused
  // with the decoded status.
  PresentationBackendStatus stale;
  // After the rollback both ids match the legacy base again, but that base still says generation 1
  // while the backend is at 3, so the generation alone makes it stale. The answer is filled
  // although the call fails, because the body is decoded before the HTTP status is judged.
  Status refused = Call("prepare", Change(legacy, "8d9e6679-7425-40de-944b-e07fc1f90ae7"), stale);
  EXPECT_EQ(CodeOf(refused), kPresentationRefused);
  EXPECT_EQ(stale.base.generation, 3u);
}

TEST_F(PresentationControlTest, AnswersOfTheBackendAreJudgedByStatusAndBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PresentationBackendStatus now;
  ASSERT_TRUE(Call("status", PresentationChange{}, now).ok());
  struct Case {
    std::string faults;
    std::string action;
    // False together with ok false means the call failed in some other way, without this code.
    bool refused;  // presentation_backend_refused with the decoded body
    bool ok;
  };
  // A refusal needs both a status other than 200 and a body that decodes, which is why the 500 and
  // the 409 rows differ. Trailing bytes are accepted because only the first JSON value is read,
  // and a redirect fails before any decoding.
  const std::vector<Case> cases = {
      {R"({"presentation":{"busy":true}})", "prepare", true, false},
      {R"({"presentation":{"fullActivationRequired":true}})", "prepare", true, false},
      {R"({"actions":{"presentation/status":{"httpStatus":500}}})", "status", false, false},
      {R"({"actions":{"presentation/status":{"httpStatus":409,"code":"conflict"}}})", "status", true, false},
      {R"({"actions":{"presentation/status":{"oversized":true}}})", "status", false, false},
      {R"({"actions":{"presentation/status":{"trailing":true}}})", "status", false, true},
      {R"({"actions":{"presentation/status":{"redirect":true}}})", "status", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_NO_FATAL_FAILURE(Faults(c.faults));
    PresentationBackendStatus answer;
    // The base stays current through the loop, since both prepare rows are refused and nothing is
    // switched. For status rows the change is ignored.
    Status st = Call(c.action, Change(now.base), answer);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    EXPECT_EQ(CodeOf(st) == kPresentationRefused, c.refused) << st.text();
    if (c.refused) {
      EXPECT_NE(st.text().find("HTTP 409"), std::string::npos) << st.text();
    }
  }
  // The busy refusal carries the backend's fields, and nothing was fenced.
  ASSERT_NO_FATAL_FAILURE(Faults(R"({"presentation":{"busy":true}})"));
  PresentationBackendStatus busy;
  (void)Call("prepare", Change(now.base), busy);
  // The call resets its answer first, so these values stem from the refusal's body and not from an
  // earlier exchange.
  EXPECT_TRUE(busy.busy);
  EXPECT_TRUE(busy.supported);
  EXPECT_FALSE(busy.fenced);
  EXPECT_EQ(busy.base.generation, now.base.generation);
}

// Walks the owner record through its states: none, running, asked for another release, and exit
// verified. The refusals are compared by text because they are plain errors with a fixed message.
TEST_F(PresentationControlTest, OnlyTheRunningBackendOfTheReleaseIsAsked) {
  PresentationBackendStatus answer;
  // No backend at all.
  EXPECT_EQ(Call("status", PresentationChange{}, answer).text(), kPresentationOwnerDiffers);
  ASSERT_NO_FATAL_FAILURE(Start());
  // A running backend is a valid answer of false and not an error, so the result must be ok as
  // well.
  Result<bool> absent = services_->BackendAbsenceProven(Bg(), r1_);
  ASSERT_TRUE(absent.ok()) << absent.status().text();
  EXPECT_FALSE(*absent);
  // Another release's backend.
  EXPECT_EQ(services_->PresentationControl(Bg(), r2_, "status", PresentationChange{}, answer).text(),
            kPresentationOwnerDiffers);
  // A verified exit: nothing is sent any more, and the absence is proven.
  ASSERT_TRUE(services_->FenceAndStop(Bg(), &r1_).ok());
  EXPECT_EQ(Call("status", PresentationChange{}, answer).text(), kPresentationOwnerDiffers);
  // The verified exit in the record answers at once, without the waiter or the start proof being
  // consulted.
  absent = services_->BackendAbsenceProven(Bg(), r1_);
  ASSERT_TRUE(absent.ok()) << absent.status().text();
  EXPECT_TRUE(*absent);
}

}  // namespace
}  // namespace pexo::manager::process
