#include "rozoriz/cmd/pexo-runtime-manager/interrupt.h"

#include <map>
#include <mutex>

#include "core/platform/console.h"

namespace pexo::cli {
namespace {

struct Registry {
  std::mutex mu;
  std::map<uint64_t, Context> watched;
  uint64_t next_id = 1;
  bool installed = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

// Any console event cancels what is watched; with nothing watched it is left
// to the default handling.
bool OnConsoleEvent(uint32_t) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [id, ctx] : r.watched) ctx.Cancel();
  return !r.watched.empty();
}

}  // namespace

InterruptWatch::InterruptWatch(const Context& parent) : ctx_(Context::WithCancel(parent)) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = r.next_id++;
  r.watched.emplace(id_, ctx_);
  if (!r.installed) r.installed = win::SetConsoleCtrlHandler(OnConsoleEvent, true).ok();
}

InterruptWatch::~InterruptWatch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.watched.erase(id_);
  if (r.watched.empty() && r.installed) {
    (void)win::SetConsoleCtrlHandler(OnConsoleEvent, false);
    r.installed = false;
  }
}

}  // namespace pexo::cli
