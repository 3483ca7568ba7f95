// Standard Base64 (RFC 4648 alphabet, '=' padding).
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo {

struct Base64Rules {
  // '\r' and '\n' anywhere in the text are ignored.
  bool skip_line_breaks = true;
  // The bits that padding drops must be zero.
  bool canonical = true;
};

std::string Base64Encode(std::string_view bytes);

// Padding is required. Errors read "illegal base64 data at input byte N",
// N being the offset in `text` of the first byte that cannot stand (the
// length of `text` when it ends inside a quantum).
Result<std::string> Base64Decode(std::string_view text, Base64Rules rules = {});

}  // namespace pexo
