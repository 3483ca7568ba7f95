// A small service program for the service control manager tests. Its
// behaviour comes from "key=value" words on its command line:
//   log=<linux path>   lines appended: "start <args>", "control <n>", ...
//   tag=<word>         prefix of every line ("<tag> start ...")
//   accept=<n>         controls accepted once running (default 5)
//   exit=<n>           Win32 exit code reported with the stopped state
//   specific=<n>       service-specific exit code
//   mode=run|crash|no-stop|never-connect
//     run:            runs until stopped
//     crash:          reports running, then ends without reporting stopped
//     no-stop:        never reports stopped; ends when stopped
//     never-connect:  sleeps without calling the dispatcher
//   start-other=<name> once running, starts that service ("start-other <code>")
//   detach=<path>      once running, starts a detached copy of itself in hold
//                      mode on that Windows path ("detached <pid>")
//   mode=hold flag=<path> code=<n>
//                      no service: waits until the Windows file <path> exists,
//                      then exits with <n>
// Control 200 makes a running service end at once without reporting.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"

namespace {

using namespace pexo::win;  // NOLINT

std::map<std::string, std::string> g_opts;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

std::string Opt(const std::string& key, const std::string& def) {
  auto it = g_opts.find(key);
  return it == g_opts.end() ? def : it->second;
}

uint32_t NumOpt(const std::string& key, uint32_t def) {
  auto it = g_opts.find(key);
  return it == g_opts.end() ? def : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

void Log(const std::string& line) {
  const std::string path = Opt("log", "");
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const std::string tag = Opt("tag", "");
  std::string l = (tag.empty() ? "" : tag + " ") + line + "\n";
  (void)!write(fd, l.data(), l.size());
  close(fd);
}

SERVICE_STATUS_HANDLE g_handle = 0;

void Report(uint32_t state, uint32_t accept, uint32_t checkpoint, uint32_t wait_hint, uint32_t exit = 0,
            uint32_t specific = 0) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accept, exit, specific, checkpoint, wait_hint};
  pexo::Status st = SetServiceStatus(g_handle, s);
  if (!st.ok()) Log("report-failed " + st.text());
}

void ServiceMain(std::vector<std::string> args) {
  std::string line = "start";
  for (const std::string& a : args) line += " " + a;
  Log(line);
  auto handle = RegisterServiceCtrlHandlerEx(args.empty() ? "" : args[0], [](uint32_t control, uint32_t) -> uint32_t {
    Log("control " + std::to_string(control));
    if (control == 200) _exit(9);
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN ||
        control == SERVICE_CONTROL_PRESHUTDOWN) {
      Report(SERVICE_STOP_PENDING, 0, 1, 5000);
      std::lock_guard<std::mutex> l(g_mu);
      g_stop = true;
      g_cv.notify_all();
    }
    return 0;
  });
  if (!handle.ok()) {
    Log("register-failed " + handle.status().text());
    return;
  }
  g_handle = *handle;
  Report(SERVICE_START_PENDING, 0, 1, 5000);
  Report(SERVICE_RUNNING, NumOpt("accept", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN), 0, 0);
  if (const std::string other = Opt("start-other", ""); !other.empty()) {
    pexo::Status st = pexo::Status::Ok();
    auto scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
    auto svc = scm.ok() ? OpenService(*scm, other, SERVICE_START) : pexo::Result<Service>(scm.status());
    st = svc.ok() ? StartService(*svc) : svc.status();
    std::optional<uint32_t> code = pexo::Win32Code(st);
    Log("start-other " + std::to_string(st.ok() ? 0 : (code ? *code : 1)));
  }
  if (const std::string flag = Opt("detach", ""); !flag.empty()) {
    ProcessStartup child;
    const std::string image = CommandLineToArgv(GetCommandLine()).at(0);
    child.command_line = "\"" + image + "\" mode=hold code=42 flag=" + flag + " log=" + Opt("log", "") + " tag=child";
    child.creation_flags = kDetachedProcess;
    auto started = CreateProcess(child);
    Log(started.ok() ? "detached " + std::to_string(started->process_id) : "detach-failed " + started.status().text());
  }
  if (Opt("mode", "run") == "crash") {
    Log("crashing");
    _exit(3);
  }
  std::unique_lock<std::mutex> l(g_mu);
  g_cv.wait(l, [] { return g_stop; });
  if (Opt("mode", "run") == "no-stop") {
    Log("ending-unreported");
    _exit(0);
  }
  Log("stopped");
  Report(SERVICE_STOPPED, 0, 0, 0, NumOpt("exit", 0), NumOpt("specific", 0));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) g_opts[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto is_service = IsCurrentProcessService();
  Log(std::string("is-service ") + (is_service.ok() ? (*is_service ? "1" : "0") : "error"));
  auto token = GetCurrentProcessToken();
  if (token.ok()) Log("user " + token->user.ToString());
  if (Opt("mode", "run") == "hold") {
    while (!GetFileAttributes(Opt("flag", "")).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return static_cast<int>(NumOpt("code", 0));
  }
  if (Opt("mode", "run") == "never-connect") {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  }
  pexo::Status st = StartServiceCtrlDispatcher("ProbeService", ServiceMain);
  if (!st.ok()) {
    std::optional<uint32_t> code = pexo::Win32Code(st);
    Log("dispatcher-error " + std::to_string(code ? *code : 0));
    std::fprintf(stderr, "%s\n", st.text().c_str());
    return 1;
  }
  Log("dispatcher-returned");
  return 0;
}
