/*
 * Starts two copies of a helper process, each with its own window, and closes one of them through
 * terminateViewer. A first call with a mismatched id must post nothing; a second with the right id
 * must post once. The test then waits for the closed helper to exit and checks that the other
 * still runs.
 */
#include "rozoriz/manager/viewer/viewer_close.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/wait.h"

namespace pexo::manager::viewer {
namespace {

constexpr char kRenderer[] = "C:\\Tools\\renderer.exe";

TEST(ViewerClose, PostsCloseToTheRenderersWindowsOnly) {
  win::testing::TempHost host;
  std::filesystem::create_directories(host.HostPath("C:\\Tools"));
  std::filesystem::copy_file(PEXO_PROCESS_CHILD, host.HostPath(kRenderer));
  auto start = [&](const char* title) {
    auto pipe = win::CreatePipe().value();
    win::ProcessStartup s;
    s.command_line = win::BuildCommandLine({kRenderer, "window", title}).value();
    s.std_output = win::StdHandle::Of(pipe.write);
    auto p = win::CreateProcess(s);
    EXPECT_TRUE(p.ok()) << p.status().text();
    (void)pipe.write.Close();
    // The helper prints its window's handle once the window exists.
    for (std::string got; got.empty() || got.back() != '\n';) {
      // Reads one byte at a time to stop right at the newline; an error or an empty part ends the
      // wait early.
      auto part = pipe.read.Read(1);
      if (!part.ok() || part->empty()) break;
      got += *part;
    }
    return std::move(p).value();
  };
  win::ProcessInformation renderer = start("Renderer");
  win::ProcessInformation other = start("Other");

  // A handle that names another process than the recorded id is left alone.
  EXPECT_EQ(terminateViewer(renderer.process, other.process_id).posted, 0);

  ViewerWindowClose close = terminateViewer(renderer.process, renderer.process_id);
  EXPECT_TRUE(close.firstError.ok()) << close.firstError.text();
  EXPECT_EQ(close.posted, 1);
  // Waiting for the exit first means the code read next is the final one and not the still-active
  // value.
  ASSERT_EQ(win::WaitForSingleObject(renderer.process, win::wait::kInfinite).value(), win::wait::kObject0);
  EXPECT_EQ(win::GetExitCodeProcess(renderer.process).value(), 7u);
  EXPECT_EQ(win::GetExitCodeProcess(other.process).value(), win::kStillActive);
  ASSERT_TRUE(win::TerminateProcess(other.process, 1).ok());
}

}  // namespace
}  // namespace pexo::manager::viewer
