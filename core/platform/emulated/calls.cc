#include "core/platform/emulated/calls.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace pexo::win::emulated {
namespace {

std::atomic<bool> g_observed{false};
std::mutex g_mu;
CallObserver* g_observer = nullptr;  // guarded by g_mu
thread_local bool t_observing = false;

}  // namespace

void SetCallObserver(CallObserver observer) {
  std::unique_ptr<CallObserver> old;
  {
    std::lock_guard<std::mutex> l(g_mu);
    old.reset(g_observer);
    g_observer = observer ? new CallObserver(std::move(observer)) : nullptr;
    g_observed.store(g_observer != nullptr, std::memory_order_release);
  }
}

ReportedCall::ReportedCall(const char* call, std::string_view path) {
  if (!g_observed.load(std::memory_order_acquire) || t_observing) return;
  call_ = call;
  path_ = std::string(path);
}

ReportedCall::~ReportedCall() {
  if (call_ == nullptr) return;
  std::lock_guard<std::mutex> l(g_mu);
  if (g_observer == nullptr) return;
  t_observing = true;
  (*g_observer)(call_, path_);
  t_observing = false;
}

}  // namespace pexo::win::emulated
