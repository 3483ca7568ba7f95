/*
 * Tests the provider contract in three layers. A table of manifests, each a small change to a
 * plain or a qualified base, goes through the validator and is compared by exact error text. The
 * scan over retained releases then runs on an in-memory fake that records which names were
 * validated, which shows order and early stops. Last, a fixture writes real journal files and runs
 * the default sources on them, so the journal reader and the scan are tested together.
 */
#include "rozoriz/manager/provider_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/journal.h"

namespace pexo::manager {
namespace {

constexpr char kQualification[] = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
// This text and the next are compared whole with the validator's messages, so a change of wording
// there must be made here too.
constexpr char kExact[] = "exact signed Rozoriz provider qualification, App version and platform required";
constexpr char kMarkers[] = "qualified Rozoriz provider requires signed Manager catalog V2 and V3 markers";

// The base that must pass as not qualified: it sets no native protocol, no internal word and no
// provider field. Each case can then add a single sign and show its effect.
Manifest Managed() {
  Manifest m;
  m.formatVersion = 4;
  m.target = "web-windows-amd64";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "1.0.0"}};
  RozorizContract c;
  c.managerProtocol = 1;
  c.requiredManagerFeatures = {"windows-state-root-lock-v1"};
  m.rozoriz = c;
  return m;
}

// The reviewed provider combination, declared without native protocol 34
// through an internal word.
Manifest Qualified() {
  Manifest m = Managed();
  m.target = "native-linux-amd64";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "0.11.13"}};
  RozorizContract& c = *m.rozoriz;
  // Two cases depend on this order: one removes the first word as the V2 marker, the other the
  // last as the internal word.
  c.requiredManagerFeatures = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                               "rozoriz-internal-variables-v1"};
  c.managerFeatureCatalogVersion = 3;
  c.providerQualificationId = kQualification;
  c.providerRozorizVersion = "0.11.13";
  return m;
}

TEST(ProviderContractTest, QualificationAndItsExactDeclaration) {
  struct Case {
    const char* name;
    std::function<Manifest()> make;
    const char* error;  // null: passes
  };
  // Wraps a base in one edit. The base is called anew for each manifest, so an edit cannot leak
  // into another case, and both functions are captured by value because the arguments end with
  // this call.
  auto change = [](std::function<Manifest()> base, std::function<void(Manifest&)> f) {
    return [base, f] {
      Manifest m = base();
      f(m);
      return m;
    };
  };
  const Case cases[] = {
      {"plain managed release", Managed, nullptr},
      {"internal variables with another App", change(Managed, [](Manifest& m) {
         // The artifact stays at 1.0.0, so the variables word alone does not qualify the release
         // and nothing more is demanded of it.
         m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-variables-v1");
       }), nullptr},
      {"internal variables with the reviewed App", change(Managed, [](Manifest& m) {
         // The same word with the other App version is expected to qualify the release, which then
         // fails because it names no qualification.
         m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-variables-v1");
         m.artifacts[0].applicationVersion = "0.11.13";
       }), kExact},
      {"composites alone", change(Managed, [](Manifest& m) {
         // Unlike the variables word, this one qualifies whatever the App version is.
         m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-composites-v1");
       }), kExact},
      {"native 34 alone", change(Managed, [](Manifest& m) { m.rozoriz->nativeProtocol = 34; }), kExact},
      {"App version named alone", change(Managed, [](Manifest& m) { m.rozoriz->providerRozorizVersion = "0.11.13"; }),
       kExact},
      {"qualified, native 0 with internal word", Qualified, nullptr},
      {"qualified, native 34", change(Qualified, [](Manifest& m) { m.rozoriz->nativeProtocol = 34; }), nullptr},
      {"qualified, native 0 without internal word", change(Qualified, [](Manifest& m) {
         // Removes the variables word, the only thing that allows native protocol 0. The provider
         // fields still make the release qualified, so it must fail.
         m.rozoriz->requiredManagerFeatures.pop_back();
       }), kExact},
      {"qualified, native 33", change(Qualified, [](Manifest& m) { m.rozoriz->nativeProtocol = 33; }), kExact},
      {"qualified, other qualification", change(Qualified, [](Manifest& m) {
         m.rozoriz->providerQualificationId += "-2";
       }), kExact},
      {"qualified, other App version", change(Qualified, [](Manifest& m) {
         m.rozoriz->providerRozorizVersion = "0.11.12";
       }), kExact},
      {"qualified, catalog 2", change(Qualified, [](Manifest& m) { m.rozoriz->managerFeatureCatalogVersion = 2; }),
       kExact},
      {"qualified, Windows target", change(Qualified, [](Manifest& m) { m.target = "native-windows-amd64"; }), kExact},
      {"qualified, second artifact", change(Qualified, [](Manifest& m) {
         // The first artifact is unchanged; the count of two is what breaks the match.
         m.artifacts.push_back({"extra.tar.gz", "extra", "0.11.13"});
       }), kExact},
      {"qualified, artifact App differs", change(Qualified, [](Manifest& m) {
         // The contract still names 0.11.13, so this shows that the artifact's own version is
         // checked as well as the declared one.
         m.artifacts[0].applicationVersion = "0.11.14";
       }), kExact},
      {"qualified without v2 marker", change(Qualified, [](Manifest& m) {
         // Drops the V2 marker and leaves V3. The exact match looks at neither, so the case gets
         // past it and reaches the marker error.
         m.rozoriz->requiredManagerFeatures.erase(m.rozoriz->requiredManagerFeatures.begin());
       }), kMarkers},
      {"no contract", change(Managed, [](Manifest& m) { m.rozoriz.reset(); }), "explicit Rozoriz contract required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateRozorizProviderContract(c.make());
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
    }
  }
}

// The journal and release directories of one enrollment, in memory; the
// real readers join through the same seam.
struct FakeRetained {
  Result<std::vector<RetainedRelease>> journal = std::vector<RetainedRelease>{};
  std::map<std::string, Result<RevalidatedRelease>> releases;
  // Names in the order the scan asked for them, including one whose validation failed.
  std::vector<std::string> validated;

  // The functions hold `this`, so the fake must outlive the sources. They read its members when
  // called, not when made.
  RetainedReleaseSources Sources() {
    return {[this](const Config&) { return journal; },
            [this](const Context&, std::string_view name, const Config&) -> Result<RevalidatedRelease> {
              validated.emplace_back(name);
              auto it = releases.find(std::string(name));
              if (it == releases.end()) return Error("release not found");
              return it->second;
            }};
  }
};

RevalidatedRelease Revalidated(std::string digest, std::string qualification) {
  RozorizContract c;
  c.providerQualificationId = std::move(qualification);
  return {std::move(digest), c};
}

// Each block has its own fake, so the recorded names start empty.
TEST(RetainedProviderTest, ScansCurrentPreviousAndCandidate) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  Config config;
  {
    FakeRetained f;
    EXPECT_FALSE(*requiresRetainedProviderProfile(Context::Background(), config, f.Sources()));
  }
  {
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"cur", a}, {"prev", b}, {"cand", c}};
    f.releases.emplace("cur", Revalidated(a, ""));
    // Only the middle release names a qualification. The list of validated names below still ends
    // with "cand", which proves that the scan does not stop at the first hit.
    f.releases.emplace("prev", Revalidated(b, kQualification));
    f.releases.emplace("cand", Revalidated(c, ""));
    Result<bool> r = requiresRetainedProviderProfile(Context::Background(), config, f.Sources());
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.validated, (std::vector<std::string>{"cur", "prev", "cand"}));
  }
  {
    // A changed manifest is refused even when that release needs no profile.
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"cur", a}, {"prev", b}};
    // The journal recorded digest a for "cur" but validation gives c. The scan ends there, so
    // "prev" is never validated although it would have answered yes.
    f.releases.emplace("cur", Revalidated(c, ""));
    f.releases.emplace("prev", Revalidated(b, kQualification));
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "retained signed provider contract changed before Manager replacement");
    EXPECT_EQ(f.validated, (std::vector<std::string>{"cur"}));
  }
  {
    FakeRetained f;
    f.journal = std::vector<RetainedRelease>{{"gone", a}};
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "release not found");
    // "gone" is no longer reached: a journal that cannot be read ends the scan before any
    // validation.
    f.journal = Error("journal unreadable");
    EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config, f.Sources()).status().text(),
              "journal unreadable");
  }
}

class RetainedJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before children because CreateDirectory makes only the last part of a path.
    for (const char* d : {"C:\\Pexo", "C:\\Pexo\\state", "C:\\Pexo\\state\\data", "C:\\Pexo\\releases"}) {
      ASSERT_TRUE(win::CreateDirectory(d, nullptr).ok()) << d;
    }
    config_.formatVersion = 1;
    config_.mode = "development";
    config_.stateRoot = "C:\\Pexo\\state";
    config_.releaseRoot = "C:\\Pexo\\releases";
    config_.platform = "windows-amd64";
  }
  void WriteJournal(const Journal& j) {
    std::string text = *json::EncodeFile(j);
    // Create-always replaces an existing file, which lets one test write a second journal over the
    // first.
    auto f = win::CreateFile(JournalPath(config_), win::kFileGenericWrite, 0, nullptr, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
  }
  // Repeats one digit 64 times, the length of a SHA-256 in hex, so each release has a digest that
  // is easy to tell apart. The manifest stays empty.
  static Release Named(std::string name, char digit) { return Release{std::move(name), Manifest{}, std::string(64, digit)}; }

  win::testing::TempHost host_;
  Config config_;
};

// Uses one enrollment in three states: no journal, a valid one whose releases are missing from
// disk, and one with an unaccepted format version.
TEST_F(RetainedJournalTest, TheJournalOnDiskNamesTheRetainedReleases) {
  RetainedReleaseSources sources = DefaultRetainedReleaseSources();
  // No journal: nothing retained, nothing validated.
  Result<bool> none = requiresRetainedProviderProfile(Context::Background(), config_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(*none);

  Journal j;
  j.formatVersion = 1;
  j.phase = "active";
  j.current = Named("build-2-aaaa", 'a');
  j.candidate = Named("build-3-cccc", 'c');
  // Set after the candidate on purpose of the check below: the result must list it second, as the
  // order comes from the reader.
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

  // Only the version differs from the journal accepted above, so the error comes from that field,
  // and the scan passes it on unchanged.
  j.formatVersion = 2;
  WriteJournal(j);
  EXPECT_EQ(requiresRetainedProviderProfile(Context::Background(), config_).status().text(),
            "activation journal invalid");
}

}  // namespace
}  // namespace pexo::manager
