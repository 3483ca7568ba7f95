// Test support: runs the dispatcher in-process with captured streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::cli::testing {

struct RunResult {
  Status status;
  std::string out;
  std::string err;

  std::string message() const { return status.text(); }
  std::string code() const {
    const auto* op = FindOperationError(status);
    return op != nullptr ? op->code() : std::string(kDefaultErrorCode);
  }
};

struct Runner {
  Neighbours n = DefaultNeighbours();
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

// An enrollment of project "plant-1" on the usual ProgramData roots, trusting
// one Ed25519 company key.
inline manager::Config SampleEnrollment(std::string mode, int64_t backupDays) {
  manager::Config c;
  c.formatVersion = 1;
  c.mode = std::move(mode);
  c.projectId = "plant-1";
  c.profileId = "line-a";
  c.stateRoot = "C:\\ProgramData\\Pexo\\state";
  c.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  c.inbox = "C:\\ProgramData\\Pexo\\inbox";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"company",
                    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAyBdy/LfGLiiiwBCCnwgcihyXvKqYV6aLHvf9nnRVuHA=\n"
                    "-----END PUBLIC KEY-----\n"}};
  c.backendProtocols = {"1"};
  c.backupDays = backupDays;
  return c;
}

}  // namespace pexo::cli::testing
