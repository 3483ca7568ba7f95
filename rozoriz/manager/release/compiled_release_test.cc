/*
 * Builds signed format-5 fixture releases, installs them under the staging release root and runs
 * the full release validation over them, first intact and then with one thing altered. In the
 * tamper tables each row gets a fresh release, and where the change is made on disk the release
 * must validate beforehand, so the later refusal comes from that change. Other checks call
 * compiledGraph and compiledReport directly on in-memory values, which needs no installed
 * directory. Refusal messages are mostly compared exactly, so they also pin which check speaks
 * first.
 */
#include "rozoriz/manager/release/compiled_release.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/native/testing/native_release.h"
#include "core/presentation/test_fixture.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::release {
namespace {

using testing::CompiledRelease;

class CompiledReleaseTest : public testing::StagingFixture {
 protected:
  // The callback accepts every manifest, so it never causes a refusal here. The expected identity
  // is fixed, which means a fixture has to carry the project "demo-project" to get through;
  // NativePart sets it for that reason.
  Result<format::Release> Validate(const std::string& name, uint8_t purpose = kValidateOrdinary) {
    return validateReleaseExpectedForPurpose(
        Context::Background(), name, releaseTrustedPath, [](const format::Manifest&) { return Status(); },
        ExpectedIdentity{"demo-project", "panel-1"}, purpose, config_);
  }
  // Has to name the directory that Install fills, since the tamper steps write into it and the
  // cleanup removes it.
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
  // Validate is dereferenced without a check here and below; the loop above has already asserted
  // that this release validates.
  Result<presentation::Manifest> graph = readCompiledGraph(config_, *Validate(r.name));
  ASSERT_TRUE(graph.ok()) << graph.status().text();
  EXPECT_EQ(graph->presentationId, r.graph.presentationId);
  EXPECT_EQ(compiledPayloadRoot(config_, *Validate(r.name)), winpath::Join(Dir(r), "payload"));
  Result<format::Release> selected = readCompiledSelection(config_, r.name, Sha256Hex(r.manifestBytes));
  ASSERT_TRUE(selected.ok()) << selected.status().text();
  // The digest has the right length and alphabet but belongs to another manifest, so the refusal
  // is about the content and not about the form of the request.
  EXPECT_EQ(readCompiledSelection(config_, r.name, std::string(64, '0')).status().text(),
            "compiled selection manifest changed");
  // With the same digest as above, only the name differs: one that climbs out of the release root
  // is turned down as not exact, before the digest mismatch is reported.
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
         // Works on a copy and flips a single bit, so the file keeps its length and a size
         // comparison alone would not notice the change.
         std::string page = r.contents.at("web/page.html");
         page[0] ^= 1;
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "payload\\web\\page.html"), page).ok());
       },
       ""},
      {"build report",
       [](const std::string& dir, CompiledRelease& r) {
         // Starts from the correct report and raises one size by 1. The file stays well-formed, so
         // it is refused for differing from the derived report, not for failing to parse.
         format::BuildReport rep = compiledReport(r.manifest, r.graph);
         rep.artifacts[0].bytes += 1;
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "build-report.json"), *json::EncodeFile(rep)).ok());
       },
       "compiled release report differs from signed graph"},
      {"build report gone",
       [](const std::string& dir, CompiledRelease&) {
         // A missing report gives the same message as a differing one.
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
         // A trailing space leaves the JSON value as it was, so this shows that the graph is bound
         // by its exact bytes and not by its parsed content.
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
    // A failed ASSERT inside the lambda returns from the lambda only. The loop then goes on to the
    // refusal check, which also fails if the release was left untouched.
    c.tamper(Dir(r), r);
    Result<format::Release> got = Validate(r.name);
    ASSERT_FALSE(got.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(got.status().text(), c.message);
    }
    // Clears the altered tree so that it cannot get in the way of the next row's install.
    ASSERT_TRUE(testing::RemoveTree(Dir(r)).ok());
  }
}

TEST_F(CompiledReleaseTest, TheGraphIsBoundToTheManifest) {
  CompiledRelease r = CompiledRelease::Make();
  const format::SigningKeys keys = config_.trustedKeys;
  ASSERT_TRUE(compiledGraph(r.graphBytes, r.graphSig, keys, r.manifest).ok());

  // compiledGraph takes the manifest already parsed, so a changed copy needs no new signature.
  // Each variant starts again from r.manifest to keep a single difference at a time.
  format::Manifest m = r.manifest;
  m.buildId = "other-build";
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph compiler/control/signer scope differs");
  m = r.manifest;
  // The fixture's graph does not offer this pair of renderers, so the manifest now claims more
  // than the signed graph holds.
  m.rozoriz->renderers = {"web", "native"};
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph renderer contract differs");
  m = r.manifest;
  // Any format other than the compiled one fails at the envelope, with the same message as a
  // replaced graph.
  m.formatVersion = 4;
  EXPECT_EQ(compiledGraph(r.graphBytes, r.graphSig, keys, m).status().text(),
            "compiled graph differs from signed release envelope");

  // The host is taken out of the web part, the artifact list and the contents together. The graph
  // therefore stays consistent with itself, and what remains to refuse is the absent host.
  CompiledRelease noHost = CompiledRelease::Make([](presentation::testing::Sample& s) {
    s.manifest.web->hostPath.clear();
    std::erase_if(s.manifest.artifacts, [](const presentation::Artifact& a) { return a.path == "bin/host"; });
    s.contents.erase("bin/host");
  });
  EXPECT_EQ(compiledGraph(noHost.graphBytes, noHost.graphSig, keys, noHost.manifest).status().text(),
            "local Web renderer is missing from compiled graph");
  // 2 is neither the ordinary nor the collection purpose. The release is not installed in this
  // test, so the refusal does not depend on anything on disk.
  EXPECT_EQ(validateCompiledReleaseForPurpose(Context::Background(), r.name, r.manifestBytes, keys, releaseTrustedPath,
                                              config_, r.manifest, 2)
                .status()
                .text(),
            "invalid compiled release validation purpose");
}

// The native part of a document at `protocol` listing `features`, for the
// fixture's project: ABI 2 from protocol 33 on.
native::testing::NativeRelease NativePart(int protocol, const std::vector<std::string>& features = {}) {
  // The project is replaced in the document before MakeRelease turns it into a release, so that
  // what is derived from the document already carries it.
  native::testing::Json doc = native::testing::Build(protocol, features);
  doc["projectId"] = "demo-project";
  return native::testing::MakeRelease(doc);
}

TEST_F(CompiledReleaseTest, ANativeReleaseValidatesForBothPurposes) {
  // The two protocols sit on either side of the ABI change: 32 gives ABI 1 and 33 gives ABI 2.
  for (int protocol : {32, 33}) {
    SCOPED_TRACE(protocol);
    CompiledRelease r = CompiledRelease::MakeNative(NativePart(protocol));
    ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
    for (uint8_t purpose : {kValidateOrdinary, kValidateCollection}) {
      Result<format::Release> got = Validate(r.name, purpose);
      ASSERT_TRUE(got.ok()) << got.status().text();
      EXPECT_EQ(got->manifestSha256, Sha256Hex(r.manifestBytes));
    }
    // Only ABI 2 comes with a Viewer admission, so count yields 1 for protocol 33 and 0 for
    // protocol 32.
    EXPECT_EQ(r.admissions.count("viewer-admission.bin"), protocol == 33 ? 1u : 0u);
  }
}

TEST_F(CompiledReleaseTest, ATamperedNativeReleaseIsRefused) {
  struct Case {
    std::string what;
    std::function<CompiledRelease()> make;  // null: the intact ABI 2 release
    std::function<void(const std::string& dir, CompiledRelease& r)> tamper;
    std::string message;  // empty: any refusal
  };
  // Returns a tamper step that flips one bit of an admission file. The name and offset are
  // captured by value because the step outlives this call, and the offset must lie inside the
  // file.
  auto flip = [](const std::string& file, size_t at) {
    return [file, at](const std::string& dir, CompiledRelease& r) {
      std::string bytes = r.admissions.at(file);
      bytes[at] ^= 1;
      ASSERT_TRUE(testing::PutFile(winpath::Join(dir, file), bytes).ok());
    };
  };
  auto remove = [](const std::string& file) {
    return [file](const std::string& dir, CompiledRelease&) {
      ASSERT_TRUE(win::DeleteFile(winpath::Join(dir, file)).ok());
    };
  };
  const std::vector<Case> cases = {
      {"one module byte on disk", nullptr,
       [](const std::string& dir, CompiledRelease& r) {
         // Only the copy on disk changes while the signed records keep the old digest, so the
         // object checksum refuses it.
         std::string module = r.contents.at("native/module.so");
         module[70] ^= 1;
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "payload\\native\\module.so"), module).ok());
       },
       "presentation object checksum mismatch"},
      {"signed module carrying another bridge",
       [] {
         // The altered bridge goes into the module before MakeNative builds the release. The
         // refusal thus comes from the bridge checksum and not from the module file's own, unlike
         // in the row above.
         native::testing::NativeRelease n = NativePart(33);
         n.files[n.manifest.native->modulePath] = native::testing::ModuleImage(n.bridge + " ");
         return CompiledRelease::MakeNative(n);
       },
       nullptr, "native bridge checksum differs"},
      {"signed descriptor counting other signals",
       [] {
         native::testing::NativeRelease n = NativePart(33);
         // One signal fewer than the bridge describes. The stored file and its artifact entry are
         // both renewed from the changed descriptor, which leaves the disagreement with the bridge
         // as the only thing to find.
         n.descriptor.signalCount -= 1;
         n.files[n.manifest.native->metadataPath] = n.DescriptorBytes();
         n.SetArtifact(n.manifest.native->metadataPath, n.DescriptorBytes());
         return CompiledRelease::MakeNative(n);
       },
       nullptr, "native compiled descriptor/bridge scope differs"},
      {"Manager admission byte", nullptr, flip("admission.bin", 500), "compiled native Manager admission differs"},
      {"Manager admission gone", nullptr, remove("admission.bin"), "compiled native Manager admission differs"},
      {"Viewer admission byte", nullptr, flip("viewer-admission.bin", 500), "compiled native Viewer admission differs"},
      {"Viewer admission gone", nullptr, remove("viewer-admission.bin"), "compiled native Viewer admission differs"},
      {"Viewer admission beside ABI 1",
       [] { return CompiledRelease::MakeNative(NativePart(32)); },
       [](const std::string& dir, CompiledRelease& r) {
         // The bytes are those of a genuine admission, so the file is refused for being there at
         // all: ABI 1 has no Viewer admission.
         const std::string bytes = r.admissions.at("admission.bin");
         ASSERT_TRUE(testing::PutFile(winpath::Join(dir, "viewer-admission.bin"), bytes).ok());
       },
       "unexpected compiled release metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompiledRelease r = c.make ? c.make() : CompiledRelease::MakeNative(NativePart(33));
    ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
    // Rows without a tamper step are wrong from the moment they are built, so there is no intact
    // state to validate first.
    if (c.tamper) {
      ASSERT_TRUE(Validate(r.name).ok());
      c.tamper(Dir(r), r);
    }
    // Collection relaxes the feature contracts but none of these integrity checks, so both
    // purposes must give the same refusal.
    for (uint8_t purpose : {kValidateOrdinary, kValidateCollection}) {
      Result<format::Release> got = Validate(r.name, purpose);
      ASSERT_FALSE(got.ok());
      if (!c.message.empty()) {
        EXPECT_EQ(got.status().text(), c.message);
      }
    }
    ASSERT_TRUE(testing::RemoveTree(Dir(r)).ok());
  }
}

// Purpose 1 leaves the feature contracts of the native metadata out.
TEST_F(CompiledReleaseTest, UndeclaredNativeFeaturesAreRefusedOnlyForOrdinaryUse) {
  // The native metadata lists the feature while the manifest does not require it; the release is
  // otherwise intact.
  CompiledRelease r = CompiledRelease::MakeNative(NativePart(33, {"native-typed-list-sources-v1"}));
  ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
  EXPECT_EQ(Validate(r.name, kValidateOrdinary).status().text(),
            "native typed list composition requires an explicit signed typed-list-sources-v1 Manager requirement");
  Result<format::Release> collected = Validate(r.name, kValidateCollection);
  EXPECT_TRUE(collected.ok()) << collected.status().text();
}

TEST(CompiledReport, HostComesFromThePlatformAndArtifactsFromTheGraph) {
  CompiledRelease r = CompiledRelease::Make();
  format::BuildReport rep = compiledReport(r.manifest, r.graph);
  // compiledReport sees only the manifest and the graph, so these values are the fixture's
  // platform and not the machine running the test.
  EXPECT_EQ(rep.host.os, "linux");
  EXPECT_EQ(rep.host.arch, "amd64");
  ASSERT_EQ(rep.artifacts.size(), r.graph.artifacts.size());
  // Graph paths are relative to the payload and report paths to the release directory, so
  // "web/page.html" would become "payload/web/page.html".
  EXPECT_EQ(rep.artifacts[0].file, "payload/" + r.graph.artifacts[0].path);
  EXPECT_EQ(rep.toolchainDigest, r.manifest.compiler.digest);
}

}  // namespace
}  // namespace pexo::manager::release
