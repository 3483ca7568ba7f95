/*
 * Pins down what the control pipe accepts, how its records are written, and what the command table
 * promises. Requests are mostly built as JSON text and go through the real decoder before
 * validControl judges them, so the two stages are tested apart. Other tests walk the table itself,
 * which means a new row is covered as soon as it exists. The encoding tests compare exact text,
 * because the request digest is taken over that text and a change of member order or escaping
 * would change it.
 */
#include "rozoriz/manager/control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/base/sha256.h"
#include "rozoriz/manager/control/commands.h"

namespace pexo::control {
namespace {

const std::string kId = "0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
// Has the shape of a SHA-256 in hex, 64 lower-case digits, but is the hash of nothing; these tests
// check form only.
const std::string kDigest(64, 'a');

// One request from the members after "requestId".
std::string Request(const std::string& id, const std::string& rest) {
  // `rest` is pasted in unchecked and the closing brace is added after it. A test can therefore
  // write broken text on purpose: a rest ending in "} {" yields two JSON values in a row.
  return R"({"requestId":")" + id + R"(",)" + rest + "}";
}

// A refusal here must come from validControl: the decoder has to accept all of the texts first,
// including the ones marked false.
TEST(ControlRequestTest, ShapeOfEachCommand) {
  // The package name carries the same digest as the sha256 member, so the payload is consistent in
  // itself and the stage case can pass.
  const std::string install =
      R"("install":{"package":"pkg-)" + kDigest + R"(.pexopkg","sha256":")" + kDigest + R"(","buildId":"b1"})";
  const std::string init =
      R"("initialization":{"action":"status","releaseName":"r1","buildId":"b1","manifestSha256":")" + kDigest + R"("})";
  struct Case {
    std::string name;
    std::string json;
    bool valid;
  };
  // The cases come in near pairs that differ in one point, so a wrong result names the rule that
  // moved. The braced id, for instance, is valid for start and refused for software-status. In the
  // raw string, "a\\b" is JSON for a, one backslash, b, which is how a path separator reaches the
  // release check.
  const Case cases[] = {
      {"status", Request(kId, R"("command":"status")"), true},
      {"braced id for start", Request("{" + kId + "}", R"("command":"start")"), true},
      {"32 hex digits for start", Request("0b5d2a4c8f1e4c3b9a7d2e6f1c0b9a88", R"("command":"start")"), true},
      {"upper-case id for start", Request("0B5D2A4C-8F1E-4C3B-9A7D-2E6F1C0B9A88", R"("command":"start")"), true},
      {"urn id for stop", Request("URN:uuid:" + kId, R"("command":"stop")"), true},
      {"braced id for software-status", Request("{" + kId + "}", R"("command":"software-status")"), false},
      {"upper-case id for software-status",
       Request("0B5D2A4C-8F1E-4C3B-9A7D-2E6F1C0B9A88", R"("command":"software-status")"), false},
      {"canonical id for software-status", Request(kId, R"("command":"software-status")"), true},
      {"not a uuid", Request("request-1", R"("command":"status")"), false},
      {"activate", Request(kId, R"("command":"activate","release":"build-1-abc")"), true},
      {"activate without release", Request(kId, R"("command":"activate")"), false},
      {"activate with a path", Request(kId, R"("command":"activate","release":"a\\b")"), false},
      {"activate with install", Request(kId, R"("command":"activate","release":"r1",)" + install), false},
      {"release on status", Request(kId, R"("command":"status","release":"r1")"), false},
      {"scope of another shape", Request(kId, R"("command":"status","scope":{"projectId":"-p","profileId":"a"})"),
       false},
      {"scope", Request(kId, R"("command":"status","scope":{"projectId":"p","profileId":"a"})"), true},
      {"presentation scope unchecked",
       Request(kId, R"("command":"presentation","scope":{"projectId":"-p","profileId":"a"},)"
                    R"("presentation":{"action":"status"})"),
       true},
      {"presentation without scope", Request(kId, R"("command":"presentation","presentation":{"action":"status"})"),
       false},
      {"presentation on status", Request(kId, R"("command":"status","presentation":{"action":"status"})"), false},
      {"stop with task", Request(kId, R"("command":"stop","taskId":")" + kId + R"(")"), false},
      {"task status", Request(kId, R"("command":"software-task-status","taskId":")" + kId + R"(")"), true},
      {"task status without task", Request(kId, R"("command":"software-task-status")"), false},
      {"stage", Request(kId, R"("command":"stage",)" + install), true},
      {"stage without payload", Request(kId, R"("command":"stage")"), false},
      {"signing-trust status", Request(kId, R"("command":"signing-trust","signingTrust":{"action":"status"})"), true},
      {"signing-trust with initialization",
       Request(kId, R"("command":"signing-trust","signingTrust":{"action":"status"},)" + init), false},
      {"initialization status", Request(kId, R"("command":"initialize-rozoriz",)" + init), true},
      {"plan without scope", Request(kId, R"("command":"recover-abnormal-plan")"), false},
      {"envelope word", Request(kId, R"("command":"initial-migration")"), false},
  };
  for (const Case& c : cases) {
    Result<ControlRequest> r = DecodeControlRequest(c.json);
    // Stops the test at once, since the next line reads the decoded value.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().text();
    EXPECT_EQ(validControl(*r), c.valid) << c.name;
  }
}

// Each payload member on every word whose row does not carry it.
TEST(ControlRequestTest, EveryWordRefusesThePayloadOfOthers) {
  // Filled in completely, so that a refusal is not owed to a half-empty install.
  managerwire::ManagerInstall install;
  install.package = "pkg-" + kDigest + ".pexopkg";
  install.sha256 = kDigest;
  install.buildId = "b1";
  struct Member {
    std::string name;
    std::function<void(ControlRequest&)> set;
    // The payload kinds whose words may hold this member; for them the pair is skipped, as
    // validity would then depend on the member's content.
    std::vector<Payload> carriedBy;
  };
  // Needs a row for a payload member added to ControlRequest, or the new member goes untested.
  // install lists two kinds because software words may carry it as well.
  const Member members[] = {
      {"release", [](ControlRequest& r) { r.release = "r1"; }, {Payload::kRelease}},
      {"taskId", [](ControlRequest& r) { r.taskId = kId; }, {Payload::kTaskId}},
      {"install", [&](ControlRequest& r) { r.install = install; }, {Payload::kInstall, Payload::kSoftware}},
      {"software", [](ControlRequest& r) { r.software.emplace(); }, {Payload::kSoftware}},
      {"recovery", [](ControlRequest& r) { r.recovery.emplace(); }, {Payload::kSoftware}},
      {"signingTrust", [](ControlRequest& r) { r.signingTrust.emplace().action = "status"; }, {Payload::kSigningTrust}},
      {"initialization", [](ControlRequest& r) { r.initialization.emplace(); }, {Payload::kInitialization}},
      {"abnormalRecovery", [](ControlRequest& r) { r.abnormalRecovery.emplace(); }, {Payload::kAbnormalRecovery}},
      {"presentation", [](ControlRequest& r) { r.presentation.emplace(); }, {Payload::kPresentation}},
  };
  // An empty table would let the loops below pass without checking anything.
  ASSERT_FALSE(commands().empty());
  for (const Command& c : commands()) {
    for (const Member& m : members) {
      if (std::find(m.carriedBy.begin(), m.carriedBy.end(), c.payload) != m.carriedBy.end()) continue;
      ControlRequest r;
      r.requestId = kId;
      r.command = std::string(c.word);
      // A well-formed scope is set for all words, so a missing one cannot be the cause of the
      // refusal. For a word whose payload is kNone, the added member is then the only thing left
      // to refuse.
      r.scope = Identity{"p", "a"};
      m.set(r);
      EXPECT_FALSE(validControl(r)) << c.word << " with " << m.name;
    }
  }
}

// Checks the table's own rules first, then how readOnly combines a row with the request's action.
TEST(CommandTableTest, OneRowPerWordAndTheLockOfEachRequest) {
  std::set<std::string_view> words;
  for (const Command& c : commands()) {
    // insert reports false in `second` when the word is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(words.insert(c.word).second) << c.word;
    // Compares addresses, not contents: the lookup must hand out the table's own row, so pointers
    // from both functions can be mixed.
    EXPECT_EQ(findCommand(c.word), &c);
    // Only recorded words are fenced, published or kept in a receipt.
    if (c.run != Run::kRecorded) {
      EXPECT_FALSE(c.fenced || c.publishes || c.keepsRefusedFailure) << c.word;
    }
  }
  EXPECT_EQ(findCommand("initial-migration"), nullptr);

  struct Case {
    std::string word;
    std::optional<std::string> action;
    bool readOnly;
  };
  // signing-trust changes with its action: "status" is read-only and "add" takes the lock.
  // project-status stays read-only even with "add" present, so an action cannot take that away
  // from it. A word outside the table counts as not read-only.
  const Case cases[] = {
      {"status", std::nullopt, true},           {"software-task-status", std::nullopt, true},
      {"software-update", std::nullopt, false}, {"stop", std::nullopt, false},
      {"signing-trust", "status", true},        {"signing-trust", "add", false},
      {"project-status", "add", true},          {"initial-migration", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ControlRequest r;
    r.command = c.word;
    // The action is always put in signingTrust, whatever the word; validControl is not called, so
    // the odd pairing does no harm here.
    if (c.action) {
      r.signingTrust.emplace();
      r.signingTrust->action = *c.action;
    }
    EXPECT_EQ(readOnly(r), c.readOnly) << c.word << " " << c.action.value_or("");
  }
}

TEST(ControlRequestTest, StrictDecodingAndOneCanonicalText) {
  // In order: an undeclared member, a repeated one, a second value after the first, an array in
  // place of an object, and an undeclared member inside the nested scope.
  for (const std::string& bad :
       {Request(kId, R"("command":"status","extra":1)"), Request(kId, R"("command":"status","command":"stop")"),
        Request(kId, R"("command":"status"} {)"), std::string("[]"),
        Request(kId, R"("command":"status","scope":{"projectId":"p","profileId":"a","x":1})")}) {
    EXPECT_FALSE(DecodeControlRequest(bad).ok()) << bad;
  }
  // Members in record order, empty ones left out, HTML characters escaped.
  ControlRequest r;
  r.requestId = kId;
  r.command = "activate";
  // Holds the three characters the encoder escapes; encoding does not judge shape, so this need
  // not be a release that validControl would admit.
  r.release = "a<b>&c";
  r.scope = Identity{"p", "a"};
  const std::string text =
      R"({"requestId":")" + kId +
      R"(","command":"activate","release":"a\u003cb\u003e\u0026c","scope":{"projectId":"p","profileId":"a"}})";
  EXPECT_EQ(*EncodeControlRequest(r), text);
  EXPECT_EQ(controlRequestDigest(r), Sha256Hex(text));
  // The same content decoded from another layout has the same digest.
  Result<ControlRequest> again = DecodeControlRequest(
      "{ \"scope\": {\"profileId\":\"a\", \"projectId\":\"p\"}, \"release\":\"a<b>&c\", \"command\":\"activate\","
      " \"requestId\":\"" +
      kId + "\" }\n");
  ASSERT_TRUE(again.ok()) << again.status().text();
  // The digest is taken over the re-encoded record, so spaces, member order, the final newline and
  // unescaped characters in the received bytes make no difference.
  EXPECT_EQ(controlRequestDigest(*again), controlRequestDigest(r));

  // Credentials count.
  managerwire::ManagerInstall in;
  in.package = "pkg-" + kDigest + ".pexopkg";
  in.sha256 = kDigest;
  in.buildId = "b1";
  in.credentials.push_back(managerwire::RozorizCredential{});
  in.credentials[0].password = "one";
  ControlRequest a;
  a.requestId = kId;
  a.command = "install";
  a.install = in;
  // The copy differs from the first request in one password only, so unequal digests prove that
  // the password is part of the hashed text.
  ControlRequest b = a;
  b.install->credentials[0].password = "two";
  EXPECT_NE(controlRequestDigest(a), controlRequestDigest(b));
}

// Fills a few members and leaves the rest empty, so the exact text also shows which members vanish
// when empty.
TEST(ControlResponseTest, RoundTripsAndRefusesUnknownMembers) {
  ControlResponse r;
  r.identity = Identity{"plant-1", "line-a"};
  r.managerProtocol = 1;
  r.managerVersion = "0.47.30";
  r.managerProcessId = 4242;
  r.boot.state = "active";
  r.boot.releaseName = "build-1";
  r.boot.processId = 7;
  r.journal.formatVersion = 1;
  r.journal.phase = "inactive";
  r.error = ControlError{"rozoriz_x", "m"};
  // Raw JSON is stored as text and has to come back unchanged through the round trip.
  r.software.bytes = R"({"state":"idle"})";
  Result<std::string> text = EncodeControlResponse(r);
  ASSERT_TRUE(text.ok());
  // rfind with position 0 tests for a prefix. The identity's two members stand at the top level,
  // not in an object of their own, and boot follows managerProcessId directly because the members
  // between them are empty.
  EXPECT_EQ(text->rfind(R"({"projectId":"plant-1","profileId":"line-a","managerProtocol":1,"managerVersion":"0.47.30",)"
                        R"("managerProcessId":4242,"boot":{"state":"active","releaseName":"build-1","processId":7},)",
                        0),
            0u)
      << *text;
  // One trailing newline is whitespace to the decoder and must not count as a second value.
  Result<ControlResponse> back = DecodeControlResponse(*text + "\n");
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(*EncodeControlResponse(*back), *text);

  // Cuts off the final brace and puts an extra member in its place, so the text stays valid JSON
  // and fails only for the unknown name.
  EXPECT_FALSE(DecodeControlResponse(text->substr(0, text->size() - 1) + R"(,"unknown":1})").ok());
  EXPECT_FALSE(DecodeControlResponse("").ok());
}

TEST(ControlFailureTest, CodeFromTheChainMessageFromTheTop) {
  // Success has no coded form, so callers can assign the result to an answer's error member
  // directly.
  EXPECT_FALSE(controlFailure(Status()).has_value());
  std::optional<ControlError> plain = controlFailure(Error("plain failure"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ControlError{"rozoriz_manager_operation_failed", "plain failure"}));
  // The coded error sits below a wrapping text: the code must be found through the wrapper, while
  // the message must be the full wrapped text.
  Status wrapped = Wrap(OperationError("rozoriz_stop_unconfirmed", "Arresto non confermato"), "stop failed");
  std::optional<ControlError> coded = controlFailure(wrapped);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "rozoriz_stop_unconfirmed");
  EXPECT_EQ(coded->message, wrapped.text());
}

}  // namespace
}  // namespace pexo::control
