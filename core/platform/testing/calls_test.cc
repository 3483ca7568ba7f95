/*
 * Exercises the call points on a fresh TempHost per test that needs one: what an observer sees,
 * how a point matches, when a sequence fires, and how a hold stops another process. The in-process
 * tests compare recorded calls or file contents after Write has made a known series of calls. The
 * hold test forks a writer and reads its wait status to tell a normal exit from a stop.
 */
#include "core/platform/testing/calls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win::testing {
namespace {

// Produces four reported calls in a fixed order: create, write, flush, close. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void Write(const std::string& path, const std::string& bytes) {
  Result<File> f = CreateFile(path, kGenericWrite, 0, nullptr, kCreateAlways, kFileAttributeNormal);
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(WriteFile(*f, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(FlushFileBuffers(*f).ok());
  ASSERT_TRUE(f->Close().ok());
}

TEST(CallObserverTest, SeesEachCallOnceItReturnedButNotItsOwn) {
  TempHost host;
  std::vector<std::string> seen;
  {
    CallObserver observe([&](std::string_view call, std::string_view path) {
      seen.push_back(std::string(call) + " " + std::string(path));
      (void)Lstat("C:\\ProgramData");  // not reported
    });
    Write("C:\\ProgramData\\a.tmp", "x");
    ASSERT_TRUE(MoveFileEx("C:\\ProgramData\\a.tmp", "C:\\ProgramData\\a.json", kMoveFileWriteThrough).ok());
    EXPECT_FALSE(DeleteFile("C:\\ProgramData\\missing").ok());  // failures are reported too
  }
  ASSERT_TRUE(DeleteFile("C:\\ProgramData\\a.json").ok());  // no observer any more
  // The first four entries come from Write, the move is reported under its target path, and the
  // failed delete still counts. The Lstat made inside the observer and the delete after its scope
  // are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CreateFile C:\\ProgramData\\a.tmp", "WriteFile C:\\ProgramData\\a.tmp",
                      "FlushFileBuffers C:\\ProgramData\\a.tmp", "CloseHandle C:\\ProgramData\\a.tmp",
                      "MoveFileEx C:\\ProgramData\\a.json", "DeleteFile C:\\ProgramData\\missing"}));
}

TEST(CallObserverTest, PointsMatchTheCallAndAPartOfItsPath) {
  const struct {
    CallPoint point;
    const char* call;
    const char* path;
    bool matches;
  } cases[] = {
      {{"CloseHandle", "a.json"}, "CloseHandle", "C:\\Data\\A.JSON", true},
      {{"CloseHandle", ""}, "CloseHandle", "C:\\x", true},
      {{"CloseHandle", "a.json"}, "WriteFile", "C:\\Data\\a.json", false},
      {{"RemoveDirectory", ".tmp-", 1, true}, "RemoveDirectory", "C:\\d\\.tmp-1", true},
      {{"RemoveDirectory", ".tmp-", 1, true}, "RemoveDirectory", "C:\\d\\.tmp-1\\sub", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.point.Matches(c.call, c.path), c.matches) << c.point.call << " " << c.path;
  }
}

// Trace: closing b0 is compared with the a.json point and ignored; closing a completes that point;
// closing b1 raises the count to 1 and b2 to 2, which fires; b3 finds the sequence finished.
TEST(CallObserverTest, AtCallsActsOnceAtTheLastPointOfItsSequence) {
  TempHost host;
  int acted = 0;
  std::string content_then;
  {
    // The second write of b after a's close.
    AtCalls at({{"CloseHandle", "a.json"}, {"CloseHandle", "b.json", 2}}, [&] {
      ++acted;
      // Reading here works because the close has already returned: Write opens the file with share
      // mode 0, and its handle is gone by now.
      content_then = ReadBack("C:\\ProgramData\\b.json");
    });
    Write("C:\\ProgramData\\b.json", "b0");  // before the sequence began
    Write("C:\\ProgramData\\a.json", "a");
    Write("C:\\ProgramData\\b.json", "b1");
    Write("C:\\ProgramData\\b.json", "b2");
    Write("C:\\ProgramData\\b.json", "b3");
  }
  EXPECT_EQ(acted, 1);
  EXPECT_EQ(content_then, "b2");
}

// The first argument of this process, which a forked child shares.
std::string OwnProgram() {
  // Linux separates the arguments in this file with NUL bytes, so reading up to the first one
  // yields argv[0].
  std::ifstream in("/proc/self/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// A forked child writing "held.json" three times; its wait status.
int Writer(pid_t& pid, int options) {
  // The pid goes out through the reference because a stopped child outlives this call and the test
  // must still kill and reap it.
  pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 3; ++i) {
      Result<File> f = CreateFile("C:\\ProgramData\\held.json", kGenericWrite, 0, nullptr, kCreateAlways,
                                  kFileAttributeNormal);
      if (!f.ok() || !f->Close().ok()) _exit(2);
    }
    // _exit skips destructors and exit handlers, so the child neither removes the host directory
    // it shares with the parent nor carries on with the test run.
    _exit(0);
  }
  int status = 0;
  // Without WUNTRACED in the options waitpid reports only a child's end, so a stopped child would
  // block the test here.
  EXPECT_EQ(waitpid(pid, &status, options), pid);
  return status;
}

TEST(HostHoldTest, StopsAProcessWithTheArgumentAtItsNthCall) {
  TempHost host;
  pid_t pid = -1;
  // Another argument: the child runs to its end.
  ASSERT_TRUE(HoldOnHost("software-worker-windows", {"CreateFile", "held.json", 2}).ok());
  int status = Writer(pid, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(HeldOnHost().empty());

  ASSERT_TRUE(HoldOnHost(OwnProgram(), {"CreateFile", "held.json", 2}).ok());
  // The child stops in its second CreateFile round, so WUNTRACED is needed for the wait to return.
  status = Writer(pid, WUNTRACED);
  EXPECT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_EQ(HeldOnHost(), (std::vector<uint32_t>{static_cast<uint32_t>(pid)}));
  ASSERT_TRUE(ClearHostHolds().ok());
  // SIGKILL ends even a stopped process without SIGCONT; the wait after it reaps the child and
  // yields the final status.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace pexo::win::testing
