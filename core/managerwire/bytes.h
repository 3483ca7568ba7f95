// A byte string written in JSON as standard Base64 text with padding.
#pragma once

#include <string>

#include "core/json/json.h"

namespace pexo::managerwire {

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

}  // namespace pexo::managerwire

namespace pexo::json {

template <>
struct Codec<managerwire::Bytes> {
  // null leaves no bytes; anything but a Base64 string is refused.
  static Status Decode(const Value& v, managerwire::Bytes& out, DecodeState& st);
  static void Encode(Writer& w, const managerwire::Bytes& in);
  static bool Empty(const managerwire::Bytes& in) { return in.data.empty(); }
};

}  // namespace pexo::json
