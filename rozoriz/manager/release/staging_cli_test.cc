// The words verify, stage and offline status of the real executable, run as
// a child process on an emulated host: exit status and both streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access_testing.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/testing/run_executable.h"
#include "rozoriz/manager/testing/staging_testing.h"

namespace pexo::manager {
namespace {

using testing::Upload;

using Child = testing::ChildRun;

Child RunManager(const std::vector<std::string>& args) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return testing::RunExecutable(std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager.exe",
                                args);
}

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
  Child Word(const std::string& word, const std::string& package) {
    return RunManager({word, "--config", kConfig, "--package", package});
  }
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
  Upload u = Build([&](Manifest& m) { m.signingKeyId = keyIdentifier(pem); }, "demo-project",
                   pkgbuild::Variant::kNone, &*reviewed);
  Drop(u);

  // Neither enrolled nor reviewed yet.
  for (const char* word : {"verify", "stage"}) {
    Child refused = Word(word, InboxPath(u));
    EXPECT_EQ(refused.status, 1) << word;
    EXPECT_NE(refused.err.find("unknown signing key"), std::string::npos) << refused.err;
  }

  const signingTrustRecord record{1, config_.projectId, config_.profileId, {{keyIdentifier(pem), pem}}};
  ASSERT_TRUE(atomicJSON(winpath::Join(config_.releaseRoot, kSigningTrustFile), record, 0644).ok());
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

}  // namespace
}  // namespace pexo::manager
