/*
 * Covers the handover, migration, original-recovery and native-compatibility payloads and the
 * receipts, challenges and proofs inside them. Builders return values that pass, and table cases
 * change a copy and compare the exact refusal text, which also pins the order of the checks.
 * Signing keys are generated while the tests run. Further tests work out the transfer digest by
 * hand, bind a challenge to a saved copy and step a clock across the edges of its window.
 */
#include "core/managerwire/conversion.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "core/base/sha256.h"
#include "core/managerwire/handover.h"
#include "core/managerwire/native_compatibility.h"
#include "core/managerwire/testing/fixtures.h"

namespace pexo::managerwire {
namespace {

using namespace testing;

// The caller's side of each scope: payloads do not carry these two, so they are handed to
// Validate, and the builders put the same values in their receipts.
const std::string kProject = "plant-a";
const std::string kProfile = "line.1";

// Builds a payload without a password that passes Validate for each supported action. A status
// must not claim an earlier state, so its digest is emptied, and a user is added just where the
// payload itself says it needs one.
ManagerHandover Handover(std::string action) {
  ManagerHandover h{std::move(action), kUuidA, "build-7-0123456789abcdef", "build-7", kDigestA, "", ""};
  // Reads h.action, since the parameter was moved from in the line above.
  if (h.action == "status") h.expectedStateSha256 = "";
  if (h.NeedsRozorizAuth()) h.rozorizUser = "admin";
  return h;
}

TEST(ManagerHandover, CommonIntentAndExecutionRules) {
  for (const char* action : {"status", "check-candidate", "stop", "prepare-data", "abort-data", "install-data",
                             "complete-stop", "resume"}) {
    EXPECT_TRUE(Handover(action).Validate().ok()) << action;
  }
  // The two checks want opposite things of the password: an intent must not hold one, an execution
  // must. The same payload therefore passes one and fails the other, and setting the password
  // swaps them.
  ManagerHandover stop = Handover("stop");
  EXPECT_TRUE(stop.ValidateIntent().ok());
  EXPECT_EQ(stop.ValidateExecution().text(), "Rozoriz administrator password required on the operator PC");
  stop.rozorizPassword = "pw";
  EXPECT_TRUE(stop.ValidateExecution().ok());
  EXPECT_EQ(stop.ValidateIntent().text(), "Rozoriz password must be entered only on the operator PC");

  const std::string bounded = "exact signed initial handover and bounded Rozoriz authentication required";
  // The password cases cover both length and line breaks; 257 characters are refused. The later
  // cases take a payload that fits one action and give it the state or user of another.
  const struct {
    std::function<ManagerHandover()> make;
    std::string message;
  } cases[] = {
      {[] { auto h = Handover("stop"); h.rozorizPassword = std::string(257, 'p'); return h; }, bounded},
      {[] { auto h = Handover("stop"); h.rozorizPassword = "a\nb"; return h; }, bounded},
      {[] { auto h = Handover("status"); h.legacyRequestId = "legacy"; return h; }, bounded},
      {[] { return Handover("restart"); }, "unsupported initial handover action"},
      {[] { auto h = Handover("status"); h.expectedStateSha256 = kDigestA; return h; },
       "status cannot claim prior handover state"},
      {[] { auto h = Handover("prepare-data"); h.expectedStateSha256 = ""; return h; },
       "reviewed initial handover state required"},
      {[] { auto h = Handover("resume"); h.rozorizUser = ""; return h; }, "explicit Rozoriz administrator required"},
      {[] { auto h = Handover("status"); h.rozorizUser = "admin"; return h; },
       "unexpected Rozoriz authentication for initial handover"},
  };
  // Plain Validate accepts a missing password, so none of these cases has to supply one to reach
  // its own rule.
  for (const auto& c : cases) EXPECT_EQ(c.make().Validate().text(), c.message);
}

// Makes a new key at each call, so two calls give different texts. Tests that compare digests or
// repeat a key call it once and share the result.
std::string Ed25519Pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL to rely on. The
  // string copies it by length, and must do so before BIO_free releases the buffer.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Fits a migration with kUuidA as its id and kUuidB as the legacy request. kUuidA also serves as
// the snapshot id, which is no conflict because the two are never compared.
recoverycopy::Receipt RecoveryReceipt() {
  recoverycopy::Receipt r;
  r.metadata = {1, {kProject, kProfile, kUuidA, kUuidB}, kUuidA, kDigestA, 4096, kDigestB};
  r.proof = kDigestC;
  return r;
}

TEST(ManagerMigration, Refusals) {
  // The members not listed stay empty, which is just what a status query requires.
  ManagerMigration status{"status"};
  ManagerMigration exported{"export", kUuidA, kUuidB};
  ManagerMigration confirm{"confirm-copy", kUuidA, kUuidB, RecoveryReceipt()};
  for (const auto& m : {status, exported, confirm}) EXPECT_TRUE(m.Validate(kProject, kProfile).ok()) << m.action;

  // The two "import" cases fix the order of checks: with the bad id "m-1" the scope is reported,
  // with good ids the action is. The lambdas copy the captured payload, so no case sees another's
  // change.
  const struct {
    std::function<ManagerMigration()> make;
    std::string message;
  } cases[] = {
      {[&] { auto m = status; m.migrationId = kUuidA; return m; },
       "migration status cannot contain mutation or transfer data"},
      {[&] { auto m = exported; m.action = "import"; m.migrationId = "m-1"; return m; },
       "exact migration and stopped old-owner identities required"},
      {[&] { auto m = exported; m.recoveryCopy = RecoveryReceipt(); return m; },
       "migration export cannot confirm an existing receipt"},
      {[&] { auto m = confirm; m.migrationId = kUuidB; return m; },
       "verified saved recovery copy with the exact migration scope required"},
      {[&] { auto m = confirm; m.recoveryCopy->metadata.bytes = recoverycopy::kMaxCopyBytes + 1; return m; },
       "verified saved recovery copy with the exact migration scope required"},
      {[&] { auto m = confirm; m.recoveryCopy->proof = ""; return m; },
       "verified saved recovery copy with the exact migration scope required"},
      {[&] { auto m = exported; m.action = "import"; return m; }, "unsupported initial migration recovery action"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make().Validate(kProject, kProfile).text(), c.message);

  // Called directly, the receipt gives its own message; through ManagerMigration the same fault
  // comes out as the general text expected above.
  recoverycopy::Receipt bad_proof = RecoveryReceipt();
  bad_proof.proof = "x";
  EXPECT_EQ(bad_proof.Validate(confirm.Scope(kProject, kProfile)).text(),
            "saved recovery copy possession proof required");
}

// Well formed, with 12:10:00+02:00 being 10:10:00Z, exactly ten minutes after issue. The transfer
// digest belongs to no saved copy, so a test that compares against one has to set it first.
originalcopy::KeyProof Proof() {
  originalcopy::KeyProof p;
  p.challenge = {1, {kProject, kProfile, kUuidA}, kUuidB, kDigestA, kDigestB, "2024-06-01T10:00:00Z",
                 "2024-06-01T12:10:00+02:00"};
  p.proof = kDigestC;
  return p;
}

// Takes the key text from the caller, so several receipts can share one key and have equal
// digests.
originalcopy::Receipt OriginalReceipt(const std::string& pem) {
  originalcopy::Receipt r;
  r.metadata.formatVersion = 1;
  r.metadata.scope = {kProject, kProfile, kUuidA};
  // The project and profile repeat the scope's, as validation demands; 1 << 20 is the 1048576 seen
  // in the digest test.
  r.metadata.reference = {1, kProject, kProfile, kUuidB, "build-3", "1.4", 1 << 20, kDigestA};
  // The added line breaks show that white space around the block is accepted.
  r.metadata.trustedKeys = {{"signer-1", "\n" + pem + "\n"}};
  r.metadata.challenge = kDigestB;
  r.proof = kDigestC;
  return r;
}

TEST(ManagerOriginal, Refusals) {
  const std::string pem = Ed25519Pem();
  // An action with a capture id and nothing else, which is complete for status, verify, capture
  // and export. The other four actions get their data added below.
  auto step = [](std::string action) { return ManagerOriginal{std::move(action), kUuidA}; };
  ManagerOriginal cutover = step("prepare-cutover");
  cutover.cutover = OriginalCutoverSelection{kUuidB, "build-7-0123456789abcdef"};
  ManagerOriginal challenge = step("key-challenge");
  challenge.keyRequestId = kUuidB;
  ManagerOriginal confirm_key = step("confirm-key");
  confirm_key.keyProof = Proof();
  ManagerOriginal confirm_copy = step("confirm-copy");
  confirm_copy.originalCopy = OriginalReceipt(pem);
  // All eight supported actions, each with exactly the data it needs.
  for (const auto& o : {step("status"), step("verify"), step("capture"), step("export"), cutover, challenge,
                        confirm_key, confirm_copy}) {
    EXPECT_TRUE(o.Validate(kProject, kProfile).ok()) << o.action << ": " << o.Validate(kProject, kProfile).text();
  }

  // Data is moved to an action that does not take it, or spoiled for the one that does. The expiry
  // of 10:10:01Z is 601 s after issue, so the form check refuses it, and the payload reports its
  // own general text instead of the one about expiry.
  const struct {
    std::function<ManagerOriginal()> make;
    std::string message;
  } cases[] = {
      {[&] { auto o = step("status"); o.captureId = "c"; return o; }, "exact original-capture identity required"},
      {[&] { auto o = cutover; o.cutover->releaseName = std::string(202, 'r'); return o; },
       "exact original recovery preparation selection required"},
      {[&] { auto o = step("status"); o.cutover = cutover.cutover; return o; },
       "unexpected original recovery preparation selection"},
      {[&] { auto o = challenge; o.keyRequestId = ""; return o; }, "exact original recovery-key challenge UUID required"},
      {[&] { auto o = confirm_key; o.keyProof->challenge.scope.captureId = kUuidB; return o; },
       "exact issued original recovery-key proof required"},
      {[&] { auto o = confirm_key; o.keyProof->challenge.expiresAt = "2024-06-01T10:10:01Z"; return o; },
       "exact issued original recovery-key proof required"},
      {[&] { auto o = step("verify"); o.keyRequestId = kUuidB; return o; }, "unexpected original recovery-key proof data"},
      {[&] { auto o = confirm_copy; o.originalCopy->metadata.trustedKeys.clear(); return o; },
       "exact saved original-copy receipt required"},
      {[&] { auto o = step("capture"); o.originalCopy = OriginalReceipt(pem); return o; },
       "unexpected original-copy receipt"},
      {[&] { return step("restore"); }, "unsupported original recovery helper action"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make().Validate(kProject, kProfile).text(), c.message);
}

// Calls the records directly, so their own messages are visible instead of the general ones that
// ManagerOriginal gives for them.
TEST(OriginalCopyRecords, ReceiptAndKeyProofMessages) {
  const std::string pem = Ed25519Pem();
  const originalcopy::Scope scope{kProject, kProfile, kUuidA};
  // The id "_bad" is refused before its value is looked at, while the same value under the valid
  // id "other" reaches the key check. Two blocks in one entry fail because the second remains
  // after the first is decoded.
  const struct {
    std::function<void(originalcopy::Receipt&)> change;
    std::string message;
  } receipts[] = {
      {[](auto& r) { r.metadata.reference.profileId = "line.2"; },
       "bounded original-copy reference and challenge required"},
      {[](auto& r) { r.metadata.reference.protocolVersion = ""; },
       "bounded original-copy reference and challenge required"},
      {[](auto& r) { r.metadata.trustedKeys["_bad"] = "x"; }, "bounded original public signing keys required"},
      {[](auto& r) { r.metadata.trustedKeys["other"] = "x"; }, "original copy accepts only public Ed25519 SPKI keys"},
      {[&](auto& r) { r.metadata.trustedKeys["other"] = pem + pem; },
       "original copy accepts only public Ed25519 SPKI keys"},
      {[](auto& r) { r.proof = ""; }, "saved original-copy possession proof required"},
  };
  for (const auto& c : receipts) {
    // A new receipt for each case, with the one shared key.
    originalcopy::Receipt r = OriginalReceipt(pem);
    c.change(r);
    EXPECT_EQ(r.Validate(scope).text(), c.message);
  }
  // The year-1 issue time parses, so it is refused as a zero time under the expiry text and not
  // under the issue-time text. Expiries one nanosecond above and below ten minutes show that the
  // span must be exact, and the uppercase digests show that case counts.
  const struct {
    std::function<void(originalcopy::KeyProof&)> change;
    std::string message;
  } proofs[] = {
      {[](auto& p) { p.challenge.nonce = ""; }, "strict scoped recovery-key challenge required"},
      {[](auto& p) { p.challenge.issuedAt = "0001-01-01T00:00:00Z"; }, "bounded recovery-key expiry required"},
      {[](auto& p) { p.challenge.issuedAt = "yesterday"; }, "valid recovery-key issue time required"},
      {[](auto& p) { p.challenge.expiresAt = "2024-06-01T10:10:00.000000001Z"; },
       "bounded recovery-key expiry required"},
      {[](auto& p) { p.challenge.expiresAt = "2024-06-01T10:09:59.999999999Z"; },
       "bounded recovery-key expiry required"},
      {[](auto& p) { p.challenge.nonce = std::string(64, 'B'); }, "strict scoped recovery-key challenge required"},
      {[](auto& p) { p.challenge.expiresAt = "2024-06-01T10:09:59Z"; }, "bounded recovery-key expiry required"},
      {[](auto& p) { p.proof = std::string(64, 'C'); }, "recovery-key possession proof required"},
  };
  for (const auto& c : proofs) {
    originalcopy::KeyProof p = Proof();
    c.change(p);
    EXPECT_EQ(p.Validate().text(), c.message);
  }
}

TEST(RecoveryCopyRecords, MetadataBounds) {
  const recoverycopy::Scope scope{kProject, kProfile, kUuidA, kUuidB};
  const std::string meta = "bounded scoped encrypted recovery copy metadata required";
  // An empty message stands for acceptance. The size limit passes and one byte more does not, zero
  // and negative sizes are refused, and a UUID in braces is accepted as a snapshot id.
  const struct {
    std::function<void(recoverycopy::Metadata&)> change;
    std::string message;
  } cases[] = {
      {[](auto& m) { m.bytes = recoverycopy::kMaxCopyBytes; }, ""},
      {[](auto& m) { m.bytes = recoverycopy::kMaxCopyBytes + 1; }, meta},
      {[](auto& m) { m.bytes = 0; }, meta},
      {[](auto& m) { m.bytes = -1; }, meta},
      {[](auto& m) { m.scope.legacyRequestId = "9a8b7c6d-0000-4000-8000-000000000001"; }, meta},
      {[](auto& m) { m.sha256 = std::string(64, 'A'); }, meta},
      {[](auto& m) { m.challenge = std::string(64, 'B'); }, meta},
      {[](auto& m) { m.snapshotId = "{" + std::string(kUuidA) + "}"; }, ""},
      {[](auto& m) { m.formatVersion = 2; }, meta},
  };
  for (const auto& c : cases) {
    recoverycopy::Metadata m = RecoveryReceipt().metadata;
    c.change(m);
    const Status st = m.Validate(scope);
    // Turns success into an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(st.ok() ? "" : st.text(), c.message);
  }
  // An invalid expected scope is the metadata's refusal too.
  recoverycopy::Scope bad = scope;
  bad.migrationId = "m";
  // The metadata is good in itself; the malformed expected scope is enough to refuse it, with the
  // metadata's text and not the scope's.
  EXPECT_EQ(RecoveryReceipt().metadata.Validate(bad).text(), meta);
  EXPECT_EQ(bad.Validate().text(), "exact recovery copy project/profile/migration scope required");
}

TEST(OriginalCopyRecords, MetadataBoundsAndTransferDigest) {
  const std::string pem = Ed25519Pem();
  const originalcopy::Scope scope{kProject, kProfile, kUuidA};
  originalcopy::Metadata m = OriginalReceipt(pem).metadata;
  // The limit itself passes, and the one byte added below does not.
  m.reference.bytes = originalcopy::kMaxOriginalCopyBytes;
  EXPECT_TRUE(m.Validate(scope).ok());
  m.reference.bytes += 1;
  EXPECT_EQ(m.Validate(scope).text(), "bounded original-copy reference and challenge required");
  m.reference.bytes = 10;
  // A tab is allowed in the version, a line feed is not.
  m.reference.protocolVersion = "1\t4";
  m.reference.protocolVersion[1] = '\t';
  EXPECT_TRUE(m.Validate(scope).ok());
  m.reference.protocolVersion = "1\n4";
  EXPECT_EQ(m.Validate(scope).text(), "bounded original-copy reference and challenge required");
  m.reference.protocolVersion = "1.4";
  // One character over the limit of 4096. Spaces are no key either, so the message shows that the
  // size is checked first.
  m.trustedKeys["k"] = std::string(4097, ' ');
  EXPECT_EQ(m.Validate(scope).text(), "bounded original public signing keys required");
  // The key is good, but text ahead of the block is refused.
  m.trustedKeys["k"] = "# comment\n" + pem;
  EXPECT_EQ(m.Validate(scope).text(), "original copy accepts only public Ed25519 SPKI keys");
  m.trustedKeys.erase("k");
  // The receipt already holds "signer-1", so 32 more make 33 and pass the limit by one.
  for (int i = 0; i < 32; ++i) m.trustedKeys["key" + std::to_string(i)] = pem;
  EXPECT_EQ(m.Validate(scope).text(), "bounded original-copy reference and challenge required");

  // The digest: members in declared order, keys sorted, \b short-escaped.
  originalcopy::Metadata d = OriginalReceipt(pem).metadata;
  // Listed as b, a on purpose of order: the map stores them as a, b, and the expected text below
  // has them so.
  d.trustedKeys = {{"b", pem}, {"a", pem}};
  d.reference.protocolVersion = "v\b<";
  Result<std::string> digest = originalcopy::TransferDigest(d);
  ASSERT_TRUE(digest.ok()) << digest.status().text();
  std::string quoted;
  // The PEM holds line breaks, so it has to be quoted as JSON before it can stand in the expected
  // text.
  json::AppendQuoted(quoted, pem);
  // Written out by hand, to pin the member order and the place of the scope: its three members
  // follow formatVersion directly, with no "scope" key around them.
  const std::string expected = "{\"formatVersion\":1,\"projectId\":\"" + kProject + "\",\"profileId\":\"" + kProfile +
                               "\",\"captureId\":\"" + std::string(kUuidA) +
                               "\",\"reference\":{\"formatVersion\":1,\"projectId\":\"" + kProject +
                               "\",\"profileId\":\"" + kProfile + "\",\"id\":\"" + std::string(kUuidB) +
                               "\",\"buildId\":\"build-3\",\"protocolVersion\":\"v\\b\\u003c\",\"bytes\":1048576,"
                               "\"sha256\":\"" + std::string(kDigestA) + "\"},\"trustedKeys\":{\"a\":" + quoted +
                               ",\"b\":" + quoted + "},\"challenge\":\"" + std::string(kDigestB) + "\"}";
  EXPECT_EQ(*digest, Sha256Hex(expected));
  // Read from JSON in another member order, the same digest.
  Result<std::string> text = json::EncodeCompact(d);
  ASSERT_TRUE(text.ok());
  // The substring starts after the opening brace and stops before the comma of "trustedKeys",
  // hence the minus one in its length. The keys go in front, in reverse order, and the challenge
  // is put back at the end.
  const std::string swapped = "{\"trustedKeys\":{\"b\":" + quoted + ",\"a\":" + quoted + "}," +
                              text->substr(1, text->find(",\"trustedKeys\"") - 1) + ",\"challenge\":\"" +
                              std::string(kDigestB) + "\"}";
  Result<originalcopy::Metadata> read = json::strictJSON<originalcopy::Metadata>(swapped);
  ASSERT_TRUE(read.ok()) << read.status().text() << swapped;
  // Reading fills the struct and the map, and the digest is taken from those, so the order in the
  // incoming text leaves no trace.
  EXPECT_EQ(*originalcopy::TransferDigest(*read), *digest);

  // Without keys the metadata is invalid, and the caller gets the validation error instead of a
  // digest.
  d.trustedKeys.clear();
  EXPECT_EQ(originalcopy::TransferDigest(d).status().text(), "bounded original-copy reference and challenge required");
}

TEST(OriginalCopyRecords, ChallengeAgainstSavedCopyAndClock) {
  const std::string pem = Ed25519Pem();
  const originalcopy::Metadata saved = OriginalReceipt(pem).metadata;
  originalcopy::KeyProof p = Proof();
  // Replaces the builder's digest with the real one, after which the challenge is bound to
  // `saved`.
  p.challenge.transferSha256 = *originalcopy::TransferDigest(saved);
  EXPECT_TRUE(p.challenge.Validate(saved).ok());
  EXPECT_TRUE(p.ValidateStored(saved).ok());

  const std::string differs = "recovery-key challenge differs from exact saved original copy";
  // Still valid metadata; one changed member gives another digest and breaks the tie.
  originalcopy::Metadata other = saved;
  other.challenge = kDigestC;
  EXPECT_EQ(p.challenge.Validate(other).text(), differs);
  EXPECT_EQ(p.ValidateStored(other).text(), differs);
  // No digest can be made from invalid metadata, and the challenge reports that as a mismatch too.
  originalcopy::Metadata invalid = saved;
  invalid.reference.bytes = 0;
  EXPECT_EQ(p.challenge.Validate(invalid).text(), differs);
  // The digest still fits the copy here, so the scope comparison alone makes the refusal.
  originalcopy::KeyProof scoped = p;
  scoped.challenge.scope.captureId = kUuidB;
  EXPECT_EQ(scoped.challenge.Validate(saved).text(), differs);
  // One second too long. Challenge::Validate folds this into its mismatch text, whereas
  // ValidateStored checks the form first and names the expiry.
  originalcopy::KeyProof late = p;
  late.challenge.expiresAt = "2024-06-01T10:10:01Z";
  EXPECT_EQ(late.challenge.Validate(saved).text(), differs);
  EXPECT_EQ(late.ValidateStored(saved).text(), "bounded recovery-key expiry required");
  originalcopy::KeyProof unproven = p;
  unproven.proof = "";
  EXPECT_EQ(unproven.ValidateStored(saved).text(), "recovery-key possession proof required");

  // Issued 10:00Z, expiring 10:10Z (written as 12:10+02:00).
  const std::string expired = "recovery-key challenge expired or device clock requires review; request a new challenge";
  // Dereferences the parse result directly, so it is meant for well-formed literals.
  const auto at = [](const char* t) { return *ParseRfc3339(t); };
  EXPECT_TRUE(p.challenge.ValidAt(at("2024-06-01T10:00:00Z")).ok());
  // 10:09:59.999999999Z, the last nanosecond in which the challenge is live; the next case, one
  // nanosecond later, is refused.
  EXPECT_TRUE(p.challenge.ValidAt(at("2024-06-01T12:09:59.999999999+02:00")).ok());
  EXPECT_EQ(p.challenge.ValidAt(at("2024-06-01T10:10:00Z")).text(), expired);
  EXPECT_EQ(p.challenge.ValidAt(at("2024-06-01T09:59:59.999999999Z")).text(), expired);
  EXPECT_EQ(p.challenge.ValidAt(at("0001-01-01T00:00:00Z")).text(), expired);
  // 10:05 lies inside the window, yet the challenge is refused, because its 601 s span fails
  // before the clock is compared.
  EXPECT_EQ(late.challenge.ValidAt(at("2024-06-01T10:05:00Z")).text(), expired);
  // The form alone ignores the clock: an old challenge still validates.
  EXPECT_TRUE(p.Validate().ok());
}

TEST(ManagerNativeCompatibility, ReviewInput) {
  ManagerNativeCompatibility good{kDigestA, kDigestB, kDigestC, kDigestA, true, 0};
  // A target of 0, 33 or 34 is accepted, while 32 is among the refusals below.
  for (int64_t target : {0, 33, 34}) {
    ManagerNativeCompatibility n = good;
    n.targetProtocol = target;
    EXPECT_TRUE(n.Validate().ok());
  }
  // Each change starts from a copy of the good input, and all three lead to the same text, so the
  // message does not tell which member was wrong.
  const std::function<void(ManagerNativeCompatibility&)> refused[] = {
      [](auto& n) { n.targetProtocol = 32; },
      [](auto& n) { n.allowRozorizRestart = false; },
      [](auto& n) { n.expectedViewerSha256 = std::string(64, 'B'); },
  };
  for (const auto& change : refused) {
    ManagerNativeCompatibility n = good;
    change(n);
    EXPECT_EQ(n.Validate().text(),
              "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Rozoriz restart consent "
              "required");
  }
}

}  // namespace
}  // namespace pexo::managerwire
