// Ed25519 signing keys of project packages: PEM/SPKI parsing, pure Ed25519
// verification, and the hexadecimal SHA-256 used for manifest digests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::manager::format {

using Ed25519PublicKey = std::array<uint8_t, 32>;

inline constexpr size_t kEd25519SignatureSize = 64;

// Parses the first PEM block of `pem` (text before it is ignored; only white
// space may follow it). The block must be a "PUBLIC KEY" holding an X.509
// SubjectPublicKeyInfo of an Ed25519 key.
Result<Ed25519PublicKey> publicKey(std::string_view pem);

// Pure Ed25519 (no pre-hash, no context) over the exact bytes of `message`.
// False for a signature that is not 64 bytes.
bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string manifestDigest(std::string_view bytes);

}  // namespace pexo::manager::format
