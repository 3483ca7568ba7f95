// A test program placed as the Manager executable of an emulated host.
//   serve ...                 as the "PexoRozorizManager" service: builds the
//                             plan of its own image from the request in
//                             C:\ProgramData\desktop-probe\request.json, runs
//                             the desktop step and writes its result ("ok" or
//                             the error) to result.txt there, then stops.
//   view-enrolled-windows     as the logon task: writes its identity and
//                             command line to viewer.txt there.
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/desktop/native_desktop.h"
#include "rozoriz/manager/provision/provision_record.h"

namespace {

using namespace pexo;  // NOLINT
namespace win = pexo::win;

constexpr char kDir[] = "C:\\ProgramData\\desktop-probe";

Status Write(const std::string& name, const std::string& text) {
  return manager::config::atomicWriteDurable(winpath::Join(kDir, name), text, 0644);
}

Status EnsureDesktop() {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        manager::config::readBoundedFile(winpath::Join(kDir, "request.json"), 1 << 20));
  manager::provision::WindowsProvisionRequest request;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, request));
  PEXO_ASSIGN_OR_RETURN(std::string image, win::GetModuleFileName());
  const std::string release = winpath::Base(winpath::Dir(image));
  PEXO_ASSIGN_OR_RETURN(manager::provision::KnownProvision known,
                        manager::provision::windowsKnownProvision(release.substr(0, release.find('-')), request));
  return manager::desktop::WindowsNativeDesktop()->ensure(known.plan);
}

win::SERVICE_STATUS_HANDLE g_handle = 0;

void Report(uint32_t state) {
  (void)win::SetServiceStatus(g_handle, {win::SERVICE_WIN32_OWN_PROCESS, state, 0, 0, 0, 0, 0});
}

void ServiceMain(std::vector<std::string> args) {
  auto handle = win::RegisterServiceCtrlHandlerEx(args.empty() ? "" : args[0],
                                                  [](uint32_t, uint32_t) -> uint32_t { return 0; });
  if (!handle.ok()) return;
  g_handle = *handle;
  Report(win::SERVICE_RUNNING);
  Status st = EnsureDesktop();
  (void)Write("result.txt", st.ok() ? "ok" : st.text());
  Report(win::SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "view-enrolled-windows") {
    auto token = win::GetCurrentProcessToken();
    if (!token.ok()) return 1;
    const std::string text = "user " + token->user.ToString() + "\nelevated " + (token->elevated ? "1" : "0") +
                             "\nsession " + std::to_string(token->session_id) + "\ncommand " + win::GetCommandLine() +
                             "\n";
    return Write("viewer.txt", text).ok() ? 0 : 1;
  }
  return win::StartServiceCtrlDispatcher("PexoRozorizManager", ServiceMain).ok() ? 0 : 1;
}
