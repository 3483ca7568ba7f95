/*
 * Turns Base64 JSON text into raw bytes and back; a refused value leaves the target as it was,
 * since the bytes are moved in only after both checks pass.
 */
#include "core/managerwire/bytes.h"

#include "core/managerwire/pem.h"

namespace pexo::json {

Status Codec<managerwire::Bytes>::Decode(const Value& v, managerwire::Bytes& out, DecodeState& st) {
  if (v.is_null()) {
    out.data.clear();
    return Status();
  }
  if (!v.is_string()) return st.TypeError(v, "[]byte");
  auto bytes = managerwire::DecodeBase64(v.text());
  if (!bytes) return st.Wrap(Error("illegal base64 data"));
  out.data = std::move(*bytes);
  return Status();
}

void Codec<managerwire::Bytes>::Encode(Writer& w, const managerwire::Bytes& in) {
  w.String(managerwire::EncodeBase64(in.data));
}

}  // namespace pexo::json
