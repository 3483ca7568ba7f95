// Process commands: list the host's processes.
#include <cstdio>
#include <string>
#include <vector>

#include "core/platform/process.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

int RunPs(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("ps");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("ps", root.status());
  // Taken after UseHost, which makes the named host the current one for this process.
  auto snap = win::CreateProcessSnapshot();
  if (!snap.ok()) return Fail("ps", snap.status());
  std::printf("%-8s %-8s %s\n", "PID", "PPID", "IMAGE");
  for (const win::ProcessEntry& e : *snap) {
    // The tool has joined the host by now and can appear in its own snapshot; its entry is skipped
    // so that the list shows the other processes.
    if (e.pid == win::GetCurrentProcessId()) continue;
    std::printf("%-8u %-8u %s\n", e.pid, e.parent_pid, e.exe_file.c_str());
  }
  return 0;
}

PEXO_WINHOST_COMMAND(kPs, {"ps", "ps <root>", "list the processes the host started", &RunPs});

}  // namespace
}  // namespace pexo::winhost
