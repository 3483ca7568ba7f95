/*
 * Checks the record reads, atomic writes, moves and tree helpers on an emulated Windows host.
 * Small helpers write and read files with plain platform calls, so the expectations do not rest on
 * the functions under test. Two tests reach inside an operation: one appends to a file between its
 * size check and its read, the other runs this same binary as a child, stops it after a chosen
 * platform call and kills it. Listing the directory is the recurring check, since it also shows
 * temporary files left behind.
 */
#include "rozoriz/manager/config/fileio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/temp_host.h"

// Copied into the child's environment, with one variable added.
extern char** environ;

namespace pexo::manager::config {
namespace {

constexpr const char* kDir = "C:\\ProgramData\\Pexo";

// A sample record. Empty labels and a zero ratio are left out of the JSON, so Pointer{1, "r"}
// encodes just two fields. The double gives a test a way to make encoding fail, since JSON has no
// form for NaN.
struct Pointer {
  int64_t formatVersion = 0;
  std::string releaseName;
  std::map<std::string, std::string> labels;
  double ratio = 0;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Pointer::formatVersion), json::Field("releaseName", &Pointer::releaseName),
      json::Field("labels", &Pointer::labels, json::kOmitEmpty), json::Field("ratio", &Pointer::ratio, json::kOmitEmpty));
};

std::string Path(std::string_view name) { return std::string(kDir) + "\\" + std::string(name); }

// Creates the file or truncates an existing one; empty bytes leave it at zero length. A failed
// ASSERT returns from this helper only, not from the calling test.
void WriteRaw(const std::string& path, const std::string& bytes) {
  Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways, win::kFileAttributeNormal);
  ASSERT_TRUE(f.ok()) << f.status().text();
  if (!bytes.empty()) {
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  ASSERT_TRUE(f->Close().ok());
}

// Turns a failure into a marker text instead of failing the test, so the caller's comparison shows
// the reason.
std::string ReadRaw(const std::string& path) {
  Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting,
                                        win::kFileAttributeNormal);
  if (!f.ok()) return "<missing: " + f.status().text() + ">";
  Result<std::string> all = win::ReadAll(*f, 1 << 20);
  return all.ok() ? *all : "<unreadable>";
}

// Sorted, so that comparisons do not depend on the enumeration order. A directory that cannot be
// read gives the same empty list as an empty one.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(dir);
  if (entries.ok()) {
    for (const win::DirEntry& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Also false when the attributes cannot be read, so a false result alone does not prove that the
// file exists.
bool ReadOnly(const std::string& path) {
  Result<uint32_t> attrs = win::GetFileAttributes(path);
  return attrs.ok() && (*attrs & win::kFileAttributeReadonly) != 0;
}

class FileIoTest : public ::testing::Test {
 protected:
  // Makes one level only and so relies on the host already having C:\ProgramData.
  void SetUp() override { ASSERT_TRUE(win::CreateDirectory(kDir, nullptr).ok()); }
  win::testing::TempHost host_;
};

TEST_F(FileIoTest, ReadBoundedFileJudgesTheEntryItself) {
  // The limit below is 16: this file sits exactly on it and the next is one byte over.
  WriteRaw(Path("exact.json"), std::string(16, 'x'));
  WriteRaw(Path("over.json"), std::string(17, 'x'));
  WriteRaw(Path("empty.json"), "");
  WriteRaw(Path("small.json"), "{}");
  ASSERT_TRUE(win::CreateDirectory(Path("dir.json"), nullptr).ok());
  // The target is a valid two-byte file, so a refusal can come only from the link itself.
  ASSERT_TRUE(win::CreateSymbolicLink(Path("link.json"), Path("small.json"), 0).ok());
  ASSERT_TRUE(win::CreateJunction(Path("junction.json"), Path("dir.json")).ok());

  Result<std::string> exact = readBoundedFile(Path("exact.json"), 16);
  ASSERT_TRUE(exact.ok()) << exact.status().text();
  EXPECT_EQ(*exact, std::string(16, 'x'));

  for (const char* name : {"over.json", "empty.json", "dir.json", "link.json", "junction.json"}) {
    Result<std::string> got = readBoundedFile(Path(name), 16);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.status().text(), std::string("regular bounded file required: ") + name);
  }

  Result<std::string> missing = readBoundedFile(Path("missing.json"), 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.status())) << missing.status().text();
}

TEST_F(FileIoTest, ReadBoundedFileRefusesAFileThatGrowsAfterTheCheck) {
  std::string path = Path("growing.json");
  WriteRaw(path, std::string(14, 'x'));
  // The lambda limits the hook to this one read; left in place, it would grow the file again
  // during the final read.
  Result<std::string> got = [&] {
    // Another writer appends once the reader has judged the size on its handle.
    win::testing::AtCalls grow({{"GetFileInformationByHandle", "growing.json"}}, [&] {
      // The reader's handle is still open, so this open has to share reading, and the reader's own
      // share flags have to allow the append.
      Result<win::File> f = win::CreateFile(path, win::kFileAppendData,
                                            win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                            nullptr, win::kOpenExisting, win::kFileAttributeNormal);
      // Adds 4 bytes to the 14 already judged, which makes 18 against a limit of 16.
      if (!f.ok() || !win::WriteFile(*f, "more", 4).ok()) std::abort();
      (void)f->Close();
    });
    return readBoundedFile(path, 16);
  }();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().text(), "regular bounded file required: growing.json");
  // Without the growth the same file reads.
  WriteRaw(path, std::string(14, 'x'));
  EXPECT_TRUE(readBoundedFile(path, 16).ok());
}

TEST_F(FileIoTest, AtomicJsonWritesTheExactTextAndNothingElse) {
  // The labels are given as b, a, but the map orders them by key, so "a" comes first in the text.
  // The zero ratio is omitted, and the angle brackets are written as escapes.
  Pointer p{3, "build-1-<x>", {{"b", "2"}, {"a", "1"}}, 0};
  ASSERT_TRUE(atomicJSON(Path("current.json"), p, 0600).ok());
  EXPECT_EQ(ReadRaw(Path("current.json")),
            "{\n  \"formatVersion\": 3,\n  \"releaseName\": \"build-1-\\u003cx\\u003e\",\n  \"labels\": {\n"
            "    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}\n");
  EXPECT_EQ(List(kDir), std::vector<std::string>{"current.json"});  // no temporary left

  // Replacing keeps one complete document, read back strictly.
  p.formatVersion = 4;
  p.labels.clear();
  ASSERT_TRUE(atomicJSON(Path("current.json"), p, 0600).ok());
  // A fresh record, so the 4 expected below can only come from the file.
  Pointer back;
  ASSERT_TRUE(readBoundedJSON(Path("current.json"), 1024, back).ok());
  EXPECT_EQ(back.formatVersion, 4);
  EXPECT_EQ(List(kDir), std::vector<std::string>{"current.json"});
}

TEST_F(FileIoTest, AtomicJsonModeActsThroughTheReadOnlyAttribute) {
  const struct {
    const char* name;
    uint32_t mode;
    // Only 0444 lacks the 0200 bit, so only that file becomes read-only.
    bool read_only;
  } cases[] = {{"private.json", 0600, false}, {"trust.json", 0644, false}, {"pointer.json", 0444, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(atomicJSON(Path(c.name), Pointer{1, "r"}, c.mode).ok()) << c.name;
    EXPECT_EQ(ReadOnly(Path(c.name)), c.read_only) << c.name;
    // A second write replaces the first, read-only or not.
    Status again = atomicJSON(Path(c.name), Pointer{2, "r"}, c.mode);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.text();
    EXPECT_EQ(ReadOnly(Path(c.name)), c.read_only) << c.name;
    Pointer back;
    ASSERT_TRUE(readBoundedJSON(Path(c.name), 1024, back).ok());
    // Version 2 proves that the second write took effect, over the read-only target as well.
    EXPECT_EQ(back.formatVersion, 2);
  }
  EXPECT_EQ(List(kDir), (std::vector<std::string>{"pointer.json", "private.json", "trust.json"}));
}

TEST_F(FileIoTest, AtomicJsonFailuresLeaveTheTargetAndNoTemporary) {
  // A missing directory fails and creates nothing.
  Status st = atomicJSON("C:\\ProgramData\\Missing\\x.json", Pointer{}, 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsNotFound(st)) << st.text();
  // The write does not create parents, so the missing directory stays missing.
  EXPECT_FALSE(win::Lstat("C:\\ProgramData\\Missing").ok());

  // A record that cannot be written changes nothing.
  ASSERT_TRUE(atomicJSON(Path("a.json"), Pointer{1, "old"}, 0600).ok());
  const std::string old = ReadRaw(Path("a.json"));
  // The NaN fails in the encoder, before a temporary file is made.
  EXPECT_FALSE(atomicJSON(Path("a.json"), Pointer{2, "new", {}, std::nan("")}, 0600).ok());
  EXPECT_EQ(ReadRaw(Path("a.json")), old);

  // A move that fails (the target is a directory) removes the temporary.
  ASSERT_TRUE(win::CreateDirectory(Path("busy"), nullptr).ok());
  // With mode 0444 the temporary file is already read-only when the move fails, so the cleanup has
  // to remove a read-only file.
  EXPECT_FALSE(atomicJSON(Path("busy"), Pointer{}, 0444).ok());
  EXPECT_EQ(List(kDir), (std::vector<std::string>{"a.json", "busy"}));
}

TEST_F(FileIoTest, ConcurrentWritersLeaveOneCompleteDocument) {
  constexpr int kWriters = 4, kRounds = 15;
  std::vector<std::string> texts;
  // The texts differ in length and letter, from 500 times 'a' to 2000 times 'd', so a mixture of
  // two writers' output would match none of them.
  for (int w = 0; w < kWriters; ++w) texts.push_back(*json::EncodeFile(Pointer{w, std::string(500 * (w + 1), 'a' + w)}));
  // Gives the first round a file to replace. Its text is not among the four, so it would not pass
  // as a final result.
  ASSERT_TRUE(atomicJSON(Path("shared.json"), Pointer{}, 0600).ok());
  std::vector<std::thread> threads;
  // The threads only count failures; the test thread checks the total after joining them.
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        Status st = atomicJSON(Path("shared.json"), Pointer{w, std::string(500 * (w + 1), 'a' + w)}, 0600);
        if (!st.ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string now = ReadRaw(Path("shared.json"));
  // Which writer comes last is not fixed, so one of the complete texts is accepted.
  EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end());
  EXPECT_EQ(List(kDir), std::vector<std::string>{"shared.json"});
}

TEST_F(FileIoTest, MovesReplaceOrPublish) {
  WriteRaw(Path("src"), "new");
  WriteRaw(Path("dst"), "old");
  ASSERT_TRUE(replaceDurable(Path("src"), Path("dst")).ok());
  EXPECT_EQ(ReadRaw(Path("dst")), "new");
  EXPECT_EQ(List(kDir), std::vector<std::string>{"dst"});

  ASSERT_TRUE(win::CreateDirectory(Path("stage"), nullptr).ok());
  WriteRaw(Path("stage\\f"), "x");
  // Even an empty directory at the target must block the publication.
  ASSERT_TRUE(win::CreateDirectory(Path("final"), nullptr).ok());
  Status st = publishDirectory(Path("stage"), Path("final"));
  ASSERT_FALSE(st.ok());  // never replaces
  EXPECT_TRUE(IsWin32(st, win32::kAlreadyExists) || IsWin32(st, win32::kFileExists)) << st.text();
  // After the refusal both sides must be as they were, so the stage can still be published below.
  EXPECT_EQ(List(Path("final")), std::vector<std::string>{});
  EXPECT_EQ(List(Path("stage")), std::vector<std::string>{"f"});

  // The same stage under a free name: the tree moves as a whole and its old name disappears.
  ASSERT_TRUE(publishDirectory(Path("stage"), Path("release")).ok());
  EXPECT_EQ(ReadRaw(Path("release\\f")), "x");
  EXPECT_FALSE(win::Lstat(Path("stage")).ok());
}

TEST_F(FileIoTest, CheckSpaceComparesWithTheFreeBytes) {
  ASSERT_TRUE(host_.SetFreeSpace('C', 1000).ok());
  // The comparison is inclusive: 1000 free bytes satisfy a request for 1000, and 1001 is the first
  // one refused.
  EXPECT_TRUE(checkSpace(kDir, 1000).ok());
  EXPECT_TRUE(checkSpace(kDir, 0).ok());
  Status st = checkSpace(kDir, 1001);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "insufficient space for verified release and recovery reserve");
  Status missing = checkSpace("Q:\\nowhere", 1);  // the platform's own error
  EXPECT_FALSE(missing.ok());
  // The texts differ, so a failed query is not mistaken for a lack of space.
  EXPECT_NE(missing.text(), st.text());
}

TEST_F(FileIoTest, MkdirAllExact) {
  // Missing parents are made; the mode acts through the read-only attribute.
  ASSERT_TRUE(mkdirAllExact(Path("a\\b\\c"), 0700).ok());
  EXPECT_TRUE(win::Lstat(Path("a\\b\\c")).ok());
  // The parents get the mode too; 0700 includes 0200, so they stay writable.
  EXPECT_FALSE(ReadOnly(Path("a\\b")));
  ASSERT_TRUE(mkdirAllExact(Path("ro"), 0555).ok());
  EXPECT_TRUE(ReadOnly(Path("ro")));

  // An existing directory is accepted as it is.
  ASSERT_TRUE(mkdirAllExact(Path("ro"), 0700).ok());
  // Mode 0700 would have cleared the attribute, so finding it still set shows that the existing
  // directory was not touched.
  EXPECT_TRUE(ReadOnly(Path("ro")));

  // Anything else at a name is refused, a junction to a directory too.
  WriteRaw(Path("file"), "x");
  ASSERT_TRUE(win::CreateJunction(Path("junction"), Path("a")).ok());
  for (const std::string& p : {Path("file"), Path("junction"), Path("file\\below")}) {
    Status st = mkdirAllExact(p, 0700);
    ASSERT_FALSE(st.ok()) << p;
    // For a name below a file the lookup reports not found, the recursion climbs to the parent,
    // and the refusal names the file there.
    EXPECT_EQ(st.text(), "directory required: " + (p == Path("file\\below") ? Path("file") : p));
  }
}

// ---- A writer killed between its steps ------------------------------------

// The child stops right after this platform call of the write (the call
// that makes the step happen); the parent kills it there.
constexpr const char* kKillCallEnv = "PEXO_FILEIO_KILL_CALL";

// Runs only inside the child started by the test below.
TEST(FileIoKillChild, WriteAndStop) {
  // An ordinary run of the binary has no such variable and skips this test. There is no fixture
  // here, since the child must work on the parent's host and not on a new one.
  const char* call = std::getenv(kKillCallEnv);
  if (call == nullptr) GTEST_SKIP() << "runs as a child of FileIoKill";
  win::testing::StopAfter({{call, ""}});
  Pointer next{2, std::string(4000, 'n')};
  Status st = atomicJSON(Path("journal.json"), next, 0600);
  // Ends at once, without the test framework's own exit path; the parent accepts only status 0 as
  // a completed write.
  std::_Exit(st.ok() ? 0 : 3);
}

TEST_F(FileIoTest, KilledWriterLeavesTheOldOrTheNewDocument) {
  // Old and new differ in version, length and letter, so a partial or mixed record would equal
  // neither text.
  const Pointer old_rec{1, std::string(3000, 'o')};
  const Pointer new_rec{2, std::string(4000, 'n')};
  const std::string old_text = *json::EncodeFile(old_rec);
  const std::string new_text = *json::EncodeFile(new_rec);
  // The steps of the write: temporary created, its mode set, bytes written,
  // flushed, closed, moved over the record.
  const struct {
    const char* call;
    bool stops;
    bool replaced;
  } cases[] = {{"CreateFile", true, false},       {"Fchmod", true, false},      {"WriteFile", true, false},
               {"FlushFileBuffers", true, false}, {"CloseHandle", true, false}, {"MoveFileEx", true, true},
               {"never", false, true}};
  // The stop comes after the named call has taken effect. Up to CloseHandle the old record must
  // therefore still be in place, while a stop after MoveFileEx already finds the new one. "never"
  // matches no call, so that child runs to its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Puts the old record back, since the previous pass ended with the new one.
    ASSERT_TRUE(atomicJSON(Path("journal.json"), old_rec, 0600).ok());

    std::string env_step = std::string(kKillCallEnv) + "=" + c.call;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    // The array borrows the string's buffer, so env_step has to live until the spawn. The null
    // pointer added next ends the list.
    envp.push_back(env_step.data());
    envp.push_back(nullptr);
    // Starts this same test binary, whatever its path; the filter limits the child to its one
    // test.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=FileIoKillChild.WriteAndStop";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Discards the child's standard output, which would otherwise mix a second test report into
    // this one.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);

    int status = 0;
    // WUNTRACED makes the wait return for a stopped child; without it the parent would wait
    // forever on a child that has not exited.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (c.stops) {
      ASSERT_TRUE(WIFSTOPPED(status)) << "child did not stop at its step, status " << status;
      // SIGKILL also ends a stopped process and lets none of its cleanup run, so the temporary
      // file guard has no effect.
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      // The second wait collects the killed child, so it is gone before the record is examined.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    const std::string now = ReadRaw(Path("journal.json"));
    EXPECT_EQ(now, c.replaced ? new_text : old_text);
    Pointer read;
    // The surviving document must also parse strictly, not just match as text.
    EXPECT_TRUE(readBoundedJSON(Path("journal.json"), 64 * 1024, read).ok());

    // A killed writer may leave its temporary file; a later write still succeeds.
    for (const std::string& name : List(kDir)) {
      // The rfind from position 0 is a prefix test for the temporary files' names.
      EXPECT_TRUE(name == "journal.json" || name.rfind(".state-", 0) == 0) << name;
    }
    // Run with the leftovers still in place, which shows that an abandoned temporary file does not
    // block the next exclusive create.
    ASSERT_TRUE(atomicJSON(Path("journal.json"), new_rec, 0600).ok());
    EXPECT_EQ(ReadRaw(Path("journal.json")), new_text);
  }
}

}  // namespace
}  // namespace pexo::manager::config
