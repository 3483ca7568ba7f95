/*
 * Builds renderer commands for compiled releases installed in a temporary release root. The
 * enrollment is filled from the fixture's own configuration, so the graph is verified against the
 * same keys and project the release was made for. Covered are the full Web command, renderers that
 * the graph does not offer, and a graph whose bytes changed after installation.
 */
#include "rozoriz/manager/compiled/renderer.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;

class CompiledRendererTest : public testing::StagingFixture {
 protected:
  // The keys, protocols and ids must be copied from the fixture, or verification of the graph
  // would fail before a renderer is chosen.
  viewer::ViewerEnrollment Enrollment() const {
    viewer::ViewerEnrollment e;
    e.formatVersion = 2;
    e.mode = config_.mode;
    e.platform = config_.platform;
    e.projectId = config_.projectId;
    e.profileId = config_.profileId;
    e.releaseRoot = config_.releaseRoot;
    e.trustedKeys = config_.trustedKeys;
    e.backendProtocols = config_.backendProtocols;
    e.nativeProtocols = config_.nativeProtocols;
    e.webUrl = "http://127.0.0.1:8080/";
    return e;
  }
  // Writes the release to disk and returns its record, with the digest computed from the exact
  // manifest bytes. Tests need both, because the record names the release and the graph is read
  // from its directory.
  format::Release Installed(const CompiledRelease& r) {
    EXPECT_TRUE(r.Install(config_.releaseRoot).ok());
    return format::Release{r.name, r.manifest, Sha256Hex(r.manifestBytes)};
  }
};

TEST_F(CompiledRendererTest, TheWebHostOfThePayload) {
  const CompiledRelease r = CompiledRelease::Make();
  const format::Release release = Installed(r);
  const std::string state = "C:\\Users\\op\\AppData\\Local\\Pexo\\viewer";
  Result<CompiledRendererCommand> c = compiledRendererCommand(state, Enrollment(), release);
  ASSERT_TRUE(c.ok()) << c.status().text();
  const std::string dir = winpath::Join(config_.releaseRoot, r.name);
  EXPECT_EQ(c->kind, "web");
  EXPECT_EQ(c->program, winpath::Join({dir, "payload", "bin", "host"}));
  EXPECT_EQ(c->arguments, (std::vector<std::string>{"--state", state, "--url", "http://127.0.0.1:8080/"}));
  EXPECT_EQ(c->workingDirectory, dir);
  EXPECT_EQ(c->environment, viewer::viewerEnvironment().value_or(std::vector<std::string>{}));
  // The Web host gets no handles; only the native branch fills this list.
  EXPECT_TRUE(c->inherited.empty());
}

TEST_F(CompiledRendererTest, ARendererTheGraphLacksIsAbsent) {
  struct Case {
    std::string what;
    CompiledRelease release;
    std::string text;
  };
  // Only the manifest's default renderer is changed, and the graph keeps its Web part. The word
  // "terminal" shows that an unknown renderer gets the native error text as well.
  const std::vector<Case> cases = {
      {"native renderer over a Web graph",
       CompiledRelease::Make(nullptr, [](format::Manifest& m) { m.rozoriz->defaultRenderer = "native"; }),
       kNativeRendererAbsent},
      {"another renderer word",
       CompiledRelease::Make(nullptr, [](format::Manifest& m) { m.rozoriz->defaultRenderer = "terminal"; }),
       kNativeRendererAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const format::Release release = Installed(c.release);
    Result<CompiledRendererCommand> got = compiledRendererCommand("C:\\state", Enrollment(), release);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.text);
  }
  // A graph that no longer verifies: its error, no command.
  const CompiledRelease r = CompiledRelease::Make();
  const format::Release release = Installed(r);
  // One added space leaves the graph valid JSON with the same content, so it is the exact bytes
  // that no longer match.
  ASSERT_TRUE(testing::PutFile(winpath::Join({config_.releaseRoot, r.name, "compiled-presentation.json"}),
                               r.graphBytes + " ")
                  .ok());
  EXPECT_FALSE(compiledRendererCommand("C:\\state", Enrollment(), release).ok());
}

}  // namespace
}  // namespace pexo::manager::compiled
