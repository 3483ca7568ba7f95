// The words verify, stage and offline status of the real executable, run as
// a child process on an emulated host: exit status and both streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/run_executable.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::release {
namespace {

using testing::Upload;

using Child = testing::ChildRun;

std::string ManagerExe() {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager.exe";
}

Child RunManager(const std::vector<std::string>& args) { return testing::RunExecutable(ManagerExe(), args); }

class StagingWordsTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\config", nullptr).ok());
    std::string text = *json::EncodeIndented(config_);
    Result<win::File> f = win::CreateFile(kConfig, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  static std::vector<std::string> Args(const std::string& word, const std::string& package) {
    return {word, "--config", kConfig, "--package", package};
  }
  Child Word(const std::string& word, const std::string& package) { return RunManager(Args(word, package)); }
  static constexpr char kConfig[] = "C:\\ProgramData\\Pexo\\config\\enrollment.json";
};

TEST_F(StagingWordsTest, StageTwiceLeavesOneImmutableRelease) {
  Upload u = Build();
  Drop(u);
  Child first = Word("stage", InboxPath(u));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  Result<json::Value> doc = json::Parse(first.out);
  ASSERT_TRUE(doc.ok()) << first.out;
  EXPECT_EQ(first.out.rfind("{\"abiVerified\":false,\"productionReady\":false,\"release\":{\"name\":\"" +
                                u.payload.buildId + "-",
                            0),
            0u)
      << first.out;
  const std::string tail = "},\"servicesStarted\":false,\"staged\":true}\n";
  ASSERT_GT(first.out.size(), tail.size());
  EXPECT_EQ(first.out.substr(first.out.size() - tail.size()), tail);
  const std::vector<std::string> releases = Names(config_.releaseRoot);
  ASSERT_EQ(releases.size(), 1u);
  Result<win::FileStat> before = win::Lstat(winpath::Join({config_.releaseRoot, releases[0], "manifest.json"}));
  ASSERT_TRUE(before.ok());

  Child second = Word("stage", InboxPath(u));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(Names(config_.releaseRoot), releases);
  Result<win::FileStat> after = win::Lstat(winpath::Join({config_.releaseRoot, releases[0], "manifest.json"}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->file_index, before->file_index);
  EXPECT_EQ(after->last_write_time, before->last_write_time);
  EXPECT_TRUE(CacheNames().empty());

  // Offline status reads the journal without any lock or private settings.
  Child status = RunManager({"status", "--config", kConfig});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\"implementation\":\"go\",\"journal\":{\"formatVersion\":1,\"operationId\":\"\",\"operation\":\"\","
            "\"phase\":\"inactive\",\"updatedAt\":\"\",\"stateMayHaveChanged\":false,\"servicesStopped\":false,"
            "\"startAttempted\":false,\"enableAttempted\":false},\"managerVersion\":\"0.47.30\","
            "\"productionReady\":false,\"profileId\":\"panel-1\",\"projectId\":\"demo-project\"}\n");
}

TEST_F(StagingWordsTest, TamperedPackageFailsWithTheCodedDocument) {
  Upload good = Build();
  Drop(good);
  Child verified = Word("verify", InboxPath(good));
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("{\"innerLayoutVerified\":false,\"manifest\":{\"formatVersion\":4,", 0), 0u);

  // The signature no longer matches the signed manifest.
  Upload bad = Build(nullptr, "demo-project", pkgbuild::Variant::kFlippedSignature);
  bad.payload.package = "pkg-tampered.pexopkg";
  Drop(bad);
  Child c = Word("verify", InboxPath(bad));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"project package signature invalid\"}}\n");
  EXPECT_TRUE(CacheNames().empty());
  EXPECT_TRUE(Names(config_.releaseRoot).empty());
}

// The command line trusts what the Manager's staging trusts: the enrolled
// keys and the reviewed keys of the release root's trust list.
TEST_F(StagingWordsTest, PackageSignedByAReviewedKeyIsVerifiedAndStaged) {
  Result<pkgbuild::SigningKey> reviewed = pkgbuild::SigningKey::Generate();
  ASSERT_TRUE(reviewed.ok()) << reviewed.status().text();
  const std::string pem = reviewed->PublicPem();
  Upload u = Build([&](format::Manifest& m) { m.signingKeyId = keyIdentifier(pem); }, "demo-project",
                   pkgbuild::Variant::kNone, &*reviewed);
  Drop(u);

  // Neither enrolled nor reviewed yet.
  for (const char* word : {"verify", "stage"}) {
    Child refused = Word(word, InboxPath(u));
    EXPECT_EQ(refused.status, 1) << word;
    EXPECT_NE(refused.err.find("unknown signing key"), std::string::npos) << refused.err;
  }

  const signingTrustRecord record{1, config_.projectId, config_.profileId, {{keyIdentifier(pem), pem}}};
  ASSERT_TRUE(config::atomicJSON(winpath::Join(config_.releaseRoot, kSigningTrustFile), record, 0644).ok());
  Child verified = Word("verify", InboxPath(u));
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("\"signingKeyId\":\"" + keyIdentifier(pem) + "\""), std::string::npos) << verified.out;
  Child staged = Word("stage", InboxPath(u));
  ASSERT_EQ(staged.status, 0) << staged.err;
  EXPECT_NE(staged.out.find("\"staged\":true"), std::string::npos) << staged.out;
  EXPECT_EQ(Names(config_.releaseRoot).size(), 2u);  // the release and the trust list
  EXPECT_TRUE(CacheNames().empty());

  // A second stage matches the release: validated again with the same keys.
  Child again = Word("stage", InboxPath(u));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, staged.out);
}

TEST_F(StagingWordsTest, PackageStillBeingUploadedIsRefused) {
  Upload u = Build();
  Drop(u);
  const std::string path = InboxPath(u);
  // The uploader still holds the file open for writing.
  testing::Child uploader([&] {
    return testing::Keep(win::CreateFile(path, win::kFileAppendData, win::kFileShareRead, nullptr,
                                         win::kOpenExisting, 0));
  });
  ASSERT_TRUE(uploader.result());
  Child c = Word("stage", path);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_NE(c.err.find("\"code\":\"rozoriz_manager_operation_failed\""), std::string::npos) << c.err;
  EXPECT_TRUE(Names(config_.releaseRoot).empty());
  uploader.Kill();
  EXPECT_EQ(Word("stage", path).status, 0);
}

// A real stage stopped right after a durable step of the host, then killed,
// interrupted or left to run beside another stage.
class InterruptedStageTest : public StagingWordsTest {
 protected:
  void SetUp() override {
    StagingWordsTest::SetUp();
    // Incompressible, so that the copy and the tree weigh what the file does.
    std::string noise(kBlob, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    extraFiles_ = {{"lib/blob.bin", std::move(noise)}};
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());  // durable steps are counted
  }
  void TearDown() override {
    (void)win::testing::StopAtDurableStep(0);
    StagingWordsTest::TearDown();
  }

  // A stage of `u` stopped right after the host's `n`th durable step (with
  // `creation`, its `n`th new name), or nullopt when it ended before.
  std::optional<pid_t> StageStoppedAt(uint32_t n, const Upload& u, bool creation = false) {
    EXPECT_TRUE((creation ? win::testing::StopAtCreation(n) : win::testing::StopAtDurableStep(n)).ok());
    const pid_t pid = testing::SpawnExecutable(ManagerExe(), Args("stage", InboxPath(u)), host_.root() + "/stage.out",
                                               host_.root() + "/stage.err");
    int st = 0;
    while (waitpid(pid, &st, WUNTRACED) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(win::testing::StopAtDurableStep(0).ok());
    if (WIFSTOPPED(st)) return pid;
    return std::nullopt;
  }

  // A stage of `u` stopped at `moment` (as Moment() tells it); the stages
  // stopped earlier on the way are killed.
  pid_t StageStoppedWhile(std::string_view moment, const Upload& u) {
    for (uint32_t n = 1; n < 100; ++n) {
      std::optional<pid_t> pid = StageStoppedAt(n, u);
      if (!pid) break;
      if (Moment() == moment) return *pid;
      Kill(*pid, SIGKILL);
    }
    ADD_FAILURE() << "the stage never stopped while " << moment;
    return -1;
  }

  static int Kill(pid_t pid, int sig) {
    kill(pid, sig);
    kill(pid, SIGCONT);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // What the names on disk say a stage was doing.
  std::string Moment() const {
    for (const std::string& n : Names(config_.releaseRoot)) {
      if (n.starts_with(kAssemblyPrefix)) {
        return "assembling";
      }
      if (!n.starts_with(".")) return "published";
    }
    return CacheNames().empty() ? "outside" : "copying";
  }

  // The cache's entries and the release root's assembly trees.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out = CacheNames();
    for (const std::string& n : Names(config_.releaseRoot)) {
      if (n.starts_with(kAssemblyPrefix)) out.push_back(n);
    }
    return out;
  }

  // Every file below the temporaries, with its size.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> out;
    for (const std::string& n : Temporaries()) {
      const std::string dir =
          winpath::Join(n.starts_with(kAssemblyPrefix) ? config_.releaseRoot : config::StateCacheDir(config_), n);
      for (const std::string& f : Tree(dir)) out.push_back(n + "\\" + f);
    }
    return out;
  }

  // Every file below `dir` with its size, relative.
  std::vector<std::string> Tree(const std::string& dir, const std::string& rel = "") const {
    std::vector<std::string> out;
    Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(winpath::Join(dir, rel));
    EXPECT_TRUE(entries.ok()) << dir;
    if (!entries.ok()) return out;
    for (const win::DirEntry& e : *entries) {
      const std::string path = rel.empty() ? e.name : rel + "\\" + e.name;
      if (e.stat.IsDir()) {
        std::vector<std::string> below = Tree(dir, path);
        out.insert(out.end(), below.begin(), below.end());
      } else {
        out.push_back(path + " " + std::to_string(e.stat.size));
      }
    }
    return out;
  }

  // Drive C becomes a volume with room for what is on it now, the recovery
  // reserve and `headroom` bytes more.
  void LimitVolume(uint64_t headroom) {
    constexpr uint64_t kLarge = uint64_t{1} << 40;
    ASSERT_TRUE(win::testing::SetCapacity('C', kLarge).ok());
    Result<win::DiskFreeSpace> space = win::GetDiskFreeSpaceEx("C:\\");
    ASSERT_TRUE(space.ok()) << space.status().text();
    ASSERT_TRUE(win::testing::SetCapacity('C', kLarge - space->free_bytes_available + kSpaceReserve + headroom).ok());
  }

  // What an uninterrupted stage of an upload gives.
  struct CleanStage {
    std::string out;                 // the answer
    std::string name;                // the release's name
    std::string dir;                 // its directory
    std::vector<std::string> files;  // its tree
  };
  // Stages `u` once, notes what it gave, and removes the release again, so
  // that a test can stage the same upload anew.
  void StageAndRemove(const Upload& u, CleanStage* staged) {
    Drop(u);
    const Child clean = Word("stage", InboxPath(u));
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::vector<std::string> releases = Names(config_.releaseRoot);
    ASSERT_EQ(releases.size(), 1u);
    staged->out = clean.out;
    staged->name = releases[0];
    staged->dir = winpath::Join(config_.releaseRoot, releases[0]);
    staged->files = Tree(staged->dir);
    ASSERT_TRUE(RemovePackageDirectory(staged->dir).ok());
  }

  static constexpr size_t kBlob = 4 << 20;
};

TEST_F(InterruptedStageTest, KilledAtEachDurableStepTheNextStageClearsTheDebrisOnAFullVolume) {
  Upload u = Build();
  CleanStage clean;
  ASSERT_NO_FATAL_FAILURE(StageAndRemove(u, &clean));
  const std::string& release = clean.dir;
  const std::vector<std::string>& files = clean.files;
  // One stage holds the copy and the tree at once (2 x kBlob) above the
  // reserve; the debris of a killed one does not fit beside them.
  ASSERT_NO_FATAL_FAILURE(LimitVolume(2 * kBlob + kBlob / 2));

  std::multiset<std::string> moments;
  for (uint32_t n = 1;; ++n) {
    ASSERT_LT(n, 100u) << "the stage never finished";
    std::optional<pid_t> stopped = StageStoppedAt(n, u);
    if (!stopped) break;
    Kill(*stopped, SIGKILL);
    const std::string moment = Moment();
    moments.insert(moment);
    // Nothing half-written under a release name.
    for (const std::string& name : Names(config_.releaseRoot)) {
      if (name.starts_with(".")) continue;
      EXPECT_EQ(name, clean.name);
      EXPECT_EQ(Tree(release), files) << "killed " << moment << " after step " << n;
    }

    const Child again = Word("stage", InboxPath(u));
    ASSERT_EQ(again.status, 0) << "killed " << moment << " after step " << n << ": " << again.err;
    EXPECT_EQ(again.out, clean.out);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << "killed " << moment << " after step " << n;
    EXPECT_EQ(Tree(release), files);
    ASSERT_TRUE(RemovePackageDirectory(release).ok());
  }
  // The extracted tree is made durable by one volume flush before the
  // publishing move: a stop there finds it unpublished.
  EXPECT_GE(moments.count("copying"), 1u);
  EXPECT_GE(moments.count("assembling"), 1u);
}

TEST_F(InterruptedStageTest, KilledWhileExtractingTheNextStageStagesTheWholeRelease) {
  extraFiles_.clear();
  for (size_t i = 0; i < 256; ++i) {
    extraFiles_.push_back({"lib/many/f" + std::to_string(i) + ".bin", std::string(700, static_cast<char>('a' + i % 26))});
  }
  Upload u = Build();
  CleanStage clean;
  ASSERT_NO_FATAL_FAILURE(StageAndRemove(u, &clean));
  const std::string& release = clean.dir;
  const std::vector<std::string>& files = clean.files;

  // Stopped right after ever later creations until one comes while the tree
  // lacks files (the manifest and its signature are the last ones written).
  bool midway = false;
  for (uint32_t n = 1; n < 1000 && !midway; n += 8) {
    std::optional<pid_t> stopped = StageStoppedAt(n, u, /*creation=*/true);
    ASSERT_TRUE(stopped.has_value()) << "the stage ended before it was caught extracting";
    if (Moment() == "assembling") {
      size_t written = 0;
      for (const std::string& f : TemporaryFiles()) written += f.starts_with(kAssemblyPrefix) ? 1 : 0;
      midway = written > 0 && written < files.size();
    }
    Kill(*stopped, SIGKILL);
  }
  ASSERT_TRUE(midway);
  for (const std::string& name : Names(config_.releaseRoot)) EXPECT_TRUE(name.starts_with(".")) << name;

  const Child again = Word("stage", InboxPath(u));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, clean.out);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_EQ(Tree(release), files);
}

TEST_F(InterruptedStageTest, InterruptOrTerminationRemovesTheStagesOwnTemporaries) {
  Upload u = Build();
  Drop(u);
  for (int sig : {SIGINT, SIGTERM}) {
    // Stopped early, with the whole copy and extraction still to come.
    const pid_t pid = StageStoppedWhile("copying", u);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(Temporaries().size(), 1u);
    EXPECT_EQ(Kill(pid, sig), 1) << sig;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << sig;
    EXPECT_EQ(Names(config_.releaseRoot), std::vector<std::string>{}) << sig;
  }
}

TEST_F(InterruptedStageTest, ALiveStagesTemporariesSurviveAnotherStagesSweep) {
  Upload slow = Build();
  Drop(slow);
  Upload other = Build([](format::Manifest& m) { m.buildId = "build-2"; });
  Drop(other);
  const pid_t live = StageStoppedWhile("assembling", slow);
  ASSERT_GT(live, 0);
  ASSERT_EQ(Temporaries().size(), 2u);  // its package copy and its tree
  const std::vector<std::string> mine = TemporaryFiles();

  const Child staged = Word("stage", InboxPath(other));
  ASSERT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(TemporaryFiles(), mine);

  EXPECT_EQ(Kill(live, SIGCONT), 0);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_EQ(Names(config_.releaseRoot).size(), 2u);
}

// Stages of one package run at once: whichever publishes, every one of them
// answers with that release.
TEST_F(InterruptedStageTest, ConcurrentStagesOfOnePackageAllAnswerWithTheOneRelease) {
  Upload u = Build();
  CleanStage clean;
  ASSERT_NO_FATAL_FAILURE(StageAndRemove(u, &clean));
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());  // no step counting: as fast as they go
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> stages;
    for (int i = 0; i < 3; ++i) {
      const std::string base = host_.root() + "/stage-" + std::to_string(i);
      stages.push_back(testing::SpawnExecutable(ManagerExe(), Args("stage", InboxPath(u)), base + ".out", base + ".err"));
    }
    for (size_t i = 0; i < stages.size(); ++i) {
      int st = 0;
      while (waitpid(stages[i], &st, 0) < 0 && errno == EINTR) {
      }
      const std::string base = host_.root() + "/stage-" + std::to_string(i);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round << ": " << testing::Slurp(base + ".err");
      EXPECT_EQ(testing::Slurp(base + ".out"), clean.out);
    }
    EXPECT_EQ(Names(config_.releaseRoot), std::vector<std::string>{clean.name});
    EXPECT_EQ(Tree(clean.dir), clean.files);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    ASSERT_TRUE(RemovePackageDirectory(clean.dir).ok());
  }
}

// A stage whose look-ups found no release, held while it assembles, loses
// the publishing move to another stage of the same package: it answers with
// the release the other one published, verified in full, and leaves it as it
// is. A different release planted under the name stays a refusal.
TEST_F(InterruptedStageTest, AStageThatLosesThePublishingMoveMatchesTheReleaseThatWon) {
  Upload u = Build();
  CleanStage clean;
  ASSERT_NO_FATAL_FAILURE(StageAndRemove(u, &clean));

  const pid_t loser = StageStoppedWhile("assembling", u);
  ASSERT_GT(loser, 0);
  const Child winner = Word("stage", InboxPath(u));
  ASSERT_EQ(winner.status, 0) << winner.err;
  EXPECT_EQ(winner.out, clean.out);
  Result<win::FileStat> published = win::Lstat(winpath::Join(clean.dir, "manifest.json"));
  ASSERT_TRUE(published.ok());

  EXPECT_EQ(Kill(loser, SIGCONT), 0) << testing::Slurp(host_.root() + "/stage.err");
  EXPECT_EQ(testing::Slurp(host_.root() + "/stage.out"), clean.out);
  EXPECT_EQ(testing::Slurp(host_.root() + "/stage.err"), "");
  EXPECT_EQ(Names(config_.releaseRoot), std::vector<std::string>{clean.name});
  EXPECT_EQ(Tree(clean.dir), clean.files);
  Result<win::FileStat> after = win::Lstat(winpath::Join(clean.dir, "manifest.json"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->file_index, published->file_index);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});

  // Another build's release under the name while a stage of u assembles.
  ASSERT_TRUE(RemovePackageDirectory(clean.dir).ok());
  Upload other = Build([](format::Manifest& m) { m.createdAt = "2026-02-01T00:00:00Z"; });
  CleanStage planted;
  ASSERT_NO_FATAL_FAILURE(StageAndRemove(other, &planted));
  const pid_t held = StageStoppedWhile("assembling", u);
  ASSERT_GT(held, 0);
  ASSERT_EQ(Word("stage", InboxPath(other)).status, 0);
  ASSERT_TRUE(win::MoveFileEx(planted.dir, clean.dir, 0).ok());
  EXPECT_EQ(Kill(held, SIGCONT), 1);
  EXPECT_NE(testing::Slurp(host_.root() + "/stage.err").find("immutable release name/content mismatch"),
            std::string::npos)
      << testing::Slurp(host_.root() + "/stage.err");
  EXPECT_EQ(Names(config_.releaseRoot), std::vector<std::string>{clean.name});
  EXPECT_EQ(Tree(clean.dir), planted.files);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pexo::manager::release
