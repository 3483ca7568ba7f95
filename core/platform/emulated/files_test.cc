// The Windows file rules the product relies on, kept by the emulated host.
// Rules about other processes are tested with real child processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/dirhandle.h"
#include "core/platform/emulated/host.h"
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"

// Exercises the emulated file calls through their public functions and checks outcomes by Win32
// error code, file content or handle information. Most tests run in a fixture with a TempHost of
// their own, so the same names under C:\ProgramData can recur from test to test. An open File
// takes part in the sharing rules until it is closed or leaves scope, so where a handle's scope
// ends is often part of the test. Rules about other processes go through Child, which spawns a
// helper program, passes one operation as arguments and reads back one line. That line has to be
// read before a test relies on the child's handle or lock, and Finish or Kill then releases it.
extern char** environ;

namespace pexo::win {
namespace {

using testing::TempHost;

// Accepts a Status or a Result and evaluates the expression once. Success reads as 0, so a code of
// 0 asserts that the call worked. The local copy keeps the result alive, because StatusOf returns
// a reference into it.
#define EXPECT_WIN32(expr, code)                                              \
  do {                                                                        \
    auto _st = (expr);                                                        \
    EXPECT_EQ(Win32Code(StatusOf(_st)).value_or(0), uint32_t{code}) << StatusOf(_st).text(); \
  } while (0)

// The pair of overloads lets EXPECT_WIN32 and the tables treat both return kinds alike.
const Status& StatusOf(const Status& s) { return s; }
template <class T>
const Status& StatusOf(const Result<T>& r) {
  // The function returns a reference, so the success case needs an object that outlives the call.
  static const Status ok;
  return r.ok() ? ok : r.status();
}

// Used where an open should not itself deny anything to others. It does not override what an
// already open handle denies.
constexpr uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

// Empties an existing file of that name before writing. A failed create is recorded without ending
// the test and gives back an empty File, so the caller carries on.
File MustCreate(const std::string& path, std::string_view content = "") {
  auto f = CreateFile(path, kGenericRead | kGenericWrite, kShareAll, nullptr, kCreateAlways, 0);
  EXPECT_TRUE(f.ok()) << f.status().text();
  if (!f.ok()) return File();
  if (!content.empty()) {
    auto n = WriteFile(*f, content.data(), content.size());
    EXPECT_TRUE(n.ok()) << n.status().text();
  }
  // Moves the File out of the Result, so the open handle now belongs to the caller.
  return std::move(f).value();
}

// Closes the handle before returning, so that setup leaves no open behind to cause sharing
// violations in the calls under test.
void Touch(const std::string& path, std::string_view content = "") {
  File f = MustCreate(path, content);
  EXPECT_TRUE(f.Close().ok());
}

// An error comes back as text in angle brackets, so a comparison with the expected content fails
// and shows the reason. The read fully shares the file but is still refused while another handle
// denies reading.
std::string ReadText(const std::string& path) {
  auto f = CreateFile(path, kGenericRead, kShareAll, nullptr, kOpenExisting, 0);
  if (!f.ok()) return "<" + f.status().text() + ">";
  auto all = ReadAll(*f, 1 << 20);
  return all.ok() ? *all : "<" + all.status().text() + ">";
}

// A helper process working on the same host.
class Child {
 public:
  // The helper gets one pipe as its standard input and another as its standard output. O_CLOEXEC
  // keeps the original descriptors out of spawned processes, while the copies that dup2 puts at 0
  // and 1 stay open. Without it a second child could inherit the write end of the first one's
  // input, and closing that input here would no longer reach the first child as end of file.
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {PEXO_PLATFORM_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers are taken only once the vector holds all its strings, since growing it could
    // move them. The strings must then stay alive until posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copies of the child's ends. If it kept the write end of the output
    // pipe, Line would block forever after the child ended instead of seeing end of file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~Child() {
    // Finish sets the pid to -1, so a child that a test has already ended is not waited for again.
    // The check matters because waitpid with -1 would wait for any child of this process.
    if (pid_ > 0) Finish();
    if (stdout_) fclose(stdout_);
  }
  // The child's report: "ok" or "err <code>".
  std::string Line() {
    char buf[128];
    // Blocks until the child writes a line or ends. That makes the report a meeting point: once it
    // is read, the parent can act on what the child has done. A child that ends without reporting
    // gives "<eof>".
    if (fgets(buf, sizeof buf, stdout_) == nullptr) return "<eof>";
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Lets the child close its handles and end normally.
  void Finish() {
    // Closing the input is what tells the child to end, so it has to come before waitpid; the
    // other way round, parent and child would wait for each other.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Ends the child abruptly: its handles go with it.
  void Kill() {
    // SIGKILL cannot be caught, so the child gets no chance to release anything itself. Finish
    // then reaps it, which means the process is really gone when this returns.
    kill(pid_, SIGKILL);
    Finish();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// Writes lower-case digits without a 0x prefix, so 0xC0000000 becomes "c0000000". Eight digits and
// the terminator are the longest case and fit the buffer. The tests pass access masks to the child
// this way, and the other numbers in decimal.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// Carries over only the volume serial and file index. The other fields keep their defaults, so the
// result is good for an identity comparison and nothing else.
FileStat MakeFileStatOf(const FileInformation& info) {
  FileStat s;
  s.volume_serial = info.volume_serial;
  s.file_index = info.file_index;
  return s;
}

class FilesTest : public ::testing::Test {
 protected:
  // Built before each test and destroyed after its body, by which time the handles and children
  // local to that body are gone.
  TempHost host_;
};

TEST_F(FilesTest, FreshHostHasTheWindowsLayout) {
  for (KnownFolder k : {KnownFolder::kWindows, KnownFolder::kSystem, KnownFolder::kProgramFiles,
                        KnownFolder::kProgramFilesX86, KnownFolder::kProgramData, KnownFolder::kLocalAppData,
                        KnownFolder::kRoamingAppData}) {
    auto p = GetKnownFolderPath(k);
    ASSERT_TRUE(p.ok()) << p.status().text();
    auto st = Stat(*p);
    ASSERT_TRUE(st.ok()) << *p << ": " << st.status().text();
    EXPECT_TRUE(st->IsDir()) << *p;
  }
  EXPECT_EQ(*GetKnownFolderPath(KnownFolder::kProgramData), "C:\\ProgramData");
  EXPECT_EQ(*GetKnownFolderPath(KnownFolder::kProgramFilesX64), "C:\\Program Files");
  // The drive letter is accepted in lower case. The device name found here is the one
  // NtPathsByDriveAndDevice opens paths through.
  auto dev = QueryDosDevice("c:");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->at(0), "\\Device\\HarddiskVolume3");
  EXPECT_WIN32(QueryDosDevice("Q:"), win32::kFileNotFound);
}

TEST(HostRootTest, RefusesToRunWithoutAHost) {
  TempHost host;
  // With no host set, even an open that is allowed to create the file must fail, and the message
  // has to name the missing setting.
  emulated::SetHostRoot("");
  auto f = CreateFile("C:\\x", kGenericRead, 0, nullptr, kOpenAlways, 0);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().text().find("PEXO_WINHOST_ROOT"), std::string::npos) << f.status().text();
  // The root is not tied to this test's objects, so the host's own is put back, and the last check
  // shows that calls work again.
  emulated::SetHostRoot(host.root());
  EXPECT_TRUE(Stat("C:\\Windows").ok());
}

// Paths are resolved from the host's own path first; a root reached
// through a link takes the walk from the root's descriptor instead.
TEST(HostRootTest, ARootReachedThroughALinkResolvesNestedNames) {
  TempHost host;
  // The link sits beside the root directory rather than inside it, so the test removes it itself.
  const std::string link = host.root() + "-link";
  ASSERT_EQ(symlink(host.root().c_str(), link.c_str()), 0);
  emulated::SetHostRoot(link);
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\Nested", nullptr).ok());
  Touch("C:\\ProgramData\\Nested\\Leaf.txt", "x");
  auto st = Lstat("C:\\programdata\\nested\\leaf.TXT");
  ASSERT_TRUE(st.ok()) << st.status().text();
  EXPECT_EQ(st->name, "Leaf.txt");
  // A folder missing on the way gives kPathNotFound; only a missing last name gives kFileNotFound.
  EXPECT_WIN32(Lstat("C:\\ProgramData\\Missing\\leaf.txt"), win32::kPathNotFound);
  // The real root is restored before the link is removed, or the host would be left pointing at a
  // path that no longer exists. The final Stat shows that what was made through the link lies in
  // the same directory.
  emulated::SetHostRoot(host.root());
  unlink(link.c_str());
  EXPECT_TRUE(Stat("C:\\ProgramData\\Nested\\Leaf.txt").ok());
}

TEST_F(FilesTest, NamesAreFoundWithoutLetterCaseAndKeepTheirCase) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\Pexo Technology", nullptr).ok());
  Touch("C:\\PROGRAMDATA\\pexo technology\\Config.JSON", "{}");
  // Forward slashes and a lower-case drive are accepted as well. The name reported is the stored
  // spelling, not the one asked for.
  auto st = Lstat("c:/programdata/PEXO TECHNOLOGY/config.json");
  ASSERT_TRUE(st.ok()) << st.status().text();
  EXPECT_EQ(st->name, "Config.JSON");
  // The folders under their exact names, only the file's in another case.
  st = Lstat("C:\\ProgramData\\Pexo Technology\\CONFIG.json");
  ASSERT_TRUE(st.ok()) << st.status().text();
  EXPECT_EQ(st->name, "Config.JSON");
  auto f = CreateFile("C:\\programdata\\pexo technology\\CONFIG.json", kGenericRead, kFileShareRead, nullptr,
                      kOpenExisting, 0);
  ASSERT_TRUE(f.ok());
  // Each part of the final path comes back as stored, although the open spelled the folders and
  // the file differently.
  EXPECT_EQ(*GetFinalPathNameByHandle(*f), "C:\\ProgramData\\Pexo Technology\\Config.JSON");
  // Creating the "same" name in another case opens the existing file.
  EXPECT_WIN32(CreateFile("C:\\ProgramData\\PEXO TECHNOLOGY\\config.json", kGenericWrite, kShareAll, nullptr,
                          kCreateNew, 0),
               win32::kFileExists);
  // The same clash has two codes: CreateFile with kCreateNew reports kFileExists, CreateDirectory
  // reports kAlreadyExists.
  EXPECT_WIN32(CreateDirectory("C:\\programdata\\PEXO technology", nullptr), win32::kAlreadyExists);
}

TEST_F(FilesTest, Dispositions) {
  const std::string dir = "C:\\ProgramData\\d";
  ASSERT_TRUE(CreateDirectory(dir, nullptr).ok());
  Touch(dir + "\\existing", "old content");
  struct Case {
    std::string name;
    uint32_t access;
    uint32_t disposition;
    uint32_t want;  // 0: success
  };
  // Each row is refused, so the rows change nothing on disk and can stand in any order. Truncating
  // needs write access: on the existing file a read-only request fails with kInvalidParameter,
  // while with write access a missing name is still kFileNotFound.
  const std::vector<Case> cases = {
      {"existing", kGenericWrite, kCreateNew, win32::kFileExists},
      {"missing", kGenericRead, kOpenExisting, win32::kFileNotFound},
      {"nodir\\missing", kGenericRead, kOpenExisting, win32::kPathNotFound},
      {"nodir\\new", kGenericWrite, kCreateNew, win32::kPathNotFound},
      {"existing", kGenericRead, kTruncateExisting, win32::kInvalidParameter},
      {"missing", kGenericWrite, kTruncateExisting, win32::kFileNotFound},
      {"existing", kGenericRead, 0, win32::kInvalidParameter},
      {"bad*name", kGenericWrite, kCreateNew, win32::kInvalidName},
      {"bad:stream", kGenericWrite, kCreateNew, win32::kInvalidName},
      {"", kGenericRead, kOpenExisting, win32::kAccessDenied},  // a directory without backup semantics
  };
  for (const Case& c : cases) {
    // The row without a name opens the directory itself, with no trailing backslash.
    std::string path = c.name.empty() ? dir : dir + "\\" + c.name;
    auto f = CreateFile(path, c.access, kShareAll, nullptr, c.disposition, 0);
    EXPECT_EQ(Win32Code(StatusOf(f)).value_or(0), c.want) << path << " " << StatusOf(f).text();
  }
  // OPEN_ALWAYS creates, OPEN_EXISTING then finds it; CREATE_ALWAYS empties.
  ASSERT_TRUE(CreateFile(dir + "\\made", kGenericWrite, kShareAll, nullptr, kOpenAlways, 0).ok());
  // The handle from the creating call was a temporary and closed at the end of its statement, so
  // this finds the file by name alone.
  EXPECT_TRUE(CreateFile(dir + "\\made", kGenericRead, kShareAll, nullptr, kOpenExisting, 0).ok());
  ASSERT_TRUE(CreateFile(dir + "\\existing", kGenericWrite, kShareAll, nullptr, kCreateAlways, 0).ok());
  // The temporary File lives until the end of the whole expression, so the size is read from a
  // handle that is still open.
  EXPECT_EQ(*GetFileSizeEx(*CreateFile(dir + "\\existing", kGenericRead, kShareAll, nullptr, kOpenExisting, 0)), 0u);
  // Directories open with backup semantics.
  auto d = CreateFile(dir, kFileListDirectory, kShareAll, nullptr, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(GetFileInformationByHandle(*d)->IsDirectory());
}

TEST_F(FilesTest, Win32NamesLoseTrailingDotsAndNulIsADevice) {
  // The trailing dot, space and dot are all dropped, so "name. ." is stored as "name".
  Touch("C:\\ProgramData\\name. .", "x");
  auto st = Lstat("C:\\ProgramData\\name");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "name");
  // The verbatim form keeps the name exactly and skips normalisation.
  EXPECT_TRUE(Lstat("\\\\?\\C:\\ProgramData\\name").ok());
  // Since ".." is not folded in the verbatim form, it counts as a name and an invalid one. The
  // device form below is folded as text, so "x\.." vanishes although no folder x exists.
  EXPECT_WIN32(Lstat("\\\\?\\C:\\ProgramData\\..\\ProgramData\\name"), win32::kInvalidName);
  EXPECT_TRUE(Lstat("\\\\.\\C:\\ProgramData\\x\\..\\name").ok());

  // The device name counts in any folder and with any extension. Nothing is stored in ProgramData,
  // yet Lstat on that path succeeds and reports something that is not a regular file.
  auto nul = CreateFile("C:\\ProgramData\\nul.txt", kGenericWrite, kShareAll, nullptr, kCreateAlways, 0);
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(*GetFileType(*nul), kFileTypeChar);
  EXPECT_EQ(*WriteFile(*nul, "abc", 3), 3u);
  EXPECT_FALSE(Lstat("C:\\ProgramData\\nul.txt")->IsRegular());
  EXPECT_WIN32(Lstat("C:\\ProgramData\\nul.txt"), 0);
  EXPECT_WIN32(CreateFile("\\\\server\\share\\x", kGenericRead, kShareAll, nullptr, kOpenExisting, 0), 53);
  EXPECT_WIN32(Stat("Q:\\x"), win32::kPathNotFound);
}

TEST_F(FilesTest, RelativePathsUseTheCurrentDirectory) {
  ASSERT_TRUE(SetCurrentDirectory("C:\\ProgramData").ok());
  Touch("rel.txt", "r");
  EXPECT_TRUE(Stat("C:\\ProgramData\\rel.txt").ok());
  // Without a backslash after the colon, the name is taken from the current directory on that
  // drive.
  EXPECT_TRUE(Stat("C:rel.txt").ok());
  // From C:\ProgramData, ".." leads to C:\, "Windows" is added, "." is dropped and "System32"
  // follows. A leading backslash, as in the next check, keeps only the current drive.
  EXPECT_EQ(*GetFullPathName("..\\Windows\\.\\System32"), "C:\\Windows\\System32");
  EXPECT_EQ(*GetFullPathName("\\Users"), "C:\\Users");
  // The test never adds a drive D, so this is worked out from the text alone and starts at that
  // drive's root.
  EXPECT_EQ(*GetFullPathName("D:x"), "D:\\x");
  EXPECT_WIN32(SetCurrentDirectory("C:\\ProgramData\\rel.txt"), win32::kDirectory);
  // Leaves ProgramData again, so that a later relative name would start from the drive root.
  ASSERT_TRUE(SetCurrentDirectory("C:\\").ok());
}

TEST_F(FilesTest, ShareModesWithinOneProcess) {
  const std::string p = "C:\\ProgramData\\shared.bin";
  Touch(p, "data");
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool ok;
  };
  const uint32_t R = kGenericRead, W = kGenericWrite, D = kDelete, A = kFileReadAttributes;
  const uint32_t sR = kFileShareRead, sW = kFileShareWrite, sD = kFileShareDelete;
  // An open succeeds only if each side's share mode allows the other side's access, whichever came
  // first. In the fourth row the second open's reading is allowed by the first, but the first is
  // writing and the second shares only reading, so it is refused.
  const std::vector<Case> cases = {
      {R, sR, R, sR, true},
      {R, sR, W, sR | sW, false},       // the first denies writers
      {R, sR | sW, W, sR, true},        // the second denies writers; the first only reads
      {W, sR, R, sR, false},            // the second denies the first's writing
      {R, sR, R, 0, false},             // the second denies reading, the first reads
      {R, sR, A, 0, true},              // attribute-only opens never conflict
      {A, 0, R | W, 0, true},
      {R, sR | sW, D, sR | sW | sD, false},  // delete access against no delete sharing
      {R, kShareAll, D, kShareAll, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Both handles close at the end of each round, so no row sees the opens of another.
    auto a = CreateFile(p, c.access1, c.share1, nullptr, kOpenExisting, 0);
    ASSERT_TRUE(a.ok()) << i;
    auto b = CreateFile(p, c.access2, c.share2, nullptr, kOpenExisting, 0);
    if (c.ok) {
      EXPECT_TRUE(b.ok()) << "case " << i << ": " << StatusOf(b).text();
    } else {
      EXPECT_EQ(Win32Code(StatusOf(b)).value_or(0), win32::kSharingViolation) << "case " << i;
    }
  }
  // A truncating open is a write for sharing purposes and changes nothing when refused.
  auto reader = CreateFile(p, kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_WIN32(CreateFile(p, kGenericWrite, kShareAll, nullptr, kCreateAlways, 0), win32::kSharingViolation);
  // The reader above is still open but shares reading, so this read gets through and finds the
  // content that kCreateAlways would have emptied.
  EXPECT_EQ(ReadText(p), "data");
}

TEST_F(FilesTest, AnOpenWithoutDeleteSharingBlocksAnotherProcessUntilClosed) {
  const std::string p = "C:\\ProgramData\\held.lock";
  Touch(p, "x");
  {
    // The arguments after the path are access in hex, share mode, disposition and flags. Share
    // mode 3 is read plus write without delete, which is why the delete and the move below are
    // refused.
    Child holder({"open", p, Hex(kGenericRead | kGenericWrite), "3", std::to_string(kOpenExisting), "0"});
    ASSERT_EQ(holder.Line(), "ok");
    EXPECT_WIN32(DeleteFile(p), win32::kSharingViolation);
    EXPECT_WIN32(MoveFileEx(p, "C:\\ProgramData\\moved", kMoveFileReplaceExisting), win32::kSharingViolation);
    // Another process too, and a conflicting open.
    Child deleter({"delete", p});
    EXPECT_EQ(deleter.Line(), "err 32");
    // The holder shares reading, so its share mode is not the obstacle. This open shares only
    // reading while the holder has write access, and that is the conflict.
    EXPECT_WIN32(CreateFile(p, kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0), win32::kSharingViolation);
    EXPECT_TRUE(Lstat(p).ok());
    holder.Finish();
  }
  // The calls refused above now succeed, so the holder's open was the only thing in the way.
  EXPECT_TRUE(MoveFileEx(p, "C:\\ProgramData\\moved", 0).ok());
  EXPECT_TRUE(DeleteFile("C:\\ProgramData\\moved").ok());
}

TEST_F(FilesTest, HandlesOfAKilledProcessGoWithIt) {
  const std::string p = "C:\\ProgramData\\killed.lock";
  Touch(p);
  Child holder({"open", p, Hex(kGenericWrite), "0", std::to_string(kOpenExisting), "0"});
  ASSERT_EQ(holder.Line(), "ok");
  Child mover({"move", p, "C:\\ProgramData\\other", "0"});
  // Shows that the holder's open is in force before it is killed; without this check the delete at
  // the end would prove little. The code 32 is the sharing violation.
  EXPECT_EQ(mover.Line(), "err 32");
  holder.Kill();
  // Kill has already waited for the process, so there is no race here: the record of its handle
  // must not outlive it.
  EXPECT_TRUE(DeleteFile(p).ok());
}

TEST_F(FilesTest, SharingWithDeleteLetsOthersDeleteAndRename) {
  const std::string p = "C:\\ProgramData\\open-shared";
  Touch(p, "abc");
  auto f = CreateFile(p, kGenericRead, kShareAll, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(f.ok());
  Child mover({"move", p, "C:\\ProgramData\\renamed", "0"});
  EXPECT_EQ(mover.Line(), "ok");
  // The handle follows the file.
  EXPECT_EQ(*GetFinalPathNameByHandle(*f), "C:\\ProgramData\\renamed");
}

TEST_F(FilesTest, ByteRangeLocksAcrossProcesses) {
  const std::string p = "C:\\ProgramData\\ranges";
  Touch(p, std::string(100, 'a'));
  auto f = CreateFile(p, kGenericRead | kGenericWrite, kShareAll, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(f.ok());
  {
    // Offset, length and exclusive flag: the child holds bytes 10 to 29 for itself.
    Child locker({"lock", p, "10", "20", "1"});
    ASSERT_EQ(locker.Line(), "ok");
    // Bytes 0 to 10 overlap the child's range in byte 10 alone, which is enough to refuse even a
    // shared lock. Bytes 30 to 34 start just past it and can be locked. Failing immediately turns
    // a conflict into an error rather than a wait.
    EXPECT_WIN32(LockFileEx(*f, kLockfileFailImmediately, 0, 11), win32::kLockViolation);
    EXPECT_TRUE(LockFileEx(*f, kLockfileFailImmediately | kLockfileExclusiveLock, 30, 5).ok());
    char buf[8];
    // Eight bytes from 12 reach into the locked range and fail; eight bytes from 0 end at byte 7
    // and succeed. The write below hits byte 29, the last one locked.
    EXPECT_WIN32(ReadFileAt(*f, buf, sizeof buf, 12), win32::kLockViolation);
    EXPECT_TRUE(ReadFileAt(*f, buf, sizeof buf, 0).ok());
    EXPECT_WIN32(WriteFileAt(*f, "z", 1, 29), win32::kLockViolation);
    // Byte 32 lies in this process's own exclusive range of 30 to 34, so the conflict is also seen
    // from the other side.
    Child second({"lock", p, "32", "1", "0"});
    EXPECT_EQ(second.Line(), "err 33");
    locker.Kill();
  }
  // Bytes 0 to 29 include the whole range the killed child held, so this works only if its lock
  // went with it. The range stops just short of the lock at 30 that this handle still has.
  EXPECT_TRUE(LockFileEx(*f, kLockfileFailImmediately | kLockfileExclusiveLock, 0, 30).ok());
  // Unlocking needs the exact range; a shared lock blocks even its owner's writes.
  EXPECT_WIN32(UnlockFileEx(*f, 0, 10), 158);
  EXPECT_TRUE(UnlockFileEx(*f, 0, 30).ok());
  EXPECT_TRUE(LockFileEx(*f, kLockfileFailImmediately, 50, 10).ok());
  EXPECT_WIN32(WriteFileAt(*f, "z", 1, 55), win32::kLockViolation);
  // An exclusive request inside the handle's own shared range is refused too; a lock is not
  // upgraded in place.
  EXPECT_WIN32(LockFileEx(*f, kLockfileFailImmediately | kLockfileExclusiveLock, 55, 1), win32::kLockViolation);
  EXPECT_TRUE(UnlockFileEx(*f, 50, 10).ok());
  EXPECT_TRUE(WriteFileAt(*f, "z", 1, 55).ok());
}

TEST_F(FilesTest, MovesRefuseAnExistingTargetWithoutReplace) {
  const std::string a = "C:\\ProgramData\\a.json", b = "C:\\ProgramData\\b.json";
  Touch(a, "A");
  Touch(b, "B");
  EXPECT_WIN32(MoveFileEx(a, b, kMoveFileWriteThrough), win32::kAlreadyExists);
  // The clash is found without regard to letter case. Both refused moves must leave the two files
  // as they were.
  EXPECT_WIN32(MoveFileEx(a, "C:\\ProgramData\\B.JSON", 0), win32::kAlreadyExists);
  EXPECT_EQ(ReadText(a), "A");
  EXPECT_EQ(ReadText(b), "B");
  ASSERT_TRUE(MoveFileEx(a, b, kMoveFileReplaceExisting | kMoveFileWriteThrough).ok());
  EXPECT_EQ(ReadText(b), "A");
  EXPECT_WIN32(Lstat(a), win32::kFileNotFound);
  // A change of letter case only.
  ASSERT_TRUE(MoveFileEx(b, "C:\\ProgramData\\B.Json", 0).ok());
  // No replace flag was needed: the target name found is the file being moved, so only its stored
  // spelling changes.
  EXPECT_EQ(Lstat("C:\\ProgramData\\b.json")->name, "B.Json");
  // A read-only target and a directory target are not replaced.
  Touch(a, "A2");
  Touch("C:\\ProgramData\\ro", "R");
  ASSERT_TRUE(Chmod("C:\\ProgramData\\ro", 0444).ok());
  // The replace flag does not override these two refusals. The source has to survive both, since
  // it is moved to another drive below.
  EXPECT_WIN32(MoveFileEx(a, "C:\\ProgramData\\ro", kMoveFileReplaceExisting), win32::kAccessDenied);
  EXPECT_WIN32(MoveFileEx(a, "C:\\Windows", kMoveFileReplaceExisting), win32::kAccessDenied);
  // Directories move whole; another volume needs a copy.
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\stage", nullptr).ok());
  Touch("C:\\ProgramData\\stage\\f", "F");
  ASSERT_TRUE(MoveFileEx("C:\\ProgramData\\stage", "C:\\ProgramData\\release", kMoveFileWriteThrough).ok());
  EXPECT_EQ(ReadText("C:\\ProgramData\\release\\f"), "F");
  ASSERT_TRUE(host_.AddDrive('D').ok());
  // A plain move cannot cross volumes. With kMoveFileCopyAllowed the content is copied and the
  // source removed, so the move looks the same to the caller.
  EXPECT_WIN32(MoveFileEx(a, "D:\\a.json", 0), win32::kNotSameDevice);
  ASSERT_TRUE(MoveFileEx(a, "D:\\a.json", kMoveFileCopyAllowed).ok());
  EXPECT_EQ(ReadText("D:\\a.json"), "A2");
  EXPECT_WIN32(Lstat(a), win32::kFileNotFound);
}

TEST_F(FilesTest, IdentityLinksAndWindowsModes) {
  const std::string p = "C:\\ProgramData\\id";
  Touch(p, "12345");
  // The new name comes first and the existing file second. Both names then lead to one file, so
  // the two handles report the same identity and a link count of 2.
  ASSERT_TRUE(CreateHardLink("C:\\ProgramData\\id2", p).ok());
  EXPECT_WIN32(CreateHardLink("C:\\ProgramData\\id2", p), win32::kAlreadyExists);
  auto f1 = CreateFile(p, kFileReadAttributes, kShareAll, nullptr, kOpenExisting, 0);
  auto f2 = CreateFile("C:\\ProgramData\\id2", kFileReadAttributes, kShareAll, nullptr, kOpenExisting, 0);
  auto i1 = GetFileInformationByHandle(*f1);
  auto i2 = GetFileInformationByHandle(*f2);
  ASSERT_TRUE(i1.ok() && i2.ok());
  EXPECT_TRUE(i1->SameFile(*i2));
  EXPECT_EQ(i1->links, 2u);
  EXPECT_EQ(i1->size, 5u);
  EXPECT_FALSE(i1->IsDirectory() || i1->IsReparsePoint());
  EXPECT_EQ(i1->volume_serial, GetVolumeInformation("C:\\")->serial);
  EXPECT_GT(i1->last_write_time, 116444736000000000ULL);
  auto ls = Lstat(p);
  EXPECT_EQ(ls->creation_time, i1->creation_time);
  // The identity found by name must match the one read from a handle, so the two can be compared
  // with each other.
  EXPECT_TRUE(ls->SameFile(MakeFileStatOf(*i1)));

  // Modes reflect only the read-only attribute: files show 0666 or 0444, directories 0777 or 0555.
  EXPECT_EQ(Lstat(p)->mode, 0666u);
  EXPECT_EQ(Lstat("C:\\Windows")->mode, 0777u);
  ASSERT_TRUE(Chmod(p, 0444).ok());
  EXPECT_EQ(Lstat(p)->mode, 0444u);
  EXPECT_TRUE(*GetFileAttributes(p) & kFileAttributeReadonly);
  EXPECT_WIN32(CreateFile(p, kGenericWrite, kShareAll, nullptr, kOpenExisting, 0), win32::kAccessDenied);
  EXPECT_WIN32(DeleteFile(p), win32::kAccessDenied);
  ASSERT_TRUE(SetFileAttributes("C:\\Windows", kFileAttributeReadonly).ok());
  EXPECT_EQ(Lstat("C:\\Windows")->mode, 0555u);
  // Clears the read-only attribute, which the write open below needs. The mode reads back as 0666
  // because the group and other bits asked for are not kept.
  ASSERT_TRUE(Chmod(p, 0600).ok());
  EXPECT_EQ(Lstat(p)->mode, 0666u);
  // Setting read-only on an open handle leaves that handle writable.
  auto w = CreateFile(p, kGenericWrite | kFileWriteAttributes, kShareAll, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(w.ok());
  // Write access is decided when the handle is opened, so the attribute stops later opens but not
  // writes through this handle.
  ASSERT_TRUE(Fchmod(*w, 0444).ok());
  EXPECT_TRUE(WriteFile(*w, "z", 1).ok());
  EXPECT_TRUE(FlushFileBuffers(*w).ok());
  EXPECT_TRUE(*GetFileAttributes(p) & kFileAttributeReadonly);
}

TEST_F(FilesTest, ReparsePointsAreOpenedOrRefusedAsAsked) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\real", nullptr).ok());
  Touch("C:\\ProgramData\\real\\file.txt", "target");
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\junction", "C:\\ProgramData\\real").ok());
  // The target is relative and is resolved from the folder the link is in, while the junction
  // above names its target in full.
  ASSERT_TRUE(CreateSymbolicLink("C:\\ProgramData\\link.txt", "real\\file.txt", 0).ok());

  // Followed by default, including on the way.
  EXPECT_EQ(ReadText("C:\\ProgramData\\link.txt"), "target");
  EXPECT_EQ(ReadText("C:\\ProgramData\\junction\\FILE.TXT"), "target");
  EXPECT_TRUE(Stat("C:\\ProgramData\\junction")->IsDir());

  // Open-reparse-point opens the link itself.
  auto l = CreateFile("C:\\ProgramData\\link.txt", kGenericRead, kShareAll, nullptr, kOpenExisting,
                      kFileFlagOpenReparsePoint);
  ASSERT_TRUE(l.ok()) << l.status().text();
  auto info = GetFileInformationByHandle(*l);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsReparsePoint());
  EXPECT_EQ(info->reparse_tag, kIoReparseTagSymlink);
  auto j = CreateFile("C:\\ProgramData\\junction", kFileReadAttributes, kShareAll, nullptr, kOpenExisting,
                      kFileFlagOpenReparsePoint | kFileFlagBackupSemantics);
  ASSERT_TRUE(j.ok());
  // Backup semantics were needed for this open because a junction is a directory as well as a
  // link, as the next check confirms.
  EXPECT_EQ(GetFileInformationByHandle(*j)->reparse_tag, kIoReparseTagMountPoint);
  EXPECT_TRUE(GetFileInformationByHandle(*j)->IsDirectory());

  auto js = Lstat("C:\\ProgramData\\junction");
  EXPECT_EQ(js->type, FileType::kJunction);
  EXPECT_TRUE(js->IsLink());
  EXPECT_EQ(Lstat("C:\\ProgramData\\link.txt")->type, FileType::kSymlink);
  EXPECT_EQ(ReadReparsePoint("C:\\ProgramData\\junction")->target, "C:\\ProgramData\\real");
  EXPECT_WIN32(ReadReparsePoint("C:\\ProgramData\\real"), win32::kNotAReparsePoint);

  // Removing a junction removes the link, never the target's content.
  EXPECT_WIN32(DeleteFile("C:\\ProgramData\\junction"), win32::kAccessDenied);
  ASSERT_TRUE(RemoveDirectory("C:\\ProgramData\\junction").ok());
  EXPECT_EQ(ReadText("C:\\ProgramData\\real\\file.txt"), "target");
  EXPECT_WIN32(RemoveDirectory("C:\\ProgramData\\real"), win32::kDirNotEmpty);
  ASSERT_TRUE(DeleteFile("C:\\ProgramData\\link.txt").ok());
  EXPECT_EQ(ReadText("C:\\ProgramData\\real\\file.txt"), "target");

  // A link loop ends with an error, not a hang.
  ASSERT_TRUE(CreateSymbolicLink("C:\\ProgramData\\loop", "loop", 0).ok());
  // The link names itself. Only the failure is checked, not a particular code.
  EXPECT_FALSE(Stat("C:\\ProgramData\\loop").ok());
}

TEST_F(FilesTest, StatusByNameUnderADirectoryHandle) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\root", nullptr).ok());
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\root\\Sub", nullptr).ok());
  Touch("C:\\ProgramData\\root\\File.txt", "12345");
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\root\\out", "C:\\ProgramData").ok());
  auto root = CreateFile("C:\\ProgramData\\root", kFileListDirectory, kFileShareRead | kFileShareWrite, nullptr,
                         kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(root.ok());

  using Query = Result<FileStat> (*)(const File&, std::string_view);
  // Both functions have the same signature and face the same checks. They differ in the size: the
  // identity query leaves it at 0, the information query reports the file's 5 bytes.
  for (Query query : {Query(&GetFileInformationByNameAt), Query(&GetFileIdentityByNameAt)}) {
    const bool full = query == Query(&GetFileInformationByNameAt);
    SCOPED_TRACE(full ? "information" : "identity");
    auto file = query(*root, "file.TXT");
    ASSERT_TRUE(file.ok()) << file.status().text();
    EXPECT_EQ(file->name, "File.txt");
    EXPECT_TRUE(file->IsRegular());
    EXPECT_EQ(file->size, full ? 5u : 0u);
    EXPECT_TRUE(file->SameFile(*Lstat("C:\\ProgramData\\root\\File.txt")));
    EXPECT_TRUE(query(*root, "sub")->IsDir());
    EXPECT_TRUE(query(*root, "sub")->attributes & kFileAttributeDirectory);
    // A junction is reported as itself.
    auto out = query(*root, "out");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->type, FileType::kJunction);
    EXPECT_EQ(out->reparse_tag, kIoReparseTagMountPoint);
    EXPECT_TRUE(out->attributes & kFileAttributeReparsePoint);

    EXPECT_WIN32(query(*root, "missing"), win32::kFileNotFound);
    // Only a single plain name is accepted: nothing empty, no step upwards, no path of several
    // parts and no stream name.
    for (std::string_view bad : {"", "..", "Sub\\x", "a:b"}) {
      EXPECT_WIN32(query(*root, bad), win32::kInvalidName);
    }
    auto handle = CreateFile("C:\\ProgramData\\root\\File.txt", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
    ASSERT_TRUE(handle.ok());
    EXPECT_WIN32(query(*handle, "x"), win32::kDirectory);
  }
}

TEST_F(FilesTest, ChangeWatchOnHeldDirectoriesNoticesNameChanges) {
  // The lambdas capture this by reference and read it only when called, so each case acts in the
  // folder the loop has just made for it.
  std::string top;
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"file made", [&] { Touch(top + "\\a\\new.txt", "x"); }},
      {"directory renamed out", [&] { ASSERT_TRUE(MoveFileEx(top + "\\a\\b", top + "\\moved", 0).ok()); }},
      {"junction made", [&] { ASSERT_TRUE(CreateJunction(top + "\\a\\j", "C:\\ProgramData").ok()); }},
      {"watched directory itself moved", [&] { ASSERT_TRUE(MoveFileEx(top + "\\a", top + "\\gone", 0).ok()); }},
      {"name removed", [&] { ASSERT_TRUE(DeleteFile(top + "\\a\\b\\f").ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    top = "C:\\ProgramData\\" + std::string(c.name);
    ASSERT_TRUE(CreateDirectory(top, nullptr).ok());
    ASSERT_TRUE(CreateDirectory(top + "\\a", nullptr).ok());
    ASSERT_TRUE(CreateDirectory(top + "\\a\\b", nullptr).ok());
    Touch(top + "\\a\\b\\f", "12345");
    DirectoryChangeWatch watch;
    for (const char* d : {"\\a", "\\a\\b"}) {
      // Asks for no access and shares everything, so that the handle does not stand in the way of
      // the moves.
      auto dir = CreateFile(top + d, 0, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr, kOpenExisting,
                            kFileFlagBackupSemantics);
      ASSERT_TRUE(dir.ok());
      ASSERT_TRUE(watch.Add(*dir).ok());  // the watch outlives the handle
    }
    // Reading a file inside a watched directory must not count as a change; the check below
    // confirms it before the change is made.
    EXPECT_EQ(*ReadAll(*CreateFile(top + "\\a\\b\\f", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0), 10),
              "12345");
    EXPECT_FALSE(*watch.Changed());
    // A failed ASSERT inside the lambda returns only from the lambda, so the checks after it still
    // run.
    c.change();
    EXPECT_TRUE(*watch.Changed());
    EXPECT_TRUE(*watch.Changed());  // until reset
    // Reset makes the present state the new starting point, even in the case where the watched
    // directory itself now has another name.
    ASSERT_TRUE(watch.Reset().ok());
    EXPECT_FALSE(*watch.Changed());
  }
  auto file = CreateFile("C:\\ProgramData\\plain.txt", kGenericWrite, 0, nullptr, kCreateNew, 0);
  ASSERT_TRUE(file.ok());
  DirectoryChangeWatch watch;
  EXPECT_WIN32(watch.Add(*file), win32::kDirectory);
}

TEST_F(FilesTest, RelativeOpensNeverLeaveTheirDirectory) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\root", nullptr).ok());
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\root\\Sub", nullptr).ok());
  Touch("C:\\ProgramData\\root\\Sub\\inner.txt", "inner");
  Touch("C:\\ProgramData\\secret.txt", "secret");
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\root\\out", "C:\\ProgramData").ok());
  // Read from the root folder, this target leads to the secret file one level above it. The
  // junction beside it offers a second way out.
  ASSERT_TRUE(CreateSymbolicLink("C:\\ProgramData\\root\\leak.txt", "..\\secret.txt", 0).ok());
  auto root = CreateFile("C:\\ProgramData\\root", kFileListDirectory, kFileShareRead | kFileShareWrite, nullptr,
                         kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(root.ok());

  NtCreateOptions read;
  read.desired_access = kGenericRead;
  read.share_access = kFileShareRead;
  read.create_options = kFileNonDirectoryFile;
  // A name relative to the handle may have several parts and is matched without regard to letter
  // case.
  auto inner = NtCreateFile(&*root, "sub\\INNER.txt", read);
  ASSERT_TRUE(inner.ok()) << inner.status().text();
  EXPECT_EQ(*ReadAll(*inner, 100), "inner");

  EXPECT_WIN32(NtCreateFile(&*root, "..\\secret.txt", read), win32::kInvalidName);
  // The ".." parts are refused as names rather than folded away, wherever they stand. A leading
  // backslash is refused in the same way.
  EXPECT_WIN32(NtCreateFile(&*root, "Sub\\..\\..\\secret.txt", read), win32::kInvalidName);
  EXPECT_WIN32(NtCreateFile(&*root, "\\secret.txt", read), win32::kInvalidName);
  // A link is refused both on the way and as the last part, with a code that tells it apart from a
  // bad name.
  EXPECT_WIN32(NtCreateFile(&*root, "out\\secret.txt", read), win32::kCantAccessFile);
  EXPECT_WIN32(NtCreateFile(&*root, "leak.txt", read), win32::kCantAccessFile);
  // Asked for, the link itself opens.
  NtCreateOptions self = read;
  self.desired_access = kFileReadAttributes;
  self.create_options = kFileOpenReparsePointOption;
  auto link = NtCreateFile(&*root, "leak.txt", self);
  ASSERT_TRUE(link.ok()) << link.status().text();
  EXPECT_TRUE(GetFileInformationByHandle(*link)->IsReparsePoint());

  // Create new, open-if, directory and non-directory rules.
  NtCreateOptions create;
  create.desired_access = kGenericRead | kGenericWrite;
  create.disposition = kFileCreate;
  create.create_options = kFileNonDirectoryFile;
  ASSERT_TRUE(NtCreateFile(&*root, "guard.lock", create).ok());
  // The first handle was a temporary and is already closed, so the refusal comes from the existing
  // name and not from sharing. The code is kAlreadyExists here, where CreateFile reports
  // kFileExists.
  EXPECT_WIN32(NtCreateFile(&*root, "GUARD.lock", create), win32::kAlreadyExists);
  NtCreateOptions dir = read;
  dir.create_options = kFileDirectoryFile;
  // Asking for a directory and finding a file gives kDirectory; asking for a file and finding a
  // directory gives kAccessDenied.
  EXPECT_WIN32(NtCreateFile(&*root, "guard.lock", dir), win32::kDirectory);
  EXPECT_WIN32(NtCreateFile(&*root, "Sub", read), win32::kAccessDenied);
  // Open-if creates what is missing, and the directory option decides that it becomes a directory.
  dir.disposition = kFileOpenIf;
  ASSERT_TRUE(NtCreateFile(&*root, "newdir", dir).ok());
  EXPECT_TRUE(Stat("C:\\ProgramData\\root\\newdir")->IsDir());

  // An empty name opens the same object again, with its own sharing.
  auto again = NtCreateFile(&*inner, "", read);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_TRUE(GetFileInformationByHandle(*again)->SameFile(*GetFileInformationByHandle(*inner)));
  NtCreateOptions exclusive = read;
  exclusive.share_access = 0;
  // Opening the same object again counts as an open of its own: it shares nothing while two
  // readers are open, so it is refused.
  EXPECT_WIN32(NtCreateFile(&*inner, "", exclusive), win32::kSharingViolation);
  NtCreateOptions self_dir = read;
  self_dir.create_options = kFileDirectoryFile | kFileOpenReparsePointOption;
  // For a directory handle, "." also means the object itself.
  auto root_again = NtCreateFile(&*root, ".", self_dir);
  ASSERT_TRUE(root_again.ok()) << root_again.status().text();
  EXPECT_TRUE(GetFileInformationByHandle(*root_again)->SameFile(*GetFileInformationByHandle(*root)));
}

TEST_F(FilesTest, NtPathsByDriveAndDevice) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\plain", nullptr).ok());
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\jn", "C:\\ProgramData\\plain").ok());
  NtCreateOptions o;
  o.desired_access = kSynchronize | kFileReadAttributes;
  o.share_access = kShareAll;
  o.create_options = kFileDirectoryFile | kFileOpenReparsePointOption;
  o.object_attributes = kObjCaseInsensitive | kObjDontReparse;
  // With no root handle the full path has to be given, either through the device name or through
  // the drive as below.
  EXPECT_TRUE(NtCreateFile(nullptr, "\\Device\\HarddiskVolume3\\programdata\\PLAIN", o).ok());
  EXPECT_TRUE(NtCreateFile(nullptr, "\\??\\C:\\ProgramData\\plain", o).ok());
  // The open-reparse-point option covers only the last part of a path. Here the junction is on the
  // way to x, so the open is refused.
  EXPECT_WIN32(NtCreateFile(nullptr, "\\??\\C:\\ProgramData\\jn\\x", o), win32::kCantAccessFile);
  EXPECT_WIN32(NtCreateFile(nullptr, "\\Device\\HarddiskVolume9\\x", o), win32::kPathNotFound);
}

TEST_F(FilesTest, DirectoryListingAndDiskSpace) {
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\list", nullptr).ok());
  Touch("C:\\ProgramData\\list\\b", "12");
  Touch("C:\\ProgramData\\list\\A");
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\list\\c", nullptr).ok());
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\list\\d", "C:\\Windows").ok());
  auto entries = ReadDirectory("c:\\programdata\\LIST");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 4u);
  // The file b was made before A, so the list comes back in name order and not in order of
  // creation.
  EXPECT_EQ((*entries)[0].name, "A");
  EXPECT_EQ((*entries)[1].stat.size, 2u);
  EXPECT_TRUE((*entries)[2].stat.IsDir());
  EXPECT_EQ((*entries)[3].stat.type, FileType::kJunction);
  EXPECT_WIN32(ReadDirectory("C:\\ProgramData\\list\\b"), win32::kDirectory);
  auto names = ReadDirectoryNames("C:\\ProgramData\\List");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "b", "c", "d"}));
  EXPECT_WIN32(ReadDirectoryNames("C:\\ProgramData\\list\\b"), win32::kDirectory);
  // A missing folder is kPathNotFound when listed but kFileNotFound when asked for its disk space,
  // as checked below.
  EXPECT_WIN32(ReadDirectoryNames("C:\\ProgramData\\none"), win32::kPathNotFound);

  auto real = GetDiskFreeSpaceEx("C:\\ProgramData");
  ASSERT_TRUE(real.ok());
  EXPECT_GT(real->total_bytes, 0u);
  // The override belongs to the whole drive, so it shows through any folder on C: but leaves E:
  // alone.
  ASSERT_TRUE(host_.SetFreeSpace('C', 1000).ok());
  auto low = GetDiskFreeSpaceEx("C:\\ProgramData\\list");
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->free_bytes_available, 1000u);
  EXPECT_GE(low->total_bytes, 1000u);
  // Another process sees the same override.
  ASSERT_TRUE(host_.AddDrive('E').ok());
  EXPECT_NE(GetDiskFreeSpaceEx("E:\\")->free_bytes_available, 1000u);
  ASSERT_TRUE(host_.ClearFreeSpace('C').ok());
  EXPECT_NE(GetDiskFreeSpaceEx("C:\\")->free_bytes_available, 1000u);
  EXPECT_WIN32(GetDiskFreeSpaceEx("C:\\missing"), win32::kFileNotFound);

  // A volume of a given size: what its files hold (in whole clusters) is
  // not free, and a file written later takes its share.
  ASSERT_TRUE(testing::SetCapacity('E', 1 << 20).ok());
  EXPECT_EQ(GetDiskFreeSpaceEx("E:\\")->free_bytes_available, uint64_t{1} << 20);
  Touch("E:\\big", std::string(5000, 'x'));
  auto after = GetDiskFreeSpaceEx("E:\\");
  // 5000 bytes need two clusters of 4096, so 8192 are taken from the free space.
  EXPECT_EQ(after->free_bytes_available, (uint64_t{1} << 20) - 8192);
  EXPECT_EQ(after->total_bytes, uint64_t{1} << 20);
  // A write that needs more clusters than are left fails whole; one within
  // the clusters a file holds still works.
  {
    auto f = CreateFile("E:\\fill", kGenericWrite, 0, nullptr, kCreateNew, 0);
    ASSERT_TRUE(f.ok());
    // 1048576 less 8192 less 4096 is 1036288 bytes, exactly 253 clusters, which leaves a single
    // cluster free.
    const std::string most((uint64_t{1} << 20) - 8192 - 4096, 'y');
    EXPECT_TRUE(WriteFile(*f, most.data(), most.size()).ok());
    // 4097 bytes need two clusters where one is left. Nothing of the write may stay behind, so the
    // size below is still that of the first write.
    const std::string more(4097, 'z');
    EXPECT_WIN32(WriteFile(*f, more.data(), more.size()), win32::kDiskFull);
    EXPECT_EQ(Lstat("E:\\fill")->size, most.size());
    // Overwriting the first byte needs no new cluster, so it succeeds and the 4096 free bytes stay
    // as they were.
    EXPECT_TRUE(WriteFileAt(*f, "z", 1, 0).ok());
    EXPECT_EQ(GetDiskFreeSpaceEx("E:\\")->free_bytes_available, 4096u);
  }
  ASSERT_TRUE(host_.SetFreeSpace('E', 10).ok());  // the override wins
  EXPECT_EQ(GetDiskFreeSpaceEx("E:\\")->free_bytes_available, 10u);
}

TEST_F(FilesTest, DeleteOnCloseAndDirectoryRules) {
  const std::string p = "C:\\ProgramData\\temp.tmp";
  {
    // The flag needs delete access on the same open. The name stays visible while the handle is
    // open and goes when the block ends; without that access the open is refused below.
    auto f = CreateFile(p, kGenericWrite | kDelete, kShareAll, nullptr, kCreateNew, kFileFlagDeleteOnClose);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(Lstat(p).ok());
  }
  EXPECT_WIN32(Lstat(p), win32::kFileNotFound);
  EXPECT_WIN32(CreateFile(p, kGenericWrite, kShareAll, nullptr, kCreateNew, kFileFlagDeleteOnClose),
               win32::kInvalidParameter);
  // A directory handle without delete sharing keeps the directory in place.
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\pinned", nullptr).ok());
  auto d = CreateFile("C:\\ProgramData\\pinned", kGenericRead, kFileShareRead | kFileShareWrite, nullptr,
                      kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(d.ok());
  // Moving and removing both need delete access to the directory, which this handle's share mode
  // denies.
  EXPECT_WIN32(MoveFileEx("C:\\ProgramData\\pinned", "C:\\ProgramData\\gone", 0), win32::kSharingViolation);
  EXPECT_WIN32(RemoveDirectory("C:\\ProgramData\\pinned"), win32::kSharingViolation);
  // Closed by hand so that the removal below can follow in the same scope. A second close must
  // report an invalid handle rather than pass quietly.
  ASSERT_TRUE(d->Close().ok());
  EXPECT_WIN32(d->Close(), win32::kInvalidHandle);
  EXPECT_TRUE(RemoveDirectory("C:\\ProgramData\\pinned").ok());
  // The root of a drive cannot be removed.
  EXPECT_WIN32(RemoveDirectory("C:\\"), win32::kAccessDenied);
}

}  // namespace
}  // namespace pexo::win
