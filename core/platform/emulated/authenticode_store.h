// Authenticode on the emulated host. Executables here stay Linux programs, so
// a signature is a block appended to the file: a DER CMS SignedData whose
// detached content is every byte before the block, then the block's length
// (8 bytes, little-endian) and the marker "PEXOSIG1". The host's machine trust
// store lives under its root, outside every drive, so that only the host's
// administrator tool changes it:
//   machine/authenticode/roots/<sha256 of DER>.pem   trusted root certificates
//   machine/authenticode/crls/<sha256 of issuer>.pem one revocation list per issuer
// Only the emulation and its tools include this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::emulated {

inline constexpr std::string_view kSignatureMarker = "PEXOSIG1";

// Adds a root certificate (PEM) to the host's trust store.
Status TrustRoot(const std::string& hostRoot, std::string_view caPem);

// Writes the issuer's revocation list, signed with its key, listing
// `revokedPems` (none: an empty list, which still proves "not revoked").
// Valid from now for 30 days.
Status PublishRevocations(const std::string& hostRoot, std::string_view issuerPem, std::string_view issuerKeyPem,
                          const std::vector<std::string>& revokedPems);

// `content` with a signature block by the signer (its chain certificates
// are carried in the block). A block already there is replaced.
Result<std::string> SignContent(std::string_view content, std::string_view signerPem, std::string_view signerKeyPem,
                                const std::vector<std::string>& chainPems);

// A test certificate authority made on the spot: a root and signers under it
// (EC P-256 keys, PEM texts).
struct TestAuthority {
  std::string rootPem, rootKeyPem;
  std::string signerPem, signerKeyPem;            // code signing, valid now
  std::string wrongUsagePem, wrongUsageKeyPem;    // server authentication only
  std::string expiredPem, expiredKeyPem;          // ended yesterday
};
Result<TestAuthority> MakeTestAuthority(std::string_view name);

// The verification of a whole file's bytes against the trust store under
// `hostRoot`: what WinVerifyTrustEx answers for it.
int32_t VerifySignedBytes(const std::string& hostRoot, std::string_view file, bool revocation);

// The bytes before a signature block; the whole input when there is none.
std::string_view UnsignedPart(std::string_view file);

}  // namespace pexo::win::emulated
