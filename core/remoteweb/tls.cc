/*
 * Makes, parses and checks the X.509 certificates and keys of the remote Web listener with
 * OpenSSL. GenerateIdentity builds a self-signed P-256 certificate for a list of hosts and returns
 * it with its key as PEM text. LoadKeyPair goes the other way: SplitPem cuts the text into blocks,
 * Certificate::FromDer parses each certificate, and the key must match the first one. Certificate
 * then answers questions about validity, purpose and host coverage from its parsed form. OpenSSL
 * objects are mostly held in owning pointers, and private key text is wiped after use.
 */
#include "core/remoteweb/tls.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/base/utc_time.h"

namespace pexo::remoteweb {
namespace {

using Clock = std::chrono::system_clock;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the memory behind data, so the bytes are copied before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Clock::time_point FromAsn1(const ASN1_TIME* t) {
  struct tm parts {};
  // A missing or unreadable time becomes the clock's epoch. In the parts, years count from 1900
  // and months from 0, so March 2025 arrives as 125 and 2. The sum is built from calendar types in
  // UTC, so the local time zone has no influence.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return Clock::time_point{};
  using namespace std::chrono;
  const sys_days day = year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(parts.tm_mday)};
  return day + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
}

// The same calendar day and time one year later (29 February gives 1 March).
Clock::time_point OneYearLater(Clock::time_point t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  year_month_day next = year_month_day(day) + years{1};
  // For 29 February 2028 at 10:00, adding a year gives 29 February 2029, which is not a valid
  // date. The last day of that month plus one day is then 1 March 2029, and the 10:00 is added
  // back below.
  sys_days next_day = next.ok() ? sys_days(next) : sys_days(next.year() / next.month() / last) + days{1};
  return next_day + (t - day);
}

Status OpenSslError(std::string_view what) { return Error("remote Web TLS identity: " + std::string(what)); }

Status AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext
  // stores a copy, so ext is freed here whether or not adding it worked.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return OpenSslError("extension");
  const int added = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return added == 1 ? Status() : OpenSslError("extension");
}

Status AddAlternativeNames(X509* x, const std::vector<Authority>& authorities) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return OpenSslError("names");
  bool ok = true;
  for (const Authority& a : authorities) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ok = false;
      break;
    }
    // Addresses and DNS names need different entry types, because a client looks up an IP host
    // among the address entries. Certificate::Covers makes the same distinction with the same two
    // tests. GENERAL_NAME_set0_value takes over the value, so from then on freeing name frees it
    // too.
    const bool ip = IsLiteralIPv4(a.host) || IsLiteralIPv6(a.host);
    if (ip) {
      ASN1_OCTET_STRING* address = a2i_IPADDRESS(a.host.c_str());
      if (address == nullptr) ok = false;
      else GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, a.host.data(), static_cast<int>(a.host.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        ok = false;
      } else {
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
      }
    }
    // A name belongs to the list only after a successful push. Before that it has to be freed
    // here, while GENERAL_NAMES_free below releases those already in the list.
    if (!ok || sk_GENERAL_NAME_push(names, name) == 0) {
      GENERAL_NAME_free(name);
      ok = false;
      break;
    }
  }
  if (ok) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok ? Status() : OpenSslError("subject alternative names");
}

}  // namespace

// The encoded bytes are kept beside the parsed form, so der() and Sha256() work on exactly what
// was given to FromDer.
struct Certificate::Impl {
  X509Ptr x509;
  std::string der;
};

Certificate::Certificate(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<Certificate> Certificate::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed. If p does not end at the end of the input, bytes
  // follow the certificate and the whole input is refused.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("X.509 certificate could not be parsed");
  }
  auto impl = std::make_shared<Impl>();
  impl->x509 = std::move(x);
  impl->der = std::string(der);
  return Certificate(std::move(impl));
}

const std::string& Certificate::der() const { return impl_->der; }

std::string Certificate::Pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), impl_->x509.get()) != 1) return {};
  return BioText(bio.get());
}

std::string Certificate::Sha256() const { return Sha256Hex(impl_->der); }

Clock::time_point Certificate::NotBefore() const { return FromAsn1(X509_get0_notBefore(impl_->x509.get())); }
Clock::time_point Certificate::NotAfter() const { return FromAsn1(X509_get0_notAfter(impl_->x509.get())); }

// Both ends count as valid, so a certificate is still accepted at the exact second of its expiry.
bool Certificate::ValidAt(Clock::time_point t) const { return t >= NotBefore() && t <= NotAfter(); }

std::string Certificate::ExpiresAt() const {
  return FormatUtcTime(std::chrono::floor<std::chrono::seconds>(NotAfter()));
}

bool Certificate::SelfSigned() const {
  X509* x = impl_->x509.get();
  // Equal names alone do not prove a self-signature, so the certificate's own key must also verify
  // it. The name comparison comes first and spares the signature check for most issued
  // certificates.
  if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  return key != nullptr && X509_verify(x, key) == 1;
}

bool Certificate::PermitsServerAuth() const {
  X509* x = impl_->x509.get();
  // A certificate without the extended key usage extension is not restricted in its purposes and
  // therefore passes. With the extension, either server authentication or the "any" usage must be
  // listed.
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

bool Certificate::Covers(std::string_view host) const {
  const std::string h(host);
  X509* x = impl_->x509.get();
  if (IsLiteralIPv4(h) || IsLiteralIPv6(h)) return X509_check_ip_asc(x, h.c_str(), 0) == 1;
  // The flag accepts a wildcard that fills a whole label, as in "*.example.com", but not one that
  // is part of it, as in "w*.example.com".
  return X509_check_host(x, h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

// Reads blocks until the text ends or one is malformed. Blocks read before that point are still
// returned, and stray tells the caller that something was left over. Whitespace around blocks and
// inside their bodies is ignored; any other text between blocks ends the reading.
std::vector<PemBlock> SplitPem(std::string_view text, bool& stray) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  stray = false;
  std::string_view rest = SkipSpace(text);
  while (!rest.empty()) {
    if (rest.substr(0, kBegin.size()) != kBegin) break;
    const size_t type_end = rest.find(kDashes, kBegin.size());
    if (type_end == std::string_view::npos) break;
    const std::string type(rest.substr(kBegin.size(), type_end - kBegin.size()));
    // The end line must repeat the type of the begin line, so a block cannot be closed by the end
    // line of another type.
    const std::string end_line = "-----END " + type + "-----";
    std::string_view body = rest.substr(type_end + kDashes.size());
    const size_t end = body.find(end_line);
    if (type.empty() || type.find('\n') != std::string::npos || end == std::string_view::npos) break;
    std::string compact;
    for (char c : body.substr(0, end)) {
      if (!IsSpace(c)) compact.push_back(c);
    }
    Result<std::string> der = Base64Decode(compact);
    if (!der.ok()) break;
    blocks.push_back(PemBlock{type, std::move(der).value()});
    rest = SkipSpace(body.substr(end + end_line.size()));
  }
  stray = !rest.empty();
  return blocks;
}

GeneratedIdentity::~GeneratedIdentity() { OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size()); }

Result<GeneratedIdentity> GenerateIdentity(const std::vector<Authority>& authorities, Clock::time_point now) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("key generation");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return OpenSslError("certificate");

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // Draws again in the rare case of zero, because a serial number has to be positive. The null
  // test in the body returns before BN_is_zero could see a null pointer.
  do {
    if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      return OpenSslError("serial number");
    }
  } while (BN_is_zero(serial.get()));
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return OpenSslError("serial number");
  }

  // Certificate times have whole seconds, so fractions are dropped first. A call at 12:00:00.7 on
  // 1 June 2025 gives a validity from 11:55:00 that day to 12:00:00 on 1 June 2026. The five
  // minutes let clients with a slightly slow clock accept the new certificate.
  const auto start = std::chrono::floor<std::chrono::seconds>(now);
  const time_t not_before = Clock::to_time_t(start - std::chrono::minutes(5));
  const time_t not_after = Clock::to_time_t(OneYearLater(start));
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) == nullptr) {
    return OpenSslError("validity");
  }

  // The name still belongs to the certificate and is filled in place. Using it as the issuer as
  // well is what lets SelfSigned recognise the result.
  X509_NAME* name = X509_get_subject_name(x.get());
  const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text("Pexo Technology"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text("Pexo Rozoriz"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) {
    return OpenSslError("names");
  }
  PEXO_RETURN_IF_ERROR(AddExtension(x.get(), NID_key_usage, "critical,digitalSignature"));
  PEXO_RETURN_IF_ERROR(AddExtension(x.get(), NID_ext_key_usage, "serverAuth"));
  PEXO_RETURN_IF_ERROR(AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"));
  PEXO_RETURN_IF_ERROR(AddAlternativeNames(x.get(), authorities));
  // The signature covers all fields and extensions, so it has to come after the last change.
  // X509_sign returns the signature's length, which is why success is a positive number and not 1.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return OpenSslError("signature");

  GeneratedIdentity out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  // The key is written without a cipher or passphrase, so its PEM text is readable by anyone who
  // gets it. It relies on the file permissions set when it is stored.
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("encoding");
  }
  out.certificatePem = BioText(cert_bio.get());
  out.privateKeyPem = BioText(key_bio.get());
  return out;
}

Result<KeyPair> LoadKeyPair(std::string_view certificatePem, std::string& privateKeyPem) {
  // The destructor wipes the caller's key text on every return, including failures, so the caller
  // must pass a copy if it still needs the text.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{privateKeyPem};
  const Status mismatch = Error("certificate and private key do not form a TLS key pair");
  bool stray = false;
  KeyPair pair;
  for (PemBlock& b : SplitPem(certificatePem, stray)) {
    // Blocks of other types are skipped. The order of the file is kept, so the server's own
    // certificate has to come first, with its issuers after it.
    if (b.type != "CERTIFICATE") continue;
    Result<Certificate> c = Certificate::FromDer(b.der);
    if (!c.ok()) return mismatch;
    pair.chain.push_back(std::move(c).value());
  }
  if (pair.chain.empty()) return mismatch;
  std::vector<PemBlock> keys = SplitPem(privateKeyPem, stray);
  KeyPtr key;
  for (PemBlock& b : keys) {
    // Comparing the last 11 characters accepts "PRIVATE KEY" as well as "EC PRIVATE KEY", and
    // passes over blocks such as "EC PARAMETERS". The first such block that decodes is used. Every
    // block is wiped afterwards, used or not.
    if (!key && b.type.size() >= 11 && b.type.substr(b.type.size() - 11) == "PRIVATE KEY") {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
    }
    OPENSSL_cleanse(b.der.data(), b.der.size());
  }
  if (!key || X509_check_private_key(pair.chain.front().impl()->x509.get(), key.get()) != 1) return mismatch;
  return pair;
}

Result<std::string> RandomBytes(size_t count) {
  std::string out(count, '\0');
  // A failing generator is reported as an error, so the zero-filled string is never returned as if
  // it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Error("random bytes unavailable");
  }
  return out;
}

}  // namespace pexo::remoteweb
