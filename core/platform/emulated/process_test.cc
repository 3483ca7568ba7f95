/*
 * Checks the process, pipe, window and console calls against real child processes on a temporary
 * host. The command-line tests need no host and only compare strings. The ProcessTest fixture puts
 * a helper program on the host's C drive; a test starts it with a verb such as "exit" or "sleep",
 * then judges it by its output, its exit code and the process table. WindowConsoleTest builds on
 * that fixture and keeps the child's output open while it runs, so that a line read from it also
 * tells the test that the child has got that far.
 */
#include "core/platform/process.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/text.h"
#include "core/platform/console.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/power.h"
#include "core/platform/emulated/process_table.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/window.h"

namespace pexo::win {
namespace {

// ---------------------------------------------------------------------------
// Command-line rules (no host needed).

struct SplitCase {
  std::string line;
  std::vector<std::string> args;
};

// The program name follows a rule of its own and the arguments another, so each case starts with a
// program name. In the fourth case the unquoted name runs to the first blank and gives C:\dir\"x;
// in the rest, y".exe z, the quote opens after y and never closes, which makes the single argument
// y.exe z.
TEST(CommandLineTest, SplitsLikeWindows) {
  // Before a quote, two backslashes make one: four of them and a quote give two backslashes and an
  // opening quote. Inside quotes a doubled quote gives a literal one and ends the quoted part. So
  // in """a b""" the first quote opens, the next two give a literal quote and close, and the blank
  // then splits the text into "a and b". Leading blanks before the program mean an empty program
  // name.
  const SplitCase cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"prog\ta\t\tb  ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      // The program name keeps backslashes and quotes as they are.
      {R"(C:\dir\"x y".exe z)", {R"(C:\dir\"x)", "y.exe z"}},
      {R"("prog"x y)", {"prog", "x", "y"}},
      {R"("C:\a b\")", {R"(C:\a b\)"}},
      {"  prog a", {"", "prog", "a"}},
      // Backslashes count only before a quote.
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      {R"(p a\\\\"b c" d)", {"p", R"(a\\b c)", "d"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p \"a b\")", {"p", R"("a)", R"(b")"}},
      // Empty arguments and doubled quotes.
      {R"(p "" "")", {"p", "", ""}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p """a b""")", {"p", R"("a)", R"(b")"}},
      {R"(p "a b)", {"p", "a b"}},
      {R"(p a"b c"d e)", {"p", "ab cd", "e"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(CommandLineToArgv(c.line), c.args) << c.line;
  }
}

TEST(CommandLineTest, BuildRoundTrips) {
  // The cases gather what quoting can get wrong: empty arguments, trailing backslashes,
  // backslashes before a quote, tabs and newlines. Splitting the built line must return the same
  // list.
  const std::vector<std::vector<std::string>> cases = {
      {"prog"},
      {R"(C:\Program Files\App\app.exe)", "a b", "", "plain"},
      {"p", R"(a\)", R"(a\\)", R"(a"b)", R"(\")", R"(\\")", R"(")", R"(a\b c)"},
      {"p", "tab\there", "new\nline", R"(C:\Program Files\)", R"(\\server\share\)", R"("")"},
      {"", "x"},
  };
  for (const auto& args : cases) {
    auto line = BuildCommandLine(args);
    ASSERT_TRUE(line.ok()) << line.status().text();
    EXPECT_EQ(CommandLineToArgv(*line), args) << *line;
  }
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  // The backslash before the blank stays single, while the last one is doubled; otherwise it would
  // escape the closing quote.
  EXPECT_EQ(QuoteArgument(R"(a\ b\)"), R"("a\ b\\")");
  EXPECT_EQ(QuoteArgument(R"(a"b)"), R"("a\"b")");
  // The program name has no escape for a quote, so a name that contains one cannot be written and
  // is refused.
  auto bad = BuildCommandLine({R"(C:\a"b.exe)"});
  EXPECT_TRUE(IsWin32(bad.status(), win32::kInvalidParameter));
}

// ---------------------------------------------------------------------------
// Real children on a temporary host.

constexpr const char* kChild = R"(C:\Tools\pchild.exe)";

// Gives each test its own host with the helper installed, and ways to run it to its end or to
// leave it running.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_.HostPath(R"(C:\Tools)"));
    std::filesystem::copy_file(PEXO_PROCESS_CHILD, host_.HostPath(kChild));
    std::filesystem::create_directories(host_.HostPath(R"(C:\Work)"));
  }
  // Runs also after a failed assertion, so that no sleeping child outlives its test. The host_
  // member is destroyed only later, so the process table is still there to find the children by.
  void TearDown() override { (void)emulated::KillAllHostProcesses(); }

  // Runs the helper with `args`, its output captured; waits for it.
  struct Run {
    uint32_t exit_code = 0;
    std::string out;
  };
  Run RunChild(const std::vector<std::string>& args, ProcessStartup s = {}) {
    std::vector<std::string> full = {kChild};
    full.insert(full.end(), args.begin(), args.end());
    // The caller's startup settings are kept except for the command line and the output, which are
    // replaced here.
    s.command_line = BuildCommandLine(full).value();
    auto pipe = CreatePipe();
    EXPECT_TRUE(pipe.ok());
    s.std_output = StdHandle::Of(pipe->write);
    auto p = CreateProcess(s);
    EXPECT_TRUE(p.ok()) << p.status().text();
    // The failure is already recorded above. The caller gets a default Run, whose exit code is 0.
    if (!p.ok()) return {};
    (void)pipe->write.Close();
    Run r;
    // Reading comes before waiting: a child with more output than the pipe holds would block on
    // its write, and a wait placed first would never return. The end of the output is only seen
    // because this process has closed its own write end.
    r.out = pipe->read.ReadAll().value();
    EXPECT_EQ(WaitForSingleObject(p->process, wait::kInfinite).value(), wait::kObject0);
    r.exit_code = GetExitCodeProcess(p->process).value();
    return r;
  }

  // Starts a helper that sleeps until the returned pipe end is closed.
  std::pair<ProcessInformation, PipeEnd> StartSleeper(uint32_t flags = 0) {
    auto pipe = CreatePipe().value();
    ProcessStartup s;
    s.command_line = std::string(kChild) + " sleep";
    s.std_input = StdHandle::Of(pipe.read);
    s.creation_flags = flags;
    auto p = CreateProcess(s);
    EXPECT_TRUE(p.ok()) << p.status().text();
    // The caller has to hold on to the write end for as long as the child should run, which is why
    // tests bind it to a name even where they never use it.
    return {std::move(p).value(), std::move(pipe.write)};
  }

  // Destroyed after TearDown, as a member of the fixture.
  testing::TempHost host_;
};

// A child that ends before reading its input: writing to it answers 109 and
// raises no SIGPIPE, which would end this process; another writer's signal
// stays pending.
TEST(AnonymousPipeTest, AWriteWithoutAReaderAnswersBrokenPipeWithoutASignal) {
  struct sigaction dfl {}, before {};
  // With SIGPIPE ignored by the surroundings the test would prove nothing, so the default action,
  // which ends the process, is put in place first.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &before);
  // One byte, and 1 << 20 = 1048576 bytes, which is more than the 64 KiB a Linux pipe holds by
  // default.
  for (const size_t size : {size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    AnonymousPipe pipe = CreatePipe().value();
    ASSERT_TRUE(pipe.read.Close().ok());
    EXPECT_TRUE(IsWin32(pipe.write.Write(std::string(size, 'x')), win32::kBrokenPipe));
  }
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  // Raised while blocked, the signal stays pending on this thread. It plays the part of a signal
  // caused by someone else, which the write below must not swallow while it deals with its own.
  pthread_kill(pthread_self(), SIGPIPE);
  AnonymousPipe pipe = CreatePipe().value();
  ASSERT_TRUE(pipe.read.Close().ok());
  EXPECT_TRUE(IsWin32(pipe.write.Write("x"), win32::kBrokenPipe));
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  const timespec now{};
  // Takes the pending signal with a zero timeout. This has to happen before the mask is restored,
  // because the default action would otherwise end the test program at that moment.
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &now), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(ProcessTest, ExitCodesAsWindowsReportsThem) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
  };
  // A Linux exit status keeps eight bits, so 1066 alone would arrive as 1066 - 4 * 256 = 42. The
  // full value has to reach the creator by another way. The crash must be reported as a Windows
  // status code and not as a signal number.
  const Case cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "1066"}, 1066},  // wider than a Linux exit status
      {{"crash"}, kStatusAccessViolation},
  };
  for (const Case& c : cases) EXPECT_EQ(RunChild(c.args).exit_code, c.code) << c.args[0];
}

// Another thread's process start copies this process's descriptors for a
// moment; a file written and closed meanwhile is still free to be moved over
// its target, as on Windows, where a child gets only the handles it names.
TEST_F(ProcessTest, AProcessStartDoesNotHoldFilesOtherThreadsClose) {
  std::atomic<bool> done{false};
  std::vector<std::thread> starts;
  // Several threads start children without a pause, so that the loop below often meets a start in
  // the middle of copying descriptors.
  for (int t = 0; t < 3; ++t) {
    starts.emplace_back([&] {
      while (!done) RunChild({"exit", "0"});
    });
  }
  // Results are collected and checked after the join. An ASSERT inside the loop would return with
  // threads still joinable, and destroying those ends the program.
  int violations = 0;
  std::string other;
  for (int i = 0; i < 500 && other.empty(); ++i) {
    // Share mode 0 makes a handle that is still open anywhere visible as a sharing violation in
    // the move. Delete access is asked for as well, and the target is replaced on each round after
    // the first.
    auto f = CreateFile(R"(C:\Work\record.tmp)", kGenericWrite | kDelete, 0, nullptr, kCreateAlways, 0);
    Status st = f.ok() ? WriteFile(*f, "x", 1).status() : f.status();
    if (f.ok() && st.ok()) st = f->Close();
    if (st.ok()) st = MoveFileEx(R"(C:\Work\record.tmp)", R"(C:\Work\record.json)", kMoveFileReplaceExisting);
    // Sharing violations are counted apart from other errors: they are what is being tested, while
    // any other error stops the loop and is shown as text.
    if (IsWin32(st, win32::kSharingViolation)) {
      ++violations;
    } else if (!st.ok()) {
      other = st.text();
    }
  }
  // Must come before the joins, since the threads run until they see it.
  done = true;
  for (std::thread& t : starts) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(other, "");
}

TEST_F(ProcessTest, ArgumentsArriveSplitByTheWindowsRules) {
  const std::vector<std::string> args = {"a b", "", R"(x\)", R"(q"uo\"te)", R"(C:\Program Files\)", "\ttab"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  Run r = RunChild(call);
  std::string expect;
  // The helper prints each argument in hex on a line of its own, so tabs, quotes and trailing
  // backslashes compare exactly and an empty argument still shows as an empty line.
  for (const std::string& a : args) expect += HexLower(a) + "\n";
  EXPECT_EQ(r.out, expect);
}

TEST_F(ProcessTest, ExactEnvironmentDirectoryAndFileOutput) {
  auto out = CreateFile(R"(C:\Work\out.txt)", kGenericWrite, kFileShareRead, nullptr, kCreateAlways, 0);
  ASSERT_TRUE(out.ok()) << out.status().text();
  ProcessStartup s;
  s.command_line = std::string(kChild) + " report";
  // The list replaces the environment instead of adding to it; the expected report has just these
  // entries and the host root variable. An entry that begins with '=', as Windows uses for the
  // current directory of a drive, is accepted too.
  s.environment = std::vector<std::string>{"A=1", "B=x y", "=C:=C:\\Work"};
  // Written in lower case on purpose: the report must show the directory as it is spelled on disk.
  s.current_directory = R"(c:\work)";
  s.std_output = StdHandle::Of(*out);
  auto p = CreateProcess(s);
  ASSERT_TRUE(p.ok()) << p.status().text();
  ASSERT_EQ(WaitForSingleObject(p->process, wait::kInfinite).value(), wait::kObject0);
  // The child has ended by now, so its output is complete before the file is read back below.
  ASSERT_TRUE(out->Close().ok());
  std::ifstream in(host_.HostPath(R"(C:\Work\out.txt)"));
  std::stringstream text;
  text << in.rdbuf();
  std::string expect = "cmdline " + s.command_line + "\ncwd " +
                       std::filesystem::canonical(host_.HostPath(R"(C:\Work)")).string() +
                       "\nenv A=1\nenv B=x y\nenv =C:=C:\\Work\nenv PEXO_WINHOST_ROOT=" + host_.root() + "\n";
  EXPECT_EQ(text.str(), expect);
}

TEST_F(ProcessTest, InheritedHandlesArriveInOrderAndNothingElse) {
  // The explicit length of 5 is needed because the text holds a zero byte, where a plain literal
  // would stop.
  std::ofstream(host_.HostPath(R"(C:\Work\record.bin)")) << std::string("rec\0\x01", 5);
  std::filesystem::create_directories(host_.HostPath(R"(C:\Work\mods)"));
  std::ofstream(host_.HostPath(R"(C:\Work\mods\module.so)")) << "m";
  std::ofstream(host_.HostPath(R"(C:\Work\mods\other)")) << "o";
  std::ofstream(host_.HostPath(R"(C:\Work\kept.txt)")) << "not for the child";
  auto record = CreateFile(R"(C:\Work\record.bin)", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
  auto mods = CreateFile(R"(C:\Work\mods)", kFileReadData, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                         kFileFlagBackupSemantics);
  // An open handle outside the list stays the creator's own.
  auto kept = CreateFile(R"(C:\Work\kept.txt)", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(record.ok() && mods.ok() && kept.ok());

  const std::string recordHex = HexLower(std::string("rec\0\x01", 5));
  struct Case {
    const char* name;
    std::vector<const File*> list;
    std::string out;
  };
  // Descriptors are numbered from 3 in list order, right after the three standard ones. A file
  // listed twice gets two numbers, here 4 and 5. The first case, with an empty list, shows that
  // neither kept nor another open file leaks into the child.
  const Case cases[] = {
      {"none", {}, ""},
      {"file then directory", {&*record, &*mods}, "fd 3 file " + recordHex + "\nfd 4 dir module.so,other\n"},
      {"directory then file, the file twice",
       {&*mods, &*record, &*record},
       "fd 3 dir module.so,other\nfd 4 file " + recordHex + "\nfd 5 file " + recordHex + "\n"},
  };
  for (const Case& c : cases) {
    ProcessStartup s;
    for (const File* f : c.list) s.inherited_handles.push_back(InheritedHandle::Of(*f));
    Run r = RunChild({"fds"}, s);
    EXPECT_EQ(r.exit_code, 0u) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // The creator's handles stay open and usable after the start.
  char byte = 0;
  // The children have read the same file, yet the first byte comes back here: their reading has
  // not moved the position of the creator's handle.
  EXPECT_EQ(ReadFile(*record, &byte, 1).value(), 1u);
  EXPECT_EQ(byte, 'r');
}

TEST_F(ProcessTest, CreationErrors) {
  std::ofstream(host_.HostPath(R"(C:\Work\file.txt)")) << "x";
  struct Case {
    const char* name;
    ProcessStartup s;
    uint32_t code;
  };
  // Each block below changes one thing in an otherwise plain request, so the expected code can
  // only come from that one thing.
  std::vector<Case> cases;
  {
    ProcessStartup s;
    s.command_line = R"(C:\Tools\missing.exe)";
    cases.push_back({"missing image", s, win32::kFileNotFound});
  }
  {
    ProcessStartup s;
    s.command_line = "nosuchprogram a b";
    cases.push_back({"not on the search path", s, win32::kFileNotFound});
  }
  {
    ProcessStartup s;
    s.command_line = std::string(kChild) + " exit 0";
    s.current_directory = R"(C:\Work\file.txt)";
    cases.push_back({"directory is a file", s, win32::kDirectory});
  }
  {
    ProcessStartup s;
    s.command_line = std::string(kChild) + " exit 0";
    s.environment = std::vector<std::string>{"NOEQUALS"};
    cases.push_back({"bad environment", s, win32::kInvalidParameter});
  }
  {
    ProcessStartup s;
    // The file exists and is named directly, so the search succeeds and the failure comes from its
    // content.
    s.application_name = R"(C:\Work\file.txt)";
    s.command_line = "file.txt";
    // Runnable as far as the host goes, but no program inside.
    cases.push_back({"not a program", s, win32::kBadExeFormat});
  }
  {
    ProcessStartup s;
    s.command_line = std::string(kChild) + " exit 0";
    s.creation_flags = kDetachedProcess | kCreateNewConsole;
    cases.push_back({"conflicting console flags", s, win32::kInvalidParameter});
  }
  {
    ProcessStartup s;
    s.command_line = std::string(kChild) + " exit 0";
    s.inherited_handles.push_back(InheritedHandle::Of(File()));
    cases.push_back({"invalid inherited handle", s, win32::kInvalidHandle});
  }
  // Stays open through the loop, so that the last case fails for the number of handles and not for
  // an invalid one.
  auto open = CreateFile(R"(C:\Work\file.txt)", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0);
  ASSERT_TRUE(open.ok());
  {
    ProcessStartup s;
    s.command_line = std::string(kChild) + " exit 0";
    // One more than the limit; repeating the same handle is allowed in itself, as the inheritance
    // test shows.
    s.inherited_handles.assign(kMaxInheritedHandles + 1, InheritedHandle::Of(*open));
    cases.push_back({"too many inherited handles", s, win32::kInvalidParameter});
  }
  for (const Case& c : cases) {
    auto p = CreateProcess(c.s);
    ASSERT_FALSE(p.ok()) << c.name;
    // An error that carries no Win32 code turns into 0 and so never matches an expected code.
    EXPECT_EQ(Win32Code(p.status()).value_or(0), c.code) << c.name << ": " << p.status().text();
  }
  // A token of another identity needs the right to assign it.
  Token system = LocalSystemToken();
  ProcessStartup s;
  s.command_line = std::string(kChild) + " exit 0";
  s.token = &system;
  EXPECT_TRUE(IsWin32(CreateProcess(s).status(), win32::kPrivilegeNotHeld));
  // Nothing of the failed starts stays in the process table.
  EXPECT_TRUE(emulated::ListRecords().value().empty());
}

TEST_F(ProcessTest, WaitExitCodeAndTerminate) {
  auto [p, stdin_w] = StartSleeper();
  // A timeout of 0 only asks, while 30 really waits; both must report that the child still runs.
  EXPECT_EQ(WaitForSingleObject(p.process, 0).value(), wait::kTimeout);
  EXPECT_EQ(WaitForSingleObject(p.process, 30).value(), wait::kTimeout);
  EXPECT_EQ(GetExitCodeProcess(p.process).value(), kStillActive);
  // 0xDEAD is 57005, again wider than a Linux exit status, so the code asked for has to be kept
  // somewhere else than in the signal that ends the child.
  ASSERT_TRUE(TerminateProcess(p.process, 0xDEAD).ok());
  EXPECT_EQ(WaitForSingleObject(p.process, wait::kInfinite).value(), wait::kObject0);
  EXPECT_EQ(GetExitCodeProcess(p.process).value(), 0xDEADu);
  // Ending a process that has already ended is refused, and the first exit code stands.
  EXPECT_TRUE(IsWin32(TerminateProcess(p.process, 1), win32::kAccessDenied));
  EXPECT_NE(GetProcessTimes(p.process).value().exit_time, 0u);
}

TEST_F(ProcessTest, OpenProcessByIdAndQueries) {
  EXPECT_TRUE(IsWin32(OpenProcess(kSynchronize, 0).status(), win32::kInvalidParameter));
  auto [p, stdin_w] = StartSleeper();
  auto h = OpenProcess(kProcessQueryLimitedInformation | kSynchronize, p.process_id);
  ASSERT_TRUE(h.ok()) << h.status().text();
  EXPECT_EQ(QueryFullProcessImageName(*h).value(), kChild);
  EXPECT_EQ(GetProcessCommandLine(*h).value(), std::string(kChild) + " sleep");
  // Equal creation times show that the id led to the same process and not to a later one with the
  // same number.
  EXPECT_EQ(GetProcessTimes(*h).value().creation_time, GetProcessTimes(p.process).value().creation_time);
  EXPECT_EQ(GetProcessTimes(*h).value().exit_time, 0u);
  // Rights not asked for are not granted.
  EXPECT_TRUE(IsWin32(TerminateProcess(*h, 1), win32::kAccessDenied));

  auto snap = CreateProcessSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.status().text();
  bool found = false;
  for (const ProcessEntry& e : *snap) {
    if (e.pid != p.process_id) continue;
    found = true;
    EXPECT_EQ(e.parent_pid, GetCurrentProcessId());
    EXPECT_EQ(e.exe_file, "pchild.exe");
  }
  EXPECT_TRUE(found);

  // After the end, the record still answers for the process.
  ASSERT_TRUE(stdin_w.Close().ok());
  // The wait makes sure that the end is recorded before the id is opened again.
  ASSERT_EQ(WaitForSingleObject(*h, wait::kInfinite).value(), wait::kObject0);
  auto again = OpenProcess(kProcessQueryLimitedInformation, p.process_id);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_EQ(GetExitCodeProcess(*again).value(), 0u);
}

// A spawned child runs a copy of this test program until it executes its own
// image; wait for that before looking at its image name.
void WaitUntilExecuted(pid_t pid) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string child = "/proc/" + std::to_string(pid) + "/exe";
  // Up to 1000 rounds of 10 ms, so about ten seconds. A link that cannot be read counts as not
  // ready yet. If the time runs out the function simply returns, and the caller's check of the
  // image name fails.
  for (int i = 0; i < 1000; ++i) {
    auto image = std::filesystem::read_symlink(child, ec);
    if (!ec && image != self) return;
    usleep(10000);
  }
}

TEST_F(ProcessTest, OtherUsersProcessesOpenOnlyForQueries) {
  // The host's owner starts a SYSTEM process without the assignment check; it
  // waits for a file that never comes, until it is terminated.
  std::string image = host_.HostPath(kChild);
  auto pid = emulated::SpawnWithToken({image, "hold", "0", R"(C:\Tools\never.flag)"}, LocalSystemToken());
  ASSERT_TRUE(pid.ok()) << pid.status().text();
  WaitUntilExecuted(*pid);
  auto user = emulated::LocalUserToken(host_.operator_name(), false);
  ASSERT_TRUE(user.ok());
  // Only the two opens run as the other user. Their results are stored and checked after
  // RevertToSelf, because an assertion that returned early would leave this thread impersonating.
  ImpersonateToken(*user);
  auto denied = OpenProcess(kProcessTerminate, static_cast<uint32_t>(*pid));
  auto query = OpenProcess(kProcessQueryLimitedInformation, static_cast<uint32_t>(*pid));
  RevertToSelf();
  EXPECT_TRUE(IsWin32(denied.status(), win32::kAccessDenied));
  EXPECT_TRUE(query.ok());
  // A process the host tool started is in the snapshot under its image name.
  auto snap = CreateProcessSnapshot().value();
  auto it = std::find_if(snap.begin(), snap.end(), [&](const ProcessEntry& e) { return e.pid == uint32_t(*pid); });
  ASSERT_NE(it, snap.end());
  EXPECT_EQ(it->exe_file, "pchild.exe");
  // Back under its own identity, the test may open the same process for termination, so the
  // refusal above came from the user and not from the process.
  auto admin = OpenProcess(kProcessTerminate | kSynchronize, static_cast<uint32_t>(*pid));
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(TerminateProcess(*admin, 9).ok());
  EXPECT_EQ(WaitForSingleObject(*admin, wait::kInfinite).value(), wait::kObject0);
  int st = 0;
  // The spawned process is a direct child of the test program, which has to reap it itself.
  waitpid(*pid, &st, 0);
}

TEST_F(ProcessTest, DetachedChildOutlivesCreatorAndThirdProcessReadsItsExit) {
  const std::string flag = R"(C:\Work\release.flag)";
  // The grandchild holds until the flag file appears and then ends with 42. The file, not a delay,
  // decides when that happens, so the checks in between find it running.
  std::string grandchild_line = BuildCommandLine({kChild, "hold", "42", flag}).value();
  Run creator = RunChild({"spawn", kChild, grandchild_line});
  ASSERT_EQ(creator.exit_code, 0u) << creator.out;
  // The creator's output is the id of the process it started.
  uint32_t pid = static_cast<uint32_t>(std::stoul(creator.out));

  // The creator is gone; the detached child still runs.
  auto h = OpenProcess(kSynchronize | kProcessQueryLimitedInformation, pid);
  ASSERT_TRUE(h.ok()) << h.status().text();
  EXPECT_EQ(WaitForSingleObject(*h, 0).value(), wait::kTimeout);
  EXPECT_EQ(GetProcessCommandLine(*h).value(), grandchild_line);

  // An unrelated process waits for it and reads its exit code.
  auto pipe = CreatePipe().value();
  ProcessStartup s;
  s.command_line = BuildCommandLine({kChild, "observe", std::to_string(pid)}).value();
  s.std_output = StdHandle::Of(pipe.write);
  auto observer = CreateProcess(s);
  ASSERT_TRUE(observer.ok()) << observer.status().text();
  // Without this the read below would never see the end of the output, since this process would
  // still hold a write end.
  ASSERT_TRUE(pipe.write.Close().ok());
  // Created only after the observer has been started, to release the grandchild while somebody
  // else is there to wait for it.
  std::ofstream(host_.HostPath(flag)) << "go";
  EXPECT_EQ(pipe.read.ReadAll().value(), "exit 42\n");
  EXPECT_EQ(GetExitCodeProcess(*h).value(), 42u);
}

// The process id is remembered, and asked again in a forked child.
TEST_F(ProcessTest, ForkedChildKnowsItsOwnProcessId) {
  // This first call makes the parent remember its id. The child made by fork inherits that memory
  // and must still answer with its own id.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once: a normal return would run the fixture's teardown and the remaining tests
  // a second time in the child.
  if (child == 0) _exit(GetCurrentProcessId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
}

TEST_F(ProcessTest, ReusedProcessIdIsToldApartByCreationTime) {
  Run first = RunChild({"exit", "5"});
  ASSERT_EQ(first.exit_code, 5u);
  auto records = emulated::ListRecords().value();
  // With a single record in the table, its pid is surely that of the child that has just ended.
  ASSERT_EQ(records.size(), 1u);
  const uint32_t target = records[0].pid;
  // Opened while the id is still free, so this handle belongs to the ended process and is compared
  // with the new one later.
  auto old = OpenProcess(kProcessQueryLimitedInformation | kSynchronize, target);
  ASSERT_TRUE(old.ok()) << old.status().text();
  FileTime old_created = GetProcessTimes(*old).value().creation_time;
  // Give the ended child's id to a new process. Choosing the id at creation
  // leaves the pid counter alone, so tests running beside this one keep theirs.
  pid_t chosen = static_cast<pid_t>(target);
  // clone3 lets the caller choose the id through set_tid, an array with one entry per pid
  // namespace, here just one. The kernel refuses this without the needed privilege or when the id
  // is taken. SIGCHLD as exit signal lets the plain waitpid below reap the child.
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&chosen);
  args.set_tid_size = 1;
  long reuser = syscall(SYS_clone3, &args, sizeof args);
  // The raw call returns 0 in the new process, as fork does. It only has to exist under the chosen
  // id until it is killed; _exit keeps it out of the test code should pause ever return.
  if (reuser == 0) {
    pause();
    _exit(0);
  }
  if (reuser < 0) GTEST_SKIP() << "cannot choose process ids here (errno " << errno << ")";
  ASSERT_EQ(reuser, chosen);
  auto now = OpenProcess(kProcessQueryLimitedInformation | kSynchronize, target);
  ASSERT_TRUE(now.ok()) << now.status().text();
  // The same number now gives another creation time, and the wait after it reports a running
  // process.
  EXPECT_NE(GetProcessTimes(*now).value().creation_time, old_created);
  EXPECT_EQ(WaitForSingleObject(*now, 0).value(), wait::kTimeout);
  // The old handle still names the ended process.
  EXPECT_EQ(GetExitCodeProcess(*old).value(), 5u);
  EXPECT_EQ(WaitForSingleObject(*old, 0).value(), wait::kObject0);
  EXPECT_EQ(GetProcessCommandLine(*old).value(), std::string(kChild) + " exit 5");
  kill(static_cast<pid_t>(reuser), SIGKILL);
  waitpid(static_cast<pid_t>(reuser), nullptr, 0);
}

TEST_F(ProcessTest, PowerLossKillsEveryHostProcessAtOnce) {
  // Stands for data on disk, which has to survive when the processes do not.
  std::ofstream(host_.HostPath(R"(C:\Work\kept.txt)")) << "disk";
  // Four kinds of process are gathered: a plain child, one in its own process group, a detached
  // one whose creator has ended, and one started with a token but without a record. Each must be
  // found in its own way.
  auto a = StartSleeper();
  auto b = StartSleeper(kCreateNewProcessGroup);
  Run creator = RunChild({"spawn", kChild, BuildCommandLine({kChild, "hold", "1", R"(C:\never)"}).value()});
  uint32_t detached = static_cast<uint32_t>(std::stoul(creator.out));
  // A process the host tool started holds only a token entry.
  auto tool_started = emulated::SpawnWithToken({host_.HostPath(kChild), "hold", "1", R"(C:\never)"},
                                               emulated::ConsoleToken().value());
  ASSERT_TRUE(tool_started.ok()) << tool_started.status().text();
  std::vector<uint32_t> pids = {a.first.process_id, b.first.process_id, detached,
                                static_cast<uint32_t>(*tool_started)};

  auto killed = emulated::KillAllHostProcesses();
  ASSERT_TRUE(killed.ok()) << killed.status().text();
  for (uint32_t pid : pids) {
    EXPECT_NE(std::find(killed->begin(), killed->end(), pid), killed->end()) << pid;
    // LiveIdentity also refuses a zombie. That matters for the tool-started process, which has
    // been killed but is not reaped until the waitpid further down.
    auto st = emulated::LiveIdentity(pid);
    EXPECT_FALSE(st.ok()) << pid << " still runs";
  }
  EXPECT_EQ(kill(getpid(), 0), 0);
  waitpid(*tool_started, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(host_.HostPath(R"(C:\Work\kept.txt)")));
  // The process table went with the power.
  EXPECT_TRUE(emulated::ListRecords().value().empty());
  // An ended process can normally still be opened through its record; with the table emptied, the
  // id means nothing any more.
  EXPECT_TRUE(IsWin32(OpenProcess(kSynchronize, detached).status(), win32::kInvalidParameter));
}


// ---------------------------------------------------------------------------
// Windows and console events.

// Reads one line from a child's output.
std::string ReadLine(PipeEnd& p) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    // One byte at a time, so that nothing after the newline is taken from the pipe and the next
    // call starts at the next line.
    auto part = p.Read(1);
    if (!part.ok() || part->empty()) break;
    line += *part;
  }
  if (!line.empty()) line.pop_back();
  return line;
}

// Adds children that are still running when the helper returns, with their output open for
// reading.
class WindowConsoleTest : public ProcessTest {
 protected:
  struct Started {
    ProcessInformation info;
    PipeEnd out;
  };
  // Unlike RunChild, returns as soon as the child is started. Callers read its first line before
  // they act on it.
  Started Start(const std::vector<std::string>& args, uint32_t flags = 0) {
    std::vector<std::string> full = {kChild};
    full.insert(full.end(), args.begin(), args.end());
    auto pipe = CreatePipe().value();
    ProcessStartup s;
    s.command_line = BuildCommandLine(full).value();
    s.std_output = StdHandle::Of(pipe.write);
    s.creation_flags = flags;
    auto p = CreateProcess(s);
    EXPECT_TRUE(p.ok()) << p.status().text();
    return {std::move(p).value(), std::move(pipe.read)};
  }
  static std::vector<Hwnd> WindowsOf(uint32_t pid) {
    std::vector<Hwnd> out;
    EXPECT_TRUE(EnumWindows([&](Hwnd h) {
                  // The enumeration covers the windows of the whole host. A window may vanish
                  // before its owner is asked for, in which case it is skipped; returning true
                  // keeps the enumeration going.
                  auto owner = GetWindowThreadProcessId(h);
                  if (owner.ok() && *owner == pid) out.push_back(h);
                  return true;
                }).ok());
    return out;
  }
};

TEST_F(WindowConsoleTest, CloseRequestReachesTheWindowOwner) {
  Started viewer = Start({"window", "Viewer"});
  Started other = Start({"window", "Other"});
  // The helper prints its window handle, so this read also waits until the window exists. Looking
  // for it earlier could find nothing.
  Hwnd hwnd = std::stoull(ReadLine(viewer.out));
  ASSERT_NE(std::stoull(ReadLine(other.out)), 0u);
  EXPECT_EQ(WindowsOf(viewer.info.process_id), std::vector<Hwnd>{hwnd});
  EXPECT_EQ(GetWindowText(hwnd).value(), "Viewer");

  // A sender of lower integrity may not post to it.
  auto user = emulated::LocalUserToken(host_.operator_name(), false);
  ASSERT_TRUE(user.ok());
  ImpersonateToken(*user);
  // The status is kept and checked after RevertToSelf, so that no assertion runs under the other
  // identity.
  Status low = PostMessage(hwnd, kWmClose, 0, 0);
  RevertToSelf();
  EXPECT_TRUE(IsWin32(low, win32::kAccessDenied)) << low.text();

  // Close the viewer's windows, as a graceful close of a renderer does.
  for (Hwnd h : WindowsOf(viewer.info.process_id)) ASSERT_TRUE(PostMessage(h, kWmClose, 0, 0).ok());
  ASSERT_EQ(WaitForSingleObject(viewer.info.process, wait::kInfinite).value(), wait::kObject0);
  // Nothing in this test asks for 7, so the code shows that the viewer ended by itself after the
  // request and was not killed.
  EXPECT_EQ(GetExitCodeProcess(viewer.info.process).value(), 7u);
  EXPECT_TRUE(IsWin32(PostMessage(hwnd, kWmClose, 0, 0), win32::kInvalidWindowHandle));
  EXPECT_TRUE(IsWin32(GetWindowThreadProcessId(hwnd).status(), win32::kInvalidWindowHandle));
  // The second window was there all along and shows that the request reached only the one owner.
  EXPECT_EQ(GetExitCodeProcess(other.info.process).value(), kStillActive);

  // A window whose owner died without destroying it is gone as well.
  ASSERT_TRUE(TerminateProcess(other.info.process, 1).ok());
  ASSERT_EQ(WaitForSingleObject(other.info.process, wait::kInfinite).value(), wait::kObject0);
  EXPECT_TRUE(WindowsOf(other.info.process_id).empty());
}

TEST_F(WindowConsoleTest, ConsoleEventsCancelTheChildsContext) {
  for (uint32_t event : {kCtrlCEvent, kCtrlBreakEvent, kCtrlCloseEvent, kCtrlLogoffEvent, kCtrlShutdownEvent}) {
    // A new child for each event, since handling one ends it with code 5. Its own process group,
    // addressed by its pid, keeps the event away from the test program.
    Started c = Start({"console"}, kCreateNewProcessGroup);
    // Waits for the child to say it is ready; an event sent earlier could meet a process that has
    // no handler yet and end it.
    ASSERT_EQ(ReadLine(c.out), "ready");
    ASSERT_TRUE(GenerateConsoleCtrlEvent(event, c.info.process_id).ok());
    EXPECT_EQ(ReadLine(c.out), "event " + std::to_string(event));
    ASSERT_EQ(WaitForSingleObject(c.info.process, wait::kInfinite).value(), wait::kObject0);
    EXPECT_EQ(GetExitCodeProcess(c.info.process).value(), 5u) << event;
  }
  // Without a handler the event ends the process as Windows' default does.
  auto [sleeper, stdin_w] = StartSleeper(kCreateNewProcessGroup);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(kCtrlCEvent, sleeper.process_id).ok());
  ASSERT_EQ(WaitForSingleObject(sleeper.process, wait::kInfinite).value(), wait::kObject0);
  EXPECT_EQ(GetExitCodeProcess(sleeper.process).value(), kStatusControlCExit);

  // The number 3 is none of the five events used above.
  EXPECT_TRUE(IsWin32(GenerateConsoleCtrlEvent(3, 0), win32::kInvalidParameter));
  // The sleeper has ended, so its process group can no longer be addressed.
  EXPECT_TRUE(IsWin32(GenerateConsoleCtrlEvent(kCtrlBreakEvent, sleeper.process_id), win32::kInvalidParameter));
}

TEST_F(WindowConsoleTest, HandlersRunLastAddedFirstUntilOneHandlesIt) {
  Started c = Start({"handlers"}, kCreateNewProcessGroup);
  ASSERT_EQ(ReadLine(c.out), "ready");
  ASSERT_TRUE(GenerateConsoleCtrlEvent(kCtrlCEvent, c.info.process_id).ok());
  // The handler added last runs first and passes the event on, so the other one sees it too. The 0
  // in both lines is the number of the Ctrl+C event.
  EXPECT_EQ(ReadLine(c.out), "second 0");
  EXPECT_EQ(ReadLine(c.out), "first 0");
  // This line also orders the test: once it has been read the handlers are gone, and the second
  // event meets the default action.
  EXPECT_EQ(ReadLine(c.out), "removed 87");
  // With every handler removed the next event ends the process.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(kCtrlCEvent, c.info.process_id).ok());
  ASSERT_EQ(WaitForSingleObject(c.info.process, wait::kInfinite).value(), wait::kObject0);
  EXPECT_EQ(GetExitCodeProcess(c.info.process).value(), kStatusControlCExit);
}

TEST_F(WindowConsoleTest, ConsoleProcessList) {
  // The two sleepers differ only in the creation flag, so the flag alone explains why one is
  // listed and the other is not.
  auto [attached, stdin_a] = StartSleeper();
  auto [detached, stdin_d] = StartSleeper(kDetachedProcess);
  auto list = GetConsoleProcessList();
  ASSERT_TRUE(list.ok()) << list.status().text();
  auto has = [&](uint32_t pid) { return std::find(list->begin(), list->end(), pid) != list->end(); };
  EXPECT_TRUE(has(GetCurrentProcessId()));
  EXPECT_TRUE(has(attached.process_id));
  EXPECT_FALSE(has(detached.process_id));

  // A child sees the same console; after FreeConsole it has none.
  Run listed = RunChild({"consolelist"});
  // The child's list must contain the id of its creator, which shows that both are on one console.
  EXPECT_NE(listed.out.find(std::to_string(GetCurrentProcessId()) + "\n"), std::string::npos) << listed.out;
  Run freed = RunChild({"consolelist", "free"});
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. Error 6 is the Windows code for an invalid handle.
  EXPECT_EQ(freed.out.rfind("err 6 ", 0), 0u) << freed.out;
}

}  // namespace
}  // namespace pexo::win
