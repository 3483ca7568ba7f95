/*
 * Exercises key parsing, signature verification and the manifest digest with keys generated afresh
 * by OpenSSL. The helpers produce the PEM text, the signature and the raw key independently of the
 * code under test, so each expectation compares two separate routes to the same value. Refusals
 * are compared by their full text, because callers of publicKey get nothing but that text to tell
 * them apart.
 */
#include "rozoriz/manager/format/signing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace pexo::manager::format {
namespace {

struct Key {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey{nullptr, EVP_PKEY_free};
};

// With bits left at 0 the size call is skipped, which Ed25519 needs since its key size is fixed.
// The returned Key owns the generated key; the context is freed here.
Key generate(int type, int bits = 0) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  if (bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  Key out;
  out.pkey.reset(k);
  return out;
}

std::string publicPem(const Key& k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k.pkey.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text must be copied before
  // BIO_free.
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string sign(const Key& k, std::string_view msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.pkey.get());
  // An Ed25519 signature is always 64 bytes, so the buffer can be sized without a first call that
  // asks for the length.
  size_t len = 64;
  std::string sig(64, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

Ed25519PublicKey raw(const Key& k) {
  Ed25519PublicKey out{};
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(k.pkey.get(), out.data(), &len);
  return out;
}

TEST(PublicKeyTest, AcceptsEd25519SpkiAndIgnoresLeadingText) {
  Key k = generate(EVP_PKEY_ED25519);
  std::string pem = publicPem(k);
  for (const std::string& text : {pem, "comment line\n" + pem, pem + "\n  \n", "x\r\n" + pem}) {
    Result<Ed25519PublicKey> got = publicKey(text);
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, raw(k));
  }
}

TEST(PublicKeyTest, RefusesOtherBlocksAndKeys) {
  Key ed = generate(EVP_PKEY_ED25519);
  Key rsa = generate(EVP_PKEY_RSA, 1024);
  std::string pem = publicPem(ed);
  std::string body = pem.substr(pem.find('\n') + 1);
  // What remains is the base64 lines with their last newline, ready to be wrapped in other BEGIN
  // and END labels.
  body = body.substr(0, body.find("-----END"));
  const std::string kSpki = "Ed25519 SPKI public key required";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"rsa", publicPem(rsa), "project package signing requires Ed25519, not application-update RSA keys"},
      {"certificate", "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n", kSpki},
      {"second block", pem + pem, kSpki},
      {"trailing text", pem + "junk\n", kSpki},
      {"no block", "just text", kSpki},
      {"empty", "", kSpki},
      {"begin not at line start", "x" + pem, kSpki},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\nMCowBQ$$\n-----END PUBLIC KEY-----\n", kSpki},
      {"mismatched end", "-----BEGIN PUBLIC KEY-----\n" + body + "-----END CERTIFICATE-----\n", kSpki},
  };
  // Only the RSA key passes the envelope check and reaches the key type check; the other rows stop
  // at the envelope and share one message.
  for (const Case& c : cases) {
    Result<Ed25519PublicKey> got = publicKey(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().text(), c.want) << c.name;
  }
  // Well-formed PEM whose bytes are not a SubjectPublicKeyInfo: the parser's own error.
  Result<Ed25519PublicKey> junk = publicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(junk.ok());
  // rfind from position 0 is a prefix test. Only the prefix is compared because the rest of the
  // text comes from OpenSSL.
  EXPECT_EQ(junk.status().text().rfind("x509: ", 0), 0u) << junk.status().text();
}

TEST(VerifyEd25519Test, ExactBytesOnly) {
  Key k = generate(EVP_PKEY_ED25519);
  Key other = generate(EVP_PKEY_ED25519);
  const std::string msg = "{\"formatVersion\":4}\n";
  std::string sig = sign(k, msg);
  EXPECT_TRUE(VerifyEd25519(raw(k), msg, sig));
  EXPECT_FALSE(VerifyEd25519(raw(other), msg, sig));
  EXPECT_FALSE(VerifyEd25519(raw(k), msg + " ", sig));
  std::string flipped = sig;
  // Changing one bit keeps the length at 64, so this case reaches the cryptographic check. The 63
  // and 65 byte signatures below are already refused by their length.
  flipped[10] ^= 0x01;
  EXPECT_FALSE(VerifyEd25519(raw(k), msg, flipped));
  EXPECT_FALSE(VerifyEd25519(raw(k), msg, sig.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(raw(k), msg, sig + "x"));
}

TEST(ManifestDigestTest, KnownValues) {
  // Fixed digests pin both the hash and the lower-case form of its digits; a change to either
  // would alter every stored manifest digest.
  EXPECT_EQ(manifestDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(manifestDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pexo::manager::format
