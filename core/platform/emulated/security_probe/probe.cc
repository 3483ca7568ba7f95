// pexo_security_probe whoami <out-file>
//   writes "<user SID> <elevation type> <integrity SID>" to <out-file>
// pexo_security_probe spawn <args...>
//   runs itself with <args...> as a plain child (no token named) and exits
//   with the child's status
// pexo_security_probe open <windows-path> <hex-access>
//   exits 0 when CreateFile grants the access, else with the Win32 number
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/security_api.h"

using namespace pexo;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "whoami" && argc == 3) {
    auto token = win::GetCurrentProcessToken();
    FILE* out = fopen(argv[2], "w");
    if (!out) return 3;
    if (!token.ok()) {
      fprintf(out, "error %s\n", token.status().text().c_str());
    } else {
      fprintf(out, "%s %d %s\n", token->user.ToString().c_str(), static_cast<int>(token->elevation_type),
              token->integrity.ToString().c_str());
    }
    return fclose(out) == 0 && token.ok() ? 0 : 4;
  }
  if (cmd == "spawn" && argc >= 3) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args{argv[0]};
      for (int i = 2; i < argc; i++) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return 5;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 6;
  }
  if (cmd == "open" && argc == 4) {
    uint32_t access = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
    auto f = win::CreateFile(argv[2], access, win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting,
                             win::kFileFlagBackupSemantics);
    if (f.ok()) return 0;
    auto code = Win32Code(f.status());
    return code ? static_cast<int>(*code & 0xff) : 7;
  }
  return 2;
}
