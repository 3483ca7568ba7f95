/*
 * Runs effectiveSigningKeys against trust records written into the release root of a temporary
 * host. The fixture holds an enrollment with one key and a path check that accepts each path and
 * logs it, and effective() passes both to the function. The first test covers merging; the second
 * is a table of refusals, where reset() must come before each case because some cases change the
 * enrollment.
 */
#include "rozoriz/manager/release/signing_trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::release {
namespace {

constexpr char kRoot[] = "C:\\Pexo\\releases";

std::string newKey() { return pkgbuild::SigningKey::Generate()->PublicPem(); }

// A well-formed public key of the wrong algorithm, so the refusal is due to the key type and not
// to broken PEM.
std::string rsaKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

class SigningTrustTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* d : {"C:\\Pexo", kRoot}) ASSERT_TRUE(win::CreateDirectory(d, nullptr).ok());
    reset();
  }

  // Restores the enrollment with a newly generated key. checked_ and a trust file already on disk
  // are left alone.
  void reset() {
    config_.mode = "production";
    config_.projectId = "demo-project";
    config_.profileId = "panel-1";
    config_.releaseRoot = kRoot;
    enrolled_ = newKey();
    config_.trustedKeys = {{"company-key-1", enrolled_}};
  }

  void writeRecord(const signingTrustRecord& r) {
    ASSERT_TRUE(config::atomicJSON(winpath::Join(kRoot, kSigningTrustFile), r, 0644).ok());
  }

  // Ids are computed from the texts, so the record is valid unless a test alters it. Equal texts
  // fall together into one map entry.
  signingTrustRecord record(std::vector<std::string> keys) {
    signingTrustRecord r{1, "demo-project", "panel-1", {}};
    for (const std::string& k : keys) r.keys[keyIdentifier(k)] = k;
    return r;
  }

  Result<format::SigningKeys> effective() {
    return effectiveSigningKeys(
        [this](std::string_view path, bool production) {
          // The suffix records the second argument, which shows that the enrollment's production
          // mode reached the check.
          checked_.push_back(std::string(path) + (production ? " production" : ""));
          return Status();
        },
        config_);
  }

  win::testing::TempHost host_;
  config::Config config_;
  std::string enrolled_;
  std::vector<std::string> checked_;
};

TEST_F(SigningTrustTest, MergesAddedKeysWithTheEnrolledOnes) {
  Result<format::SigningKeys> keys = effective();
  ASSERT_TRUE(keys.ok()) << keys.status().text();
  // No trust file exists yet, so the enrolled key comes back alone and the path check is not
  // called.
  EXPECT_EQ(*keys, (format::SigningKeys{{"company-key-1", enrolled_}}));
  EXPECT_TRUE(checked_.empty());

  std::string added = newKey();
  // An enrolled key repeated with the same text is accepted.
  config_.trustedKeys[keyIdentifier(enrolled_)] = enrolled_;
  writeRecord(record({added, enrolled_}));
  keys = effective();
  ASSERT_TRUE(keys.ok()) << keys.status().text();
  // The enrolled key counts twice, as company-key-1 and under its computed id, and the added key
  // makes three. The file's copy of the enrolled key merges into the second entry.
  EXPECT_EQ(keys->size(), 3u);
  EXPECT_EQ(keys->at(keyIdentifier(added)), added);
  EXPECT_EQ(keyIdentifier(added).size(), 24u);
  EXPECT_EQ(checked_, std::vector<std::string>{std::string(kRoot) + "\\.signing-trust.json production"});

  // The path check's refusal comes back unchanged.
  Result<format::SigningKeys> refused =
      effectiveSigningKeys([](std::string_view, bool) { return Error("untrusted path"); }, config_);
  EXPECT_EQ(refused.status().text(), "untrusted path");
}

TEST_F(SigningTrustTest, RefusesDamagedOrForeignRecords) {
  std::string a = newKey();
  // The whole list breaks the limit for the file; its first 31 keys serve the limit for the merged
  // set.
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(newKey());
  struct Case {
    std::string name;
    std::function<signingTrustRecord(SigningTrustTest&)> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"format", [&](SigningTrustTest& t) { auto r = t.record({a}); r.formatVersion = 2; return r; },
       "invalid protected signing-trust record"},
      {"other project", [&](SigningTrustTest& t) { auto r = t.record({a}); r.projectId = "x"; return r; },
       "invalid protected signing-trust record"},
      {"other profile", [&](SigningTrustTest& t) { auto r = t.record({a}); r.profileId = "x"; return r; },
       "invalid protected signing-trust record"},
      {"no keys", [&](SigningTrustTest& t) { return t.record({}); }, "invalid protected signing-trust record"},
      {"33 keys in the file", [&](SigningTrustTest& t) { return t.record(many); }, "invalid protected signing-trust record"},
      {"id of another key", [&](SigningTrustTest& t) {
         auto r = t.record({});
         // The id has the right length but belongs to another text, so only the recomputed id can
         // reveal it.
         r.keys[keyIdentifier(t.enrolled_)] = a;
         return r;
       },
       "signing-trust key identity changed"},
      {"short id", [&](SigningTrustTest& t) {
         auto r = t.record({});
         r.keys[keyIdentifier(a).substr(0, 23)] = a;
         return r;
       },
       "signing-trust key identity changed"},
      {"RSA key", [&](SigningTrustTest& t) { return t.record({rsaKey()}); },
       "project package signing requires Ed25519, not application-update RSA keys"},
      {"replaces enrolled key", [&](SigningTrustTest& t) {
         // The enrollment names its key by the id the file's key carries.
         t.config_.trustedKeys = {{keyIdentifier(a), t.enrolled_}};
         // The id is right for this text, so the identity check passes and the clash shows only
         // when the key is merged.
         return t.record({a});
       },
       "signing-trust cannot replace enrolled company key"},
      {"33 effective keys", [&](SigningTrustTest& t) {
         // 31 keys pass the file's own limit of 32; with these 2 enrolled keys the merged set has
         // 33.
         t.config_.trustedKeys = {{"company-key-1", t.enrolled_}, {"company-key-2", a}};
         return t.record(std::vector<std::string>(many.begin(), many.begin() + 31));
       },
       "signing-trust key limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // make runs after reset(), so a case sees the current enrolled key and its changes to config_
    // last until the next reset.
    writeRecord(c.make(*this));
    Result<format::SigningKeys> keys = effective();
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.status().text(), c.want);
  }
  // Exactly 32 effective keys are still fine.
  config_.trustedKeys = {{"company-key-1", enrolled_}};
  // Replaces the last case's file: 1 enrolled and 31 added keys give 32.
  writeRecord(record(std::vector<std::string>(many.begin(), many.begin() + 31)));
  Result<format::SigningKeys> keys = effective();
  ASSERT_TRUE(keys.ok()) << keys.status().text();
  EXPECT_EQ(keys->size(), 32u);
}

}  // namespace
}  // namespace pexo::manager::release
