// The host tool's service commands, run as a developer runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform/emulated/boot.h"
#include "core/platform/testing/temp_host.h"
#include "tools/winhost/tool_run.h"

namespace pexo::win {
namespace {

// Returns the value after " key=" up to the next space, or to the end of the line when no space
// follows. For "Manual state=stopped pid=0 start=demand" and key "pid", the match is at 20, the
// value starts at 20 + 3 + 2 = 25 and "0" comes back. The leading space keeps a key from matching
// the tail of a longer one. A missing key gives "".
std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Polls the query until the state shows (bounded; not a timing claim).
std::string WaitState(const std::string& root, const std::string& name, const std::string& state) {
  ToolRun q;
  for (int i = 0; i < 500; i++) {
    q = RunTool("service " + root + " query " + name);
    if (Field(q.out, "state") == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 500 tries, about 10 seconds of sleeping, the last output is returned even if the state
  // never showed, so callers check the state themselves.
  return q.out;
}

TEST(ScmTool, CreateBootQueryStopPowerLossAndDelete) {
  testing::TempHost host;
  const std::string root = host.root();
  const std::string dir = host.HostPath("C:\\Program Files\\Probe");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(PEXO_SCM_PROBE, dir + "/probe.exe");
  // The double quotes hold the executable path together across the space in "Program Files"; the
  // single quotes hold the path and its log= argument together as one command line.
  const std::string cmd = "'\"C:\\Program Files\\Probe\\probe.exe\" log=" + root + "/probe.log'";

  EXPECT_EQ(RunTool("service " + root + " create Auto " + cmd + " --start auto").status, 0);
  EXPECT_EQ(RunTool("service " + root + " create Manual " + cmd).status, 0);
  EXPECT_EQ(RunTool("service " + root + " create Auto " + cmd).status, 1);  // exists
  // The exact match also proves that Manual, created without --start auto, is not started at boot.
  EXPECT_EQ(RunTool("boot " + root).out, "started Auto\n");

  std::string running = WaitState(root, "Auto", "running");
  EXPECT_EQ(Field(running, "state"), "running") << running;
  const std::string pid = Field(running, "pid");
  EXPECT_NE(pid, "0");
  ToolRun all = RunTool("service " + root + " query");
  EXPECT_NE(all.out.find("Manual state=stopped pid=0 start=demand"), std::string::npos) << all.out;

  // Power loss: killed at once, then booted again as a new process.
  EXPECT_EQ(RunTool("power-loss " + root).out, "started Auto\n");
  running = WaitState(root, "Auto", "running");
  EXPECT_NE(Field(running, "pid"), pid);

  EXPECT_EQ(RunTool("service " + root + " stop Auto").status, 0);
  EXPECT_EQ(Field(WaitState(root, "Auto", "stopped"), "state"), "stopped");
  // Nothing waits between the two starts, so the second must be refused even if the service is
  // still coming up.
  EXPECT_EQ(RunTool("service " + root + " start Manual").status, 0);
  EXPECT_EQ(RunTool("service " + root + " start Manual").status, 1);  // already running
  EXPECT_EQ(RunTool("reboot " + root + " --no-boot").status, 0);
  EXPECT_EQ(Field(RunTool("service " + root + " query Manual").out, "state"), "stopped");

  EXPECT_EQ(RunTool("service " + root + " delete Manual").status, 0);
  EXPECT_EQ(RunTool("service " + root + " query Manual").status, 1);
  // An unknown verb exits with 2, unlike the 1 of a known command that fails.
  EXPECT_EQ(RunTool("service " + root + " frobnicate Auto").status, 2);
  emulated::ShutdownOptions loss;
  loss.power_loss = true;
  EXPECT_TRUE(emulated::ShutdownHost(loss).ok());
}

}  // namespace
}  // namespace pexo::win
