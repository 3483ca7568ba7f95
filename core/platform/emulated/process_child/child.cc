// Helper process of the process tests. The first argument picks the action:
//   args              prints each argument (after argv[0]) in hex, one a line
//   report            prints the command line, working directory and environment
//   exit <code>       ends with the full exit code
//   sleep             waits until its standard input closes, then exits 0
//   spawn <image> <command line>
//                     starts a detached child, prints its pid and exits 0
//   observe <pid>     waits for another process and prints its exit code
//   crash             ends by SIGSEGV
//   hold <code> <path> waits until the Windows file <path> exists, then exits
//   window <title>    owns a window, prints its handle; exits 7 on WM_CLOSE
//   console           prints "ready", waits for a console event, prints it
//                     and exits 5
//   handlers          registers two console handlers, prints "ready"; on an
//                     event the last added prints "second <event>" and passes
//                     it on, the first prints "first <event>" and handles it;
//                     then both are removed (a third removal prints
//                     "removed <error>") and it waits
//   fds               prints each open descriptor from 3 up: "fd <n> file
//                     <hex of its bytes>" or "fd <n> dir <sorted names>"
//   consolelist       prints its console process list (after FreeConsole with
//                     "free" as second argument)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.h"
#include "core/platform/console.h"
#include "core/platform/files.h"
#include "core/platform/window.h"
#include "core/platform/process.h"

extern char** environ;

namespace {

using namespace pexo::win;  // NOLINT

int Fail(const pexo::Status& st) {
  std::printf("err %u %s\n", pexo::Win32Code(st).value_or(0), st.text().c_str());
  return 99;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  const std::string& cmd = a[0];
  if (cmd == "args") {
    for (size_t i = 1; i < a.size(); i++) std::printf("%s\n", pexo::HexLower(a[i]).c_str());
    return 0;
  }
  if (cmd == "report") {
    std::printf("cmdline %s\n", GetCommandLine().c_str());
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (char** e = environ; *e; e++) std::printf("env %s\n", *e);
    return 0;
  }
  if (cmd == "fds") {
    for (int fd = 3; fd < 1024; fd++) {
      struct stat st;
      if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        DIR* d = fdopendir(dup(fd));
        if (d) rewinddir(d);  // the offset is shared with the creator's handle
        std::vector<std::string> names;
        while (dirent* e = d ? readdir(d) : nullptr) {
          if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        }
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
        std::printf("fd %d dir %s\n", fd, list.c_str());
      } else {
        std::string bytes;
        char buf[4096];
        for (off_t at = 0;;) {
          ssize_t n = pread(fd, buf, sizeof buf, at);
          if (n <= 0) break;
          bytes.append(buf, static_cast<size_t>(n));
          at += n;
        }
        std::printf("fd %d file %s\n", fd, pexo::HexLower(bytes).c_str());
      }
    }
    return 0;
  }
  if (cmd == "exit" && a.size() == 2) ExitProcess(static_cast<uint32_t>(std::strtoul(a[1].c_str(), nullptr, 10)));
  if (cmd == "sleep") {
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  if (cmd == "spawn" && a.size() == 3) {
    ProcessStartup s;
    s.application_name = a[1];
    s.command_line = a[2];
    s.creation_flags = kDetachedProcess;
    auto p = CreateProcess(s);
    if (!p.ok()) return Fail(p.status());
    std::printf("%u\n", p->process_id);
    return 0;
  }
  if (cmd == "observe" && a.size() == 2) {
    auto h = OpenProcess(kSynchronize | kProcessQueryLimitedInformation,
                         static_cast<uint32_t>(std::strtoul(a[1].c_str(), nullptr, 10)));
    if (!h.ok()) return Fail(h.status());
    auto w = WaitForSingleObject(*h, wait::kInfinite);
    if (!w.ok()) return Fail(w.status());
    auto code = GetExitCodeProcess(*h);
    if (!code.ok()) return Fail(code.status());
    std::printf("exit %u\n", *code);
    return 0;
  }
  if (cmd == "hold" && a.size() == 3) {
    while (!GetFileAttributes(a[2]).ok()) usleep(10000);
    ExitProcess(static_cast<uint32_t>(std::strtoul(a[1].c_str(), nullptr, 10)));
  }
  if (cmd == "window" && a.size() == 2) {
    auto w = Window::Create(a[1]);
    if (!w.ok()) return Fail(w.status());
    std::printf("%llu\n", static_cast<unsigned long long>(w->hwnd()));
    while (true) {
      auto m = w->GetMessage(pexo::Context::Background());
      if (!m.ok()) return Fail(m.status());
      if (m->message == kWmClose) {
        (void)w->Destroy();
        return 7;
      }
    }
  }
  if (cmd == "console") {
    ConsoleControl& control = ConsoleControl::Install();
    std::printf("ready\n");
    while (control.context().Sleep(std::chrono::hours(1)).ok()) {
    }
    std::printf("event %u\n", control.event().value_or(99));
    return 5;
  }
  if (cmd == "handlers") {
    static std::atomic<bool> handled{false};
    ConsoleCtrlHandler first = [](uint32_t event) {
      std::printf("first %u\n", event);
      handled = true;
      return true;
    };
    ConsoleCtrlHandler second = [](uint32_t event) {
      std::printf("second %u\n", event);
      return false;
    };
    if (!SetConsoleCtrlHandler(first, true).ok() || !SetConsoleCtrlHandler(second, true).ok()) return 98;
    std::printf("ready\n");
    while (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!SetConsoleCtrlHandler(second, false).ok() || !SetConsoleCtrlHandler(first, false).ok()) return 97;
    std::printf("removed %u\n", pexo::Win32Code(SetConsoleCtrlHandler(first, false)).value_or(0));
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (cmd == "consolelist") {
    if (a.size() == 2 && a[1] == "free") {
      auto st = FreeConsole();
      if (!st.ok()) return Fail(st);
    }
    auto list = GetConsoleProcessList();
    if (!list.ok()) return Fail(list.status());
    for (uint32_t pid : *list) std::printf("%u\n", pid);
    return 0;
  }
  if (cmd == "crash") {
    // A handler a sanitizer installed would turn the crash into an exit.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 1;
  }
  return 2;
}
