// WinVerifyTrustEx on the emulated host: the appended CMS signature block is
// checked with OpenSSL against the host's machine trust store, with
// code-signing usage, validity on the host's clock and revocation lists.
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "core/base/sha256.h"
#include "core/platform/authenticode.h"
#include "core/platform/emulated/authenticode_store.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/files.h"

namespace pexo::win {
namespace emulated {
namespace {

// 512 << 20 is 536,870,912 bytes, the limit WinVerifyTrustEx hands to ReadAll. It also keeps what
// is read there within the int length that Mem casts to.
constexpr uint64_t kMaxSignedFile = 512ull << 20;
// The 8-byte length and the 8-byte marker that end a signed file; the DER block stands directly
// before them.
constexpr size_t kTrailer = 16;

// The release function is a template argument, so the deleter holds no state and each early return
// below still frees its OpenSSL objects.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;

void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<STACK_OF(X509), FreeCerts>>;

// The BIO reads the caller's bytes in place without copying them, so the viewed text must outlive
// it.
BioPtr Mem(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Reads the first certificate in the text and gives null when none parses; each caller tests for
// that.
X509Ptr CertFromPem(std::string_view pem) {
  BioPtr b = Mem(pem);
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

std::string PemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the string before
  // `b` is released.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// SHA-256 of an object's DER form.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::string DerSha(const T* x) {
  // A null output pointer makes the encoder allocate the buffer itself, which is why it is
  // released with OPENSSL_free once hashed.
  unsigned char* der = nullptr;
  int n = Encode(x, &der);
  std::string h = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0));
  OPENSSL_free(der);
  return h;
}

std::string StoreDir(const std::string& hostRoot, std::string_view kind) {
  return hostRoot + "/machine/authenticode/" + std::string(kind);
}

Status MakeDirs(const std::string& hostRoot) {
  // mkdir creates one level at a time, so parents come before children. EEXIST is accepted, which
  // lets TrustRoot and PublishRevocations call this on every write.
  for (const std::string& d : {hostRoot + "/machine", hostRoot + "/machine/authenticode", StoreDir(hostRoot, "roots"),
                               StoreDir(hostRoot, "crls")}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + d);
  }
  return Status();
}

// Every PEM file of one store directory.
std::vector<std::string> StoreFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that can't be opened counts as empty. Without roots no chain ends in a trusted
  // certificate, and without lists CheckRevocation answers kCryptERevocationOffline for a chain
  // longer than one certificate.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".pem") {
      Result<std::string> bytes = ReadWholeFile(dir + "/" + name);
      if (bytes.ok()) out.push_back(std::move(bytes).value());
    }
  }
  ::closedir(d);
  return out;
}

// Folds OpenSSL's chain errors into the few codes callers of WinVerifyTrustEx know. What has no
// case of its own, such as a certificate whose signature does not verify, becomes kCertEChaining.
int32_t MapChainError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertEExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return kCertEUntrustedRoot;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertEWrongUsage;
    default:
      return kCertEChaining;
  }
}

// Code signing: an extended key usage, when present, must name it; a key
// usage, when present, must allow signatures.
bool CodeSigningUsage(X509* leaf) {
  // The flags tell an absent extension from one that lacks the bit: absent means unrestricted. The
  // "serverAuth" certificate of MakeTestAuthority fails the first test, while its "codeSigning"
  // signer passes both.
  const uint32_t flags = X509_get_extension_flags(leaf);
  if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) return false;
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) return false;
  return true;
}

// Each certificate below the root must be covered by its issuer's current
// revocation list and not listed in it.
int32_t CheckRevocation(STACK_OF(X509) * chain, const std::vector<std::string>& crlPems) {
  std::vector<CrlPtr> crls;
  for (const std::string& pem : crlPems) {
    BioPtr b = Mem(pem);
    if (X509_CRL* c = PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr)) crls.emplace_back(c);
  }
  const int n = sk_X509_num(chain);
  // The chain runs from the leaf to the root, so entry i + 1 issued entry i. With three
  // certificates the leaf is checked against the intermediate's list and the intermediate against
  // the root's; the root itself is not checked.
  for (int i = 0; i + 1 < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1);
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    X509_CRL* found = nullptr;
    for (const CrlPtr& c : crls) {
      // A matching issuer name is not enough: the list must also verify with the issuer's key,
      // otherwise the search goes on to the next list.
      if (X509_NAME_cmp(X509_CRL_get_issuer(c.get()), X509_get_subject_name(issuer)) == 0 &&
          X509_CRL_verify(c.get(), issuerKey) == 1) {
        found = c.get();
        break;
      }
    }
    // A missing list is a failure and not a pass, so an issuer needs a published list even when it
    // has revoked nothing.
    if (found == nullptr) return kCryptERevocationOffline;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(found);
    // The comparison is negative for a past time and 0 for an unreadable one, so both count as out
    // of date, as does a list without a next update. A list dated in the future is refused too.
    if (next == nullptr || X509_cmp_current_time(next) <= 0 ||
        X509_cmp_current_time(X509_CRL_get0_lastUpdate(found)) > 0) {
      return kCryptERevocationOffline;
    }
    X509_REVOKED* revoked = nullptr;
    // The lookup gives 1 for a revoked serial and 0 for one not listed. An entry marked as removed
    // from the list gives 2 and so does not count as revoked.
    if (X509_CRL_get0_by_cert(found, &revoked, cert) == 1) return kCertERevoked;
  }
  return kTrustSuccess;
}

// Works from the end of the file inwards: marker, length, DER block, then the content before it.
// The signature is checked first, then the chain to a stored root, the usage and, on request,
// revocation; the first failure decides the code.
int32_t Verify(const std::string& hostRoot, std::string_view file, const WinTrustData& data) {
  if (file.size() < kTrailer || file.substr(file.size() - 8) != kSignatureMarker) return kTrustENoSignature;
  uint64_t len = 0;
  // The length is little-endian, so the loop starts at its last byte. A block of 1500 bytes is
  // stored as DC 05 and six zeros, which gives 0x05DC again.
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(file[file.size() - 16 + i]);
  // The size is known to be at least 16 here, so the subtraction can't wrap. The bound keeps
  // contentSize from wrapping on a length larger than the file.
  if (len == 0 || len > file.size() - kTrailer) return kTrustENoSignature;
  const size_t contentSize = file.size() - kTrailer - static_cast<size_t>(len);
  std::string_view der = file.substr(contentSize, static_cast<size_t>(len));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return kTrustENoSignature;
  // The digest and the signature over every byte before the block.
  BioPtr content = Mem(file.substr(0, contentSize));
  // CMS_NO_SIGNER_CERT_VERIFY limits this call to digest and signature, leaving the chain to the
  // steps below with their own error codes. CMS_BINARY keeps line endings as they are, matching
  // SignContent.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return kTrustEBadDigest;
  }
  CertsPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return kTrustEBadDigest;
  X509* leaf = sk_X509_value(signers.get(), 0);
  CertsPtr carried(CMS_get1_certs(cms.get()));

  StorePtr store(X509_STORE_new());
  for (const std::string& pem : StoreFiles(StoreDir(hostRoot, "roots"))) {
    X509Ptr root = CertFromPem(pem);
    // The store takes its own reference, so `root` may go out of scope at the end of each round.
    if (root) X509_STORE_add_cert(store.get(), root.get());
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // Certificates carried in the block only help to build the path to a root; being carried there
  // gives them no trust, which comes from `store` alone.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried.get());
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    int32_t code = MapChainError(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return code;
  }
  // This runs after the chain check, so a certificate with the wrong usage and an unknown root is
  // reported for its root.
  if (!CodeSigningUsage(leaf)) return kCertEWrongUsage;
  if (data.revocation_checks == kWtdRevokeWholeChain) {
    CertsPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
    int32_t code = CheckRevocation(chain.get(), StoreFiles(StoreDir(hostRoot, "crls")));
    if (code != kTrustSuccess) return code;
  }
  return kTrustSuccess;
}

}  // namespace

// Skips the argument checks and file access of WinVerifyTrustEx. Of WinTrustData only the
// revocation field is set, the one field Verify reads.
int32_t VerifySignedBytes(const std::string& hostRoot, std::string_view file, bool revocation) {
  WinTrustData data;
  data.revocation_checks = revocation ? kWtdRevokeWholeChain : kWtdRevokeNone;
  return Verify(hostRoot, file, data);
}

// Looks only at the trailer and never parses the DER. In a file of 1000 bytes with a stored length
// of 200, the first 784 bytes are returned, as a view into the caller's buffer.
std::string_view UnsignedPart(std::string_view file) {
  if (file.size() < kTrailer || file.substr(file.size() - 8) != kSignatureMarker) return file;
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(file[file.size() - 16 + i]);
  if (len > file.size() - kTrailer) return file;
  return file.substr(0, file.size() - kTrailer - static_cast<size_t>(len));
}

Status TrustRoot(const std::string& hostRoot, std::string_view caPem) {
  X509Ptr ca = CertFromPem(caPem);
  if (!ca) return Error("a PEM certificate is required");
  PEXO_RETURN_IF_ERROR(MakeDirs(hostRoot));
  // The name comes from the certificate's DER hash, so adding the same root again rewrites one
  // file. The PEM is encoded anew, which drops other text around it in the input.
  return WriteFileAtomically(StoreDir(hostRoot, "roots") + "/" + DerSha<X509, i2d_X509>(ca.get()) + ".pem", PemOf(ca.get()));
}

Status PublishRevocations(const std::string& hostRoot, std::string_view issuerPem, std::string_view issuerKeyPem,
                          const std::vector<std::string>& revokedPems) {
  X509Ptr issuer = CertFromPem(issuerPem);
  BioPtr kb = Mem(issuerKeyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!issuer || !key) return Error("issuer certificate and key PEM required");
  CrlPtr crl(X509_CRL_new());
  // X.509 counts versions from zero: 1 means a version 2 list.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get()));
  // Dating the list 60 seconds back keeps CheckRevocation from seeing it as issued in the future
  // right after it is published.
  std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>> now(X509_gmtime_adj(nullptr, -60));
  std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>> next(X509_gmtime_adj(nullptr, 30L * 24 * 3600));
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const std::string& pem : revokedPems) {
    X509Ptr cert = CertFromPem(pem);
    if (!cert) return Error("a PEM certificate to revoke is required");
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(cert.get()));
    X509_REVOKED_set_revocationDate(r, now.get());
    // The list takes ownership of `r`, so it is not freed here. The serial and date set above were
    // copied into it.
    X509_CRL_add0_revoked(crl.get(), r);
  }
  // Sorting changes the order of the entries, which the signature covers, so it has to come before
  // signing.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return Error("signing the revocation list failed");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(out.get(), crl.get());
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  PEXO_RETURN_IF_ERROR(MakeDirs(hostRoot));
  // The file is named by the issuer's subject name, so publishing again replaces that issuer's
  // earlier list. `revokedPems` must therefore name every certificate that is to stay revoked.
  return WriteFileAtomically(StoreDir(hostRoot, "crls") + "/" + DerSha<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(issuer.get())) + ".pem",
                             std::string_view(bytes, static_cast<size_t>(n)));
}

Result<std::string> SignContent(std::string_view file, std::string_view signerPem, std::string_view signerKeyPem,
                                const std::vector<std::string>& chainPems) {
  // Dropping an old block first keeps signatures from stacking up and makes the new one cover the
  // plain content alone.
  std::string_view content = UnsignedPart(file);
  X509Ptr signer = CertFromPem(signerPem);
  BioPtr kb = Mem(signerKeyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!signer || !key) return Error("signer certificate and key PEM required");
  CertsPtr chain(sk_X509_new_null());
  for (const std::string& pem : chainPems) {
    X509Ptr c = CertFromPem(pem);
    if (!c) return Error("a PEM chain certificate is required");
    // release() hands the certificate to the stack, which frees it together with the others.
    sk_X509_push(chain.get(), c.release());
  }
  BioPtr data = Mem(content);
  CmsPtr cms(CMS_sign(signer.get(), key.get(), chain.get(), data.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) {
    ERR_clear_error();
    return Error("CMS signing failed");
  }
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms.get(), &der);
  if (n <= 0) return Error("CMS encoding failed");
  std::string out(content);
  out.append(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  uint64_t len = static_cast<uint64_t>(n);
  // Writes the lowest byte first, the order Verify and UnsignedPart read back. The marker must
  // come last, since both look for it in the final 8 bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((len >> (8 * i)) & 0xff);
  out += kSignatureMarker;
  return out;
}

namespace {

std::string KeyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key comes out as unencrypted PEM.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  // The certificate stores a copy of the extension, so this function frees its own.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate of `subjectKey` signed by `issuerKey` (self-signed without an issuer).
X509Ptr MakeCert(const std::string& cn, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, long notBefore,
                 long notAfter, long serial, bool ca, const char* eku) {
  X509Ptr x(X509_new());
  // The value 2 means X.509 version 3, the version that allows the extensions added below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfter);
  X509_set_pubkey(x.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x.get();
  // The subject name is filled in before this line, so a self-signed certificate gets its own name
  // as issuer.
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    // cRLSign lets this key also sign the lists that PublishRevocations writes.
    AddExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x.get(), signer, NID_ext_key_usage, eku);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x.get(), issuerKey, EVP_sha256());
  return x;
}

}  // namespace

Result<TestAuthority> MakeTestAuthority(std::string_view name) {
  auto key = [] { return KeyPtr(EVP_EC_gen("P-256")); };
  KeyPtr rootKey = key(), signerKey = key(), wrongKey = key(), expiredKey = key();
  if (!rootKey || !signerKey || !wrongKey || !expiredKey) return Error("test key generation failed");
  const std::string n(name);
  const long day = 24 * 3600;
  X509Ptr root = MakeCert(n + " Root", rootKey.get(), nullptr, rootKey.get(), -day, 3650 * day, 1, true, nullptr);
  X509Ptr signer = MakeCert(n + " Code Signing", signerKey.get(), root.get(), rootKey.get(), -day, 365 * day, 2,
                            false, "codeSigning");
  X509Ptr wrong = MakeCert(n + " Server", wrongKey.get(), root.get(), rootKey.get(), -day, 365 * day, 3, false,
                           "serverAuth");
  // The validity runs from 30 days ago to one day ago, so the chain check ends in kCertEExpired
  // while the signature itself still verifies.
  X509Ptr expired = MakeCert(n + " Expired Signing", expiredKey.get(), root.get(), rootKey.get(), -30 * day, -day, 4,
                             false, "codeSigning");
  TestAuthority a;
  a.rootPem = PemOf(root.get());
  a.rootKeyPem = KeyPem(rootKey.get());
  a.signerPem = PemOf(signer.get());
  a.signerKeyPem = KeyPem(signerKey.get());
  a.wrongUsagePem = PemOf(wrong.get());
  a.wrongUsageKeyPem = KeyPem(wrongKey.get());
  a.expiredPem = PemOf(expired.get());
  a.expiredKeyPem = KeyPem(expiredKey.get());
  return a;
}

}  // namespace emulated

int32_t WinVerifyTrustEx(TrustAction action, WinTrustData& data) {
  if (action != TrustAction::kGenericVerifyV2) return kTrustEProviderUnknown;
  // Closing is handled before the choice and file checks, so it succeeds without a readable file.
  if (data.state_action == kWtdStateActionClose) {
    data.state = 0;
    return kTrustSuccess;
  }
  if (data.union_choice != kWtdChoiceFile || data.ui_choice != kWtdUiNone) return kErrorInvalidParameter;
  // The state the close call releases, whatever the verification finds.
  if (data.state_action == kWtdStateActionVerify) data.state = 1;
  Result<std::string> hostRoot = emulated::HostRoot();
  if (!hostRoot.ok()) return kCryptEFileError;
  Result<File> f = CreateFile(data.file_path, kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
  if (!f.ok()) {
    std::optional<uint32_t> code = Win32Code(f.status());
    // Builds an HRESULT from the Win32 code: code 2, for example, becomes 0x80070002.
    return code ? static_cast<int32_t>(0x80070000u | (*code & 0xffff)) : kCryptEFileError;
  }
  Result<std::string> bytes = ReadAll(*f, emulated::kMaxSignedFile);
  if (!bytes.ok()) return kCryptEFileError;
  return emulated::Verify(*hostRoot, *bytes, data);
}

}  // namespace pexo::win
