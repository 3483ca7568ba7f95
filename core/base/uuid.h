// UUIDs: parsing of the accepted text forms, canonical text and random v4.
//
// Accepted text forms (no version or variant is checked):
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx          (36, either letter case)
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}        (38)
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (45, prefix in any case)
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx              (32 hex digits)
// The canonical text is the 36-character lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses one of the accepted text forms.
  static Result<Uuid> Parse(std::string_view text);
  // A random version-4 UUID from the system's secure generator.
  static Result<Uuid> NewRandom();

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsNil() const;
  // Canonical lower-case text with hyphens.
  std::string ToString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Whether `text` is one of the accepted UUID text forms.
bool IsUuid(std::string_view text);
// The canonical text of a UUID given in any accepted form.
Result<std::string> CanonicalUuid(std::string_view text);
// A new random v4 UUID in canonical text.
Result<std::string> NewUuidString();

}  // namespace pexo
