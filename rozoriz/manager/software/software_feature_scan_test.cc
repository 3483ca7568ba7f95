/*
 * Tests the scan that derives the feature words an installation requires, and the probe that asks
 * a candidate executable which words it offers. The base fixture sets up a production installation
 * on a temporary host and gives the scan its readers: some fixed, some fed from the fixture's
 * fields, some real. The probe fixture adds a signed release whose executable is a shell script,
 * so a test controls the arguments it accepts, what it prints and how it ends. The case tables
 * share one fixture and reset it by hand after each case, so a field that a new case changes needs
 * its reset there too.
 */
#include "rozoriz/manager/software/feature_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/original/original_source.h"
#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software {
namespace {

using compat::FeatureList;

// What the native protocol case expects for protocol 34: the word for 33 and two catalog words
// come along with its own.
const FeatureList kP34 = {"compiled-presentation-abi2-v1",         "manager-native-state-compatibility-v1",
                          "manager-project-feature-catalog-v2",    "manager-project-feature-catalog-v3",
                          "native-protocol-33-v1",                 "native-protocol-34-v1"};

// Going through a set sorts the words and drops duplicates, so expected lists may overlap, as the
// frame words and the protocol words do in the catalog entries.
FeatureList Sorted(FeatureList a, const FeatureList& b = {}) {
  a.insert(a.end(), b.begin(), b.end());
  std::set<std::string> s(a.begin(), a.end());
  return FeatureList(s.begin(), s.end());
}

// A production installation on a fresh host, the test running as SYSTEM;
// the neighbours' readers are the real ones where this build has them.
class FeatureScanTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Recorded before the first directory is made, so the whole installation is created under the
    // SYSTEM token.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    // Administrators own the root; the protected list inherits nothing from above, gives SYSTEM
    // and Administrators full access, and passes these entries on to files and subdirectories.
    Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok());
    updater_.Config = testing::SampleEnrollment("production");
    updater_.CodeRoot = R"(C:\Program Files\Pexo\Manager)";
    Status layout = config::PrepareLayout(updater_.Config);
    ASSERT_TRUE(layout.ok()) << layout.text();
    ASSERT_TRUE(config::mkdirAllExact(updater_.CodeRoot, 0700).ok());
  }

  FeatureScan Scan() {
    // The defaults are filled in first, so a reader that is not replaced below keeps its default.
    FeatureScan scan{updater_, DefaultFeatureScanReaders()};
    FeatureScanReaders& r = scan.readers;
    // This function and the others that capture the fixture read its fields when the scan runs,
    // not when it is built.
    r.releases.journalReleases = [this](const config::Config&) { return journal_; };
    r.releases.validateRelease = [this](const Context&, std::string_view name,
                                        const config::Config&) -> Result<RevalidatedRelease> {
      for (const auto& [n, v] : validated_) {
        if (n == name) return v;
      }
      // The name is part of the text because the case of a missing release expects this message
      // after the scan's own prefix.
      return Error("release " + std::string(name) + " missing");
    };
    r.preservedHistory = state::preservedHistoryRequirements;
    // Fixed to no, like the database provider below, so neither can add words to the expected
    // lists.
    r.initialOwner = [](const Context&, const config::Config&) -> Result<bool> { return false; };
    r.databaseProvider = [](const Context&, const config::Config&) -> Result<bool> { return false; };
    r.recoveryFeatures = [this](const config::Config&) -> Result<FeatureList> { return recovery_; };
    r.legacyCutover = [](const config::Config& c) -> Result<std::optional<bool>> {
      PEXO_ASSIGN_OR_RETURN(std::unique_ptr<original::LegacyController> legacy,
                            original::loadLegacyControllerForStatus(c));
      Result<std::optional<original::LegacyJournal>> j = legacy->load();
      if (!j.ok() || !j->has_value()) return std::optional<bool>();
      return std::optional<bool>((*j)->unmanaged);
    };
    r.automaticBackup = [](const config::Config&) { return Status(); };
    r.snapshotWorkspace = [](const config::Config&) { return Status(); };
    // This reader and the next reduce a loaded record to whether it exists, while a load error
    // stays an error.
    r.originalCutover = [](std::string_view id, const config::Config& c) -> Result<bool> {
      PEXO_ASSIGN_OR_RETURN(auto rec, original::loadOriginalCutover(id, c));
      return rec.has_value();
    };
    r.sourceInspection = [](std::string_view id, const config::Config& c) -> Result<bool> {
      PEXO_ASSIGN_OR_RETURN(auto rec, original::loadSourceInspection(id, c));
      return rec.has_value();
    };
    r.migrationPhase = [this](const config::Config& c) -> Result<std::optional<std::string>> {
      // The canned value lets a case name a phase without writing a valid journal; the real loader
      // is used when a case tests the file itself. An empty optional means that there is no
      // migration, which differs from a finished or aborted phase.
      if (!realMigration_) return migration_;
      PEXO_ASSIGN_OR_RETURN(std::optional<state::MigrationJournal> j, state::loadMigration(c));
      if (!j) return std::optional<std::string>();
      return std::optional<std::string>(j->phase);
    };
    return scan;
  }

  std::string Data(std::string_view name) const {
    return winpath::Join(config::StateDataDir(updater_.Config), std::string(name));
  }
  void Put(const std::string& path, std::string_view bytes) {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
    // file.
    ASSERT_TRUE(config::atomicWriteDurable(path, bytes, 0600).ok()) << path;
  }
  // The words every scan of this enrollment finds.
  FeatureList Base() const { return Sorted(compat::enrolledHostProjectFeatures(updater_.Config), recovery_); }

  // Declared first, so the temporary host exists before the members that follow and is destroyed
  // after them.
  win::testing::TempHost host_;
  SoftwareUpdater updater_;
  Result<std::vector<RetainedRelease>> journal_ = std::vector<RetainedRelease>{};
  std::vector<std::pair<std::string, RevalidatedRelease>> validated_;
  // Not empty by default, so even a fresh installation requires a word; Base() adds the same list
  // to what it expects.
  FeatureList recovery_ = {"windows-host-recovery-refresh-v1"};
  Result<std::optional<std::string>> migration_ = std::optional<std::string>();
  bool realMigration_ = false;
};

TEST_F(FeatureScanTest, RequiredWordsFollowTheInstallation) {
  struct Case {
    std::string name;
    // The functions get the fixture as its base class, so its members have to be public: a derived
    // test has no protected access through a base reference.
    std::function<void(FeatureScanTest&)> arrange;
    // The words a case adds to Base(), not the whole list.
    FeatureList extra;
  };
  // Expected although the variable is set to an empty string: its presence counts, not its value.
  const FeatureList frame = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                             "rozoriz-frame-origin-policy-v1"};
  const FeatureList migration = {"initial-migration-v2", "initial-recovery-copy-v1", "sql-archive-sequences-v2"};
  // Several cases mark an edge. Protocol 31 adds no word and a second 34 changes nothing; an
  // aborted migration adds nothing while a copying one adds three words; a file named just
  // .pexostate counts as a backup, but a.pexostate.old does not, because the name must end there.
  const std::vector<Case> cases = {
      {"fresh installation", [](FeatureScanTest&) {}, {}},
      {"frame origins present and empty",
       [](FeatureScanTest& t) { t.updater_.databaseEnvironment["FRAME_ALLOWED_ORIGINS"] = ""; }, frame},
      {"native protocols 32 and 34, 34 twice",
       [](FeatureScanTest& t) { t.updater_.Config.nativeProtocols = {32, 34, 34, 31}; },
       Sorted({"native-protocol-32-v1"}, kP34)},
      {"migration aborted", [](FeatureScanTest& t) { t.migration_ = std::optional<std::string>("aborted"); }, {}},
      {"migration copying", [](FeatureScanTest& t) { t.migration_ = std::optional<std::string>("copying"); },
       migration},
      {"backup named only .pexostate",
       [](FeatureScanTest& t) {
         t.Put(winpath::Join(config::StateBackupsDir(t.updater_.Config), ".pexostate"), "x");
       },
       {"sql-archive-sequences-v2"}},
      {"backup ending past .pexostate",
       [](FeatureScanTest& t) {
         t.Put(winpath::Join(config::StateBackupsDir(t.updater_.Config), "a.pexostate.old"), "x");
       },
       {}},
      {"retained releases add their contract words",
       [](FeatureScanTest& t) {
         t.journal_ = std::vector<RetainedRelease>{{"cur", std::string(64, 'a')}, {"prev", std::string(64, 'b')}};
         format::RozorizContract a, b;
         // The first contract names its word outright; the second names none, so the word for SQL
         // archives has to follow from its sqlite storage provider.
         a.requiredManagerFeatures = {"history-mapping-v1"};
         b.storageProvider = "sqlite";
         t.validated_ = {{"cur", {std::string(64, 'a'), a}}, {"prev", {std::string(64, 'b'), b}}};
       },
       {"history-mapping-v1", "sql-archive-sequences-v2"}},
      {"unrelated data entries ignored",
       [](FeatureScanTest& t) {
         // Two near misses of the record names: this one runs past .json, the next lacks the
         // hyphen and id after the prefix.
         t.Put(t.Data("original-cutover-.jsonx"), "{}");
         t.Put(t.Data("initial-candidate.json"), "{}");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureScanTest& t = *this;
    // Each case starts from the fresh installation.
    const config::Config enrolled = updater_.Config;
    c.arrange(t);
    Result<FeatureList> got = requiredProjectFeatures(Context::Background(), Scan());
    ASSERT_TRUE(got.ok()) << got.status().text();
    // Base() reads the enrollment as the case left it, so the comparison has to come before the
    // reset.
    EXPECT_EQ(*got, Sorted(Base(), c.extra));
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
    updater_.Config = enrolled;
    updater_.databaseEnvironment.clear();
    journal_ = std::vector<RetainedRelease>{};
    validated_.clear();
    migration_ = std::optional<std::string>();
    (void)config::removeAll(config::StateBackupsDir(updater_.Config));
    // SetUp prepares the layout once for all cases, so the directory removed with its backups has
    // to be made again here.
    ASSERT_TRUE(config::mkdirAllExact(config::StateBackupsDir(updater_.Config), 0700).ok());
    for (const std::string& n : win::testing::Names(config::StateDataDir(updater_.Config))) {
      // Both endings are needed, since the case of unrelated entries leaves a .jsonx file behind.
      if (n.ends_with(".json") || n.ends_with(".jsonx")) (void)win::DeleteFile(Data(n));
    }
  }
}

// Each case adds something the scan cannot prove and expects the exact error, so a refusal for
// another reason does not pass.
TEST_F(FeatureScanTest, ExistingUnprovableRecordsRefuseTheChange) {
  struct Case {
    std::string name;
    std::function<void(FeatureScanTest&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"initial candidate id is no UUID",
       [](FeatureScanTest& t) { t.Put(t.Data("initial-candidate-not-a-uuid.json"), "{}"); },
       std::string(kInitialCandidateUnverified)},
      {"initial candidate with a UUID on Windows",
       [](FeatureScanTest& t) { t.Put(t.Data("initial-candidate-0f8fad5b-d9cb-469f-a165-70867728950e.json"), "{}"); },
       std::string(kInitialCandidateUnverified)},
      {"original cutover", [](FeatureScanTest& t) { t.Put(t.Data("original-cutover-x.json"), "{}"); },
       std::string(kCutoverUnverified)},
      {"source inspection", [](FeatureScanTest& t) { t.Put(t.Data("legacy-source-inspection-x.json"), "{}"); },
       std::string(kInspectionUnverified)},
      {"alphabetically first bad record decides",
       [](FeatureScanTest& t) {
         // Written in the reverse of their name order, so the expected error shows that names
         // decide and not the order of creation.
         t.Put(t.Data("original-cutover-x.json"), "{}");
         t.Put(t.Data("initial-candidate-x.json"), "{}");
       },
       std::string(kInitialCandidateUnverified)},
      {"changed retained manifest",
       [](FeatureScanTest& t) {
         t.journal_ = std::vector<RetainedRelease>{{"cur", std::string(64, 'a')}};
         // The journal records digest a and validation finds c; with no contract at all, the
         // mismatch alone has to refuse the change.
         t.validated_ = {{"cur", {std::string(64, 'c'), std::nullopt}}};
       },
       std::string(kRetainedReleaseChanged)},
      {"retained release gone",
       [](FeatureScanTest& t) { t.journal_ = std::vector<RetainedRelease>{{"gone", std::string(64, 'a')}}; },
       std::string(kRetainedReleaseUnverified) + ": release gone missing"},
      {"journal unreadable", [](FeatureScanTest& t) { t.journal_ = Error("journal unreadable"); },
       "journal unreadable"},
      {"migration journal refused", [](FeatureScanTest& t) { t.migration_ = Error("migration refused"); },
       "migration refused"},
      // The status controller's own refusal, unchanged.
      {"legacy cutover journal on Windows", [](FeatureScanTest& t) { t.Put(t.Data("legacy-cutover.json"), "{}"); },
       "absolute normalized root-private migration file required"},
      {"migration journal on Windows",
       [](FeatureScanTest& t) {
         // Turns off the canned phase, so the refusal comes from the real loader meeting this
         // file.
         t.realMigration_ = true;
         t.Put(t.Data("initial-migration.json"), "{}");
       },
       "owner-only migration journal required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureScanTest& t = *this;
    c.arrange(t);
    Result<FeatureList> got = requiredProjectFeatures(Context::Background(), Scan());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.error);
    realMigration_ = false;
    journal_ = std::vector<RetainedRelease>{};
    validated_.clear();
    migration_ = std::optional<std::string>();
    for (const std::string& n : win::testing::Names(config::StateDataDir(updater_.Config))) {
      // The other .json files must go, or the next case could be refused for a leftover record; no
      // case writes software-state.json, so it stays.
      if (n.ends_with(".json") && n != "software-state.json") (void)win::DeleteFile(Data(n));
    }
  }
  // An unset reader never passes as an absent record.
  FeatureScan scan = Scan();
  // An empty std::function throws when called, so the scan has to notice it beforehand to return
  // this error.
  scan.readers.recoveryFeatures = nullptr;
  EXPECT_EQ(requiredProjectFeatures(Context::Background(), scan).status().text(), kScanReaderMissing);
}

// A candidate executable on the host: a script that checks its command line
// and environment, then prints the file `answer` (both streams as asked).
class FeatureProbeTest : public FeatureScanTest {
 protected:
  void SetUp() override {
    // Has to run first: it sets and creates the code root from which the paths below are built.
    FeatureScanTest::SetUp();
    updater_.Policy.formatVersion = 1;
    // The public half of the key that signs the package in Candidate(), so the envelope of the
    // candidate fits this policy.
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = testing::SampleSoftwareRelease("1.1.0", 'c');
    // Translated to host paths because the shell script opens both files itself and cannot use
    // Windows paths.
    answer_ = host_.HostPath(winpath::Join(updater_.CodeRoot, "answer"));
    args_ = host_.HostPath(winpath::Join(updater_.CodeRoot, "args"));
  }

  // `catalog` is the expected extra argument; `tail` runs after the answer.
  void Candidate(std::string_view catalogArg, std::string_view tail = "") {
    // The script records its arguments, SystemRoot and TEMP, one per line, before it checks them,
    // so the record exists even after a refused call. A wrong command ends with 7, a wrong count
    // or catalog argument with 8.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$SystemRoot\" \"$TEMP\" > '" + args_ + "'\n" +
                         "[ \"$1\" = self-test ] && [ \"$2\" = --data-root ] || exit 7\n";
    // Three arguments are self-test, --data-root and the directory. A catalog probe adds a fourth
    // that must match exactly, so a probe of another catalog version ends in failure.
    script += catalogArg.empty() ? "[ $# = 3 ] || exit 8\n"
                                 : "[ $# = 4 ] && [ \"$4\" = '" + std::string(catalogArg) + "' ] || exit 8\n";
    // The answer is read at run time, so a test can change it without altering the executable and
    // its digest. The tail stands before the last exit, so "exit 3" or an exec there decides how
    // the process ends.
    script += "/bin/cat '" + answer_ + "'\n" + std::string(tail) + "\nexit 0\n";
    // A signed Manager release whose executable is the script, installed.
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = "1.2.0";
    spec.executable = script;
    pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey());
    // The id is the version, a hyphen and the first 16 hex digits of the archive's digest, while
    // the third field is the digest of the script itself. Another tail therefore gives another
    // release, and a catalog made for the former script no longer fits.
    release_ = {"1.2.0-" + Sha256Hex(r.archive).substr(0, 16), "1.2.0", Sha256Hex(script), {r.envelope}};
    exe_ = softwareExecutableForPlatform(updater_.CodeRoot, updater_.Config.platform, release_);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(exe_), 0700).ok());
    Put(exe_, script);
    // Put writes the file with mode 0600, and the script cannot be run without execute permission.
    ASSERT_EQ(chmod(host_.HostPath(exe_).c_str(), 0755), 0);
  }
  void Answer(std::string_view bytes) {
    // Opening truncates the file, so each call replaces the last answer; the temporary stream
    // closes at the end of the statement, before a probe can read it.
    std::ofstream(answer_, std::ios::binary) << bytes;
  }

  FeatureScan ProbeScan() { return Scan(); }

  // The V3 catalog of the candidate script, bound to the release.
  compat::ProjectFeatureCatalogV3 CatalogV3(std::string version) {
    // Works on the executable as it is now, so call it after Candidate(). The version is a
    // parameter so that a test can have a catalog claim another version for the same executable.
    auto [v2, st2] = compat::projectFeatureCatalogForExecutable(Context::Background(), version, "windows", "amd64",
                                                                exe_);
    EXPECT_TRUE(st2.ok()) << st2.text();
    auto [v3, st3] = compat::projectFeatureCatalogV3From(v2, "windows", "amd64");
    EXPECT_TRUE(st3.ok()) << st3.text();
    EXPECT_EQ(v3.managerSha256, release_.sha256);
    return v3;
  }

  // Probe directories still present in the cache directory; the tests expect none after a run,
  // whether it succeeded or failed.
  std::vector<std::string> Workspaces() const {
    std::vector<std::string> out;
    for (const std::string& n : win::testing::Names(config::StateCacheDir(updater_.Config))) {
      if (n.starts_with(".manager-")) out.push_back(n);
    }
    return out;
  }

  // The extra text goes in before the closing brace, so ,"extra":1 gives well-formed JSON with one
  // member more.
  std::string Plain(std::string_view version, std::string_view extra = "") const {
    return R"({"application":"Pexo Rozoriz Manager","features":["software-update-v1","software-boot-recovery-v1"],)"
           R"("managerProtocol":1,"plcContacted":false,"projectFeatures":["native-protocol-32-v1"],)"
           R"("servicesStarted":false,"stateSchema":1,"version":")" +
           std::string(version) + "\"" + std::string(extra) + "}\n";
  }

  SoftwareRelease release_;
  std::string exe_, answer_, args_;
};

TEST_F(FeatureProbeTest, PlainProbeRunsTheExactSelfTest) {
  Candidate("");
  Answer(Plain(release_.version));
  Result<FeatureList> got = probeProjectFeatures(Context::Background(), ProbeScan(), release_);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(*got, FeatureList{"native-protocol-32-v1"});
  // The arguments, then SystemRoot and TEMP as the child saw them.
  std::ifstream in(args_);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three arguments and two variables; an additional argument would make six lines.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "self-test");
  EXPECT_EQ(lines[1], "--data-root");
  EXPECT_TRUE(lines[2].starts_with(winpath::Join(config::StateCacheDir(updater_.Config), ".manager-project-check-")))
      << lines[2];
  EXPECT_EQ(lines[3], R"(C:\Windows)");
  // TEMP is the data root itself, so temporary files of the candidate land in the directory that
  // is gone after the run.
  EXPECT_EQ(lines[4], lines[2]);
  EXPECT_TRUE(Workspaces().empty());

  // Requirements met and one missing.
  EXPECT_TRUE(verifyProjectRequirements(Context::Background(), ProbeScan(), {"native-protocol-32-v1"}, release_).ok());
  // The same candidate with the same answer: it offers protocol 32 and not 33, so the error has to
  // name the absent word.
  Status missing = verifyProjectRequirements(Context::Background(), ProbeScan(), {"native-protocol-33-v1"}, release_);
  EXPECT_EQ(missing.text(), compat::MissingFeatureError("native-protocol-33-v1").text());
  EXPECT_TRUE(Workspaces().empty());
}

TEST_F(FeatureProbeTest, PlainAnswersAreCheckedStrictly) {
  struct Case {
    std::string name;
    std::string answer;
    std::string tail;
    std::string error;
  };
  // One byte past the limit. Blanks do not decode either, so the two error texts tell an overflow,
  // a failed probe, from bad content, a mismatch.
  const std::string big(kFeatureOutputLimit + 1, ' ');
  // An absent plcContacted is refused and not taken as false. The 40,000 blanks are printed once
  // on each stream, and the 80,000 bytes together exceed the limit although it is not reached by
  // one stream alone.
  const std::vector<Case> cases = {
      {"wrong version", Plain("1.2.1"), "", std::string(kPlainMismatch)},
      {"trailing text on stderr", Plain(release_.version), "echo done >&2", std::string(kPlainMismatch)},
      {"unknown member", Plain(release_.version, R"(,"extra":1)"), "", std::string(kPlainMismatch)},
      {"services started",
       R"({"application":"Pexo Rozoriz Manager","features":[],"managerProtocol":1,"plcContacted":false,)"
       R"("projectFeatures":[],"servicesStarted":true,"stateSchema":1,"version":"1.2.0"})",
       "", std::string(kPlainMismatch)},
      {"plc flag absent",
       R"({"application":"Pexo Rozoriz Manager","features":[],"managerProtocol":1,)"
       R"("projectFeatures":[],"servicesStarted":false,"stateSchema":1,"version":"1.2.0"})",
       "", std::string(kPlainMismatch)},
      {"more than the output limit", big, "", std::string(kPlainProbeFailed)},
      {"both streams together past the limit", std::string(40'000, ' '), "/bin/cat '" + answer_ + "' >&2",
       std::string(kPlainProbeFailed)},
      {"non-zero exit", Plain(release_.version), "exit 3", std::string(kPlainProbeFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Candidate("", c.tail);
    Answer(c.answer);
    Result<FeatureList> got = probeProjectFeatures(Context::Background(), ProbeScan(), release_);
    ASSERT_FALSE(got.ok());
    // Compares the start alone, which leaves room for a cause after the fixed text.
    EXPECT_TRUE(got.status().text().starts_with(c.error)) << got.status().text();
    EXPECT_TRUE(Workspaces().empty());
  }
  // Exactly the limit is accepted by the buffer (and then fails decoding).
  Candidate("");
  Answer(std::string(kFeatureOutputLimit, ' '));
  EXPECT_EQ(probeProjectFeatures(Context::Background(), ProbeScan(), release_).status().text(), kPlainMismatch);
}

TEST_F(FeatureProbeTest, ExpiredLimitKillsTheCandidate) {
  // With exec the sleep takes the place of the shell, so one process is left to kill; a sleep
  // started as a child could outlive its shell and keep the output open.
  Candidate("", "exec /bin/sleep 600");
  Answer("");
  // The caller's deadline shortens the probe's own limit.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  Result<FeatureList> got = probeProjectFeatures(ctx, ProbeScan(), release_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().text().starts_with(kPlainProbeFailed)) << got.status().text();
  EXPECT_TRUE(Workspaces().empty());
}

TEST_F(FeatureProbeTest, CatalogProbesNeverFallBack) {
  Candidate("--feature-catalog-version=3");
  // The order counts: Candidate() installs the release, CatalogV3() describes that executable, and
  // Answer() makes the script print the result.
  compat::ProjectFeatureCatalogV3 v3 = CatalogV3(release_.version);
  Answer(json::EncodeCompact(v3).value());
  Result<compat::ProjectFeatureCatalogV3> got =
      probeSoftwareUpdateFeatureCatalogV3(Context::Background(), ProbeScan(), release_);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->features, v3.features);

  // The requirement with the V3 word chooses the V3 probe.
  std::string word;
  for (const std::string& w : v3.features) {
    // Ends with the last word that is not a catalog word, a feature the candidate does offer, so
    // the catalog word in the list is left to choose the probe.
    if (!w.starts_with("manager-project-feature-catalog-")) word = w;
  }
  ASSERT_FALSE(word.empty());
  FeatureList required = {"manager-project-feature-catalog-v3", word};
  Status st = verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_);
  EXPECT_TRUE(st.ok()) << st.text();

  // A retained release with a signed provider needs the candidate's declaration.
  format::RozorizContract withProvider;
  withProvider.providerQualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
  journal_ = std::vector<RetainedRelease>{{"cur", std::string(64, 'a')}};
  validated_ = {{"cur", {std::string(64, 'a'), withProvider}}};
  // Guards the premise: the candidate offers each required word, as the check above showed, so the
  // missing declaration is the one thing left to refuse.
  ASSERT_FALSE(v3.providerProfile.has_value());
  EXPECT_EQ(verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_).text(),
            kProviderDeclarationRequired);
  // Cleared so that the refusals below come from the candidate and not from this retained
  // provider.
  journal_ = std::vector<RetainedRelease>{};
  validated_.clear();

  // A candidate that changes its own executable while it runs is refused by
  // the verification after the run.
  Candidate("--feature-catalog-version=3", "printf x >> \"$0\"");
  // Taken before the run, so the printed catalog matches the executable that was started and the
  // answer itself gives no cause for refusal.
  v3 = CatalogV3(release_.version);
  Answer(json::EncodeCompact(v3).value());
  EXPECT_EQ(verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_).text(),
            kExecutableIntegrity);
  // Installs a new script, because the last run added a byte to its own file.
  Candidate("--feature-catalog-version=3");

  // A wrong managerVersion and trailing text are both mismatches.
  compat::ProjectFeatureCatalogV3 other = CatalogV3("1.2.1");
  Answer(json::EncodeCompact(other).value());
  EXPECT_EQ(verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_).text(), kV3Mismatch);
  Candidate("--feature-catalog-version=3", "echo more");
  v3 = CatalogV3(release_.version);
  Answer(json::EncodeCompact(v3).value());
  EXPECT_EQ(verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_).text(), kV3Mismatch);

  // A candidate that only answers V2 is refused, not probed again with V2.
  Candidate("--feature-catalog-version=2");
  Status refused = verifyProjectRequirements(Context::Background(), ProbeScan(), required, release_);
  EXPECT_TRUE(refused.text().starts_with(kV3ProbeFailed)) << refused.text();
  // The V2 word alone chooses the V2 probe.
  auto [v2, st2] = compat::projectFeatureCatalogForExecutable(Context::Background(), release_.version, "windows",
                                                              "amd64", exe_);
  ASSERT_TRUE(st2.ok()) << st2.text();
  // The script still accepts the V2 argument alone, so success proves which probe was run.
  Answer(json::EncodeCompact(v2).value());
  st = verifyProjectRequirements(Context::Background(), ProbeScan(),
                                 {"manager-project-feature-catalog-v2", word}, release_);
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(Workspaces().empty());
}

TEST_F(FeatureProbeTest, NothingRequiredRunsNoProbe) {
  // Dropping the recovery word and production mode removes what the fixture itself makes required;
  // if the enrollment still implies words, the test skips.
  recovery_.clear();
  updater_.Config.mode = "development";
  FeatureScan scan = ProbeScan();
  Result<FeatureList> required = requiredProjectFeatures(Context::Background(), scan);
  ASSERT_TRUE(required.ok()) << required.status().text();
  if (!required->empty()) GTEST_SKIP() << "this enrollment implies host words";
  // Candidate() was not called, so release_ is empty and there is no executable to run: success
  // means that no probe was tried.
  EXPECT_TRUE(verifyProjectCompatibility(Context::Background(), scan, release_).ok());
}

}  // namespace
}  // namespace pexo::manager::software
