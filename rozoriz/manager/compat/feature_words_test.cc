/*
 * Checks the word sets, the list validation, the capability gate and the words implied by a host.
 * The first tests are pure calls on literal lists, with tables of cases that sit on both sides of
 * each limit. The gate tests use the expected Windows set as the supported list, so a wrong set
 * shows up there as well. The last two tests run on an emulated host, where marker files,
 * directories and links are created in the release root before the words are read.
 */
#include "rozoriz/manager/compat/feature_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::manager::compat {
namespace {

// Spelled out rather than built from the tables under test, so a word added, lost or renamed there
// fails here. The 18 are 5 common, 6 managed and 7 Windows words, in byte order.
const FeatureList kWindowsBase = {
    "fenced-runtime-admission-v1",   "immutable-staging-v1",         "initial-owner-receipt-v1",
    "managed-host-control-v1",       "mysql-shadow-state-v1",        "online-automatic-backup-v1",
    "project-replacement-v1",        "project-signing-trust-v1",     "recovery-bootstrap-v1",
    "rozoriz-initialization-v1",     "sql-archive-sequences-v2",     "windows-host-recovery-v1",
    "windows-initial-install-v1",    "windows-initial-remote-web-v1", "windows-native-enrollment-v1",
    "windows-native-supervision-v1", "windows-recovery-refresh-v1",  "windows-state-root-lock-v1",
};

constexpr char kInventory[] = "bounded required Manager feature inventory required";
constexpr char kInvalid[] = "invalid or duplicate required Manager feature";

// Gives "word-0-v1", "word-1-v1" and so on: well formed and distinct, so a list made here can fail
// only by its length.
FeatureList Words(size_t n) {
  FeatureList out;
  for (size_t i = 0; i < n; ++i) out.push_back("word-" + std::to_string(i) + "-v1");
  return out;
}

TEST(FeatureWordsTest, WindowsBaseSetIsExactAndSortedByBytes) {
  EXPECT_EQ(projectFeaturesForPlatform("windows", "amd64"), kWindowsBase);
  // The two calls agree because the architecture changes the set only for linux on amd64.
  EXPECT_EQ(projectFeaturesForOS("windows"), kWindowsBase);
}

TEST(FeatureWordsTest, PlatformSetsHaveTheirSizesSortedAndUnique) {
  struct Case {
    const char* os;
    const char* arch;
    size_t size;
  };
  // The sizes are sums of the tables: windows 5+6+7=18, linux 5+6+13=24, linux on amd64 24+8=32.
  // The last cases show that case matters: "Linux" falls back to the 5 common words, and "AMD64"
  // loses the 8 extra ones.
  const Case cases[] = {
      {"windows", "amd64", 18}, {"windows", "arm64", 18}, {"linux", "amd64", 32},
      {"linux", "arm64", 24},   {"linux", "arm", 24},     {"darwin", "amd64", 5},
      {"Linux", "amd64", 5},    {"linux", "AMD64", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    FeatureList words = projectFeaturesForPlatform(c.os, c.arch);
    EXPECT_EQ(words.size(), c.size);
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    // Looking at neighbours is enough to find repeats, since the line above has checked the order.
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    // For linux on amd64 this runs at the limit itself, 32 of 32 words.
    EXPECT_TRUE(validateProjectFeatures(words).ok());
  }
  EXPECT_EQ(projectFeaturesForPlatform("darwin", "amd64"),
            (FeatureList{"fenced-runtime-admission-v1", "immutable-staging-v1", "mysql-shadow-state-v1",
                         "project-signing-trust-v1", "sql-archive-sequences-v2"}));
  FeatureList linux = projectFeaturesForPlatform("linux", "amd64");
  EXPECT_TRUE(HasFeature(linux, "typed-list-catalog-bindings-v1"));
  EXPECT_FALSE(HasFeature(projectFeaturesForPlatform("linux", "arm64"), "typed-list-catalog-bindings-v1"));
  EXPECT_FALSE(HasFeature(linux, "windows-state-root-lock-v1"));
}

TEST(FeatureWordsTest, ValidationBoundsAndWordForm) {
  struct Case {
    const char* name;
    FeatureList words;
    const char* error;  // null: valid
  };
  // 80 characters, the longest word accepted; the case that adds "c" makes it 81.
  const std::string w80 = "a" + std::string(79, 'b');
  // 32 good words and a malformed one: the expected error is the one for length, which proves that
  // the count is checked before the words.
  FeatureList dup33 = Words(32);
  dup33.push_back("BAD");
  const Case cases[] = {
      {"empty list", {}, nullptr},
      {"32 words", Words(32), nullptr},
      {"33 words", Words(33), kInventory},
      {"33 words, one malformed", dup33, kInventory},
      {"80 characters", {w80}, nullptr},
      {"81 characters", {w80 + "c"}, kInvalid},
      {"single letter", {"a"}, nullptr},
      {"upper case", {"Project-v1"}, kInvalid},
      {"leading digit", {"1-word"}, kInvalid},
      {"leading hyphen", {"-word"}, kInvalid},
      {"underscore", {"word_v1"}, kInvalid},
      {"empty word", {""}, kInvalid},
      {"repeated", {"a-v1", "b-v1", "a-v1"}, kInvalid},
      {"version suffix not required", {"plain"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateProjectFeatures(c.words);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
      // A malformed list is a plain error without an operator code, unlike a missing word.
      EXPECT_EQ(FindOperationError(st), nullptr);
    }
  }
}

TEST(FeatureWordsTest, GateNamesTheFirstMissingWordInRequiredOrder) {
  struct Case {
    FeatureList required;
    const char* missing;  // null: accepted
  };
  // In the first case both words are missing and the first is named; in the second the first is
  // supported, so the next is named. The "-x" and "-v2" cases show that words match whole, with no
  // prefix or version logic. The accepted pair is out of sorted order, which the gate does not
  // mind.
  const Case cases[] = {
      {{"typed-list-sources-v1", "compiled-presentation-v1"}, "typed-list-sources-v1"},
      {{"project-replacement-v1", "compiled-presentation-v1"}, "compiled-presentation-v1"},
      {{"project-replacement-v1-x"}, "project-replacement-v1-x"},
      {{"project-replacement-v2"}, "project-replacement-v2"},
      {{"windows-state-root-lock-v1", "managed-host-control-v1"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    Status st = requireProjectFeatures(c.required, kWindowsBase);
    if (c.missing == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
      continue;
    }
    const OperationErrorNode* op = FindOperationError(st);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(op, nullptr) << st.text();
    EXPECT_EQ(op->code(), "rozoriz_manager_upgrade_required");
    EXPECT_EQ(op->message(), "Pexo Rozoriz Manager non compatibile: manca " + std::string(c.missing) +
                                 ". Aggiornare il Manager prima del progetto.");
    // An ok cause means that the error wraps nothing.
    EXPECT_TRUE(op->cause().ok());
  }
}

TEST(FeatureWordsTest, GateValidatesBothListsWithPlainErrors) {
  // Nothing is required here, yet the oversized supported list still fails.
  EXPECT_EQ(requireProjectFeatures({}, Words(33)).text(), kInventory);
  EXPECT_EQ(requireProjectFeatures(Words(33), Words(33)).text(), kInventory);
  EXPECT_EQ(requireProjectFeatures({"Bad"}, kWindowsBase).text(), kInvalid);
  // The required word is present, but its repeat in the supported list is refused before any
  // lookup.
  EXPECT_EQ(requireProjectFeatures({"a-v1"}, {"a-v1", "a-v1"}).text(), kInvalid);
  EXPECT_EQ(FindOperationError(requireProjectFeatures({}, Words(33))), nullptr);
}

// Prepares an emulated host with an empty release root; each test adds the markers it needs and
// varies the configuration.
class EnrolledHostFeaturesTest : public ::testing::Test {
 protected:
  // Sets the fields the function reads and leaves `native` empty by default, which means no native
  // protocols.
  config::Config Enrollment(const char* mode, bool hostControl, std::vector<int64_t> native = {}) {
    config::Config c;
    c.formatVersion = 1;
    c.mode = mode;
    c.platform = "windows-amd64";
    c.releaseRoot = kReleaseRoot;
    c.hostControl = hostControl;
    c.nativeProtocols = std::move(native);
    return c;
  }
  void MakeFile(const std::string& name) {
    // The file stays empty, as only its presence matters. kCreateNew fails if the name exists, so
    // a marker made twice shows up as a failure.
    auto f = win::CreateFile(std::string(kReleaseRoot) + "\\" + name, win::kFileGenericWrite, 0, nullptr,
                             win::kCreateNew, win::kFileAttributeNormal);
    ASSERT_TRUE(f.ok()) << f.status().text();
  }
  void SetUp() override {
    // The parent comes first, as each call creates one level.
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(kReleaseRoot, nullptr).ok());
  }

  static constexpr char kReleaseRoot[] = "C:\\ProgramData\\Pexo\\releases";
  win::testing::TempHost host_;
};

TEST_F(EnrolledHostFeaturesTest, WordsFollowTheRecordsAndEnrollmentInOrder) {
  // Runs before any marker exists. The calls further down share this host, so both marker words
  // stay in their results.
  EXPECT_EQ(enrolledHostProjectFeatures(Enrollment("development", false)), FeatureList{});
  MakeFile(".signing-trust.json");
  MakeFile(".project-admissions.json");
  EXPECT_EQ(enrolledHostProjectFeatures(Enrollment("development", true)),
            (FeatureList{"project-signing-trust-v1", "project-replacement-v1", "managed-host-control-v1",
                         "windows-host-recovery-v1"}));
  // With every condition met, all seven words appear in the order the function adds them, which is
  // not sorted.
  EXPECT_EQ(enrolledHostProjectFeatures(Enrollment("production", true, {34})),
            (FeatureList{"project-signing-trust-v1", "project-replacement-v1", "windows-state-root-lock-v1",
                         "managed-host-control-v1", "windows-host-recovery-v1", "windows-native-supervision-v1",
                         "windows-native-enrollment-v1"}));
  // Native words need production; exact, case-sensitive mode and platform.
  EXPECT_EQ(enrolledHostProjectFeatures(Enrollment("development", false, {34})),
            (FeatureList{"project-signing-trust-v1", "project-replacement-v1"}));
  // Neither capitalised value matches, so every word tied to production or Windows drops out.
  // hostControl is tested alone and still adds its own word.
  config::Config other = Enrollment("Production", true, {34});
  other.platform = "Windows-amd64";
  EXPECT_EQ(enrolledHostProjectFeatures(other),
            (FeatureList{"project-signing-trust-v1", "project-replacement-v1", "managed-host-control-v1"}));
}

TEST_F(EnrolledHostFeaturesTest, DirectoriesAndLinksCountBrokenPathsDoNot) {
  ASSERT_TRUE(win::CreateDirectory(std::string(kReleaseRoot) + "\\.signing-trust.json", nullptr).ok());
  // The target does not exist. The link still counts because the lookup examines the link itself
  // and does not follow it.
  ASSERT_TRUE(win::CreateSymbolicLink(std::string(kReleaseRoot) + "\\.project-admissions.json",
                                      "C:\\ProgramData\\nowhere.json", 0)
                  .ok());
  EXPECT_EQ(enrolledHostProjectFeatures(Enrollment("development", false)),
            (FeatureList{"project-signing-trust-v1", "project-replacement-v1"}));

  config::Config missing = Enrollment("development", false);
  // An absolute path that does not exist gets as far as the lookup, which fails and is read as
  // absent.
  missing.releaseRoot = "C:\\ProgramData\\Pexo\\absent";
  EXPECT_EQ(enrolledHostProjectFeatures(missing), FeatureList{});
  // An empty root is not absolute, so it is turned away before any lookup.
  missing.releaseRoot = "";
  EXPECT_EQ(enrolledHostProjectFeatures(missing), FeatureList{});
}

}  // namespace
}  // namespace pexo::manager::compat
