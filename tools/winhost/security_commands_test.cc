// The host tool's security commands, run as a developer runs them.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/winhost/tool_run.h"

namespace {

// The first line of `whoami` output: "user <SID> <name>".
std::string UserLine(const std::string& out) { return out.substr(0, out.find('\n')); }

// Gives each test a fresh host in its own temporary directory, with Tecnico as operator. The tests
// change the host only through the tool's command line, so each RunTool call is a new process, and
// what one command sets must be kept in the host for the next to see.
class WinhostSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pexo-winhost-sec.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/host";
    ASSERT_EQ(RunTool("create " + root_ + " --operator Tecnico").status, 0);
    // Kept as a plain path so that a test can have the tool run itself as the child of run-as.
    tool_ = PEXO_WINHOST_TOOL;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, root_, tool_;
};

TEST_F(WinhostSecurity, RunAsGivesTheChildAndItsDescendantsTheToken) {
  // The console user is the operator, elevated.
  ToolRun self = RunTool("whoami " + root_);
  EXPECT_NE(UserLine(self.out).find("\\Tecnico"), std::string::npos) << self.out;
  EXPECT_NE(self.out.find("elevated 1 elevation-type 2"), std::string::npos) << self.out;

  const std::string whoami = tool_ + " whoami " + root_;
  struct Case {
    std::string identity;
    std::string command;  // run under the identity
    std::string want;     // in the first line
  };
  const Case cases[] = {
      {"system", whoami, "user S-1-5-18 NT AUTHORITY\\SYSTEM"},
      // A grandchild started without naming a token inherits it.
      {"system", "/bin/sh -c '" + whoami + "'", "user S-1-5-18 "},
      // An exact, empty environment does not lose it.
      {"system", "/usr/bin/env -i " + whoami, "user S-1-5-18 "},
      {"localservice", whoami, "user S-1-5-19 NT AUTHORITY\\LOCAL SERVICE"},
      {"service:TrustedInstaller", whoami,
       "user S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464 NT SERVICE\\TrustedInstaller"},
      {"filtered", whoami, "\\Tecnico"},
  };
  for (const auto& c : cases) {
    ToolRun r = RunTool("run-as " + root_ + " " + c.identity + " -- " + c.command);
    ASSERT_EQ(r.status, 0) << c.identity << " " << c.command;
    // Only the first line counts: a SID found further down, in a group line, would not show who
    // the user is.
    EXPECT_NE(UserLine(r.out).find(c.want), std::string::npos) << c.identity << ": " << r.out;
  }
  // The filtered token keeps the Administrators group but marks it deny-only, while the plain user
  // token below does not list it at all.
  ToolRun filtered = RunTool("run-as " + root_ + " filtered " + whoami);
  EXPECT_NE(filtered.out.find("elevated 0 elevation-type 3"), std::string::npos) << filtered.out;
  EXPECT_NE(filtered.out.find("group S-1-5-32-544 deny-only"), std::string::npos) << filtered.out;
  ToolRun plain = RunTool("run-as " + root_ + " user " + whoami);
  EXPECT_EQ(plain.out.find("S-1-5-32-544"), std::string::npos) << plain.out;
  // The child's exit status comes back.
  EXPECT_EQ(RunTool("run-as " + root_ + " system /bin/sh -c 'exit 7'").status, 7);
  // /bin/true would exit with 0, so the 1 comes from the tool refusing the identity.
  EXPECT_EQ(RunTool("run-as " + root_ + " nobody /bin/true").status, 1);
}

TEST_F(WinhostSecurity, ShowsAndSetsDescriptorsAndAccounts) {
  ASSERT_EQ(RunTool("run " + root_ + " -- /bin/mkdir '" + root_ + "/drives/C/ProgramData/Pexo'").status, 0);
  EXPECT_EQ(RunTool("sd " + root_ + " set 'C:\\ProgramData\\Pexo' 'O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'").status, 0);
  ToolRun shown = RunTool("sd " + root_ + " show 'C:\\ProgramData\\Pexo'");
  EXPECT_EQ(shown.status, 0);
  // The output has G:SY and the AI flag, neither of which was in the text given to set.
  EXPECT_EQ(shown.out, "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)\n");
  // XX names no access right, so the whole text is refused.
  EXPECT_NE(RunTool("sd " + root_ + " set 'C:\\ProgramData\\Pexo' 'D:(A;;XX;;;SY)'").status, 0);
  EXPECT_NE(RunTool("sd " + root_ + " show 'C:\\Missing'").status, 0);

  ToolRun added = RunTool("account " + root_ + " add-service PexoRozorizBackend");
  EXPECT_EQ(added.status, 0);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(added.out.rfind("S-1-5-80-", 0), 0u);
  ToolRun user = RunTool("account " + root_ + " add-user Visitor");
  EXPECT_EQ(user.status, 0);
  ToolRun list = RunTool("account " + root_ + " list");
  EXPECT_NE(list.out.find("Visitor"), std::string::npos);
  EXPECT_NE(list.out.find("NT SERVICE\\PexoRozorizBackend"), std::string::npos);
  ToolRun visitor = RunTool("run-as " + root_ + " user:Visitor " + tool_ + " whoami " + root_);
  EXPECT_NE(UserLine(visitor.out).find("\\Visitor"), std::string::npos) << visitor.out;

  // Changes the identity that a later whoami without run-as gets: the operator before, SYSTEM from
  // here on.
  EXPECT_EQ(RunTool("console " + root_ + " system").status, 0);
  EXPECT_NE(UserLine(RunTool("whoami " + root_).out).find("S-1-5-18"), std::string::npos);
  EXPECT_EQ(RunTool("console " + root_ + " sometimes").status, 1);
}

}  // namespace
