/*
 * Checks the two entry points of a service refresh: decodeServiceRefresh, which holds a stored
 * journal against the enrollment, and RefreshService, which answers every call made here with an
 * error. The journal cases start from one valid journal, edit it, encode it as a file would be and
 * compare the text of the refusal.
 */
#include "rozoriz/manager/software/service_refresh.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software {
namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a journal that decodes without error for this enrollment, so that a refusal in a case
// comes from that case's edit. A new rule in the decoder has to be met here too, or the "in scope"
// case fails.
ServiceRefreshState Journal(const config::Config& c) {
  ServiceRefreshState j;
  j.formatVersion = 1;
  j.projectId = c.projectId;
  j.profileId = c.profileId;
  j.requestId = kUuid;
  j.before.data = "[Unit]\nold\n";
  j.after.data = "[Unit]\nnew\n";
  j.candidate = testing::SampleSoftwareRelease("1.2.0", 'a');
  j.input.expectedBinarySha256 = j.candidate.sha256;
  // Both digests are computed from the texts set above, which is why changing before.data alone
  // makes the journal invalid.
  j.input.expectedUnitSha256 = bootstrapSHA(j.before.data);
  j.input.expectedTemplateSha256 = bootstrapSHA(j.after.data);
  j.health = {c.projectId, c.profileId, "1.2.0", j.candidate.sha256, "inactive", ""};
  j.phase = "publishing";
  j.updatedAt = "2026-12-17T03:00:00.5Z";
  return j;
}

TEST(ServiceRefreshTest, JournalChecks) {
  const config::Config c = testing::SampleEnrollment("development");
  struct Case {
    std::string name;
    std::function<void(ServiceRefreshState&)> edit;
    std::string error;
  };
  const std::string scope(kInvalidServiceJournal);
  const std::vector<Case> cases = {
      {"in scope", [](ServiceRefreshState&) {}, ""},
      {"another profile", [](ServiceRefreshState& j) { j.profileId = "line-b"; }, scope},
      {"unit edited after review", [](ServiceRefreshState& j) { j.before.data = "[Unit]\nedited\n"; }, scope},
      {"empty template",
       [](ServiceRefreshState& j) {
         j.after.data.clear();
         // The digest is recomputed for the empty text, so the refusal is for the emptiness and
         // not for a digest that no longer matches.
         j.input.expectedTemplateSha256 = bootstrapSHA("");
       },
       scope},
      {"an active Manager", [](ServiceRefreshState& j) { j.health.state = "active"; }, scope},
      {"host control without its enrollment",
       [](ServiceRefreshState& j) {
         // The two extra digests are well formed, which leaves the absent enrollment as the reason
         // for the refusal.
         j.input.enableHostControl = true;
         j.input.expectedConfigSha256 = std::string(64, 'c');
         j.input.expectedPrivateSha256 = std::string(64, 'd');
       },
       std::string(kServiceEnrollmentMismatch)},
      {"a host-control change",
       [](ServiceRefreshState& j) {
         j.input.enableHostControl = true;
         j.input.expectedConfigSha256 = std::string(64, 'c');
         j.input.expectedPrivateSha256 = std::string(64, 'd');
         // Now an enrollment is present and repeats the expected private digest, so the journal
         // gets past the mismatch above and is refused with a different text.
         j.enrollment = HostControlServiceChange{{"{}"}, {"{}"}, std::string(64, 'd')};
       },
       std::string(kInvalidServiceEnrollment)},
      {"no time", [](ServiceRefreshState& j) { j.updatedAt = "yesterday"; }, std::string(kServiceTimestamp)},
      {"unknown phase", [](ServiceRefreshState& j) { j.phase = "done"; }, std::string(kUnknownServicePhase)},
  };
  for (const Case& k : cases) {
    // A fresh journal for each case keeps one edit from leaking into the next.
    ServiceRefreshState j = Journal(c);
    k.edit(j);
    Result<ServiceRefreshState> got = decodeServiceRefresh(json::EncodeFile(j).value(), c);
    EXPECT_EQ(got.ok() ? "" : got.status().text(), k.error) << k.name;
  }
}

TEST(ServiceRefreshTest, EveryRefreshIsRefusedOnThisHost) {
  managerwire::ManagerServiceRefresh input{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), false,
                                           "", ""};
  // A malformed request id and, below, a malformed digest give the same text; only well-formed
  // requests reach the refusal by the fixed controller, with either value of the second argument.
  EXPECT_EQ(RefreshService("nope", false, input).text(), kServiceRequestRequired);
  managerwire::ManagerServiceRefresh bad = input;
  bad.expectedUnitSha256 = "x";
  EXPECT_EQ(RefreshService(kUuid, true, bad).text(), kServiceRequestRequired);
  EXPECT_EQ(RefreshService(kUuid, false, input).text(), kFixedServiceController);
  EXPECT_EQ(RefreshService(kUuid, true, input).text(), kFixedServiceController);
}

}  // namespace
}  // namespace pexo::manager::software
