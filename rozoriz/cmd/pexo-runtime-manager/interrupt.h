// Console control events as cancellation: Ctrl+C, Ctrl+Break, close,
// log-off and shutdown cancel every watched context. While nothing is
// watched the events keep their default handling.
#pragma once

#include <memory>

#include "core/base/context.h"

namespace pexo::cli {

class InterruptWatch {
 public:
  // A child of `parent` that a console interrupt or termination also cancels,
  // for as long as this object lives.
  explicit InterruptWatch(const Context& parent);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace pexo::cli
