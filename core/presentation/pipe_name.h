// The name of the native Rozoriz's pipe, derived from its namespace directory.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::presentation {

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\PexoTechnology.PexoRozoriz.Native.";
inline constexpr std::string_view kNonCanonicalNamespace = "canonical local Windows native namespace required";

// "\\.\pipe\PexoTechnology.PexoRozoriz.Native." and 32 hex digits of the
// SHA-256 of the lower-cased directory. The backend derives the same name on
// its own, so the rule must not change.
Result<std::string> WindowsPipeName(std::string_view directory);

// Unicode simple lower case of UTF-8 text (ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic, Armenian and fullwidth Latin); other runes and invalid
// bytes are kept.
std::string LowerUnicode(std::string_view text);

}  // namespace pexo::presentation
