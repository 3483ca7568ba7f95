#include "core/platform/testing/calls.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/platform/emulated/calls.h"

namespace pexo::win::testing {
namespace {

bool ContainsFolded(std::string_view text, std::string_view part) {
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

// Walks `points` in turn; true once, at the call that reaches the last.
class Sequence {
 public:
  explicit Sequence(std::vector<CallPoint> points) : points_(std::move(points)) {}
  bool Step(std::string_view call, std::string_view path) {
    if (next_ >= points_.size() || !points_[next_].Matches(call, path)) return false;
    if (++seen_ < points_[next_].nth) return false;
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

}  // namespace pexo::win::testing
