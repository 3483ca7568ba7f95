// The OPC UA client identity a state backup may carry: client.der (the
// certificate chain, DER or PEM) and client-key.pem (its RSA private key) in
// one directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::manager::state {

inline constexpr std::string_view kIncompleteOPCUA = "incomplete OPC UA client identity in state archive";
inline constexpr std::string_view kPKIPathNotNormal = "absolute normalized OPC UA PKI path required";
inline constexpr std::string_view kPKISymlink = "symlink in OPC UA PKI path";
inline constexpr std::string_view kPKINotRegular = "bounded regular OPC UA PKI file required";
inline constexpr std::string_view kPKIChanged = "OPC UA PKI file changed while opening";
inline constexpr std::string_view kPKITooLarge = "OPC UA PKI file exceeds size limit";
inline constexpr std::string_view kPKIBadPem = "invalid OPC UA PEM certificate chain";
inline constexpr std::string_view kPKIBadChain = "invalid bounded OPC UA certificate chain";
inline constexpr std::string_view kPKIBadKeyBlock = "invalid OPC UA client private key";
inline constexpr std::string_view kPKIBadKey = "valid RSA OPC UA client private key required";
inline constexpr std::string_view kPKIMismatch = "OPC UA client certificate identity/validity/key mismatch";
inline constexpr std::string_view kPKINoClientAuth = "OPC UA client certificate does not permit client authentication";

inline constexpr size_t kMaxPKIFile = 1 << 20;
inline constexpr size_t kMaxPKIChain = 16;

// False when neither file exists (nor the directory); true when both exist
// and form a valid client identity. One without the other, a link, a shared
// or unreadable file: kIncompleteOPCUA; otherwise the identity check's error.
Result<bool> VerifyClientIdentity(std::string_view pkiDir);

// The DER certificates of a chain given as DER or as PEM blocks; the first
// is the leaf.
Result<std::vector<std::string>> certificateChain(std::string_view data);

// The identity check of a certificate chain and its private key.
Status checkClientIdentity(std::string_view chain, std::string_view keyPem);

}  // namespace pexo::manager::state
