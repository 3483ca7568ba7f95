// The real executable as a child process: exit status and both streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/cmd/pexo-runtime-manager/testing_support.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/testing/run_executable.h"

namespace pexo::cli {
namespace {

using Child = manager::testing::ChildRun;

std::string Executable() {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/pexo-runtime-manager.exe";
}

// Runs the executable with `args` and `input` on standard input.
Child RunChild(const std::vector<std::string>& args, const std::string& input = "") {
  return manager::testing::RunExecutable(Executable(), args, input);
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

// The storage self-test runs in the child's own temporary directory and
// prints its report; arguments are refused.
TEST(BinaryTest, StorageCheckPrintsItsReport) {
  win::testing::TempHost host;
  Child c = RunChild({"storage-check"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("\"scope\":\"current-user-temporary-filesystem\""), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"hard-linked-state-rejected\":true"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"productionQualified\":false"), std::string::npos) << c.out;

  c = RunChild({"storage-check", "C:\\x"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("storage-check accepts no paths, credentials or service arguments"), std::string::npos);
}

TEST(BinaryTest, StatusOfAnEnrollmentOnTheEmulatedHost) {
  win::testing::TempHost host;  // exported to the child
  manager::Config c = testing::SampleEnrollment("development", 7);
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
