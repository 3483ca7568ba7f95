/*
 * Decides whether a directory holds a usable OPC UA client identity: a certificate chain whose
 * leaf matches an RSA private key. VerifyClientIdentity checks the paths for links, reads both
 * files under a size cap and hands the bytes to checkClientIdentity, which touches no files. That
 * one splits the chain into DER certificates, decodes the key and then judges the leaf against it.
 * Failures travel as Status values, and those met while reading either file collapse into
 * kIncompleteOPCUA. No state is kept between calls.
 */
#include "rozoriz/manager/state/opcua_identity.h"

#include <openssl/evp.h>
#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

#include "core/managerwire/pem.h"
#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access.h"

namespace pexo::manager::state {
namespace {

// Binds an OpenSSL free function to a stateless deleter, so the aliases below release their
// objects on early returns too. unique_ptr skips the deleter for null.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Free<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  // Blank input has no last non-space index either, so it must leave before the subtraction below.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool startsWithPem(std::string_view s) { return s.starts_with("-----BEGIN "); }

// Parses one certificate off the front of der. d2i_X509 moves p past what it consumed, and that
// distance lets certificateChain step through concatenated certificates.
X509Ptr parseOne(std::string_view der, size_t* used) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  *used = static_cast<size_t>(p - start);
  return cert;
}

// Absolute and clean, and no link on the way up to the root. A missing
// component is reported as "does not exist" once the walk is done.
Status noPKILinks(std::string_view path) {
  // The walk below climbs by text alone, so a ".." must not be able to hide a component from it.
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return Error(std::string(kPKIPathNotNormal));
  Status missing;
  std::string p(path);
  for (;;) {
    Result<win::FileStat> st = win::Lstat(p);
    if (st.ok()) {
      if (st->IsLink()) return Error(std::string(kPKISymlink));
    } else if (IsNotFound(st.status())) {
      // The climb goes on past a missing component, because a link higher up must win over "does
      // not exist", which VerifyClientIdentity tolerates. The first miss kept is the deepest one.
      if (missing.ok()) missing = st.status();
    } else {
      return st.status();
    }
    std::string parent = winpath::Dir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return missing;
}

Result<std::string> readPKIFile(const std::string& path) {
  PEXO_RETURN_IF_ERROR(noPKILinks(path));
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  if (!st.IsRegular() || st.size > kMaxPKIFile) return Error(std::string(kPKINotRegular));
  // Opens the entry itself instead of following a reparse point. Sharing only reads makes other
  // opens for writing or deletion fail while f is held.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileGenericRead | win::kReadControl,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint));
  Result<win::FileInformation> info = win::GetFileInformationByHandle(f);
  // The name could come to mean another file between Lstat and CreateFile. Volume serial and file
  // index together identify a file, so both must equal what was seen before.
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->volume_serial != st.volume_serial ||
      info->file_index != st.file_index) {
    return Error(std::string(kPKIChanged));
  }
  // Not judged by owner: the files read here are the Manager's own
  // extraction in its scratch directory, which carries the creator's owner.
  Result<std::string> bytes = access::readAtMost(f, kMaxPKIFile + 1);
  // Asking for one byte past the cap tells a file of exactly 1048576 bytes, which passes, from a
  // longer one, even if it grew after the size check.
  if (!bytes.ok() || bytes->size() > kMaxPKIFile) return Error(std::string(kPKITooLarge));
  return std::move(bytes).value();
}

Result<PkeyPtr> privateKey(std::string_view pem) {
  const std::string_view text = trimSpace(pem);
  if (!startsWithPem(text)) return Error(std::string(kPKIBadKeyBlock));
  std::optional<managerwire::PemBlock> block = managerwire::DecodePem(text);
  // Blank space may follow the block, but a second block or other text may not.
  if (!block || block->headers || !trimSpace(block->rest).empty()) return Error(std::string(kPKIBadKeyBlock));
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const long n = static_cast<long>(block->bytes.size());
  const auto* end = p + n;
  PkeyPtr key;
  if (block->type == "RSA PRIVATE KEY") {
    // PKCS#1 alone: the RSA structure, not a PKCS#8 wrapping.
    EVP_PKEY* decoded = nullptr;
    DecoderPtr dec(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                 nullptr, nullptr));
    size_t left = block->bytes.size();
    if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &left) != 1) return Error(std::string(kPKIBadKey));
    // Ownership moves to key before the remainder is checked, so the return on trailing bytes
    // still frees the decoded key.
    key.reset(decoded);
    if (left != 0) return Error(std::string(kPKIBadKey));
  } else if (block->type == "PRIVATE KEY") {
    P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
    if (!info || p != end) return Error(std::string(kPKIBadKey));
    key.reset(EVP_PKCS82PKEY(info.get()));
  }
  // A block type matching neither branch leaves key null and is refused here, as is a PKCS#8 key
  // of another algorithm, such as EC.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_RSA) return Error(std::string(kPKIBadKey));
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < 2048 || bits > 8192) return Error(std::string(kPKIBadKey));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return Error(std::string(kPKIBadKey));
  return key;
}

// A URI with a scheme, no user information and a bounded text.
bool acceptableUri(std::string_view uri) {
  if (uri.empty() || uri.size() > 2048) return false;
  const size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && (digit || c == '+' || c == '-' || c == '.')))) return false;
  }
  for (char c : uri) {
    // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would
    // compare below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
  }
  return true;
}

Status leafIdentity(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (pub == nullptr || EVP_PKEY_id(pub) != EVP_PKEY_RSA || EVP_PKEY_eq(pub, key) != 1) {
    return Error(std::string(kPKIMismatch));
  }
  int crit = 0;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &crit, nullptr)));
  // With a null result, crit is -1 if the extension is absent and another value if it is repeated
  // or cannot be decoded. Absence passes here and fails at the URI count.
  if (!names && crit != -1) return Error(std::string(kPKIMismatch));
  int uris = 0;
  bool good = true;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_URI) continue;
    ++uris;
    const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
    // The length comes from the ASN.1 string, not from a terminator, so an embedded NUL reaches
    // acceptableUri and is refused as a control byte.
    good = good && acceptableUri(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                  static_cast<size_t>(ASN1_STRING_length(s))));
  }
  if (uris != 1 || !good) return Error(std::string(kPKIMismatch));

  // An extended key usage, when given, must allow any purpose or client
  // authentication.
  if ((X509_get_extension_flags(leaf) & EXFLAG_INVALID) != 0) return Error(std::string(kPKIBadChain));
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0) {
    const uint32_t usage = X509_get_extended_key_usage(leaf);
    if ((usage & (XKU_ANYEKU | XKU_SSL_CLIENT)) == 0) return Error(std::string(kPKINoClientAuth));
  }
  return Status();
}

}  // namespace

Result<std::vector<std::string>> certificateChain(std::string_view data) {
  std::string der;
  std::string_view text = trimSpace(data);
  if (startsWithPem(text)) {
    while (!text.empty()) {
      if (!startsWithPem(text)) return Error(std::string(kPKIBadPem));
      std::optional<managerwire::PemBlock> block = managerwire::DecodePem(text);
      if (!block || block->type != "CERTIFICATE" || block->headers) return Error(std::string(kPKIBadPem));
      der += block->bytes;
      text = trimSpace(block->rest);
    }
  } else {
    // DER is taken untrimmed, since its last byte may happen to equal a space or newline.
    der.assign(data);
  }
  std::vector<std::string> out;
  std::string_view rest = der;
  while (!rest.empty()) {
    // Tested before parsing, so a 17th certificate is refused while a chain of exactly 16 has
    // already ended the loop.
    if (out.size() == kMaxPKIChain) return Error(std::string(kPKIBadChain));
    size_t used = 0;
    X509Ptr cert = parseOne(rest, &used);
    if (!cert || used == 0) return Error(std::string(kPKIBadChain));
    out.emplace_back(rest.substr(0, used));
    rest.remove_prefix(used);
  }
  if (out.empty()) return Error(std::string(kPKIBadChain));
  return out;
}

// The key is judged on its own before it is compared with the leaf, so an EC key yields kPKIBadKey
// even when the two match.
Status checkClientIdentity(std::string_view chain, std::string_view keyPem) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> certs, certificateChain(chain));
  PEXO_ASSIGN_OR_RETURN(PkeyPtr key, privateKey(keyPem));
  size_t used = 0;
  X509Ptr leaf = parseOne(certs.front(), &used);
  if (!leaf) return Error(std::string(kPKIBadChain));
  return leafIdentity(leaf.get(), key.get());
}

Result<bool> VerifyClientIdentity(std::string_view pkiDir) {
  Status dir = noPKILinks(pkiDir);
  // A missing directory is let through: both reads then report not-found and the answer is false.
  // A link or a malformed path is returned as it is, before file errors are folded together.
  if (!dir.ok() && !IsNotFound(dir)) return dir;
  Result<std::string> cert = readPKIFile(winpath::Join(pkiDir, "client.der"));
  Result<std::string> key = readPKIFile(winpath::Join(pkiDir, "client-key.pem"));
  const bool certMissing = !cert.ok() && IsNotFound(cert.status());
  const bool keyMissing = !key.ok() && IsNotFound(key.status());
  if (certMissing && keyMissing) return false;
  if (!cert.ok() || !key.ok()) return Error(std::string(kIncompleteOPCUA));
  PEXO_RETURN_IF_ERROR(checkClientIdentity(*cert, *key));
  return true;
}

}  // namespace pexo::manager::state
