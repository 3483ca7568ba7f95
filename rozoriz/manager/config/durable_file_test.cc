/*
 * Exercises the exclusive file writer, the flush group and the threaded small-file writers on an
 * emulated Windows host. Content comes from an in-memory reader that can end early or fail, and
 * results are read back through the platform API. Both durability tests keep one order: write
 * cache on, write, finish the group, flush the directory where the names need it, cut the power,
 * cache off, and then read. Reading before the power loss would show cached data and prove nothing
 * about durability.
 */
#include "rozoriz/manager/config/durable_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"

namespace pexo::manager::config {
namespace {

constexpr char kCache[] = "C:\\ProgramData\\Pexo\\state\\cache";

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateDirectory makes one level at a time, so the parents come first.
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\state", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(kCache, nullptr).ok());
  }

  // A file that cannot be opened is recorded as a test failure and read as empty, so the caller's
  // own comparison still runs.
  std::string readFile(const std::string& path) {
    Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return "";
    return *win::ReadAll(*f, 16 << 20);
  }

  win::testing::TempHost host_;
};

// Gives `data`, then fails or ends.
class ShortReader final : public archive::Reader {
 public:
  ShortReader(std::string data, Status fail) : data_(std::move(data)), fail_(std::move(fail)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The end is judged only after the data has been handed out: with "he" and an error, the
    // writer gets both bytes first and has a partial file to remove.
    if (pos_ == data_.size()) {
      if (!fail_.ok()) return fail_;
      return size_t{0};
    }
    // At most the rest of the data is given, so a small buffer splits it over several reads.
    size_t k = std::min(n, data_.size() - pos_);
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  Status fail_;
  size_t pos_ = 0;
};

TEST_F(DurableFileTest, WriteNewFileIsExclusiveExactAndAllOrNothing) {
  const std::string path = winpath::Join(kCache, "artifact.bin");
  struct Case {
    const char* name;
    std::string data;
    Status fail;
    int64_t size;
    // The expected error text; empty stands for success.
    std::string want;
  } cases[] = {
      {"exact", "hello", Status(), 5, ""},
      {"short", "hell", Status(), 5, "artifact byte count mismatch"},
      {"long", "hello!", Status(), 5, "artifact byte count mismatch"},
      {"read error", "he", Error("disk gone"), 5, "disk gone"},
  };
  // The cases share one path, so a file left behind by a failed case would make the next exclusive
  // create fail.
  for (const Case& c : cases) {
    ShortReader r(c.data, c.fail);
    Status st = writeNewFile(path, r, c.size, 0600);
    EXPECT_EQ(st.text(), c.want) << c.name;
    Result<win::FileStat> stat = win::Lstat(path);
    EXPECT_EQ(stat.ok(), c.want.empty()) << c.name;
    if (stat.ok()) {
      EXPECT_EQ(readFile(path), c.data);
      // Only the read-only attribute carries the mode: 0600 has the 0200 bit, so the file is
      // writable and reads back as 0666.
      EXPECT_EQ(stat->mode, 0666u);
      // An existing name is never overwritten.
      ShortReader again("other", Status());
      EXPECT_TRUE(IsWin32(writeNewFile(path, again, 5, 0600), win32::kFileExists) ||
                  IsWin32(writeNewFile(path, again, 5, 0600), win32::kAlreadyExists));
      EXPECT_EQ(readFile(path), c.data);
      ASSERT_TRUE(win::DeleteFile(path).ok());
    }
  }
  // Mode 0444 lacks 0200, so the file ends up read-only, yet its three bytes must still get in.
  ShortReader ro("abc", Status());
  ASSERT_TRUE(writeNewFile(path, ro, 3, 0444).ok());
  EXPECT_EQ(win::Lstat(path)->mode, 0444u);
}

TEST_F(DurableFileTest, FlushGroupMakesEveryFileDurableByFinish) {
  // An administrator's group flushes the volume once at Finish; a user who
  // may not open the volume, or an administrator on a file system that
  // cannot flush a volume, flushes each file as it is added.
  struct Case {
    const char* name;
    bool admin;
    bool volumeFlush;
  };
  for (const Case c : {Case{"administrator", true, true}, Case{"user", false, true},
                       Case{"no volume flush", true, false}}) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so the last case's broken volume flush does not depend on what an earlier
    // case left.
    ASSERT_TRUE(host_.Break(win::emulated::kBreakVolumeFlush, !c.volumeFlush).ok());
    const std::string dir = winpath::Join(kCache, c.name);
    // A protected list that grants Everyone full access, inherited by files and subdirectories, so
    // the plain user can create files here too.
    Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("D:P(A;OICI;FA;;;WD)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd, false};
    ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok());
    // Opening a directory takes backup semantics, and the add-file right supplies the write access
    // that a flush asks for.
    Result<win::File> d = win::CreateFile(dir, win::kGenericRead | win::kFileAddFile,
                                          win::kFileShareRead | win::kFileShareWrite, nullptr,
                                          win::kOpenExisting, win::kFileFlagBackupSemantics);
    ASSERT_TRUE(d.ok()) << d.status().text();
    ASSERT_TRUE(win::FlushFileBuffers(*d).ok());
    const size_t files = 70;
    auto name = [&](size_t i) { return winpath::Join(dir, "f" + std::to_string(i)); };
    // From here on, unflushed writes can be lost to the power cut.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    {
      std::optional<win::Token> user;
      if (!c.admin) user = win::emulated::LocalUserToken(host_.operator_name(), false).value();
      // Ends with this block, so the directory flush and the reads after the power loss are
      // outside the impersonation.
      win::ScopedImpersonation as(user);
      FlushGroup group;
      for (size_t i = 0; i < files; ++i) {
        const std::string data = "data " + std::to_string(i);
        ShortReader r(data, Status());
        ASSERT_TRUE(writeNewFile(name(i), r, static_cast<int64_t>(data.size()), 0644, &group).ok());
      }
      ASSERT_TRUE(group.Finish().ok());
      EXPECT_EQ(group.FlushesVolumes(), c.admin && c.volumeFlush);
      // A group dropped unfinished promises nothing beyond the trial flush
      // of the volume when its first file was added.
      FlushGroup dropped;
      ShortReader tried("kept", Status());
      ASSERT_TRUE(writeNewFile(winpath::Join(dir, "tried"), tried, 4, 0644, &dropped).ok());
      ShortReader r("lost", Status());
      ASSERT_TRUE(writeNewFile(winpath::Join(dir, "unflushed"), r, 4, 0644, &dropped).ok());
    }
    // The volume flush made the names durable too; files flushed one by one
    // need a flush of their directory.
    if (!c.admin || !c.volumeFlush) {
      ASSERT_TRUE(win::FlushFileBuffers(*d).ok());
    }
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    for (size_t i = 0; i < files; ++i) EXPECT_EQ(readFile(name(i)), "data " + std::to_string(i));
    if (c.admin && c.volumeFlush) {
      // Checked only where the volume is flushed; in the other cases the file was already flushed
      // when it was added.
      EXPECT_TRUE(IsNotFound(win::Lstat(winpath::Join(dir, "unflushed")).status()));
    }
  }
}

TEST_F(DurableFileTest, SmallFileWritersReportTheFirstFailureAndHandEveryFileToTheFlushGroup) {
  auto name = [](size_t i) { return "f" + std::to_string(i); };
  // Length and letter both depend on the index: file 3 is 103 times 'd', while file 29 is also 'd'
  // but 129 long.
  auto data = [](size_t i) { return std::string(100 + i, static_cast<char>('a' + i % 26)); };
  // Two names taken beforehand: their writes fail, the lower one is reported.
  for (size_t taken : {3, 150}) {
    ShortReader r("before", Status());
    ASSERT_TRUE(writeNewFile(winpath::Join(kCache, name(taken)), r, 6, 0644).ok());
  }
  Result<win::File> dir = win::CreateFile(kCache, win::kFileListDirectory | win::kFileAddFile | win::kFileTraverse,
                                          win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting,
                                          win::kFileFlagBackupSemantics);
  ASSERT_TRUE(dir.ok()) << dir.status().text();
  const size_t files = 200;
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  {
    // The files are created as the thread that made the writers impersonates.
    win::ScopedImpersonation as(win::LocalSystemToken());
    FlushGroup group;
    SmallFileWriters writers(group);
    for (size_t i = 0; i < files; ++i) {
      // Writing runs on other threads, so the index at which a failure first shows up here varies
      // from run to run.
      Status st = writers.Write(i, &*dir, winpath::Join(kCache, name(i)), data(i), 0644);
      if (!st.ok()) break;  // a failure already known stops the queueing
    }
    Status first = writers.Finish();
    ASSERT_FALSE(first.ok());
    // The text of a failure on f150 would not contain "f3", so this tells the two failures apart.
    EXPECT_NE(first.text().find(name(3)), std::string::npos) << first.text();
    // Index 100 lies after the failed write 3, so the write's error wins; index 2 lies before it,
    // so the caller's own error does.
    EXPECT_EQ(writers.FirstOf(100, Error("later")).text(), first.text());
    EXPECT_EQ(writers.FirstOf(2, Error("earlier")).text(), "earlier");
    EXPECT_EQ(writers.Write(files, &*dir, winpath::Join(kCache, "more"), "x", 0644).text(), first.text());
    // A failed create hands no file to the group, so the group itself still finishes cleanly.
    ASSERT_TRUE(group.Finish().ok());
  }
  ASSERT_TRUE(win::FlushFileBuffers(*dir).ok());
  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
  EXPECT_EQ(readFile(winpath::Join(kCache, name(3))), "before");
  EXPECT_TRUE(IsNotFound(win::Lstat(winpath::Join(kCache, "more")).status()));
  // Files below the failing index must be complete. Later ones may or may not have been written,
  // so they are not checked.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(readFile(winpath::Join(kCache, name(i))), data(i)) << i;
    // The owner shows that the worker threads created the files under the impersonated account.
    Result<win::SecurityDescriptor> sd = win::GetNamedSecurityInfo(winpath::Join(kCache, name(i)), win::secinfo::kOwner);
    ASSERT_TRUE(sd.ok() && sd->owner) << i;
    EXPECT_EQ(*sd->owner, win::sids::LocalSystem()) << i;
  }
}

}  // namespace
}  // namespace pexo::manager::config
