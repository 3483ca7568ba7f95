/*
 * Tests that feature catalogs are built, validated and matched against contracts by exact rules.
 * Helpers make a catalog that passes, then a test spoils one thing and compares the error text,
 * which shows the rule that refused it. The list, validation and gate tests work on values in
 * memory; the CatalogBuildTest fixture writes a fake executable in a temporary host and runs the
 * real hashing on it. The observer callback runs between two reads, which lets a test change the
 * file or cancel at a known moment.
 */
#include "rozoriz/manager/compat/feature_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::compat {
namespace {

const std::string kDigest(64, 'a');
const std::string kLegacy(64, 'b');

// Keeps the order of what remains, so a sorted list stays sorted. Words in drop that the list
// lacks are ignored.
FeatureList Without(FeatureList list, const FeatureList& drop) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& w) { return HasFeature(drop, w); }),
             list.end());
  return list;
}

// Adds just the words that are absent and sorts again, so the result still meets the sorted rule.
// It cannot add a duplicate; the test that wants one inserts it directly.
FeatureList With(FeatureList list, const FeatureList& add) {
  for (const std::string& w : add) {
    if (!HasFeature(list, w)) list.push_back(w);
  }
  std::sort(list.begin(), list.end());
  return list;
}

// A version 3 catalog without a provider profile, to be validated against kDigest. kLegacy is a
// made-up value that still passes, so Validate holds the legacy digest to its form and not to the
// platform's list.
ProjectFeatureCatalogV3 CatalogV3(std::string platform, FeatureList features) {
  ProjectFeatureCatalogV3 c;
  c.catalogVersion = 3;
  c.feature = std::string(kCatalogV3Word);
  c.managerProtocol = 1;
  c.managerVersion = "0.47.30";
  c.platform = std::move(platform);
  c.managerSha256 = kDigest;
  c.legacyCatalogSha256 = kLegacy;
  c.features = std::move(features);
  c.servicesStarted = false;
  c.plcContacted = false;
  return c;
}

// A Linux version-3 catalog carrying the reviewed provider of `version`
// with the words that version's review lists.
ProjectFeatureCatalogV3 ProviderCatalog(const std::string& version) {
  FeatureList row;
  bool framePolicy = false;
  // Plain string comparison orders these versions correctly because they share the prefix 0.47.
  // and end in two digits; 0.47.9 would sort above 0.47.30. The newest range comes first, so
  // 0.47.27 fails this test and takes the telemetry row, while 0.47.20 falls through to the four
  // words at the end.
  if (version >= "0.47.30") {
    row = Native34RozorizVariablesProjectFeatures();
  } else if (version >= "0.47.26") {
    row = Native34TelemetryMonitoringProjectFeatures();
  } else if (version == "0.47.25") {
    row = Native34ExtendedCapacityProjectFeatures();
  } else if (version == "0.47.24") {
    row = Native34VariableTreeProjectFeatures();
  } else if (version >= "0.47.22") {
    row = Native34OperatorPresentationProjectFeatures();
  } else if (version == "0.47.21") {
    row = Native34WidgetLayoutProjectFeatures();
  } else {
    row = {"manager-native-state-compatibility-v1", "native-protocol-34-v1", "rozoriz-internal-composites-v1",
           "rozoriz-internal-indexed-arrays-v1"};
  }
  framePolicy = version >= "0.47.28";
  // Starts from the full Linux list, takes out the newest review's words, then puts back the row
  // of this version. What stays besides the row are the platform's own words.
  FeatureList words = Without(projectFeaturesV3ForPlatform("linux", "amd64"), Native34RozorizVariablesProjectFeatures());
  words = With(words, row);
  if (!framePolicy) words = Without(words, {"rozoriz-frame-origin-policy-v1"});
  ProjectFeatureCatalogV3 c = CatalogV3("linux-amd64", words);
  c.managerVersion = version;
  // Dereferences the lookup result, so version must be one that has a reviewed profile. The
  // catalog gets the same version because Validate compares the two.
  c.providerProfile = *ReviewedNative34ProviderProfileForManagerVersion(version);
  return c;
}

TEST(CatalogListsTest, SizesAndExtraWordsPerPlatform) {
  const FeatureList windowsBase = projectFeaturesForPlatform("windows", "amd64");
  EXPECT_EQ(projectFeaturesV2ForPlatform("windows", "amd64"),
            With(windowsBase, {"manager-project-feature-catalog-v2", "rozoriz-api-endpoint-v1"}));
  EXPECT_EQ(projectFeaturesV3ForPlatform("windows", "amd64"),
            With(windowsBase, {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                               "rozoriz-api-endpoint-v1", "rozoriz-frame-origin-policy-v1"}));
  struct Case {
    const char* os;
    const char* arch;
    size_t v2, v3;
  };
  // Version 3 adds two words to version 2 on windows/amd64 (20 to 22) and 17 on linux/amd64 (38 to
  // 55), where the Native34 words come in. The plan9 row fixes what a platform outside the Windows
  // and Linux rows gets: 6 and 7 words.
  const Case cases[] = {
      {"windows", "amd64", 20, 22}, {"linux", "amd64", 38, 55}, {"linux", "arm64", 26, 28}, {"plan9", "amd64", 6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    FeatureList v2 = projectFeaturesV2ForPlatform(c.os, c.arch), v3 = projectFeaturesV3ForPlatform(c.os, c.arch);
    EXPECT_EQ(v2.size(), c.v2);
    EXPECT_EQ(v3.size(), c.v3);
    EXPECT_TRUE(std::is_sorted(v2.begin(), v2.end()));
    EXPECT_TRUE(std::is_sorted(v3.begin(), v3.end()));
    // std::includes needs both ranges sorted, which the two checks above establish; it proves that
    // moving from version 2 to 3 loses no word.
    EXPECT_TRUE(std::includes(v3.begin(), v3.end(), v2.begin(), v2.end()));
  }
  FeatureList linux = projectFeaturesV3ForPlatform("linux", "amd64");
  FeatureList native = Native34RozorizVariablesProjectFeatures();
  EXPECT_TRUE(std::includes(linux.begin(), linux.end(), native.begin(), native.end()));
}

TEST(CatalogListsTest, LegacyDigestCoversTheCompactBaseArray) {
  // Rebuilds the compact JSON by hand, for example ["a","b"] without spaces or a line end. The
  // digest depends on the words, their order and this exact spelling, so a change to the base list
  // changes it.
  std::string array = "[";
  for (const std::string& w : projectFeaturesForPlatform("windows", "amd64")) {
    if (array.size() > 1) array += ",";
    array += "\"" + w + "\"";
  }
  array += "]";
  EXPECT_EQ(LegacyCatalogSha256("windows", "amd64"), format::manifestDigest(array));
  EXPECT_NE(LegacyCatalogSha256("linux", "amd64"), LegacyCatalogSha256("windows", "amd64"));
}

// Each row starts from a valid Windows catalog and changes one thing. The absent and true rows for
// servicesStarted and plcContacted mean that false must be stated; leaving the field out is
// refused as well. An empty list is refused by the size rule before the missing catalog words are
// noticed, and with both catalog words gone the version 2 one is reported.
TEST(CatalogValidateTest, IdentityOrderAndWordRules) {
  const FeatureList windowsV3 = projectFeaturesV3ForPlatform("windows", "amd64");
  constexpr char kIdentity[] = "explicit Manager catalog v2 binary/platform/protocol identity required";
  constexpr char kSorted[] = "bounded sorted Manager catalog v2 required";
  constexpr char kDuplicate[] = "invalid or duplicate Manager catalog v2 feature";
  struct Case {
    const char* name;
    std::function<void(ProjectFeatureCatalogV3&)> change;
    const char* error;  // null: valid
  };
  // The duplicate and malformed rows insert in front on purpose: a copy of the first word, or
  // Aword with its capital A, keeps the list in ascending order, so the sorted rule passes and the
  // word rule answers.
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"servicesStarted absent", [](auto& c) { c.servicesStarted.reset(); }, kIdentity},
      {"servicesStarted true", [](auto& c) { c.servicesStarted = true; }, kIdentity},
      {"plcContacted absent", [](auto& c) { c.plcContacted.reset(); }, kIdentity},
      {"plcContacted true", [](auto& c) { c.plcContacted = true; }, kIdentity},
      {"other digest", [](auto& c) { c.managerSha256 = std::string(64, 'c'); }, kIdentity},
      {"other platform", [](auto& c) { c.platform = "windows-arm64"; }, kIdentity},
      {"catalog version", [](auto& c) { c.catalogVersion = 2; }, kIdentity},
      {"catalog word", [](auto& c) { c.feature = std::string(kCatalogV2Word); }, kIdentity},
      {"manager protocol", [](auto& c) { c.managerProtocol = 2; }, kIdentity},
      {"manager version", [](auto& c) { c.managerVersion = "0.47"; }, kIdentity},
      {"legacy digest form", [](auto& c) { c.legacyCatalogSha256 = std::string(64, 'B'); }, kIdentity},
      {"descending", [](auto& c) { std::reverse(c.features.begin(), c.features.end()); }, kSorted},
      {"empty", [](auto& c) { c.features.clear(); }, kSorted},
      {"65 words",
       [](auto& c) {
         // Grows 22 words to 65 with zz-extra-100 to zz-extra-142. The prefix sorts after the
         // other words and three-digit numbers keep their order, so the size is the sole fault.
         for (int i = 0; c.features.size() < 65; ++i) c.features.push_back("zz-extra-" + std::to_string(100 + i));
       },
       kSorted},
      {"64 words",
       [](auto& c) {
         // The same filling stops at zz-extra-141 and is accepted, which fixes the limit at 64.
         for (int i = 0; c.features.size() < 64; ++i) c.features.push_back("zz-extra-" + std::to_string(100 + i));
       },
       nullptr},
      {"same word twice", [](auto& c) { c.features.insert(c.features.begin(), c.features.front()); }, kDuplicate},
      {"malformed word", [](auto& c) { c.features.insert(c.features.begin(), "Aword"); }, kDuplicate},
      {"no v2 word, no v3 word",
       [](auto& c) { c.features = Without(c.features, {"manager-project-feature-catalog-v2",
                                                       "manager-project-feature-catalog-v3"}); },
       "Manager catalog v2 capability missing"},
      {"no v3 word", [](auto& c) { c.features = Without(c.features, {"manager-project-feature-catalog-v3"}); },
       "Manager catalog v3 capability missing"},
      {"Native34 word without provider", [](auto& c) { c.features = With(c.features, {"native-protocol-34-v1"}); },
       "Native34 and compound Internal features require the reviewed provider declaration"},
      {"internal variables without provider",
       [](auto& c) { c.features = With(c.features, {"rozoriz-internal-variables-v1"}); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFeatureCatalogV3 catalog = CatalogV3("windows-amd64", windowsV3);
    c.change(catalog);
    Status st = catalog.Validate("windows-amd64", kDigest);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
    }
  }
  ProjectFeatureCatalogV3 good = CatalogV3("windows-amd64", windowsV3);
  // The expected values are checked too: a platform other than the catalog's, or an expected
  // digest in upper case, gives the identity error although the catalog itself is good.
  EXPECT_EQ(good.Validate("windows-arm", kDigest).text(), kIdentity);
  EXPECT_EQ(good.Validate("windows-amd64", std::string(64, 'A')).text(), kIdentity);
}

TEST(CatalogValidateTest, VersionTwoRefusesProviderDeclarations) {
  ProjectFeatureCatalogV2 c;
  // Copies the shared record out of a version 3 catalog; the copied catalogVersion and word are
  // those of version 3 and must be replaced before Validate can accept it.
  static_cast<FeatureCatalogRecord&>(c) = CatalogV3("linux-amd64", projectFeaturesV2ForPlatform("linux", "amd64"));
  c.catalogVersion = 2;
  c.feature = std::string(kCatalogV2Word);
  EXPECT_TRUE(c.Validate("linux-amd64", kDigest).ok());
  ProjectFeatureCatalogV2 native = c;
  // The word alone and, below, the profile alone are each enough for refusal, so a version 2
  // catalog cannot carry half of a Native34 declaration.
  native.features = With(native.features, {"native-protocol-34-v1"});
  EXPECT_EQ(native.Validate("linux-amd64", kDigest).text(), "Native34 provider declarations require catalog V3");
  ProjectFeatureCatalogV2 profiled = c;
  profiled.providerProfile = *ReviewedNative34ProviderProfileForManagerVersion("0.47.30");
  EXPECT_EQ(profiled.Validate("linux-amd64", kDigest).text(), "Native34 provider declarations require catalog V3");
}

TEST(CatalogValidateTest, EachReviewedProviderListsExactlyItsReviewedWords) {
  for (std::string_view v : ReviewedNative34ManagerVersions()) {
    SCOPED_TRACE(std::string(v));
    ProjectFeatureCatalogV3 c = ProviderCatalog(std::string(v));
    EXPECT_TRUE(c.Validate("linux-amd64", kDigest).ok()) << c.Validate("linux-amd64", kDigest).text();
    // The next review's word is refused; a word of its own row is required.
    ProjectFeatureCatalogV3 more = c;
    more.features = With(more.features, Native34RozorizVariablesProjectFeatures());
    // For 0.47.30 the added words are its own row, so nothing changes and the catalog stays valid.
    // For the others the text depends on the version, so just the refusal is checked.
    if (v != "0.47.30") {
      EXPECT_FALSE(more.Validate("linux-amd64", kDigest).ok());
    }
    ProjectFeatureCatalogV3 fewer = c;
    fewer.features = Without(fewer.features, {"native-protocol-34-v1"});
    EXPECT_EQ(fewer.Validate("linux-amd64", kDigest).text(),
              "Native34 provider is missing a declared prerequisite or source feature");
  }
  // The catalog's own frame-origin word follows the provider's review.
  ProjectFeatureCatalogV3 old = ProviderCatalog("0.47.27");
  old.features = With(old.features, {"rozoriz-frame-origin-policy-v1"});
  EXPECT_EQ(old.Validate("linux-amd64", kDigest).text(), "historical provider cannot advertise frame origin policy");
  ProjectFeatureCatalogV3 recent = ProviderCatalog("0.47.28");
  recent.features = Without(recent.features, {"rozoriz-frame-origin-policy-v1"});
  EXPECT_EQ(recent.Validate("linux-amd64", kDigest).text(),
            "Manager28 frame policy provider is missing an explicit capability");
}

// Tests each word group from both sides: a word added to the version just before its review, and a
// word taken from a version that must have it. For example extended-native-capacity-v1 is refused
// at 0.47.24 and required at 0.47.25.
TEST(CatalogValidateTest, ProviderGroupsNameTheirRule) {
  struct Case {
    const char* version;
    FeatureList add, drop;
    const char* error;
  };
  const Case cases[] = {
      {"0.47.29", {"native-runtime-variables-v1"}, {}, "native runtime variables require the reviewed Manager provider"},
      {"0.47.30", {}, {"native-runtime-variables-v1"}, "native runtime variables provider is missing its explicit capability"},
      {"0.47.20", {"native-builder-image-anchors-v1"}, {}, "native widget layout requires its exact reviewed Manager provider"},
      {"0.47.21", {}, {"native-runtime-personal-widget-layout-v1"},
       "native widget layout provider requires both explicit source capabilities"},
      {"0.47.21", {"native-builder-auth-actions-v1"}, {},
       "native operator presentation requires its exact reviewed Manager provider"},
      {"0.47.23", {}, {"native-project-global-pages-v1"},
       "native operator presentation provider is missing an explicit capability"},
      {"0.47.23", {"native-variable-list-member-tree-v1"}, {},
       "native variable tree requires its reviewed Manager metadata validator"},
      {"0.47.24", {}, {"native-variable-list-member-tree-v1"},
       "native variable tree provider is missing its explicit metadata capability"},
      {"0.47.24", {"extended-native-capacity-v1"}, {},
       "extended native capacity requires its reviewed Manager25 source provider"},
      {"0.47.25", {}, {"extended-native-capacity-v1"}, "extended native capacity provider requires its explicit capability"},
      {"0.47.25", {"native-telemetry-monitoring-v1"}, {},
       "native telemetry monitoring requires its reviewed Manager26 source provider"},
      {"0.47.27", {}, {"native-telemetry-monitoring-v1"},
       "native telemetry monitoring provider requires its explicit capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.error);
    ProjectFeatureCatalogV3 catalog = ProviderCatalog(c.version);
    catalog.features = Without(With(catalog.features, c.add), c.drop);
    EXPECT_EQ(catalog.Validate("linux-amd64", kDigest).text(), c.error);
  }
}

TEST(CatalogValidateTest, ProviderMustMatchTheCatalogIdentity) {
  constexpr char kDiffers[] = "Native34 provider declaration differs from the authenticated Manager identity";
  ProjectFeatureCatalogV3 c = ProviderCatalog("0.47.30");
  ProjectFeatureCatalogV3 version = c;
  // The profile alone moves to 0.47.29, itself a reviewed version, while the catalog stays at
  // 0.47.30: being reviewed is not enough, the two must agree.
  version.providerProfile->managerVersion = "0.47.29";
  EXPECT_EQ(version.Validate("linux-amd64", kDigest).text(), kDiffers);
  ProjectFeatureCatalogV3 broken = c;
  broken.providerProfile->nativeProtocol = 33;
  EXPECT_EQ(broken.Validate("linux-amd64", kDigest).text(), kDiffers);
  ProjectFeatureCatalogV3 windows = c;
  // The platform changes in the catalog and in the expected value together, so the basic identity
  // rule has nothing to object to and the refusal comes from the provider comparison.
  windows.platform = "windows-amd64";
  EXPECT_EQ(windows.Validate("windows-amd64", kDigest).text(), kDiffers);
}

TEST(CatalogValidateTest, SoftwareUpdateAcceptsAnUnreviewedLaterProvider) {
  // 0.47.29 is reviewed: its range rules hold under either check.
  ProjectFeatureCatalogV3 reviewed = ProviderCatalog("0.47.29");
  reviewed.features = With(reviewed.features, {"native-runtime-variables-v1"});
  EXPECT_EQ(reviewed.ValidateForSoftwareUpdate("linux-amd64", kDigest, "0.47.29").text(),
            "native runtime variables require the reviewed Manager provider");

  // 0.48.0 has no review, yet the update check accepts it with the provider and words of 0.47.30,
  // while Validate below refuses the very same catalog. The looser rule must not spread to
  // Validate.
  ProjectFeatureCatalogV3 later = ProviderCatalog("0.47.30");
  later.managerVersion = "0.48.0";
  later.providerProfile->managerVersion = "0.48.0";
  EXPECT_TRUE(later.ValidateForSoftwareUpdate("linux-amd64", kDigest, "0.48.0").ok());
  EXPECT_EQ(later.Validate("linux-amd64", kDigest).text(),
            "Native34 provider declaration differs from the authenticated Manager identity");
  EXPECT_EQ(later.ValidateForSoftwareUpdate("linux-amd64", kDigest, "0.48.1").text(),
            "catalog differs from signed software version");
  ProjectFeatureCatalogV3 malformed = later;
  // Catalog and signed version both read 0.48 here, so they agree, and the two-part form is still
  // refused under the same text.
  malformed.managerVersion = "0.48";
  EXPECT_EQ(malformed.ValidateForSoftwareUpdate("linux-amd64", kDigest, "0.48").text(),
            "catalog differs from signed software version");
}

TEST(CatalogGateTest, RequireAgainstCatalogLists) {
  const FeatureList v2 = projectFeaturesV2ForPlatform("windows", "amd64");
  const FeatureList v3 = projectFeaturesV3ForPlatform("windows", "amd64");
  // Fills 20 words up to 65 with zz-100 to zz-144. Nothing is required in the row that uses it,
  // which shows that the supported list is checked even then.
  FeatureList big = v2;
  for (int i = 0; big.size() < 65; ++i) big.push_back("zz-" + std::to_string(100 + i));
  // These 33 words are not in v2 either, so the bound on required words must answer before the
  // search for missing ones.
  FeatureList required33;
  for (int i = 0; i < 33; ++i) required33.push_back("w-" + std::to_string(i));
  struct Case {
    const char* name;
    bool v3gate;
    FeatureList required, supported;
    const char* error;  // "!" + word: the missing-word operator error
  };
  // Two equal words count as ascending, so the sorted rule lets them pass and the duplicate rule
  // answers. The v3 present row lists its required words out of order and passes: sorting is
  // demanded of the supported list.
  const Case cases[] = {
      {"v2 present", false, {"rozoriz-api-endpoint-v1"}, v2, nullptr},
      {"v2 missing word", false, {"rozoriz-frame-origin-policy-v1"}, v2, "!rozoriz-frame-origin-policy-v1"},
      {"v2 65 supported", false, {}, big, "bounded sorted supported Manager catalog v2 required"},
      {"v2 unsorted", false, {}, {"b-v1", "a-v1"}, "bounded sorted supported Manager catalog v2 required"},
      {"v2 duplicate", false, {}, {"a-v1", "a-v1"}, "invalid or duplicate supported Manager catalog v2 feature"},
      {"v2 no marker", false, {}, projectFeaturesForPlatform("windows", "amd64"),
       "explicit supported Manager catalog v2 capability required"},
      {"v2 required 33", false, required33, v2, "bounded required Manager feature inventory required"},
      {"v3 present", true, {"rozoriz-frame-origin-policy-v1", "manager-project-feature-catalog-v3"}, v3, nullptr},
      {"v3 no marker", true, {}, v2, "explicit supported Manager catalog v3 capability required"},
      {"v3 missing word", true, {"rozoriz-internal-variables-v1"}, v3, "!rozoriz-internal-variables-v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.v3gate ? requireProjectFeaturesV3(c.required, c.supported)
                         : requireProjectFeaturesV2(c.required, c.supported);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else if (c.error[0] == '!') {
      // A missing word is something an operator can act on, so it must arrive as an operation
      // error with a code. c.error + 1 skips the exclamation mark to get the word.
      const OperationErrorNode* op = FindOperationError(st);
      ASSERT_NE(op, nullptr) << st.text();
      EXPECT_EQ(op->code(), "rozoriz_manager_upgrade_required");
      EXPECT_EQ(op->message(), std::string("Pexo Rozoriz Manager non compatibile: manca ") + (c.error + 1) +
                                   ". Aggiornare il Manager prima del progetto.");
    } else {
      EXPECT_EQ(st.text(), c.error);
      // Faults in the lists themselves must stay plain errors, so that nobody is told to upgrade
      // the Manager because of a malformed inventory.
      EXPECT_EQ(FindOperationError(st), nullptr);
    }
  }
}

format::RozorizContract Contract(int64_t version, FeatureList words, int64_t native = 0) {
  format::RozorizContract c;
  c.managerFeatureCatalogVersion = version;
  c.requiredManagerFeatures = std::move(words);
  c.nativeProtocol = native;
  return c;
}

// The declared catalog version and the words must support each other. History words need version 2
// and its word, internal variables need version 3, and version 3 needs the words of both catalogs.
// A catalog word without its version, or a version without its word, is refused; versions 1 and 4
// get the same text as a missing version 2 contract.
TEST(CatalogGateTest, ContractCatalogVersionFollowsItsWords) {
  constexpr char kGuarded[] =
      "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 contract";
  constexpr char kV3[] = "internal Rozoriz variables require explicit signed Manager feature catalog v3";
  constexpr char kV3V2[] = "internal Rozoriz variables require explicit signed Manager feature catalog v3 and v2 contracts";
  const std::string v2w(kCatalogV2Word), v3w(kCatalogV3Word);
  struct Case {
    const char* name;
    format::RozorizContract contract;
    const char* error;
  };
  const Case cases[] = {
      {"base words", Contract(0, {"project-replacement-v1"}), nullptr},
      {"history without catalog", Contract(0, {"history-mapping-v1"}), kGuarded},
      {"history with v2", Contract(2, {"history-mapping-v1", v2w}), nullptr},
      {"v2 without its word", Contract(2, {}), kGuarded},
      {"v2 word without version", Contract(0, {v2w}), kGuarded},
      {"version 1", Contract(1, {}), kGuarded},
      {"version 4", Contract(4, {v2w}), kGuarded},
      {"internal variables at v0", Contract(0, {"rozoriz-internal-variables-v1"}), kV3},
      {"v3 word at v2", Contract(2, {v2w, v3w}), kV3},
      {"v3 with both", Contract(3, {v2w, v3w, "rozoriz-internal-variables-v1"}), nullptr},
      {"v3 without v2 word", Contract(3, {v3w}), kV3V2},
      {"native34 at v2", Contract(2, {v2w}, 34), "Native34 requires the reviewed provider's signed Manager catalog V3"},
      {"native34 at v3", Contract(3, {v2w, v3w}, 34), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateProjectFeatureCatalogVersion(&c.contract);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
    }
  }
  EXPECT_EQ(validateProjectFeatureCatalogVersion(nullptr).text(), "explicit Rozoriz contract required");
}

TEST(CatalogGateTest, ContractWordsAgainstTheMatchingOwnList) {
  const std::string v2w(kCatalogV2Word), v3w(kCatalogV3Word);
  // Puts the operation error's code and message in one string. Other outcomes get the prefix
  // plain:, so they cannot match an expected missing-word text.
  auto missing = [](const Status& st) -> std::string {
    const OperationErrorNode* op = FindOperationError(st);
    return op == nullptr ? "plain: " + st.text() : op->code() + ": " + op->message();
  };
  format::RozorizContract v3 = Contract(3, {v2w, v3w, "rozoriz-frame-origin-policy-v1"});
  EXPECT_TRUE(requireRozorizContractFeaturesWithSupport(&v3, std::nullopt).ok());
  format::RozorizContract internal = Contract(3, {v2w, v3w, "rozoriz-internal-variables-v1"});
  EXPECT_EQ(missing(requireRozorizContractFeaturesWithSupport(&internal, std::nullopt)),
            "rozoriz_manager_upgrade_required: Pexo Rozoriz Manager non compatibile: manca "
            "rozoriz-internal-variables-v1. Aggiornare il Manager prima del progetto.");
  // The same contract is refused by the Manager's own list and accepted with the linux/amd64 list
  // passed in, so the outcome rests on the supported list. The test therefore expects a build
  // whose own version 2 list lacks history-mapping-v1.
  format::RozorizContract history = Contract(2, {v2w, "history-mapping-v1"});
  EXPECT_EQ(missing(requireRozorizContractFeaturesWithSupport(&history, std::nullopt)),
            "rozoriz_manager_upgrade_required: Pexo Rozoriz Manager non compatibile: manca history-mapping-v1. "
            "Aggiornare il Manager prima del progetto.");
  EXPECT_TRUE(
      requireRozorizContractFeaturesWithSupport(&history, projectFeaturesV2ForPlatform("linux", "amd64")).ok());
  // The base gate without a catalog: the v2 list is too long for it.
  format::RozorizContract base = Contract(0, {"project-replacement-v1"});
  EXPECT_TRUE(requireRozorizContractFeaturesWithSupport(&base, std::nullopt).ok());
  EXPECT_EQ(requireRozorizContractFeaturesWithSupport(&base, projectFeaturesV2ForPlatform("linux", "amd64")).text(),
            "bounded required Manager feature inventory required");
  EXPECT_EQ(requireRozorizContractFeaturesWithSupport(nullptr, std::nullopt).text(),
            "explicit Rozoriz contract required");
}

// Runs the catalog build on a fake executable. host_ maps the Windows path to a file on the test
// machine, so tests can use the win calls and, through HostPath, POSIX calls such as truncate on
// the same file.
class CatalogBuildTest : public ::testing::Test {
 protected:
  static constexpr char kExe[] = "C:\\Program Files\\Pexo\\pexo-runtime-manager.exe";

  void SetUp() override { ASSERT_TRUE(win::CreateDirectory("C:\\Program Files\\Pexo", nullptr).ok()); }
  // Creates the file or replaces its content, so a test can call it again to start over. A failed
  // ASSERT ends this helper alone; the calling test goes on.
  void Write(std::string_view path, std::string_view bytes) {
    auto f = win::CreateFile(path, win::kFileGenericWrite, 0, nullptr, win::kCreateAlways, win::kFileAttributeNormal);
    ASSERT_TRUE(f.ok()) << f.status().text();
    if (!bytes.empty()) {
      ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    }
  }
  // A file of `size` bytes made sparse on the host.
  void Sized(uint64_t size) {
    Write(kExe, "");
    ASSERT_EQ(truncate(host_.HostPath(kExe).c_str(), static_cast<off_t>(size)), 0);
  }
  CatalogOutcome<ProjectFeatureCatalogV2> Build(const ExecutableHashObserver* observer = nullptr,
                                                const Context& ctx = Context::Background()) {
    return projectFeatureCatalogForExecutable(ctx, "0.47.30", "windows", "amd64", kExe, observer);
  }

  win::testing::TempHost host_;
};

TEST_F(CatalogBuildTest, WindowsCatalogsBindTheExecutableDigest) {
  const std::string bytes = "MZ fake Manager image\n";
  Write(kExe, bytes);
  auto [v2, st] = Build();
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(v2.managerSha256, format::manifestDigest(bytes));
  EXPECT_EQ(v2.legacyCatalogSha256, LegacyCatalogSha256("windows", "amd64"));
  EXPECT_EQ(v2.features, projectFeaturesV2ForPlatform("windows", "amd64"));
  EXPECT_EQ(v2.platform, "windows-amd64");
  Result<std::string> text = json::EncodeCompact(v2);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("providerProfile"), std::string::npos);
  // The unset profile is left out of the text, whereas the two false values are written out,
  // because Validate refuses a catalog in which they are absent.
  EXPECT_NE(text->find("\"servicesStarted\":false,\"plcContacted\":false}"), std::string::npos);

  auto [v3, st3] = projectFeatureCatalogV3From(v2, "windows", "amd64");
  ASSERT_TRUE(st3.ok()) << st3.text();
  EXPECT_EQ(v3.features.size(), 22u);
  EXPECT_EQ(v3.managerSha256, v2.managerSha256);
  EXPECT_EQ(v3.legacyCatalogSha256, v2.legacyCatalogSha256);
  EXPECT_FALSE(v3.providerProfile.has_value());
  EXPECT_TRUE(v3.Validate("windows-amd64", format::manifestDigest(bytes)).ok());

  // The same build for Linux carries the reviewed provider and validates.
  auto [linux, stl] = projectFeatureCatalogForExecutable(Context::Background(), "0.47.30", "linux", "amd64", kExe);
  ASSERT_TRUE(stl.ok()) << stl.text();
  // The platform comes from the arguments, not from the file, so the same fake executable serves
  // for Linux. The build version has to be 0.47.30, because the provider for linux/amd64 names
  // that version and Validate compares the two.
  auto [linux3, stl3] = projectFeatureCatalogV3From(linux, "linux", "amd64");
  EXPECT_TRUE(stl3.ok()) << stl3.text();
  EXPECT_EQ(linux3.features.size(), 55u);
  ASSERT_TRUE(linux3.providerProfile.has_value());
  EXPECT_EQ(linux3.providerProfile->managerVersion, "0.47.30");
}

TEST_F(CatalogBuildTest, OnlyABoundedRegularFileIsHashed) {
  constexpr char kBounded[] = "bounded regular Manager executable required for catalog v2";
  EXPECT_EQ(Build().second.text(), kBounded);  // absent
  Sized(0);
  EXPECT_EQ(Build().second.text(), kBounded);
  Sized(kMaxManagerExecutableBytes + 1);
  EXPECT_EQ(Build().second.text(), kBounded);
  // The limit itself is accepted. When reads are not cut short this hashes 256 full chunks, and
  // one more read for the extra byte finds the end of the file.
  Sized(kMaxManagerExecutableBytes);
  auto [c, st] = Build();
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(c.managerSha256, "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484");  // 256 MiB of zeros

  ASSERT_TRUE(win::DeleteFile(kExe).ok());
  ASSERT_TRUE(win::CreateDirectory(kExe, nullptr).ok());
  EXPECT_EQ(Build().second.text(), kBounded);
  ASSERT_TRUE(win::RemoveDirectory(kExe).ok());
  // The link's target is a regular 2-byte file within the bounds, so the refusal comes from the
  // link.
  Write("C:\\Program Files\\Pexo\\real.exe", "MZ");
  ASSERT_TRUE(win::CreateSymbolicLink(kExe, "C:\\Program Files\\Pexo\\real.exe", 0).ok());
  EXPECT_EQ(Build().second.text(), kBounded);
}

TEST_F(CatalogBuildTest, AnExecutableThatChangesWhileHashedIsRefused) {
  constexpr char kChanged[] = "Manager executable identity changed during catalog v2";
  const std::string hostPath = host_.HostPath(kExe);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"replaced",
       [&] {
         // The new file holds the same 17 bytes, so digest, count and size match; the changed file
         // identity is what must be noticed.
         Write("C:\\Program Files\\Pexo\\new.exe", "MZ original bytes");
         ASSERT_TRUE(win::MoveFileEx("C:\\Program Files\\Pexo\\new.exe", kExe, win::kMoveFileReplaceExisting).ok());
       }},
      {"grows",
       [&] {
         // The hashing handle is still open here, so this handle has to share reading, and the
         // hashing handle's own write sharing is what lets it append.
         auto f = win::CreateFile(kExe, win::kFileAppendData, win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                  nullptr, win::kOpenExisting, 0);
         ASSERT_TRUE(f.ok()) << f.status().text();
         ASSERT_TRUE(win::SetFilePointerEx(*f, 0, win::kFileEnd).ok());
         ASSERT_TRUE(win::WriteFile(*f, "more", 4).ok());
       }},
      {"shrinks", [&] { ASSERT_EQ(truncate(hostPath.c_str(), 3), 0); }},
      {"new time",
       [&] {
         // UTIME_OMIT leaves the access time alone and the second entry sets the write time to a
         // fixed value. Bytes, size and identity stay the same, so the time comparison is the
         // check that answers.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, hostPath.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kExe, "MZ original bytes");
    bool changed = false;
    // exchange makes the change happen after the first read and not again, so a row alters the
    // file once while its hashing is under way.
    ExecutableHashObserver observer{[&](uint64_t) {
      if (!std::exchange(changed, true)) c.change();
    }};
    EXPECT_EQ(Build(&observer).second.text(), kChanged);
  }
  // A file that grows at every read ends the hashing all the same.
  Write(kExe, "MZ original bytes");
  // cases[1] is the grows row, so the table order matters. The first read takes 17 bytes, the
  // second just 1 of the 4 appended, and the limit of 18 ends the loop; without it there would be
  // new bytes at each turn.
  ExecutableHashObserver growing{[&](uint64_t) { cases[1].change(); }};
  EXPECT_EQ(Build(&growing).second.text(), kChanged);
  // Unchanged, the same file passes.
  Write(kExe, "MZ original bytes");
  EXPECT_TRUE(Build().second.ok());
}

TEST_F(CatalogBuildTest, CancellationStopsHashing) {
  // 8 MiB would take at least eight reads of 1 MiB, so a count of one proves that the context
  // ended the loop.
  Sized(8 << 20);
  Context ctx = Context::WithCancel(Context::Background());
  int reads = 0;
  ExecutableHashObserver observer{[&](uint64_t) {
    ++reads;
    ctx.Cancel();
  }};
  auto [c, st] = Build(&observer, ctx);
  // The cancel arrives as itself, not turned into an identity error, and the catalog comes back
  // empty, so a partial digest cannot be used.
  EXPECT_TRUE(Is(st, Canceled())) << st.text();
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(c.managerSha256.empty());
}

}  // namespace
}  // namespace pexo::manager::compat
