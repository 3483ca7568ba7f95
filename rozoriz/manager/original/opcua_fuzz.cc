// Arbitrary bytes through the OPC UA readers: node ids, endpoint URLs, OFF
// values against every scalar type, certificate chains and client keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rozoriz/manager/original/opcua_connection.h"
#include "rozoriz/manager/state/opcua_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)original::ValidNodeId(bytes);
  (void)original::ValidEndpointUrl(bytes);
  if (auto v = pexo::json::Parse(bytes); v.ok()) {
    for (std::string_view type : {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64",
                                  "UInt64", "Float", "Double", "String", "DateTime", "Enum"}) {
      (void)original::ScalarMatches(*v, type);
    }
    (void)original::ConvertScalar(*v, 0);
  }
  // The first half as the chain, the rest as the key.
  (void)state::certificateChain(bytes);
  (void)state::checkClientIdentity(bytes.substr(0, size / 2), bytes.substr(size / 2));
  return 0;
}
