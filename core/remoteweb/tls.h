// The remote Web's TLS identity: a new self-signed ECDSA P-256 certificate
// for a set of origins, strict PEM reading, and the facts the configuration
// and its report rest on (digest, validity, usage, covered hosts).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/remoteweb/setup.h"

namespace pexo::remoteweb {

// One PEM block: its type and its decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// The blocks of `text` in order. Only white space may stand between and
// after blocks; `stray` is set when other text follows the last block.
std::vector<PemBlock> SplitPem(std::string_view text, bool& stray);

// A parsed X.509 certificate.
class Certificate {
 public:
  struct Impl;
  explicit Certificate(std::shared_ptr<Impl> impl);

  // The certificate of exactly these DER bytes.
  static Result<Certificate> FromDer(std::string_view der);

  const std::string& der() const;
  std::string Pem() const;
  // Lower-case hex SHA-256 of the DER encoding.
  std::string Sha256() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  bool ValidAt(std::chrono::system_clock::time_point t) const;
  // The end of validity, RFC 3339 to the second ("2027-01-02T03:04:05Z").
  std::string ExpiresAt() const;
  // Issuer equals subject and the signature verifies with its own key.
  bool SelfSigned() const;
  // No extended key usage, or one that allows any use or TLS servers.
  bool PermitsServerAuth() const;
  // Valid for `host`: an IP address entry for a literal address, else a
  // DNS name entry.
  bool Covers(std::string_view host) const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// A new identity: the certificate and its key as PKCS #8 PEM.
struct GeneratedIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  ~GeneratedIdentity();
};
Result<GeneratedIdentity> GenerateIdentity(const std::vector<Authority>& authorities,
                                           std::chrono::system_clock::time_point now);

// A certificate chain and the private key that matches its leaf. The key
// bytes given are overwritten with zeros on every way out.
struct KeyPair {
  std::vector<Certificate> chain;
};
Result<KeyPair> LoadKeyPair(std::string_view certificatePem, std::string& privateKeyPem);

// `count` random bytes from the system's generator.
Result<std::string> RandomBytes(size_t count);

}  // namespace pexo::remoteweb
