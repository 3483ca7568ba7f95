// The lossy power loss of a host whose disk has a volatile write cache: only
// what the seam made durable survives.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/base/uuid.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

using testing::ReadBack;
using testing::TempHost;

// These tests write, move and delete files through the seam's own calls, cut the power, and
// compare what can still be read with what was flushed. The fixture lays down a durable record
// holding "old" and only then turns the cache on, so changes made by a test are the ones a lossy
// loss can take back. File data and directory names become durable separately, which is why the
// helpers flush a file, a directory or a volume on its own.
constexpr uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;
const std::string kDir = R"(C:\ProgramData\Cache)";
const std::string kFile = kDir + R"(\record)";
const std::string kTemp = kDir + R"(\record.tmp)";

// Writes `text` over the file (created when missing), flushing it when asked.
void Write(const std::string& path, const std::string& text, bool flush) {
  // kCreateAlways empties an existing file, and that truncation is itself an unflushed change:
  // after a lossy loss the record reads "old" again, not "".
  auto f = CreateFile(path, kGenericWrite, kShareAll, nullptr, kCreateAlways, 0);
  // An ASSERT in a helper returns from the helper alone; the calling test records the failure but
  // runs on.
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(WriteFile(*f, text.data(), text.size()).ok());
  if (flush) {
    // Covers the data only. The name of a new file still needs a flush of its directory or a
    // write-through move.
    ASSERT_TRUE(FlushFileBuffers(*f).ok());
  }
  ASSERT_TRUE(f->Close().ok());
}

void FlushDir(const std::string& path) {
  // kFileAddFile is needed on top of read access, since flushing a handle that can only list is
  // denied; without backup semantics a directory does not open at all.
  auto d = CreateFile(path, kGenericRead | kFileAddFile, kShareAll, nullptr, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(d.ok()) << d.status().text();
  ASSERT_TRUE(FlushFileBuffers(*d).ok());
}

// FlushFileBuffers of the whole volume of drive `letter`.
void FlushVolume(char letter) {
  // For 'C' this opens \\.\C: with write access, because a flush through a read-only volume handle
  // is denied.
  auto v = CreateFile(std::string("\\\\.\\") + letter + ":", kGenericRead | kGenericWrite,
                      kFileShareRead | kFileShareWrite, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(v.ok()) << v.status().text();
  ASSERT_TRUE(FlushFileBuffers(*v).ok());
}

Status PowerLoss(bool lossy) {
  emulated::ShutdownOptions o;
  o.power_loss = true;
  o.lossy = lossy;
  return emulated::ShutdownHost(o);
}

class WriteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectory(kDir, nullptr).ok());
    FlushDir(R"(C:\ProgramData)");
    // A durable record to start from.
    Write(kFile, "old", true);
    FlushDir(kDir);
    ASSERT_TRUE(emulated::SetWriteCache(true).ok());
    // Settled: what was written before the cache existed is on the disk.
  }
  // "<missing>" when the file is gone.
  std::string Content(const std::string& path) {
    // Any text of the form <...> becomes "<missing>", so test contents must not have that shape.
    // An empty file still yields "", which keeps a surviving name without data distinct from a
    // lost file.
    std::string s = ReadBack(path);
    return s.starts_with("<") && s.ends_with(">") ? "<missing>" : s;
  }
  TempHost host_;
};

TEST_F(WriteCacheTest, LossyPowerLossKeepsOnlyWhatWasMadeDurable) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::string record, temp;  // after the lossy power loss
  };
  const Case cases[] = {
      {"unflushed data reverts to the last flush", [] { Write(kFile, "new", false); }, "old", "<missing>"},
      {"flushed data stays", [] { Write(kFile, "new", true); }, "new", "<missing>"},
      {"a new file in an unflushed directory is lost",
       [] { Write(kTemp, "new", true); }, "old", "<missing>"},
      {"a flushed directory keeps the name but not unflushed data",
       [] {
         // The file's data was never flushed, so its last durable content is empty: the directory
         // flush saves the name and the loss leaves "".
         Write(kTemp, "new", false);
         FlushDir(kDir);
       },
       "old", ""},
      {"atomic replacement: flushed, then moved with write-through",
       [] {
         Write(kTemp, "new", true);
         // The write-through move also makes the earlier creation of record.tmp durable, so no
         // directory flush is needed.
         ASSERT_TRUE(MoveFileEx(kTemp, kFile, kMoveFileReplaceExisting | kMoveFileWriteThrough).ok());
       },
       "new", "<missing>"},
      {"a write-through move of unflushed data leaves an empty record",
       [] {
         Write(kTemp, "new", false);
         ASSERT_TRUE(MoveFileEx(kTemp, kFile, kMoveFileReplaceExisting | kMoveFileWriteThrough).ok());
       },
       "", "<missing>"},
      {"a move without write-through is undone, the replaced file comes back",
       [] {
         // Undoing runs newest first: the move back restores the replaced "old", then the creation
         // of record.tmp is undone, so neither "new" nor the temporary name remains.
         Write(kTemp, "new", true);
         ASSERT_TRUE(MoveFileEx(kTemp, kFile, kMoveFileReplaceExisting).ok());
       },
       "old", "<missing>"},
      {"a move made durable by a directory flush",
       [] {
         Write(kTemp, "new", true);
         ASSERT_TRUE(MoveFileEx(kTemp, kFile, kMoveFileReplaceExisting).ok());
         // Source and target share one directory, so a single flush covers both the creation and
         // the move.
         FlushDir(kDir);
       },
       "new", "<missing>"},
      {"an unflushed deletion is undone", [] { ASSERT_TRUE(DeleteFile(kFile).ok()); }, "old", "<missing>"},
      {"a flushed deletion stays",
       [] {
         ASSERT_TRUE(DeleteFile(kFile).ok());
         FlushDir(kDir);
       },
       "<missing>", "<missing>"},
      {"a volume flush keeps every name and all data written before it",
       [] {
         Write(kTemp, "new", false);
         Write(kFile, "mid", false);
         FlushVolume('C');
       },
       "mid", "new"},
      {"a volume flush does not reach later changes",
       [] {
         FlushVolume('C');
         // Flushing this file saves its data but not its name, which came after the volume flush,
         // so the file is lost anyway.
         Write(kTemp, "new", true);
         Write(kFile, "late", false);
       },
       "old", "<missing>"},
      {"changes after the last flush only",
       [] {
         // Moves the point of return from "old" to "mid", which is what the later unflushed write
         // falls back to.
         Write(kFile, "mid", true);
         Write(kFile, "late", false);
       },
       "mid", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.steps();
    ASSERT_TRUE(PowerLoss(true).ok());
    EXPECT_EQ(Content(kFile), c.record);
    EXPECT_EQ(Content(kTemp), c.temp);
    // Back to the durable start for the next case.
    ASSERT_TRUE(emulated::SetWriteCache(false).ok());
    (void)DeleteFile(kTemp);
    // Done while the cache is off, so neither the deletion above nor this write is noted and the
    // next loss cannot undo them. The deletion's result is ignored because record.tmp may be
    // absent.
    Write(kFile, "old", true);
    ASSERT_TRUE(emulated::SetWriteCache(true).ok());
  }
}

TEST_F(WriteCacheTest, DirectoriesAndPlainPowerLoss) {
  const std::string sub = kDir + R"(\sub)";
  ASSERT_TRUE(CreateDirectory(sub, nullptr).ok());
  Write(sub + R"(\inner)", "x", true);
  // A directory handle that may not add to it is not flushed (as on Windows).
  auto listing = CreateFile(sub, kGenericRead, kShareAll, nullptr, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(listing.ok()) << listing.status().text();
  EXPECT_TRUE(IsWin32(FlushFileBuffers(*listing), win32::kAccessDenied));
  FlushDir(sub);
  // The new directory's own name was never flushed: it goes with its content.
  ASSERT_TRUE(PowerLoss(true).ok());
  EXPECT_EQ(Content(sub + R"(\inner)"), "<missing>");

  // A plain power loss keeps the disk as it is, flushed or not.
  ASSERT_TRUE(emulated::SetWriteCache(true).ok());
  Write(kFile, "unflushed", false);
  // Succeeds only because the lossy loss removed the first directory of this name; otherwise it
  // would fail as already existing.
  ASSERT_TRUE(CreateDirectory(sub, nullptr).ok());
  ASSERT_TRUE(PowerLoss(false).ok());
  EXPECT_EQ(Content(kFile), "unflushed");
  EXPECT_TRUE(std::filesystem::is_directory(host_.HostPath(sub)));
  // And settles the cache: a later lossy loss does not reach back.
  ASSERT_TRUE(PowerLoss(true).ok());
  EXPECT_EQ(Content(kFile), "unflushed");
}

TEST_F(WriteCacheTest, OnlyAnAdministratorFlushesAVolumeAndOnlyThatVolume) {
  const std::string volume = R"(\\.\C:)";
  {
    // The block ends the impersonation, so the opens after it run under the test's own identity
    // again.
    ScopedImpersonation as(emulated::LocalUserToken(host_.operator_name(), false).value());
    auto denied = CreateFile(volume, kGenericWrite, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting, 0);
    EXPECT_TRUE(IsWin32(denied.status(), win32::kAccessDenied)) << denied.status().text();
  }
  // A volume cannot be created, so a disposition that might create is refused even for a caller
  // allowed to open it.
  auto created = CreateFile(volume, kGenericWrite, kFileShareRead | kFileShareWrite, nullptr, kOpenAlways, 0);
  EXPECT_TRUE(IsWin32(created.status(), win32::kInvalidParameter)) << created.status().text();
  auto readOnly = CreateFile(volume, kGenericRead, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(readOnly.ok()) << readOnly.status().text();
  EXPECT_TRUE(IsWin32(FlushFileBuffers(*readOnly), win32::kAccessDenied));

  ASSERT_TRUE(host_.AddDrive('D').ok());
  ASSERT_TRUE(CreateDirectory(R"(D:\Data)", nullptr).ok());
  // The data is flushed but the names on D: are not, so the file survives only if the flush of C:
  // wrongly reaches D:.
  Write(R"(D:\Data\other)", "d", true);
  Write(kTemp, "c", false);
  FlushVolume('C');
  ASSERT_TRUE(PowerLoss(true).ok());
  EXPECT_EQ(Content(kTemp), "c");
  EXPECT_EQ(Content(R"(D:\Data\other)"), "<missing>");
}

TEST_F(WriteCacheTest, LossyPowerLossNeedsTheCache) {
  ASSERT_TRUE(emulated::SetWriteCache(false).ok());
  // With the cache off nothing was noted to undo, so the lossy loss reports failure instead of
  // acting as a plain one.
  EXPECT_FALSE(PowerLoss(true).ok());
}

// Every process of a boot reads one identity; each reboot and power loss,
// plain or lossy, makes a new one that a later loss cannot take back.
TEST_F(WriteCacheTest, BootIdentityIsNewForEachBootAndDurable) {
  std::set<std::string> seen;
  Result<std::string> first = QueryBootIdentifier();
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(IsUuid(*first));
  EXPECT_EQ(*QueryBootIdentifier(), *first);
  seen.insert(*first);
  // The order matters: the second lossy loss follows a boot that itself began after one, and would
  // expose an identity that had been rolled back.
  const struct {
    const char* name;
    std::function<Status()> cut;
  } boots[] = {
      {"reboot", [] { return emulated::RebootHost(); }},
      {"plain power loss", [] { return PowerLoss(false); }},
      {"lossy power loss", [] { return PowerLoss(true); }},
      {"second lossy power loss", [] { return PowerLoss(true); }},
  };
  for (const auto& b : boots) {
    SCOPED_TRACE(b.name);
    // Set in each round because a lossy loss fails without the cache.
    ASSERT_TRUE(emulated::SetWriteCache(true).ok());
    ASSERT_TRUE(b.cut().ok());
    Result<std::string> id = QueryBootIdentifier();
    ASSERT_TRUE(id.ok()) << id.status().text();
    // The set keeps the identities of all earlier boots, so a return to any of them fails, not
    // just a repeat of the last.
    EXPECT_TRUE(seen.insert(*id).second) << "identity of an earlier boot came back: " << *id;
    EXPECT_EQ(*QueryBootIdentifier(), *id);
  }
}

}  // namespace
}  // namespace pexo::win
