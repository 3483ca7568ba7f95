// The OPC UA client identity a state backup may carry: client.der (an X.509
// certificate in DER) and client-key.pem (its private key) in one directory.
#pragma once

#include <string_view>

#include "core/base/status.h"

namespace pexo::manager::state {

inline constexpr std::string_view kIncompleteOPCUA = "incomplete OPC UA client identity in state archive";
inline constexpr std::string_view kInvalidOPCUA = "invalid OPC UA client identity in state archive";

// False when neither file exists (nor the directory); true when both exist
// and the key belongs to the certificate. One without the other, a link or
// an unreadable file: kIncompleteOPCUA; a certificate or key that does not
// parse or match: kInvalidOPCUA.
Result<bool> VerifyClientIdentity(std::string_view pkiDir);

}  // namespace pexo::manager::state
