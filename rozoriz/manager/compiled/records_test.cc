/*
 * Checks the record decoders on encoded records and the file readers on a temporary host. Builders
 * give a valid pointer and journal; a test changes one detail, encodes the record and compares the
 * exact error text. Working through encoded text covers the JSON field lists as well as the rules
 * behind them. The texts are part of what is tested, so rewording an error means changing it here
 * too.
 */
#include "rozoriz/manager/compiled/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/fake_services.h"

namespace pexo::manager::compiled {
namespace {

// The right length and case for a SHA-256 digest in hex: 64 lower-case digits. Two different
// letters keep a release id from passing as a presentation id unnoticed.
const std::string kSha(64, 'a');
const std::string kPid(64, 'b');
constexpr char kOp[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// kSha fills both manifestSha256 and base.releaseId, since a valid pointer needs them equal.
PresentationPointer Pointer(uint64_t generation = 3) {
  return PresentationPointer{1, "build-1-0123456789abcdef", "build-1-0123456789abcdef", kSha, {kSha, kPid, generation}};
}

// The switch goes from generation 3 to 4: the change's base and the previous pointer carry 3, the
// candidate 4. The phase is a parameter so that tests can store settled, open and unknown words.
PresentationJournal Journal(std::string phaseWord = "switching") {
  PresentationJournal j;
  j.formatVersion = 1;
  j.phase = std::move(phaseWord);
  j.change.operationId = kOp;
  j.change.projectId = "plant-1";
  j.change.profileId = "line.a";
  j.change.base = {kSha, kPid, 3};
  j.backend = testing::FakeRelease("build-1-0123456789abcdef");
  j.previous = Pointer();
  j.candidate = Pointer(4);
  j.transferId = kOp;
  return j;
}

template <class T>
std::string Text(const T& record) {
  return json::EncodeFile(record).value();
}

// The unchanged pointer must pass first; otherwise the refusals below could come from a fault in
// the builder instead of the changed field.
TEST(PresentationPointerTest, OnlyAConsistentPointerIsRead) {
  ASSERT_TRUE(decodePresentationPointer(Text(Pointer())).ok());
  struct Case {
    std::string what;
    std::function<void(PresentationPointer&)> change;
  };
  // Each entry breaks one rule of validPointer. The upper-case case sets the digest and the
  // release id together, so they still agree and the refusal comes from the digest format alone.
  const std::vector<Case> bad = {
      {"release id differs", [](PresentationPointer& p) { p.base.releaseId = std::string(64, 'c'); }},
      {"generation 0", [](PresentationPointer& p) { p.base.generation = 0; }},
      {"format 2", [](PresentationPointer& p) { p.formatVersion = 2; }},
      {"bad name", [](PresentationPointer& p) { p.releaseName = "../x"; }},
      {"bad backend name", [](PresentationPointer& p) { p.backendReleaseName = ""; }},
      {"upper-case digest", [](PresentationPointer& p) { p.manifestSha256 = p.base.releaseId = std::string(64, 'A'); }},
      {"short presentation id", [](PresentationPointer& p) { p.base.presentationId = "b"; }},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    PresentationPointer p = Pointer();
    c.change(p);
    EXPECT_EQ(decodePresentationPointer(Text(p)).status().text(), "compiled presentation pointer invalid");
  }
  std::string extra = Text(Pointer());
  // Position 1 is just behind the opening brace, so the text stays well-formed JSON and is refused
  // for the unknown member.
  extra.insert(1, "\"more\":1,");
  EXPECT_EQ(decodePresentationPointer(extra).status().text(), "compiled presentation pointer invalid");
  EXPECT_EQ(decodePresentationPointer("{").status().text(), "compiled presentation pointer invalid");
}

TEST(PresentationJournalTest, PreviousUuidAndPhaseAreRequired) {
  Result<PresentationJournal> ok = decodePresentationJournal(Text(Journal()));
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  EXPECT_EQ(ok->candidate.base.generation, 4u);

  PresentationJournal j = Journal();
  // Resetting the optional drops the member from the JSON, which is how a journal without a
  // previous pointer looks on disk.
  j.previous.reset();
  EXPECT_EQ(decodePresentationJournal(Text(j)).status().text(), "presentation recovery journal invalid");
  j = Journal();
  j.change.operationId = "op-1";
  EXPECT_EQ(decodePresentationJournal(Text(j)).status().text(), "presentation recovery journal invalid");
  // The journal is valid but for its phase, so this reaches the separate phase error and not the
  // general one.
  EXPECT_EQ(decodePresentationJournal(Text(Journal("finished"))).status().text(),
            "presentation recovery phase invalid");
  // Together the two loops cover all six phase constants, so a change to which ones count as open
  // shows up here.
  for (std::string_view p : {"preparing", "switching", "recovery_required"}) EXPECT_TRUE(Unfinished(p));
  for (std::string_view p : {"active", "rejected", "rolled_back"}) EXPECT_FALSE(Unfinished(p));
}

// The same bytes are decoded with matching and with differing expected ids. One error text serves
// for a wrong scope, a wrong format, an unsorted policy and an unknown member.
TEST(CompiledTransferTest, ScopeIsChecked) {
  CompiledTransfer t;
  t.formatVersion = 1;
  t.identity = {"plant-1", "line.a"};
  t.updatedAt = "2026-12-17T02:00:00.5+01:00";
  t.status.formatVersion = 1;
  t.status.feature = "compiled-presentation-v1";
  t.status.available = t.status.supportsDelta = true;
  t.status.framePolicyVersion = 1;
  t.status.transferId = kOp;
  t.status.phase = "staged";
  t.status.releaseName = "build-1-0123456789abcdef";
  ASSERT_TRUE(decodeTransfer(Text(t), kOp, "plant-1", "line.a").ok());
  EXPECT_EQ(decodeTransfer(Text(t), kOp, "plant-2", "line.a").status().text(), "compiled transfer scope differs");
  // The expected id differs from the stored one in its first digit only and is still a well-formed
  // UUID, so the refusal comes from the comparison.
  EXPECT_EQ(decodeTransfer(Text(t), "1f8fad5b-d9cb-469f-a165-70867728950e", "plant-1", "line.a").status().text(),
            "compiled transfer scope differs");
  CompiledTransfer v2 = t;
  v2.formatVersion = 2;
  EXPECT_EQ(decodeTransfer(Text(v2), kOp, "plant-1", "line.a").status().text(), "compiled transfer scope differs");
  CompiledTransfer policy = t;
  // Both origins are well formed but listed b before a. Canonical order puts a first, so the
  // comparison in canonicalPolicy fails.
  policy.framePolicy = managerwire::FramePolicy{1, std::vector<std::string>{"https://b.example", "https://a.example"}};
  EXPECT_EQ(decodeTransfer(Text(policy), kOp, "plant-1", "line.a").status().text(),
            "compiled transfer scope differs");
  std::string extra = Text(t);
  extra.insert(1, "\"more\":1,");
  EXPECT_EQ(decodeTransfer(extra, kOp, "plant-1", "line.a").status().text(), "compiled transfer scope differs");
}

// The readers run once before the files exist and once after, which separates an empty result from
// an error.
TEST(CompiledRecordsTest, ReadersOnTheHost) {
  win::testing::TempHost host;
  config::Config config = testing::FakeDeviceConfig();
  auto rules = testing::TrustingPathRules();
  ASSERT_TRUE(config::PrepareLayout(config, *rules).ok());
  Result<std::optional<PresentationPointer>> none = readPresentationPointer(config, *rules);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());
  Result<std::optional<PresentationJournal>> noJournal = readPresentationJournal(config, *rules);
  ASSERT_TRUE(noJournal.ok());
  EXPECT_FALSE(noJournal->has_value());

  // Written through the same path functions and modes the records use, so writer and reader are
  // tested on one location.
  ASSERT_TRUE(config::atomicJSON(PointerPath(config), Pointer(), kPointerMode).ok());
  ASSERT_TRUE(config::atomicJSON(JournalPath(config), Journal("recovery_required"), kJournalMode).ok());
  Result<std::optional<PresentationPointer>> p = readPresentationPointer(config, *rules);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->base.generation, 3u);
  Result<std::optional<PresentationJournal>> j = readPresentationJournal(config, *rules);
  ASSERT_TRUE(j.ok() && j->has_value());
  EXPECT_EQ((*j)->phase, "recovery_required");
  // No such transfer exists, but the text shows that the id was refused before any file was looked
  // for.
  EXPECT_EQ(loadTransfer(config, *rules, "..\\x", "plant-1", "line.a").status().text(),
            "compiled transfer scope differs");
}

// Covers an ordinary step, 1 to 2, and the upper end, where adding one would wrap round to 0.
TEST(GenerationTest, TheLargestGenerationIsNotRaised) {
  EXPECT_EQ(*NextGeneration(1), 2u);
  EXPECT_EQ(NextGeneration(std::numeric_limits<uint64_t>::max()).status().text(),
            "presentation generation exhausted; no activation performed");
}

}  // namespace
}  // namespace pexo::manager::compiled
