#include "rozoriz/cmd/pexo-runtime-manager/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace pexo::cli {
namespace {

// Signals seen so far; the handler only counts and wakes the watcher thread.
std::atomic<uint64_t> g_signals{0};
int g_wake[2] = {-1, -1};

struct Watched {
  Context ctx;
  uint64_t signals_at_start;
};

struct Registry {
  std::mutex mu;
  std::map<uint64_t, Watched> watched;
  uint64_t next_id = 1;
  bool installed = false;
  struct sigaction old_int {};
  struct sigaction old_term {};
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

void OnSignal(int) {
  int saved = errno;
  g_signals.fetch_add(1);
  char b = 1;
  ssize_t ignored = write(g_wake[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void WatchLoop() {
  char buf[64];
  for (;;) {
    ssize_t n = read(g_wake[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    uint64_t seen = g_signals.load();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [id, w] : r.watched) {
      if (seen > w.signals_at_start) w.ctx.Cancel();
    }
  }
}

// Called with the registry locked.
void StartOnce() {
  if (g_wake[0] >= 0) return;
  if (pipe2(g_wake, O_CLOEXEC) != 0) return;
  fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
  std::thread(WatchLoop).detach();
}

}  // namespace

InterruptWatch::InterruptWatch(const Context& parent) : ctx_(Context::WithCancel(parent)) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  StartOnce();
  id_ = r.next_id++;
  r.watched.emplace(id_, Watched{ctx_, g_signals.load()});
  if (!r.installed && g_wake[0] >= 0) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &r.old_int);
    sigaction(SIGTERM, &sa, &r.old_term);
    r.installed = true;
  }
}

InterruptWatch::~InterruptWatch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.watched.erase(id_);
  if (r.watched.empty() && r.installed) {
    sigaction(SIGINT, &r.old_int, nullptr);
    sigaction(SIGTERM, &r.old_term, nullptr);
    r.installed = false;
  }
}

}  // namespace pexo::cli
