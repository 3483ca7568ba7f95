/*
 * Takes one small record type through the whole path from file to decoded value: bounded read,
 * absence, strict decode and enrollment match. Each test writes or omits the file and then calls
 * the fixture's Read, which joins readRecordFile and decodeEnrolledRecord as a real caller would.
 * The configured project-a and profile-a are the identity that every record is compared with.
 */
#include "rozoriz/manager/config/record_file.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::manager::config {
namespace {

constexpr const char* kDir = "C:\\ProgramData\\Pexo";
constexpr std::string_view kRefused = "test record invalid";

// Holds just the three members that decodeEnrolledRecord compares. The version starts at 0, so a
// value that was never decoded cannot pass as version 1.
struct Scoped {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  static constexpr auto kJsonFields = json::Fields(json::Field("formatVersion", &Scoped::formatVersion),
                                                   json::Field("projectId", &Scoped::projectId),
                                                   json::Field("profileId", &Scoped::profileId));
};

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectory(kDir, nullptr).ok());
    config_.projectId = "project-a";
    config_.profileId = "profile-a";
  }
  // Replaces whatever the path held, so one test can reuse a name. A failed assertion here ends
  // only this helper, not the calling test.
  void Write(const std::string& path, std::string_view bytes) {
    Result<win::File> f =
        win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways, win::kFileAttributeNormal);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    // The file was opened with no sharing, so a read would fail with a sharing violation while
    // this handle stayed open.
    ASSERT_TRUE(f->Close().ok());
  }
  Result<std::optional<Scoped>> Read(const std::string& path) {
    return readRecordFile(path, 1024, [&](std::string_view bytes) {
      return decodeEnrolledRecord<Scoped>(bytes, config_, kRefused);
    });
  }

  win::testing::TempHost host_;
  Config config_;
};

TEST_F(RecordFileTest, MissingMeansNoneAndOtherFailuresComeBack) {
  const std::string path = std::string(kDir) + "\\record.json";
  // Two layers are checked: the result is a success, and the optional inside it is empty.
  Result<std::optional<Scoped>> none = Read(path);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  // A directory at the name is not "missing": the bounded read refuses it.
  ASSERT_TRUE(win::CreateDirectory(path, nullptr).ok());
  // Only not-found is turned into "no record"; the refusal keeps its text through both the
  // decoding and the plain reader.
  EXPECT_EQ(Read(path).status().text(), "regular bounded file required: record.json");
  EXPECT_EQ(readOptionalFile(path, 1024).status().text(), "regular bounded file required: record.json");
}

TEST_F(RecordFileTest, DecodesOnlyARecordOfThisEnrollment) {
  const std::string path = std::string(kDir) + "\\record.json";
  Write(path, R"({"formatVersion":1,"projectId":"project-a","profileId":"profile-a"})");
  Result<std::optional<Scoped>> read = Read(path);
  ASSERT_TRUE(read.ok()) << read.status().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->profileId, "profile-a");

  // Each input breaks one rule: version, project, profile, an unknown field, and a second value
  // after the record. The first three decode and fail the comparison, the last two fail the strict
  // decode, yet the caller sees the same refusal for all.
  for (std::string_view bytes : {R"({"formatVersion":2,"projectId":"project-a","profileId":"profile-a"})",
                                 R"({"formatVersion":1,"projectId":"project-b","profileId":"profile-a"})",
                                 R"({"formatVersion":1,"projectId":"project-a","profileId":"profile-b"})",
                                 R"({"formatVersion":1,"projectId":"project-a","profileId":"profile-a","x":0})",
                                 R"({"formatVersion":1,"projectId":"project-a","profileId":"profile-a"} {})"}) {
    Write(path, bytes);
    EXPECT_EQ(Read(path).status().text(), kRefused) << bytes;
  }
}

}  // namespace
}  // namespace pexo::manager::config
