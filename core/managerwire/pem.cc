/*
 * Extracts PEM blocks from text, converts Base64 and checks DER public keys with OpenSSL.
 * DecodePem looks for opening lines and hands each to DecodeAt, moving on to the next when a block
 * is malformed. Both key checks go through ParseSpki, which passes ownership of the key to its
 * caller.
 */
#include "core/managerwire/pem.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace pexo::managerwire {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line end and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t nl = data.find('\n');
  std::string_view line = nl == data.npos ? data : data.substr(0, nl);
  std::string_view rest = nl == data.npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, rest};
}

// Expects `data` to begin with kBegin. The returned block's `rest` is a view into that text, so
// the caller's buffer must outlive it.
std::optional<PemBlock> DecodeAt(std::string_view data) {
  auto [type_line, rest] = GetLine(data.substr(kBegin.size()));
  if (type_line.size() < kDashes.size() || type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));
  // Headers: lines holding ':' before the body.
  while (!rest.empty()) {
    auto [line, after] = GetLine(rest);
    // A colon cannot occur in Base64, so the first line without one starts the body. A blank line
    // after the headers stays in the body and adds only a line end.
    if (line.find(':') == line.npos) break;
    block.headers = true;
    rest = after;
  }
  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  size_t end;
  // With an empty body the end line comes first and has no newline left before it, so the search
  // below would miss it.
  if (rest.substr(0, end_line.size()) == end_line) {
    end = 0;
  } else {
    size_t found = rest.find("\n" + end_line);
    if (found == rest.npos) return std::nullopt;
    // Steps over the newline, so `end` is the offset of the first dash of the end line.
    end = found + 1;
  }
  std::string body;
  for (char c : rest.substr(0, end))
    if (c != ' ' && c != '\t') body += c;
  auto [end_rest_line, after_end] = GetLine(rest.substr(end + end_line.size()));
  // Trailing blanks after the closing dashes are already stripped; other text there voids the
  // block.
  if (!end_rest_line.empty()) return std::nullopt;
  auto bytes = DecodeBase64(body);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  block.rest = after_end;
  return block;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data) {
  size_t pos = 0;
  while (true) {
    size_t at = data.find(kBegin, pos);
    if (at == data.npos) return std::nullopt;
    // An opening marker counts only at the start of the text or of a line.
    if (at == 0 || data[at - 1] == '\n') {
      if (auto block = DecodeAt(data.substr(at))) return block;
    }
    // Advances one byte rather than past the failed block, so a good block nested in a broken one
    // is still found.
    pos = at + 1;
  }
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  Result<std::string> bytes = pexo::Base64Decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::string EncodeBase64(std::string_view bytes) { return pexo::Base64Encode(bytes); }

namespace {

EVP_PKEY* ParseSpki(std::string_view der, bool* trailing) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // d2i_PUBKEY moves p past the bytes it used, so a p short of the end reveals extra data.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  *trailing = key != nullptr && p != end;
  return key;
}

}  // namespace

Status CheckSubjectPublicKeyInfo(std::string_view der) {
  bool trailing = false;
  EVP_PKEY* key = ParseSpki(der, &trailing);
  if (key == nullptr) return Error("public key is not a known SubjectPublicKeyInfo");
  // Freed before the trailing-data check, so both returns below release the key.
  EVP_PKEY_free(key);
  if (trailing) return Error("trailing data after public key SubjectPublicKeyInfo");
  return Status();
}

bool IsEd25519SubjectPublicKeyInfo(std::string_view der) {
  bool trailing = false;
  EVP_PKEY* key = ParseSpki(der, &trailing);
  if (key == nullptr) return false;
  bool ok = !trailing && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace pexo::managerwire
