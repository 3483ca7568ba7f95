/*
 * Tests the presentation request, credential and delta checks at their limits. Each case takes a
 * fixture, changes it and runs Validate() or ValidateRozorizCredentials(), comparing exact error
 * texts for refusals. Several cases break more than one rule on purpose, so the tests also fix the
 * order of the checks. Accepted and refused sizes are paired around a limit where possible, such
 * as 200 and 201 characters for the project name.
 */
#include "core/managerwire/presentation.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

TEST(PresentationRequest, ValidActions) {
  PresentationRequest status = Presentation("status");
  PresentationRequest stage = Presentation("stage");
  // A nonzero generation is valid only with both ids set, so the three values go together.
  stage.base = PresentationBase{kDigestA, kDigestB, 3};
  PresentationRequest object = Presentation("object");
  // Has to equal the output digest of the Delta() fixture, or the request would be refused for a
  // delta that builds another object.
  object.objectSha256 = kDigestB;
  object.delta = Delta();
  PresentationRequest prepare = Presentation("prepare");
  prepare.manifestSha256 = kDigestA;
  prepare.signatureSha256 = kDigestB;
  // Preparation and activation are the two actions that may carry a frame policy.
  prepare.framePolicy = Frames({"https://hmi.example"});
  PresentationRequest activate = Presentation("activate");
  // The longest name accepted; the refusal test below uses 201 characters.
  activate.projectName = std::string(200, 'n');
  activate.replacement = Replacement();
  activate.credentials = {Credential("plc"), Credential("db", "mysql")};
  // This and the next line sit exactly on the limits of 4096 and 65536 bytes. The CA goes on the
  // second entry because only "mysql" may have one.
  activate.credentials[0].username = std::string(4096, 'u');
  activate.credentials[1].ca = std::string(65536, 'c');
  for (const PresentationRequest& p : {status, stage, object, prepare, activate, Presentation("receipt")}) {
    SCOPED_TRACE(p.action);
    EXPECT_TRUE(p.Validate().ok()) << p.Validate().text();
  }
}

TEST(PresentationRequest, RefusalsInCheckOrder) {
  using Change = std::function<void(PresentationRequest&)>;
  // Rows follow the order of the checks in Validate(). The first pairs an invalid policy with
  // "status", where no policy is allowed, and expects the policy's own error, which shows that its
  // content is checked first. Likewise "upload" with a project name expects the credentials
  // message, while plain "upload" in the last row reaches the unsupported-action error.
  const struct {
    const char* name;
    const char* action;
    Change change;
    const char* message;
  } cases[] = {
      {"invalid frame policy first", "status", [](auto& p) { p.framePolicy = Frames({"http://a b"}); },
       "each frame policy entry must be one exact origin"},
      {"frame policy on status", "status", [](auto& p) { p.framePolicy = Frames({}); },
       "frame policy is permitted only on preparation and activation"},
      {"status with generation", "status", [](auto& p) { p.base.generation = 1; },
       "presentation status accepts no mutation data"},
      {"status with transfer", "status", [](auto& p) { p.transferId = kUuidB; },
       "presentation status accepts no mutation data"},
      {"no transfer id", "stage", [](auto& p) { p.transferId = "transfer-1"; },
       "compiled presentation transfer UUID required"},
      {"active base without ids", "stage", [](auto& p) { p.base.generation = 2; },
       "exact compiled presentation base required"},
      {"inactive base with release", "stage", [](auto& p) { p.base.releaseId = kDigestA; },
       "inactive presentation base must be empty"},
      {"receipt with credentials", "receipt", [](auto& p) { p.credentials = {Credential("plc")}; },
       "only presentation activation may provision scoped credentials"},
      {"unknown action with project name", "upload", [](auto& p) { p.projectName = "x"; },
       "only presentation activation may provision scoped credentials"},
      {"stage with manifest", "stage", [](auto& p) { p.manifestSha256 = kDigestA; },
       "unexpected presentation envelope metadata"},
      {"prepare with object", "prepare", [](auto& p) { p.objectSha256 = kDigestA; },
       "unexpected presentation object metadata"},
      {"object without digest", "object", [](auto&) {}, "exact compiled presentation object required"},
      {"object with invalid delta", "object", [](auto& p) { p.objectSha256 = kDigestB; p.delta = Delta();
                                                            // The digests still match here, so the descriptor's
                                                            // own check must be what refuses the request.
                                                            p.delta->algorithm = "zstd"; },
       "invalid binary delta descriptor"},
      {"delta for another object", "object", [](auto& p) { p.objectSha256 = kDigestC; p.delta = Delta(); },
       "delta output differs from declared object"},
      {"prepare without signature", "prepare", [](auto& p) { p.manifestSha256 = kDigestA; },
       "exact signed compiled presentation envelope required"},
      {"activate with long name", "activate", [](auto& p) { p.projectName = std::string(201, 'n'); },
       "invalid presentation project display/replacement scope"},
      {"activate with unconfirmed replacement", "activate",
       [](auto& p) { p.replacement = Replacement(); p.replacement->confirmed = false; },
       "invalid presentation project display/replacement scope"},
      {"activate with 129 credentials", "activate",
       [](auto& p) { for (int i = 0; i < 129; ++i) p.credentials.push_back(Credential("c" + std::to_string(i))); },
       "too many typed Rozoriz credentials"},
      {"unknown action", "upload", [](auto&) {}, "unsupported compiled presentation action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationRequest p = Presentation(c.action);
    // The edit runs on a fresh fixture, so no case inherits a change from the one before.
    c.change(p);
    Status st = p.Validate();
    // ASSERT leaves the test at the first request that is wrongly accepted, and the trace above
    // names the case. A wrong message only fails its own case and lets the loop go on.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), c.message);
  }
}

TEST(RozorizCredentials, PerEntryRule) {
  using Change = std::function<void(RozorizCredential&)>;
  // The explicit lengths 3 and 1 keep the NUL bytes in the strings; built from the literal alone,
  // "a\0b" would end after "a" and be accepted. The oversized CA sets "mysql" first, so that its
  // size of 65537 is refused and not its type.
  const Change refused[] = {
      [](auto& c) { c.type = "OPCUA"; },
      [](auto& c) { c.ref = "_plc"; },
      [](auto& c) { c.username = std::string(4097, 'u'); },
      [](auto& c) { c.password = std::string(8193, 'p'); },
      [](auto& c) { c.password = std::string("a\0b", 3); },
      [](auto& c) { c.ca = "ca"; },  // opcua carries no CA
      [](auto& c) { c.type = "mysql"; c.ca = std::string(65537, 'c'); },
      [](auto& c) { c.type = "mysql"; c.ca = std::string("\0", 1); },
  };
  for (const Change& change : refused) {
    // The change goes to the second entry behind a good one, so the check has to look past the
    // first.
    std::vector<RozorizCredential> list = {Credential("first"), Credential("plc")};
    change(list[1]);
    EXPECT_EQ(ValidateRozorizCredentials(list).text(), "invalid or duplicate typed Rozoriz credentials");
  }
  std::vector<RozorizCredential> empty_secrets = {Credential("plc")};
  // Empty username and password are accepted; only their upper size and NUL bytes are restricted.
  empty_secrets[0].username = empty_secrets[0].password = "";
  EXPECT_TRUE(ValidateRozorizCredentials(empty_secrets).ok());
  // The repeated "Plc" stands two places after the first, so a comparison with the previous entry
  // alone would miss it.
  EXPECT_EQ(ValidateRozorizCredentials({Credential("Plc"), Credential("plc"), Credential("Plc")}).text(),
            "invalid or duplicate typed Rozoriz credentials");
}

TEST(BinaryDelta, DescriptorBounds) {
  EXPECT_TRUE(Delta().Validate().ok());
  // The first three rows are malformed and get the plain error, among them a digest in upper-case
  // hex. The last three are well formed but too large: an output of 67108865 bytes is one over the
  // limit, a patch equal to its output saves nothing, and the final row exceeds both the object
  // and patch limits while its patch stays smaller than its output.
  const struct {
    std::function<void(BinaryDelta&)> change;
    const char* message;
  } cases[] = {
      {[](auto& d) { d.formatVersion = 2; }, "invalid binary delta descriptor"},
      {[](auto& d) { d.patchSha256 = std::string(64, 'C'); }, "invalid binary delta descriptor"},
      {[](auto& d) { d.baseBytes = 0; }, "invalid binary delta descriptor"},
      {[](auto& d) { d.outputBytes = kMaxDeltaObjectBytes + 1; }, "binary delta unavailable; transfer the full object"},
      {[](auto& d) { d.patchBytes = d.outputBytes; }, "binary delta unavailable; transfer the full object"},
      {[](auto& d) { d.outputBytes = kMaxDeltaObjectBytes * 2; d.patchBytes = kMaxDeltaPatchBytes + 1; },
       "binary delta unavailable; transfer the full object"},
  };
  for (const auto& c : cases) {
    // Starts again from the valid fixture, so each refusal comes from that row's edit alone.
    BinaryDelta d = Delta();
    c.change(d);
    EXPECT_EQ(d.Validate().text(), c.message);
  }
}

}  // namespace
}  // namespace pexo::managerwire
