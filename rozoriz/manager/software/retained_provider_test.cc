/*
 * Tests the retained-release scan in two settings. An in-memory journal and release table pin the
 * order of validation, the answer and the errors. A journal file written to a temporary host then
 * pins what the default sources read from disk and how they behave when it is absent or refused.
 */
#include "rozoriz/manager/software/retained_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/activation/journal.h"

namespace pexo::manager::software {
namespace {

constexpr char kQualification[] = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";

// The journal and release directories of one enrollment, in memory; the
// real readers join through the same seam.
struct FakeRetained {
  // Holds a Result so that a case can make the journal read itself fail; the default is a
  // successful read without releases.
  Result<std::vector<RetainedRelease>> journal = std::vector<RetainedRelease>{};
  std::map<std::string, Result<RevalidatedRelease>> releases;
  // Filled before the lookup, so a release that is not found is listed here too.
  std::vector<std::string> validated;

  RetainedReleaseSources Sources() {
    // Both functions capture this object, so it must outlive the returned sources; changes to its
    // fields after the call are still seen.
    return {[this](const config::Config&) { return journal; },
            [this](const Context&, std::string_view name, const config::Config&) -> Result<RevalidatedRelease> {
              validated.emplace_back(name);
              auto it = releases.find(std::string(name));
              if (it == releases.end()) return Error("release not found");
              return it->second;
            }};
  }
};

// The contract is present even when the qualification is empty, so such a release tests the scan's
// check for an empty id and not the one for a missing contract.
RevalidatedRelease Revalidated(std::string digest, std::string qualification) {
  format::RozorizContract c;
  c.providerQualificationId = std::move(qualification);
  return {std::move(digest), c};
}

TEST(RetainedProviderTest, ScansCurrentPreviousAndCandidate) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  config::Config config;
  {
    FakeRetained f;
    EXPECT_FALSE(*requiresRetainedProviderProfile(Context::Background(), config, f.Sources()));
  }
  {
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"cur", a}, {"prev", b}, {"cand", c}};
    f.releases.emplace("cur", Revalidated(a, ""));
    f.releases.emplace("prev", Revalidated(b, kQualification));
    f.releases.emplace("cand", Revalidated(c, ""));
    Result<bool> r = requiresRetainedProviderProfile(Context::Background(), config, f.Sources());
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_TRUE(*r);
    // The match is the second of three, yet "cand" is validated as well: a match does not end the
    // scan.
    EXPECT_EQ(f.validated, (std::vector<std::string>{"cur", "prev", "cand"}));
  }
  {
    // A changed manifest is refused even when that release needs no profile.
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"cur", a}, {"prev", b}};
    f.releases.emplace("cur", Revalidated(c, ""));
    f.releases.emplace("prev", Revalidated(b, kQualification));
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "retained signed provider contract changed before Manager replacement");
    // "prev" alone would have given true, but the digest mismatch at "cur" (recorded a, found c)
    // ends the scan before it.
    EXPECT_EQ(f.validated, (std::vector<std::string>{"cur"}));
  }
  {
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"gone", a}};
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "release not found");
    f.journal = Error("journal unreadable");
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "journal unreadable");
  }
}

class RetainedJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come first, because CreateDirectory makes one level at a time.
    for (const char* d : {"C:\\Pexo", "C:\\Pexo\\state", "C:\\Pexo\\state\\data", "C:\\Pexo\\releases"}) {
      ASSERT_TRUE(win::CreateDirectory(d, nullptr).ok()) << d;
    }
    config_.formatVersion = 1;
    config_.mode = "development";
    config_.stateRoot = "C:\\Pexo\\state";
    config_.releaseRoot = "C:\\Pexo\\releases";
    config_.platform = "windows-amd64";
  }
  void WriteJournal(const activation::Journal& j) {
    std::string text = *json::EncodeFile(j);
    // Create-always empties an existing file, so the second journal of a test fully replaces the
    // first.
    auto f =
        win::CreateFile(activation::JournalPath(config_), win::kFileGenericWrite, 0, nullptr, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
  }
  // Repeating one digit 64 times gives a string of a SHA-256 digest's length that still tells the
  // releases apart.
  static format::Release Named(std::string name, char digit) {
    return format::Release{std::move(name), format::Manifest{}, std::string(64, digit)};
  }

  win::testing::TempHost host_;
  config::Config config_;
};

TEST_F(RetainedJournalTest, TheJournalOnDiskNamesTheRetainedReleases) {
  RetainedReleaseSources sources = DefaultRetainedReleaseSources();
  // No journal: nothing retained, nothing validated.
  Result<bool> none = requiresRetainedProviderProfile(Context::Background(), config_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(*none);

  activation::Journal j;
  j.formatVersion = 1;
  j.phase = "active";
  // Set in the order current, candidate, previous on purpose of the check below: the sources list
  // previous before candidate whatever the order of assignment.
  j.current = Named("build-2-aaaa", 'a');
  j.candidate = Named("build-3-cccc", 'c');
  j.previous = Named("build-1-bbbb", 'b');
  WriteJournal(j);
  Result<std::vector<RetainedRelease>> retained = sources.journalReleases(config_);
  ASSERT_TRUE(retained.ok()) << retained.status().text();
  ASSERT_EQ(retained->size(), 3u);
  EXPECT_EQ((*retained)[0].name, "build-2-aaaa");
  EXPECT_EQ((*retained)[1].name, "build-1-bbbb");
  EXPECT_EQ((*retained)[2].name, "build-3-cccc");
  EXPECT_EQ((*retained)[1].manifestSha256, std::string(64, 'b'));
  // Those release directories do not exist: the scan fails, never "no".
  EXPECT_FALSE(requiresRetainedProviderProfile(Context::Background(), config_).ok());

  // The exact text shows that the refusal now comes from reading the journal, before the absent
  // release directories are tried.
  j.formatVersion = 2;
  WriteJournal(j);
  EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config_).status().text(),
            "activation journal invalid");
}

}  // namespace
}  // namespace pexo::manager::software
