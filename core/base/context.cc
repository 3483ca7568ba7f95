/*
 * Implements contexts as handles to a shared State that points to its children weakly, so a parent
 * never keeps a dropped child alive. Cancellation is pushed: ending a state records the reason,
 * wakes its sleepers and recurses into the children. Deadlines are pulled: a child copies its
 * parent's deadline at creation, and expiry is recorded when the status is next read. The first
 * recorded reason stays.
 */
#include "core/base/context.h"

#include <algorithm>

namespace pexo {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Status err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  // When `children` reaches this size the ended ones are dropped, so a
  // long-lived parent keeps only its live children and at most as many
  // ended ones.
  size_t prune_at = kFirstPrune;
  static constexpr size_t kFirstPrune = 16;

  // Under mu.
  void Adopt(std::shared_ptr<State> child) {
    // If 10 live children survive a sweep, the next sweep comes at 20, so its cost stays spread
    // over the additions.
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      prune_at = std::max(kFirstPrune, 2 * children.size());
    }
    children.push_back(std::move(child));
  }

  void End(const Status& why) {
    // Strong references taken under the lock let the recursion run after it is released, so a
    // parent's lock is never held while a child's is taken.
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.ok()) return;
      err = why;
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& k : kids) k->End(why);
  }

  Status Current() {
    std::lock_guard<std::mutex> lock(mu);
    // Storing the expiry keeps a later Cancel() from changing the reason.
    if (err.ok() && deadline && Clock::now() >= *deadline) err = DeadlineExceeded();
    return err;
  }
};

const Status& Canceled() {
  static const Status s = Error("context canceled");
  return s;
}
const Status& DeadlineExceeded() {
  static const Status s = Error("context deadline exceeded");
  return s;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  Status perr = parent.s_->Current();
  if (!perr.ok()) {
    s->err = perr;
  } else {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    // The parent may have ended since Current() released the lock; a child adopted then would miss
    // its End().
    if (parent.s_->err.ok()) {
      parent.s_->Adopt(s);
    } else {
      s->err = parent.s_->err;
    }
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  std::lock_guard<std::mutex> lock(c.s_->mu);
  // Only tightens: a deadline later than the inherited one is ignored.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::Detached(const Context&) { return Background(); }

void Context::Cancel() const { s_->End(Canceled()); }

Status Context::Err() const { return s_->Current(); }

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

Status Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->deadline) until = std::min(until, *s_->deadline);
  // The predicate absorbs spurious wake-ups.
  s_->cv.wait_until(lock, until, [&] { return !s_->err.ok(); });
  lock.unlock();
  return Err();
}

}  // namespace pexo
