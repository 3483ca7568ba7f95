// pexo-winhost: creates emulated Windows hosts and runs programs inside them.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/winhost/commands.h"

int main(int argc, char** argv) {
  using pexo::winhost::Commands;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    std::printf("usage: pexo-winhost <command> [arguments]\n\ncommands:\n");
    for (const auto& c : Commands()) std::printf("  %-52s %s\n", c.usage.c_str(), c.summary.c_str());
    // A call without arguments gets the same text as help but counts as a usage error, so scripts
    // see status 2 instead of 0.
    return args.empty() ? 2 : 0;
  }
  for (const auto& c : Commands()) {
    // The command word is dropped, so a command that takes a host finds its root in args[0].
    if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fprintf(stderr, "pexo-winhost: unknown command %s (see pexo-winhost help)\n", args[0].c_str());
  return 2;
}
