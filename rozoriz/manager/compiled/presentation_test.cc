/*
 * Runs transfers of compiled releases from request to receipt on a test host, through
 * Presentation() and the files it leaves. The fixture builds a Manager for the compiled platform
 * and wraps the requests in helpers, so a test reads as the sequence a client would send: prepare,
 * one object per missing artifact, stage, activate, receipt. Beside the full run, tests cover
 * refusals, a failed write, expired and undone transfers, and power cuts. The power-cut tests
 * repeat one step, cut it one durable step later each time, and check that the next request
 * recovers.
 */
#include "rozoriz/manager/compiled/presentation.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/testing/host_power.h"
#include "rozoriz/manager/compiled/garbage.h"
#include "rozoriz/manager/compiled/promote.h"
#include "rozoriz/manager/compiled/retention.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/compiled/transfer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using managerwire::PresentationRequest;
using testing::CompiledRelease;
using testing::PutFile;

constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kSecond[] = "1f8fad5b-d9cb-469f-a165-70867728950e";

// A backend program big enough for a delta to be worth sending.
std::string Backend(int version) {
  std::string out;
  for (int i = 0; i < 400; ++i) out += "backend line " + std::to_string(i) + (i == 200 ? " v" + std::to_string(version) : "") + "\n";
  return out;
}

CompiledRelease Release(int version) {
  return CompiledRelease::Make([version](presentation::testing::Sample& s) {
    const std::string bytes = Backend(version);
    // Size and hash in the graph change together with the contents; otherwise the uploaded backend
    // would not match its own graph entry.
    for (presentation::Artifact& a : s.manifest.artifacts) {
      if (a.path != "bin/backend") continue;
      a.bytes = static_cast<int64_t>(bytes.size());
      a.sha256 = Sha256Hex(bytes);
    }
    s.contents["bin/backend"] = bytes;
  });
}

// Makes a patch by compressing the new program with the old one as a zstd prefix, so that
// unchanged stretches become references to it. The other side needs the same prefix to decompress.
std::string Patch(const std::string& base, const std::string& output) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  // The prefix is referenced, not copied, and holds for the next compression only, so `base` must
  // stay alive until ZSTD_compress2 returns.
  ZSTD_CCtx_refPrefix(c, base.data(), base.size());
  std::string out(ZSTD_compressBound(output.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), output.data(), output.size());
  ZSTD_freeCCtx(c);
  // On an error `n` is an error code and not a length; the patch is then empty.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

class PresentationTest : public testing::StagingFixture {
 public:
  void SetUp() override {
    StagingFixture::SetUp();
    // The in-memory enrollment of the compiled path's platform.
    config_.platform = "linux-amd64";
    // The Manager is rebuilt from the changed config, so that `config_` and the one Presentation()
    // reads agree on the platform.
    manager_ = testing::Changed(manager_, [this](activation::ManagerParts& p) { p.config = config_; });
    // This executable's own feature list does not name the compiled path;
    // the releases are verified in full otherwise.
    manager_ = testing::WithReleases(manager_, [](const Context& ctx, std::string_view name,
                                                  const config::Config& c) -> Result<format::Release> {
      return release::validateReleaseExpectedForPurpose(
          ctx, name, release::releaseTrustedPath, [](const format::Manifest&) { return Status(); }, std::nullopt,
          release::kValidateOrdinary, c);
    });
  }

  // One request; `uploads` are put in the inbox under the request's id first.
  PresentationAnswer Send(PresentationRequest r, const std::map<std::string, std::string>& uploads = {}) {
    // Each request gets an inbox name of its own, so it cannot read what an earlier request
    // uploaded. A suffix such as ".object" is appended to form the file name.
    const std::string id = NewUuidString().value();
    for (const auto& [suffix, bytes] : uploads) EXPECT_TRUE(PutFile(winpath::Join(config_.inbox, id + suffix), bytes).ok());
    return Presentation(Context::Background(), manager_, [](const format::Manifest&) { return Status(); }, id,
                        "demo-project", "panel-1", r);
  }
  // The default base, with generation 0, fits a host that has no presentation yet; later requests
  // must pass the base the transfer was prepared from.
  static PresentationRequest Request(std::string action, std::string transferId, Base base = {}) {
    PresentationRequest r;
    r.action = std::move(action);
    r.transferId = std::move(transferId);
    r.base = std::move(base);
    return r;
  }
  // `manifestBytes` replaces just the uploaded manifest. The declared hashes stay those of the
  // release, so a test can send contents that differ from what it announces.
  PresentationAnswer Prepare(const CompiledRelease& rel, const std::string& transferId, const Base& base,
                             std::string manifestBytes = "") {
    if (manifestBytes.empty()) manifestBytes = rel.manifestBytes;
    PresentationRequest r = Request("prepare", transferId, base);
    r.manifestSha256 = Sha256Hex(rel.manifestBytes);
    r.signatureSha256 = Sha256Hex(rel.manifestSig);
    return Send(r, {{".manifest.json", manifestBytes},
                    {".manifest.sig", rel.manifestSig},
                    {".graph.json", rel.graphBytes},
                    {".graph.sig", rel.graphSig}});
  }
  PresentationAnswer Object(const CompiledRelease& rel, const std::string& transferId, const Base& base,
                            const std::string& path) {
    const std::string& bytes = rel.contents.at(path);
    PresentationRequest r = Request("object", transferId, base);
    r.objectSha256 = Sha256Hex(bytes);
    return Send(r, {{".object", bytes}});
  }
  // Prepared, every missing object sent, staged.
  PresentationAnswer Staged(const CompiledRelease& rel, const std::string& transferId, const Base& base) {
    PresentationAnswer p = Prepare(rel, transferId, base);
    EXPECT_TRUE(p.error.ok()) << p.error.text();
    // The plan in the answer decides what is sent. For a second release, artifacts already in the
    // store are not in it.
    RecordedPlan plan;
    EXPECT_TRUE(p.status.plan && json::DecodeValue(p.status.plan->value, plan).ok());
    for (const presentation::Artifact& a : plan.missing) {
      PresentationAnswer o = Object(rel, transferId, base, a.path);
      EXPECT_TRUE(o.error.ok()) << a.path << ": " << o.error.text();
      EXPECT_EQ(o.status.phase, "receiving");
    }
    return Send(Request("stage", transferId, base));
  }
  PresentationAnswer Activate(const std::string& transferId, const Base& base) {
    PresentationRequest r = Request("activate", transferId, base);
    r.projectName = "Demo";
    return Send(r);
  }
  std::string TransfersDir() const { return winpath::Join(config::StateDataDir(config_), "presentation-transfers"); }
};

const std::string& Code(const Status& st) {
  // Static, because the function returns a reference and a local empty string would be gone by
  // then.
  static const std::string none;
  const OperationErrorNode* op = FindOperationError(st);
  return op ? op->code() : none;
}

TEST_F(PresentationTest, ATransferRunsFromPreparationToItsReceipt) {
  PresentationAnswer status = Send(Request("status", ""));
  ASSERT_TRUE(status.error.ok()) << status.error.text();
  EXPECT_EQ(status.status.phase, "inactive");
  EXPECT_EQ(status.status.base.generation, 0u);

  const CompiledRelease rel = Release(1);
  PresentationAnswer prepared = Prepare(rel, kTransfer, {});
  ASSERT_TRUE(prepared.error.ok()) << prepared.error.text();
  EXPECT_EQ(prepared.status.phase, "prepared");
  RecordedPlan plan;
  ASSERT_TRUE(json::DecodeValue(prepared.status.plan->value, plan).ok());
  EXPECT_EQ(plan.change, "full-release");
  // Nothing is in the store on a new host, so the plan asks for the whole graph; without an
  // installed graph there can be no delta base either.
  EXPECT_EQ(plan.missing.size(), rel.graph.artifacts.size());
  EXPECT_TRUE(prepared.status.deltaBases.empty());
  // Only the finished directory, with its five files.
  EXPECT_EQ(Names(TransfersDir()), std::vector<std::string>{kTransfer});
  EXPECT_EQ(Names(TransferDir(config_, kTransfer)).size(), 5u);

  PresentationAnswer staged;
  for (const presentation::Artifact& a : plan.missing) {
    PresentationAnswer o = Object(rel, kTransfer, {}, a.path);
    ASSERT_TRUE(o.error.ok()) << o.error.text();
    EXPECT_EQ(o.status.phase, "receiving");
  }
  staged = Send(Request("stage", kTransfer));
  ASSERT_TRUE(staged.error.ok()) << staged.error.text();
  EXPECT_EQ(staged.status.phase, "staged");
  EXPECT_EQ(staged.status.releaseName, rel.name);
  // Staging again builds nothing.
  PresentationAnswer again = Send(Request("stage", kTransfer));
  EXPECT_TRUE(again.error.ok());
  EXPECT_EQ(again.status.phase, "staged");

  PresentationAnswer active = Activate(kTransfer, {});
  ASSERT_TRUE(active.error.ok()) << active.error.text();
  EXPECT_EQ(active.status.phase, "active");
  ASSERT_TRUE(active.status.receipt.has_value());
  EXPECT_EQ(active.status.receipt->buildId, rel.manifest.buildId);
  PresentationAnswer receipt = Send(Request("receipt", kTransfer));
  ASSERT_TRUE(receipt.error.ok()) << receipt.error.text();
  EXPECT_EQ(receipt.status.phase, "active");
  EXPECT_EQ(receipt.status.receipt->generation, active.status.receipt->generation);

  // A record left in "activating" after the activation committed: the
  // receipt is proven from the journal, and nothing is written.
  {
    // Puts the record into the state a crash during activation leaves: phase "activating" and no
    // receipt. receipt() looks for proof only when both hold.
    CompiledTransfer t = loadTransfer(config_, *config::DefaultPathRules(), kTransfer, "demo-project", "panel-1").value();
    t.status.phase = "activating";
    t.status.receipt.reset();
    ASSERT_TRUE(writeTransfer(manager_, t).ok());
    const std::string state = winpath::Join(TransferDir(config_, kTransfer), "state.json");
    const std::string stuck = config::readBoundedFile(state, 1 << 22).value();
    // Asked twice, with the file compared afterwards, to show that the proof is not written back.
    for (int i = 0; i < 2; ++i) {
      PresentationAnswer proven = Send(Request("receipt", kTransfer));
      ASSERT_TRUE(proven.error.ok()) << proven.error.text();
      EXPECT_EQ(proven.status.phase, "active");
      ASSERT_TRUE(proven.status.receipt.has_value());
      EXPECT_EQ(proven.status.receipt->generation, active.status.receipt->generation);
      EXPECT_EQ(proven.status.receipt->presentationId, active.status.receipt->presentationId);
    }
    EXPECT_EQ(config::readBoundedFile(state, 1 << 22).value(), stuck);
    // A later journal that no longer names the transfer proves neither its
    // commit nor its failure: the record is answered as stored.
    activation::Journal journal;
    ASSERT_TRUE(manager_.readJournal(journal).ok());
    // With the id cleared, the journal no longer speaks for the transfer. The base has also moved
    // on from generation 0, and no undone switch explains that, so provenNotCommitted() gives
    // false as well.
    activation::Journal later = journal;
    later.compiledTransferId.clear();
    later.compiledCommitConfirmed = false;
    ASSERT_TRUE(manager_.save(later, activation::phase::kActive).ok());
    EXPECT_EQ(Send(Request("receipt", kTransfer)).status.phase, "activating");
    // Journal and record are put back, since the second transfer below builds on them.
    ASSERT_TRUE(manager_.save(journal, activation::phase::kActive).ok());
    t.status = active.status;
    ASSERT_TRUE(writeTransfer(manager_, t).ok());
  }

  PresentationAnswer now = Send(Request("status", ""));
  EXPECT_EQ(now.status.phase, "active");
  EXPECT_EQ(now.status.base.generation, active.status.receipt->generation);
  // Nothing left behind in the release root but releases and records.
  for (const std::string& n : Names(config_.releaseRoot)) EXPECT_FALSE(CompiledDebrisName(n)) << n;

  // The next version: its changed backend may come as a delta against the
  // one now installed, but only against that offered base.
  const CompiledRelease next = Release(2);
  const Base base = now.status.base;
  PresentationAnswer second = Prepare(next, kSecond, base);
  ASSERT_TRUE(second.error.ok()) << second.error.text();
  // One offer: the backend is the changed artifact, and the installed graph has a backend under
  // the same path.
  ASSERT_EQ(second.status.deltaBases.size(), 1u);
  const std::string oldBackend = rel.contents.at("bin/backend");
  const std::string newBackend = next.contents.at("bin/backend");
  EXPECT_EQ(second.status.deltaBases[0].baseSha256, Sha256Hex(oldBackend));
  const std::string patch = Patch(oldBackend, newBackend);
  PresentationRequest delta = Request("object", kSecond, base);
  delta.objectSha256 = Sha256Hex(newBackend);
  delta.delta = managerwire::BinaryDelta{1,
                                         "zstd-raw-dictionary-v1",
                                         Sha256Hex(oldBackend),
                                         static_cast<int64_t>(oldBackend.size()),
                                         Sha256Hex(newBackend),
                                         static_cast<int64_t>(newBackend.size()),
                                         Sha256Hex(patch),
                                         static_cast<int64_t>(patch.size())};
  // Against a base the preparation did not offer (it is in the store).
  PresentationRequest foreign = delta;
  // This base hash and size match no recorded offer, so object() refuses before it hands the patch
  // to the store. The phase stays "prepared", as a refused object must not advance the transfer.
  const std::string other = rel.contents.at("web/engine.js");
  foreign.delta->baseSha256 = Sha256Hex(other);
  foreign.delta->baseBytes = static_cast<int64_t>(other.size());
  PresentationAnswer refused = Send(foreign, {{".patch", Patch(other, newBackend)}});
  EXPECT_EQ(refused.error.text(), "binary delta differs from authenticated source/target graph");
  EXPECT_EQ(refused.status.phase, "prepared");

  PresentationAnswer rebuilt = Send(delta, {{".patch", patch}});
  ASSERT_TRUE(rebuilt.error.ok()) << rebuilt.error.text();
  EXPECT_EQ(rebuilt.status.phase, "receiving");
}

TEST_F(PresentationTest, WindowsRefusesEveryRequestWithoutTakingTheLock) {
  config_.platform = "windows-amd64";
  manager_ = testing::Changed(manager_, [this](activation::ManagerParts& p) { p.config = config_; });
  // The lock is held elsewhere: the refusal still names the platform.
  Result<activation::ActivationLock> held = manager_.locked();
  ASSERT_TRUE(held.ok()) << held.status().text();
  for (PresentationRequest r : {Request("status", ""), Request("stage", kTransfer)}) {
    PresentationAnswer a = Send(r);
    EXPECT_EQ(Code(a.error), "rozoriz_manager_upgrade_required");
    EXPECT_EQ(a.error.text(), "Moduli compilati non qualificati su questa piattaforma");
  }
}

TEST_F(PresentationTest, BadInputIsRefusedAndChangesNothing) {
  const CompiledRelease rel = Release(1);
  {
    // One byte over the upload limit. The bounded read refuses it before its hash is compared,
    // hence the message about the upload and not the checksum.
    PresentationAnswer a = Prepare(rel, kTransfer, {}, std::string(kManifestUploadLimit + 1, ' '));
    EXPECT_EQ(a.error.text(), "bounded regular presentation upload required");
  }
  {
    PresentationRequest r = Request("prepare", kTransfer);
    r.manifestSha256 = Sha256Hex(rel.manifestBytes);
    r.signatureSha256 = Sha256Hex("another signature");
    PresentationAnswer a = Send(r, {{".manifest.json", rel.manifestBytes},
                                    {".manifest.sig", rel.manifestSig},
                                    {".graph.json", rel.graphBytes},
                                    {".graph.sig", rel.graphSig}});
    EXPECT_EQ(a.error.text(), "compiled envelope transfer checksum differs");
  }
  {
    // Generation 3 cannot match the generation 0 of a host without a presentation; this check
    // comes before the uploads are read.
    Base moved{std::string(64, 'a'), std::string(64, 'b'), 3};
    PresentationAnswer a = Prepare(rel, kTransfer, moved);
    EXPECT_EQ(Code(a.error), "presentation_base_changed");
  }
  // Passes if the directory was never made or is empty: none of the three refusals may leave a
  // transfer.
  EXPECT_FALSE(win::Lstat(TransfersDir()).ok() && !Names(TransfersDir()).empty());

  ASSERT_TRUE(Prepare(rel, kTransfer, {}).error.ok());
  const std::string state = winpath::Join(TransferDir(config_, kTransfer), "state.json");
  // The record as prepared. The refusals that follow must leave it byte for byte the same, which
  // the last line checks.
  const std::string before = config::readBoundedFile(state, 1 << 22).value();
  {
    PresentationAnswer a = Prepare(rel, kTransfer, {});
    EXPECT_EQ(a.error.text(), "Trasferimento gia esistente; verificare la ricevuta");
  }
  {
    PresentationRequest r = Request("object", kTransfer);
    // The upload does match its announced hash, but the graph does not list that hash, so a
    // correct checksum is not enough.
    r.objectSha256 = Sha256Hex("not in the graph");
    PresentationAnswer a = Send(r, {{".object", "not in the graph"}});
    EXPECT_EQ(a.error.text(), "object is outside authenticated compiled graph");
  }
  {
    PresentationRequest r = Request("object", kTransfer);
    const std::string& bytes = rel.contents.at("web/engine.js");
    r.objectSha256 = Sha256Hex(bytes);
    // One byte too long under a hash the graph knows: the size test answers before the store reads
    // the object.
    PresentationAnswer a = Send(r, {{".object", bytes + "x"}});
    EXPECT_EQ(a.error.text(), "compiled object size differs");
  }
  EXPECT_EQ(Activate(kTransfer, {}).error.text(), "compiled release must be staged before activation");
  EXPECT_EQ(Send(Request("stage", kTransfer, Base{std::string(64, 'a'), std::string(64, 'b'), 1})).error.text(),
            "compiled transfer base differs from preparation");
  EXPECT_EQ(config::readBoundedFile(state, 1 << 22).value(), before);
}

// A preparation that fails after its directory was begun names its own
// cause, not an existing transfer, and leaves nothing behind.
TEST_F(PresentationTest, AFailedPreparationKeepsItsCauseAndLeavesNoDirectory) {
  const CompiledRelease rel = Release(1);
  const activation::Manager healthy = manager_;
  manager_ = testing::Changed(manager_, [](activation::ManagerParts& p) {
    // The original function is captured before it is replaced. Only paths inside a preparation's
    // temporary directory fail, and the envelope files do not go through this function, so the
    // failure comes after the directory and those files exist.
    p.write = [write = p.write](std::string_view path, std::string_view text, uint32_t mode) -> Status {
      if (path.find(kPrepareTemporaryPrefix) != std::string_view::npos) return Error("record refused by the disk");
      return write(path, text, mode);
    };
  });
  PresentationAnswer a = Prepare(rel, kTransfer, {});
  EXPECT_NE(a.error.text().find("record refused by the disk"), std::string::npos) << a.error.text();
  EXPECT_EQ(a.error.text().find("already exists"), std::string::npos) << a.error.text();
  EXPECT_EQ(Names(TransfersDir()), std::vector<std::string>{});
  manager_ = healthy;
  // The same transfer id must work again, which it would not if the failed attempt had left its
  // final directory.
  PresentationAnswer again = Prepare(rel, kTransfer, {});
  EXPECT_TRUE(again.error.ok()) << again.error.text();
}

TEST_F(PresentationTest, AReceiptOfACollectedTransferSaysItExpired) {
  // Just `kSecond` is listed as collected. Neither transfer has a directory, so the list alone
  // separates the two answers.
  ExpiredTransfers record{1, {kSecond}};
  ASSERT_TRUE(config::atomicJSON(winpath::Join(config::StateDataDir(config_), "presentation-transfers-expired.json"),
                                 record, 0600)
                  .ok());
  EXPECT_EQ(Send(Request("receipt", kSecond)).error.text(), "compiled transfer receipt expired");
  EXPECT_NE(Send(Request("receipt", kTransfer)).error.text(), "compiled transfer receipt expired");
}

// A switch undone and confirmed, then a crash before its transfer left
// "activating": the receipt tells the failure while nothing moved since.
TEST_F(PresentationTest, ATransferLeftActivatingByAnUndoneSwitchIsAnsweredRolledBack) {
  const CompiledRelease rel = Release(1);
  ASSERT_TRUE(Staged(rel, kTransfer, {}).error.ok());
  ASSERT_TRUE(Activate(kTransfer, {}).error.ok());
  // The base after the first activation; the second transfer is prepared from it and names it in
  // its later requests.
  const Base shown = Send(Request("status", "")).status.base;
  const CompiledRelease next = Release(2);
  PresentationAnswer staged = Staged(next, kSecond, shown);
  ASSERT_TRUE(staged.error.ok()) << staged.error.text();
  // Marks the transfer as caught in activation. The activation journal still names the first
  // transfer, so the answer must come from the presentation journal.
  CompiledTransfer t = loadTransfer(config_, *config::DefaultPathRules(), kSecond, "demo-project", "panel-1").value();
  t.status.phase = "activating";
  ASSERT_TRUE(writeTransfer(manager_, t).ok());

  // The rollback gave the previous presentation a new generation.
  PresentationPointer previous = readPresentationPointer(config_, *config::DefaultPathRules()).value().value();
  // Same release and presentation, one generation higher: with the first activation at 1, the
  // restored one stands at 2.
  previous.base.generation++;
  ASSERT_TRUE(writePointer(manager_, previous).ok());
  PresentationJournal j;
  j.formatVersion = 1;
  j.phase = std::string(phase::kRolledBack);
  j.change.operationId = NewUuidString().value();
  j.change.projectId = "demo-project";
  j.change.profileId = "panel-1";
  j.change.base = shown;
  j.backend = manager_.validateRelease(Context::Background(), rel.name).value();
  j.previous = previous;
  const std::string nextSha = Sha256Hex(next.manifestBytes);
  j.candidate = PresentationPointer{1, next.name, rel.name, nextSha,
                                    Base{nextSha, next.graph.presentationId, shown.generation + 1}};
  j.transferId = kSecond;
  ASSERT_TRUE(writeJournal(manager_, j).ok());
  // The request names the prepared base although the pointer has moved on, as receipt() compares
  // with the transfer's record.
  PresentationAnswer undone = Send(Request("receipt", kSecond, shown));
  ASSERT_TRUE(undone.error.ok()) << undone.error.text();
  EXPECT_EQ(undone.status.phase, "rolled_back");
  EXPECT_FALSE(undone.status.receipt.has_value());

  // Once the presentation moved on, the journal proves nothing any more.
  previous.base.generation++;
  // Now the current base is a generation beyond the one the rollback recorded, so something later
  // may have changed it and the stored phase is answered.
  ASSERT_TRUE(writePointer(manager_, previous).ok());
  EXPECT_EQ(Send(Request("receipt", kSecond, shown)).status.phase, "activating");
}

// What a cut may leave in the transfers directory: complete transfers, and
// temporaries of a preparation. True when a temporary is there.
bool OnlyCompleteTransfers(const PresentationTest& t, const std::string& dir, const config::Config& config) {
  bool temporary = false;
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(dir);
  // A cut before the directory was made leaves nothing to check and no temporary.
  if (!names.ok()) return false;
  for (const std::string& n : *names) {
    if (n.starts_with(".prepare-")) {
      temporary = true;
      continue;
    }
    // Anything that is not a temporary must be a published transfer: named by its UUID, loadable,
    // and with its four envelope files and state record.
    EXPECT_TRUE(IsUuid(n)) << n;
    Result<CompiledTransfer> loaded = loadTransfer(config, *config::DefaultPathRules(), n, "demo-project", "panel-1");
    EXPECT_TRUE(loaded.ok()) << n << ": " << loaded.status().text();
    EXPECT_EQ(win::ReadDirectoryNames(winpath::Join(dir, n))->size(), 5u) << n;
  }
  (void)t;
  // The result speaks of temporaries only; an incomplete transfer fails the test through the
  // expectations above.
  return temporary;
}

// The host loses power (dropping what was not yet durable) right after each
// durable step of a preparation: the next preparation succeeds, what the cut
// left went through the garbage area, and every transfer directory is whole.
TEST_F(PresentationTest, PowerCutAtEveryDurableStepOfPreparationConverges) {
  const CompiledRelease rel = Release(1);
  bool finished = false;
  bool sawLeftover = false;
  // The cut moves one durable step later each round, until a preparation runs to its end before
  // the cut; that round finishes the loop.
  for (uint32_t step = 1; !finished; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ASSERT_LT(step, 80u);
    const std::string id = NewUuidString().value();
    // The cache must be on during the run, so that unflushed writes can be lost, and is off again
    // before the next preparation, whose writes have to last.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    // The body does not return: _exit ends its process without running the fixture's destructors
    // and passes on success or failure as the exit code.
    Result<bool> ran = win::testing::RunUntilDurableStep(step, [&] { _exit(Prepare(rel, id, {}).error.ok() ? 0 : 1); });
    ASSERT_TRUE(ran.ok()) << ran.status().text();
    finished = *ran;
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    const bool leftover = OnlyCompleteTransfers(*this, TransfersDir(), config_);
    sawLeftover = sawLeftover || leftover;

    // A new id, so this tests the sweep of leftovers and not the reuse of the interrupted
    // transfer.
    PresentationAnswer next = Prepare(rel, NewUuidString().value(), {});
    ASSERT_TRUE(next.error.ok()) << next.error.text();
    EXPECT_FALSE(OnlyCompleteTransfers(*this, TransfersDir(), config_));
    // Leftovers are moved to the garbage area and removed there, so after a sweep that had
    // something to clear only the owner file remains.
    if (leftover) {
      EXPECT_EQ(Names(GarbagePath(config_)), std::vector<std::string>{"owner.json"});
    }
    for (const std::string& n : Names(config_.releaseRoot)) EXPECT_FALSE(CompiledDebrisName(n)) << n;
    removeCompiledWorkspace(TransfersDir());
  }
  // Without at least one leftover the rounds would not have tested any clearing.
  EXPECT_TRUE(sawLeftover);
}

// The same for staging, each time from the same received transfer.
TEST_F(PresentationTest, PowerCutAtEveryDurableStepOfStagingConverges) {
  const CompiledRelease rel = Release(1);
  PresentationAnswer p = Prepare(rel, kTransfer, {});
  ASSERT_TRUE(p.error.ok()) << p.error.text();
  RecordedPlan plan;
  ASSERT_TRUE(json::DecodeValue(p.status.plan->value, plan).ok());
  for (const presentation::Artifact& a : plan.missing) ASSERT_TRUE(Object(rel, kTransfer, {}, a.path).error.ok());
  const std::string state = winpath::Join(TransferDir(config_, kTransfer), "state.json");
  // The record in phase "receiving", with the missing objects in the store; each round starts from
  // these bytes.
  const std::string received = config::readBoundedFile(state, 1 << 22).value();
  bool finished = false;
  bool sawDebris = false;
  for (uint32_t step = 1; !finished; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ASSERT_LT(step, 120u);
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> ran = win::testing::RunUntilDurableStep(
        step, [&] { _exit(Send(Request("stage", kTransfer)).error.ok() ? 0 : 1); });
    ASSERT_TRUE(ran.ok()) << ran.status().text();
    finished = *ran;
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    bool debris = false;
    for (const std::string& n : Names(config_.releaseRoot)) debris = debris || CompiledDebrisName(n);
    sawDebris = sawDebris || debris;

    // The cut may fall before the promotion, between it and the record, or after; the following
    // stage request must end in the same release name in each case.
    PresentationAnswer next = Send(Request("stage", kTransfer));
    ASSERT_TRUE(next.error.ok()) << next.error.text();
    EXPECT_EQ(next.status.phase, "staged");
    EXPECT_EQ(next.status.releaseName, rel.name);
    for (const std::string& n : Names(config_.releaseRoot)) EXPECT_FALSE(CompiledDebrisName(n)) << n;
    if (debris) {
      EXPECT_EQ(Names(GarbagePath(config_)), std::vector<std::string>{"owner.json"});
    }
    EXPECT_EQ(Names(TransferDir(config_, kTransfer)).size(), 5u);

    // Back to the received transfer for the next cut.
    removeCompiledWorkspace(winpath::Join(config_.releaseRoot, rel.name));
    removeCompiledWorkspace(GarbagePath(config_));
    // Without the old record the phase would still be "staged", and the next stage request would
    // return at once without building anything that a cut could interrupt.
    ASSERT_TRUE(config::atomicWriteDurable(state, received, 0600).ok());
  }
  EXPECT_TRUE(sawDebris);
}

}  // namespace
}  // namespace pexo::manager::compiled
