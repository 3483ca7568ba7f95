/*
 * Reports file or other host calls to an observer and can stop the process at a chosen call. A
 * ReportedCall notes the call and path when built, if an observer is set or a hold names this
 * process; its destructor first applies the holds, then runs the observer. Observer and holds each
 * have their own mutex, and atomics let unobserved calls pass without locking.
 */
#include "core/platform/emulated/calls.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {
namespace {

std::atomic<bool> g_observed{false};
std::mutex g_mu;
CallObserver* g_observer = nullptr;  // guarded by g_mu
// Set while a hold or the observer runs, so calls made from inside them on this thread are not
// reported again.
thread_local bool t_observing = false;

bool ContainsFolded(std::string_view text, std::string_view part) {
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// The host's holds that name an argument of this process, taken again when
// the host's change counter moves; the calls each has seen.
struct Holds {
  pid_t pid = 0;
  std::vector<std::string> arguments;
  std::optional<uint64_t> generation;
  std::vector<CallHold> mine;
  // Refresh keeps these counts when the settings change; only a new process starts from zero.
  std::map<std::string, uint32_t> seen;  // by the hold's settings line
};
std::mutex g_holds_mu;
Holds g_holds;  // guarded by g_holds_mu

std::string Key(const CallHold& h) { return h.argument + " " + h.call + " " + std::to_string(h.nth) + " " + h.path_part; }

std::vector<std::string> OwnArguments() {
  std::vector<std::string> out;
  Result<std::string> text = ReadWholeFile("/proc/self/cmdline");
  if (!text.ok()) return out;
  size_t i = 0;
  while (i < text->size()) {
    // The arguments are separated by NUL bytes; a last one without a NUL runs to the end of the
    // text.
    size_t j = text->find('\0', i);
    if (j == std::string::npos) j = text->size();
    out.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether a hold names this process now. Call with g_holds_mu held.
bool Refresh() {
  const std::optional<uint64_t> generation = HostGeneration();
  if (!generation) return false;
  // After a fork the copied state belongs to the parent, so it is thrown away.
  if (g_holds.pid != CurrentPid()) {
    g_holds = Holds();
    g_holds.pid = CurrentPid();
    g_holds.arguments = OwnArguments();
  }
  if (g_holds.generation != generation) {
    g_holds.generation = generation;
    g_holds.mine.clear();
    Result<HostSettings> settings = LoadSettings();
    if (settings.ok()) {
      for (const CallHold& h : settings->holds) {
        if (std::find(g_holds.arguments.begin(), g_holds.arguments.end(), h.argument) != g_holds.arguments.end()) {
          g_holds.mine.push_back(h);
        }
      }
    }
  }
  return !g_holds.mine.empty();
}

// The change count and process at which the host held nothing of this
// process: taken again without a lock while both stay.
std::atomic<uint64_t> g_clear_generation{UINT64_MAX};
std::atomic<pid_t> g_clear_pid{0};

bool Held() {
  const std::optional<uint64_t> generation = HostGeneration();
  if (!generation) return false;
  if (g_clear_pid.load(std::memory_order_acquire) == CurrentPid() &&
      g_clear_generation.load(std::memory_order_acquire) == *generation) {
    return false;
  }
  std::lock_guard<std::mutex> l(g_holds_mu);
  if (Refresh()) return true;
  // The number was read before Refresh, so a change in between leaves an older one here and the
  // next call looks again. The pid is stored last; a reader that sees it also sees this number.
  g_clear_generation.store(*generation, std::memory_order_release);
  g_clear_pid.store(CurrentPid(), std::memory_order_release);
  return false;
}

// Stops this process when `call` on `path` reaches a hold of it.
void HoldAt(std::string_view call, std::string_view path) {
  bool stop = false;
  {
    std::lock_guard<std::mutex> l(g_holds_mu);
    if (!Refresh()) return;
    for (const CallHold& h : g_holds.mine) {
      if (h.call != call || !ContainsFolded(path, h.path_part)) continue;
      // Equality stops the process once per hold: with nth 3, the third matching call stops and
      // the fourth goes on.
      if (++g_holds.seen[Key(h)] == h.nth) stop = true;
    }
  }
  if (!stop) return;
  Result<std::string> dir = HeldDir();
  if (!dir.ok()) return;
  (void)mkdir(dir->c_str(), 0755);
  // The pid file is written before the stop, since nothing runs here until SIGCONT arrives.
  const std::string pid = std::to_string(getpid());
  (void)WriteFileAtomically(*dir + "/" + pid, pid + "\n");
  raise(SIGSTOP);
}

}  // namespace

void SetCallObserver(CallObserver observer) {
  std::unique_ptr<CallObserver> old;
  {
    std::lock_guard<std::mutex> l(g_mu);
    // `old` outlives the lock, so the former observer is destroyed after g_mu is released.
    old.reset(g_observer);
    g_observer = observer ? new CallObserver(std::move(observer)) : nullptr;
    g_observed.store(g_observer != nullptr, std::memory_order_release);
  }
}

ReportedCall::ReportedCall(const char* call, std::string_view path) {
  if (t_observing) return;
  if (!g_observed.load(std::memory_order_acquire) && !Held()) return;
  call_ = call;
  path_ = std::string(path);
}

ReportedCall::~ReportedCall() {
  if (call_ == nullptr) return;
  t_observing = true;
  HoldAt(call_, path_);
  t_observing = false;
  // The observer runs under g_mu, so calls arrive one at a time and SetCallObserver waits for it.
  // The observer must not call SetCallObserver itself.
  std::lock_guard<std::mutex> l(g_mu);
  if (g_observer == nullptr) return;
  t_observing = true;
  (*g_observer)(call_, path_);
  t_observing = false;
}

}  // namespace pexo::win::emulated
