// Seam calls as the emulated host reports them, for tests that act at a
// chosen call of a run (core/platform/testing/calls.h). The file calls and
// the SCM's ChangeServiceConfig name themselves here once they return,
// whatever the outcome; nothing listens unless a test has set an observer
// or a hold on the host (host.h, CallHold), and product code never does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pexo::win::emulated {

// Sees each reported call of this process: its name ("CreateFile",
// "WriteFile", "MoveFileEx", ...) and the Windows path it concerns.
using CallObserver = std::function<void(std::string_view call, std::string_view path)>;

// Sets the observer of this process (empty clears). Calls the observer makes
// itself are not reported to it.
void SetCallObserver(CallObserver observer);

// Reports `call` on `path` when it goes out of scope, that is once the call
// that declares it has returned.
class ReportedCall {
 public:
  ReportedCall(const char* call, std::string_view path);
  ~ReportedCall();
  ReportedCall(const ReportedCall&) = delete;
  ReportedCall& operator=(const ReportedCall&) = delete;

 private:
  const char* call_ = nullptr;  // null: nobody observes
  std::string path_;
};

}  // namespace pexo::win::emulated
