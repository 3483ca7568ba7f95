/*
 * Tests the initialization request's rules, the decoding of its answer and the confirmation of one
 * by the other. Valid fixtures are altered one property at a time, and the exact error text shows
 * which rule refused them. Answer produces the JSON that the decoding tests vary in its gates, and
 * the confirmation tests start from a decoded copy of it. The two stages are kept apart on
 * purpose: a gate set to true decodes successfully and is refused only by Validate.
 */
#include "core/managerwire/initialization.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// Starts from the valid initialize request so the release, build and manifest stay the same, then
// clears everything a status request may not carry.
ManagerInitialization StatusRequest() {
  ManagerInitialization m = InitializeRequest();
  m.action = "status";
  m.confirmed = false;
  m.administrator.reset();
  m.panelName = "";
  return m;
}

// Confirms both valid forms first, so each refusal below can be put down to its single change.
TEST(ManagerInitialization, Refusals) {
  EXPECT_TRUE(InitializeRequest().Validate().ok());
  EXPECT_TRUE(StatusRequest().Validate().ok());
  // 32 characters outside the BMP are 64 UTF-16 code units: the limit.
  ManagerInitialization wide = InitializeRequest();
  // The 32 symbols take 128 bytes, so this also shows that the limit of 64 is not counted in
  // bytes.
  wide.administrator->password.clear();
  for (int i = 0; i < 32; ++i) wide.administrator->password += "\xF0\x9F\x94\x92";
  EXPECT_TRUE(wide.Validate().ok());

  // One message covers every account field, so a bad name or email is reported with the password
  // wording too.
  const std::string bad_admin = "invalid initial administrator; explicit password of 12 to 64 characters required";
  const std::string need_all = "explicit first Rozoriz account, panel and confirmation required";
  // Each row builds its own request, so no change carries over. The rows expecting need_all fail
  // before the account's fields are looked at, and those expecting bad_admin have passed that
  // stage.
  const struct {
    const char* name;
    std::function<ManagerInitialization()> make;
    std::string message;
  } cases[] = {
      {"upper-case manifest", [] { auto m = InitializeRequest(); m.manifestSha256 = std::string(64, 'A'); return m; },
       "exact staged Rozoriz initialization identity required"},
      {"status confirmed", [] { auto m = StatusRequest(); m.confirmed = true; return m; },
       "initialization status must not contain credentials or consent"},
      {"status with panel", [] { auto m = StatusRequest(); m.panelName = "P"; return m; },
       "initialization status must not contain credentials or consent"},
      {"status with account", [] { auto m = StatusRequest(); m.administrator.emplace(); return m; },
       "initialization status must not contain credentials or consent"},
      {"other action", [] { auto m = InitializeRequest(); m.action = "Initialize"; return m; }, need_all},
      {"unconfirmed", [] { auto m = InitializeRequest(); m.confirmed = false; return m; }, need_all},
      {"no account", [] { auto m = InitializeRequest(); m.administrator.reset(); return m; }, need_all},
      {"blank panel", [] { auto m = InitializeRequest(); m.panelName = "   "; return m; }, need_all},
      {"panel of 121", [] { auto m = InitializeRequest(); m.panelName = std::string(121, 'p'); return m; }, need_all},
      {"password of 11", [] { auto m = InitializeRequest(); m.administrator->password = "elevenchars"; return m; },
       bad_admin},
      {"password of 80 code units",
       [] {
         // Forty symbols clear the minimum of 12 characters, but at two units each they make 80
         // UTF-16 units, above 64.
         auto m = InitializeRequest();
         m.administrator->password.clear();
         for (int i = 0; i < 40; ++i) m.administrator->password += "\xF0\x9F\x94\x92";
         return m;
       },
       bad_admin},
      {"password with line feed",
       [] { auto m = InitializeRequest(); m.administrator->password = "correct\nhorse"; return m; }, bad_admin},
      {"blank name", [] { auto m = InitializeRequest(); m.administrator->name = " "; return m; }, bad_admin},
      {"email of 65", [] { auto m = InitializeRequest(); m.administrator->email = std::string(65, 'e'); return m; },
       bad_admin},
  };
  for (const auto& c : cases) {
    // Names the failing row, since many rows share the same expected message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().Validate().text(), c.message);
  }
  ManagerInitialization twelve = InitializeRequest();
  // Exactly 12 characters including the space: the shortest accepted length, against the row of 11
  // above.
  twelve.administrator->password = "twelve chars";
  EXPECT_TRUE(twelve.Validate().ok());
}

// The gates text is pasted in just before "result", so a non-empty value must end with a comma; an
// empty one still gives valid JSON. The members "future" and "extra" are unknown on purpose, one
// nested and one at the top level.
std::string Answer(std::string_view gates, std::string_view state = "initialized") {
  return R"({"feature":"rozoriz-initialization-v1","releaseName":"build-7-0123456789abcdef","buildId":"build-7",)"
         R"("manifestSha256":")" + kDigestA + R"(","state":")" + std::string(state) +
         R"(","storageProvider":"sqlite",)" + std::string(gates) +
         R"("result":{"userId":1,"groupId":2,"initialized":true,"panelId":"panel-1","future":true},"extra":1})";
}

TEST(InitializationStatus, DecodingDemandsLiteralGates) {
  InitializationStatus s;
  // Asserted rather than expected, because the next line reads through the optional result.
  ASSERT_TRUE(json::strictJSON(Answer(R"("servicesStarted":false,"plcContacted":false,)"), s).ok());
  EXPECT_EQ(s.result->panelId, "panel-1");  // unknown members ignored at every depth
  EXPECT_TRUE(s.Validate(InitializeRequest()).ok());

  // The variants are one gate missing, null, a quoted "false", the number 0 and both gates
  // missing. None is a JSON boolean, so none may be taken as false.
  for (const char* gates : {R"("servicesStarted":false,)", R"("servicesStarted":null,"plcContacted":false,)",
                            R"("servicesStarted":"false","plcContacted":false,)",
                            R"("servicesStarted":0,"plcContacted":false,)", ""}) {
    SCOPED_TRACE(gates);
    InitializationStatus target;
    // A marker that differs from the "initialized" in the JSON, so a partial write to the target
    // would be noticed.
    target.state = "kept";
    Status st = json::strictJSON(Answer(gates), target);
    EXPECT_EQ(st.text(), "explicit initialization service and PLC gates required");
    EXPECT_EQ(target.state, "kept");  // left as it was
  }
  // A wrongly typed member is an ordinary decoding error, and nothing changes.
  InitializationStatus target;
  // Both gates are proper literals here, so the failure comes from the number given for state.
  EXPECT_FALSE(json::strictJSON(R"({"state":7,"servicesStarted":false,"plcContacted":false})", target).ok());
  EXPECT_EQ(target.state, "");

  // A literal true decodes; the answer is then not confirmed.
  InitializationStatus started;
  // Decoding records what the answer says; judging it is left to Validate, which refuses a started
  // service.
  ASSERT_TRUE(json::strictJSON(Answer(R"("servicesStarted":true,"plcContacted":false,)"), started).ok());
  EXPECT_EQ(started.Validate(InitializeRequest()).text(), "first Rozoriz initialization response was not confirmed");
}

TEST(InitializationStatus, ConfirmationRules) {
  InitializationStatus base;
  // Uses the real decoder to obtain an answer that confirms the request, which the rows below then
  // spoil.
  ASSERT_TRUE(json::strictJSON(Answer(R"("servicesStarted":false,"plcContacted":false,)"), base).ok());
  const std::string not_confirmed = "first Rozoriz initialization response was not confirmed";
  const std::string inspect = "initial Rozoriz account/panel result was not confirmed; inspect before retry";
  // The two messages mark the two stages. A wrong identity, gate, provider or unknown state stops
  // at the first, while a "nonempty" state or a faulty result reaches the second. The panel id of
  // 37 characters is one over the limit.
  const struct {
    std::function<void(InitializationStatus&)> change;
    std::string message;
  } cases[] = {
      {[](auto& s) { s.buildId = "build-8"; }, not_confirmed},
      {[](auto& s) { s.plcContacted = true; }, not_confirmed},
      {[](auto& s) { s.storageProvider = "postgres"; }, not_confirmed},
      {[](auto& s) { s.state = "ready"; }, not_confirmed},
      {[](auto& s) { s.state = "nonempty"; }, inspect},
      {[](auto& s) { s.result.reset(); }, inspect},
      {[](auto& s) { s.result->userId = 0; }, inspect},
      {[](auto& s) { s.result->initialized = false; }, inspect},
      {[](auto& s) { s.result->panelId = std::string(37, 'p'); }, inspect},
  };
  for (const auto& c : cases) {
    // Works on a copy, so base remains valid for later rows and for the check after the loop.
    InitializationStatus s = base;
    c.change(s);
    EXPECT_EQ(s.Validate(InitializeRequest()).text(), c.message);
  }
  // A "nonempty" answer confirms a status request.
  InitializationStatus nonempty = base;
  nonempty.state = "nonempty";
  // Removing the result shows that a status request does not depend on it.
  nonempty.result.reset();
  EXPECT_TRUE(nonempty.Validate(StatusRequest()).ok());
  // Both gates are always written.
  EXPECT_NE(json::EncodeCompact(nonempty)->find(R"("servicesStarted":false,"plcContacted":false)"), std::string::npos);
}

}  // namespace
}  // namespace pexo::managerwire
