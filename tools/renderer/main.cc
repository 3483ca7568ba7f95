// The stand-in renderer that development releases carry as bin/pexo-hmi.exe
// and bin/pexo-webview.exe. It draws nothing: it owns one top-level window,
// writes how it was started (command line, working directory, environment)
// as one JSON line to standard output, and exits 0 when the window gets
// WM_CLOSE. Fault switches: tools/renderer/faults.h.
//
// Built as pexo-native-launcher.exe it is the native launcher of a compiled
// release: before the window it checks its argument list ("--state" S
// "--backend-pipe" P "--backend-sid" SID ["--fullscreen"] "--admission-fd"
// "3" "--module-directory-fd" "4", nothing else) and reports what it
// inherited: the SHA-256 of descriptor 3's bytes, the names in the directory
// of descriptor 4 and every open descriptor from 3 up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/sha256.h"
#include "core/base/utc_time.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/window.h"
#include "core/platform/winpath.h"
#include "tools/renderer/faults.h"

extern char** environ;

namespace {

using namespace pexo;

struct Event {
  std::string event;
  std::string time;
  int64_t processId = 0;
  std::string program;
  std::string commandLine;
  std::string workingDirectory;
  std::vector<std::string> environment;
  int64_t exitCode = 0;
  std::string error;
  std::string admissionSha256;
  std::vector<std::string> moduleDirectory;
  std::vector<int64_t> descriptors;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("event", &Event::event), json::Field("time", &Event::time),
      json::Field("processId", &Event::processId), json::Field("program", &Event::program, json::kOmitEmpty),
      json::Field("commandLine", &Event::commandLine, json::kOmitEmpty),
      json::Field("workingDirectory", &Event::workingDirectory, json::kOmitEmpty),
      json::Field("environment", &Event::environment, json::kOmitEmpty),
      json::Field("exitCode", &Event::exitCode, json::kOmitEmpty),
      json::Field("error", &Event::error, json::kOmitEmpty),
      json::Field("admissionSha256", &Event::admissionSha256, json::kOmitEmpty),
      json::Field("moduleDirectory", &Event::moduleDirectory, json::kOmitEmpty),
      json::Field("descriptors", &Event::descriptors, json::kOmitEmpty));
};

void Emit(Event e) {
  e.time = FormatUtcTime(std::chrono::system_clock::now());
  e.processId = win::GetCurrentProcessId();
  Result<std::string> line = json::EncodeCompact(e);
  if (!line.ok()) return;
  std::fprintf(stdout, "%s\n", line->c_str());
  std::fflush(stdout);
}

int Fail(std::string error) {
  Emit({.event = "renderer-error", .error = std::move(error)});
  return 1;
}

#ifdef PEXO_NATIVE_LAUNCHER
// The launcher's checks; an error text, or empty with `out` filled. The
// inherited files are descriptors of this host's processes, read directly.
std::string CheckLaunch(const std::vector<std::string>& a, Event& out) {
  size_t n = a.size();
  const bool fullscreen = n == 11 && a[6] == "--fullscreen";
  if ((n != 10 && !fullscreen) || a[0] != "--state" || a[2] != "--backend-pipe" || a[4] != "--backend-sid" ||
      a[n - 4] != "--admission-fd" || a[n - 3] != "3" || a[n - 2] != "--module-directory-fd" || a[n - 1] != "4") {
    return "launcher arguments differ";
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) out.descriptors.push_back(fd);
  }
  struct stat st;
  if (fstat(3, &st) != 0 || !S_ISREG(st.st_mode)) return "descriptor 3 is not a file";
  std::string bytes;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t got = pread(3, buf, sizeof buf, at);
    if (got < 0) return "descriptor 3 unreadable";
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
    at += got;
  }
  out.admissionSha256 = Sha256Hex(bytes);
  if (fstat(4, &st) != 0 || !S_ISDIR(st.st_mode)) return "descriptor 4 is not a directory";
  DIR* d = fdopendir(dup(4));
  if (d == nullptr) return "descriptor 4 unreadable";
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.moduleDirectory.push_back(name);
  }
  closedir(d);
  std::sort(out.moduleDirectory.begin(), out.moduleDirectory.end());
  return "";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--state") state = argv[i + 1];
  }
  Event started{.event = "renderer-started"};
  started.program = argc > 0 ? winpath::Base(argv[0]) : "";
  started.commandLine = win::GetCommandLine();
  Result<std::string> cwd = win::GetCurrentDirectory();
  if (cwd.ok()) started.workingDirectory = *cwd;
  for (char** e = environ; *e != nullptr; ++e) started.environment.push_back(*e);
  Emit(started);
#ifdef PEXO_NATIVE_LAUNCHER
  Event inherited{.event = "launcher-inherited"};
  std::string refused = CheckLaunch(std::vector<std::string>(argv + 1, argv + argc), inherited);
  if (!refused.empty()) return Fail(refused);
  Emit(inherited);
#endif

  Result<renderer::Faults> faults = renderer::ReadFaults(state);
  if (!faults.ok()) return Fail(faults.status().text());
  if (faults->crashAtStart) std::abort();
  if (faults->exitAtStart != 0) {
    Emit({.event = "renderer-failed-start", .exitCode = faults->exitAtStart});
    return static_cast<int>(faults->exitAtStart);
  }

  Result<win::Window> window = win::Window::Create("Pexo Rozoriz");
  if (!window.ok()) return Fail(window.status().text());
  Emit({.event = "renderer-window"});
  const Context ctx = Context::Background();
  while (true) {
    Result<win::Message> m = window->GetMessage(ctx);
    if (!m.ok()) return Fail(m.status().text());
    if (m->message != win::kWmClose) continue;
    Result<renderer::Faults> now = renderer::ReadFaults(state);
    if (now.ok() && now->ignoreClose) {
      Emit({.event = "renderer-close-ignored"});
      continue;
    }
    Emit({.event = "renderer-closed"});
    return 0;
  }
}
