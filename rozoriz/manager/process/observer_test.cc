// The observer on processes it did not start: a stand-in backend started by
// another process, watched by id until it ends.
#include "rozoriz/manager/process/observer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/uuid.h"
#include "core/platform/emulated/power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

using testing::InstallStandInRelease;
using testing::StandIn;

// Starts a stand-in from a separate process that ends at once; returns the
// owner record of that start.
Result<ProcessRecord> StartFromAnotherProcess(const config::Config& config, const format::Release& release,
                                              const std::string& faults) {
  int fds[2];
  if (pipe(fds) != 0) return Error("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto* standIn = new StandIn(config, release, faults);  // left running on purpose
    std::string text = standIn->started() ? json::EncodeCompact(standIn->record()).value() : std::string();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return decodeProcessRecord(text);
}

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override { release_ = InstallStandInRelease(config_, "b1-0000000000000001", "b1"); }
  // A stand-in of another process is nobody's to stop when a check fails.
  void TearDown() override { (void)win::emulated::KillAllHostProcesses(); }
  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
  format::Release release_;
};

TEST_F(ObserverTest, MissingProcessFailsAtOnceWithTheOpenError) {
  Result<std::unique_ptr<ProcessObserver>> o = observeProcess(0x3FFFFFF0);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(IsWin32(o.status(), win32::kInvalidParameter)) << o.status().text();
}

TEST_F(ObserverTest, ReportsTheTrueExitCodeOfABackendItDidNotStart) {
  for (uint32_t want : {0u, 1u, 7u}) {
    SCOPED_TRACE(want);
    const std::string faults = want == 0 ? "" : R"({"actions":{"shutdown":{"exitCode":)" + std::to_string(want) + "}}}";
    Result<ProcessRecord> record = StartFromAnotherProcess(config_, release_, faults);
    ASSERT_TRUE(record.ok()) << record.status().text();

    Result<std::unique_ptr<ProcessObserver>> o = observeProcess(static_cast<uint32_t>(record->processId));
    ASSERT_TRUE(o.ok()) << o.status().text();
    ProcessObserver& observer = **o;
    Result<bool> exited = observer.Exited();
    ASSERT_TRUE(exited.ok());
    EXPECT_FALSE(*exited);

    // An ended context still tests once, then returns its error.
    const Context done = Context::WithCancel(Context::Background());
    done.Cancel();
    EXPECT_TRUE(Is(observer.Wait(done), Canceled()));

    BackendChannel channel(false, config_.projectId);
    ASSERT_TRUE(channel.drainAndShutdown(Context::Background(), *record, *NewUuidString()).ok());
    Status waited = observer.Wait(Context::WithTimeout(Context::Background(), std::chrono::seconds(15)));
    if (want == 0) {
      EXPECT_TRUE(waited.ok()) << waited.text();
    } else {
      EXPECT_EQ(waited.text(), kUncleanExit);
    }
    Result<uint32_t> code = observer.ExitCode();
    ASSERT_TRUE(code.ok()) << code.status().text();
    EXPECT_EQ(*code, want);
    EXPECT_TRUE(*observer.Exited());
    EXPECT_TRUE(observer.Close().ok());
  }
}

}  // namespace
}  // namespace pexo::manager::process
