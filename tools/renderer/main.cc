// The stand-in renderer that development releases carry as bin/pexo-hmi.exe
// and bin/pexo-webview.exe. It draws nothing: it owns one top-level window,
// writes how it was started (command line, working directory, environment)
// as one JSON line to standard output, and exits 0 when the window gets
// WM_CLOSE. Fault switches: tools/renderer/faults.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/context.h"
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

  static constexpr auto kJsonFields = json::Fields(
      json::Field("event", &Event::event), json::Field("time", &Event::time),
      json::Field("processId", &Event::processId), json::Field("program", &Event::program, json::kOmitEmpty),
      json::Field("commandLine", &Event::commandLine, json::kOmitEmpty),
      json::Field("workingDirectory", &Event::workingDirectory, json::kOmitEmpty),
      json::Field("environment", &Event::environment, json::kOmitEmpty),
      json::Field("exitCode", &Event::exitCode, json::kOmitEmpty),
      json::Field("error", &Event::error, json::kOmitEmpty));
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
