/*
 * Checks the retained records in two stages. The decode tests build one valid JSON text per record
 * kind, change a few characters of it and compare the exact error text, so each case shows one
 * rule. The scan tests put files into the state directory of an emulated host and check that the
 * conversion's feature scan refuses while a file is there and passes again once it is deleted. The
 * order inside those tests matters, since every scan sees whatever files the earlier steps left
 * behind.
 */
#include "rozoriz/manager/original/retained_records.h"

#include <gtest/gtest.h>

#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/original/conversion_features.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/original/original_source.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::original {
namespace {

// 64 lower-case hex digits, the length of a SHA-256 in hex. It fills each digest member of both
// records, because the decoders get only the record's bytes and no content to hash.
constexpr char kHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The id the decoders are asked for. It is repeated literally in the JSON below, as
// legacyRequestId in one record and as both ids in the other, so a change here must be made there
// too.
constexpr char kId[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Applies the changes in order, each to the result of the one before, and replaces only the first
// match. A pattern therefore carries enough neighbouring text to reach the intended occurrence.
std::string Replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& change) {
  for (const auto& [from, to] : change) {
    size_t at = text.find(from);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A pattern that no
    // longer matches fails the test here, instead of letting an unchanged record pass as a changed
    // one.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The three UUIDs differ in their first digit (0f, 1f, 2f), so the selection, the capture and the
// reference cannot be mistaken for each other in a failed comparison.
std::string Cutover(const std::vector<std::pair<std::string, std::string>>& change = {}) {
  const std::string h = kHex;
  return Replaced(
      R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a",)"
      R"("selection":{"legacyRequestId":"0f0e0d0c-0b0a-4908-8706-050403020100","releaseName":"b2-1"},)"
      R"("captureId":"1f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("reference":{"formatVersion":1,"projectId":"plant-1","profileId":"line.a",)"
      R"("id":"2f0e0d0c-0b0a-4908-8706-050403020100","buildId":"orig-7","protocolVersion":"1.4","bytes":4096,"sha256":")" +
          h + R"("},"source":{"buildId":"orig-7","legacyPolicySha256":")" + h + R"(","sourcePolicySha256":")" + h +
          R"(","capturePolicySha256":")" + h + R"("},"buildId":"b2","manifestSha256":")" + h +
          R"(","preparedAt":"2026-03-01T10:00:00Z"})",
      change);
}

// Project, profile and id occur twice, first in the record and then in its report. A change meant
// for the report has to start its pattern at "report", or it would hit the outer record.
std::string Inspection(const std::vector<std::pair<std::string, std::string>>& change = {}) {
  const std::string h = kHex;
  return Replaced(
      R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a","id":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("policySha256":")" +
          h + R"(","sourceSha256":")" + h + R"(","beforeEnvironmentSha256":")" + h +
          R"(","targetEnvironmentSha256":")" + h +
          R"(","report":{"projectId":"plant-1","profileId":"line.a","id":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
          R"("phase":"inspected","authAligned":false,"schema":{"tables":25,"schemaSha256":")" +
          h + R"("},"pki":{"sourceSha256":")" + h + R"(","certificateSha256":")" + h +
          R"(","applicationUri":"","trustedCount":0,"issuerCount":0},"observedAt":"2026-03-01T10:00:00Z"},)"
          R"("authAdopted":false})",
      change);
}

// Holds the same project and profile as the JSON texts, so a scope error in a case comes from that
// case's change.
config::Config Enrollment() {
  config::Config c;
  c.projectId = "plant-1";
  c.profileId = "line.a";
  return c;
}

TEST(RetainedRecordDecode, PreparationRecordRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> change;
    // Empty means the record must decode; otherwise this is the complete error text.
    std::string_view want;
  };
  // The two size cases sit on either side of the limit, 35433480192 and 35433480193. The pattern
  // with "id" directly after the profile reaches the reference, because the record's own profileId
  // is followed by "selection".
  const std::vector<Case> cases = {
      {"valid", {}, ""},
      {"largest backup", {{"\"bytes\":4096", "\"bytes\":35433480192"}}, ""},
      {"backup one byte over", {{"\"bytes\":4096", "\"bytes\":35433480193"}}, kCutoverScope},
      {"selection names another request", {{"\"legacyRequestId\":\"0f0e", "\"legacyRequestId\":\"0f0f"}}, kCutoverScope},
      {"selection in upper case", {{"\"legacyRequestId\":\"0f0e0d0c", "\"legacyRequestId\":\"0F0E0D0C"}},
       kCutoverScope},
      {"source of another build", {{"\"source\":{\"buildId\":\"orig-7\"", "\"source\":{\"buildId\":\"orig-8\""}},
       kCutoverScope},
      {"reference of another project", {{"\"profileId\":\"line.a\",\"id\"", "\"profileId\":\"line.b\",\"id\""}},
       kCutoverScope},
      {"empty protocol", {{"\"protocolVersion\":\"1.4\"", "\"protocolVersion\":\"\""}}, kCutoverScope},
      {"zero instant", {{"2026-03-01T10:00:00Z", "0001-01-01T00:00:00Z"}}, kCutoverTimestamp},
      {"not a time", {{"2026-03-01T10:00:00Z", "yesterday"}}, kCutoverTimestamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeOriginalCutover(Cutover(c.change), kId, Enrollment());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().text();
    } else {
      EXPECT_EQ(r.status().text(), c.want);
    }
  }
}

TEST(RetainedRecordDecode, SourceInspectionRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> change;
    std::string_view want;
  };
  // The aligned case has to change phase, authAligned and authAdopted together to stay valid. The
  // cases that change only the phase or only authAdopted show that the three must agree.
  const std::vector<Case> cases = {
      {"valid", {}, ""},
      {"zero instant is a time", {{"2026-03-01T10:00:00Z", "0001-01-01T00:00:00Z"}}, ""},
      {"aligned", {{"\"phase\":\"inspected\",\"authAligned\":false", "\"phase\":\"auth-aligned\",\"authAligned\":true"},
                   {"\"authAdopted\":false", "\"authAdopted\":true"}}, ""},
      {"24 tables", {{"\"tables\":25", "\"tables\":24"}}, kInspectionScope},
      {"aligned phase, not aligned", {{"\"phase\":\"inspected\"", "\"phase\":\"auth-aligned\""}}, kInspectionScope},
      {"adopted while inspected", {{"\"authAdopted\":false", "\"authAdopted\":true"}}, kInspectionScope},
      {"report of another id", {{"\"report\":{\"projectId\":\"plant-1\",\"profileId\":\"line.a\",\"id\":\"0f0e",
                                 "\"report\":{\"projectId\":\"plant-1\",\"profileId\":\"line.a\",\"id\":\"0f0f"}},
       kInspectionScope},
      {"not a time", {{"2026-03-01T10:00:00Z", "2026-03-01"}}, kInspectionTimestamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSourceInspection(Inspection(c.change), kId, Enrollment());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().text();
    } else {
      EXPECT_EQ(r.status().text(), c.want);
    }
  }
}

// The conversion's share of the feature scan on an emulated host.
class ConversionScanTest : public ::testing::Test {
 protected:
  std::string Data(std::string_view name) const { return winpath::Join(config::StateDataDir(config_), name); }
  Result<compat::FeatureList> Scan() { return conversionProjectFeatures(ctx_, config_, {}); }

  // Members are built in declaration order, so the emulated host exists before PreparedConfig()
  // runs and is destroyed after the config and context. Keep it first.
  win::testing::TempHost host_;
  config::Config config_ = state::testing::PreparedConfig();
  const Context ctx_ = Context::Background();
};

TEST_F(ConversionScanTest, EachRetainedRecordBlocksTheScanUntilItIsRemoved) {
  // The empty list on a fresh state is the baseline: without it, a refusal below could come from
  // the fixture and not from the file just written.
  auto clean = Scan();
  ASSERT_TRUE(clean.ok()) << clean.status().text();
  EXPECT_TRUE(clean->empty());
  const std::string id = kId;
  struct Case {
    std::string file;
    std::string bytes;
    std::string want;
  };
  // A complete record is refused with the same text as an empty object under the same prefix, so a
  // well-formed record does not clear the scan.
  const std::vector<Case> cases = {
      {"original-cutover-" + id + ".json", Cutover(), std::string(kCutoverUnverified)},
      {"original-cutover-.json", "{}", std::string(kCutoverUnverified)},
      {"legacy-source-inspection-" + id + ".json", Inspection(), std::string(kInspectionUnverified)},
      {"legacy-cutover.json", "{}", std::string(kMigrationFileAbsolute)},
      {"initial-migration.json", "{}", "owner-only migration journal required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    state::testing::WriteFile(Data(c.file), c.bytes);
    EXPECT_EQ(Scan().status().text(), c.want);
    // ASSERT, because a file left behind would also block the scans of the following cases and
    // blur their results.
    ASSERT_TRUE(win::DeleteFile(Data(c.file)).ok());
    auto again = Scan();
    ASSERT_TRUE(again.ok()) << again.status().text();
  }
  // A readable record still refuses on its own protection: no Windows file
  // is owner-only.
  state::testing::WriteFile(Data("original-cutover-" + id + ".json"), Cutover());
  EXPECT_EQ(loadOriginalCutover(kId, config_).status().text(), kCutoverProtected);
  // The record written above is still there, so this refusal comes from the id alone.
  EXPECT_EQ(loadOriginalCutover("not-a-uuid", config_).status().text(), kCutoverIdRequired);
  // The loop wrote an inspection record under this id and deleted it again, so absence is expected
  // here and must be a success without a value.
  auto absent = loadSourceInspection(kId, config_);
  ASSERT_TRUE(absent.ok()) << absent.status().text();
  EXPECT_FALSE(absent->has_value());
}

// Runs one unchanged file through both platforms: "{}" is ignored under windows-amd64 and refused
// under linux-amd64. The last scan, still on Linux but without the file, shows that the platform
// alone does not cause the refusal.
TEST_F(ConversionScanTest, AnEnrollmentIsReadOnlyForLinuxPlatforms) {
  const std::string enrollment = winpath::Join({config_.stateRoot, "config", "original-source.json"});
  ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(enrollment), 0700).ok());
  state::testing::WriteFile(enrollment, "{}");
  config_.platform = "windows-amd64";
  auto windows = Scan();
  ASSERT_TRUE(windows.ok()) << windows.status().text();
  config_.platform = "linux-amd64";
  EXPECT_EQ(Scan().status().text(), kEnrollmentProtected);
  ASSERT_TRUE(win::DeleteFile(enrollment).ok());
  auto clean = Scan();
  ASSERT_TRUE(clean.ok()) << clean.status().text();
}

}  // namespace
}  // namespace pexo::manager::original
