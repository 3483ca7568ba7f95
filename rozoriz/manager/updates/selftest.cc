/*
 * Reads the first JSON value of a candidate's output, requires an object, and only after decoding
 * it refuses trailing text other than white space.
 */
#include "rozoriz/manager/updates/selftest.h"

namespace pexo::manager::updates {

Result<SelfTestReport> decodeSelfTestReport(std::string_view bytes) {
  size_t end = 0;
  PEXO_ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(bytes, &end));
  if (!v.is_object()) return Error("self-test report must be an object");
  SelfTestReport r;
  PEXO_RETURN_IF_ERROR(json::DecodeValue(v, r));
  if (!json::detail::OnlySpace(bytes.substr(end))) return json::TrailingContent();
  return r;
}

}  // namespace pexo::manager::updates
