/*
 * Exercises the identity check from two sides. The table test passes chain and key bytes straight
 * to checkClientIdentity and compares the error text, while the fixture tests write files and call
 * VerifyClientIdentity to cover absence, half an identity, links and size. Keys and certificates
 * are generated on each run by the opcua_testing helpers, mostly by changing one property of an
 * identity that passes. Since one exact message is expected per case, reordering the checks can
 * change which message a case sees.
 */
#include "rozoriz/manager/state/opcua_identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/state/opcua_identity_test_util.h"

namespace pexo::manager::state {
namespace {

using opcua_testing::ClientIdentity;
using opcua_testing::IdentityOptions;

// Success becomes an empty string, so a table row can state "no error" as "".
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }

// A certificate signed by nobody in particular, for padding chains.
std::string OtherCertificate(bool pem) {
  IdentityOptions o;
  // The RSA rule applies to the leaf alone, so an EC certificate can fill the later places of a
  // chain.
  o.ecKey = true;
  EVP_PKEY* key = opcua_testing::NewKey(o);
  X509* cert = opcua_testing::NewCert(key, o, 7);
  std::string out = pem ? opcua_testing::ToPem(cert) : opcua_testing::ToDer(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Re-encodes the same certificate, so the PEM rows keep a leaf that matches the key in good; a
// newly generated one would not.
std::string DerToPem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::string out = opcua_testing::ToPem(cert);
  X509_free(cert);
  return out;
}

TEST(ClientIdentityCheck, TableOfIdentities) {
  const auto good = ClientIdentity();
  struct Case {
    std::string name;
    std::function<std::pair<std::string, std::string>()> make;
    std::string error;
  };
  // Each row builds its input only when the loop reaches it. Rows capturing good share one
  // generated identity, and the others generate their own.
  const Case cases[] = {
      {"RSA 2048 with one URI and no usage", [&] { return good; }, ""},
      {"PKCS #1 key", [] { return ClientIdentity({.pkcs1 = true}); }, ""},
      {"PEM chain of leaf and issuer",
       [&] { return std::pair(DerToPem(good.first) + "\n" + OtherCertificate(true), good.second); }, ""},
      {"DER chain of leaf and issuer", [&] { return std::pair(good.first + OtherCertificate(false), good.second); },
       ""},
      {"client authentication usage", [] { return ClientIdentity({.eku = "serverAuth,clientAuth"}); }, ""},
      {"any usage", [] { return ClientIdentity({.eku = "anyExtendedKeyUsage"}); }, ""},
      {"server authentication only", [] { return ClientIdentity({.eku = "serverAuth"}); },
       std::string(kPKINoClientAuth)},
      {"key of another certificate", [] { return ClientIdentity({.keyOfAnother = true}); },
       std::string(kPKIMismatch)},
      {"no URI", [] { return ClientIdentity({.uris = 0}); }, std::string(kPKIMismatch)},
      {"two URIs", [] { return ClientIdentity({.uris = 2}); }, std::string(kPKIMismatch)},
      {"URI with user information", [] { return ClientIdentity({.uri = "opc.tcp://me@panel/app"}); },
       std::string(kPKIMismatch)},
      {"URI of 2049 characters", [] { return ClientIdentity({.uri = "urn:" + std::string(2045, 'a')}); },
       std::string(kPKIMismatch)},
      {"EC key", [] { return ClientIdentity({.ecKey = true}); }, std::string(kPKIBadKey)},
      {"RSA 1024", [] { return ClientIdentity({.bits = 1024}); }, std::string(kPKIBadKey)},
      {"key with a header",
       [&] {
         std::string key = good.second;
         key.insert(key.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
         // The header lands between the BEGIN line and the base64 text. The key itself stays
         // unencrypted, so it is the header alone that earns the refusal.
         return std::pair(good.first, key);
       },
       std::string(kPKIBadKeyBlock)},
      {"two key blocks", [&] { return std::pair(good.first, good.second + good.second); },
       std::string(kPKIBadKeyBlock)},
      {"key block of another type",
       [&] { return std::pair(good.first, DerToPem(good.first)); }, std::string(kPKIBadKey)},
      {"PEM chain with a key block",
       [&] { return std::pair(DerToPem(good.first) + good.second, good.second); }, std::string(kPKIBadPem)},
      {"PEM chain with trailing text", [&] { return std::pair(DerToPem(good.first) + "junk", good.second); },
       std::string(kPKIBadPem)},
      {"DER with a trailing byte", [&] { return std::pair(good.first + "x", good.second); },
       std::string(kPKIBadChain)},
      {"empty chain", [&] { return std::pair(std::string(), good.second); }, std::string(kPKIBadChain)},
      {"PEM chain of 16", [&] {
         std::string chain = DerToPem(good.first);
         // Starts at 1 because the leaf is already in: 1 + 15 gives 16, exactly kMaxPKIChain.
         for (int i = 1; i < 16; ++i) chain += OtherCertificate(true);
         return std::pair(chain, good.second);
       }, ""},
      {"PEM chain of 17", [&] {
         std::string chain = DerToPem(good.first);
         // One more than the limit: 1 + 16 gives 17, although every certificate in it parses.
         for (int i = 1; i < 17; ++i) chain += OtherCertificate(true);
         return std::pair(chain, good.second);
       }, std::string(kPKIBadChain)},
  };
  for (const Case& c : cases) {
    const auto [chain, key] = c.make();
    EXPECT_EQ(Text(checkClientIdentity(chain, key)), c.error) << c.name;
  }
}

// Creates only the base directory. Each test creates dir_ itself, which lets the first one begin
// with the directory absent.
class PKIDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectory(base_, nullptr).ok());
    ASSERT_TRUE(win::ProtectPrivateDirectory(base_).ok());
  }
  void Write(const std::string& path, const std::string& bytes) {
    // kCreateNew fails on an existing name, so a test must delete a file before writing its
    // replacement. A failed ASSERT here leaves only this helper, not the calling test.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  win::testing::TempHost host_;
  const std::string base_ = "C:\\pki-base";
  const std::string dir_ = "C:\\pki-base\\opcua-pki";
};

TEST_F(PKIDirectory, AbsentIncompleteAndPresent) {
  // No directory, then an empty one: no identity.
  Result<bool> r = VerifyClientIdentity(dir_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(win::CreateDirectory(dir_, nullptr).ok());
  r = VerifyClientIdentity(dir_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);

  const auto [der, pem] = ClientIdentity();
  // The key alone makes half an identity, which must be an error and not the "false" of an empty
  // directory.
  Write(dir_ + "\\client-key.pem", pem);
  r = VerifyClientIdentity(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kIncompleteOPCUA);

  Write(dir_ + "\\client.der", der);
  r = VerifyClientIdentity(dir_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_TRUE(*r);

  // Both spellings are refused on their text: the first is absolute but changes when cleaned, the
  // second is not absolute.
  EXPECT_EQ(Text(VerifyClientIdentity("C:\\pki-base\\..\\pki-base\\opcua-pki").status()), kPKIPathNotNormal);
  EXPECT_EQ(Text(VerifyClientIdentity("pki-base\\opcua-pki").status()), kPKIPathNotNormal);
}

TEST_F(PKIDirectory, LinksAndOversizedFilesAreRefused) {
  ASSERT_TRUE(win::CreateDirectory(dir_, nullptr).ok());
  const auto [der, pem] = ClientIdentity();
  Write(dir_ + "\\client.der", der);
  Write(dir_ + "\\client-key.pem", pem);

  // A link above the directory.
  ASSERT_TRUE(win::CreateSymbolicLink("C:\\pki-link", base_, win::kSymbolicLinkFlagDirectory).ok());
  // The directory path itself is checked first, so the link error arrives unchanged. A link at
  // file level, as below, is folded into kIncompleteOPCUA.
  EXPECT_EQ(Text(VerifyClientIdentity("C:\\pki-link\\opcua-pki").status()), kPKISymlink);
  // A link in place of the key: a read failure of one file.
  ASSERT_TRUE(win::DeleteFile(dir_ + "\\client-key.pem").ok());
  // The target need not exist, because Lstat looks at the link and not at what it points to.
  ASSERT_TRUE(win::CreateSymbolicLink(dir_ + "\\client-key.pem", "C:\\elsewhere.pem", 0).ok());
  EXPECT_EQ(Text(VerifyClientIdentity(dir_).status()), kIncompleteOPCUA);
  ASSERT_TRUE(win::DeleteFile(dir_ + "\\client-key.pem").ok());
  // Over 1 MiB.
  Write(dir_ + "\\client-key.pem", pem + std::string(kMaxPKIFile, '\n'));
  // The padding is only newlines, which trimming would remove, so the key would pass if it were
  // read. The file is refused purely for exceeding 1048576 bytes.
  EXPECT_EQ(Text(VerifyClientIdentity(dir_).status()), kIncompleteOPCUA);
}

}  // namespace
}  // namespace pexo::manager::state
