// Cancellation contexts: a caller's cancellation and deadline travel with
// every long operation. Children are cancelled with their parent; a detached
// context keeps nothing of its parent's cancellation (undo work runs on one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/status.h"

namespace pexo {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
const Status& Canceled();          // "context canceled"
const Status& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that ends when the parent ends, when Cancel() is called on it, or at the deadline.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A context that ignores the parent's cancellation and deadline.
  static Context Detached(const Context& parent);

  // Ends this context and its children with Canceled().
  void Cancel() const;
  // Success while live; Canceled() or DeadlineExceeded() once ended.
  Status Err() const;
  bool Done() const { return !Err().ok(); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps for `d` or until the context ends; returns Err() at wake-up.
  Status Sleep(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pexo
