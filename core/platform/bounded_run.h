// One run of a child process whose output the caller judges: the input is
// written to its standard input, each output stream is collected into a
// bounded buffer, and the child is killed when a buffer refuses more or the
// context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/process.h"

namespace pexo::win {

// Where one output stream goes: a write the buffer refuses stops the run.
class OutputBuffer {
 public:
  virtual ~OutputBuffer() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual const std::string& bytes() const = 0;
};

struct BoundedRunOptions {
  // Names the run in its errors ("<label>: context deadline exceeded").
  std::string label = "child process";
  // How long the streams may stay open after the child ended (a grandchild
  // holding them).
  std::chrono::milliseconds stream_wait = std::chrono::seconds(1);
};

struct BoundedRunResult {
  // Start failure, wait failure, a refused write, the context's end, streams
  // left open, or a non-zero exit code ("<label> exit code N").
  Status failure;
  std::string out;
  std::string err;
};

// Starts `startup` (its standard handles are replaced) and runs it to the
// end. The buffers are kept alive by readers still blocked when the call
// returns; the result holds copies of their bytes.
BoundedRunResult RunBounded(ProcessStartup startup, std::string input, const Context& ctx,
                            std::unique_ptr<OutputBuffer> out, std::unique_ptr<OutputBuffer> err,
                            const BoundedRunOptions& options = {});

}  // namespace pexo::win
