// shutdown.exe of the emulated host. It accepts only the Manager's two power
// actions, started exactly as the Manager starts them ("/s /t 0" or
// "/r /t 0" from the system directory, run as LocalSystem, with the three
// entries SystemRoot, WINDIR and PATH): it logs the action in the host's
// power log, then, apart from this process, has the host power off or
// reboot. Fault switches (power/faults.json) make it fail or skip the power.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "tools/shutdown/power.h"

extern char** environ;

namespace pexo::shutdown {
namespace {

// The action word of an exact start, or a refusal.
Result<std::string> CheckStart() {
  Result<std::string> system = win::GetKnownFolderPath(win::KnownFolder::kSystem);
  Result<std::string> windows = win::GetKnownFolderPath(win::KnownFolder::kWindows);
  if (!system.ok() || !windows.ok()) return Error("stand-in: no system directory");
  const std::vector<std::string> words = win::CommandLineToArgv(win::GetCommandLine());
  if (words.size() != 4 || !EqualFoldAscii(words[0], winpath::Join(*system, "shutdown.exe")) ||
      (words[1] != "/s" && words[1] != "/r") || words[2] != "/t" || words[3] != "0") {
    return Error("stand-in: unexpected command line: " + win::GetCommandLine());
  }
  Result<std::string> exact = win::BuildCommandLine(words);
  if (!exact.ok() || *exact != win::GetCommandLine()) return Error("stand-in: command line not composed by the Windows rules");
  std::multiset<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PEXO_WINHOST_ROOT=", 18) != 0) env.insert(*e);
  }
  const std::multiset<std::string> expected = {"SystemRoot=" + *windows, "WINDIR=" + *windows,
                                               "PATH=" + *system + ";" + *windows};
  if (env != expected) return Error("stand-in: unexpected environment");
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || !token->IsLocalSystem()) return Error("Access is denied.(5)");
  return std::string(words[1] == "/s" ? "shutdown" : "reboot");
}

// The host's power goes in a detached grandchild, so that this process, the
// Manager that started it and every other process of the host are stopped
// the way Windows stops them.
void PowerInBackground(bool reboot) {
  pid_t child = fork();
  if (child != 0) {
    if (child > 0) (void)waitpid(child, nullptr, 0);
    return;
  }
  setsid();
  if (fork() != 0) _exit(0);
  // Let the caller see this program's exit first.
  usleep(200 * 1000);
  Status st = reboot ? win::emulated::RebootHost() : win::emulated::ShutdownHost();
  if (!st.ok()) std::fprintf(stderr, "shutdown stand-in: %s\n", st.text().c_str());
  _exit(st.ok() ? 0 : 1);
}

}  // namespace
}  // namespace pexo::shutdown

int main() {
  using namespace pexo;
  Result<std::string> action = shutdown::CheckStart();
  if (!action.ok()) {
    std::fprintf(stderr, "%s\n", action.status().text().c_str());
    return 1;
  }
  Result<shutdown::PowerFaults> faults = shutdown::LoadPowerFaults();
  if (!faults.ok()) {
    std::fprintf(stderr, "shutdown stand-in: %s\n", faults.status().text().c_str());
    return 1;
  }
  if (faults->exitCode != 0) {
    std::fprintf(stderr, "The system could not find the specified device.\n");
    return static_cast<int>(faults->exitCode);
  }
  if (Status logged = shutdown::AppendPowerLog(*action); !logged.ok()) {
    std::fprintf(stderr, "shutdown stand-in: %s\n", logged.text().c_str());
    return 1;
  }
  if (!faults->noPower) shutdown::PowerInBackground(*action == "reboot");
  return 0;
}
