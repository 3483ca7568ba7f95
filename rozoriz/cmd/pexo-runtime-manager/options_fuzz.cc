// Fuzzes the command line: NUL-separated arguments through the words with
// option sets of their own (neighbours faked) and the common option set.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "rozoriz/cmd/pexo-runtime-manager/runner.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace {

using namespace pexo;
using namespace pexo::cli;

// Any setup is accepted and configures nothing.
class AcceptingRemoteWeb final : public manager::runtime::StoreRemoteWeb {
 public:
  Status remoteWebAuthorities(const RemoteWebSetup&) const override { return Status(); }
  Result<Json> remoteWebConfigure(std::string_view, const RemoteWebSetup&, bool, bool) const override {
    return Json("{}");
  }
};

// Any device request decodes to an empty one.
class AcceptingDevice final : public manager::runtime::PlatformDeviceProxy {
 public:
  Result<managerwire::ManagerRequest> decodeDeviceRequest(std::string_view) const override {
    return managerwire::ManagerRequest{};
  }
};

Neighbours Fakes() {
  Neighbours n = manager::runtime::DefaultNeighbours();
  n.remoteWeb = std::make_shared<AcceptingRemoteWeb>();
  n.device = std::make_shared<AcceptingDevice>();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Standard input after the first "\n--\n", arguments before it.
  std::string input;
  if (size_t cut = bytes.find("\n--\n"); cut != std::string::npos) {
    input = bytes.substr(cut + 4);
    bytes.resize(cut);
  }
  std::vector<std::string> args{"pexo-runtime-manager.exe"};
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      args.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  static const pexo::cli::Neighbours n = Fakes();
  std::istringstream in(input);
  std::ostringstream out, err;
  pexo::cli::Invocation inv;
  inv.args = args;
  inv.in = &in;
  inv.out = &out;
  inv.err = &err;
  pexo::Context ctx = pexo::Context::Background();
  pexo::cli::Runner r(ctx, inv, n);
  bool handled = false;
  std::vector<std::string> rest(args.begin() + 2, args.end());
  (void)r.RunTableWord(args[1], rest, handled);
  if (!handled) {
    pexo::cli::FlagSet set("pexo-runtime-manager");
    for (const char* name : {"config", "package", "release", "private-settings", "request-id"}) set.Text(name, "h");
    set.Switch("development-pilot", "h");
    std::string diag;
    (void)set.Parse(rest, diag);
  }
  return 0;
}
