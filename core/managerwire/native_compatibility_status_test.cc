/*
 * Tests the step table and the status check built on it. The table-driven test starts each case
 * from the valid target 34 record of StateStep(), applies one edit and compares the exact error
 * text, where an empty text means the record is accepted. The length limit of the protocol list is
 * tested apart on the refresh step, because the target 34 step would refuse such a list for
 * another reason.
 */
#include "core/managerwire/native_compatibility_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// The baseline must stay valid by itself, or the refusal cases would no longer show that their
// edit caused the error.
NativeCompatibilityStatus StateStep() {
  NativeCompatibilityStatus s;
  s.feature = "manager-native-state-compatibility-v1";
  s.protocols = {31, 32, 33};
  s.targetProtocols = {31, 32, 33, 34};
  s.viewerRestartRequired = true;
  return s;
}

// Digest A serves twice, since the hashes are checked for form and need not differ. Consent comes
// before the target in the struct, the reverse of the parameters here.
ManagerNativeCompatibility Input(int64_t target, bool consent) {
  return ManagerNativeCompatibility{kDigestA, kDigestB, kDigestC, kDigestA, consent, target};
}

TEST(NativeCompatibilitySteps, FixedTable) {
  ASSERT_NE(NativeCompatibilityStepFor(0), nullptr);
  EXPECT_EQ(NativeCompatibilityStepFor(0)->feature, "manager-native-compatibility-refresh-v1");
  EXPECT_EQ(NativeCompatibilityStepFor(33)->targetProtocols, (std::vector<int64_t>{31, 32, 33}));
  EXPECT_EQ(NativeCompatibilityStepFor(33)->predecessors, (std::vector<std::vector<int64_t>>{{31}, {31, 32}}));
  EXPECT_EQ(NativeCompatibilityStepFor(32), nullptr);
  // Compares pointers, so both lookups must return the very same row, not just equal contents.
  EXPECT_EQ(NativeCompatibilityStepOf("manager-native-state-compatibility-v1"), NativeCompatibilityStepFor(34));
  EXPECT_TRUE(NativeCompatibilityPhase("recovery_starting"));
  EXPECT_FALSE(NativeCompatibilityPhase("done"));
  // A valid phase need not be a finished one; "recovery_required" still counts as open.
  EXPECT_FALSE(NativeCompatibilityFinished("recovery_required"));
}

TEST(NativeCompatibilityStatus, Validation) {
  const std::string native34 = "native34 compatibility requires the exact enrolled33 predecessor policy";
  struct Case {
    std::string name;
    std::function<void(NativeCompatibilityStatus&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"review of the state step", [](auto& s) { s.review = Input(34, false); }, ""},
      {"review from [31, 32]",
       [](auto& s) {
         // The review itself is well formed, but the predecessor rule for target 34 runs earlier,
         // so its message wins over the review error.
         s.review = Input(34, false);
         s.protocols = {31, 32};
       },
       native34},
      {"the unavailable form",
       [](auto& s) {
         s.protocols = {31, 32};
         // The error text is what makes this short list acceptable; the next case drops it and is
         // refused.
         s.error = "Complete the explicitly reviewed native33 compatibility migration before native34";
       },
       ""},
      {"unavailable without a reason", [](auto& s) { s.protocols = {31, 32}; }, native34},
      {"review with consent", [](auto& s) { s.review = Input(34, true); }, "invalid native compatibility review"},
      {"review of another step", [](auto& s) { s.review = Input(33, false); }, "invalid native compatibility review"},
      {"unknown feature", [](auto& s) { s.feature = "manager-native-v9"; }, "invalid native compatibility feature"},
      {"numeric step with the state list",
       [](auto& s) { s.feature = "manager-native-numeric-compatibility-v1"; }, "invalid native compatibility status"},
      {"pending id without input", [](auto& s) { s.pendingRequestId = kUuidA; },
       "invalid native compatibility recovery input"},
      {"pending input without id", [](auto& s) { s.pendingInput = Input(34, true); },
       "invalid native compatibility recovery input"},
      {"pending change",
       [](auto& s) {
         s.pendingRequestId = kUuidA;
         s.pendingInput = Input(34, true);
         // The receipt may carry the same id as the pending change; no rule asks for them to
         // differ.
         s.requestId = kUuidA;
         s.phase = "stopping";
       },
       ""},
      {"bad receipt id", [](auto& s) { s.requestId = "nope"; }, "invalid native compatibility receipt UUID"},
      {"bad phase", [](auto& s) { s.phase = "done"; }, "invalid native compatibility phase"},
      {"4000-byte error", [](auto& s) { s.error = std::string(4000, 'x'); }, ""},
      {"4001-byte error", [](auto& s) { s.error = std::string(4001, 'x'); }, "invalid native compatibility status"},
  };
  for (const Case& c : cases) {
    NativeCompatibilityStatus s = StateStep();
    c.edit(s);
    EXPECT_EQ(s.Validate().text(), c.error) << c.name;
  }
  // Sixteen protocols fit, seventeen do not (the refresh step has no
  // predecessor rule on its list).
  NativeCompatibilityStatus refresh;
  refresh.feature = "manager-native-compatibility-refresh-v1";
  refresh.targetProtocols = {31, 32};
  // Sixteen copies of 31 are accepted because only the length is limited and repeats are not
  // refused.
  refresh.protocols = std::vector<int64_t>(16, 31);
  EXPECT_TRUE(refresh.Validate().ok());
  refresh.protocols.push_back(31);
  EXPECT_EQ(refresh.Validate().text(), "invalid native compatibility status");
}

}  // namespace
}  // namespace pexo::managerwire
