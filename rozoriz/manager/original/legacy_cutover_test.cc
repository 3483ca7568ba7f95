/*
 * Exercises how LegacyController judges an original installation of two containers, from the
 * reviewed policy and the shutdown journal to proof that both containers stopped. The fixtures
 * build a policy, a journal and container snapshots that agree with one another, so a table case
 * can copy one, alter a detail and compare the resulting refusal text. TableHost supplies
 * container state from a map, which lets tests restart or lose a container between calls. Tests
 * that involve journal files, handover documents or managed records write them to the state
 * directory of a temporary Windows host. The unmanaged tests switch the same journal to format 2,
 * which needs a different proof and accepts more exit codes.
 */
#include "rozoriz/manager/original/legacy_cutover.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::original {
namespace {

// The ids are 64 lower-case hex digits and the image carries a "sha256:" prefix. Both shapes
// matter to validateLegacyPolicy: the policy table shows an upper-case id and an image without the
// prefix being refused.
const std::string kApiId(64, 'a');
const std::string kGatewayId(64, 'b');
const std::string kImage = "sha256:" + std::string(64, 'c');
constexpr char kRequest[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Success becomes the empty string, so one expected-text column in a table can stand for both
// acceptance and a particular refusal.
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }

// Project and profile must stay equal to those in Policy() and Journal(). A policy for line.b or a
// journal for plant-2 is refused against this enrollment.
config::Config Enrollment() {
  config::Config c;
  c.projectId = "plant-1";
  c.profileId = "line.a";
  return c;
}

// Both containers may share one image, but their ids must differ; the table below refuses a
// gateway that carries the api's id.
LegacyPolicy Policy() {
  LegacyPolicy p;
  p.formatVersion = 1;
  p.projectId = "plant-1";
  p.profileId = "line.a";
  p.buildId = "b1";
  p.composeProject = "rozoriz";
  p.apiPort = 8080;
  p.containers = {{"api", {kApiId, kImage}}, {"gateway", {kGatewayId, kImage}}};
  return p;
}

// A healthy container as recorded before the cutover. Only the api has a port, 8080 as in
// Policy(), and a service name other than "api" receives the gateway's id. The year 0001 in
// FinishedAt is the zero time of a run that has not ended.
LegacyContainer Running(const std::string& service) {
  LegacyContainer c;
  c.ID = service == "api" ? kApiId : kGatewayId;
  c.Image = kImage;
  c.ComposeProject = "rozoriz";
  c.Service = service;
  c.Status = "running";
  c.StartedAt = "2026-12-01T08:00:00Z";
  c.FinishedAt = "0001-01-01T00:00:00Z";
  c.RestartPolicy = "unless-stopped";
  c.ProcessID = 4242;
  c.Running = true;
  c.APIPort = service == "api" ? 8080 : 0;
  return c;
}

// The same run after a clean stop. It keeps the id, image and StartedAt of Running(), because a
// changed start time counts as another run, and ends one hour later at 09:00. The restart policy
// becomes "no", since "always" is refused as an exited owner even when no retries are left.
LegacyContainer Exited(const std::string& service) {
  LegacyContainer c = Running(service);
  c.Status = "exited";
  c.Running = false;
  c.ProcessID = 0;
  c.FinishedAt = "2026-12-01T09:00:00Z";
  c.RestartPolicy = "no";
  return c;
}

// A format 1 journal that satisfies the decoder as it stands. Its parts depend on one another: the
// policy digest must come from Policy(), the proof's ownerBuildId must be "migration-" followed by
// this request id, and the 32-byte token sits on the shortest accepted length.
LegacyJournal Journal() {
  LegacyJournal j;
  j.formatVersion = 1;
  j.projectId = "plant-1";
  j.profileId = "line.a";
  j.requestId = kRequest;
  j.candidateBuildId = "b2";
  j.policySha256 = *policySHA(Policy());
  j.phase = "stopped";
  j.updatedAt = "2026-12-01T09:00:01Z";
  j.before = {{"api", Running("api")}, {"gateway", Running("gateway")}};
  j.proof = {"1f0e0d0c-0b0a-4908-8706-050403020100", std::string(32, 't'), std::string("migration-") + kRequest};
  j.drained = true;
  return j;
}

// The container host of a Linux installation, answering from a table.
class TableHost : public LegacyHost {
 public:
  // An id absent from the table gives an error rather than an empty container, which is how the
  // tests present a container that was removed.
  Result<LegacyContainer> Inspect(const Context&, std::string_view id) override {
    auto it = containers.find(std::string(id));
    if (it == containers.end()) return Error("no such container");
    return it->second;
  }
  std::map<std::string, LegacyContainer> containers;
};

// The port cases mark both edges of the range: 1023 and 65536 are refused, 65535 passes. The two
// messages separate a policy of the wrong scope or shape from one whose container pins are wrong.
TEST(LegacyPolicyCheck, TableOfPolicies) {
  const std::string reviewed(kLegacyPolicyReviewed), pins(kLegacyPolicyPins);
  const std::pair<std::function<void(LegacyPolicy&)>, std::string> cases[] = {
      {[](LegacyPolicy&) {}, ""},
      {[](LegacyPolicy& p) { p.apiPort = 1023; }, reviewed},
      {[](LegacyPolicy& p) { p.apiPort = 65536; }, reviewed},
      {[](LegacyPolicy& p) { p.apiPort = 65535; }, ""},
      {[](LegacyPolicy& p) { p.containers["db"] = {std::string(64, 'd'), kImage}; }, reviewed},
      {[](LegacyPolicy& p) { p.profileId = "line.b"; }, reviewed},
      {[](LegacyPolicy& p) { p.composeProject = "-x"; }, reviewed},
      {[](LegacyPolicy& p) { p.containers["gateway"].id = kApiId; }, pins},
      {[](LegacyPolicy& p) { p.containers["api"].image = std::string(64, 'c'); }, pins},
      {[](LegacyPolicy& p) { p.containers["api"].id = std::string(64, 'A'); }, pins},
      {[](LegacyPolicy& p) {
         // Swapping the name keeps two entries with well-formed pins, so only the unexpected name
         // can cause the refusal. Adding a third container, as in the db case, yields the other
         // message.
         p.containers.erase("gateway");
         p.containers["web"] = {kGatewayId, kImage};
       },
       pins},
  };
  for (const auto& [change, want] : cases) {
    // Starting from a new policy each time keeps one case's change out of the next.
    LegacyPolicy p = Policy();
    change(p);
    EXPECT_EQ(Text(validateLegacyPolicy(p, Enrollment())), want);
  }
  // The digest covers the compact JSON with its keys in exactly this order. Reordering fields or
  // changing whitespace in the encoder would alter the digest and break its match with journals
  // that already recorded it.
  const std::string compact =
      R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a","buildId":"b1","composeProject":"rozoriz",)"
      R"("apiPort":8080,"containers":{"api":{"id":")" + kApiId + R"(","image":")" + kImage +
      R"("},"gateway":{"id":")" + kGatewayId + R"(","image":")" + kImage + R"("}}})";
  EXPECT_EQ(*policySHA(Policy()), format::manifestDigest(compact));
}

// Changes one aspect of a valid journal per case and checks which rule answers. The messages also
// reveal precedence: a third owner fails on scope, while two owners with a wrong name get as far
// as the receipt check.
TEST(LegacyJournalDecode, RefusesEachBrokenRuleWithItsMessage) {
  TableHost host;
  const LegacyController controller(Enrollment(), Policy(), &host);
  const std::string scope(kLegacyJournalScope), receipt(kLegacyOwnerReceipt), drain(kLegacyDrainProof),
      mixed(kLegacyProofsMixed);
  struct Case {
    std::string name;
    std::function<void(LegacyJournal&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"as kept", [](LegacyJournal&) {}, ""},
      {"format 3", [](LegacyJournal& j) { j.formatVersion = 3; }, scope},
      {"policy digest of indented JSON",
       [](LegacyJournal& j) { j.policySha256 = format::manifestDigest(*json::EncodeIndented(Policy())); }, scope},
      {"third owner", [](LegacyJournal& j) { j.before["db"] = Running("api"); }, scope},
      {"other project", [](LegacyJournal& j) { j.projectId = "plant-2"; }, scope},
      {"phase stopping", [](LegacyJournal& j) { j.phase = "stopping"; }, std::string(kLegacyJournalPhase)},
      {"time without zone", [](LegacyJournal& j) { j.updatedAt = "2026-12-01T09:00:01"; },
       std::string(kLegacyJournalTime)},
      {"api not running", [](LegacyJournal& j) { j.before["api"] = Exited("api"); }, receipt},
      {"api on another port", [](LegacyJournal& j) { j.before["api"].APIPort = 8081; }, receipt},
      {"owner of another name",
       [](LegacyJournal& j) {
         // The count stays at two and the container itself is the genuine gateway, leaving the
         // owner's name as the only fault.
         j.before.erase("gateway");
         j.before["web"] = Running("gateway");
       },
       receipt},
      {"proof of another request",
       [](LegacyJournal& j) { j.proof.ownerBuildId = "migration-1f0e0d0c-0b0a-4908-8706-050403020100"; }, drain},
      {"token of 31 bytes", [](LegacyJournal& j) { j.proof.token = std::string(31, 't'); }, drain},
      {"token of 256 bytes", [](LegacyJournal& j) { j.proof.token = std::string(256, 't'); }, ""},
      {"undrained without proof",
       [](LegacyJournal& j) {
         // A journal written before draining has no proof yet. Format 1 accepts the empty proof as
         // long as drained is false.
         j.drained = false;
         j.proof = {};
       },
       ""},
      {"format 1 with unmanaged proof", [](LegacyJournal& j) { j.unmanaged = UnmanagedLegacyProof{}; }, mixed},
      {"format 2 drained",
       [](LegacyJournal& j) {
         // Format 2 excludes the drain proof, so leaving drained and proof in place beside the
         // unmanaged proof mixes the two kinds and is refused.
         j.formatVersion = 2;
         j.unmanaged = UnmanagedLegacyProof{};
       },
       mixed},
      {"format 2 without unmanaged proof",
       [](LegacyJournal& j) {
         // Clearing the drain proof is not enough for format 2; the unmanaged proof must be there
         // as well.
         j.formatVersion = 2;
         j.drained = false;
         j.proof = {};
       },
       mixed},
      {"format 2 with unmanaged proof",
       [](LegacyJournal& j) {
         // This combination is well formed, so decoding moves on to the handover document and
         // fails there, because the default proof names none. The different message shows that the
         // mixing rule was passed.
         j.formatVersion = 2;
         j.drained = false;
         j.proof = {};
         j.unmanaged = UnmanagedLegacyProof{};
       },
       "protected original handover document required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyJournal j = Journal();
    c.change(j);
    // Encoding goes through the real encoder, so the decoder sees field names and layout as a kept
    // journal would have them.
    Result<std::string> bytes = json::EncodeIndented(j);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(Text(controller.decodeJournal(*bytes).status()), c.want);
  }
  // Text that is not complete JSON gets the scope message too, not a parser error.
  EXPECT_EQ(Text(controller.decodeJournal("{").status()), scope);
}

// Covers two separate questions: whether a container is still the pinned one in a sound state, and
// whether it has ended in a way that counts as a finished owner.
TEST(LegacyContainers, IdentityHealthAndCleanExit) {
  TableHost host;
  const LegacyController controller(Enrollment(), Policy(), &host);
  // Process id 1 is refused for a running container just as a paused status is. A wrong image, a
  // wrong service name or an out-of-memory kill instead reports that the container changed.
  const std::pair<std::function<void(LegacyContainer&)>, std::string> checks[] = {
      {[](LegacyContainer&) {}, ""},
      {[](LegacyContainer& c) { c.ProcessID = 1; }, std::string(kLegacyLiveOwner)},
      {[](LegacyContainer& c) { c.Status = "paused"; }, std::string(kLegacyLiveOwner)},
      {[](LegacyContainer& c) { c.StartedAt = "0001-01-01T00:00:00Z"; }, std::string(kLegacyStartMissing)},
      {[](LegacyContainer& c) { c.OOMKilled = true; }, std::string(kLegacyContainerChanged)},
      {[](LegacyContainer& c) { c.Image = "sha256:" + std::string(64, 'd'); }, std::string(kLegacyContainerChanged)},
      {[](LegacyContainer& c) { c.Service = "gateway"; }, std::string(kLegacyContainerChanged)},
  };
  for (const auto& [change, want] : checks) {
    LegacyContainer c = Running("api");
    change(c);
    EXPECT_EQ(Text(controller.checkContainer("api", c)), want);
  }
  // An exited container passes this check without a live process; whether its exit was acceptable
  // is left to legacyOwnerExited.
  EXPECT_TRUE(controller.checkContainer("gateway", Exited("gateway")).ok());

  // The two journals differ only in formatVersion, so differing answers in the table below come
  // from the format alone and not from the proofs.
  LegacyJournal lease = Journal();
  LegacyJournal unmanaged = Journal();
  unmanaged.formatVersion = 2;
  struct Exit {
    std::string name;
    std::function<void(LegacyContainer&)> change;
    bool lease, unmanaged;
  };
  // Format 1 accepts only the clean exit here. Format 2 also accepts 143, the usual code for a
  // process ended by SIGTERM (128 + 15), and 1 when the api still has its recorded image. Code 2,
  // remaining retries, a live process or a finish at 07:59:59, one second before the start, fail
  // under both.
  const Exit exits[] = {
      {"clean", [](LegacyContainer&) {}, true, true},
      {"restart policy always with no retries", [](LegacyContainer& c) { c.RestartPolicy = "always"; }, false, false},
      {"retries left", [](LegacyContainer& c) { c.RestartRetries = 1; }, false, false},
      {"exit 143", [](LegacyContainer& c) { c.ExitCode = 143; }, false, true},
      {"exit 1 of the recorded api", [](LegacyContainer& c) { c.ExitCode = 1; }, false, true},
      {"exit 1 of another api image",
       [](LegacyContainer& c) {
         // With code 1 the image decides: the recorded api passes under format 2, while this
         // changed image fails under both formats.
         c.ExitCode = 1;
         c.Image = "sha256:" + std::string(64, 'e');
       },
       false, false},
      {"exit 2", [](LegacyContainer& c) { c.ExitCode = 2; }, false, false},
      {"finished before start", [](LegacyContainer& c) { c.FinishedAt = "2026-12-01T07:59:59Z"; }, false, false},
      {"still has a process", [](LegacyContainer& c) { c.ProcessID = 9; }, false, false},
  };
  for (const Exit& e : exits) {
    LegacyContainer c = Exited("api");
    e.change(c);
    EXPECT_EQ(legacyOwnerExited(lease, c), e.lease) << e.name;
    EXPECT_EQ(legacyOwnerExited(unmanaged, c), e.unmanaged) << e.name;
  }
  // The allowance for exit code 1 belongs to the api alone; the gateway is refused even under
  // format 2.
  LegacyContainer gateway = Exited("gateway");
  gateway.ExitCode = 1;
  EXPECT_FALSE(legacyOwnerExited(unmanaged, gateway));
}

// verifyStopped returns evidence and a status side by side, so partial evidence can accompany a
// refusal. Callers must read the status before acting on the flags.
TEST(LegacyShutdown, EvidenceOfTheSameStoppedRun) {
  TableHost host;
  const LegacyController controller(Enrollment(), Policy(), &host);
  const Context ctx = Context::Background();
  host.containers = {{kApiId, Exited("api")}, {kGatewayId, Exited("gateway")}};

  auto [e, st] = controller.verifyStopped(ctx, Journal());
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(e.stopped && e.commandsReleased && e.sessionsClosed);
  EXPECT_EQ(e.requestId, kRequest);
  EXPECT_EQ(e.candidateBuildId, "b2");

  // Restarted after the cutover: same container, a new run.
  host.containers[kGatewayId].StartedAt = "2026-12-01T08:30:00Z";
  // The start time is now 08:30 where the journal recorded 08:00. A clean exit of that later run
  // proves nothing about the recorded one.
  auto [e2, st2] = controller.verifyStopped(ctx, Journal());
  EXPECT_EQ(Text(st2), kLegacyNotStopped);
  host.containers[kGatewayId] = Exited("gateway");
  // The gateway is restored first, so the missing api container is the sole reason for this
  // refusal.
  host.containers.erase(kApiId);
  EXPECT_EQ(Text(controller.verifyStopped(ctx, Journal()).second), kLegacyNotStopped);

  // The two incomplete journals give the same message but different evidence. Without draining,
  // commands are not released; a drained journal in phase stopping_api has released them but
  // cannot claim that the owners stopped.
  LegacyJournal undrained = Journal();
  undrained.drained = false;
  auto [e3, st3] = controller.verifyStopped(ctx, undrained);
  EXPECT_EQ(Text(st3), kLegacyIncomplete);
  EXPECT_FALSE(e3.commandsReleased || e3.stopped);
  LegacyJournal stopping = Journal();
  stopping.phase = "stopping_api";
  auto [e4, st4] = controller.verifyStopped(ctx, stopping);
  EXPECT_EQ(Text(st4), kLegacyIncomplete);
  EXPECT_TRUE(e4.commandsReleased);
  EXPECT_FALSE(e4.stopped);
}

// Runs the file-based entry points. An absent journal is a normal result for load(), an ok status
// holding no value, whereas VerifyStopped turns that same absence into a refusal.
TEST(LegacyShutdown, TheJournalFileOnWindows) {
  win::testing::TempHost host;
  config::Config config = state::testing::PreparedConfig();
  config.projectId = "plant-1";
  config.profileId = "line.a";
  const LegacyController controller(config, Policy(), nullptr);
  auto none = controller.load();
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Text(controller.VerifyStopped(Context::Background()).second), kLegacyReceiptRequired);

  // No Windows file is owner-only: a present journal is always refused.
  const std::string path = winpath::Join(config::StateDataDir(config), kLegacyJournalFile);
  // The content is a valid journal, so the refusals that follow can come only from the file's
  // protection.
  state::testing::WriteFile(path, *json::EncodeIndented(Journal()));
  EXPECT_EQ(Text(controller.load().status()), kLegacyJournalPrivate);
  auto [e, st] = controller.VerifyStopped(Context::Background());
  EXPECT_EQ(Text(st), kLegacyJournalPrivate);
  // The evidence stays empty when the file is refused, which shows that no journal content was
  // passed on.
  EXPECT_TRUE(e.requestId.empty());
  EXPECT_EQ(Text(LoadLegacyController(config).status()), kLegacyEnrollmentRequired);
}

// Builds a source receipt that agrees with the given journal on request and candidate build. Two
// lengths sit on their accepted limits: the 32-byte authSecret is the shortest and the 256-byte
// credentialsKey the longest, so the tests step over with 31 and 257.
UnmanagedLegacySource SourceReceipt(const LegacyJournal& j) {
  UnmanagedLegacySource s;
  s.formatVersion = 1;
  s.projectId = "plant-1";
  s.profileId = "line.a";
  s.requestId = j.requestId;
  s.candidateBuildId = j.candidateBuildId;
  s.releaseName = "b2-0000000000000002";
  s.policySha256 = *policySHA(Policy());
  // Filling the digests through pointers gives them one well-formed value; policySha256 is left
  // out because it must match the real policy.
  for (std::string* d : {&s.policiesSha256, &s.apiConfigSha256, &s.gatewayConfigSha256, &s.mysqlSha256,
                         &s.catalogSha256, &s.pki.certificateSha256, &s.pki.sourceSha256}) {
    *d = std::string(64, '7');
  }
  s.endpoint = "https://127.0.0.1:8080";
  s.authSecret = std::string(32, 's');
  s.credentialsKey = std::string(256, 'k');
  s.pkiDirectory = "C:\\rozoriz\\opcua-pki";
  return s;
}

// Checks the rules that need no files, by passing the receipt and the request status in directly.
TEST(UnmanagedHandover, SourceReceiptAndReadbackRules) {
  const LegacyController controller(Enrollment(), Policy(), nullptr);
  LegacyJournal j = Journal();
  j.formatVersion = 2;
  j.drained = false;
  j.proof = {};
  j.unmanaged = UnmanagedLegacyProof{std::string(64, '1'), "", "", std::nullopt};
  const std::string scope = "original handover context scope invalid";
  const std::pair<std::function<void(UnmanagedLegacySource&)>, std::string> sources[] = {
      {[](UnmanagedLegacySource&) {}, ""},
      {[](UnmanagedLegacySource& s) { s.authSecret = std::string(31, 's'); }, scope},
      {[](UnmanagedLegacySource& s) { s.credentialsKey = std::string(257, 'k'); }, scope},
      {[](UnmanagedLegacySource& s) { s.pkiDirectory = "/var/lib/rozoriz/opcua-pki"; }, scope},
      {[](UnmanagedLegacySource& s) { s.candidateBuildId = "b3"; }, scope},
      {[](UnmanagedLegacySource& s) { s.policySha256 = std::string(64, '0'); }, scope},
      {[](UnmanagedLegacySource& s) { s.endpoint.clear(); }, scope},
  };
  for (const auto& [change, want] : sources) {
    UnmanagedLegacySource s = SourceReceipt(j);
    change(s);
    const Status st = controller.checkUnmanagedSource(s, j);
    EXPECT_EQ(Text(st), want);
    // The message must not reveal the secret. Searching for 31 characters covers the shortened
    // secret as well as the 32-character one, which contains that run.
    EXPECT_EQ(st.text().find(std::string(31, 's')), std::string::npos);
  }

  // The readback rules once the documents are read.
  const ReadbackRequest probe;
  const std::string incomplete = "original readback acknowledgement is incomplete",
                    none = "original handover success has no readback request";
  struct Case {
    std::string name;
    std::function<void(LegacyJournal&)> change;
    Status request;
    std::string want;
  };
  // Before the stop, a probe may still wait for its readback. Once the phase is "stopped", a
  // missing probe or a missing readback is refused, and a default ReadbackReport does not count as
  // the acknowledgement.
  const Case cases[] = {
      {"no probe, before stop", [](LegacyJournal& j) { j.phase = "stopping_api"; }, Status(), ""},
      {"no probe, stopped", [](LegacyJournal&) {}, Status(), none},
      {"request digest without probe",
       [](LegacyJournal& j) {
         // A request digest without a probe id is inconsistent in itself, so it is refused even in
         // a phase that would not yet need a readback.
         j.phase = "fencing";
         j.unmanaged->requestSha256 = std::string(64, '2');
       },
       Status(), none},
      {"probe without readback before stop",
       [](LegacyJournal& j) {
         j.phase = "stopping_api";
         j.unmanaged->probeId = "2f0e0d0c-0b0a-4908-8706-050403020100";
       },
       Status(), ""},
      {"probe without readback, stopped",
       [](LegacyJournal& j) { j.unmanaged->probeId = "2f0e0d0c-0b0a-4908-8706-050403020100"; }, Status(),
       incomplete},
      {"probe with a readback of another request",
       [](LegacyJournal& j) {
         j.unmanaged->probeId = "2f0e0d0c-0b0a-4908-8706-050403020100";
         j.unmanaged->readback = ReadbackReport{};
       },
       Status(), incomplete},
      {"probe whose request was refused",
       [](LegacyJournal& j) { j.unmanaged->probeId = "2f0e0d0c-0b0a-4908-8706-050403020100"; },
       Error("original readback request differs from protected handover"),
       "original readback request differs from protected handover"},
  };
  // The request's own error is returned unchanged and comes before the missing readback; otherwise
  // the last case would report an incomplete acknowledgement.
  for (const Case& c : cases) {
    LegacyJournal k = j;
    c.change(k);
    EXPECT_EQ(Text(controller.checkUnmanagedReadback(k, c.request, probe)), c.want) << c.name;
  }

  // No controller the Manager builds can verify an unmanaged shutdown.
  LegacyJournal acked = j;
  // Setting readOnly alone releases nothing. Adding sessionsClosed turns on both evidence flags,
  // yet the status still refuses, so the flags are not a verdict.
  acked.unmanaged->readback = ReadbackReport{};
  acked.unmanaged->readback->readOnly = true;
  auto [e, st] = controller.verifyStopped(Context::Background(), acked);
  EXPECT_EQ(Text(st), "original read-only release and owner-exit receipt required");
  EXPECT_FALSE(e.commandsReleased);
  acked.unmanaged->readback->sessionsClosed = true;
  auto [e2, st2] = controller.verifyStopped(Context::Background(), acked);
  EXPECT_TRUE(e2.commandsReleased && e2.stopped);
  EXPECT_FALSE(st2.ok());
}

// Shows the order of checks on a handover document: a malformed digest in the journal is refused
// with its own message although the file exists, and a well-formed one leads on to the file's
// protection.
TEST(UnmanagedHandover, DocumentsOnWindowsAreRefused) {
  win::testing::TempHost host;
  config::Config config = state::testing::PreparedConfig();
  config.projectId = "plant-1";
  config.profileId = "line.a";
  const LegacyController controller(config, Policy(), nullptr);
  LegacyJournal j = Journal();
  j.formatVersion = 2;
  j.drained = false;
  j.proof = {};
  const std::string receipt = *json::EncodeIndented(SourceReceipt(j));
  // The digest is taken from the same bytes that are written below, so a digest mismatch cannot
  // explain the refusal.
  j.unmanaged = UnmanagedLegacyProof{format::manifestDigest(receipt), "", "", std::nullopt};
  j.phase = "stopping_api";
  EXPECT_FALSE(controller.unmanagedSource(j).ok());
  state::testing::WriteFile(
      winpath::Join(config::StateDataDir(config), "legacy-unmanaged-" + j.requestId + "-source.json"), receipt);
  EXPECT_EQ(Text(controller.unmanagedSource(j).status()), "private regular original handover document required");
  EXPECT_EQ(Text(controller.decodeJournal(*json::EncodeIndented(j)).status()),
            "private regular original handover document required");
  LegacyJournal bad = j;
  bad.unmanaged->contextSha256 = "x";
  EXPECT_EQ(Text(controller.unmanagedSource(bad).status()), "protected original handover document required");
  // The journal holds no probe id, so there is no request to look up.
  EXPECT_EQ(Text(controller.unmanagedRequest(j).second), "recorded original readback probe required");
}

// The managed side's records on the state root decide the guard, each in
// turn; the original owners must still be the recorded run, cleanly exited.
TEST(ManagedAdmissionGuard, AnyManagedTraceRefusesAndOwnersMustStayExited) {
  win::testing::TempHost tempHost;
  config::Config config = state::testing::PreparedConfig();
  config.projectId = "plant-1";
  config.profileId = "line.a";
  const std::string data = config::StateDataDir(config);
  TableHost host;
  const LegacyController controller(config, Policy(), &host, process::ownerRecordExists);
  const Context ctx = Context::Background();
  LegacyJournal j = Journal();
  j.formatVersion = 2;
  j.drained = false;
  j.proof = {};
  j.unmanaged = UnmanagedLegacyProof{};
  LegacyContainer api = Exited("api");
  // Exit code 143 is accepted only because the journal is format 2, so this baseline also depends
  // on the format being passed through.
  api.ExitCode = 143;
  host.containers = {{kApiId, api}, {kGatewayId, Exited("gateway")}};
  EXPECT_TRUE(controller.ensureNoManagedAdmission().ok());
  EXPECT_TRUE(controller.unmanagedOwnersExited(ctx, j).ok());

  // Without the owner record's reader the guard cannot pass.
  EXPECT_EQ(Text(LegacyController(config, Policy(), &host).ensureNoManagedAdmission()), kOwnerRecordReaderMissing);

  // Each arrange step leaves one managed record behind. A want of "*" accepts any refusal, for the
  // case whose text comes from the record reader.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty admission record", [&] { state::testing::WriteFile(winpath::Join(data, "go-admission.json"), ""); },
       std::string(kManagedAdmissionAttempted)},
      {"a start was attempted",
       [&] {
         // The phase is still inactive; startAttempted alone must be enough to refuse, because an
         // attempted start may have had effects.
         activation::Journal started;
         started.formatVersion = 1;
         started.phase = std::string(activation::phase::kInactive);
         started.updatedAt = activation::FormatJournalTime(std::chrono::system_clock::now());
         started.startAttempted = true;
         state::testing::WriteFile(activation::JournalPath(config), *json::EncodeFile(started));
       },
       std::string(kManagedNotInactive)},
      {"unreadable owner record", [&] { state::testing::WriteFile(process::ProcessRecordPath(config), "{}"); }, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Status refused = controller.ensureNoManagedAdmission();
    if (c.want == "*") {
      EXPECT_FALSE(refused.ok());
    } else {
      EXPECT_EQ(Text(refused), c.want);
    }
    // The owners' check runs the guard first.
    EXPECT_EQ(Text(controller.unmanagedOwnersExited(ctx, j)), Text(refused));
    // Removing the files keeps one case's record from deciding the next. Delete errors are ignored
    // here because the assertion below fails if a record that matters remains.
    for (const std::string& n : win::testing::Names(data)) (void)win::DeleteFile(winpath::Join(data, n));
    ASSERT_TRUE(controller.ensureNoManagedAdmission().ok());
  }

  // The owners: another run, a restart policy, a live process, a lost
  // container.
  const std::vector<std::pair<std::string, std::function<void()>>> owners = {
      {"restarted", [&] { host.containers[kGatewayId].StartedAt = "2026-12-01T08:30:00Z"; }},
      {"restart policy", [&] { host.containers[kApiId].RestartPolicy = "always"; }},
      {"running", [&] { host.containers[kApiId] = Running("api"); }},
      {"gone", [&] { host.containers.erase(kGatewayId); }},
  };
  for (const auto& [name, change] : owners) {
    SCOPED_TRACE(name);
    // Restoring both containers before each change leaves a single cause for the refusal, which
    // has the same text for all four.
    host.containers = {{kApiId, api}, {kGatewayId, Exited("gateway")}};
    change();
    EXPECT_EQ(Text(controller.unmanagedOwnersExited(ctx, j)), kUnmanagedOwnersLive);
  }
}

}  // namespace
}  // namespace pexo::manager::original
