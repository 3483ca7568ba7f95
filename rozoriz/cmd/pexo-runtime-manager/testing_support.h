// Test support: runs the dispatcher in-process with captured streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"
#include "rozoriz/manager/runtime/neighbours.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::cli::testing {

// Runs the command dispatcher in-process, so a test sets fields on a runner, passes arguments and
// reads back the status and both text streams. The streams are new for each run, while the
// runner's fields, including the neighbours handed to the dispatcher, carry over to the next.
struct RunResult {
  Status status;
  std::string out;
  std::string err;

  std::string message() const { return status.text(); }
  // A status that holds no operation error, success included, yields the default code.
  std::string code() const {
    const auto* op = FindOperationError(status);
    return op != nullptr ? op->code() : std::string(kDefaultErrorCode);
  }
};

struct Runner {
  Neighbours n = manager::runtime::DefaultNeighbours();
  std::string input;
  std::string program = "pexo-runtime-manager.exe";
  std::function<void()> serviceReady;
  std::optional<std::vector<std::string>> serviceArguments;
  bool brokenOutput = false;  // standard output refuses every write

  RunResult Run(const std::vector<std::string>& args, const Context& ctx = Context::Background()) {
    std::istringstream in(input);
    std::ostringstream out, err;
    if (brokenOutput) out.setstate(std::ios::badbit);
    Invocation inv;
    // The program name goes first, so Run({"status"}) passes two arguments.
    inv.args.push_back(program);
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.in = &in;
    inv.out = &out;
    inv.err = &err;
    inv.serviceReady = serviceReady;
    inv.serviceArguments = serviceArguments;
    RunResult r;
    r.status = runWithContext(ctx, inv, n);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

using manager::testing::SampleEnrollment;

}  // namespace pexo::cli::testing
