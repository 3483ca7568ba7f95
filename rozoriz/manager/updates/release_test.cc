/*
 * Checks release verification against envelopes it builds and signs itself, together with the
 * rules underneath: version order, host compatibility and key parsing. The refusal cases start
 * from one valid 1.2.0 Windows release, change the payload and sign it afterwards, so that the
 * rule under test answers and not the signature check. Signer and verifier share one key unless a
 * test wants them to disagree. Error texts are compared in full, which shows which rule refused;
 * fixed errors are also compared by identity.
 */
#include "rozoriz/manager/updates/release.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "core/base/base64.h"
#include "core/json/value.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::updates {
namespace {

using pkgbuild::RsaKey;

// Generated on first use and kept for the whole run, because RSA generation is slow and the signer
// and the verifier must see the same key.
const RsaKey& Key3072() {
  static const RsaKey k = RsaKey::Generate(3072).value();
  return k;
}

std::string Compact(const json::Value& v) {
  json::Writer w(json::Writer::Style::kCompact);
  w.Write(v);
  return w.Take();
}

// A signed Windows Manager release of version 1.2.0; `edit` changes the
// payload before it is signed.
std::string Envelope(const std::function<void(json::Value&)>& edit = nullptr, const RsaKey& key = Key3072()) {
  // The archive holds the bytes of spec.executable under the name releaseExecutable gives a
  // Windows Manager.
  pkgbuild::ManagerReleaseSpec spec;
  spec.version = "1.2.0";
  spec.executable = "MZ manager";
  std::string archive = pkgbuild::WriteZip({{"pexo-runtime-manager.exe", spec.executable}});
  std::string payload = pkgbuild::ManagerReleasePayload(spec, archive, key);
  // The edit must come before signing: a payload changed afterwards would fail at the signature
  // and never reach the rule a case is about.
  if (edit) {
    json::Value v = json::Parse(payload).value();
    edit(v);
    payload = Compact(v);
  }
  return pkgbuild::SignEnvelope(payload, key);
}

// The default running version 1.1.0 is older than the 1.2.0 of Envelope(), so an unedited release
// passes. Paths stay empty because nothing here is staged.
Manager Verifier(std::string version = "1.1.0", std::string platform = "windows-amd64") {
  Source s;
  s.PublicKey = Key3072().PublicPem();
  s.Component = "rozoriz-manager";
  s.Version = std::move(version);
  s.Host = HostFromPlatform(platform);
  return New(s, {});
}

// Returns a reference into `v`, so writing through it changes the document. Each name on the path
// must exist, as the found pointer is dereferenced directly.
json::Value& At(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* cur = &v;
  for (auto p : path) cur = const_cast<json::Value*>(cur->Find(p));
  return *cur;
}

TEST(ReleaseVerify, AcceptsSignedReleaseAndKeepsTheEnvelope) {
  std::string env = Envelope();
  Result<Release> r = Verifier().Verify(env);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->info.version, "1.2.0");
  EXPECT_EQ(r->envelope, env);
  EXPECT_EQ(r->info.sha256.bytes.size(), 32u);
  // White space around the payload and unknown envelope keys do not matter.
  std::string spaced = env;
  // The text "payload": with its quotes and colon is 10 characters long, so the white space lands
  // between the colon and the first signed byte. The note goes in right after the opening brace,
  // also outside the signed bytes.
  spaced.replace(spaced.find("\"payload\":") + 10, 0, " \n ");
  spaced.insert(1, "\"note\":\"x\",");
  EXPECT_TRUE(Verifier().Verify(spaced).ok());
}

TEST(ReleaseVerify, RefusesAlteredOrUnacceptableReleases) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* error;
  };
  // Builds an edit that walks to the parent and sets the last name there: {"manager",
  // "binarySize"} stops at manager and sets binarySize. The path is copied into a vector because
  // the array behind an initializer_list does not outlive the call, while the edit runs later.
  auto set = [](std::initializer_list<std::string_view> path, json::Value value) {
    std::vector<std::string_view> p(path);
    return [p, value](json::Value& v) {
      json::Value* cur = &v;
      for (size_t i = 0; i + 1 < p.size(); ++i) cur = const_cast<json::Value*>(cur->Find(p[i]));
      cur->Set(std::string(p.back()), value);
    };
  };
  // Keeps order and duplicates, which the "feature twice" row depends on.
  auto strings = [](std::vector<std::string> words) {
    std::vector<json::Value> items;
    for (auto& w : words) items.push_back(json::Value::String(w));
    return json::Value::Array(items);
  };
  // Numeric rows sit just past a limit: 134217729 is kMaxBinarySize + 1, 209715201 is
  // kMaxArchiveSize + 1, and the two required features plus the letters a to o make seventeen. The
  // "no compatibility" row removes the last member of info, so it relies on compatibility being
  // written last. Equal and older versions have separate errors: against a running 1.1.0, 1.1.0 is
  // "no newer" and 1.0.9 is a refused downgrade.
  const Case cases[] = {
      {"product", set({"product"}, json::Value::String("Q1")), "release scope/platform mismatch"},
      {"platform", set({"platform"}, json::Value::String("linux-amd64")), "release scope/platform mismatch"},
      {"component", set({"component"}, json::Value::String("studio")), "release scope/platform mismatch"},
      {"readable schemas", set({"manager", "readableStateSchemas"}, json::Value::Array({json::Value::Int(1), json::Value::Int(2)})),
       "unsupported Manager control/state contract"},
      {"binary size 0", set({"manager", "binarySize"}, json::Value::Int(0)), "signed Manager binary identity required"},
      {"binary size above", set({"manager", "binarySize"}, json::Value::Int(134217729)),
       "signed Manager binary identity required"},
      {"digest in capitals", set({"manager", "binarySha256"}, json::Value::String(std::string(64, 'A'))),
       "signed Manager binary identity required"},
      {"feature missing", set({"manager", "features"}, strings({"software-update-v1"})),
       "Manager software lifecycle capabilities required"},
      {"feature twice",
       set({"manager", "features"}, strings({"software-update-v1", "software-boot-recovery-v1", "software-update-v1"})),
       "Manager software lifecycle capabilities required"},
      {"feature capital",
       set({"manager", "features"}, strings({"software-update-v1", "software-boot-recovery-v1", "Extra"})),
       "Manager software lifecycle capabilities required"},
      {"seventeen features",
       set({"manager", "features"},
           strings({"software-update-v1", "software-boot-recovery-v1", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                    "k", "l", "m", "n", "o"})),
       "Manager software lifecycle capabilities required"},
      {"connector contract", set({"connector"}, json::Value::Object()),
       "unsupported Connector application/Host bundle contract"},
      {"studio contract", set({"studio"}, json::Value::Object()), "complete Studio application bundle contract required"},
      {"size above", set({"info", "size"}, json::Value::Int(209715201)), "invalid signed release metadata"},
      {"digest 31 bytes", set({"info", "sha256"}, json::Value::String(Base64Encode(std::string(31, 'x')))),
       "invalid signed release metadata"},
      {"empty signature", set({"info", "signature"}, json::Value::String("")), "invalid signed release metadata"},
      {"artifact", set({"artifact"}, json::Value::String("-x.zip")), "invalid signed release metadata"},
      {"version", set({"info", "version"}, json::Value::String("1.2")), "invalid signed release metadata"},
      {"no compatibility", [](json::Value& v) { At(v, {"info"}).members().pop_back(); },
       "update compatibility metadata is required"},
      {"guard protocol", set({"info", "compatibility", "updateGuardProtocol"}, json::Value::Int(2)),
       "update release is incompatible with this host: update guard protocol 2 is required"},
      {"same version", set({"info", "version"}, json::Value::String("1.1.0")), "no newer release available"},
      {"older", set({"info", "version"}, json::Value::String("1.0.9")), "release is older; downgrade refused"},
      {"no authenticode", set({"authenticode"}, json::Value::Bool(false)),
       "Windows release lacks Authenticode; automatic update refused"},
  };
  for (const Case& c : cases) {
    Result<Release> r = Verifier().Verify(Envelope(c.edit));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.error) << c.name;
  }
  // Fixed errors keep their identity.
  Result<Release> same = Verifier("1.2.0").Verify(Envelope());
  // Callers tell this outcome apart with Is(), so it has to be the fixed status itself and not
  // merely the same text.
  EXPECT_TRUE(Is(same.status(), NoNewerRelease()));
  // Here the text carries extra detail about the host, yet the wrapped status must still be
  // recognised.
  Result<Release> guard = Verifier().Verify(Envelope(set({"info", "compatibility", "os"}, json::Value::String("linux"))));
  EXPECT_TRUE(Is(guard.status(), IncompatibleHost()));
}

TEST(ReleaseVerify, RefusesEnvelopesThatAreNotSignedByTheKey) {
  std::string env = Envelope();
  // One byte of white space inside the signed payload changes it.
  std::string spaced = env;
  // The payload still parses to the same JSON; it is refused because the signature covers exact
  // bytes, not meaning.
  spaced.insert(spaced.find("\"schema\""), " ");
  EXPECT_EQ(Verifier().Verify(spaced).status().text(), "release metadata signature invalid");
  // A well-formed signature of the same length from another key, so the refusal cannot come from a
  // malformed or short signature.
  RsaKey other = RsaKey::Generate(3072).value();
  EXPECT_EQ(Verifier().Verify(Envelope(nullptr, other)).status().text(), "release metadata signature invalid");
  // Malformed envelopes fail with the reader's errors.
  for (std::string bad : {std::string("{"), std::string("[]"), std::string(R"({"payload":{},"signature":"@@"})"),
                          env + "x"}) {
    // Only failure is required here, since the wording belongs to the readers. The inputs are an
    // unfinished object, an array, a signature that is not Base64, and a valid envelope with one
    // byte after it.
    EXPECT_FALSE(Verifier().Verify(bad).ok()) << bad;
  }
}

TEST(ReleaseVerify, LinuxHostNeedsNoAuthenticode) {
  // The padded, upper-case os must still match the linux host, so the comparison ignores case and
  // outer spaces. Authenticode is demanded of Windows releases only.
  std::string env = Envelope([](json::Value& v) {
    v.Set("platform", json::Value::String("linux-amd64"));
    v.Set("authenticode", json::Value::Bool(false));
    At(v, {"info", "compatibility"}).Set("os", json::Value::String(" LINUX "));
  });
  Result<Release> r = Verifier("0.0.0", "linux-amd64").Verify(env);
  EXPECT_TRUE(r.ok()) << r.status().text();
}

// Parts compare as numbers, so 0.10.0 beats 0.9.9. A suffix on the running version is ignored:
// 1.2.3 is not newer than 1.2.3-dev, but 1.2.4 is. Versions that cannot be read, such as "x",
// "1.0" or a twenty-digit part, give false on either side, so bad input never counts as an
// upgrade.
TEST(ReleaseVersions, NewerAndNumericComparison) {
  struct Newer {
    const char *candidate, *running;
    bool newer;
  } newerCases[] = {
      {"0.10.0", "0.9.9", true}, {"1.2.4", "1.2.3-dev", true}, {"1.2.3", "1.2.3-dev", false},
      {"0.0.1", "0.0.0", true},  {"0.0.0", "0.0.0", false},    {"2.0.0", "x", false},
      {"1.0", "0.0.0", false},   {"1.0.0", "99999999999999999999.0.0", false},
  };
  for (const auto& c : newerCases) EXPECT_EQ(newer(c.candidate, c.running), c.newer) << c.candidate << " " << c.running;
  // Missing digit runs count as zero, so "1.2" equals "1.2.0" and "" equals "0". Other characters
  // are skipped, as in "glibc 2.31". 2.31 is above 2.4 because 31 > 4. A run too large for int64
  // is held at 9223372036854775807, which is why the two long numbers compare equal.
  struct Cmp {
    const char *a, *b;
    int want;
  } cmpCases[] = {{"1.2", "1.2.0", 0},
                  {"2.31", "2.4", 1},
                  {"glibc 2.31", "2.31", 0},
                  {"10", "9", 1},
                  {"1.99999999999999999999", "1.9223372036854775807", 0},
                  {"", "0", 0},
                  {"1.2", "1.3", -1}};
  for (const auto& c : cmpCases) EXPECT_EQ(compareNumericVersion(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ReleaseCompatibility, RecordAgainstHost) {
  const HostCapabilities host = HostFromPlatform("windows-amd64");
  struct Case {
    Compatibility c;
    const char* error;  // empty: passes
  };
  // Starts from schema 1, the accepted one, and lets `fill` overwrite anything, including the
  // schema.
  auto rec = [](auto fill) {
    Compatibility c;
    c.schema = 1;
    fill(c);
    return c;
  };
  // An empty field demands nothing, so the bare record passes. A libc version of one space counts
  // as missing. This host reports no OS version, so even a minimum of 10 fails. The unknown
  // feature passes: Check does not match features against the host.
  const Case cases[] = {
      {rec([](Compatibility&) {}), ""},
      {rec([](Compatibility& c) { c.os = " WINDOWS "; }), ""},
      {rec([](Compatibility& c) { c.schema = 2; }), "unsupported compatibility schema 2"},
      {rec([](Compatibility& c) { c.arch = "arm64"; }), "architecture \"arm64\" is required"},
      {rec([](Compatibility& c) { c.variant = "c"; }), "variant \"c\" is required"},
      {rec([](Compatibility& c) { c.libc = LibcRequirement{"glibc", " "}; }), "incomplete libc requirement"},
      {rec([](Compatibility& c) { c.libc = LibcRequirement{"", "2.31"}; }), "incomplete libc requirement"},
      {rec([](Compatibility& c) { c.libc = LibcRequirement{"glibc", "2.31"}; }),
       "libc family \"glibc\" is required"},
      {rec([](Compatibility& c) { c.minimumOsVersion = "10"; }), "operating system version 10 or newer is required"},
      {rec([](Compatibility& c) { c.updateGuardProtocol = 2; }), "update guard protocol 2 is required"},
      {rec([](Compatibility& c) { c.features = {"anything"}; }), ""},
  };
  for (const Case& c : cases) {
    Status st = Check(c.c, host);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), std::string("update release is incompatible with this host: ") + c.error);
      EXPECT_TRUE(Is(st, IncompatibleHost()));
    }
  }
  // With a libc on the host, the family matches without regard to case and the version by number:
  // 2.36 satisfies 2.31, while 2.4 does not, because 4 < 31.
  HostCapabilities withLibc = host;
  withLibc.libcFamily = "glibc";
  withLibc.libcVersion = "2.36";
  EXPECT_TRUE(Check(rec([](Compatibility& c) { c.libc = LibcRequirement{"GLIBC", "2.31"}; }), withLibc).ok());
  withLibc.libcVersion = "2.4";
  EXPECT_EQ(Check(rec([](Compatibility& c) { c.libc = LibcRequirement{"glibc", "2.31"}; }), withLibc).text(),
            "update release is incompatible with this host: glibc 2.31 or newer is required");
  // A release without a compatibility record passes both with no policy and with a policy that
  // does not require the metadata.
  Info info;
  EXPECT_TRUE(info.CheckCompatibility(nullptr).ok());
  CompatibilityPolicy lax{host, false};
  EXPECT_TRUE(info.CheckCompatibility(&lax).ok());
}

TEST(ReleaseKey, PemAndSizeRules) {
  RsaKey k2048 = RsaKey::Generate(2048).value();
  // One bit below the limit, to pin the boundary against the 2048-bit key that must pass.
  RsaKey k2047 = RsaKey::Generate(2047).value();
  const std::string pem = k2048.PublicPem();
  EXPECT_TRUE(PublicKey(pem).ok());
  EXPECT_EQ(PublicKey(pem + "\n \n").value().bits(), 2048);
  struct Case {
    std::string pem;
    const char* error;
  };
  // Both labels have to change, or the block would fail for mismatched BEGIN and END lines instead
  // of for its type. find reaches the first label and rfind the last.
  std::string wrongLabel = pem;
  wrongLabel.replace(wrongLabel.find("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  wrongLabel.replace(wrongLabel.rfind("PUBLIC KEY"), 10, "RSA PUBLIC KEY");
  // A null error asks only for failure: AAAA is valid Base64 but decodes to three bytes that form
  // no key, and the wording of that failure is not fixed here. A second PEM block counts as
  // trailing text, like any other word after the first.
  const Case cases[] = {
      {k2047.PublicPem(), "RSA release key of at least 2048 bits required"},
      {pem + pem, "release public key PEM required"},
      {pem + "trailing", "release public key PEM required"},
      {"", "release public key PEM required"},
      {wrongLabel, "release public key PEM required"},
      {k2048.PrivatePem(), "release public key PEM required"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", nullptr},
      {"-----BEGIN PUBLIC KEY-----\n@@@\n-----END PUBLIC KEY-----\n", "release public key PEM required"},
  };
  for (const Case& c : cases) {
    Result<PublicKeyHandle> k = PublicKey(c.pem);
    ASSERT_FALSE(k.ok()) << c.pem;
    if (c.error != nullptr) {
      EXPECT_EQ(k.status().text(), c.error) << c.pem;
    }
  }
  // An elliptic-curve key is no release key.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before
  // BIO_free.
  EXPECT_EQ(PublicKey(std::string(data, n)).status().text(), "RSA release key of at least 2048 bits required");
  BIO_free(bio);
  EVP_PKEY_free(ec);
}

TEST(ReleaseKey, FingerprintIsStableAndShort) {
  const std::string pem = Key3072().PublicPem();
  Result<std::string> f = Fingerprint(pem);
  ASSERT_TRUE(f.ok());
  // 7 characters for "SHA256:" plus 43 for 32 digest bytes in Base64 without padding (256 bits at
  // 6 per character, rounded up).
  EXPECT_EQ(f->size(), 50u);
  EXPECT_EQ(f->rfind("SHA256:", 0), 0u);
  // Text before the PEM block is skipped and does not affect the fingerprint, unlike text after
  // it.
  EXPECT_EQ(*f, Fingerprint("junk before\n" + pem).value());
  EXPECT_NE(*f, Fingerprint(RsaKey::Generate(2048).value().PublicPem()).value());
}

}  // namespace
}  // namespace pexo::manager::updates
