// The OPC UA connection record of an earlier installation: its communication
// settings, the key of the client session it stands for, and the scalar
// values its held commands carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/rfc3339.h"

namespace pexo::manager::original {

struct Communication {
  std::optional<int64_t> pollIntervalMs;
  std::optional<int64_t> requestTimeoutMs;
  std::optional<int64_t> maxNodesPerRead;
  std::optional<int64_t> maxNodesPerWrite;
  std::optional<int64_t> reconnectFailureThreshold;
  std::optional<int64_t> reconnectDelayMs;
  std::optional<int64_t> writeRetryCount;
  std::optional<int64_t> writeRetryDelayMs;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("pollIntervalMs", &Communication::pollIntervalMs, json::kOmitEmpty),
      json::Field("requestTimeoutMs", &Communication::requestTimeoutMs, json::kOmitEmpty),
      json::Field("maxNodesPerRead", &Communication::maxNodesPerRead, json::kOmitEmpty),
      json::Field("maxNodesPerWrite", &Communication::maxNodesPerWrite, json::kOmitEmpty),
      json::Field("reconnectFailureThreshold", &Communication::reconnectFailureThreshold, json::kOmitEmpty),
      json::Field("reconnectDelayMs", &Communication::reconnectDelayMs, json::kOmitEmpty),
      json::Field("writeRetryCount", &Communication::writeRetryCount, json::kOmitEmpty),
      json::Field("writeRetryDelayMs", &Communication::writeRetryDelayMs, json::kOmitEmpty));
};

struct Connection {
  std::string id;
  std::string endpointUrl;
  std::string securityMode;
  std::string securityPolicy;
  std::string username;
  std::string password;
  std::string credentialRef;
  std::optional<Communication> communication;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("id", &Connection::id),
      json::Field("endpointUrl", &Connection::endpointUrl),
      json::Field("securityMode", &Connection::securityMode),
      json::Field("securityPolicy", &Connection::securityPolicy),
      json::Field("username", &Connection::username),
      json::Field("password", &Connection::password),
      json::Field("credentialRef", &Connection::credentialRef, json::kOmitEmpty),
      json::Field("communication", &Connection::communication, json::kOmitEmpty));
};

// "connection communication.<key> is outside <min>..<max>" for the first
// value out of its range.
Status ValidateCommunication(const Connection& c);

std::chrono::milliseconds PollInterval(const Connection& c);
std::chrono::milliseconds RequestTimeout(const Connection& c);
std::chrono::milliseconds ReconnectDelay(const Connection& c);
int64_t MaxNodesPerRead(const Connection& c);
int64_t MaxNodesPerWrite(const Connection& c);
int64_t ReconnectFailureThreshold(const Connection& c);
// The longest one write may take with its retries.
std::chrono::milliseconds WriteBudget(const Connection& c, std::chrono::milliseconds fallback);

// Compact JSON of the communication object, the members in declared order.
std::string CommunicationJson(const Communication& c);
// Writes a connection as the catalog digest lays it out.
void WriteConnection(json::Writer& w, const Connection& c);

// The session key: connections that differ only in `id` and `credentialRef`
// share it.
std::string Key(const Connection& c);

// An "opc.tcp" URL with a host and no user information, query or fragment.
bool ValidEndpointUrl(std::string_view url);
// A NodeId in the standard string notation ("ns=2;s=Line.Stop", "i=85").
bool ValidNodeId(std::string_view text);

// OPC UA built-in type ids.
inline constexpr int kBoolean = 1, kSByte = 2, kByte = 3, kInt16 = 4, kUInt16 = 5, kInt32 = 6, kUInt32 = 7,
                     kInt64 = 8, kUInt64 = 9, kFloat = 10, kDouble = 11, kString = 12, kDateTime = 13;

using Scalar = std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
                            double, std::string, managerwire::Timestamp>;

// The built-in type id of a scalar type name ("Enum" is Int32); none for any
// other name.
std::optional<int> ScalarTypeId(std::string_view name);

// `value` is a decoded JSON value with numbers kept as their text.
Result<Scalar> ConvertScalar(const json::Value& value, int typeId);
bool ScalarMatches(const json::Value& value, std::string_view typeName);

}  // namespace pexo::manager::original
