/*
 * Tests the manifest checks end to end by building a valid manifest, changing it, signing the
 * result and comparing the error text. sample supplies the valid starting point, verifySigned
 * encodes and signs, and runCases drives the tables of edits; an empty expected text means
 * success. Because signing follows the edit, a table row fails on the rule it breaks and not on
 * its signature. The signature test calls VerifyManifest directly, since it needs bytes,
 * signatures and keys that do not belong together. The two signing keys are shared by the tests of
 * one process.
 */
#include "rozoriz/manager/release/manifest_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::release {
namespace {

// Sixty-four lower-case hex digits, the form the digest fields accept; the rows that use 'A'
// instead show that upper case is refused.
const std::string kDigest(64, 'a');

const pkgbuild::SigningKey& companyKey() {
  // The static local is generated on first use and then kept, so the public half given out by
  // keys() matches the private half that signs. A new key on each call would break every
  // signature.
  static const pkgbuild::SigningKey k = *pkgbuild::SigningKey::Generate();
  return k;
}
const pkgbuild::SigningKey& otherKey() {
  static const pkgbuild::SigningKey k = *pkgbuild::SigningKey::Generate();
  return k;
}

format::SigningKeys keys() {
  // Both keys are trusted, which lets a test name a known key that is not the one that signed.
  return {{"company-key-1", companyKey().PublicPem()}, {"other-key", otherKey().PublicPem()}};
}

// A valid manifest of each format with its artifacts and hashes.
format::Manifest sample(int format) {
  format::Manifest m = pkgbuild::SampleManifest(format);
  switch (format) {
    case 2:
      // The components must be these three values, as checkFormat compares the whole set. This is
      // also the one format whose artifacts carry an image and an image id.
      for (std::string c : {"01", "02", "04"}) {
        m.artifacts.push_back({"image-" + c + ".tar", c, "", "registry.local/pexo/app-" + c + ":1.2.3",
                               "sha256:" + kDigest});
      }
      break;
    case 3:
      m.artifacts.push_back({"native-dist.tar.gz", "native"});
      break;
    case 4:
      m.artifacts.push_back({"rozoriz-dist.tar.gz", "rozoriz", "1.0.0"});
      // Format 4 alone requires this digest; VerifyManifest refuses it when it is set in another
      // format.
      m.payloadReportSha256 = kDigest;
      break;
    case 5:
      m.artifacts.push_back({"compiled-presentation.json", "rozoriz"});
      break;
  }
  // Hashes are filled from the final artifact list so that names and counts agree. A case that
  // adds or removes an artifact later has to adjust the hashes itself.
  for (const format::Artifact& a : m.artifacts) m.hashes[a.name] = kDigest;
  return m;
}

Result<format::Manifest> verifySigned(const format::Manifest& m, const format::SigningKeys& k = keys()) {
  // The same byte string is signed and verified. Encoding twice would make the result depend on
  // the encoder giving identical output both times.
  std::string raw = *pkgbuild::ManifestBytes(m);
  return VerifyManifest(raw, companyKey().Sign(raw), k, "demo-project", "panel-1");
}

// Turns a result into one comparable string, so success and each failure can be checked with a
// single EXPECT_EQ.
std::string outcome(const Result<format::Manifest>& r) { return r.ok() ? "" : r.status().text(); }

TEST(VerifyManifestTest, ValidFormatsDecode) {
  // Fails at once with ASSERT_TRUE, because the lines after it dereference the result.
  for (int format : {2, 3, 4, 5}) {
    Result<format::Manifest> got = verifySigned(sample(format));
    ASSERT_TRUE(got.ok()) << format << ": " << got.status().text();
    EXPECT_EQ(got->formatVersion, format);
    EXPECT_EQ(got->hashes, sample(format).hashes);
  }
  format::Manifest compiled = sample(5);
  // The inline catalog is optional in format 5: the loop above passes without one, and this adds
  // one that must satisfy its own Validate.
  compiled.initialization = format::Catalog{1, {{"L1", "Linea", ""}}, {{"M1", "L1", "Pressa", "", 0, 0, true}}};
  EXPECT_EQ(outcome(verifySigned(compiled)), "");
  EXPECT_EQ(verifySigned(compiled)->RozorizFeatures(), std::vector<std::string>{"compiled-presentation-v1"});
  // checkFormat refuses a runtime contract in format 3, so there is no feature list to report.
  EXPECT_TRUE(verifySigned(sample(3))->RozorizFeatures().empty());
}

TEST(VerifyManifestTest, SignatureAndSize) {
  std::string raw = *pkgbuild::ManifestBytes(sample(4));
  std::string sig = companyKey().Sign(raw);
  // Takes bytes, signature and keys separately so that each can be spoiled alone, while project
  // and profile stay the matching ones.
  auto verify = [&](std::string_view r, std::string_view s, const format::SigningKeys& k = keys()) {
    return outcome(VerifyManifest(r, s, k, "demo-project", "panel-1"));
  };
  const std::string kOversized = "signed project metadata missing or oversized";
  EXPECT_EQ(verify(raw, sig), "");
  EXPECT_EQ(verify("", sig), kOversized);
  // An Ed25519 signature has 64 bytes, so 63 and 65 are both refused by the length test, before
  // any decoding.
  EXPECT_EQ(verify(raw, sig.substr(0, 63)), kOversized);
  EXPECT_EQ(verify(raw, sig + "x"), kOversized);

  // Exactly 1 MiB (trailing white space is part of the signed bytes) passes; one byte more does not.
  std::string big = raw + std::string(format::kMaxManifestBytes - raw.size(), ' ');
  // The padding is the limit minus the length of raw, which brings the total to exactly the limit.
  // The padded text is signed anew, as the old signature does not cover the added spaces.
  EXPECT_EQ(verify(big, companyKey().Sign(big)), "");
  std::string bigger = big + " ";
  // This signature is correct for the longer text, so size is the one reason left for the refusal.
  EXPECT_EQ(verify(bigger, companyKey().Sign(bigger)), kOversized);

  // The same record in other bytes is not what was signed.
  std::string compact = *json::EncodeCompact(sample(4));
  // The compact text decodes to the same fields and names the same key, so the run gets as far as
  // the signature check and fails there.
  EXPECT_EQ(verify(compact, sig), "project package signature invalid");
  std::string flipped = sig;
  // Flips a single bit and keeps the length, so the size test passes and the verification itself
  // has to notice.
  flipped[5] ^= 0x20;
  EXPECT_EQ(verify(raw, flipped), "project package signature invalid");
  // signingKeyId names a trusted key that did not sign.
  format::Manifest other = sample(4);
  other.signingKeyId = "other-key";
  std::string otherRaw = *pkgbuild::ManifestBytes(other);
  EXPECT_EQ(verify(otherRaw, companyKey().Sign(otherRaw)), "project package signature invalid");
  // Keys are looked up by name: the right public key filed under another name is not found.
  EXPECT_EQ(verify(raw, sig, {{"another", companyKey().PublicPem()}}),
            "unknown signing key; explicit company key enrollment required");
  // The key's text is parsed after the lookup and before the signature is checked, and the
  // parser's message is passed on unchanged.
  EXPECT_EQ(verify(raw, sig, {{"company-key-1", "not a key"}}), "Ed25519 SPKI public key required");

  std::string unknown = raw;
  // The replacement has the same eight characters including quotes, and the text is signed again
  // below, so the unknown field name is what the strict decoder objects to.
  unknown.replace(unknown.find("\"hashes\""), 8, "\"hashez\"");
  Result<format::Manifest> bad = VerifyManifest(unknown, companyKey().Sign(unknown), keys(), "demo-project", "panel-1");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message comes from the decoder and must name the offending field.
  EXPECT_EQ(bad.status().text().rfind("invalid package manifest: ", 0), 0u) << bad.status().text();
  EXPECT_NE(bad.status().text().find("hashez"), std::string::npos);
}

// One table row: the sample format to start from, the change to make and the exact error text
// expected, empty when the manifest must still pass. The name appears in the failure output.
struct EditCase {
  const char* name;
  int format;
  std::function<void(format::Manifest&)> edit;
  std::string want;
};

void runCases(const std::vector<EditCase>& cases) {
  for (const EditCase& c : cases) {
    // A fresh sample for each row keeps one edit from leaking into the next.
    format::Manifest m = sample(c.format);
    c.edit(m);
    EXPECT_EQ(outcome(verifySigned(m)), c.want) << c.name;
  }
}

TEST(VerifyManifestTest, ManifestRules) {
  const std::string kIdentity = "unsafe package identity";
  const std::string kCompiler = "compiler/protocol identity required";
  const std::string kRef = "invalid or duplicate credential reference";
  const std::string kType = "unsupported credential type";
  const std::string kInventory = "signed artifact inventory mismatch";
  const std::string kArtifact = "invalid or duplicate signed artifact";
  const std::string kManaged = "managed release requires exactly one runtime-dist.tar.gz";
  const std::string kCompiled = "compiled module release requires its signed graph and Linux capability";
  const std::string kLegacyWeb = "legacy Web release must include web/API/gateway exactly once";
  // An edit must leave the earlier checks satisfied, or their message would appear instead. The
  // "repeated component" row shows the order: the second "01" in a format 2 manifest is caught by
  // the uniqueness loop, so it gives kArtifact and not kLegacyWeb.
  runCases({
      {"product", 4, [](format::Manifest& m) { m.product = "r7305_0043"; }, "unsupported project package marker"},
      {"project id", 4, [](format::Manifest& m) { m.projectId = "../x"; }, kIdentity},
      {"build id", 4, [](format::Manifest& m) { m.buildId = ""; }, kIdentity},
      {"compiler id", 4, [](format::Manifest& m) { m.compiler.id = "-x"; }, kIdentity},
      {"other project", 4, [](format::Manifest& m) { m.projectId = "other"; },
       "package project/profile does not match device enrollment"},
      {"other profile", 4, [](format::Manifest& m) { m.profileId = "panel-2"; },
       "package project/profile does not match device enrollment"},
      {"compiler version", 4, [](format::Manifest& m) { m.compiler.version = "1.0"; }, kCompiler},
      {"compiler digest", 4, [](format::Manifest& m) { m.compiler.digest = std::string(64, 'A'); }, kCompiler},
      {"protocol empty", 4, [](format::Manifest& m) { m.protocolVersion = ""; }, kCompiler},
      {"protocol 65", 4, [](format::Manifest& m) { m.protocolVersion = std::string(65, '1'); }, kCompiler},
      {"1001 refs", 4,
       [](format::Manifest& m) {
         // The references differ from one another, but the count is tested before the loop over
         // them, so 1001 against a limit of 1000 is what fails.
         for (int i = 0; i < 1001; ++i) m.credentialRefs.push_back("c" + std::to_string(i));
       },
       "too many credential references"},
      {"duplicate ref", 4,
       [](format::Manifest& m) {
         m.credentialRefs = {"plc", "plc"};
       },
       kRef},
      {"unsafe ref", 4, [](format::Manifest& m) { m.credentialRefs = {"a/b"}; }, kRef},
      {"type count", 4,
       [](format::Manifest& m) {
         // Two references against one type break the count rule, although the type given is itself
         // acceptable.
         m.credentialRefs = {"plc", "db"};
         m.credentialTypes = {{"plc", "opcua"}};
       },
       "credential type inventory mismatch"},
      {"type of unknown ref", 4,
       [](format::Manifest& m) {
         // One reference and one type pass the count rule, which leaves the unlisted name "db" as
         // the cause; "mysql" is an accepted type.
         m.credentialRefs = {"plc"};
         m.credentialTypes = {{"db", "mysql"}};
       },
       kType},
      {"type value", 4,
       [](format::Manifest& m) {
         m.credentialRefs = {"plc"};
         m.credentialTypes = {{"plc", "http"}};
       },
       kType},
      {"no artifacts", 4,
       [](format::Manifest& m) {
         // The hashes are emptied too, so the counts agree at 0 and the refusal comes from the
         // rule that at least one artifact is needed.
         m.artifacts.clear();
         m.hashes.clear();
       },
       kInventory},
      {"extra hash", 4, [](format::Manifest& m) { m.hashes["other"] = kDigest; }, kInventory},
      {"name not hashed", 4,
       [](format::Manifest& m) {
         // One hash for one artifact passes the count rule, and the lookup by artifact name then
         // finds nothing.
         m.hashes.clear();
         m.hashes["other"] = kDigest;
       },
       kArtifact},
      {"upper-case digest", 4, [](format::Manifest& m) { m.hashes.begin()->second = std::string(64, 'A'); }, kArtifact},
      {"repeated component", 2, [](format::Manifest& m) { m.artifacts[1].component = "01"; }, kArtifact},
      {"format 4 two artifacts", 4,
       [](format::Manifest& m) {
         // The extra artifact gets its own hash and a new component, so the general inventory
         // rules hold at two and two. checkFormat then refuses any count but one.
         m.artifacts.push_back({"extra.bin", "extra"});
         m.hashes["extra.bin"] = kDigest;
       },
       kManaged},
      {"format 4 component", 4, [](format::Manifest& m) { m.artifacts[0].component = "payload"; }, kManaged},
      {"format 4 report digest", 4, [](format::Manifest& m) { m.payloadReportSha256 = ""; },
       "signed payload report checksum required"},
      {"format 4 initialization", 4,
       [](format::Manifest& m) {
         // The catalog is empty, but its Validate is not called for format 4; the error concerns
         // its presence in this format.
         m.initialization = format::Catalog{1, {}, {}};
       },
       "inline initialization only belongs to a compiled module release"},
      {"format 5 windows", 5,
       [](format::Manifest& m) {
         // checkFormat wants a target ending in "-linux-amd64" and says so before it calls
         // validateContract. Adding the lock word leaves the platform as the one thing wrong.
         m.target = "web-windows-amd64";
         m.rozoriz->requiredManagerFeatures.push_back("windows-state-root-lock-v1");
       },
       kCompiled},
      {"format 5 feature", 5, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.clear(); }, kCompiled},
      {"format 5 catalog", 5,
       [](format::Manifest& m) {
         // Validate is called last for format 5, after the contract has passed, and its error is
         // returned as it stands.
         m.initialization = format::Catalog{2, {}, {}};
       },
       "bounded schema-1 Rozoriz archive catalog required"},
      {"format 5 report digest", 5, [](format::Manifest& m) { m.payloadReportSha256 = kDigest; },
       "payload report checksum is only valid for managed packages"},
      {"format 3 image", 3, [](format::Manifest& m) { m.artifacts[0].image = "a:b"; },
       "managed/native artifacts cannot be container images"},
      {"format 4 image id", 4, [](format::Manifest& m) { m.artifacts[0].imageId = "sha256:" + kDigest; },
       "managed/native artifacts cannot be container images"},
      {"format 3 target", 3, [](format::Manifest& m) { m.target = "native-linux-amd64"; },
       "unsupported legacy native package"},
      {"format 3 with contract", 3, [](format::Manifest& m) { m.rozoriz = sample(4).rozoriz; },
       "unsupported legacy native package"},
      {"format 2 target", 2, [](format::Manifest& m) { m.target = "web-linux-arm64"; }, kLegacyWeb},
      {"format 2 component", 2, [](format::Manifest& m) { m.artifacts[2].component = "03"; }, kLegacyWeb},
      {"format 2 image", 2, [](format::Manifest& m) { m.artifacts[0].image = "Registry/app:1"; },
       "invalid legacy image identity"},
      {"format 2 image id", 2, [](format::Manifest& m) { m.artifacts[0].imageId = kDigest; },
       "invalid legacy image identity"},
      {"format 6", 4, [](format::Manifest& m) { m.formatVersion = 6; }, "unsupported project package format"},
  });
}

TEST(ValidateContractTest, Rules) {
  const std::string kContract = "unsupported managed backend/archive contract";
  const std::string kGuarded =
      "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 contract";
  const std::string kMismatch = "renderer/remote/native protocol mismatch";
  const std::string kComposition = "target and renderer composition mismatch";
  auto nativeWindows = [](format::Manifest& m) {
    // Starts from the format 4 sample, whose features must already include the state-root lock
    // word, as none is added here. Renderer, default and protocol change together because
    // validateContract checks them against one another.
    m.target = "native-windows-amd64";
    m.rozoriz->renderers = {"native"};
    m.rozoriz->defaultRenderer = "native";
    m.rozoriz->remoteWeb = false;
    m.rozoriz->nativeProtocol = 33;
    // Appended last on purpose: a later row removes it again with pop_back to test the Windows
    // rule for native renderers.
    m.rozoriz->requiredManagerFeatures.push_back("windows-native-supervision-v1");
  };
  // The one reviewed Native34 provider combination.
  auto qualified = [](format::Manifest& m) {
    m.target = "native-linux-amd64";
    format::RozorizContract& c = *m.rozoriz;
    c.renderers = {"native"};
    c.defaultRenderer = "native";
    c.remoteWeb = false;
    c.nativeProtocol = 34;
    c.managerFeatureCatalogVersion = 3;
    // Replaces the sample's features, which is possible because the Windows words are not required
    // on a Linux target. The v2 word has to stay first, since a later row erases the first element
    // to drop it.
    c.requiredManagerFeatures = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3"};
    c.providerQualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
    c.providerRozorizVersion = "0.11.13";
    // The artifact's application version has to agree with the provider version above; a later row
    // changes it to "0.11.12" and expects a refusal.
    m.artifacts[0].applicationVersion = "0.11.13";
  };
  auto with = [](std::function<void(format::Manifest&)> a, std::function<void(format::Manifest&)> b) {
    // The edits run in order, so b can undo or override what a set up. Both are captured by value
    // because the returned function outlives the parameters of this call.
    return [a, b](format::Manifest& m) {
      a(m);
      b(m);
    };
  };
  // Several rows rely on which check comes first. "17 readable schemas" fills the list with
  // repeated 1s, yet the limit of 16 is tested before the values, so the error is about the
  // inventory and not about repeats.
  runCases({
      {"native windows valid", 4, nativeWindows, ""},
      {"qualified provider valid", 4, qualified, ""},
      {"both linux valid", 4,
       [](format::Manifest& m) {
         // A target of kind "both" needs two renderers. With native present, a protocol above 0 is
         // required and fullscreen becomes allowed.
         m.target = "both-linux-arm";
         m.rozoriz->renderers = {"native", "web"};
         m.rozoriz->nativeProtocol = 32;
         m.rozoriz->nativeFullscreen = true;
       },
       ""},
      {"no contract", 4, [](format::Manifest& m) { m.rozoriz.reset(); }, kContract},
      {"protocol", 4, [](format::Manifest& m) { m.rozoriz->managerProtocol = 2; }, kContract},
      {"engine", 4, [](format::Manifest& m) { m.rozoriz->engine = "node"; }, kContract},
      {"schema 0", 4, [](format::Manifest& m) { m.rozoriz->schemaVersion = 0; }, kContract},
      {"schema 1001", 4, [](format::Manifest& m) { m.rozoriz->schemaVersion = 1001; }, kContract},
      {"storage", 4, [](format::Manifest& m) { m.rozoriz->storageProvider = "postgres"; }, kContract},
      {"33 features", 4,
       [](format::Manifest& m) {
         // Thirty-two distinct words are added to those the sample already has, which takes the
         // list past 32.
         for (int i = 0; i < 32; ++i) m.rozoriz->requiredManagerFeatures.push_back("f" + std::to_string(i));
       },
       "bounded required Manager feature inventory required"},
      {"bad feature", 4, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("Upper-v1"); },
       "invalid or duplicate required Manager feature"},
      {"native34 catalog", 4, with(qualified, [](format::Manifest& m) { m.rozoriz->managerFeatureCatalogVersion = 2; }),
       "Native34 requires the reviewed provider's signed Manager catalog V3"},
      {"catalog 3 without v2", 4,
       with(qualified,
            [](format::Manifest& m) {
              // Removes the v2 word and keeps the v3 word, while the catalog version stays at 3.
              m.rozoriz->requiredManagerFeatures.erase(m.rozoriz->requiredManagerFeatures.begin());
            }),
       "internal Rozoriz variables require explicit signed Manager feature catalog v3 and v2 contracts"},
      {"internal words without v3", 4,
       [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-variables-v1"); },
       "internal Rozoriz variables require explicit signed Manager feature catalog v3"},
      {"history mapping without v2", 4,
       [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("history-mapping-v1"); }, kGuarded},
      {"catalog 1", 4, [](format::Manifest& m) { m.rozoriz->managerFeatureCatalogVersion = 1; }, kGuarded},
      {"catalog 2 without word", 4, [](format::Manifest& m) { m.rozoriz->managerFeatureCatalogVersion = 2; }, kGuarded},
      {"v2 word without version", 4,
       [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("manager-project-feature-catalog-v2"); },
       kGuarded},
      {"provider on windows", 4, with(qualified, [](format::Manifest& m) { m.target = "native-linux-arm64"; }),
       "exact signed Rozoriz provider qualification, App version and platform required"},
      {"provider app version", 4,
       with(qualified, [](format::Manifest& m) { m.artifacts[0].applicationVersion = "0.11.12"; }),
       "exact signed Rozoriz provider qualification, App version and platform required"},
      {"provider named alone", 4, [](format::Manifest& m) { m.rozoriz->providerRozorizVersion = "0.11.13"; },
       "exact signed Rozoriz provider qualification, App version and platform required"},
      {"windows without lock", 4, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.clear(); },
       "Windows Rozoriz requires explicit signed state-root lock compatibility; recompile with an updated compiler"},
      {"target platform", 4, [](format::Manifest& m) { m.target = "web-macos-amd64"; },
       "unsupported managed platform/target"},
      {"target kind", 4, [](format::Manifest& m) { m.target = "gui-linux-amd64"; },
       "unsupported managed platform/target"},
      {"no readable schemas", 4, [](format::Manifest& m) { m.rozoriz->readableSchemas.clear(); },
       "explicit readable schema inventory required"},
      {"17 readable schemas", 4, [](format::Manifest& m) { m.rozoriz->readableSchemas.resize(17, 1); },
       "explicit readable schema inventory required"},
      {"readable 0", 4,
       [](format::Manifest& m) {
         // Two entries pass the size rule; the 0 then falls below the lowest schema, 1.
         m.rozoriz->readableSchemas = {1, 0};
       },
       "invalid readable schemas"},
      {"readable repeated", 4,
       [](format::Manifest& m) {
         // Both values are in range, so the second insertion into the set is what fails.
         m.rozoriz->readableSchemas = {1, 1};
       },
       "invalid readable schemas"},
      {"schema not readable", 4, [](format::Manifest& m) { m.rozoriz->schemaVersion = 2; },
       "incomplete renderer/archive contract"},
      {"no renderers", 4, [](format::Manifest& m) { m.rozoriz->renderers.clear(); },
       "incomplete renderer/archive contract"},
      {"renderer repeated", 4,
       [](format::Manifest& m) {
         // Two entries are within the limit of two, so the repeat is found by the set and not by
         // the count.
         m.rozoriz->renderers = {"web", "web"};
       },
       "invalid renderers"},
      {"renderer unknown", 4, [](format::Manifest& m) { m.rozoriz->renderers = {"gpu"}; }, "invalid renderers"},
      {"default not a renderer", 4, [](format::Manifest& m) { m.rozoriz->defaultRenderer = "native"; }, kMismatch},
      {"remote web without web", 4, with(nativeWindows, [](format::Manifest& m) { m.rozoriz->remoteWeb = true; }),
       kMismatch},
      {"native without protocol", 4, with(nativeWindows, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 0; }),
       kMismatch},
      {"protocol without native", 4, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 33; }, kMismatch},
      {"fullscreen without native", 4, [](format::Manifest& m) { m.rozoriz->nativeFullscreen = true; }, kMismatch},
      {"native windows without supervision", 4,
       with(nativeWindows, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.pop_back(); }),
       "Windows native renderer requires explicit signed supervisor compatibility"},
      {"web target with native", 4,
       [](format::Manifest& m) {
         // The sample's target is of kind "web" on Windows, so the protocol and the supervision
         // word are supplied to get past the native rules. What remains is that a web target must
         // have web as its single renderer.
         m.rozoriz->renderers = {"web", "native"};
         m.rozoriz->nativeProtocol = 33;
         m.rozoriz->requiredManagerFeatures.push_back("windows-native-supervision-v1");
       },
       kComposition},
      {"both target with web only", 4, [](format::Manifest& m) { m.target = "both-windows-amd64"; }, kComposition},
      {"native target with web default", 4,
       with(nativeWindows,
            [](format::Manifest& m) {
              // Both renderers are valid and web is in the list, so the default passes the
              // membership test. The composition rule then fails, as a native target must have
              // native as its default.
              m.rozoriz->renderers = {"native", "web"};
              m.rozoriz->defaultRenderer = "web";
            }),
       kComposition},
  });
}

TEST(PublicKeyTest, RsaKeyNamesTheKeyKind) {
  // The key is used for its type alone and never signs anything, so its small size does not
  // matter.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, rsa);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into pem before BIO_free
  // releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  std::string raw = *pkgbuild::ManifestBytes(sample(4));
  // The RSA key is filed under the name the manifest uses, so the lookup succeeds and parsing the
  // key fails. The signature itself is a good one and is never reached.
  EXPECT_EQ(outcome(VerifyManifest(raw, companyKey().Sign(raw), {{"company-key-1", pem}}, "demo-project", "panel-1")),
            "project package signing requires Ed25519, not application-update RSA keys");
}

}  // namespace
}  // namespace pexo::manager::release
