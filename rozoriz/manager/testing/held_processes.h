// Processes a test starts with their standard input held open by the test:
// each runs until that input closes, at the latest when the test ends.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/process.h"
#include "core/platform/token.h"
#include "core/platform/wait.h"

namespace pexo::manager::testing {

class HeldProcesses {
 public:
  struct Running {
    win::ProcessInformation info;
    win::PipeEnd input;
  };

  // `graceMs`: how long EndAll waits for each process once its input is
  // closed before it ends the process.
  explicit HeldProcesses(uint32_t graceMs) : graceMs_(graceMs) {}
  HeldProcesses(const HeldProcesses&) = delete;
  HeldProcesses& operator=(const HeldProcesses&) = delete;
  ~HeldProcesses() { EndAll(); }

  // Starts `image` with the command line `argv` (its first word included)
  // as `token`.
  Running& Start(const std::string& image, const std::vector<std::string>& argv, const win::Token& token) {
    win::AnonymousPipe pipe = win::CreatePipe().value();
    win::ProcessStartup s;
    s.application_name = image;
    s.command_line = win::BuildCommandLine(argv).value();
    s.std_input = win::StdHandle::Of(pipe.read);
    s.token = &token;
    Result<win::ProcessInformation> info = win::CreateProcess(s);
    EXPECT_TRUE(info.ok()) << info.status().text();
    (void)pipe.read.Close();
    running_.push_back({std::move(info).value(), std::move(pipe.write)});
    return running_.back();
  }

  Running& back() { return running_.back(); }

  // Closes every input, then ends what still runs after the grace.
  void EndAll() {
    for (Running& r : running_) (void)r.input.Close();
    for (Running& r : running_) {
      if (!r.info.process.valid()) continue;
      Result<uint32_t> waited = win::WaitForSingleObject(r.info.process, graceMs_);
      if (waited.ok() && *waited == win::wait::kTimeout) (void)win::TerminateProcess(r.info.process, 1);
    }
    running_.clear();
  }

 private:
  uint32_t graceMs_;
  std::deque<Running> running_;  // started processes stay where they are while others follow
};

}  // namespace pexo::manager::testing
