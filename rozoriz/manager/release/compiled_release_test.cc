#include "rozoriz/manager/release/compiled_release.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/presentation/test_fixture.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::release {
namespace {

using testing::CompiledRelease;

class CompiledReleaseTest : public testing::StagingFixture {
 protected:
  Result<format::Release> Validate(const std::string& name, uint8_t purpose = kValidateOrdinary) {
    return validateReleaseExpectedForPurpose(
        Context::Background(), name, releaseTrustedPath, [](const format::Manifest&) { return Status(); },
        ExpectedIdentity{"demo-project", "panel-1"}, purpose, config_);
  }
  std::string Dir(const CompiledRelease& r) const { return winpath::Join(config_.releaseRoot, r.name); }
};

TEST_F(CompiledReleaseTest, AnIntactReleaseValidatesForBothPurposes) {
  CompiledRelease r = CompiledRelease::Make();
  ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
  for (uint8_t purpose : {kValidateOrdinary, kValidateCollection}) {
    Result<format::Release> got = Validate(r.name, purpose);
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(got->name, r.name);
    EXPECT_EQ(got->manifestSha256, Sha256Hex(r.manifestBytes));
  }
  Result<presentation::Manifest> graph = readCompiledGraph(config_, *Validate(r.name));
  ASSERT_TRUE(graph.ok()) << graph.status().text();
  EXPECT_EQ(graph->presentationId, r.graph.presentationId);
  EXPECT_EQ(compiledPayloadRoot(config_, *Validate(r.name)), winpath::Join(Dir(r), "payload"));
  Result<format::Release> selected = readCompiledSelection(config_, r.name, Sha256Hex(r.manifestBytes));
  ASSERT_TRUE(selected.ok()) << selected.status().text();
  EXPECT_EQ(readCompiledSelection(config_, r.name, std::string(64, '0')).status().text(),
            "compiled selection manifest changed");
  EXPECT_EQ(readCompiledSelection(config_, "../x", std::string(64, '0')).status().text(),
            "exact compiled selection required");
}

TEST_F(CompiledReleaseTest, ATamperedReleaseIsRefused) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir, CompiledRelease& r)> tamper;
    std::string message;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {"one payload byte",
       [](const std::string& dir, CompiledRelease& r) {
         std::string page = r.contents.at("web/page.html");
         page[0] ^= 1;
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "payload\\web\\page.html"), page).ok());
       },
       ""},
      {"build report",
       [](const std::string& dir, CompiledRelease& r) {
         format::BuildReport rep = compiledReport(r.manifest, r.graph);
         rep.artifacts[0].bytes += 1;
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "build-report.json"), *json::EncodeFile(rep)).ok());
       },
       "compiled release report differs from signed graph"},
      {"build report gone",
       [](const std::string& dir, CompiledRelease&) {
         ASSERT_TRUE(win::DeleteFile(winpath::Join(dir, "build-report.json")).ok());
       },
       "compiled release report differs from signed graph"},
      {"extra metadata",
       [](const std::string& dir, CompiledRelease&) {
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "notes.txt"), "x").ok());
       },
       "unexpected compiled release metadata"},
      {"extra payload file",
       [](const std::string& dir, CompiledRelease&) {
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "payload\\extra.bin"), "x").ok());
       },
       ""},
      {"graph replaced",
       [](const std::string& dir, CompiledRelease& r) {
         std::string other = r.graphBytes + " ";
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "compiled-presentation.json"), other).ok());
       },
       "compiled graph differs from signed release envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompiledRelease r = CompiledRelease::Make();
    ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
    ASSERT_TRUE(Validate(r.name).ok());
    c.tamper(Dir(r), r);
    Result<format::Release> got = Validate(r.name);
    ASSERT_FALSE(got.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(got.status().text(), c.message);
    }
    ASSERT_TRUE(testing::RemoveTree(Dir(r)).ok());
  }
}

TEST_F(CompiledReleaseTest, TheGraphIsBoundToTheManifest) {
  CompiledRelease r = CompiledRelease::Make();
  const format::SigningKeys keys = config_.trustedKeys;
  ASSERT_TRUE(compiledGraph(r.graphBytes, r.graphSig, keys, r.manifest).ok());

  format::Manifest m = r.manifest;
  m.buildId = "other-build";
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph compiler/control/signer scope differs");
  m = r.manifest;
  m.rozoriz->renderers = {"web", "native"};
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph renderer contract differs");
  m = r.manifest;
  m.formatVersion = 4;
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph differs from signed release envelope");

  CompiledRelease noHost = CompiledRelease::Make([](presentation::testing::Sample& s) {
    s.manifest.web->hostPath.clear();
    std::erase_if(s.manifest.artifacts, [](const presentation::Artifact& a) { return a.path == "bin/host"; });
    s.contents.erase("bin/host");
  });
  EXPECT_EQ(compiledGraph(noHost.graphBytes, noHost.graphSig, keys, noHost.manifest).status().text(),
            "local Web renderer is missing from compiled graph");
  EXPECT_EQ(validateCompiledReleaseForPurpose(Context::Background(), r.name, r.manifestBytes, keys, releaseTrustedPath,
                                              config_, r.manifest, 2)
                .status()
                .text(),
            "invalid compiled release validation purpose");
}

TEST(CompiledReport, HostComesFromThePlatformAndArtifactsFromTheGraph) {
  CompiledRelease r = CompiledRelease::Make();
  format::BuildReport rep = compiledReport(r.manifest, r.graph);
  EXPECT_EQ(rep.host.os, "linux");
  EXPECT_EQ(rep.host.arch, "amd64");
  ASSERT_EQ(rep.artifacts.size(), r.graph.artifacts.size());
  EXPECT_EQ(rep.artifacts[0].file, "payload/" + r.graph.artifacts[0].path);
  EXPECT_EQ(rep.toolchainDigest, r.manifest.compiler.digest);
}

}  // namespace
}  // namespace pexo::manager::release
