// Test helper: OPC UA client identities, good and subtly wrong.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_dispatch.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace pexo::manager::state::opcua_testing {

// The defaults describe an identity that passes the check. A test names just the fields it
// changes, as in {.uris = 2}, so one rule is broken at a time.
struct IdentityOptions {
  int bits = 2048;
  bool ecKey = false;          // a P-256 key in place of RSA
  bool keyOfAnother = false;   // the key file holds a different key
  int uris = 1;                // URI subject alternative names
  std::string uri = "urn:pexo:rozoriz:client";
  std::string eku;             // e.g. "serverAuth", "clientAuth,serverAuth"; empty: none
  bool pkcs1 = false;          // the key as "RSA PRIVATE KEY"
};

// The caller owns the returned key. bits has no effect when ecKey is set.
inline EVP_PKEY* NewKey(const IdentityOptions& o) {
  if (o.ecKey) return EVP_EC_gen("P-256");
  return EVP_RSA_gen(static_cast<unsigned>(o.bits));
}

inline std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  // i2d_X509 allocated the buffer because der was null, so it is copied here and then released
  // with OPENSSL_free.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

inline std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO, so the copy must come before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline void AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext stores its own copy, which is why ext is freed afterwards; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate over `key`.
inline X509* NewCert(EVP_PKEY* key, const IdentityOptions& o, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("panel"), -1, -1, 0);
  // name is the certificate's own subject, edited in place, so its entry must be added before it
  // is copied as issuer.
  X509_set_issuer_name(cert, name);
  std::string san;
  // A suffix keeps the names distinct: two URIs give
  // "URI:urn:pexo:rozoriz:client,URI:urn:pexo:rozoriz:client1".
  for (int i = 0; i < o.uris; ++i) san += (san.empty() ? "URI:" : ",URI:") + o.uri + (i ? std::to_string(i) : "");
  // With no URIs the extension is still present, so the check reads it and counts zero URIs.
  if (san.empty()) san = "DNS:panel.local";
  AddExt(cert, NID_subject_alt_name, san);
  if (!o.eku.empty()) AddExt(cert, NID_ext_key_usage, o.eku);
  // The signature covers the fields and extensions set above, so signing comes last.
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

inline std::string KeyPem(EVP_PKEY* key, bool pkcs1) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs1) {
    // "RSA PRIVATE KEY": the type-specific (PKCS#1) structure.
    OSSL_ENCODER_CTX* enc =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    OSSL_ENCODER_to_bio(enc, bio);
    OSSL_ENCODER_CTX_free(enc);
  } else {
    // Without a cipher this writes an unencrypted PKCS#8 "PRIVATE KEY" block.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// {client.der (DER), client-key.pem}.
inline std::pair<std::string, std::string> ClientIdentity(const IdentityOptions& o = {}) {
  EVP_PKEY* key = NewKey(o);
  X509* cert = NewCert(key, o, 1);
  std::string der = ToDer(cert);
  std::string pem;
  if (o.keyOfAnother) {
    // Made with the same options, so the key is acceptable by itself and only the comparison with
    // the leaf can fail.
    EVP_PKEY* other = NewKey(o);
    pem = KeyPem(other, o.pkcs1);
    EVP_PKEY_free(other);
  } else {
    pem = KeyPem(key, o.pkcs1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return {der, pem};
}

}  // namespace pexo::manager::state::opcua_testing
