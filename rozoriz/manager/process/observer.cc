#include "rozoriz/manager/process/observer.h"

#include <algorithm>
#include <chrono>

#include "core/platform/process.h"

namespace pexo::manager::process {
namespace {

// The longest single wait on the process, so that a canceled context is seen.
constexpr auto kSlice = std::chrono::milliseconds(50);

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
      std::chrono::milliseconds slice = ctx.Done() ? std::chrono::milliseconds(0) : kSlice;
      if (auto deadline = ctx.Deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        slice = std::clamp(left, std::chrono::milliseconds(0), slice);
      }
      PEXO_ASSIGN_OR_RETURN(uint32_t r, win::WaitForSingleObject(handle_, static_cast<uint32_t>(slice.count())));
      if (r == win::wait::kObject0) {
        PEXO_ASSIGN_OR_RETURN(uint32_t code, win::GetExitCodeProcess(handle_));
        return code == 0 ? Status::Ok() : Error(std::string(kUncleanExit));
      }
      if (r != win::wait::kTimeout) return Error(std::string(kUnknownObservation));
      PEXO_RETURN_IF_ERROR(ctx.Err());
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
