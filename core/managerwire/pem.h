// PEM blocks, Base64 and public-key checks used by the wire records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/sha256.h"
#include "core/base/status.h"

namespace pexo::managerwire {

struct PemBlock {
  std::string type;
  std::string bytes;      // decoded body
  bool headers = false;   // "Name: value" lines before the body
  std::string_view rest;  // what follows the line that ends the block
};

// The first well-formed PEM block of `data`; text before its opening line is
// skipped.
std::optional<PemBlock> DecodePem(std::string_view data);

// Standard Base64 with padding; CR and LF in the input are ignored.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// Parses DER SubjectPublicKeyInfo bytes of any known algorithm.
Status CheckSubjectPublicKeyInfo(std::string_view der);
// Whether DER SubjectPublicKeyInfo bytes hold an Ed25519 key.
bool IsEd25519SubjectPublicKeyInfo(std::string_view der);


}  // namespace pexo::managerwire
