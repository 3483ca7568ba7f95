/*
 * Pins down the request's validation rules, the strictness of its decoder and the exact bytes
 * behind its digest. The tests start from a valid sample request and change it, so a refusal can
 * be traced to the change. Validation cases go through both Validate and an encode and decode
 * round trip, which must agree. The digest test compares against JSON written out by hand, so a
 * change in member order, omission or escaping shows up there.
 */
#include "rozoriz/manager/provision/provision_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/sha256.h"
#include "core/remoteweb/setup.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/provision.h"

namespace pexo::manager::provision {
namespace {

using testing::SampleProvisionRequest;

// Skips Validate, so requests that break a rule can be encoded as well.
std::string Encode(const WindowsProvisionRequest& r) { return json::EncodeCompact(r).value(); }

// Covers both sides of several limits, such as ports 1023 and 1024 or secrets of 4096 and 4097
// bytes. Some cases break two rules at once to show which one is judged first.
TEST(ProvisionRequestTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(WindowsProvisionRequest&)> change;
    std::string_view want;  // empty: accepted
  };
  // Exactly the minimum length. Adding a newline or NUL gives 33 bytes, still within the limits,
  // so that character alone causes the refusal.
  const std::string secret32(32, 's');
  // An entry changes one thing unless it tests a pair or the order. "secrets before keys" has no
  // keys and a short secret, and must report the secret. "native [30]" comes with a SID so that
  // the pairing rule cannot be the cause. Both one-sided pairs, a protocol without a SID and a SID
  // without a protocol, must give the renderer error.
  const Case cases[] = {
      {"sample", [](auto&) {}, ""},
      {"format 2", [](auto& r) { r.formatVersion = 2; }, kProvisionIdentity},
      {"project pattern", [](auto& r) { r.projectId = "-plant"; }, kProvisionIdentity},
      {"empty profile", [](auto& r) { r.profileId = ""; }, kProvisionIdentity},
      {"port 1023", [](auto& r) { r.port = 1023; }, kProvisionIdentity},
      {"port 65536", [](auto& r) { r.port = 65536; }, kProvisionIdentity},
      {"port 1024", [](auto& r) { r.port = 1024; }, ""},
      {"port 65535", [](auto& r) { r.port = 65535; }, ""},
      {"auth secret 31 bytes", [](auto& r) { r.authSecret = std::string(31, 'a'); }, kProvisionSecrets},
      {"auth secret 4097 bytes", [](auto& r) { r.authSecret = std::string(4097, 'a'); }, kProvisionSecrets},
      {"auth secret 4096 bytes", [](auto& r) { r.authSecret = std::string(4096, 'a'); }, ""},
      {"passphrase trailing newline", [&](auto& r) { r.backupPassphrase = secret32 + "\n"; }, kProvisionSecrets},
      {"passphrase NUL", [&](auto& r) { r.backupPassphrase = secret32 + std::string(1, '\0'); }, kProvisionSecrets},
      {"no keys", [](auto& r) { r.trustedKeys.clear(); }, kProvisionEnrollment},
      {"33 keys",
       [](auto& r) {
         const std::string pem = r.trustedKeys.begin()->second;
         // Adds k0 to k32 beside the keys the sample already has, which exceeds the limit of 32.
         // They share one valid PEM, so the count is what gets refused.
         for (int i = 0; i < 33; ++i) r.trustedKeys["k" + std::to_string(i)] = pem;
       },
       kProvisionEnrollment},
      {"17 protocols", [](auto& r) { r.backendProtocols.assign(17, "p"); }, kProvisionEnrollment},
      {"secrets before keys", [](auto& r) { r.trustedKeys.clear(), r.authSecret = "x"; }, kProvisionSecrets},
      {"key name", [](auto& r) { r.trustedKeys["bad name"] = r.trustedKeys.begin()->second; }, kProvisionKeyName},
      {"key not PEM", [](auto& r) { r.trustedKeys.begin()->second = "key"; }, kProvisionKeyValue},
      {"text before the key", [](auto& r) { r.trustedKeys.begin()->second.insert(0, "note\n"); }, kProvisionKeyValue},
      {"two key blocks", [](auto& r) { r.trustedKeys.begin()->second += r.trustedKeys.begin()->second; },
       kProvisionKeyValue},
      {"white space around the key",
       [](auto& r) { r.trustedKeys.begin()->second = "\n" + r.trustedKeys.begin()->second + " \n\n"; }, ""},
      {"empty protocol", [](auto& r) { r.backendProtocols = {""}; }, kProvisionProtocol},
      {"65-byte protocol", [](auto& r) { r.backendProtocols = {std::string(65, 'p')}; }, kProvisionProtocol},
      {"protocol with CR", [](auto& r) { r.backendProtocols = {"a\rb"}; }, kProvisionProtocol},
      {"native [31] with SID", [](auto& r) { r.nativeProtocols = {31}, r.rendererSid = "S-1-5-21-1-2-3-1001"; }, ""},
      {"native [31] without SID", [](auto& r) { r.nativeProtocols = {31}; }, kProvisionRenderer},
      {"SID without native", [](auto& r) { r.rendererSid = "S-1-5-18"; }, kProvisionRenderer},
      {"native [31, 31]", [](auto& r) { r.nativeProtocols = {31, 31}, r.rendererSid = "S-1-5-18"; },
       kProvisionNative},
      {"native [30]", [](auto& r) { r.nativeProtocols = {30}, r.rendererSid = "S-1-5-18"; }, kProvisionNative},
      {"SID leading zero", [](auto& r) { r.nativeProtocols = {31}, r.rendererSid = "S-1-05-18"; },
       kProvisionRenderer},
      {"SID one number", [](auto& r) { r.nativeProtocols = {31}, r.rendererSid = "S-1-5"; }, kProvisionRenderer},
      {"SID trailing dash", [](auto& r) { r.nativeProtocols = {31}, r.rendererSid = "S-1-5-18-"; },
       kProvisionRenderer},
      {"remote Web on another port",
       [](auto& r) { r.remoteWeb = remoteweb::Setup{1, "192.0.2.10:8443", {"https://192.0.2.10:8443"}}; }, ""},
      {"remote Web on the control port",
       [](auto& r) {
         // 8443 is itself an allowed control port, so the identity rule passes and the clash is
         // reached. The IPv6 listener also checks that the port is taken after the last colon.
         r.port = 8443;
         r.remoteWeb = remoteweb::Setup{1, "[2001:db8::1]:8443", {"https://[2001:db8::1]:8443"}};
       },
       kProvisionPortsDistinct},
      {"remote Web setup refused", [](auto& r) { r.remoteWeb = remoteweb::Setup{2, "x", {}}; },
       remoteweb::kSchemaRequired},
      {"MySQL refused", [](auto& r) { r.mysql = MySQLProvision{"bad", "mysql://admin@db/x"}; }, state::kMySQLURL},
      {"MySQL admin refused", [](auto& r) { r.mysql = MySQLProvision{"mysql://rozoriz@db/x", "bad"}; },
       state::kMySQLAdmin},
      {"MySQL one account", [](auto& r) { r.mysql = MySQLProvision{"mysql://admin@db/x", "mysql://admin@db/x"}; },
       state::kMySQLDistinct},
      {"MySQL", [](auto& r) { r.mysql = MySQLProvision{"mysql://rozoriz@db/x", "mysql://admin@db/x"}; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so that no change carries over to the next.
    WindowsProvisionRequest r = SampleProvisionRequest();
    c.change(r);
    // An accepted request gives an empty text, which is why "" stands for success in the table.
    EXPECT_EQ(r.Validate().text(), c.want) << c.name;
    // The decoder gives the same answer for the encoded request.
    Result<WindowsProvisionRequest> decoded = DecodeWindowsProvisionRequest(Encode(r));
    // Also shows that the encoder keeps the faulty values, such as the NUL or the SID without a
    // protocol; if they were lost on the way, the decoder would accept the request or give another
    // error.
    EXPECT_EQ(decoded.status().text(), c.want) << c.name;
  }
}

TEST(ProvisionRequestTest, StrictBoundedBytes) {
  const std::string text = Encode(SampleProvisionRequest());
  // Padding with white space up to the bound is still one strict value.
  const std::string full = text + std::string(kProvisionRequestLimit - text.size(), ' ');
  // The text and its padding add up to exactly 1048576 bytes, the largest accepted size.
  EXPECT_TRUE(DecodeWindowsProvisionRequest(full).ok());
  // Lets a case put another member in front of the valid ones: "{\"port\":1," and this text form
  // an object that names port twice.
  const std::string body = text.substr(1);  // after "{"
  // In order: one byte over the limit, no input, an array instead of an object, a second value
  // after the first, an unknown member, a repeated member, and a string where formatVersion needs
  // a number.
  for (const std::string& bad : std::vector<std::string>{
           full + " ", "", "[]", text + "{}", "{\"extra\":1," + body,
           "{\"port\":1," + body,  // a repeated member
           "{\"formatVersion\":\"1\"" + text.substr(text.find(','))}) {
    // The text must be the decoder's own error and not one from Validate, which shows that these
    // inputs fail before the rules are applied.
    EXPECT_EQ(DecodeWindowsProvisionRequest(bad).status().text(), kProvisionRequestStrict)
        << bad.substr(0, 80);
  }
}

TEST(ProvisionRequestTest, DigestOfTheDecodedRequest) {
  WindowsProvisionRequest r = SampleProvisionRequest();
  const std::string& pem = r.trustedKeys.begin()->second;
  std::string escaped;
  // The PEM has line breaks, which a JSON string must carry as a backslash and n. The expected
  // text is built without the encoder under test, so the escaping is done by hand.
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // Members in declared order, empty optional members left out, no space.
  const std::string compact = R"({"formatVersion":1,"projectId":"plant-1","profileId":"line-a","port":18091,)"
                              R"("trustedKeys":{"company":")" + escaped +
                              R"("},"backendProtocols":["1"],"authSecret":")" + r.authSecret +
                              R"(","backupPassphrase":")" + r.backupPassphrase + R"("})";
  // The optional members are unset in the sample and must be absent from the hashed text, not
  // written as empty values or false.
  EXPECT_EQ(windowsProvisionRequestDigest(r), Sha256Hex(compact));

  // Other spelling, same request: white space and member order do not count.
  const std::string reordered = "{\n  \"backupPassphrase\": \"" + r.backupPassphrase + "\",\n  \"authSecret\": \"" +
                                r.authSecret + "\", " + compact.substr(1, compact.find(",\"authSecret\"") - 1) + "}";
  // The text puts the two secrets first and reuses the compact text from after its opening brace
  // up to the comma before authSecret. The same members are thus present once each, in another
  // order and with extra white space.
  Result<WindowsProvisionRequest> again = DecodeWindowsProvisionRequest(reordered);
  ASSERT_TRUE(again.ok()) << again.status().text();
  // Equal because the digest is taken over the request encoded anew, not over the bytes that were
  // received.
  EXPECT_EQ(windowsProvisionRequestDigest(*again), windowsProvisionRequestDigest(r));

  // Host control, written or not, changes the digest; characters HTML treats
  // specially are escaped.
  r.hostControl = true;
  r.backendProtocols = {"<a&b>"};
  const std::string text = Encode(r);
  EXPECT_NE(text.find(R"("backendProtocols":["\u003ca\u0026b\u003e"])"), std::string::npos) << text;
  // The closing brace in the pattern shows that hostControl is the last member written, since
  // mysql is unset.
  EXPECT_NE(text.find(R"(,"hostControl":true})"), std::string::npos) << text;
  // Ties the digest to the escaped text: the hash covers the encoder's output as it stands, not
  // the characters it represents.
  EXPECT_EQ(windowsProvisionRequestDigest(r), Sha256Hex(text));
}

}  // namespace
}  // namespace pexo::manager::provision
