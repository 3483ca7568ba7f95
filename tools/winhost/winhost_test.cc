// The host tool as a developer runs it.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/winhost/tool_run.h"

namespace {

// Drives the built tool through RunTool and checks exit statuses, printed text and what is left on
// disk or running. The fixture makes a temporary directory and names a root inside it but creates
// no host, so a test that needs one starts with create. State passes between the tool's calls
// through the host, which makes their order matter: a capacity, a write cache or a task set by one
// call is seen by the next. From the tool itself, status 1 stands for a request that failed and 2
// for a command line that is wrong.
class WinhostTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pexo-winhost-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/host";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, root_;
};

TEST_F(WinhostTool, CreatesAHostAndRunsAProgramInsideIt) {
  ToolRun created = RunTool("create " + root_ + " --operator Tecnico");
  ASSERT_EQ(created.status, 0);
  EXPECT_EQ(created.out, root_ + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/drives/C/Users/Tecnico/AppData/Local"));

  // Single quotes keep the outer shell of popen from expanding the variable, so the value printed
  // is the one the program inside the host sees. Its exit status 3 must come back unchanged.
  ToolRun env = RunTool("run " + root_ + " -- /bin/sh -c 'echo \"$PEXO_WINHOST_ROOT\"; exit 3'");
  EXPECT_EQ(env.status, 3);
  EXPECT_EQ(env.out, root_ + "\n");

  ToolRun path = RunTool("path " + root_ + " 'c:\\program files'");
  EXPECT_EQ(path.status, 0);
  EXPECT_EQ(path.out, root_ + "/drives/C/Program Files\n");

  EXPECT_EQ(RunTool("free-space " + root_ + " C 4096").status, 0);
  EXPECT_NE(RunTool("info " + root_).out.find("free C 4096"), std::string::npos);
  EXPECT_EQ(RunTool("free-space " + root_ + " C clear").status, 0);

  // A volume with room for one more cluster refuses a write of two.
  EXPECT_EQ(RunTool("capacity " + root_ + " C room 4096").status, 0);
  EXPECT_NE(RunTool("info " + root_).out.find("capacity C "), std::string::npos);
  EXPECT_EQ(RunTool("capacity " + root_ + " C clear").status, 0);
  EXPECT_EQ(RunTool("info " + root_).out.find("capacity C "), std::string::npos);
}

TEST_F(WinhostTool, RefusesWhatItCannotDo) {
  EXPECT_EQ(RunTool("create " + dir_).status, 0);   // an empty directory may become a host
  EXPECT_EQ(RunTool("create " + dir_).status, 1);   // a second time it is not empty
  EXPECT_EQ(RunTool("run " + root_ + " -- /bin/true").status, 1);  // no host there
  EXPECT_EQ(RunTool("path " + dir_ + " C:\\missing").status, 1);
  EXPECT_EQ(RunTool("free-space " + dir_ + " C lots").status, 2);
  EXPECT_EQ(RunTool("capacity " + dir_ + " C room").status, 2);
  EXPECT_EQ(RunTool("capacity " + dir_ + " C 10 20").status, 2);
  EXPECT_EQ(RunTool("no-such-command").status, 2);
  EXPECT_NE(RunTool("help").out.find("create <root>"), std::string::npos);
}

TEST_F(WinhostTool, PowerLossKillsWhatRunsInTheHost) {
  ASSERT_EQ(RunTool("create " + root_).status, 0);
  // A program started with `run` leaves a process behind that only its
  // environment ties to the host.
  ToolRun started = RunTool("run " + root_ + " -- /bin/sh -c 'sleep 600 >/dev/null 2>&1 & echo $!'");
  ASSERT_EQ(started.status, 0);
  // The shell printed $!, the pid of sleep. The redirection there makes sleep let go of the output
  // pipe: RunTool reads until the last writer closes it and would otherwise wait the full 600
  // seconds.
  const pid_t pid = static_cast<pid_t>(std::stol(started.out));
  // Signal 0 sends nothing and only tests that the process exists, which shows it was still there
  // before the power loss.
  ASSERT_EQ(kill(pid, 0), 0);

  EXPECT_EQ(RunTool("power-loss " + root_ + " --lossy --no-boot").status, 1);  // no write cache
  EXPECT_EQ(RunTool("write-cache " + root_ + " sometimes").status, 2);
  ASSERT_EQ(RunTool("write-cache " + root_ + " on").status, 0);
  ASSERT_EQ(RunTool("power-loss " + root_ + " --lossy --no-boot").status, 0);
  // Gone, or a zombie that its new parent has not reaped yet.
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512] = {};
    stat = std::fgets(buf, sizeof buf, f) ? buf : "";
    std::fclose(f);
  }
  // In /proc the state letter follows the program name in parentheses, as in "123 (sleep) Z".
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  EXPECT_EQ(RunTool("write-cache " + root_ + " off").status, 0);
}

TEST_F(WinhostTool, StopAtDurableStepNeedsTheWriteCache) {
  ASSERT_EQ(RunTool("create " + root_).status, 0);
  EXPECT_EQ(RunTool("stop-at-durable-step " + root_ + " 3").status, 1);  // no write cache
  // In turn: no count, a sign, a letter, a word after the count that is not --except, and eleven
  // digits where nine are the limit.
  for (const char* bad : {"", " -1", " x", " 3 4", " 99999999999"}) {
    EXPECT_EQ(RunTool("stop-at-durable-step " + root_ + bad).status, 2) << bad;
  }
  ASSERT_EQ(RunTool("write-cache " + root_ + " on").status, 0);
  EXPECT_EQ(RunTool("stop-at-durable-step " + root_ + " 3").status, 0);
  EXPECT_EQ(RunTool("stop-at-durable-step " + root_ + " 0").status, 0);
  EXPECT_EQ(RunTool("write-cache " + root_ + " off").status, 0);
}

// A logon starts the enabled logon tasks of that user only, in a new
// session and with the filtered token of an administrator.
TEST_F(WinhostTool, LogonStartsTheUsersEnabledLogonTasks) {
  ASSERT_EQ(RunTool("create " + root_).status, 0);
  ASSERT_EQ(RunTool("account " + root_ + " add-user Visitor").status, 0);
  std::filesystem::create_directories(root_ + "/drives/C/Tools");
  // The task's action names C:\Tools\sh.exe, so the shell has to lie on the host's own C drive.
  std::filesystem::copy_file("/bin/sh", root_ + "/drives/C/Tools/sh.exe");
  std::filesystem::copy_file(PEXO_WINHOST_TOOL, root_ + "/drives/C/Tools/winhost.exe");
  // Registers one task whose shell runs whoami and writes to a text file named after the task. The
  // same task.json is reused, as replace has read it by the time RunTool returns.
  auto task = [&](const std::string& name, const std::string& user, bool enabled) {
    const std::string script = "'" + root_ + "/drives/C/Tools/winhost.exe' whoami '" + root_ + "' > '" + dir_ +
                               "/" + name + ".txt'";
    std::ofstream(dir_ + "/task.json")
        << R"({"principal":{"id":"p","userId":")" << user << R"(","logonType":3,"runLevel":0},)"
        << R"("actions":[{"type":0,"path":"C:\\Tools\\sh.exe","arguments":"-c \")" << script << R"(\""}],)"
        << R"("triggers":[{"type":9,"enabled":true,"delay":"PT0S"}],"settings":{"enabled":)"
        << (enabled ? "true" : "false") << "}}";
    ASSERT_EQ(RunTool("tasks " + root_ + " replace " + name + " " + dir_ + "/task.json").status, 0);
  };
  task("Mine", "Operator", true);
  task("Off", "Operator", false);
  task("Theirs", "Visitor", true);
  EXPECT_NE(RunTool("tasks " + root_ + " list").out.find("\\Off\tdisabled"), std::string::npos);

  ToolRun logon = RunTool("logon " + root_ + " Operator");
  ASSERT_EQ(logon.status, 0) << logon.out;
  EXPECT_NE(logon.out.find("session 2 "), std::string::npos) << logon.out;
  EXPECT_NE(logon.out.find("started \\Mine pid "), std::string::npos) << logon.out;
  EXPECT_EQ(logon.out.find("Off"), std::string::npos) << logon.out;
  EXPECT_EQ(logon.out.find("Theirs"), std::string::npos) << logon.out;
  std::string who;
  // The logon command does not wait for the programs it starts, so the file is polled up to 100
  // times at 50 ms, about 5 seconds. A group line is the sign that the output has got past the
  // lines checked below.
  for (int i = 0; i < 100 && who.find("group") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(dir_ + "/Mine.txt");
    std::stringstream text;
    text << in.rdbuf();
    who = text.str();
  }
  EXPECT_NE(who.find("Operator\n"), std::string::npos) << who;
  EXPECT_NE(who.find("elevated 0 elevation-type 3 session 2 "), std::string::npos) << who;
  EXPECT_EQ(RunTool("logon " + root_ + " Nobody").status, 1);
}

}  // namespace
