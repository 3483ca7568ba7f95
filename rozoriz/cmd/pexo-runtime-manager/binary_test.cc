// The real executable as a child process: exit status and both streams.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config.h"

namespace pexo::cli {
namespace {

struct Child {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Executable() {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/pexo-runtime-manager.exe";
}

// Runs the executable with `args` and `input` on standard input.
Child RunChild(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::string exe = Executable();
  std::vector<char*> argv;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  close(in[1]);
  Child c;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

// Every run first asks the host whether it is a service, so each child runs
// on a host.
TEST(BinaryTest, VersionAndUsage) {
  win::testing::TempHost host;
  Child c = RunChild({"version", "extra"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "Pexo Rozoriz Manager 0.47.30\n");
  EXPECT_EQ(c.err, "");

  c = RunChild({});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"commands: version, "
            "inspect-initial-windows, install-managed-linux, install-managed-windows, install-signed-windows, "
            "repair-recovery-windows, device-request-windows, software-task-status-windows, install-linux, verify, "
            "stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, stop, activate, rollback, "
            "recover, backup-prune\"}}\n");
}

TEST(BinaryTest, OptionDiagnosticThenUsageThenErrorDocument) {
  win::testing::TempHost host;
  Child c = RunChild({"software-request", "--request"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "flag needs an argument: -request\n"
            "Usage of software-request:\n"
            "  -confirm\n    \tRun only a signed Manager software operation\n"
            "  -request string\n    \tOwner-only scoped software request\n"
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\","
            "\"message\":\"flag needs an argument: -request\"}}\n");
}

TEST(BinaryTest, StatusOfAnEnrollmentOnTheEmulatedHost) {
  win::testing::TempHost host;  // exported to the child
  manager::Config c;
  c.formatVersion = 1;
  c.mode = "development";
  c.projectId = "plant-1";
  c.profileId = "line-a";
  c.stateRoot = "C:\\ProgramData\\Pexo\\state";
  c.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  c.inbox = "C:\\ProgramData\\Pexo\\inbox";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"company",
                    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAyBdy/LfGLiiiwBCCnwgcihyXvKqYV6aLHvf9nnRVuHA=\n"
                    "-----END PUBLIC KEY-----\n"}};
  c.backendProtocols = {"1"};
  c.backupDays = 7;
  std::string text = *json::EncodeIndented(c);
  auto f = win::CreateFile("C:\\ProgramData\\enrollment.json", win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
  ASSERT_TRUE(f->Close().ok());

  // The enrollment loads; no daemon listens; the offline status reads the
  // journal, which is absent: inactive.
  Child child = RunChild({"status", "--config", "C:\\ProgramData\\enrollment.json"});
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out.rfind("{\"implementation\":\"go\",\"journal\":{\"formatVersion\":1,", 0), 0u) << child.out;
  EXPECT_NE(child.out.find("\"phase\":\"inactive\""), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("},\"managerVersion\":\"0.47.30\",\"productionReady\":false,\"profileId\":\"line-a\","
                           "\"projectId\":\"plant-1\"}\n"),
            std::string::npos)
      << child.out;

  child = RunChild({"start", "--config", "C:\\ProgramData\\enrollment.json"});
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err,
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"Manager service not running; "
            "start the enrolled service first\"}}\n");
}

}  // namespace
}  // namespace pexo::cli
