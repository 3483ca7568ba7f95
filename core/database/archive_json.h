// Text forms shared by the archive lines and the table fingerprints: JSON
// strings with the escapes the archive fixes, shortest float text, base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::database {

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t, other controls as
// \u00xx, "<" ">" "&" U+2028 U+2029 as \u escapes, each byte that is not
// part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// The shortest decimal text that reads back to `v`; exponent form (at least
// two exponent digits) when the decimal exponent is below -4 or at least 6.
std::string FormatFloatShortest(double v);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64; the error names the offset of the first bad byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace pexo::database
