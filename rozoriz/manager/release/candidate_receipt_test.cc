/*
 * Covers the receipt rules in three layers: decoding bytes, loading from the data directory, and
 * the production requirement. The fixture prepares a device layout and a release, and Good builds
 * a receipt that fits both, so each test starts from something valid and breaks one thing. On this
 * platform a stored receipt is refused for its file mode, so acceptance is tested through the
 * decoder only. Tests that need another mode or another path rule set it themselves.
 */
#include "rozoriz/manager/release/candidate_receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/fake_services.h"

namespace pexo::manager::release {
namespace {

constexpr char kOp[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sixty-four lower-case hex digits, the digest form the decoder accepts; the cases below vary its
// length and letter case.
const std::string kDigest(64, 'a');

Status trustAll(std::string_view, bool) { return Status(); }

class CandidateReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    release_ = testing::FakeRelease("build-7-0123456789abcdef");
  }

  // Takes its scope from config_ and release_, so it stays valid if the fake values change.
  candidateCheckReceipt Good() const {
    candidateCheckReceipt r;
    r.formatVersion = 1;
    r.projectId = config_.projectId;
    r.profileId = config_.profileId;
    r.requestId = kOp;
    r.releaseName = release_.name;
    r.buildId = release_.manifest.buildId;
    r.manifestSha256 = release_.manifestSha256;
    r.reportSha256 = kDigest;
    // Nine fractional digits and a numeric offset are both accepted; the table below shows that a
    // tenth digit is not.
    r.checkedAt = "2026-12-14T10:00:00.123456789+01:00";
    return r;
  }

  // Uses mode 0600, so a refusal for protection is not caused by the mode the test asked for.
  void Write(std::string_view bytes) {
    ASSERT_TRUE(config::atomicWriteDurable(CandidateReceiptPath(kOp, config_), bytes, 0600).ok());
  }

  win::testing::TempHost host_;
  config::Config config_;
  format::Release release_;
};

TEST_F(CandidateReceiptTest, DecodingKeepsTheReceiptInScope) {
  const std::string scope(kCandidateScopeInvalid), time(kCandidateTimeInvalid);
  struct Case {
    const char* what;
    std::function<void(candidateCheckReceipt&)> change;
    std::string error;  // empty: accepted
  };
  // Each row changes one field of a good receipt, so the expected error can be traced to one rule.
  const std::vector<Case> cases = {
      {"as written", [](candidateCheckReceipt&) {}, ""},
      {"UTC without a fraction", [](candidateCheckReceipt& r) { r.checkedAt = "2026-12-14T10:00:00Z"; }, ""},
      {"original read-back", [](candidateCheckReceipt& r) { r.originalReadback = true; }, ""},
      {"format 2", [](candidateCheckReceipt& r) { r.formatVersion = 2; }, scope},
      {"another project", [](candidateCheckReceipt& r) { r.projectId = "plant-2"; }, scope},
      {"another profile", [](candidateCheckReceipt& r) { r.profileId = "line.b"; }, scope},
      {"request id in upper case",
       [](candidateCheckReceipt& r) { r.requestId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, scope},
      {"release name outside the pattern", [](candidateCheckReceipt& r) { r.releaseName = "-x"; }, scope},
      {"empty build id", [](candidateCheckReceipt& r) { r.buildId = ""; }, scope},
      {"upper-case manifest digest", [](candidateCheckReceipt& r) { r.manifestSha256 = std::string(64, 'A'); }, scope},
      {"short report digest", [](candidateCheckReceipt& r) { r.reportSha256 = std::string(63, 'a'); }, scope},
      {"time without a zone", [](candidateCheckReceipt& r) { r.checkedAt = "2026-12-14T10:00:00"; }, time},
      {"ten fractional digits", [](candidateCheckReceipt& r) { r.checkedAt = "2026-12-14T10:00:00.1234567890Z"; },
       time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    candidateCheckReceipt r = Good();
    c.change(r);
    // Goes through real JSON rather than the struct, so field names and the decoder are tested
    // together.
    Result<candidateCheckReceipt> decoded = decodeCandidateReceipt(*json::EncodeIndented(r), kOp, config_);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.status().text();
      // The field is left out of the JSON when false, so the first rows check that its absence
      // reads back as false.
      EXPECT_EQ(decoded->originalReadback, r.originalReadback);
    } else {
      EXPECT_EQ(decoded.status().text(), c.error);
    }
  }
  // Strict: an unknown member, a repeated member and trailing content.
  std::string text = *json::EncodeCompact(Good());
  // Dropping the last character removes the closing brace, so a member can be appended before
  // closing again. This relies on the compact form ending exactly in that brace. The third text
  // keeps the receipt whole and adds a second value after it.
  for (const std::string& bad : {text.substr(0, text.size() - 1) + ",\"extra\":1}",
                                 text.substr(0, text.size() - 1) + ",\"formatVersion\":1}", text + " {}"}) {
    EXPECT_EQ(decodeCandidateReceipt(bad, kOp, config_).status().text(), scope) << bad;
  }
}

TEST_F(CandidateReceiptTest, LoadingFromTheDataDirectory) {
  EXPECT_EQ(loadCandidateReceipt("not-a-uuid", config_, trustAll).status().text(), kCandidateUuidRequired);
  Result<std::optional<candidateCheckReceipt>> none = loadCandidateReceipt(kOp, config_, trustAll);
  // A missing receipt is a success holding nothing, not an error; requireCandidateReceipt decides
  // whether that is acceptable.
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  // The path rule judges the data directory first.
  auto refuse = [](std::string_view, bool) -> Status { return Error("untrusted"); };
  // No receipt has been written yet, so the refusal can only come from the check on the directory.
  EXPECT_EQ(loadCandidateReceipt(kOp, config_, refuse).status().text(), "untrusted");

  // Windows reports every file readable by all: a receipt present never passes.
  Write(*json::EncodeIndented(Good()));
  EXPECT_EQ(loadCandidateReceipt(kOp, config_, trustAll).status().text(), kCandidateUnprotected);

  // At 16385 bytes this is one over the limit. The bounded read fails before the mode test, so the
  // error differs from the one above.
  Write(std::string(kCandidateReceiptLimit + 1, ' '));
  Status big = loadCandidateReceipt(kOp, config_, trustAll).status();
  EXPECT_NE(big.text().find("regular bounded file required"), std::string::npos) << big.text();
}

TEST_F(CandidateReceiptTest, InitialMigrationNeedsTheReceiptOnlyInProduction) {
  // Development reads nothing, not even the operation id.
  EXPECT_TRUE(requireCandidateReceipt("not-a-uuid", config_, release_, trustAll).ok());

  config_.mode = "production";
  // Nothing is on disk yet, so the loader's empty result is turned into the requirement error.
  EXPECT_EQ(requireCandidateReceipt(kOp, config_, release_, trustAll).text(), kCandidateReceiptRequired);
  // The loader's own error comes through instead of the general requirement text.
  EXPECT_EQ(requireCandidateReceipt("nope", config_, release_, trustAll).text(), kCandidateUuidRequired);
  Write(*json::EncodeIndented(Good()));
  // The receipt matches the release in full and is still refused, because the loader stops at the
  // file mode before comparing anything.
  EXPECT_EQ(requireCandidateReceipt(kOp, config_, release_, trustAll).text(), kCandidateUnprotected);
}

}  // namespace
}  // namespace pexo::manager::release
