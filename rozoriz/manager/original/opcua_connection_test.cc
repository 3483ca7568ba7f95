/*
 * Exercises the connection and scalar functions through tables of literal inputs and expected
 * results, so the tables pin the ranges, the exact error texts and the hashed byte layouts. Most
 * connection tests start from one minimal record and change a field or two, which ties a changed
 * result to that field. Scalar inputs go through the JSON parser first, because the converters
 * tell a quoted number from a bare one. The tests share no state and may run in any order.
 */
#include "rozoriz/manager/original/opcua_connection.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"

namespace pexo::manager::original {
namespace {

using std::chrono::milliseconds;

// A bad literal is reported with its text and then continues as a default value; the ASSERT macros
// cannot be used here because they return void from the enclosing function.
json::Value Parsed(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Leaves the user name, password and communication unset, which is why the session key tests
// expect two empty strings at the end of the hashed array.
Connection Base() {
  Connection c;
  c.id = "plc-1";
  c.endpointUrl = "opc.tcp://10.0.0.5:4840";
  c.securityMode = "None";
  c.securityPolicy = "None";
  return c;
}

TEST(Communication, RangesAreCheckedInOrderAndNamed) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Both ends of a range are inclusive: a poll interval of 49 is refused while 50 passes, and a
  // request timeout of 60000 passes. An empty error text marks a record that must validate.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"pollIntervalMs":49})", "connection communication.pollIntervalMs is outside 50..60000"},
      {R"({"pollIntervalMs":50,"requestTimeoutMs":60000})", ""},
      {R"({"requestTimeoutMs":99})", "connection communication.requestTimeoutMs is outside 100..60000"},
      {R"({"maxNodesPerRead":0})", "connection communication.maxNodesPerRead is outside 1..4096"},
      {R"({"maxNodesPerWrite":4097})", "connection communication.maxNodesPerWrite is outside 1..4096"},
      {R"({"reconnectFailureThreshold":101})",
       "connection communication.reconnectFailureThreshold is outside 1..100"},
      {R"({"reconnectDelayMs":60001})", "connection communication.reconnectDelayMs is outside 50..60000"},
      {R"({"writeRetryCount":6})", "connection communication.writeRetryCount is outside 0..5"},
      {R"({"writeRetryDelayMs":-1})", "connection communication.writeRetryDelayMs is outside 0..2000"},
      // The first in table order wins, whatever the document's order.
      {R"({"writeRetryCount":9,"pollIntervalMs":1})", "connection communication.pollIntervalMs is outside 50..60000"},
  };
  for (const Case& c : cases) {
    Connection conn = Base();
    // Strict parsing must accept the out-of-range numbers, since the range check is a separate
    // later step.
    Result<Communication> comm = json::strictJSON<Communication>(c.json);
    ASSERT_TRUE(comm.ok()) << c.json;
    conn.communication = *comm;
    const Status st = ValidateCommunication(conn);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.error) << c.json;
  }
}

TEST(Communication, DerivedSettingsAndWriteBudget) {
  Connection c = Base();
  EXPECT_EQ(PollInterval(c), milliseconds(500));
  EXPECT_EQ(RequestTimeout(c), milliseconds(8000));
  EXPECT_EQ(ReconnectDelay(c), milliseconds(250));
  EXPECT_EQ(MaxNodesPerRead(c), 256);
  EXPECT_EQ(MaxNodesPerWrite(c), 256);
  EXPECT_EQ(ReconnectFailureThreshold(c), 3);
  // Without settings: twice the timeout plus one retry delay.
  EXPECT_EQ(WriteBudget(c, milliseconds(0)), milliseconds(16050));
  // The fallback replaces the default timeout when no request timeout is set: 2 * 2000 + 50 =
  // 4050.
  EXPECT_EQ(WriteBudget(c, milliseconds(2000)), milliseconds(4050));

  c.communication = Communication{};
  c.communication->requestTimeoutMs = 1000;
  c.communication->writeRetryCount = 2;
  c.communication->writeRetryDelayMs = 100;
  // Two retries make three attempts with two pauses between them: 3 * 1000 + 2 * 100 = 3200.
  EXPECT_EQ(WriteBudget(c, milliseconds(0)), milliseconds(3200));
  // An explicit request timeout wins, so even a much larger fallback leaves the budget unchanged.
  EXPECT_EQ(WriteBudget(c, milliseconds(90000)), milliseconds(3200));

  c.communication = Communication{};
  c.communication->writeRetryCount = 0;
  EXPECT_TRUE(ValidateCommunication(c).ok());
  // Zero retries is a valid setting, distinct from an unset one: a single attempt and no pause, so
  // the budget is the fallback itself.
  EXPECT_EQ(WriteBudget(c, milliseconds(700)), milliseconds(700));
  // Omission depends on whether the optional is set, not on its value, so a stored zero is still
  // written.
  EXPECT_EQ(CommunicationJson(*c.communication), R"({"writeRetryCount":0})");
}

TEST(SessionKey, IgnoresIdAndCredentialRefButNotTheRest) {
  Connection a = Base();
  Connection b = Base();
  b.id = "plc-2";
  b.credentialRef = "vault:plc";
  EXPECT_EQ(Key(a), Key(b));
  EXPECT_EQ(Key(a).size(), 64u);
  // The array of the five strings, hashed as compact JSON.
  EXPECT_EQ(Key(a), Sha256Hex(R"(["opc.tcp://10.0.0.5:4840","None","None","",""])"));

  Connection c = Base();
  c.password = "<&>";
  EXPECT_EQ(Key(c), Sha256Hex(R"(["opc.tcp://10.0.0.5:4840","None","None","","\u003c\u0026\u003e"])"));

  Connection d = Base();
  d.communication = Communication{};
  // A communication object that is present but empty still counts, so it must not share a session
  // with a record that has none.
  EXPECT_NE(Key(d), Key(a));
  d.communication->pollIntervalMs = 100;
  d.communication->reconnectDelayMs = 60;
  // The settings join the array as a sixth element, and as a string holding JSON rather than a
  // nested object, hence the escaped quotes.
  EXPECT_EQ(Key(d), Sha256Hex(R"(["opc.tcp://10.0.0.5:4840","None","None","","",)"
                              R"("{\"pollIntervalMs\":100,\"reconnectDelayMs\":60}"])"));
}

TEST(EndpointUrl, OnlyPlainOpcTcpWithHost) {
  // The scheme is matched without regard to case and the port may be left out. A bare "?" is
  // refused even though the query after it is empty.
  const std::pair<std::string_view, bool> cases[] = {
      {"opc.tcp://10.0.0.5:4840", true},
      {"OPC.TCP://plc.local:4840/ua/server", true},
      {"opc.tcp://[fe80::1]:4840", true},
      {"opc.tcp://plc", true},
      {"opc.tcp://user@plc:4840", false},
      {"opc.tcp://user:pw@plc:4840", false},
      {"opc.tcp://plc:4840/?x=1", false},
      {"opc.tcp://plc:4840?", false},
      {"opc.tcp://plc:4840#frag", false},
      {"opc.tcp://:4840", false},
      {"opc.tcp:///path", false},
      {"opc.tcp:plc", false},
      {"http://plc:4840", false},
      {"opc.tcp://plc:48a0", false},
      {"opc.tcp://pl c:4840", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(ValidEndpointUrl(url), ok) << url;
}

TEST(NodeId, StandardStringNotation) {
  // The namespace index must fit 16 bits and a numeric identifier 32 bits, so 65535 and 4294967295
  // pass and one more fails. A string identifier runs to the end, semicolons included.
  const std::pair<std::string_view, bool> cases[] = {
      {"i=85", true},
      {"ns=2;s=Line.Stop", true},
      {"ns=65535;i=4294967295", true},
      {"ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", true},
      {"ns=1;b=M/RbKBsRVkePCePcx24oRA==", true},
      {"s=with;semicolon", true},
      {"ns=65536;i=1", false},
      {"ns=1;i=4294967296", false},
      {"ns=;i=1", false},
      {"ns=1", false},
      {"ns=1;s=", false},
      {"i=-1", false},
      {"i=", false},
      {"g=not-a-guid", false},
      {"b=***", false},
      {"x=1", false},
      {"nsu=urn:a;i=1", false},
      {"Line.Stop", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(ValidNodeId(id), ok) << id;
}

TEST(Scalar, MatchesByDeclaredType) {
  struct Case {
    std::string_view value;
    std::string_view type;
    bool ok;
  };
  // Integers up to 32 bits must be bare JSON numbers, while the 64-bit types must be quoted. An
  // Enum is checked as an Int32, and an unknown type name matches nothing.
  const Case cases[] = {
      {"true", "Boolean", true},
      {"1", "Boolean", false},
      {"\"true\"", "Boolean", false},
      {"1", "Int32", true},
      {"\"1\"", "Int32", false},
      {"1.5", "Int32", false},
      {"2", "Enum", true},
      {"3", "Enum", true},
      {"2147483648", "Int32", false},
      {"-128", "SByte", true},
      {"-129", "SByte", false},
      {"255", "Byte", true},
      {"-1", "Byte", false},
      {"65535", "UInt16", true},
      {"65536", "UInt16", false},
      {"\"65535\"", "UInt16", false},
      {"-32768", "Int16", true},
      {"4294967295", "UInt32", true},
      {"5", "Int64", false},
      {"\"5\"", "Int64", true},
      {"\"-9223372036854775808\"", "Int64", true},
      {"\"9223372036854775808\"", "Int64", false},
      {"\"18446744073709551615\"", "UInt64", true},
      {"\"-1\"", "UInt64", false},
      {"\"+1\"", "UInt64", false},
      {"\" 1\"", "Int64", false},
      {"1e39", "Float", false},
      {"3.5", "Float", true},
      {"1e308", "Double", true},
      {"\"x\"", "String", true},
      {"1", "String", false},
      {"\"2026-12-17T03:00:00Z\"", "DateTime", true},
      {"\"2026-12-17T03:00:00.123456789+01:00\"", "DateTime", true},
      {"\"2026-12-17\"", "DateTime", false},
      {"1", "DateTime", false},
      {"1", "Int8", false},
      {"1", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScalarMatches(Parsed(c.value), c.type), c.ok) << c.value << " as " << c.type;
  }
}

TEST(Scalar, ConversionResultsAndMessages) {
  struct Case {
    std::string_view value;
    int type;
    std::string error;
  };
  // The number in parentheses is the requested type id, so 65536 as UInt16 reports 5. The bare
  // 9007199254740992 is 2^53, refused for Int64 although the type could hold it.
  const Case cases[] = {
      {"1e39", kFloat, "Float overflow"},
      {"1.5", kInt32, "integer value required"},
      {"65536", kUInt16, "value outside supported scalar range (5)"},
      {"9007199254740992", kInt64, "value outside supported scalar range (8)"},
      {"1", 14, "value outside supported scalar range (14)"},
      {"null", kDouble, "finite numeric value required"},
      {"\"NaN\"", kDouble, "finite numeric value required"},
      {"\"1e400\"", kDouble, "finite numeric value required"},
      {"1", kBoolean, "Boolean value required"},
      {"true", kString, "String value required"},
      {"\"yesterday\"", kDateTime, "valid DateTime string required"},
  };
  for (const Case& c : cases) {
    Result<Scalar> r = ConvertScalar(Parsed(c.value), c.type);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.status().text(), c.error) << c.value;
  }
  Result<Scalar> e = ConvertScalar(Parsed("3"), *ScalarTypeId("Enum"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(std::get<int32_t>(*e), 3);
  // Conversion is looser than matching: it takes a quoted number for a small integer type, which
  // ScalarMatches refuses for Int32.
  Result<Scalar> s = ConvertScalar(Parsed("\"-12\""), kSByte);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::get<int8_t>(*s), -12);
  // The magnitude is 2^53 + 1, which a double cannot hold, so this fails if the conversion ever
  // passes through floating point.
  Result<Scalar> big = ConvertScalar(Parsed("\"-9007199254740993\""), kInt64);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(std::get<int64_t>(*big), -9007199254740993LL);
  Result<Scalar> f = ConvertScalar(Parsed("0.25"), kFloat);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<float>(*f), 0.25f);
}

}  // namespace
}  // namespace pexo::manager::original
