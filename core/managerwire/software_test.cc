/*
 * Checks the validation rules of the software, signing-trust, staged-package and endpoint records,
 * and the Base64 form of the update envelope. Most tests first prove that a good record passes,
 * then copy it, break one rule per case and compare the exact error text. Because validation stops
 * at the first broken rule, the expected text also pins down the order of the checks. Good records
 * come from the fixtures or are built to agree with them, so a changed fixture value can break
 * cases here.
 */
#include "core/managerwire/software.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "core/managerwire/answers.h"
#include "core/managerwire/pem.h"
#include "core/managerwire/request.h"
#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// A fresh public key of the given algorithm as PEM text.
std::string PublicKeyPem(const char* algorithm, const char* param = nullptr) {
  // The variadic call needs a curve name for "EC", while "ED25519" takes no further argument.
  EVP_PKEY* key = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, param)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  EXPECT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied into pem before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Builds an addition whose fingerprint and keyId fit whatever text is passed, valid key or not.
// That lets a case reach the PEM and key checks without a mismatch of its own making.
ManagerSigningTrust Addition(const std::string& pem) {
  ManagerSigningTrust t;
  t.action = "add";
  t.publicKey = pem;
  t.fingerprint = Sha256Hex(pem);
  t.keyId = t.fingerprint.substr(0, 24);
  t.expectedRevision = kDigestC;
  t.confirmed = true;
  return t;
}

// Covers both accepted shapes, then one refusal after another.
TEST(SigningTrust, AdditionsAndRefusals) {
  const std::string ed = PublicKeyPem("ED25519");
  const std::string ec = PublicKeyPem("EC", "P-256");
  EXPECT_TRUE(Addition(ed).Validate().ok()) << Addition(ed).Validate().text();
  EXPECT_TRUE(Addition(ec).Validate().ok());  // any known algorithm passes here
  // Text before the block is allowed, and the fingerprint covers it too because Addition hashes
  // the whole string.
  EXPECT_TRUE(Addition("issued by the plant CA\n" + ed).Validate().ok());
  ManagerSigningTrust status;
  status.action = "status";
  EXPECT_TRUE(status.Validate().ok());

  using Change = std::function<void(ManagerSigningTrust&)>;
  // Well-formed PEM with the right label but no key inside, so it passes the block checks and
  // fails only in the key parser.
  const std::string garbage_block = "-----BEGIN PUBLIC KEY-----\nAAECAwQ=\n-----END PUBLIC KEY-----\n";
  // Each change is applied to a valid addition of the ed key. Several cases alter publicKey
  // without updating the fingerprint; they still expect the PEM or size message, because those
  // checks run before the fingerprint comparison. In "key too long" the added line ends alone
  // equal the limit, so the key pushes the total over it.
  const struct {
    const char* name;
    Change change;
    const char* message;  // null: the key parser's own error
  } cases[] = {
      {"status confirmed", [](auto& t) { t = ManagerSigningTrust{"status"}; t.confirmed = true; },
       "unexpected signing-trust status data"},
      {"status with key id", [](auto& t) { t.action = "status"; t.publicKey = ""; t.fingerprint = "";
                                           // Leaves keyId as the only field that a status query
                                           // must not carry.
                                           t.expectedRevision = ""; t.confirmed = false; },
       "unexpected signing-trust status data"},
      {"capital action", [](auto& t) { t.action = "Add"; }, "explicit reviewed signing-key addition required"},
      {"unconfirmed", [](auto& t) { t.confirmed = false; }, "explicit reviewed signing-key addition required"},
      {"empty key", [](auto& t) { t.publicKey = ""; }, "explicit reviewed signing-key addition required"},
      {"key too long", [](auto& t) { t.publicKey += std::string(kMaxSigningKeyPemBytes, '\n'); },
       "explicit reviewed signing-key addition required"},
      {"revision upper-case", [](auto& t) { t.expectedRevision = std::string(64, 'C'); },
       "explicit reviewed signing-key addition required"},
      {"second block", [&](auto& t) { t.publicKey += ed; }, "canonical public signing key required"},
      {"trailing blank line", [](auto& t) { t.publicKey += "\n"; }, "canonical public signing key required"},
      {"other block type", [](auto& t) { t.publicKey = "-----BEGIN RSA PUBLIC KEY-----\nAAEC\n"
                                                       "-----END RSA PUBLIC KEY-----\n"; },
       "canonical public signing key required"},
      {"not PEM", [](auto& t) { t.publicKey = "ssh-ed25519 AAAAC3Nza"; }, "canonical public signing key required"},
      {"bad base64", [](auto& t) { t.publicKey = "-----BEGIN PUBLIC KEY-----\nA*==\n-----END PUBLIC KEY-----\n"; },
       "canonical public signing key required"},
      {"not a key", [&](auto& t) { t = Addition(garbage_block); }, nullptr},
      {"fingerprint without final line end",
       [](auto& t) { t.fingerprint = Sha256Hex(t.publicKey.substr(0, t.publicKey.size() - 1));
                     // keyId is recomputed to match the wrong fingerprint, so the pair agrees with
                     // itself and only the hash of the text sent can reveal the difference.
                     t.keyId = t.fingerprint.substr(0, 24); },
       "signing-key fingerprint/identity mismatch"},
      {"key id of another length", [](auto& t) { t.keyId = t.fingerprint.substr(0, 23); },
       "signing-key fingerprint/identity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each case, so no change leaks into the next one.
    ManagerSigningTrust t = Addition(ed);
    c.change(t);
    Status st = t.Validate();
    ASSERT_FALSE(st.ok());
    // A null message stands for the error that Validate passes on from CheckSubjectPublicKeyInfo.
    if (c.message != nullptr) {
      EXPECT_EQ(st.text(), c.message);
    } else {
      EXPECT_EQ(st.text(), "public key is not a known SubjectPublicKeyInfo");
    }
  }
}

// Tests the three software payloads together, since each has a short rule set of its own.
TEST(SoftwarePayloads, UpdateRecoveryAndServiceRules) {
  // The package name is built from the same digest as sha256; the installed binary's digest is
  // independent of it.
  ManagerSoftwareUpdate update{"update-" + kDigestA + ".zip", kDigestA, kDigestB, Bytes{R"({"signed":true})"}};
  EXPECT_TRUE(update.Validate().ok());
  ManagerSoftwareUpdate full = update;
  // Two quotes and 32766 letters make a JSON string of exactly 32768 bytes, the largest envelope
  // accepted.
  full.envelope.data = "\"" + std::string(kMaxSoftwareEnvelopeBytes - 2, 'e') + "\"";
  EXPECT_TRUE(full.Validate().ok());

  // The empty second digest means that no recovery executable is expected, which is valid.
  ManagerRecoveryRefresh recovery{kDigestA, ""};
  EXPECT_TRUE(recovery.Validate().ok());
  // Initialized by position: binary, unit, template, the host-control flag, then config and
  // private digests.
  ManagerServiceRefresh service{kDigestA, kDigestB, kDigestC, true, kDigestA, kDigestB};
  EXPECT_TRUE(service.Validate().ok());

  const std::string update_msg = "content-addressed signed Manager update and expected current binary required";
  // Each run copies a valid payload, so the captured originals stay intact. The 32769-byte case
  // inserts its extra letter between the quotes of full, which keeps the JSON valid and leaves
  // size as the only fault.
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string message;
  } cases[] = {
      {"package names upper-case digest", [&] { auto u = update; u.package = "update-" + std::string(64, 'A') + ".zip";
                                               // The name has the right length and differs from
                                               // sha256 only in letter case, so the comparison must
                                               // be exact.
                                               return u.Validate(); }, update_msg},
      {"package of another digest", [&] { auto u = update; u.sha256 = kDigestC; return u.Validate(); }, update_msg},
      {"binary not a digest", [&] { auto u = update; u.expectedBinarySha256 = ""; return u.Validate(); }, update_msg},
      {"envelope of 32769 bytes", [&] { auto u = full; u.envelope.data.insert(1, "e"); return u.Validate(); },
       update_msg},
      {"empty envelope", [&] { auto u = update; u.envelope.data = ""; return u.Validate(); }, update_msg},
      {"envelope not JSON", [&] { auto u = update; u.envelope.data = "{signed}"; return u.Validate(); }, update_msg},
      {"envelope with two values", [&] { auto u = update; u.envelope.data = "{} {}"; return u.Validate(); },
       update_msg},
      {"recovery of 63 digits", [&] { auto r = recovery; r.expectedRecoverySha256 = std::string(63, 'a');
                                      // One digit short: a non-empty recovery value gets no
                                      // leniency from the rule that allows an empty one.
                                      return r.Validate(); },
       "expected current/recovery binary identities required; empty recovery means absent"},
      {"recovery without binary", [&] { auto r = recovery; r.expectedBinarySha256 = ""; return r.Validate(); },
       "expected current/recovery binary identities required; empty recovery means absent"},
      {"service without unit", [&] { auto s = service; s.expectedUnitSha256 = ""; return s.Validate(); },
       "expected signed Manager, existing unit and generated template identities required"},
      {"host control without private", [&] { auto s = service; s.expectedPrivateSha256 = ""; return s.Validate(); },
       "reviewed host enrollment and private-settings identities required"},
      {"config without host control", [&] { auto s = service; s.enableHostControl = false;
                                            // Clears one digest and keeps the config digest,
                                            // showing that a single leftover is enough for a
                                            // refusal.
                                            s.expectedPrivateSha256 = ""; return s.Validate(); },
       "unexpected host-control enrollment data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), c.message);
  }
}

// Follows an envelope from raw bytes to Base64 in the request text and back again.
TEST(SoftwarePayloads, EnvelopeTravelsAsBase64) {
  ManagerRequest r = Envelope("software-update");
  // The nine envelope bytes fill three Base64 groups exactly, giving twelve characters without
  // padding.
  r.software = ManagerSoftwareUpdate{"update-" + kDigestA + ".zip", kDigestA, kDigestB, Bytes{"{\"a\":[1]}"}};
  std::string text = *EncodeCanonical(r);
  EXPECT_NE(text.find(R"("envelope":"eyJhIjpbMV19")"), std::string::npos) << text;
  Result<ManagerRequest> back = DecodeAndValidate(text);
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(back->software->envelope.data, "{\"a\":[1]}");

  // In turn: padding after complete groups, an incomplete last group, a character outside the
  // alphabet, and padding inside a group.
  for (const char* bad : {"eyJhIjpbMV19=", "eyJhIjpbMV1", "e30*", "e3=0"}) {
    std::string changed = text;
    // Replaces only the twelve characters between the quotes, so the surrounding JSON stays
    // intact. DecodeManagerRequest has to refuse the text itself, without the validation step.
    changed.replace(changed.find("eyJhIjpbMV19"), 12, bad);
    EXPECT_FALSE(DecodeManagerRequest(changed).ok()) << bad;
  }
}

TEST(StagedPackage, ReceiptMustAnswerTheRequest) {
  ManagerInstall requested = Install();
  // Repeats the build id and package digest that Install() requests. The schema version of 1000 is
  // the highest accepted, as 1001 is refused below.
  StagedPackage good{"build-7-0123456789abcdef", "build-7", kDigestB, kDigestA, "native-windows-amd64", "sqlite", 1000};
  EXPECT_TRUE(good.Validate(requested).ok());
  StagedPackage arm = good;
  // An arm target is fine here, whereas "native-windows-arm" is refused below, so the system and
  // processor parts are not judged separately.
  arm.target = "both-linux-arm";
  EXPECT_TRUE(arm.Validate(requested).ok());

  // Covers both ends of the schema range, letter case, target, the link to the request, and a
  // release name with a path in it.
  const std::function<void(StagedPackage&)> changes[] = {
      [](auto& s) { s.schemaVersion = 0; },
      [](auto& s) { s.schemaVersion = 1001; },
      [](auto& s) { s.storageProvider = "SQLite"; },
      [](auto& s) { s.target = "native-windows-arm"; },
      [](auto& s) { s.buildId = "build-8"; },
      [](auto& s) { s.packageSha256 = kDigestC; },
      [](auto& s) { s.manifestSha256 = ""; },
      [](auto& s) { s.releaseName = "../x"; },
  };
  for (const auto& change : changes) {
    StagedPackage s = good;
    change(s);
    // All changes share one message, so a failure here does not tell which of them was at fault.
    EXPECT_EQ(s.Validate(requested).text(), "staged signed release receipt differs from requested package");
  }
}

TEST(RozorizEndpoint, IdentityScopeFreshnessAndTime) {
  ManagerRequest request = Envelope("rozoriz-endpoint");
  // Project, profile and request id repeat those set by Envelope(). The time uses a leap day, nine
  // fraction digits and an offset.
  RozorizEndpoint good{1,      "rozoriz-api-endpoint-v1", kUuidA, "plant-a", "line.1", "build-7", 4242,
                       kUuidB, "127.0.0.1",              8080,   "2024-02-29T23:59:59.123456789+01:00", 5000};
  using std::chrono::nanoseconds;
  EXPECT_TRUE(good.Validate(request, nanoseconds(0)).ok());
  // An age equal to validForMs still passes; one nanosecond more is refused below.
  EXPECT_TRUE(good.Validate(request, std::chrono::milliseconds(5000)).ok());

  const std::string differs = "Rozoriz endpoint identity, scope or freshness differs";
  // The age is an argument of its own, so the limits can be tested without a clock. An invalid
  // observation time is the one case with a separate message.
  const struct {
    std::function<void(RozorizEndpoint&)> change;
    nanoseconds age;
    std::string message;
  } cases[] = {
      {[](auto& e) { e.host = "localhost"; }, nanoseconds(0), differs},
      {[](auto& e) { e.port = 80; }, nanoseconds(0), differs},
      {[](auto& e) { e.validForMs = 999; }, nanoseconds(0), differs},
      {[](auto&) {}, std::chrono::milliseconds(5000) + nanoseconds(1), differs},
      {[](auto&) {}, nanoseconds(-1), differs},
      {[](auto& e) { e.requestId = kUuidB; }, nanoseconds(0), differs},
      {[](auto& e) { e.profileId = "line.2"; }, nanoseconds(0), differs},
      {[](auto& e) { e.processId = 0; }, nanoseconds(0), differs},
      {[](auto& e) { e.capability = "rozoriz-api-endpoint-v2"; }, nanoseconds(0), differs},
      {[](auto& e) { e.observedAt = "2024-13-01T00:00:00Z"; }, nanoseconds(0),
       "Rozoriz endpoint observation time invalid"},
  };
  for (const auto& c : cases) {
    RozorizEndpoint e = good;
    c.change(e);
    EXPECT_EQ(e.Validate(request, c.age).text(), c.message);
  }
}

}  // namespace
}  // namespace pexo::managerwire
