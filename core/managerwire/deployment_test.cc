#include "core/managerwire/deployment.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json.h"
#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

ProjectDeployment Deployment() {
  return ProjectDeployment{"project-replacement-v1", kDigestB, "plant-old", "line.1", "Vecchio impianto",
                           "build-6", kDigestC, "active"};
}

TEST(ProjectDeployment, Refusals) {
  EXPECT_TRUE(Deployment().Validate().ok());
  ProjectDeployment bare = Deployment();
  bare.buildId = bare.manifestSha256 = "";
  EXPECT_TRUE(bare.Validate().ok());

  const struct {
    std::function<void(ProjectDeployment&)> change;
    const char* message;
  } cases[] = {
      {[](auto& d) { d.state = std::string(81, 's'); }, "invalid selected Rozoriz project status"},
      {[](auto& d) { d.state = ""; }, "invalid selected Rozoriz project status"},
      {[](auto& d) { d.state = "active\r"; }, "invalid selected Rozoriz project status"},
      {[](auto& d) { d.feature = "project-replacement-v2"; }, "invalid selected Rozoriz project status"},
      {[](auto& d) { d.manifestSha256 = ""; }, "selected Rozoriz project build/manifest mismatch"},
      {[](auto& d) { d.buildId = ""; }, "selected Rozoriz project build/manifest mismatch"},
  };
  for (const auto& c : cases) {
    ProjectDeployment d = Deployment();
    c.change(d);
    EXPECT_EQ(d.Validate().text(), c.message);
  }
}

TEST(ProjectReplacement, RefusalsAndMatching) {
  ProjectReplacement r = Replacement();
  r.expectedBuildId = "build-6";
  r.expectedManifestSha256 = kDigestC;
  EXPECT_TRUE(r.Validate().ok());
  EXPECT_TRUE(r.Matches(Deployment()));

  const struct {
    std::function<void(ProjectReplacement&)> change;
    const char* message;
  } cases[] = {
      {[](auto& x) { x.confirmed = false; }, "explicit project replacement and data policy confirmation required"},
      {[](auto& x) { x.dataPolicy = "new-project"; },
       "explicit project replacement and data policy confirmation required"},
      {[](auto& x) { x.expectedRevision = std::string(64, 'B'); }, "invalid selected Rozoriz project status"},
      {[](auto& x) { x.expectedManifestSha256 = ""; }, "selected Rozoriz project build/manifest mismatch"},
  };
  for (const auto& c : cases) {
    ProjectReplacement x = r;
    c.change(x);
    EXPECT_EQ(x.Validate().text(), c.message);
  }

  ProjectDeployment other_revision = Deployment();
  other_revision.revision = kDigestA;
  EXPECT_FALSE(r.Matches(other_revision));
  ProjectDeployment invalid = Deployment();
  invalid.state = "";
  EXPECT_FALSE(r.Matches(invalid));
  ProjectDeployment no_build = Deployment();
  no_build.buildId = no_build.manifestSha256 = "";
  EXPECT_FALSE(r.Matches(no_build));
  EXPECT_TRUE(Replacement().Matches(no_build));
}

TEST(FramePolicy, CanonicalOriginsAndRefusals) {
  auto canon = CanonicalOrigins(Frames({"https://Z.example:443", "http://a.example:8080", "https://z.EXAMPLE"}));
  ASSERT_TRUE(canon.ok());
  EXPECT_EQ(*canon, (std::vector<std::string>{"http://a.example:8080", "https://z.example"}));
  EXPECT_TRUE(CanonicalOrigins(std::nullopt)->empty());
  EXPECT_TRUE(CanonicalOrigins(Frames({}))->empty());

  std::vector<std::string> many(33, "https://a.example");
  std::vector<std::string> long_entries;
  for (int i = 0; i < 32; ++i) long_entries.push_back("https://" + std::string(250, 'a' + i % 26) + ".example");
  FramePolicy null_list;
  null_list.formatVersion = 1;
  FramePolicy format2 = Frames({});
  format2.formatVersion = 2;
  const struct {
    FramePolicy policy;
    const char* message;
  } cases[] = {
      {Frames(many), "frame policy format 1 with an explicit bounded origins list required"},
      {null_list, "frame policy format 1 with an explicit bounded origins list required"},
      {format2, "frame policy format 1 with an explicit bounded origins list required"},
      {Frames({"https://a.example https://b.example"}), "each frame policy entry must be one exact origin"},
      {Frames({""}), "each frame policy entry must be one exact origin"},
      {Frames({"https://a.example\u00a0"}), "each frame policy entry must be one exact origin"},
      {Frames(long_entries), "frame origin policy exceeds its bound"},
      {Frames({"https://a.example/"}), "exact HTTP or HTTPS frame origins required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateFramePolicy(c.policy).text(), c.message);
  }

  // A missing list and null are refused alike once decoded.
  FramePolicy decoded;
  ASSERT_TRUE(json::strictJSON(R"({"formatVersion":1,"origins":null})", decoded).ok());
  EXPECT_FALSE(ValidateFramePolicy(decoded).ok());
  ASSERT_TRUE(json::strictJSON(R"({"formatVersion":1,"origins":[]})", decoded).ok());
  EXPECT_TRUE(ValidateFramePolicy(decoded).ok());
  EXPECT_EQ(*json::EncodeCompact(decoded), R"({"formatVersion":1,"origins":[]})");
}

TEST(FramePolicy, Equality) {
  FramePolicy ab = Frames({"https://a.example", "https://b.example"});
  FramePolicy ba = Frames({"https://B.example:443", "https://a.example"});
  FramePolicy invalid = Frames({"ftp://a.example"});
  EXPECT_TRUE(FramePoliciesEqual(ab, ba));
  EXPECT_TRUE(FramePoliciesEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(FramePoliciesEqual(std::nullopt, Frames({})));
  EXPECT_FALSE(FramePoliciesEqual(invalid, invalid));
  EXPECT_FALSE(FramePoliciesEqual(ab, Frames({"https://a.example"})));
}

}  // namespace
}  // namespace pexo::managerwire
