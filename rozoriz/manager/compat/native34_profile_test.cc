/*
 * Checks the reviewed Native34 profiles through their public functions: the text of the built-in
 * documents, the lookup by version, the strict and contract-only checks, the decoder's limits and
 * the growing word sets. Expected profiles come from one helper that repeats the contract values
 * as literals, so a changed value in the library shows up here as a mismatch. The contract and
 * decoder cases start from the good 0.47.30 profile or document and alter it, which ties a refusal
 * to that alteration. Where an error text is compared, it is compared in full, so rewording a
 * message breaks these tests.
 */
#include "rozoriz/manager/compat/native34_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace pexo::manager::compat {
namespace {

// The three refusals must stay distinct: a wrong field value, input that does not decode, and a
// sound contract from a Manager version that is not reviewed.
constexpr char kContract[] = "exact reviewed Native34 provider contract required";
constexpr char kDeclaration[] = "closed bounded Native34 provider declaration required";
constexpr char kUnreviewedSource[] = "exact reviewed Native34 source provider declaration required";

// The version is the one field that differs between reviewed profiles. It is not checked here, so
// a test can also build a profile for an unreviewed version such as 0.48.0.
Native34ProviderProfile Reviewed(std::string version) {
  Native34ProviderProfile p;
  p.formatVersion = 1;
  p.qualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
  p.managerVersion = std::move(version);
  p.rozorizVersion = "0.11.13";
  p.platform = "linux-amd64";
  p.backendProtocol = "3.11";
  p.managerProtocol = 1;
  p.nativeProtocol = 34;
  p.nativePresentationABI = 2;
  p.compiledPresentationABI = 1;
  p.managerFeatureCatalogVersion = 3;
  // The order of these words is part of the contract: swapping the first two is refused below.
  p.features = {"manager-native-state-compatibility-v1", "native-protocol-34-v1", "rozoriz-internal-composites-v1",
                "rozoriz-internal-indexed-arrays-v1"};
  return p;
}

// Each document must equal the encoded helper profile byte for byte, so key order and white space
// count as well as values. The size can be one number for all of them because reviewed versions
// such as 0.47.11 and 0.47.30 have the same length.
TEST(Native34ProfileTest, EveryBuiltInDocumentIsExactAndDecodes) {
  const auto& versions = ReviewedNative34ManagerVersions();
  // Stops the test on a wrong count; an empty list would otherwise let the loop pass without
  // checking anything.
  ASSERT_EQ(versions.size(), 17u);
  for (std::string_view v : versions) {
    SCOPED_TRACE(std::string(v));
    std::string_view doc = BuiltInNative34ProfileDocument(v);
    EXPECT_EQ(doc.size(), 558u);
    Result<std::string> expected = json::EncodeFile(Reviewed(std::string(v)));
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(doc, *expected);
    auto [profile, st] = DecodeNative34ProviderProfile(doc);
    EXPECT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(profile, Reviewed(std::string(v)));
  }
  // 13, 14 and 16 are gaps between the reviewed 0.47.11 and 0.47.30, and 31 lies past the end, so
  // a plain range test on the version would not do.
  for (const char* v : {"0.47.13", "0.47.14", "0.47.16", "0.47.31"}) {
    EXPECT_TRUE(BuiltInNative34ProfileDocument(v).empty()) << v;
  }
}

TEST(Native34ProfileTest, LookupTakesOnlyExactReviewedVersionText) {
  Result<Native34ProviderProfile> p = ReviewedNative34ProviderProfileForManagerVersion("0.47.30");
  ASSERT_TRUE(p.ok()) << p.status().text();
  EXPECT_EQ(*p, Reviewed("0.47.30"));
  // Near misses of 0.47.30: a prefix of it, added blanks, a leading zero and a trailing newline.
  // They fail only while the lookup compares the whole text without trimming or parsing it.
  for (const char* v : {"0.47.13", "0.47.31", "0.47.3", " 0.47.30", "0.47.30 ", "0.047.30", "", "0.47.30\n"}) {
    EXPECT_EQ(ReviewedNative34ProviderProfileForManagerVersion(v).status().text(),
              "unreviewed Native34 Manager version")
        << v;
  }
}

// Each case breaks one part of a good profile, so a field dropped from the contract check makes
// its own case fail.
TEST(Native34ProfileTest, ContractCheckRefusesEveryDeviation) {
  struct Case {
    const char* name;
    std::function<void(Native34ProviderProfile&)> change;
  };
  const Case cases[] = {
      {"format", [](auto& p) { p.formatVersion = 2; }},
      {"qualification", [](auto& p) { p.qualificationId += "x"; }},
      {"manager version form", [](auto& p) { p.managerVersion = "0.48"; }},
      {"rozoriz version", [](auto& p) { p.rozorizVersion = "0.11.14"; }},
      {"platform", [](auto& p) { p.platform = "windows-amd64"; }},
      {"backend protocol", [](auto& p) { p.backendProtocol = "3.12"; }},
      {"manager protocol", [](auto& p) { p.managerProtocol = 2; }},
      {"native protocol", [](auto& p) { p.nativeProtocol = 33; }},
      {"presentation ABI", [](auto& p) { p.nativePresentationABI = 1; }},
      {"compiled ABI", [](auto& p) { p.compiledPresentationABI = 2; }},
      {"catalog version", [](auto& p) { p.managerFeatureCatalogVersion = 2; }},
      {"features reordered", [](auto& p) { std::swap(p.features[0], p.features[1]); }},
      {"feature missing", [](auto& p) { p.features.pop_back(); }},
      {"feature extra", [](auto& p) { p.features.push_back("native-protocol-33-v1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case keeps earlier changes from adding up.
    Native34ProviderProfile p = Reviewed("0.47.30");
    c.change(p);
    EXPECT_EQ(p.validateContract().text(), kContract);
    EXPECT_FALSE(p.Validate().ok());
  }
  // A later, unreviewed Manager passes the contract but not the strict check.
  Native34ProviderProfile later = Reviewed("0.48.0");
  EXPECT_TRUE(later.validateContract().ok());
  EXPECT_EQ(later.Validate().text(), kUnreviewedSource);
  // The free function must agree with the member functions: kStrict refuses 0.48.0 with the same
  // text as Validate, and kContractOnly accepts it.
  EXPECT_EQ(CheckNative34Profile(later, ProfileCheck::kStrict).text(), kUnreviewedSource);
  EXPECT_TRUE(CheckNative34Profile(later, ProfileCheck::kContractOnly).ok());
}

TEST(Native34ProfileTest, DecoderIsClosedAndBounded) {
  const std::string doc(BuiltInNative34ProfileDocument("0.47.30"));
  std::string withExtra = doc;
  // Replacing zero characters inserts the extra key before "features", so the document stays valid
  // JSON and is refused for the unknown key alone.
  withExtra.replace(withExtra.find("\"features\""), 0, "\"extra\": 1,\n  ");
  // The 558 document bytes and 15826 blanks make exactly 16384, the largest accepted input.
  // Trailing blanks are allowed, so in the case with one more blank, 16385 bytes, the length alone
  // decides.
  std::string padded = doc + std::string(kMaxNative34ProfileBytes - doc.size(), ' ');
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"document", doc, nullptr},
      {"trailing blanks and newlines", doc + "  \n\n\t", nullptr},
      {"exactly 16 KiB", padded, nullptr},
      {"one byte more", padded + " ", kDeclaration},
      {"extra key", withExtra, kDeclaration},
      {"two objects", doc + doc, kDeclaration},
      {"trailing garbage", doc + "x", kDeclaration},
      {"array", "[" + doc + "]", kDeclaration},
      {"empty", "", kDeclaration},
      {"truncated", doc.substr(0, 100), kDeclaration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the status matters here; the profile half of the pair is checked after the loop.
    Status st = DecodeNative34ProviderProfile(c.input).second;
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
    }
  }
  // A well-formed profile that fails the strict check comes back decoded.
  std::string later = doc;
  // Both versions have seven characters, so the rest of the document keeps its bytes.
  later.replace(later.find("0.47.30"), 7, "0.48.00");
  auto [profile, st] = DecodeNative34ProviderProfile(later);
  EXPECT_EQ(st.text(), kUnreviewedSource);
  EXPECT_EQ(profile.managerVersion, "0.48.00");
  EXPECT_EQ(profile.nativeProtocol, 34);
}

TEST(Native34ProfileTest, OwnProviderExistsOnlyForLinuxAmd64) {
  std::optional<Native34ProviderProfile> linux = reviewedNative34ProviderForPlatform("linux", "amd64");
  ASSERT_TRUE(linux.has_value());
  EXPECT_EQ(*linux, Reviewed("0.47.30"));
  // Each refusal changes one half of the accepted pair, so both the system and the architecture
  // must be compared.
  EXPECT_FALSE(reviewedNative34ProviderForPlatform("windows", "amd64").has_value());
  EXPECT_FALSE(reviewedNative34ProviderForPlatform("linux", "arm64").has_value());
}

TEST(Native34ProfileTest, WordSetsGrowSortedInTheirOrder) {
  // The smallest set is spelled out in full; the larger ones are checked below by size, order,
  // marker word and by holding the set before them.
  EXPECT_EQ(Native34WidgetLayoutProjectFeatures(),
            (FeatureList{"manager-native-state-compatibility-v1", "native-builder-image-anchors-v1",
                         "native-protocol-34-v1", "native-runtime-personal-widget-layout-v1",
                         "rozoriz-internal-composites-v1", "rozoriz-internal-indexed-arrays-v1"}));
  // Listed from smallest to largest, since each set is compared with its predecessor. The word
  // beside a set is one it must contain.
  const std::pair<FeatureList, const char*> sets[] = {
      {Native34WidgetLayoutProjectFeatures(), nullptr},
      {Native34OperatorPresentationProjectFeatures(), "native-builder-auth-actions-v1"},
      {Native34VariableTreeProjectFeatures(), "native-variable-list-member-tree-v1"},
      {Native34ExtendedCapacityProjectFeatures(), "extended-native-capacity-v1"},
      {Native34TelemetryMonitoringProjectFeatures(), "native-telemetry-monitoring-v1"},
      {Native34RozorizVariablesProjectFeatures(), "native-runtime-variables-v1"},
  };
  // The second set adds four words to the first, and each later set adds one.
  const size_t sizes[] = {6, 10, 11, 12, 13, 14};
  for (size_t i = 0; i < std::size(sets); ++i) {
    const FeatureList& words = sets[i].first;
    EXPECT_EQ(words.size(), sizes[i]);
    // std::includes below needs both ranges sorted, so this is also its precondition.
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    EXPECT_TRUE(validateProjectFeatures(words).ok());
    // The first set has no predecessor, and its marker word is null.
    if (i == 0) continue;
    const FeatureList& prev = sets[i - 1].first;
    EXPECT_TRUE(std::includes(words.begin(), words.end(), prev.begin(), prev.end()));
    EXPECT_TRUE(HasFeature(words, sets[i].second));
  }
}

}  // namespace
}  // namespace pexo::manager::compat
