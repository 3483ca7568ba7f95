/*
 * Tests the request envelope from JSON text through decoding, validation and encoding. One group
 * builds text with EnvelopeText and PayloadFor and sends it through the decoder, covering each
 * listed operation word, UUID spellings and malformed input. Another starts from a valid request
 * made by the fixtures, changes it in memory and compares the exact refusal text, which pins the
 * order of the checks in Validate. The last group pads requests to chosen sizes to show where the
 * byte bound applies, what it measures and which words it passes over.
 */
#include "core/managerwire/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>

#include "core/base/uuid.h"

#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// Every operation word the envelope accepts.
constexpr std::string_view kOperationWords[] = {
    "stop",
    "start",
    "status",
    "recover",
    "rollback",
    "project-status",
    "software-status",
    "software-recover",
    "rozoriz-endpoint",
    "stage",
    "install",
    "signing-trust",
    "software-update",
    "software-refresh-recovery",
    "software-refresh-service",
    "software-recover-service",
    "initial-handover",
    "initial-migration",
    "original-recovery",
    "initialize-rozoriz",
    "recover-abnormal",
    "presentation",
    "software-refresh-native-compatibility",
    "software-recover-native-compatibility",
    "software-native-compatibility-status",
    "software-native-numeric-compatibility-status",
    "software-native-state-compatibility-status",
    "project-feature-catalog-v2",
    "project-feature-catalog-v3",
    "recover-abnormal-plan",
};

// One JSON payload member that makes each word's request valid.
std::string PayloadFor(std::string_view word) {
  // These two feed the map's initializer, which runs on the first call alone; later calls reuse
  // the finished texts.
  const std::string d = kDigestA;
  const std::string uuid = kUuidB;
  // The keys are views of string literals, which live as long as the program, so the static map
  // may hold them. The install entry fills the optional members too. Its replacement names the
  // envelope's own project "plant-a" but the profile "other" instead of "line.1", so it does not
  // count as replacing itself.
  static const std::map<std::string_view, std::string> payloads = {
      {"stage", R"("install":{"package":"pkg-)" + d + R"(.pexopkg","sha256":")" + d + R"(","buildId":"b1"})"},
      {"install", R"("install":{"package":"pkg-)" + d + R"(.pexopkg","sha256":")" + d +
                      R"(","buildId":"b1","credentials":[{"ref":"plc","type":"opcua","username":"u","password":"p"},)"
                      R"({"ref":"db","type":"mysql","username":"","password":"","ca":"CA"}],)"
                      R"("projectName":"Linea À","replacement":{"expectedRevision":")" + d +
                      R"(","expectedProjectId":"plant-a","expectedProfileId":"other","dataPolicy":)"
                      R"("new-project-keep-device-access","confirmed":true},)"
                      R"("framePolicy":{"formatVersion":1,"origins":["https://hmi.example"]}})"},
      {"signing-trust", R"("signingTrust":{"action":"status"})"},
      {"software-update", R"("software":{"package":"update-)" + d + R"(.zip","sha256":")" + d +
                              R"(","expectedBinarySha256":")" + d + R"(","envelope":"eyJhIjpbMV19"})"},
      {"software-refresh-recovery", R"("recovery":{"expectedBinarySha256":")" + d + R"(","expectedRecoverySha256":""})"},
      {"software-refresh-service", R"("service":{"expectedBinarySha256":")" + d + R"(","expectedUnitSha256":")" + d +
                                       R"(","expectedTemplateSha256":")" + d + R"("})"},
      {"initial-handover", R"("handover":{"action":"status","legacyRequestId":")" + uuid +
                               R"(","releaseName":"r1","buildId":"b1"})"},
      {"initial-migration", R"("migration":{"action":"status"})"},
      {"original-recovery", R"("original":{"action":"status","captureId":")" + uuid + R"("})"},
      {"initialize-rozoriz", R"("initialization":{"action":"status","releaseName":"r1","buildId":"b1",)"
                             R"("manifestSha256":")" + d + R"("})"},
      {"recover-abnormal", R"("abnormalRecovery":{"journalOperationId":")" + uuid + R"(","processRecordSha256":")" +
                               d + R"(","buildId":"b1","hostBootId":")" + uuid +
                               R"(","confirmPlantSafe":true,"acknowledgeUnconfirmedClosure":true})"},
      {"presentation", R"("presentation":{"action":"status","base":{"releaseId":"","presentationId":"",)"
                       R"("generation":0}})"},
      {"software-refresh-native-compatibility",
       R"("nativeCompatibility":{"expectedEnrollmentSha256":")" + d + R"(","expectedViewerSha256":")" + d +
           R"(","expectedManagerSha256":")" + d + R"(","expectedRecoverySha256":")" + d +
           R"(","allowRozorizRestart":true,"targetProtocol":33})"},
  };
  // These two words take the same payload as their refresh counterparts. The recursion stands
  // after the static map on purpose: calling PayloadFor from within the initializer would enter it
  // a second time while it is still running, which is undefined behaviour.
  if (word == "software-recover-service") return PayloadFor("software-refresh-service");
  if (word == "software-recover-native-compatibility") return PayloadFor("software-refresh-native-compatibility");
  auto it = payloads.find(word);
  // A word without an entry gives an empty string, which EnvelopeText reads as "no payload
  // member".
  return it == payloads.end() ? "" : it->second;
}

// Builds the whole envelope as text, so that the decoder is tested too. The comma before the
// payload is written just when there is one; for "status" the text ends right after the operation.
// The last character is the closing brace, which StrictDecodingRefusesMalformedEnvelopes cuts off
// to append members.
std::string EnvelopeText(std::string_view word, std::string_view request_id = kUuidA) {
  std::string payload = PayloadFor(word);
  return R"({"formatVersion":1,"projectId":"plant-a","profileId":"line.1","requestId":")" + std::string(request_id) +
         R"(","operation":")" + std::string(word) + "\"" + (payload.empty() ? "" : "," + payload) + "}";
}

TEST(ManagerRequest, EveryOperationWordHasAValidExample) {
  // Pins the length of the list, so adding or removing a word means changing this number as well.
  ASSERT_EQ(std::size(kOperationWords), 30u);
  for (std::string_view word : kOperationWords) {
    SCOPED_TRACE(word);
    Result<ManagerRequest> r = DecodeAndValidate(EnvelopeText(word));
    // Has to be an ASSERT, because the lines below read through the result. It also means that the
    // first failing word ends the test and the words after it are not tried.
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(r->operation, word);
    // The canonical encoding decodes to the same request.
    Result<std::string> canonical = EncodeCanonical(*r);
    ASSERT_TRUE(canonical.ok());
    Result<ManagerRequest> again = DecodeAndValidate(*canonical);
    ASSERT_TRUE(again.ok()) << again.status().text();
    // Requests are compared by their encodings, so a member lost or altered by the second decoding
    // shows up as different bytes.
    EXPECT_EQ(*EncodeCanonical(*again), *canonical);
  }
}

TEST(ManagerRequest, EveryUuidFormDecodesToTheSameCanonicalText) {
  // The same UUID in capitals, in braces, with the URN prefix and without hyphens. Each form must
  // pass the identity check in Validate.
  for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                         "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"}) {
    SCOPED_TRACE(id);
    Result<ManagerRequest> r = DecodeAndValidate(EnvelopeText("status", id));
    ASSERT_TRUE(r.ok()) << r.status().text();
    // The id goes through CanonicalUuid before the comparison, so the test holds whether or not
    // decoding itself rewrites requestId.
    EXPECT_EQ(*CanonicalUuid(r->requestId), kUuidA);
  }
}

TEST(ManagerRequest, StrictDecodingRefusesMalformedEnvelopes) {
  const std::string good = EnvelopeText("status");
  // The valid text without its closing brace. A case built on it appends one more member and then
  // closes the object itself, so the addition is the sole difference from accepted input.
  const std::string base = good.substr(0, good.size() - 1);
  for (const std::string& bad : {
           base + R"(,"extra":1})",                             // unknown member
           base + R"(,"Operation":"stop"})",                    // name differs in case only
           base + R"(,"operation":"stop"})",                    // repeated member
           good + " {}",                                        // trailing content
           base + R"(,"install":{"package":"p","sha256":"s","buildId":"b","size":1}})",  // unknown nested
           std::string(R"({"formatVersion":"1"})"),             // wrong type
           std::string(R"({"formatVersion":1.5})"),
           std::string("[]"),
       }) {
    SCOPED_TRACE(bad);
    // Calls the decoder without Validate, so the refusal must come from decoding. An envelope
    // holding just a formatVersion would fail the identity check anyway, and DecodeAndValidate
    // could not tell the two apart.
    EXPECT_FALSE(DecodeManagerRequest(bad).ok());
  }
}

// One row of the refusal table: a change that is applied to a valid "status" request, and the
// message Validate must then return.
struct Refusal {
  const char* name;
  // A std::function rather than a plain function pointer, since the lambdas returned by `with`
  // carry captures.
  std::function<void(ManagerRequest&)> change;
  // Compared as a whole, so rewording a message in Validate or in a payload's validator breaks the
  // matching rows.
  const char* message;
};

TEST(ManagerRequest, RefusalsInCheckOrder) {
  // Makes a change that sets the operation word first and then applies `f`. The returned lambda
  // keeps its own copy of `f`, because it is called long after `with` has returned; the word is a
  // string literal and may be held by pointer.
  auto with = [](const char* word, std::function<void(ManagerRequest&)> f) {
    return [word, f](ManagerRequest& r) {
      r.operation = word;
      f(r);
    };
  };
  // Changes nothing beyond the word. Under a word that needs a payload this yields the "without
  // payload" rows, and under an unsupported word the final refusal.
  auto none = [](ManagerRequest&) {};
  std::vector<RozorizCredential> many(129, Credential("c"));
  // Gives the 129 credentials the distinct refs "c0" to "c128". With equal refs the list would
  // also be a duplicate case, and the row would say less about the count.
  for (size_t i = 0; i < many.size(); ++i) many[i].ref = "c" + std::to_string(i);

  // Rows follow roughly the order of the checks. Several carry two faults at once, and the
  // expected message shows which check must come first; moving a check in Validate can therefore
  // break a row although the request is still refused.
  const Refusal cases[] = {
      {"format 2", [](ManagerRequest& r) { r.formatVersion = 2; }, "invalid Manager request identity"},
      {"empty project", [](ManagerRequest& r) { r.projectId = ""; }, "invalid Manager request identity"},
      {"project of 202 bytes", [](ManagerRequest& r) { r.projectId = std::string(202, 'p'); },
       "invalid Manager request identity"},
      {"request id of 35", [](ManagerRequest& r) { r.requestId.pop_back(); }, "invalid Manager request identity"},
      {"native under status", with("status", [](ManagerRequest& r) { r.nativeCompatibility.emplace(); }),
       "unexpected native compatibility data"},
      {"native word without review", with("software-refresh-native-compatibility", none),
       "only scoped native compatibility review data permitted"},
      {"native word with install",
       with("software-recover-native-compatibility",
            [](ManagerRequest& r) {
              // The review is left empty, which would be refused by its own validator as well. The
              // expected message shows that the count of two members is noticed before the payload
              // is examined.
              r.nativeCompatibility.emplace();
              r.install = Install();
            }),
       "only scoped native compatibility review data permitted"},
      {"native review invalid",
       with("software-refresh-native-compatibility", [](ManagerRequest& r) { r.nativeCompatibility.emplace(); }),
       "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Rozoriz restart consent required"},
      {"catalog with payload", with("project-feature-catalog-v2", [](ManagerRequest& r) { r.install = Install(); }),
       "native compatibility status accepts no mutation data"},
      {"plan with payload", with("recover-abnormal-plan", [](ManagerRequest& r) { r.abnormalRecovery = Abnormal(); }),
       "native compatibility status accepts no mutation data"},
      {"unknown word with presentation", with("upload", [](ManagerRequest& r) { r.presentation.emplace(); }),
       "unexpected compiled presentation data"},
      {"presentation without payload", with("presentation", none), "only scoped compiled presentation data permitted"},
      {"presentation with install",
       with("presentation",
            [](ManagerRequest& r) {
              // The presentation is filled in by the fixture, so that the install beside it is
              // what gets the request refused.
              r.presentation = Presentation("status");
              r.install = Install();
            }),
       "only scoped compiled presentation data permitted"},
      {"service under status", with("status", [](ManagerRequest& r) { r.service.emplace(); }),
       "unexpected service-template data"},
      {"migration under status", with("status", [](ManagerRequest& r) { r.migration.emplace(); }),
       "unexpected initial migration recovery data"},
      {"original under status", with("status", [](ManagerRequest& r) { r.original.emplace(); }),
       "unexpected original recovery data"},
      {"handover under status", with("status", [](ManagerRequest& r) { r.handover.emplace(); }),
       "unexpected initial handover data"},
      {"trust under status", with("status", [](ManagerRequest& r) { r.signingTrust.emplace(); }),
       "unexpected signing-trust data"},
      {"initialization under status", with("status", [](ManagerRequest& r) { r.initialization.emplace(); }),
       "unexpected Rozoriz initialization data"},
      {"abnormal under status", with("status", [](ManagerRequest& r) { r.abnormalRecovery.emplace(); }),
       "unexpected abnormal Rozoriz recovery data"},
      {"initialization beside abnormal",
       with("recover-abnormal",
            [](ManagerRequest& r) {
              // Both payloads are present under the word that admits abnormalRecovery.
              // Initialization is foreign there and is caught by the earlier check, before the
              // branch for the word can complain about a count of 2.
              r.abnormalRecovery = Abnormal();
              r.initialization = InitializeRequest();
            }),
       "unexpected Rozoriz initialization data"},
      {"install under status", with("status", [](ManagerRequest& r) { r.install = Install(); }),
       "unexpected Manager install data"},
      {"software under rollback", with("rollback", [](ManagerRequest& r) { r.software.emplace(); }),
       "unexpected Manager install data"},
      {"install without payload", with("install", none),
       "content-addressed Manager package and build identity required"},
      {"package names upper-case digest",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              // Changes the package name and leaves sha256 as it was. The name must equal the one
              // built from sha256 byte for byte, so a digest in other letters does not match.
              r.install->package = "pkg-" + std::string(64, 'A') + ".pexopkg";
            }),
       "content-addressed Manager package and build identity required"},
      {"install beside recovery",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              // An empty recovery is enough, because presence alone is tested. No foreign-member
              // check covers recovery, so the refusal comes from InstallChecks.
              r.recovery.emplace();
            }),
       "content-addressed Manager package and build identity required"},
      {"129 credentials",
       with("install",
            [&](ManagerRequest& r) {
              r.install = Install();
              // Reads `many` by reference, which works because the vector lives in the test body
              // until the loop over the table is done.
              r.install->credentials = many;
              // Adds a second fault that the credential validator would find. The message about
              // the package and build identity proves that the count is checked before single
              // credentials are.
              r.install->credentials[0].type = "bad";
            }),
       "content-addressed Manager package and build identity required"},
      {"frame policy before credentials",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              // The trailing slash makes this a URL with a path rather than a bare origin. The two
              // equal credentials on the next line are a later fault, so the frame message must
              // win.
              r.install->framePolicy = Frames({"https://a.example/"});
              r.install->credentials = {Credential("x"), Credential("x")};
            }),
       "exact HTTP or HTTPS frame origins required"},
      {"stage with credential",
       with("stage",
            [](ManagerRequest& r) {
              r.install = Install();
              // A single credential is enough, since "stage" admits none. Its own message tells
              // this apart from the checks on the content of credentials.
              r.install->credentials = {Credential("plc")};
            }),
       "stage cannot provision Rozoriz credentials"},
      {"stage with replacement",
       with("stage",
            [](ManagerRequest& r) {
              r.install = Install();
              // The same fixture serves as a starting point for the accepted "install" below; here
              // the word "stage" alone rules it out.
              r.install->replacement = Replacement();
            }),
       "invalid project replacement scope or display name"},
      {"replacement of own project",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              r.install->replacement = Replacement();
              // Takes both ids from the request itself. One equal id would not be enough, as
              // ReplacementOfAnotherProfileIsAccepted shows.
              r.install->replacement->expectedProjectId = r.projectId;
              r.install->replacement->expectedProfileId = r.profileId;
            }),
       "invalid project replacement scope or display name"},
      {"replacement unconfirmed",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              r.install->replacement = Replacement();
              // Refused by the replacement's own validator, whose text is replaced by the message
              // shared with the scope and display name checks.
              r.install->replacement->confirmed = false;
            }),
       "invalid project replacement scope or display name"},
      {"display name with line feed",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              r.install->projectName = "a\nb";
            }),
       "invalid project replacement scope or display name"},
      {"duplicate credentials",
       with("install",
            [](ManagerRequest& r) {
              r.install = Install();
              // Both entries are the same credential, so the list fails as a whole and not because
              // of either entry alone.
              r.install->credentials = {Credential("plc"), Credential("plc")};
            }),
       "invalid or duplicate typed Rozoriz credentials"},
      {"trust without payload", with("signing-trust", none), "only scoped signing-trust data permitted"},
      {"trust beside handover",
       with("signing-trust",
            [](ManagerRequest& r) {
              r.signingTrust.emplace();
              // Handover is foreign to "signing-trust", so the earlier check answers and neither
              // payload is validated, although both are empty.
              r.handover.emplace();
            }),
       "unexpected initial handover data"},
      {"trust payload refused", with("signing-trust", [](ManagerRequest& r) { r.signingTrust.emplace(); }),
       "explicit reviewed signing-key addition required"},
      {"update without payload", with("software-update", none),
       "only signed software data is permitted for a Manager update"},
      {"handover without payload", with("initial-handover", none), "only exact initial handover data is permitted"},
      {"abnormal without payload", with("recover-abnormal", none),
       "only scoped abnormal Rozoriz recovery data permitted"},
      {"migration beside service",
       with("initial-migration",
            [](ManagerRequest& r) {
              r.migration.emplace();
              // Service is caught as a foreign member before the migration branch could give its
              // own message about scoped data.
              r.service.emplace();
            }),
       "unexpected service-template data"},
      {"migration without payload", with("initial-migration", none),
       "only scoped initial migration recovery data is permitted"},
      {"original without payload", with("original-recovery", none),
       "only scoped original recovery data is permitted"},
      {"initialization without payload", with("initialize-rozoriz", none),
       "only scoped first Rozoriz initialization data permitted"},
      {"service without payload", with("software-recover-service", none),
       "only scoped service-template identities are permitted"},
      {"service beside software",
       with("software-refresh-service",
            [](ManagerRequest& r) {
              r.service.emplace();
              // Here the message does come from the branch for the word, because software has no
              // foreign-member check. Compare the migration row above, where the companion payload
              // is refused earlier.
              r.software.emplace();
            }),
       "only scoped service-template identities are permitted"},
      {"recovery without payload", with("software-refresh-recovery", none),
       "only scoped recovery refresh data is permitted"},
      {"unknown word", with("upload", none), "unsupported Manager device operation"},
      {"word in capitals", with("STATUS", none), "unsupported Manager device operation"},
      {"word with blank", with("status ", none), "unsupported Manager device operation"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each row keeps one change from leaking into the next.
    ManagerRequest r = Envelope("status");
    c.change(r);
    Status st = r.Validate();
    // An accepted request stops the table here, while a wrong message on the next line is recorded
    // and the remaining rows still run.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), c.message);
  }
}

TEST(ManagerRequest, ReplacementOfAnotherProfileIsAccepted) {
  ManagerRequest r = Envelope("install");
  r.install = Install();
  r.install->replacement = Replacement();
  r.install->replacement->expectedProjectId = r.projectId;  // same project, other profile
  // The envelope and the replacement now agree on the project alone, so own_project in
  // InstallChecks is false.
  r.install->replacement->expectedProfileId = "line.2";
  r.install->credentials = {Credential("plc"), Credential("db", "mysql")};
  // Sets a CA text on the mysql credential, so the accepted request covers that field too.
  r.install->credentials[1].ca = "-----BEGIN CERTIFICATE-----";
  EXPECT_TRUE(r.Validate().ok()) << r.Validate().text();
}

// An install request padded with mysql CA texts until its canonical
// encoding is exactly `target` bytes.
ManagerRequest InstallOfCanonicalSize(size_t target) {
  ManagerRequest r = Envelope("install");
  r.install = Install();
  // Each credential can take 65,535 more bytes, so 17 offer room for 1,114,095, which is more than
  // the whole 1,048,576 bound. Distinct refs keep the list free of duplicates.
  for (int i = 0; i < 17; ++i) {
    RozorizCredential c = Credential("db" + std::to_string(i), "mysql");
    // Starts with one byte so that the member is already part of the encoding when it is measured.
    // From then on each further "x" adds exactly one byte.
    c.ca = "x";
    r.install->credentials.push_back(c);
  }
  // The target must be at least the size of the unpadded request, since the subtraction is
  // unsigned and would wrap round. The callers pass values at or just above 1 MiB.
  size_t remaining = target - EncodeCanonical(r)->size();
  for (RozorizCredential& c : r.install->credentials) {
    // Together with the "x" already there this fills a CA text to 65,536 bytes at most. The rest
    // goes into the following credentials, and once nothing remains the loop appends zero bytes.
    size_t add = std::min<size_t>(remaining, 65535);
    c.ca.append(add, 'x');
    remaining -= add;
  }
  return r;
}

TEST(ManagerRequest, SizeBoundIsMeasuredOnTheCanonicalEncoding) {
  ManagerRequest exact = InstallOfCanonicalSize(kMaxRequestBytes);
  // Checks the helper before relying on it; if the padding missed its target, the verdicts below
  // would prove nothing about the boundary.
  ASSERT_EQ(EncodeCanonical(exact)->size(), kMaxRequestBytes);
  EXPECT_TRUE(exact.Validate().ok()) << exact.Validate().text();

  ManagerRequest over = InstallOfCanonicalSize(kMaxRequestBytes + 1);
  ASSERT_EQ(EncodeCanonical(over)->size(), kMaxRequestBytes + 1);
  // One byte more than the accepted request, so the pair fixes the limit as inclusive.
  EXPECT_EQ(over.Validate().text(), "Manager request exceeds transfer limit");

  // "<" is written as a six-byte escape: one in place of six plain bytes
  // keeps the size, one in place of a single byte exceeds it.
  ManagerRequest escaped = exact;
  // Refers into the copy, so `exact` keeps its plain text and can be reused further down.
  std::string& ca = escaped.install->credentials[0].ca;
  // Six bytes leave and one arrives, but that one is encoded as six, so the total stays at
  // 1,048,576.
  ca.replace(0, 6, "<");
  EXPECT_TRUE(escaped.Validate().ok());
  // Swaps the "<" for "<x", which adds a single plain byte to the encoding and brings it to
  // 1,048,577. The raw text is still shorter than it was at the start, so counting raw bytes would
  // have let it pass.
  ca.replace(0, 1, "<x");
  EXPECT_EQ(escaped.Validate().text(), "Manager request exceeds transfer limit");

  // White space in the input does not count; the re-encoding does.
  std::string canonical = *EncodeCanonical(exact);
  // Puts 4,096 spaces before the closing brace, where JSON permits them. The input grows to
  // 1,052,672 bytes, beyond the bound, yet it must be accepted because Validate measures a new
  // compact encoding.
  std::string spaced = canonical.substr(0, canonical.size() - 1) + std::string(4096, ' ') + "}";
  Result<ManagerRequest> decoded = DecodeAndValidate(spaced);
  EXPECT_TRUE(decoded.ok()) << decoded.status().text();
}

TEST(ManagerRequest, UnmeasuredWordsAreNeverRefusedForSize) {
  // Covers the second unmeasured word with a small request: an empty administrator email and a
  // panel name of 120 characters must both be accepted.
  ManagerRequest r = Envelope("initialize-rozoriz");
  r.initialization = InitializeRequest();
  r.initialization->administrator->email = "";
  r.initialization->panelName = std::string(120, 'P');
  ManagerRequest p = Envelope("presentation");
  p.presentation = Presentation("activate");
  for (int i = 0; i < 20; ++i) {
    RozorizCredential c = Credential("db" + std::to_string(i), "mysql");
    // Twenty CA texts of 65,536 bytes make 1,310,720 bytes before any escaping, which is already
    // over the bound. Each text is as long as the largest one that InstallOfCanonicalSize
    // produces.
    c.ca = std::string(65536, '&');
    p.presentation->credentials.push_back(c);
  }
  // Makes sure that the request really is too long for a measured word; otherwise its acceptance
  // on the next line would show nothing.
  ASSERT_GT(EncodeCanonical(p)->size(), kMaxRequestBytes);
  EXPECT_TRUE(p.Validate().ok()) << p.Validate().text();
  EXPECT_TRUE(r.Validate().ok()) << r.Validate().text();
  // The size bound passes over a presentation but holds an install.
  EXPECT_EQ(InstallOfCanonicalSize(kMaxRequestBytes + 1).Validate().text(), "Manager request exceeds transfer limit");
}

}  // namespace
}  // namespace pexo::managerwire
