// The host tool as a developer runs it.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun Tool(const std::string& args) {
  std::string cmd = std::string(PEXO_WINHOST_TOOL) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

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
  ToolRun created = Tool("create " + root_ + " --operator Tecnico");
  ASSERT_EQ(created.status, 0);
  EXPECT_EQ(created.out, root_ + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/drives/C/Users/Tecnico/AppData/Local"));

  ToolRun env = Tool("run " + root_ + " -- /bin/sh -c 'echo \"$PEXO_WINHOST_ROOT\"; exit 3'");
  EXPECT_EQ(env.status, 3);
  EXPECT_EQ(env.out, root_ + "\n");

  ToolRun path = Tool("path " + root_ + " 'c:\\program files'");
  EXPECT_EQ(path.status, 0);
  EXPECT_EQ(path.out, root_ + "/drives/C/Program Files\n");

  EXPECT_EQ(Tool("free-space " + root_ + " C 4096").status, 0);
  EXPECT_NE(Tool("info " + root_).out.find("free C 4096"), std::string::npos);
}

TEST_F(WinhostTool, RefusesWhatItCannotDo) {
  EXPECT_EQ(Tool("create " + dir_).status, 0);   // an empty directory may become a host
  EXPECT_EQ(Tool("create " + dir_).status, 1);   // a second time it is not empty
  EXPECT_EQ(Tool("run " + root_ + " -- /bin/true").status, 1);  // no host there
  EXPECT_EQ(Tool("path " + dir_ + " C:\\missing").status, 1);
  EXPECT_EQ(Tool("free-space " + dir_ + " C lots").status, 2);
  EXPECT_EQ(Tool("no-such-command").status, 2);
  EXPECT_NE(Tool("help").out.find("create <root>"), std::string::npos);
}

}  // namespace
