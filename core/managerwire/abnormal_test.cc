/*
 * Exercises the checks on the abnormal recovery request, its selection and the recovery plan. Two
 * builders supply plans that pass or can be bent out of shape, and each refusal case alters a copy
 * and compares the exact refusal text. The last test sends a plan through JSON and back, to show
 * that an unset flag stays visible in the text and is then refused.
 */
#include "core/managerwire/abnormal.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json.h"
#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// Validates as it stands, so a case that changes one member knows which rule refused it. The two
// flags need an explicit false: the cases below refuse an unset servicesStarted and a true
// plcContacted.
AbnormalRecoveryPlan Available() {
  AbnormalRecoveryPlan p;
  p.formatVersion = 1;
  p.feature = "operator-abnormal-runtime-recovery-plan-v1";
  p.state = "available";
  p.releaseName = "build-7-0123456789abcdef";
  p.manifestSha256 = kDigestA;
  p.selection = AbnormalRecoverySelection{kUuidA, kDigestB, "build-7", kUuidB};
  p.servicesStarted = false;
  p.plcContacted = false;
  return p;
}

// Clears the release, digest and selection that Available filled, because a blocked plan that
// still carries them is refused. The reason is not checked here; Refusals also passes an empty and
// an unknown one.
AbnormalRecoveryPlan Blocked(std::string reason) {
  AbnormalRecoveryPlan p = Available();
  p.state = "blocked";
  p.reasonCode = std::move(reason);
  p.releaseName = p.manifestSha256 = "";
  p.selection.reset();
  return p;
}

TEST(AbnormalRecovery, RequestAndSelection) {
  EXPECT_TRUE(Abnormal().Validate().ok());
  const std::string ack = "explicit scoped abnormal Rozoriz recovery and plant-safety acknowledgement required";
  const std::function<void(AbnormalRecovery&)> refused[] = {
      [](auto& a) { a.acknowledgeUnconfirmedClosure = false; },
      [](auto& a) { a.confirmPlantSafe = false; },
      [](auto& a) { a.processRecordSha256 = std::string(64, 'A'); },
      [](auto& a) { a.hostBootId = "boot-1"; },
  };
  for (const auto& change : refused) {
    // A fresh copy for each change, so that one altered member alone explains the refusal. All
    // four changes give the same text.
    AbnormalRecovery a = Abnormal();
    change(a);
    EXPECT_EQ(a.Validate().text(), ack);
  }
  // The space in "build 7" is the flaw; Available uses "build-7" in the same place and passes.
  AbnormalRecoverySelection s{kUuidA, kDigestA, "build 7", kUuidB};
  EXPECT_EQ(s.Validate().text(), "exact abnormal recovery observation identities required");
}

TEST(AbnormalRecoveryPlan, Refusals) {
  EXPECT_TRUE(Available().Validate().ok());
  // State and reason go in pairs: this reason passes with "not-required" and is refused with
  // "blocked" in the cases below.
  AbnormalRecoveryPlan not_required = Blocked("rozoriz_abnormal_recovery_not_required");
  not_required.state = "not-required";
  EXPECT_TRUE(not_required.Validate().ok());
  EXPECT_TRUE(Blocked("rozoriz_recovery_checkpoint_pending").Validate().ok());

  const std::string read_only = "explicit read-only abnormal recovery plan required";
  const std::string exact = "available abnormal recovery plan requires exact selection without acknowledgement";
  const std::string unavailable = "unavailable abnormal recovery plan must not carry a recoverable selection";
  const std::string closed = "closed abnormal recovery plan state/reason required";
  const struct {
    std::function<AbnormalRecoveryPlan()> make;
    std::string message;
  } cases[] = {
      {[] { auto p = Available(); p.servicesStarted.reset(); return p; }, read_only},
      {[] { auto p = Available(); p.plcContacted = true; return p; }, read_only},
      {[] { auto p = Available(); p.formatVersion = 2; return p; }, read_only},
      {[] { auto p = Available(); p.reasonCode = "rozoriz_abnormal_owner_unconfirmed"; return p; }, exact},
      {[] { auto p = Available(); p.selection.reset(); return p; }, exact},
      {[] { auto p = Available(); p.selection->hostBootId = ""; return p; }, exact},
      {[] { auto p = Blocked("rozoriz_abnormal_owner_unconfirmed"); p.releaseName = "r"; return p; }, unavailable},
      {[] { auto p = Blocked("rozoriz_abnormal_owner_unconfirmed"); p.selection = Available().selection; return p; },
       unavailable},
      {[] { return Blocked("rozoriz_abnormal_recovery_not_required"); }, closed},
      {[] { auto p = Blocked(""); p.state = "not-required"; return p; }, closed},
      {[] { return Blocked("rozoriz_unknown"); }, closed},
      {[] { auto p = Blocked("rozoriz_abnormal_owner_unconfirmed"); p.state = "Blocked"; return p; }, closed},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make().Validate().text(), c.message);
}

TEST(AbnormalRecoveryPlan, GatesAreWrittenEvenWhenAbsent) {
  AbnormalRecoveryPlan p = Blocked("rozoriz_abnormal_owner_unconfirmed");
  p.servicesStarted.reset();
  std::string text = *json::EncodeCompact(p);
  EXPECT_NE(text.find(R"("servicesStarted":null,"plcContacted":false)"), std::string::npos) << text;
  AbnormalRecoveryPlan back;
  // The null reads back without error as an unset flag, so the refusal comes from Validate and not
  // from the parser.
  ASSERT_TRUE(json::strictJSON(text, back).ok());
  EXPECT_EQ(back.Validate().text(), "explicit read-only abnormal recovery plan required");
}

}  // namespace
}  // namespace pexo::managerwire
