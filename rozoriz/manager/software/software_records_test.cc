/*
 * Checks the rules of the saved software state: what decodes, how finishing an operation trims and
 * writes it, what a power loss may leave behind, and who may hold its lock. The table tests start
 * from a sample, change one thing and compare the error text, with an empty string standing for
 * success. Tests that touch the disk first make a temporary host, then prepare the layout, and
 * then write or lock, in that order. The remaining tests judge plain values: health, the input
 * digest and release selection.
 */
#include "rozoriz/manager/software/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software {
namespace {

using testing::SampleSoftwareState;

std::string Encoded(const SoftwareState& s) { return json::EncodeFile(s).value(); }

// Sends the state through its file form, so the decoder's own checks are what a case meets.
// Success gives an empty string, which lets one table column hold both good and bad outcomes.
std::string DecodeError(const SoftwareState& s, const config::Config& c) {
  Result<SoftwareState> r = decodeSoftwareState(Encoded(s), c);
  return r.ok() ? "" : r.status().text();
}

// Receipts differ by n alone, zero-padded to the 12 digits of the last UUID group: 31 becomes ten
// zeros and then 31. A negative n would put a minus sign into the id.
SoftwareReceipt Receipt(int n) {
  SoftwareReceipt r;
  r.requestId = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  r.digest = std::string(64, 'e');
  return r;
}

TEST(SoftwareStateTest, DecodingKeepsTheFileRules) {
  const config::Config c = testing::SampleEnrollment("development");
  struct Case {
    std::string name;
    std::function<void(SoftwareState&)> edit;
    std::string error;
  };
  // The first case edits nothing and proves that the sample itself decodes, so a later error comes
  // from the edit. Adding 32 receipts passes and 33 fails, which pins the limit. Many edits reach
  // through s.pending unchecked, so the sample must carry a pending update.
  const std::vector<Case> cases = {
      {"pending update", [](SoftwareState&) {}, ""},
      {"32 receipts", [](SoftwareState& s) { for (int i = 0; i < 32; ++i) s.receipts.push_back(Receipt(i)); }, ""},
      {"33 receipts",
       [](SoftwareState& s) { for (int i = 0; i < 33; ++i) s.receipts.push_back(Receipt(i)); },
       std::string(kInvalidSoftwareState)},
      {"format 2", [](SoftwareState& s) { s.formatVersion = 2; }, std::string(kInvalidSoftwareState)},
      {"before differs in the envelope alone",
       [](SoftwareState& s) { s.pending->before.envelope.data = "x"; }, std::string(kInvalidPendingUpdate)},
      {"phase complete", [](SoftwareState& s) { s.pending->phase = "complete"; }, std::string(kInvalidPendingUpdate)},
      {"upper-case request id",
       [](SoftwareState& s) { s.pending->requestId = "5F0C7A1E-3B2D-4C8E-9A6F-1D2E3F4A5B6C"; },
       std::string(kInvalidPendingUpdate)},
      {"short digest", [](SoftwareState& s) { s.pending->digest = "abc"; }, std::string(kInvalidPendingUpdate)},
      {"health of another project",
       [](SoftwareState& s) { s.pending->health.projectId = "plant-2"; }, std::string(kPendingScopeMismatch)},
      {"health of the candidate",
       [](SoftwareState& s) { s.pending->health.sha256 = s.pending->candidate.sha256; },
       std::string(kPendingScopeMismatch)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new sample for each case keeps one edit from leaking into the next.
    SoftwareState s = SampleSoftwareState(c, "starting");
    k.edit(s);
    EXPECT_EQ(DecodeError(s, c), k.error);
  }
  // Unknown members and broken text are the file's fault.
  EXPECT_EQ(decodeSoftwareState(R"({"formatVersion":1,"current":{"name":"a","version":"1.0.0","sha256":""},"x":1})", c)
                .status()
                .text(),
            kInvalidSoftwareState);
  EXPECT_EQ(decodeSoftwareState("{", c).status().text(), kInvalidSoftwareState);
}

TEST(SoftwareStateTest, FinishKeepsTheNewest32AndPersistsWhole) {
  win::testing::TempHost host;
  const config::Config c = testing::SampleEnrollment("development");
  ASSERT_TRUE(config::PrepareLayout(c).ok());
  SoftwareState s = SampleSoftwareState(c, "starting");
  // Receipts 0 to 31 fill the list to its limit, so the one that finishing adds must push another
  // out.
  for (int i = 0; i < 32; ++i) s.receipts.push_back(Receipt(i));
  ASSERT_TRUE(finishSoftwareOperation(c, s, Receipt(32)).ok());
  // Judged from the file rather than from s, because finishing must have stored the result, not
  // just changed the state in memory.
  Result<SoftwareState> back = readSoftwareState(c);
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_FALSE(back->pending.has_value());
  ASSERT_EQ(back->receipts.size(), 32u);
  // Of 33 receipts the oldest, number 0, is dropped from the front, and the new one, number 32,
  // stands at the back.
  EXPECT_EQ(back->receipts.front(), Receipt(1));
  EXPECT_EQ(back->receipts.back(), Receipt(32));
  // The bytes on disk must be exactly the encoding of what was read, with nothing left over before
  // or after it.
  EXPECT_EQ(win::testing::ReadBack(SoftwareStatePath(c)), Encoded(*back));
}

// Power lost after any durable step of finishing an operation: the next
// run reads either the pending state or the finished one, never a broken
// file, and finishing again converges.
TEST(SoftwareStateTest, PowerLossDuringFinishLeavesOldOrNew) {
  const config::Config c = testing::SampleEnrollment("development");
  // Each round starts on a new host and cuts the power one durable step later than the round
  // before, until the operation gets to its end.
  for (uint32_t n = 1;; ++n) {
    win::testing::TempHost host;
    ASSERT_TRUE(config::PrepareLayout(c).ok());
    const SoftwareState before = SampleSoftwareState(c, "starting");
    // The old state is stored before the write cache is switched on, so the power loss can
    // threaten only what finishing writes.
    ASSERT_TRUE(persistSoftwareState(c, before).ok());
    SoftwareState after = before;
    // Applies the same change in memory alone, which gives the expected new state without using
    // the disk.
    finishOperation(after, Receipt(1));

    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] {
      // Works on a copy, since before is still needed for the comparison. The status is dropped
      // because an interrupted run is judged by what the disk holds.
      SoftwareState s = before;
      (void)finishSoftwareOperation(c, s, Receipt(1));
    });
    ASSERT_TRUE(finished.ok()) << finished.status().text();
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    Result<SoftwareState> read = readSoftwareState(c);
    ASSERT_TRUE(read.ok()) << "step " << n << ": " << read.status().text();
    const std::string text = Encoded(*read);
    EXPECT_TRUE(text == Encoded(before) || text == Encoded(after)) << "step " << n << ": " << text;
    // A pending update means the old state survived, so finishing is run again. Without one the
    // new state is already there and must not get a second receipt.
    if (read->pending) {
      SoftwareState again = *read;
      ASSERT_TRUE(finishSoftwareOperation(c, again, Receipt(1)).ok());
    }
    EXPECT_EQ(Encoded(readSoftwareState(c).value()), Encoded(after)) << "step " << n;
    // The round in which finishing ran to its end is checked like the others before the loop
    // stops. The bound below fails the test at round 20 instead of looping forever.
    if (*finished) break;
    ASSERT_LT(n, 20u);
  }
}

TEST(SoftwareStateTest, TheLockIsExclusive) {
  win::testing::TempHost host;
  const config::Config c = testing::SampleEnrollment("development");
  ASSERT_TRUE(config::PrepareLayout(c).ok());
  Result<win::File> held = lockSoftware(c);
  ASSERT_TRUE(held.ok()) << held.status().text();
  // The second attempt comes from the same process, so the lock must exclude a second handle as
  // well as another process.
  EXPECT_FALSE(lockSoftware(c).ok());
  ASSERT_TRUE(held->Close().ok());
  EXPECT_TRUE(lockSoftware(c).ok());
}

TEST(SoftwareHealthTest, BelongsOnlyToItsReleaseAndASettledState) {
  const config::Config c = testing::SampleEnrollment("development");
  const SoftwareRelease release = testing::SampleSoftwareRelease("1.2.0", 'a');
  struct Case {
    std::string state, buildId;
    bool valid;
  };
  // An inactive project must have no build, while active, maintenance and stopped need a
  // well-formed one. The states working and recovery_required are refused even with the build id
  // that passes elsewhere.
  const std::vector<Case> cases = {
      {"inactive", "", true},  {"inactive", "b-7", false}, {"active", "b-7", true},    {"maintenance", "b-7", true},
      {"stopped", "b-7", true}, {"stopped", "", false},     {"active", "-bad", false}, {"working", "b-7", false},
      {"recovery_required", "b-7", false},
  };
  for (const Case& k : cases) {
    SoftwareHealth h{c.projectId, c.profileId, release.version, release.sha256, k.state, k.buildId};
    EXPECT_EQ(validHealth(c, h, release), k.valid) << k.state << " " << k.buildId;
  }
  SoftwareHealth h{c.projectId, c.profileId, release.version, release.sha256, "active", "b-7"};
  EXPECT_TRUE(validHealth(c, h, release));
  // Each variant starts again from the valid h and changes one member, so a refusal can be put
  // down to that member.
  SoftwareHealth other = h;
  other.profileId = "line-b";
  EXPECT_FALSE(validHealth(c, other, release));
  other = h;
  other.version = "1.2.1";
  EXPECT_FALSE(validHealth(c, other, release));
  other = h;
  other.sha256 = std::string(64, 'b');
  EXPECT_FALSE(validHealth(c, other, release));
}

TEST(SoftwareInputDigestTest, EveryMemberCounts) {
  const std::string base = softwareInputDigest("update-x.zip", std::string(64, 'a'), std::string(64, 'b'), "env");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, softwareInputDigest("update-x.zip", std::string(64, 'a'), std::string(64, 'b'), "env"));
  EXPECT_NE(base, softwareInputDigest("update-y.zip", std::string(64, 'a'), std::string(64, 'b'), "env"));
  EXPECT_NE(base, softwareInputDigest("update-x.zip", std::string(64, 'c'), std::string(64, 'b'), "env"));
  EXPECT_NE(base, softwareInputDigest("update-x.zip", std::string(64, 'a'), std::string(64, 'c'), "env"));
  EXPECT_NE(base, softwareInputDigest("update-x.zip", std::string(64, 'a'), std::string(64, 'b'), "env2"));
  // The compact payload in its declared order, the envelope in Base64.
  EXPECT_EQ(softwareInputDigest("p", "s", "e", "\x01"),
            Sha256Hex(R"({"package":"p","sha256":"s","expectedBinarySha256":"e","envelope":"AQ=="})"));
}

TEST(SoftwareSelectionTest, OnlyThePhaseThatNamesTheRelease) {
  const config::Config c = testing::SampleEnrollment("development");
  struct Case {
    std::string phase;
    bool candidate;  // else before
    std::string error;
  };
  const std::string differs(kSelectionDiffers);
  // Selecting admits the candidate alone; recovering and boot_recovery admit the before release
  // alone. The last row shows that being in some recovery phase is not enough.
  const std::vector<Case> cases = {
      {"selecting", true, ""},          {"selecting", false, differs},     {"recovering", false, ""},
      {"recovering", true, differs},    {"boot_recovery", false, ""},      {"boot_recovery", true, differs},
      {"starting", true, differs},      {"prepared", false, differs},      {"recovery_starting", false, differs},
  };
  for (const Case& k : cases) {
    SoftwareState s = SampleSoftwareState(c, k.phase);
    const SoftwareRelease& r = k.candidate ? s.pending->candidate : s.pending->before;
    EXPECT_EQ(windowsSoftwareSelectionAllowed(r, s).text(), k.error) << k.phase << " " << k.candidate;
  }
  SoftwareState none = SampleSoftwareState(c);
  // Without an operation even the current release is refused, and with an error of its own.
  EXPECT_EQ(windowsSoftwareSelectionAllowed(none.current, none).text(), kSelectionNeedsOperation);
  // The envelope is part of the release.
  SoftwareState s = SampleSoftwareState(c, "selecting");
  // A copy, so that changing the envelope leaves the candidate inside the state as it was.
  SoftwareRelease r = s.pending->candidate;
  r.envelope.data = "other";
  EXPECT_EQ(windowsSoftwareSelectionAllowed(r, s).text(), differs);
}

}  // namespace
}  // namespace pexo::manager::software
