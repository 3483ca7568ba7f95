/*
 * Turns PEM text into a raw 32-byte Ed25519 key and checks signatures against such a key.
 * publicKey tests the PEM envelope first, then compares the bytes with one fixed key header, and
 * hands over to OpenSSL only what does not match. VerifyEd25519 takes the raw key that publicKey
 * returns and builds OpenSSL objects from it for each call; small deleters free them on every
 * return path. OpenSSL's per-thread error queue is shared state, so it is cleared around the calls
 * that may fill it.
 */
#include "rozoriz/manager/format/signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/managerwire/pem.h"

namespace pexo::manager::format {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ERR_get_error takes the oldest queued error and the rest are thrown away. Code 0 means the queue
// was empty, so a fixed text stands in for the reason.
std::string openSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed public key";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<Ed25519PublicKey> publicKey(std::string_view pem) {
  std::optional<managerwire::PemBlock> block = managerwire::DecodePem(pem);
  if (!block || block->type != "PUBLIC KEY" || block->headers || !trimSpace(block->rest).empty()) {
    return Error("Ed25519 SPKI public key required");
  }
  // The one DER form of an Ed25519 key (SEQUENCE { SEQUENCE { OID
  // 1.3.101.112 }, BIT STRING of 32 bytes }) is read here; anything else
  // goes to the library, which names what is wrong. The library would start
  // its decoders for a key that any command loading the enrollment reads.
  static constexpr unsigned char kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const std::string& der = block->bytes;
  // The length must be 12 + 32 = 44 bytes. It is tested first, so memcmp cannot read past the end
  // of a shorter buffer.
  if (der.size() == sizeof kEd25519Spki + 32 && std::memcmp(der.data(), kEd25519Spki, sizeof kEd25519Spki) == 0) {
    Ed25519PublicKey out{};
    std::memcpy(out.data(), der.data() + sizeof kEd25519Spki, out.size());
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const auto* end = p + block->bytes.size();
  // Errors left by earlier calls on this thread would otherwise be reported as the reason for this
  // key.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!key) return Error("x509: invalid SubjectPublicKeyInfo: " + openSslReason());
  // d2i_PUBKEY moves p past the bytes it consumed, so p stops before end when something follows
  // the key.
  if (p != end) return Error("x509: trailing data after ASN.1 of public-key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("project package signing requires Ed25519, not application-update RSA keys");
  }
  Ed25519PublicKey out{};
  // Goes in as the room available and comes back as the length written, hence the second
  // comparison below.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    ERR_clear_error();
    return Error("Ed25519 SPKI public key required");
  }
  return out;
}

bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. The comparison with 1 matters: these
  // calls may return a negative value on error, which would count as true.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string manifestDigest(std::string_view bytes) { return Sha256Hex(bytes); }

}  // namespace pexo::manager::format
