// The package builder puts the stand-in into a payload's bin directory; the
// verified, extracted release runs it and it proves the release's identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/archive/io.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/testing/standin.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::process {
namespace {

// The chain runs in one order, each step taking the result of the one before: build and sign,
// verify, extract, start, ask for status. Steps that return a Result are asserted before it is
// read, so a failure is reported where it happens.
TEST(StandInRelease, BuiltIntoAPackageItRunsFromTheExtractedRelease) {
  namespace fs = std::filesystem;
  win::testing::TempHost host;
  Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  config::Config config = testing::StandInConfig();
  config.projectId = "demo-project";
  config.profileId = "panel-1";
  // The id names the public half of the key generated above. The package is signed with that key,
  // and verification and extraction both check against this one map.
  config.trustedKeys = {{"company-key-1", key->PublicPem()}};
  ASSERT_TRUE(config::PrepareLayout(config).ok());
  ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(config.rozorizDataRoot), 0700).ok());

  // A payload directory on this machine with a stale backend the option replaces.
  const fs::path payload = fs::path(host.root()) / "payload";
  fs::create_directories(payload / "bin");
  fs::create_directories(payload / "web");
  std::ofstream(payload / "web" / "index.html") << "<html>panel</html>\n";
  std::ofstream(payload / "bin" / "pexo-webview.exe") << "webview";
  std::ofstream(payload / "bin" / "pexo-rozoriz.exe") << "stale";

  pkgbuild::PackageSpec spec;
  spec.manifest = pkgbuild::SampleManifest(4);
  Result<pkgbuild::ArtifactSource> artifact =
      pkgbuild::ManagedPayload(spec.manifest, payload.string(), PEXO_STANDIN_EXE);
  ASSERT_TRUE(artifact.ok()) << artifact.status().text();
  spec.artifacts = {*artifact};
  archive::StringWriter out;
  ASSERT_TRUE(pkgbuild::WritePackage(out, *key, spec).ok());

  archive::MemoryReader reader(out.out);
  Result<release::VerifiedPackage> verified =
      release::VerifyPackage(Context::Background(), reader, config::StateCacheDir(config), config.trustedKeys,
                             config.projectId, config.profileId);
  ASSERT_TRUE(verified.ok()) << verified.status().text();
  // Extraction takes the VerifiedPackage, not the raw bytes, so it cannot come before
  // verification. It gets the same keys, project and profile again.
  Result<format::Release> release = release::ExtractManagedRelease(
      Context::Background(), *verified, config.releaseRoot, config.trustedKeys, config.projectId, config.profileId);
  ASSERT_TRUE(release.ok()) << release.status().text();

  // It starts from the release directory that extraction returned, not from PEXO_STANDIN_EXE
  // directly.
  testing::StandIn standIn(config, *release);
  ASSERT_TRUE(standIn.started()) << standIn.Output();
  BackendChannel channel(false, config.projectId);
  Result<BackendStatus> s = channel.checkStatus(Context::Background(), standIn.record(), *release);
  ASSERT_TRUE(s.ok()) << s.status().text();
  // The running process reports the left side and the extracted manifest holds the right, so
  // equality ties the process to this release.
  EXPECT_EQ(s->identity.buildId, release->manifest.buildId);
}

}  // namespace
}  // namespace pexo::manager::process
