/*
 * Exercises the handover report's consistency rules, its permitted actions and its binding to the
 * reviewed identity. Request and Fresh build a matching pair, so an unedited report validates.
 * Table rows then edit a fresh report and name the exact error text, with an empty text standing
 * for success. Because validation stops at the first failure, the expected text also shows which
 * check refused the report.
 */
#include "core/managerwire/handover_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// These stand for the reviewed identity that is passed to the checks separately from the report.
const std::string kProject = "plant-a";
const std::string kProfile = "line.1";

// Builds a request that passes ManagerHandover::Validate for whichever supported action is given,
// so a refusal in these tests comes from the report or the action rules.
ManagerHandover Request(std::string action) {
  // The initializers follow the member order of ManagerHandover; reordering the string members
  // there would silently shift these values.
  ManagerHandover h{std::move(action), kUuidA, "build-7-0123456789abcdef", "build-7", kDigestB, "", ""};
  // "status" may not name a prior state, while the other actions keep the digest that Fresh
  // reports.
  if (h.action == "status") h.expectedStateSha256 = "";
  // Only "stop" and "resume" may carry a user. The password stays empty, which the shared rules
  // allow.
  if (h.NeedsRozorizAuth()) h.rozorizUser = "admin";
  return h;
}

// A fresh report: both sides inactive.
HandoverStatus Fresh() {
  // The identity fields repeat the values used in Request, and stateSha256 equals its expected
  // digest. Changing one side alone would make unrelated rows fail.
  HandoverStatus s;
  s.formatVersion = 1;
  s.projectId = kProject;
  s.profileId = kProfile;
  s.legacyRequestId = kUuidA;
  s.releaseName = "build-7-0123456789abcdef";
  s.buildId = "build-7";
  s.stateSha256 = kDigestB;
  s.legacy.phase = "inactive";
  s.migration.phase = "inactive";
  return s;
}

// The earlier owner stopped with every proof.
void Stopped(HandoverStatus& s) {
  // The candidate check is set too, because a migration in progress needs it along with the
  // stopped owner.
  s.candidateChecked = true;
  // The id must equal the request's legacyRequestId; the three flags are commandsReleased,
  // sessionsClosed and stopped.
  s.legacy = {"stopped", kUuidA, true, true, true};
}

TEST(HandoverStatus, Consistency) {
  struct Case {
    std::string name;
    std::function<void(HandoverStatus&)> edit;
    std::string error;
  };
  // Rows follow the order of the checks: identity, legacy side, migration side, then the two
  // together. The "drained" row has a valid legacy half and fails only because one of its paired
  // flags is missing.
  const std::vector<Case> cases = {
      {"fresh", [](HandoverStatus&) {}, ""},
      {"other profile", [](HandoverStatus& s) { s.profileId = "line.2"; },
       "initial handover status differs from reviewed project/candidate"},
      {"other build", [](HandoverStatus& s) { s.buildId = "build-8"; },
       "initial handover status differs from reviewed project/candidate"},
      {"format 2", [](HandoverStatus& s) { s.formatVersion = 2; },
       "initial handover status differs from reviewed project/candidate"},
      {"unknown legacy phase", [](HandoverStatus& s) { s.legacy.phase = "paused"; }, "unknown legacy handover phase"},
      {"inactive with a request", [](HandoverStatus& s) { s.legacy.requestId = kUuidA; },
       "inactive legacy state contains authority"},
      {"stopped phase without stopped", [](HandoverStatus& s) { s.legacy = {"stopped", kUuidA, true, true, false}; },
       "legacy handover proof inconsistent"},
      {"stopped with sessions open", [](HandoverStatus& s) { s.legacy = {"stopped", kUuidA, true, false, true}; },
       "legacy handover proof inconsistent"},
      {"another legacy request", [](HandoverStatus& s) { s.legacy = {"drained", kUuidB, true, true, false}; },
       "legacy handover proof inconsistent"},
      {"drained with commands released alone",
       [](HandoverStatus& s) { s.legacy = {"drained", kUuidA, true, false, false}; },
       "migration requires a checked candidate and recorded original owner shutdown"},
      {"unknown migration phase", [](HandoverStatus& s) { s.migration.phase = "copying"; },
       "unknown initial migration phase"},
      {"inactive migration with an id", [](HandoverStatus& s) { s.migration.id = kUuidB; },
       "inactive migration contains imported state"},
      {"capturing with a snapshot",
       [](HandoverStatus& s) {
         // With the owner properly stopped, the premature snapshot id is the only defect left.
         Stopped(s);
         s.migration = {"capturing", kUuidB, kUuidB, "", false};
       },
       "unfinished migration contains installed state"},
      {"complete without the copy",
       [](HandoverStatus& s) {
         Stopped(s);
         // Id, snapshot and digest are all well formed, so the missing copy confirmation alone
         // causes the refusal.
         s.migration = {"complete", kUuidB, kUuidB, kDigestC, false};
       },
       "verified migration snapshot/copy required"},
      {"prepared before the owner stopped", [](HandoverStatus& s) { s.migration = {"prepared", kUuidB, kUuidB, kDigestC, false}; },
       "migration requires a checked candidate and recorded original owner shutdown"},
      {"prepared after the stop",
       [](HandoverStatus& s) {
         // The same migration values fail in the row above without this call, which isolates the
         // shutdown requirement. The unconfirmed copy is acceptable while the phase is "prepared".
         Stopped(s);
         s.migration = {"prepared", kUuidB, kUuidB, kDigestC, false};
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new report for each row keeps one edit from leaking into the next.
    HandoverStatus s = Fresh();
    c.edit(s);
    // Validate does not compare state digests, so a status request serves for every row.
    EXPECT_EQ(s.Validate(kProject, kProfile, Request("status")).text(), c.error) << c.name;
  }
}

TEST(HandoverStatus, ActionsTheReviewedStatePermits) {
  // Shared by the rows where the report is consistent and current but the phase rules say no.
  const std::string refused = "initial handover action is not permitted in the reviewed state";
  struct Case {
    std::string name;
    std::function<void(HandoverStatus&)> edit;
    std::string action;
    std::string error;
  };
  // Neighbouring rows differ in one condition, such as the candidate check before "stop". In the
  // stale row the other digest is well formed and the action would be allowed on a fresh state, so
  // only the digest comparison can refuse it.
  const std::vector<Case> cases = {
      {"status always", [](HandoverStatus&) {}, "status", ""},
      {"check a fresh candidate", [](HandoverStatus&) {}, "check-candidate", ""},
      {"stop before the check", [](HandoverStatus&) {}, "stop", refused},
      {"stop after the check", [](HandoverStatus& s) { s.candidateChecked = true; }, "stop", ""},
      {"prepare after the stop", Stopped, "prepare-data", ""},
      {"install before the copy",
       [](HandoverStatus& s) {
         // Consistent as a report, since "prepared" does not need the copy, yet not enough to
         // install.
         Stopped(s);
         s.migration = {"prepared", kUuidB, kUuidB, kDigestC, false};
       },
       "install-data", refused},
      {"install after the copy",
       [](HandoverStatus& s) {
         Stopped(s);
         // Only the last flag, copyConfirmed, differs from the row before, and it turns the
         // refusal into permission.
         s.migration = {"prepared", kUuidB, kUuidB, kDigestC, true};
       },
       "install-data", ""},
      {"abort while capturing",
       [](HandoverStatus& s) {
         Stopped(s);
         // "capturing" requires empty snapshot fields; the migration id alone makes it valid and
         // open to abort.
         s.migration = {"capturing", kUuidB, "", "", false};
       },
       "abort-data", ""},
      {"complete the stop", Stopped, "complete-stop", ""},
      {"resume a stopped owner", Stopped, "resume", ""},
      {"resume a restored owner", [](HandoverStatus& s) { s.legacy = {"restored", kUuidA, false, false, false}; },
       "resume", refused},
      {"a stale state", [](HandoverStatus& s) { s.stateSha256 = kDigestC; }, "check-candidate",
       "initial handover state changed; inspect before another action"},
  };
  for (const Case& c : cases) {
    HandoverStatus s = Fresh();
    c.edit(s);
    // CheckAction validates first, so an inconsistent edit would show up as a different error
    // text.
    EXPECT_EQ(s.CheckAction(kProject, kProfile, Request(c.action)).text(), c.error) << c.name;
  }
}

// A status of another project that is consistent in itself permits nothing
// for the reviewed one.
TEST(HandoverStatus, TheActionCheckJudgesTheReviewedIdentity) {
  HandoverStatus foreign = Fresh();
  foreign.projectId = "plant-b";
  // Establishes that the report is sound under its own project, so the next refusal can only come
  // from the reviewed identity.
  ASSERT_TRUE(foreign.Validate("plant-b", kProfile, Request("check-candidate")).ok());
  EXPECT_EQ(foreign.CheckAction(kProject, kProfile, Request("check-candidate")).text(),
            "initial handover status differs from reviewed project/candidate");
  // The counterpart: the same request is allowed once the report belongs to the reviewed project.
  EXPECT_TRUE(Fresh().CheckAction(kProject, kProfile, Request("check-candidate")).ok());
}

}  // namespace
}  // namespace pexo::managerwire
