/*
 * Checks how manifest bytes are decoded, verified against trusted keys, validated, identified and
 * compared. Most tests build a sample, change one thing and compare the status text, so the
 * wording of the errors is pinned here too. A change to identity input leaves the stored engine
 * and presentation ids stale until Seal is called, which is why edits come before Seal and
 * Validate after it.
 */
#include "core/presentation/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/presentation/test_fixture.h"

namespace pexo::presentation {
namespace {

using testing::Digest;
using testing::Sample;
using testing::SigningKey;

std::string Encode(const Manifest& m) { return *json::EncodeIndented(m); }

TEST(ManifestVerifyTest, SignedManifestVerifiesAndIsBoundToKeyAndBytes) {
  Sample s = Sample::Web();
  s.AddNative();
  SigningKey key, other;
  // The newline and spaces are part of the signed bytes. White space after the JSON value is
  // accepted, unlike the second value tried further down.
  std::string data = Encode(s.manifest) + "\n  ";
  TrustedKeys keys{{"compiler-2026", key.Public()}};
  Result<Manifest> m = Verify(data, key.Sign(data), keys, s.manifest.identity);
  ASSERT_TRUE(m.ok()) << m.status().text();
  EXPECT_EQ(m->artifacts, s.manifest.artifacts);
  EXPECT_EQ(m->native->libraries, s.manifest.native->libraries);

  // An unexpected success comes back as "accepted", so the comparison fails with a readable
  // message instead of reading the status of a good result.
  auto refused = [&](std::string_view d, std::string_view sig, const TrustedKeys& k) {
    Result<Manifest> r = Verify(d, sig, k, s.manifest.identity);
    return r.ok() ? std::string("accepted") : r.status().text();
  };
  const std::string kUnauthorized = "compiled presentation signature/key not authorized";
  EXPECT_EQ(refused(data, other.Sign(data), keys), kUnauthorized);
  // The right key under another name is refused: the key is chosen by the id in the manifest, not
  // by trying every key in the map.
  EXPECT_EQ(refused(data, key.Sign(data), {{"other-key", key.Public()}}), kUnauthorized);
  EXPECT_EQ(refused(data, key.Sign(data), {{"compiler-2026", key.Public().substr(0, 31)}}), kUnauthorized);
  EXPECT_EQ(refused(data, key.Sign(data), {{"compiler-2026", key.Public() + "x"}}), kUnauthorized);
  std::string tampered = data;
  tampered[tampered.find("line.A")] = 'L';
  EXPECT_EQ(refused(tampered, key.Sign(data), keys), kUnauthorized);
  // Size limits come first. The oversized data below carries a signature made for other bytes, yet
  // it is refused for its size and not for the signature.
  EXPECT_EQ(refused(data, key.Sign(data).substr(0, 63), keys), "bounded signed compiled presentation required");
  EXPECT_EQ(refused("", key.Sign(""), keys), "bounded signed compiled presentation required");
  EXPECT_EQ(refused(std::string(kMaxManifestBytes + 1, ' '), key.Sign(data), keys),
            "bounded signed compiled presentation required");
  // The doubled text is signed as a whole, so the signature is good and only the second JSON value
  // is left to refuse.
  std::string twice = data + "{}";
  EXPECT_EQ(refused(twice, key.Sign(twice), keys), "trailing compiled presentation metadata");
  // Correctly signed data is still refused when the caller expects another identity.
  Result<Manifest> foreign = Verify(data, key.Sign(data), keys, Identity{"plant-8", "line.A"});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.status().text(), "compiled presentation identity/version mismatch");
}

TEST(ManifestVerifyTest, DecodingMatchesNamesWithoutCaseAndRefusesUndeclaredMembers) {
  Sample s = Sample::Web();
  s.AddNative();
  std::string data = Encode(s.manifest);
  // The replacements keep the length of the quoted names, 15 and 8 characters, and change only
  // letter case.
  std::string folded = data;
  folded.replace(folded.find("\"formatVersion\""), 15, "\"FORMATVERSION\"");
  folded.replace(folded.find("\"sha256\""), 8, "\"Sha256\"");
  Result<Manifest> m = DecodeManifest(folded);
  ASSERT_TRUE(m.ok()) << m.status().text();
  EXPECT_TRUE(m->Validate(s.manifest.identity).ok());

  // Inserting just before a member name puts the extra member into the object that owns that name,
  // so nested objects are tried while the text remains valid JSON.
  for (std::string_view anchor : {"\"role\"", "\"abi\"", "\"entryPath\"", "\"projectId\""}) {
    std::string extra = data;
    extra.insert(extra.find(anchor), "\"unexpected\": 1, ");
    EXPECT_FALSE(DecodeManifest(extra).ok()) << anchor;
  }
  EXPECT_FALSE(DecodeManifest("[1]").ok());
  EXPECT_FALSE(DecodeManifest("{\"artifacts\": [{\"bytes\": 1.5}]}").ok());
}

struct ValidateCase {
  const char* name;
  std::function<void(Sample&)> change;
  const char* error;  // nullptr: valid after resealing
};

TEST(ManifestValidateTest, EachRuleRefusesWithItsMessage) {
  // The path must be in the sample, since the search result is dereferenced unchecked. The
  // reference holds only until the artifact vector grows.
  auto art = [](Sample& s, std::string_view path) -> Artifact& {
    return *std::find_if(s.manifest.artifacts.begin(), s.manifest.artifacts.end(),
                         [&](const Artifact& a) { return a.path == path; });
  };
  // Adds media until the release holds 2 GiB and `over` bytes.
  auto fill_release = [](Sample& s, int64_t over) {
    // The last item is sized so that the total comes to the release limit plus over, whatever the
    // sample already uses. Several items keep each one within the limit for a single artifact, and
    // their digests differ so that no digest has two sizes.
    int64_t used = 0;
    for (const Artifact& a : s.manifest.artifacts) used += a.bytes;
    for (int i = 0; i < 3; ++i) {
      s.manifest.artifacts.push_back(
          Artifact{"media/big" + std::to_string(i), "media", kMaxArtifactBytes, Digest(static_cast<char>('a' + i)), {}});
    }
    s.manifest.artifacts.push_back(
        Artifact{"media/rest", "media", kMaxReleaseBytes - 3 * kMaxArtifactBytes - used + over, Digest('9'), {}});
  };
  // Validate reports one message per run, so each row breaks its own rule and leaves the checks
  // that come earlier satisfied.
  const std::vector<ValidateCase> cases = {
      {"format version", [](Sample& s) { s.manifest.formatVersion = 2; }, "compiled presentation identity/version mismatch"},
      {"bad key id", [](Sample& s) { s.manifest.signingKeyId = "-key"; }, "compiled presentation identity/version mismatch"},
      {"platform", [](Sample& s) { s.manifest.platform = "darwin-arm64"; },
       "compiled presentation platform/control/compiler identity required"},
      {"compiler digest", [](Sample& s) { s.manifest.compilerDigest = Digest('A'); },
       "compiled presentation platform/control/compiler identity required"},
      {"no renderer", [](Sample& s) { s.manifest.web.reset(); }, "compiled presentation artifacts/renderers required"},
      {"case duplicate",
       [](Sample& s) { s.Add("web/Page.html", kRoleWebPage, "other"); },
       "unsafe, duplicate or oversized compiled artifact"},
      {"unsafe path", [](Sample& s) { s.Add("src/main.ts", kRoleMedia, "x"); },
       "unsafe, duplicate or oversized compiled artifact"},
      {"zero bytes", [&](Sample& s) { art(s, "media/logo.png").bytes = 0; },
       "unsafe, duplicate or oversized compiled artifact"},
      {"unknown role", [](Sample& s) { s.Add("media/x.bin", "firmware", "x"); }, "unknown compiled artifact role"},
      {"shared digest", [](Sample& s) { s.Add("media/copy.png", kRoleMedia, "PNG logo bytes"); }, nullptr},
      {"conflicting size",
       [&](Sample& s) {
         // The same content gives the same digest as the sample's logo. Equal sizes are accepted
         // in the row above, but 3 instead of 14 bytes for the copy is a conflict.
         s.Add("media/copy.png", kRoleMedia, "PNG logo bytes");
         art(s, "media/copy.png").bytes = 3;
       },
       "content-addressed object has conflicting size"},
      {"exactly 2 GiB", [&](Sample& s) { fill_release(s, 0); }, nullptr},
      {"one byte over 2 GiB", [&](Sample& s) { fill_release(s, 1); }, "compiled presentation release exceeds byte limit"},
      {"two backends", [](Sample& s) { s.Add("bin/backend2", kRoleBackend, "b2"); }, "exactly one compiled backend required"},
      {"native without part", [](Sample& s) { s.Add("lib/x.so", kRoleNativeLibrary, "x"); }, "undeclared native artifacts"},
      {"abi 1 protocol 33",
       [](Sample& s) {
         s.AddNative();
         s.manifest.native->protocol = 33;
       },
       "native compiled module identity/ABI mismatch"},
      {"abi 2 protocol 32",
       [](Sample& s) {
         s.AddNative();
         s.manifest.native->abi = 2;
         s.manifest.native->protocol = 32;
       },
       "native compiled module identity/ABI mismatch"},
      {"abi 2 protocol 34",
       [](Sample& s) {
         // ABI 2 is refused with protocol 32 in the row above and accepted with 34, so the allowed
         // protocols depend on the ABI.
         s.AddNative();
         s.manifest.native->abi = 2;
         s.manifest.native->protocol = 34;
       },
       nullptr},
      {"library count",
       [](Sample& s) {
         s.AddNative();
         s.manifest.native->libraries.pop_back();
       },
       "native library declarations differ"},
      {"library in other directory",
       [&](Sample& s) {
         // The library moves in all three places that name it: artifact, declaration and launcher
         // dependency. That leaves its directory, no longer the launcher's native/lib, as the only
         // difference.
         s.AddNative();
         art(s, "native/lib/b.so").path = "native/b.so";
         s.manifest.native->libraries[1] = "native/b.so";
         art(s, "native/lib/launcher").dependencies = {"native/lib/a.so", "native/b.so"};
       },
       "native launcher library scope differs"},
      {"library not a launcher dependency",
       [&](Sample& s) {
         s.AddNative();
         art(s, "native/lib/launcher").dependencies = {"native/lib/a.so"};
       },
       "native launcher library scope differs"},
      {"Web without engine",
       [&](Sample& s) { art(s, "web/engine.js").role = std::string(kRoleMedia); },
       "Web compiled module identity/ABI mismatch"},
      {"webview host undeclared",
       [](Sample& s) { s.Add("web/host.exe", kRoleWebviewHost, "host"); },
       "Web local renderer declaration differs"},
      {"Web artifacts without part",
       [](Sample& s) {
         // The native part is added first so that one renderer remains; without it the row would
         // stop at the missing-renderer message.
         s.AddNative();
         s.manifest.web.reset();
       },
       "undeclared Web artifacts"},
      {"self dependency", [&](Sample& s) { art(s, "web/page.html").dependencies = {"web/page.html"}; },
       "cyclic compiled artifact dependency"},
      {"cycle of two",
       [&](Sample& s) {
         art(s, "web/page.html").dependencies = {"web/index.html"};
         art(s, "web/index.html").dependencies = {"web/page.html"};
       },
       "cyclic compiled artifact dependency"},
      {"unknown dependency", [&](Sample& s) { art(s, "web/page.html").dependencies = {"web/missing.js"}; },
       "unknown compiled artifact dependency: web/missing.js"},
      {"repeated dependency",
       [&](Sample& s) { art(s, "web/page.html").dependencies = {"web/engine.js", "web/engine.js"}; },
       "duplicate compiled artifact dependency"},
  };
  for (const ValidateCase& c : cases) {
    Sample s = Sample::Web();
    c.change(s);
    // Without resealing, accepted rows would fail on stale ids, as the check after the loop shows.
    s.Seal();
    Status st = s.manifest.Validate(s.manifest.identity);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error) << c.name;
    }
  }
  Sample stale = Sample::Web();
  stale.manifest.artifacts[3].sha256 = Digest('7');
  EXPECT_EQ(stale.manifest.Validate(stale.manifest.identity).text(),
            "compiled engine/presentation content identity mismatch");
}

TEST(ManifestSafePathTest, RefusesUnsafeAndSourcePaths) {
  // Reserved device names count in any component, in either letter case and with an extension, as
  // con.txt, lib/aux and com9.log show. Package.JSON and x.MAP show that source names are matched
  // without case too.
  for (std::string_view p : {"a//b", "./a", "a/", "/a", "a\\b", "a/..", "con.txt", "LPT1", "dir./x", "src/main.ts",
                             "x/node_modules/y", "Package.JSON", "", "a/.hidden", "lib/aux", "x.MAP", "com9.log"}) {
    EXPECT_FALSE(SafePath(p)) << p;
  }
  // COM and LPT are reserved only with a single digit from 1 to 9, so COM0, LPT0.txt and com10
  // pass.
  for (std::string_view p : {"COM0", "com10", "a/b.min.js", "web/index.html", "LPT0.txt", "a_b-c/d.e"}) {
    EXPECT_TRUE(SafePath(p)) << p;
  }
  EXPECT_TRUE(SafePath(std::string(201, 'a')));
  EXPECT_FALSE(SafePath(std::string(202, 'a')));
  // 102 copies of ten bytes make 1020, and six more give 1026. Each component stays at nine bytes
  // or fewer, so the total length is what is refused.
  std::string long_path;
  while (long_path.size() < 1020) long_path += "abcdefghi/";
  EXPECT_FALSE(SafePath(long_path + "abcdef"));  // 1026 bytes
}

TEST(ManifestIdentityTest, OrderOfListsAndCompilerDigestDoNotMatter) {
  Sample s = Sample::Web();
  s.AddNative();
  const std::string engine = s.manifest.engineId;
  const std::string content = s.manifest.presentationId;
  Manifest reordered = s.manifest;
  std::reverse(reordered.artifacts.begin(), reordered.artifacts.end());
  for (Artifact& a : reordered.artifacts) std::reverse(a.dependencies.begin(), a.dependencies.end());
  reordered.compilerDigest = Digest('0');
  EXPECT_EQ(reordered.EngineIdentity(), engine);
  EXPECT_EQ(reordered.ContentIdentity(), content);

  Manifest libraries = s.manifest;
  // Library order is the exception to the rule above: it leaves the engine identity alone but
  // changes the content identity.
  std::reverse(libraries.native->libraries.begin(), libraries.native->libraries.end());
  EXPECT_EQ(libraries.EngineIdentity(), engine);
  EXPECT_NE(libraries.ContentIdentity(), content);

  Manifest native_abi = s.manifest;
  native_abi.native->abiId = Digest('8');
  EXPECT_NE(native_abi.EngineIdentity(), engine);
}

TEST(ManifestClassifyTest, ComparesPlatformEngineControlThenContent) {
  Sample current = Sample::Web();
  EXPECT_EQ(*Classify(current.manifest, current.manifest), Change::kUnchanged);
  Sample page = Sample::Web("<p>page two</p>");
  EXPECT_EQ(*Classify(current.manifest, page.manifest), Change::kPresentation);
  Sample backend = Sample::Web();
  // Replaces the sample's backend in place, because adding one would break the rule of exactly one
  // backend. The size 5 matches the content "other".
  backend.manifest.artifacts[0] = Artifact{"bin/backend", "backend", 5, Sha256Hex("other"), {}};
  backend.Seal();
  EXPECT_EQ(*Classify(current.manifest, backend.manifest), Change::kFullRelease);
  Sample control = Sample::Web();
  control.manifest.controlContractId = Digest('b');
  control.Seal();
  EXPECT_EQ(*Classify(current.manifest, control.manifest), Change::kFullRelease);
  Sample foreign = Sample::Web();
  // Manifests for different profiles cannot be compared, so the result is an error rather than a
  // kind of change.
  foreign.manifest.identity.profileId = "line.B";
  foreign.Seal();
  Result<Change> refused = Classify(current.manifest, foreign.manifest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(), "compiled presentation identity/version mismatch");
  EXPECT_EQ(ChangeName(Change::kFullRelease), "full-release");
}

}  // namespace
}  // namespace pexo::presentation
