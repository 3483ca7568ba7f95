/*
 * Reads an Ed25519 public key from PEM text and checks detached signatures with it through
 * OpenSSL. publicKey takes the PEM block from decodePem, parses its DER bytes and copies out the
 * raw key; VerifyEd25519 rebuilds an OpenSSL key from those raw bytes on each call. OpenSSL's
 * error queue is kept per thread, so both clear it to stop an old entry from being read as the
 * reason for a later failure.
 */
#include "rozoriz/manager/signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace pexo::manager {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Standard padded base64; white space between characters is skipped.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) clean += c;
  }
  Result<std::string> bytes = pexo::Base64Decode(clean);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

struct PemBlock {
  std::string type;
  std::string bytes;
  // A view into the text given to decodePem, starting right after the END marker; that text must
  // outlive the block.
  std::string_view rest;
};

// The first well-formed PEM block at the start of a line, or none.
std::optional<PemBlock> decodePem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t from = 0;
  while (true) {
    size_t pos = text.find(kBegin, from);
    if (pos == std::string_view::npos) return std::nullopt;
    // Each rejected candidate below continues from here, one character further on, so the search
    // moves to the next BEGIN and ends.
    from = pos + 1;
    if (pos != 0 && text[pos - 1] != '\n') continue;
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view typeLine = trimSpace(text.substr(pos + kBegin.size(), eol - pos - kBegin.size()));
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) continue;
    // With "-----BEGIN PUBLIC KEY-----" and a CRLF line end, typeLine is "PUBLIC KEY-----" after
    // trimming and type becomes "PUBLIC KEY".
    std::string type(typeLine.substr(0, typeLine.size() - kDashes.size()));
    std::string end = "-----END " + type + "-----";
    size_t bodyStart = eol + 1;
    size_t endPos = bodyStart;
    while (true) {
      endPos = text.find(end, endPos);
      // An END marker counts only at the start of a line; endPos equal to bodyStart is the empty
      // body, whose END line follows BEGIN directly.
      if (endPos == std::string_view::npos || endPos == bodyStart || text[endPos - 1] == '\n') break;
      ++endPos;
    }
    if (endPos == std::string_view::npos) continue;
    std::string_view body = text.substr(bodyStart, endPos - bodyStart);
    if (body.find(':') != std::string_view::npos) continue;  // PEM headers are not used for keys
    std::optional<std::string> bytes = decodeBase64(body);
    if (!bytes) continue;
    std::string_view rest = text.substr(endPos + end.size());
    size_t restEol = rest.find('\n');
    std::string_view tail = rest.substr(0, restEol == std::string_view::npos ? rest.size() : restEol);
    if (!trimSpace(tail).empty()) continue;
    return PemBlock{std::move(type), std::move(*bytes), rest};
  }
}

// Takes the oldest queued error as the reason and drops the others; an empty queue gives a fixed
// text.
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
  std::optional<PemBlock> block = decodePem(pem);
  // Text before the block is skipped by decodePem, but anything except white space after it is
  // refused, so the input holds one key at its end.
  if (!block || block->type != "PUBLIC KEY" || !trimSpace(block->rest).empty()) {
    return Error("Ed25519 SPKI public key required");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const auto* end = p + block->bytes.size();
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!key) return Error("x509: invalid SubjectPublicKeyInfo: " + openSslReason());
  // d2i_PUBKEY moves p past the bytes it parsed, so p short of end means extra bytes follow the
  // key structure.
  if (p != end) return Error("x509: trailing data after ASN.1 of public-key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("project package signing requires Ed25519, not application-update RSA keys");
  }
  Ed25519PublicKey out{};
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
  // Ed25519 hashes internally, so no digest is named and the message goes in one call. The &&
  // chain stops at the first null or failed step, which makes a setup failure return false just
  // like a wrong signature.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string manifestDigest(std::string_view bytes) { return Sha256Hex(bytes); }

}  // namespace pexo::manager
