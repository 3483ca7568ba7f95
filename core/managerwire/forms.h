// Text forms shared by every record of the wire package. Each test matches
// the whole text (no trailing line end).
#pragma once

#include <cstddef>
#include <string_view>

namespace pexo::managerwire {

// An ASCII letter or digit, then at most 200 letters, digits, "_", "." or "-".
bool Identifier(std::string_view s);
// Exactly 64 lower-case hex digits.
bool Digest(std::string_view s);
// One of the accepted UUID text forms.
bool Uuid(std::string_view s);
// A lower-case letter, then at most 79 lower-case letters, digits or "-".
bool FeatureWord(std::string_view s);
// linux-(amd64|arm64|arm) or windows-(amd64|arm64).
bool Platform(std::string_view s);
// Three dot-separated decimal numbers.
bool Version(std::string_view s);
// (web|native|both)-<platform>.
bool Target(std::string_view s);
// Valid UTF-8, at most 200 code points, no NUL, CR or LF; empty is valid.
bool ProjectDisplayNameValid(std::string_view s);
// The runtime catalog's display-text test.
bool CatalogText(std::string_view s, size_t maxChars, bool required);
// Whether `s` holds any of NUL, CR or LF.
bool HasNulOrLineEnd(std::string_view s);

}  // namespace pexo::managerwire
