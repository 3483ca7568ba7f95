// The service control manager on Win32: whether this process is a service
// is answered natively; the rest is not yet native.
#include "core/platform/service.h"
#include "core/platform/windows/native.h"

namespace pexo::win {

using native::Unimplemented;

Status ServiceManager::Close() {
  if (!valid_) return Win32Error(win32::kInvalidHandle, "CloseServiceHandle");
  valid_ = false;
  access_ = 0;
  return Status::Ok();
}

Status Service::Close() {
  if (key_.empty()) return Win32Error(win32::kInvalidHandle, "CloseServiceHandle");
  key_.clear();
  name_.clear();
  access_ = 0;
  return Status::Ok();
}

Result<ServiceManager> OpenSCManager(std::string_view, std::string_view, uint32_t) {
  return Unimplemented("OpenSCManager");
}
Result<Service> CreateService(const ServiceManager&, const CreateServiceArgs&) { return Unimplemented("CreateService"); }
Result<Service> OpenService(const ServiceManager&, std::string_view, uint32_t) { return Unimplemented("OpenService"); }
Status DeleteService(const Service&) { return Unimplemented("DeleteService"); }
Status ChangeServiceConfig(const Service&, const ChangeServiceConfigArgs&) {
  return Unimplemented("ChangeServiceConfig");
}
Result<QUERY_SERVICE_CONFIG> QueryServiceConfig(const Service&) { return Unimplemented("QueryServiceConfig"); }
Status ChangeServiceConfig2(const Service&, const SERVICE_DESCRIPTION&) { return Unimplemented("ChangeServiceConfig2"); }
Status ChangeServiceConfig2(const Service&, const SERVICE_FAILURE_ACTIONS&) {
  return Unimplemented("ChangeServiceConfig2");
}
Status ChangeServiceConfig2(const Service&, const SERVICE_FAILURE_ACTIONS_FLAG&) {
  return Unimplemented("ChangeServiceConfig2");
}
Status ChangeServiceConfig2(const Service&, const SERVICE_SID_INFO&) { return Unimplemented("ChangeServiceConfig2"); }
Status ChangeServiceConfig2(const Service&, const SERVICE_DELAYED_AUTO_START_INFO&) {
  return Unimplemented("ChangeServiceConfig2");
}
Status ChangeServiceConfig2(const Service&, const SERVICE_PRESHUTDOWN_INFO&) {
  return Unimplemented("ChangeServiceConfig2");
}
Status QueryServiceConfig2(const Service&, SERVICE_DESCRIPTION*) { return Unimplemented("QueryServiceConfig2"); }
Status QueryServiceConfig2(const Service&, SERVICE_FAILURE_ACTIONS*) { return Unimplemented("QueryServiceConfig2"); }
Status QueryServiceConfig2(const Service&, SERVICE_FAILURE_ACTIONS_FLAG*) {
  return Unimplemented("QueryServiceConfig2");
}
Status QueryServiceConfig2(const Service&, SERVICE_SID_INFO*) { return Unimplemented("QueryServiceConfig2"); }
Status QueryServiceConfig2(const Service&, SERVICE_DELAYED_AUTO_START_INFO*) {
  return Unimplemented("QueryServiceConfig2");
}
Status QueryServiceConfig2(const Service&, SERVICE_PRESHUTDOWN_INFO*) { return Unimplemented("QueryServiceConfig2"); }
Result<SERVICE_STATUS_PROCESS> QueryServiceStatusEx(const Service&) { return Unimplemented("QueryServiceStatusEx"); }
Status StartService(const Service&, const std::vector<std::string>&) { return Unimplemented("StartService"); }
Result<SERVICE_STATUS> ControlService(const Service&, uint32_t) { return Unimplemented("ControlService"); }
Status StartServiceCtrlDispatcher(std::string_view, ServiceMainFunction) {
  return Unimplemented("StartServiceCtrlDispatcher");
}
Result<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandlerEx(std::string_view, HandlerFunctionEx) {
  return Unimplemented("RegisterServiceCtrlHandlerEx");
}
Status SetServiceStatus(SERVICE_STATUS_HANDLE, const SERVICE_STATUS&) { return Unimplemented("SetServiceStatus"); }

// A process the service control manager started runs in session 0 with the
// SERVICE group (S-1-5-6) in its token; no interactive process has both.
Result<bool> IsCurrentProcessService() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return native::LastError("ProcessIdToSessionId");
  if (session != 0) return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID service = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    return native::LastError("AllocateAndInitializeSid");
  }
  BOOL member = FALSE;
  BOOL checked = ::CheckTokenMembership(nullptr, service, &member);
  FreeSid(service);
  if (!checked) return native::LastError("CheckTokenMembership");
  return member != FALSE;
}

}  // namespace pexo::win
