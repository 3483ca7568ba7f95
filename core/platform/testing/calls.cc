/*
 * Turns a list of call points into a one-shot action hooked on the emulated host's call observer,
 * and sets, clears or lists host-wide holds. Each reported call goes through the function built by
 * Acting, which advances a shared Sequence and runs the action when the last point is reached. The
 * observer is one slot per process: a CallObserver fills it and empties it on destruction, while
 * KillAfter and StopAfter fill it and leave it filled.
 */
#include "core/platform/testing/calls.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/platform/emulated/calls.h"
#include "core/platform/emulated/host.h"

namespace pexo::win::testing {
namespace {

bool ContainsFolded(std::string_view text, std::string_view part) {
  auto same = [](char a, char b) {
    // The casts matter because std::tolower is undefined for negative char values, which non-ASCII
    // path bytes can be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// Walks `points` in turn; true once, at the call that reaches the last.
class Sequence {
 public:
  explicit Sequence(std::vector<CallPoint> points) : points_(std::move(points)) {}
  bool Step(std::string_view call, std::string_view path) {
    // Once next_ equals the size nothing matches again, so the action cannot run twice; an empty
    // list never fires.
    if (next_ >= points_.size() || !points_[next_].Matches(call, path)) return false;
    if (++seen_ < points_[next_].nth) return false;
    // The count restarts for each point, and a call that completes one point is not tried against
    // the next.
    seen_ = 0;
    return ++next_ == points_.size();
  }

 private:
  std::vector<CallPoint> points_;
  size_t next_ = 0;
  int seen_ = 0;
};

std::function<void(std::string_view, std::string_view)> Acting(std::vector<CallPoint> points,
                                                               std::function<void()> act) {
  // std::function needs a copyable target; sharing the Sequence makes its copies advance one
  // common position.
  auto sequence = std::make_shared<Sequence>(std::move(points));
  return [sequence, act = std::move(act)](std::string_view call, std::string_view path) {
    if (sequence->Step(call, path)) act();
  };
}

}  // namespace

bool CallPoint::Matches(std::string_view name, std::string_view path) const {
  if (name != call) return false;
  if (in_last_element) {
    const size_t slash = path.find_last_of("\\/");
    // "C:\d\.tmp-1\sub" is cut to "sub", so a part that occurs only in a parent directory no
    // longer matches.
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return ContainsFolded(path, path_part);
}

CallObserver::CallObserver(std::function<void(std::string_view call, std::string_view path)> observe) {
  emulated::SetCallObserver(std::move(observe));
}

CallObserver::~CallObserver() { emulated::SetCallObserver(nullptr); }

AtCalls::AtCalls(std::vector<CallPoint> points, std::function<void()> act)
    : observer_(Acting(std::move(points), std::move(act))) {}

void KillAfter(std::vector<CallPoint> points) {
  emulated::SetCallObserver(Acting(std::move(points), [] { kill(getpid(), SIGKILL); }));
}

void StopAfter(std::vector<CallPoint> points) {
  emulated::SetCallObserver(Acting(std::move(points), [] { raise(SIGSTOP); }));
}

Status HoldOnHost(const std::string& argument, const CallPoint& point) {
  // Raising nth to at least 1 before the cast keeps -1 from becoming 4294967295.
  return emulated::AddCallHold(
      emulated::CallHold{argument, point.call, static_cast<uint32_t>(std::max(point.nth, 1)), point.path_part});
}

Status ClearHostHolds() { return emulated::ClearCallHolds(); }

std::vector<uint32_t> HeldOnHost() {
  std::vector<uint32_t> out;
  Result<std::string> dir = emulated::HeldDir();
  std::error_code ec;
  if (!dir.ok() || !std::filesystem::is_directory(*dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Entries are named by pid; the digit check keeps other names away from std::stoul, which
    // throws on text without a number.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
  }
  return out;
}

}  // namespace pexo::win::testing
