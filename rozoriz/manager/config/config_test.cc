/*
 * Pins down the enrollment rules, their messages and the order in which they run. Valid() builds a
 * record that passes; the tests change it and compare the outcome, mostly against the exact
 * refusal text. RecordingRules stands in for the access checks, so a test can see which paths were
 * judged and make one of them fail. ConfigFileTest adds a temporary host on which enrollment files
 * are written and directories created.
 */
#include "rozoriz/manager/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::config {
namespace {

// The key that Valid() carries and Validate must accept.
constexpr char kEd25519Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAyBdy/LfGLiiiwBCCnwgcihyXvKqYV6aLHvf9nnRVuHA=\n"
    "-----END PUBLIC KEY-----\n";
// Framed like the key above, yet Validate must refuse it.
constexpr char kX25519Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEA/H8ClMdFXJL0MnTXFu2tqEqw4rVafcBNk4NVbLxyyX8=\n"
    "-----END PUBLIC KEY-----\n";

// The baseline has four roots on one volume, none inside another, with host control off and no
// native protocols, so a case can trip one rule without touching the rest. Callers get their own
// copy to change.
Config Valid() {
  Config c;
  c.formatVersion = 1;
  c.mode = "development";
  c.projectId = "plant-1";
  c.profileId = "line.a";
  c.stateRoot = "C:\\ProgramData\\Pexo\\state";
  c.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  c.inbox = "C:\\ProgramData\\Pexo\\inbox";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"company", kEd25519Pem}};
  c.backendProtocols = {"pexo-backend-1"};
  c.backupDays = 30;
  return c;
}

// These texts repeat the literals in config.cc, so a message reworded there must be changed here
// too.
constexpr char kIdentity[] = "explicit manager mode/project/profile enrollment required";
constexpr char kRoots[] = "manager paths must be absolute, normalized and not filesystem roots";
constexpr char kOverlap[] = "manager/rozoriz/inbox path boundaries overlap";
constexpr char kHostOverlap[] = "host-control and Manager/rozoriz/upload boundaries overlap";
constexpr char kKeys[] = "explicit company signing keys required";
constexpr char kBounds[] = "explicit supported protocols and bounded backup retention required";

// Each case changes a fresh Valid() and names the exact message expected. Limits are probed on
// both sides: an identifier of 1 + 200 characters passes and one of 1 + 201 is refused.
TEST(ConfigValidateTest, EveryRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"format 2", [](Config& c) { c.formatVersion = 2; }, kIdentity},
      {"mode case", [](Config& c) { c.mode = "Production"; }, kIdentity},
      {"mode empty", [](Config& c) { c.mode = ""; }, kIdentity},
      {"project 201", [](Config& c) { c.projectId = "a" + std::string(200, 'b'); }, ""},
      {"project 202", [](Config& c) { c.projectId = "a" + std::string(201, 'b'); }, kIdentity},
      {"profile dash", [](Config& c) { c.profileId = "-line"; }, kIdentity},
      {"profile slash", [](Config& c) { c.profileId = "line/a"; }, kIdentity},
      {"operator 0", [](Config& c) { c.operatorUid = 0; }, ""},
      {"operator max", [](Config& c) { c.operatorUid = 4294967295u; }, "invalid enrolled operator account"},
      {"operator max-1", [](Config& c) { c.operatorUid = 4294967294u; }, ""},
      {"volume root", [](Config& c) { c.stateRoot = "C:\\"; }, kRoots},
      {"trailing separator", [](Config& c) { c.stateRoot = "C:\\ProgramData\\Pexo\\state\\"; }, kRoots},
      {"dot dot", [](Config& c) { c.releaseRoot = "C:\\ProgramData\\x\\..\\releases"; }, kRoots},
      {"forward slashes", [](Config& c) { c.releaseRoot = "C:/ProgramData/releases"; }, kRoots},
      {"relative", [](Config& c) { c.rozorizDataRoot = "ProgramData\\data"; }, kRoots},
      {"drive relative", [](Config& c) { c.inbox = "C:inbox"; }, kRoots},
      {"rooted no drive", [](Config& c) { c.inbox = "\\inbox"; }, kRoots},
      {"NUL", [](Config& c) { c.inbox = std::string("C:\\in\0box", 9); }, kRoots},
      // Another spelling of the same directory would pass the overlap rule.
      {"device dot", [](Config& c) { c.releaseRoot = "\\\\.\\C:\\ProgramData\\Pexo\\state"; }, kRoots},
      {"device question", [](Config& c) { c.releaseRoot = "\\\\?\\C:\\ProgramData\\Pexo\\state\\data"; }, kRoots},
      {"nt object", [](Config& c) { c.stateRoot = "\\??\\C:\\ProgramData\\Pexo\\releases"; }, kRoots},
      {"device mixed separators", [](Config& c) { c.inbox = "//?\\C:\\ProgramData\\inbox"; }, kRoots},
      {"unc stays another volume", [](Config& c) { c.inbox = "\\\\server\\share\\inbox"; }, ""},
      {"inbox in state", [](Config& c) { c.inbox = "C:\\ProgramData\\Pexo\\state\\inbox"; }, kOverlap},
      {"state in inbox", [](Config& c) { c.stateRoot = "C:\\ProgramData\\Pexo\\inbox\\state"; }, kOverlap},
      {"same, other case", [](Config& c) { c.releaseRoot = "c:\\programdata\\PEXO\\STATE"; }, kOverlap},
      {"prefix only", [](Config& c) { c.inbox = "C:\\ProgramData\\Pexo\\state-inbox"; }, ""},
      {"other volume", [](Config& c) { c.inbox = "D:\\inbox"; }, ""},
      {"platform", [](Config& c) { c.platform = "linux-amd64"; }, "manager enrollment platform differs from this executable"},
      {"host control", [](Config& c) { c.hostControl = true; }, ""},
      {"host control, other volume",
       [](Config& c) {
         // The same inbox on D: passes in the case `other volume` above; host control adds the
         // demand that the roots share a volume.
         c.hostControl = true;
         c.inbox = "D:\\inbox";
       },
       kHostOverlap},
      {"host control root holds state",
       [](Config& c) {
         // The host-control root is `C:\ProgramData\Pexo\rozoriz\host-control`, taken from the
         // parent of the data root. The state root lies beneath it in other letter case, while the
         // four roots do not overlap one another, so only the host-control rule can refuse.
         c.hostControl = true;
         c.stateRoot = "C:\\ProgramData\\Pexo\\rozoriz\\HOST-CONTROL\\state";
       },
       kHostOverlap},
      {"host control inside inbox",
       [](Config& c) {
         // Moving the data root moves the host-control root with it, to
         // `C:\ProgramData\Pexo\inbox\host-control`, so both overlap rules are broken at once.
         c.hostControl = true;
         c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\inbox\\data";
       },
       kOverlap},  // the root overlap is found first
      {"host control inside release root",
       [](Config& c) {
         // This release root holds `rozoriz\data` as well as `rozoriz\host-control`, and the
         // pairwise test answers before the host-control one.
         c.hostControl = true;
         c.releaseRoot = "C:\\ProgramData\\Pexo\\rozoriz";
       },
       kOverlap},
      {"no keys", [](Config& c) { c.trustedKeys.clear(); }, kKeys},
      {"33 keys",
       [](Config& c) {
         // 32 new ids plus the `company` key from Valid() make 33, one over the limit.
         for (int i = 0; i < 32; ++i) c.trustedKeys["k" + std::to_string(i)] = kEd25519Pem;
       },
       kKeys},
      {"32 keys",
       [](Config& c) {
         // 31 new ids plus `company` make exactly 32, the largest count accepted.
         for (int i = 0; i < 31; ++i) c.trustedKeys["k" + std::to_string(i)] = kEd25519Pem;
       },
       ""},
      {"key id dash", [](Config& c) { c.trustedKeys["-k"] = kEd25519Pem; }, "invalid signing key id"},
      {"backup 0", [](Config& c) { c.backupDays = 0; }, kBounds},
      {"backup 365", [](Config& c) { c.backupDays = 365; }, ""},
      {"backup 366", [](Config& c) { c.backupDays = 366; }, kBounds},
      {"no backend protocols", [](Config& c) { c.backendProtocols.clear(); }, kBounds},
      {"17 backend protocols", [](Config& c) { c.backendProtocols.assign(17, "p"); }, kBounds},
      {"16 native protocols", [](Config& c) { c.nativeProtocols.assign(16, 31); }, ""},
      {"17 native protocols", [](Config& c) { c.nativeProtocols.assign(17, 31); }, kBounds},
      // The first failing rule decides.
      {"roots before platform",
       [](Config& c) {
         // The platform is compared only after the roots are judged, so the volume root is what
         // gets reported.
         c.platform = "linux-amd64";
         c.stateRoot = "C:\\";
       },
       kRoots},
      {"identity before everything",
       [](Config& c) {
         // Format version, operator account and key list are wrong together; the format version
         // belongs to the first test in Validate.
         c.formatVersion = 0;
         c.operatorUid = 4294967295u;
         c.trustedKeys.clear();
       },
       kIdentity},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one change from leaking into the next.
    Config config = Valid();
    c.change(config);
    Status st = config.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.text();
    } else {
      // Comparing the whole text catches a record that is refused by the wrong rule.
      EXPECT_EQ(st.text(), c.message) << c.name;
    }
  }
}

// The error comes from format::publicKey, so this test asks for a refusal and leaves the wording
// to the parser. The map visits `company` before `other`, so the loop has to go on past a good key
// to find the bad one.
TEST(ConfigValidateTest, KeyOfAnotherAlgorithmGivesTheParserError) {
  Config c = Valid();
  c.trustedKeys["other"] = kX25519Pem;
  Status st = c.Validate();
  ASSERT_FALSE(st.ok());
  Config bad = Valid();
  bad.trustedKeys["other"] = "not a key";
  EXPECT_FALSE(bad.Validate().ok());
}

TEST(ConfigTest, DerivedDirectories) {
  Config c = Valid();
  EXPECT_EQ(StateDataDir(c), "C:\\ProgramData\\Pexo\\state\\data");
  EXPECT_EQ(StateCacheDir(c), "C:\\ProgramData\\Pexo\\state\\cache");
  EXPECT_EQ(StateBackupsDir(c), "C:\\ProgramData\\Pexo\\state\\backups");
  EXPECT_EQ(hostControlRoot(c), "C:\\ProgramData\\Pexo\\rozoriz\\host-control");
  // validateHostControlRoot is called directly because Validate refuses a platform other than
  // windows-amd64 before reaching it.
  c.platform = "linux-arm64";
  c.hostControl = true;
  EXPECT_TRUE(validateHostControlRoot(c).ok());
  // Windows gets no prefix rule: the name must equal kExecutablePlatform in full.
  c.platform = "windows-arm64";
  EXPECT_EQ(validateHostControlRoot(c).text(), "managed host executor requires Linux or Windows amd64");
  // With the flag off the same platform passes, since the function returns before looking at it.
  c.hostControl = false;
  EXPECT_TRUE(validateHostControlRoot(c).ok());
}

// Access rules that record their calls; `refuse` names a path to refuse.
class RecordingRules final : public PathRules {
 public:
  // Mutable because the overridden methods are const. Entries keep the order of the calls, so a
  // test can compare the sequence as well as the paths.
  mutable std::vector<std::string> trusted;  // "path|production"
  mutable std::vector<std::string> protected_dirs;
  // Matched by exact equality, so a parent or child of the refused path still passes.
  std::string refuse;
  const PathRules& rules() const { return *this; }
  Status trustedPath(std::string_view p, bool production) const override {
    // Recorded before the refusal is decided, so a refused path is in the list too.
    trusted.push_back(std::string(p) + (production ? "|production" : "|development"));
    return p == refuse ? Error("untrusted: " + std::string(p)) : Status();
  }
  Status protectPrivateDirectory(std::string_view p) const override {
    protected_dirs.emplace_back(p);
    return Status();
  }
};

// GoogleTest constructs the fixture anew for each test, so each one gets its own host_.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Create-always replaces an existing file, which lets a test rewrite path_ several times. An
  // ASSERT in a helper ends only the helper, not the test that called it.
  void Write(const std::string& path, const std::string& bytes) {
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  std::string Encoded(const Config& c) { return *json::EncodeIndented(c); }

  win::testing::TempHost host_;
  const std::string path_ = "C:\\ProgramData\\enrollment.json";
};

TEST_F(ConfigFileTest, LoadsAStrictValidEnrollment) {
  Config c = Valid();
  // A nonzero value makes the optional field appear in the file. 0 would be omitted, and the
  // comparison below would prove nothing about reading it back.
  c.operatorUid = 1001;
  Write(path_, Encoded(c));
  RecordingRules r;
  auto loaded = LoadConfig(path_, r.rules());
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ(loaded->stateRoot, c.stateRoot);
  EXPECT_EQ(loaded->trustedKeys, c.trustedKeys);
  EXPECT_EQ(loaded->operatorUid, 1001u);
  EXPECT_TRUE(r.trusted.empty());  // development: the location is not judged
}

// Spoils a valid encoding in a different way for each case: an unknown member, a member name in
// other letter case, a repeated member, a second value after the first, and an array in place of
// the object.
TEST_F(ConfigFileTest, RefusesWhatIsNotOneStrictRecord) {
  const std::string valid = Encoded(Valid());
  // Cutting the last two characters takes off the closing brace, so one more member can be added
  // and the object closed again.
  const std::string cases[] = {
      valid.substr(0, valid.size() - 2) + ",\"extra\":1}",
      valid.substr(0, valid.size() - 2) + ",\"Mode\":\"production\"}",
      valid.substr(0, valid.size() - 2) + ",\"mode\":\"production\"}",
      valid + "{}",
      "[]",
  };
  for (const auto& bytes : cases) {
    Write(path_, bytes);
    EXPECT_FALSE(LoadConfig(path_, RecordingRules().rules()).ok()) << bytes.substr(bytes.size() - 30);
  }
  // A missing file keeps its not-found status, so a caller can tell it from a malformed one.
  EXPECT_TRUE(IsNotFound(LoadConfig("C:\\ProgramData\\missing.json", RecordingRules().rules()).status()));
}

// Follows the production order of LoadConfig: read, decode, validate, then the form of the path,
// then the access rules.
TEST_F(ConfigFileTest, ProductionJudgesContentThenLocation) {
  Config c = Valid();
  c.mode = "production";
  Write(path_, Encoded(c));
  RecordingRules r;
  ASSERT_TRUE(LoadConfig(path_, r.rules()).ok());
  // The enrollment file is the one path judged on load; its four roots wait for PrepareLayout or
  // another caller.
  EXPECT_EQ(r.trusted, std::vector<std::string>{path_ + "|production"});

  r.refuse = path_;
  EXPECT_EQ(LoadConfig(path_, r.rules()).status().text(), "untrusted: " + path_);

  // This spelling leads to the same file, so reading and validation succeed and only the form of
  // the path is refused.
  const std::string unclean = "C:\\ProgramData\\.\\enrollment.json";
  EXPECT_EQ(LoadConfig(unclean, RecordingRules().rules()).status().text(),
            "absolute normalized production enrollment path required");
  // A malformed enrollment reports its content even from an unclean path.
  c.backupDays = 0;
  Write(path_, Encoded(c));
  EXPECT_EQ(LoadConfig(unclean, RecordingRules().rules()).status().text(), kBounds);
  // The default rules judge the real file: written by an elevated
  // administrator under C:\ProgramData it is owned and guarded as the rule asks.
  c.backupDays = 30;
  // Restoring 30 days matters: with 0 the load would stop in Validate and not reach the default
  // rules.
  Write(path_, Encoded(c));
  auto st = LoadConfig(path_).status();
  EXPECT_TRUE(st.ok()) << st.text();
}

// Both modes run twice over the same directories, so every run but the first meets directories
// that already exist. The modes must judge the same five paths in the same order and differ only
// in the flag and the protection step.
TEST_F(ConfigFileTest, PrepareLayoutCreatesAndChecksIdempotently) {
  for (std::string mode : {"development", "production"}) {
    Config c = Valid();
    c.mode = mode;
    const std::string flag = mode == "production" ? "|production" : "|development";
    for (int run = 0; run < 2; ++run) {
      // A new recorder for each run, so that the lists hold a single pass.
      RecordingRules r;
      ASSERT_TRUE(PrepareLayout(c, r.rules()).ok());
      EXPECT_EQ(r.trusted, (std::vector<std::string>{c.stateRoot + flag, StateDataDir(c) + flag,
                                                     StateCacheDir(c) + flag, StateBackupsDir(c) + flag,
                                                     c.releaseRoot + flag}));
      if (mode == "development") {
        // The release root is judged above but is not private, so it is absent here.
        EXPECT_EQ(r.protected_dirs, (std::vector<std::string>{c.stateRoot, StateDataDir(c), StateCacheDir(c),
                                                              StateBackupsDir(c)}));
      } else {
        EXPECT_TRUE(r.protected_dirs.empty());
      }
    }
    for (const auto& dir : {c.stateRoot, StateDataDir(c), StateCacheDir(c), StateBackupsDir(c), c.releaseRoot}) {
      auto st = win::Lstat(dir);
      ASSERT_TRUE(st.ok()) << dir;
      EXPECT_TRUE(st->IsDir());
    }
  }
}

TEST_F(ConfigFileTest, PrepareLayoutStopsAtTheFirstFailure) {
  Config c = Valid();
  c.stateRoot = "C:\\ProgramData\\Other\\state";
  RecordingRules r;
  // PrepareLayout creates, judges and only then moves on. Refusing the data directory leaves it on
  // disk next to nothing else, since cache is the next entry and is not reached.
  r.refuse = StateDataDir(c);
  EXPECT_EQ(PrepareLayout(c, r.rules()).text(), "untrusted: " + StateDataDir(c));
  EXPECT_TRUE(win::Lstat(StateDataDir(c)).ok());  // created before the check, kept
  EXPECT_TRUE(IsNotFound(win::Lstat(StateCacheDir(c)).status()));
  // A file where a directory belongs is refused.
  Config file_root = Valid();
  // The recorder refuses nothing here, so the failure must come from mkdirAllExact on the last
  // entry, after the state directories are done.
  file_root.releaseRoot = "C:\\ProgramData\\release-file";
  Write(file_root.releaseRoot, "x");
  EXPECT_FALSE(PrepareLayout(file_root, RecordingRules().rules()).ok());
  // An invalid enrollment creates nothing.
  Config bad = Valid();
  // `Bad` would be created as the parent of the state root, so its absence shows that validation
  // ran before the first directory was made.
  bad.stateRoot = "C:\\ProgramData\\Bad\\state";
  bad.backupDays = 0;
  EXPECT_EQ(PrepareLayout(bad, RecordingRules().rules()).text(), kBounds);
  EXPECT_TRUE(IsNotFound(win::Lstat("C:\\ProgramData\\Bad").status()));
}

// No file is written for this test: CheckPrivateSettings judges the path and does not read what is
// there.
TEST(CheckPrivateSettingsTest, ProductionNeedsACleanAbsolutePath) {
  Config c = Valid();
  RecordingRules r;
  EXPECT_TRUE(CheckPrivateSettings("private.json", c, r.rules()).ok());
  EXPECT_EQ(r.trusted, std::vector<std::string>{"private.json|development"});
  c.mode = "production";
  // A relative path, a `..` element and a doubled separator fail the form test before the rules
  // are asked.
  for (std::string bad : {"private.json", "C:\\x\\..\\private.json", "C:\\x\\\\private.json"}) {
    EXPECT_EQ(CheckPrivateSettings(bad, c, r.rules()).text(),
              "absolute normalized production private settings path required");
  }
  // Drops the entry left by the development call, so that the last comparison sees one judgement.
  r.trusted.clear();
  r.refuse = "C:\\x\\private.json";
  EXPECT_EQ(CheckPrivateSettings("C:\\x\\private.json", c, r.rules()).text(), "untrusted: C:\\x\\private.json");
  EXPECT_EQ(r.trusted, std::vector<std::string>{"C:\\x\\private.json|production"});
}

}  // namespace
}  // namespace pexo::manager::config
