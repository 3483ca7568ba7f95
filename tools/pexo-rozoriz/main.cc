// pexo-rozoriz.exe: the stand-in Rozoriz backend of development releases and
// tests (see backend.h).
//
//   pexo-rozoriz run --data-root DIR --port N --no-tray [--web-root DIR]
//
// Exit codes: 0 after an accepted shutdown (or the code a fault switch
// names), 2 for a bad command line or environment, 3 when the data root or
// the control port cannot be taken.
#include <cstdio>

#include "core/platform/process.h"
#include "tools/pexo-rozoriz/backend.h"

int main(int argc, char** argv) {
  using namespace pexo;
  Result<standin::Options> options = standin::ParseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "pexo-rozoriz: %s\n", options.status().text().c_str());
    return 2;
  }
  Result<standin::Identity> identity = standin::ReadIdentity();
  if (!identity.ok()) {
    std::fprintf(stderr, "pexo-rozoriz: %s\n", identity.status().text().c_str());
    return 2;
  }
  int code = 0;
  {
    standin::Backend backend(std::move(options).value(), std::move(identity).value());
    Status started = backend.Start();
    if (!started.ok()) {
      std::fprintf(stderr, "pexo-rozoriz: %s\n", started.text().c_str());
      code = 3;
    } else {
      code = backend.Wait();
    }
  }
  std::fflush(nullptr);
  win::ExitProcess(static_cast<uint32_t>(code));
}
