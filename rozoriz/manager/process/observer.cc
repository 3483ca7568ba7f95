/*
 * Holds one handle to a process opened by id, and answers all queries about that process through
 * it. Wait loops over Exited, which is a wait with zero timeout, and sleeps on the context between
 * rounds. The open handle keeps the exit code readable after the process has ended, so Close
 * belongs after the last query.
 */
#include "rozoriz/manager/process/observer.h"

#include <chrono>

#include "core/platform/process.h"

namespace pexo::manager::process {
namespace {

constexpr auto kTick = std::chrono::milliseconds(50);

class WindowsProcessObserver final : public ProcessObserver {
 public:
  explicit WindowsProcessObserver(win::ProcessHandle h) : handle_(std::move(h)) {}

  Status Close() override { return handle_.Close(); }

  Result<bool> Exited() override {
    PEXO_ASSIGN_OR_RETURN(uint32_t r, win::WaitForSingleObject(handle_, 0));
    if (r == win::wait::kObject0) return true;
    if (r == win::wait::kTimeout) return false;
    return Error(std::string(kUnknownObservation));
  }

  Status Wait(const Context& ctx) override {
    while (true) {
      PEXO_ASSIGN_OR_RETURN(bool ended, Exited());
      if (ended) {
        // Read only once the end is proven, because 259 from a running process can't be told from
        // a real exit code of 259.
        PEXO_ASSIGN_OR_RETURN(uint32_t code, win::GetExitCodeProcess(handle_));
        return code == 0 ? Status::Ok() : Error(std::string(kUncleanExit));
      }
      PEXO_RETURN_IF_ERROR(ctx.Sleep(kTick));
    }
  }

  Result<uint32_t> ExitCode() override { return win::GetExitCodeProcess(handle_); }

 private:
  win::ProcessHandle handle_;
};

}  // namespace

Result<std::unique_ptr<ProcessObserver>> observeProcess(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(win::ProcessHandle h,
                        win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, pid));
  return std::unique_ptr<ProcessObserver>(std::make_unique<WindowsProcessObserver>(std::move(h)));
}

}  // namespace pexo::manager::process
