// The service control manager on Win32. A Service names its record by the
// service name; each call opens the manager and the service with the access
// the handle was opened with, and closes them again.
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/service.h"
#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;
using native::Utf8;
using native::Wide;

// Carries service control requests between the program's portable, UTF-8 types and the native
// wide-character API, in both directions. A ServiceManager from OpenSCManager is what
// CreateService and OpenService need, and the Service they return is what the configuration,
// status, start, control and delete calls take. Each call turns its input into native form first,
// runs the native function, then copies the answer into the portable struct or returns the error
// with a text naming the operation. On the service's own side, StartServiceCtrlDispatcher stores
// the main function in one process-wide record, and ServiceMain picks it up there. Control events
// reach a registered handler through a heap context, and SetServiceStatus uses the handle which
// that registration returned.
struct ServiceAccess {
  static ServiceManager MakeManager(uint32_t access) {
    ServiceManager m;
    m.valid_ = true;
    m.access_ = access;
    return m;
  }
  static Service MakeService(std::string name, uint32_t access) {
    Service s;
    // key_ is copied before the next line moves the string away; swapping the two would leave key_
    // with a moved-from name.
    s.key_ = name;
    s.name_ = std::move(name);
    s.access_ = access;
    return s;
  }
};

namespace {

// An open SC_HANDLE, closed when it goes.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  // The source is set to null, so exactly one of the two objects closes the handle. This move lets
  // a ScHandle be returned inside a Result.
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  // Assigning would have to close the handle already held, so it is ruled out. With the move
  // members declared, copying is gone too, and two objects can't close one handle.
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The two nulls select the local machine and its active services database. The caller picks the
// smallest access its next step needs.
Result<ScHandle> Manager(uint32_t access, std::string_view op) {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
  if (h == nullptr) return LastError(op);
  return ScHandle(h);
}

// The service a handle names, opened with the handle's access.
Result<ScHandle> Open(const Service& s, std::string_view op) {
  // A default or otherwise invalid Service is turned away here, before any manager is opened.
  if (!s.valid()) return Win32Error(win32::kInvalidHandle, op);
  // Connecting is all that opening a service needs from the manager, whatever access the
  // ServiceManager was made with. scm closes on return, while the service handle stands on its own
  // and stays open.
  PEXO_ASSIGN_OR_RETURN(ScHandle scm, Manager(SC_MANAGER_CONNECT, op));
  PEXO_ASSIGN_OR_RETURN(std::wstring name, Wide(s.name()));
  SC_HANDLE h = OpenServiceW(scm.get(), name.c_str(), s.access());
  if (h == nullptr) return LastError(op);
  return ScHandle(h);
}

// A double-NUL-terminated list.
Result<std::wstring> MultiString(const std::vector<std::string>& items) {
  // Each item is followed by a NUL and one more NUL ends the list: {"a", "b"} becomes a, NUL, b,
  // NUL, NUL. For no items the string holds one NUL and c_str() supplies the second, which is a
  // valid empty list. An item must not be empty, because a reader would take it for the end.
  std::wstring out;
  for (const std::string& i : items) {
    PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(i));
    out += w;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

Result<std::vector<std::string>> FromMultiString(const wchar_t* list) {
  std::vector<std::string> out;
  // Each step skips one string and its NUL, and the walk ends at the first empty string. A null
  // list gives an empty vector.
  for (const wchar_t* p = list; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
    PEXO_ASSIGN_OR_RETURN(std::string s, Utf8(p));
    out.push_back(std::move(s));
  }
  return out;
}

// The native structs may hold null for a text that isn't set; here that reads as an empty string.
Result<std::string> Text(const wchar_t* s) { return s == nullptr ? std::string() : Utf8(s); }

// "" stays null (no change, or none).
struct OptionalWide {
  std::wstring text;
  bool set = false;
  // The pointer is worked out on demand and not stored, because moving a short wstring can move
  // its characters too. It is good only while this object lives and text is unchanged.
  const wchar_t* get() const { return set ? text.c_str() : nullptr; }
};
// For "" the result has set false and get() returns null; for "x" get() points at the wide copy.
// An empty string can therefore not be passed on as a value through this helper.
Result<OptionalWide> OrNull(const std::string& s) {
  OptionalWide out;
  if (s.empty()) return out;
  PEXO_ASSIGN_OR_RETURN(out.text, Wide(s));
  out.set = true;
  return out;
}

// Shared tail of the ChangeServiceConfig2 overloads. `info` must point to the native struct that
// belongs to `level`, since the void pointer hides a mismatch from the compiler, and whatever it
// points to must live until the call returns.
Status Change2(const Service& s, DWORD level, void* info) {
  const std::string op = "ChangeServiceConfig2 " + s.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(s, op));
  if (!ChangeServiceConfig2W(h.get(), level, info)) return LastError(op);
  return Status::Ok();
}

// QueryServiceConfig2 of `level` into a buffer of its size; `use` reads it.
template <typename Use>
Status Query2(const Service& s, DWORD level, Use use) {
  const std::string op = "QueryServiceConfig2 " + s.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(s, op));
  DWORD n = 0;
  // This first call is meant to fail: with no buffer it only reports in n how many bytes are
  // needed.
  QueryServiceConfig2W(h.get(), level, nullptr, 0, &n);
  // Only the "buffer too small" error means that n is usable; a refused access or an unsupported
  // level ends here.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError(op);
  std::vector<unsigned char> buf(n);
  if (!QueryServiceConfig2W(h.get(), level, buf.data(), n, &n)) return LastError(op);
  // The strings and arrays in the native struct point into buf, which is gone after this return,
  // so `use` must copy whatever it keeps.
  return use(buf.data());
}

// The unqualified SERVICE_STATUS is the portable type and the one with :: is the native type.
// Copying field by field means that their layouts need not agree.
SERVICE_STATUS FromNative(const ::SERVICE_STATUS& n) {
  SERVICE_STATUS s;
  s.dwServiceType = n.dwServiceType;
  s.dwCurrentState = n.dwCurrentState;
  s.dwControlsAccepted = n.dwControlsAccepted;
  s.dwWin32ExitCode = n.dwWin32ExitCode;
  s.dwServiceSpecificExitCode = n.dwServiceSpecificExitCode;
  s.dwCheckPoint = n.dwCheckPoint;
  s.dwWaitHint = n.dwWaitHint;
  return s;
}

// The dispatcher's service: one per process, as the seam serves it.
struct Dispatch {
  // Guards the two fields below, which are written by the thread that starts the dispatcher and
  // read on the thread that runs ServiceMain.
  std::mutex mu;
  // The table given to the dispatcher points at these characters, so they are kept here and not in
  // a local.
  std::wstring name;
  ServiceMainFunction main;
};
Dispatch& dispatch() {
  static Dispatch* d = new Dispatch();  // lives as long as the process
  return *d;
}

// The system calls this on a thread of its own once the dispatcher is connected. The first
// argument is the service name, followed by any start arguments.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    Result<std::string> a = Utf8(argv[i]);
    // An argument that can't be converted becomes an empty string instead of being dropped, so the
    // ones after it keep their positions.
    args.push_back(a.ok() ? std::move(*a) : std::string());
  }
  ServiceMainFunction main;
  {
    std::lock_guard<std::mutex> lock(dispatch().mu);
    // main is copied under the lock and called after it is released. It may run for the whole life
    // of the service, and the lock would be held all that time otherwise.
    main = dispatch().main;
  }
  if (main) main(std::move(args));
}

// `context` is the HandlerFunctionEx that RegisterServiceCtrlHandlerEx allocated. The event data
// pointer is not passed on, and the handler's return value goes back to the system as the answer
// to the control.
DWORD WINAPI HandlerEx(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  return (*static_cast<HandlerFunctionEx*>(context))(control, event_type);
}

}  // namespace

Result<ServiceManager> OpenSCManager(std::string_view machine_name, std::string_view database_name,
                                     uint32_t desired_access) {
  const std::string op = "OpenSCManager";
  PEXO_ASSIGN_OR_RETURN(std::wstring machine, Wide(machine_name));
  PEXO_ASSIGN_OR_RETURN(std::wstring database, Wide(database_name));
  // An empty machine name means the local machine and an empty database name the default one; the
  // API expects null for both.
  SC_HANDLE h = OpenSCManagerW(machine.empty() ? nullptr : machine.c_str(),
                               database.empty() ? nullptr : database.c_str(), desired_access);
  if (h == nullptr) return LastError(op);
  // The open has shown that the access is granted, and nothing else is needed from the handle. The
  // result carries the access mask, so that later calls can ask for it again.
  CloseServiceHandle(h);
  return ServiceAccess::MakeManager(desired_access);
}

Result<Service> CreateService(const ServiceManager& scm, const CreateServiceArgs& args) {
  const std::string op = "CreateService " + args.service_name;
  if (!scm.valid()) return Win32Error(win32::kInvalidHandle, op);
  // The access given to OpenSCManager is used again here, so it must have included the right to
  // create services.
  PEXO_ASSIGN_OR_RETURN(ScHandle manager, Manager(scm.access(), op));
  PEXO_ASSIGN_OR_RETURN(std::wstring name, Wide(args.service_name));
  // Without a display name the service name is shown: service_name "abc" with an empty
  // display_name gives "abc" for both.
  PEXO_ASSIGN_OR_RETURN(std::wstring display, Wide(args.display_name.empty() ? args.service_name : args.display_name));
  PEXO_ASSIGN_OR_RETURN(std::wstring binary, Wide(args.binary_path_name));
  PEXO_ASSIGN_OR_RETURN(std::wstring dependencies, MultiString(args.dependencies));
  PEXO_ASSIGN_OR_RETURN(OptionalWide account, OrNull(args.service_start_name));
  PEXO_ASSIGN_OR_RETURN(OptionalWide password, OrNull(args.password));
  // The nulls after the binary path leave out the load order group and its tag. A null account
  // makes the service run as LocalSystem.
  SC_HANDLE h = CreateServiceW(manager.get(), name.c_str(), display.c_str(), args.desired_access, args.service_type,
                               args.start_type, args.error_control, binary.c_str(), nullptr, nullptr,
                               dependencies.c_str(), account.get(), password.get());
  if (h == nullptr) return LastError(op);
  CloseServiceHandle(h);
  // The new Service remembers desired_access, and Open asks for just that on every later call. A
  // right left out here is missing there too.
  return ServiceAccess::MakeService(args.service_name, args.desired_access);
}

Result<Service> OpenService(const ServiceManager& scm, std::string_view service_name, uint32_t desired_access) {
  const std::string op = "OpenService " + std::string(service_name);
  if (!scm.valid()) return Win32Error(win32::kInvalidHandle, op);
  PEXO_ASSIGN_OR_RETURN(ScHandle manager, Manager(scm.access(), op));
  PEXO_ASSIGN_OR_RETURN(std::wstring name, Wide(service_name));
  // Opening now reports a missing service or a refused access at once. A later call can still
  // fail, as the record may be deleted in between.
  SC_HANDLE h = OpenServiceW(manager.get(), name.c_str(), desired_access);
  if (h == nullptr) return LastError(op);
  CloseServiceHandle(h);
  return ServiceAccess::MakeService(std::string(service_name), desired_access);
}

Status DeleteService(const Service& service) {
  const std::string op = "DeleteService " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  // The leading :: reaches the native function, which the function of the same name in this
  // namespace hides. The system only marks the service for deletion; the record goes once the
  // service has stopped and all open handles to it are closed.
  if (!::DeleteService(h.get())) return LastError(op);
  return Status::Ok();
}

// An empty string in `args` leaves that setting unchanged. The three numeric fields are passed on
// as they are, so a caller who wants to keep one must give SERVICE_NO_CHANGE.
Status ChangeServiceConfig(const Service& service, const ChangeServiceConfigArgs& args) {
  const std::string op = "ChangeServiceConfig " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  PEXO_ASSIGN_OR_RETURN(OptionalWide binary, OrNull(args.binary_path_name));
  PEXO_ASSIGN_OR_RETURN(OptionalWide account, OrNull(args.service_start_name));
  PEXO_ASSIGN_OR_RETURN(OptionalWide password, OrNull(args.password));
  PEXO_ASSIGN_OR_RETURN(OptionalWide display, OrNull(args.display_name));
  // Declared outside the `if` because the native call below reads its characters. An absent list
  // is passed as null and keeps the dependencies, while a present but empty list is passed as two
  // NULs and removes them.
  std::wstring dependencies;
  if (args.dependencies) {
    PEXO_ASSIGN_OR_RETURN(dependencies, MultiString(*args.dependencies));
  }
  if (!ChangeServiceConfigW(h.get(), args.service_type, args.start_type, args.error_control, binary.get(), nullptr,
                            nullptr, args.dependencies ? dependencies.c_str() : nullptr, account.get(),
                            password.get(), display.get())) {
    return LastError(op);
  }
  return Status::Ok();
}

Result<QUERY_SERVICE_CONFIG> QueryServiceConfig(const Service& service) {
  const std::string op = "QueryServiceConfig " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  DWORD n = 0;
  QueryServiceConfigW(h.get(), nullptr, 0, &n);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError(op);
  // n is larger than the struct itself: the strings are placed in the same block, and the struct's
  // pointers lead into it. They are converted below while buf is alive.
  std::vector<unsigned char> buf(n);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(h.get(), c, n, &n)) return LastError(op);
  QUERY_SERVICE_CONFIG out;
  out.dwServiceType = c->dwServiceType;
  out.dwStartType = c->dwStartType;
  out.dwErrorControl = c->dwErrorControl;
  out.dwTagId = c->dwTagId;
  PEXO_ASSIGN_OR_RETURN(out.lpBinaryPathName, Text(c->lpBinaryPathName));
  PEXO_ASSIGN_OR_RETURN(out.lpLoadOrderGroup, Text(c->lpLoadOrderGroup));
  PEXO_ASSIGN_OR_RETURN(out.lpDependencies, FromMultiString(c->lpDependencies));
  PEXO_ASSIGN_OR_RETURN(out.lpServiceStartName, Text(c->lpServiceStartName));
  PEXO_ASSIGN_OR_RETURN(out.lpDisplayName, Text(c->lpDisplayName));
  return out;
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_DESCRIPTION& info) {
  // OrNull is not used here, because null would mean "no change". An empty description is passed
  // as a pointer to an empty string, which deletes the one stored.
  PEXO_ASSIGN_OR_RETURN(std::wstring text, Wide(info.lpDescription));
  SERVICE_DESCRIPTIONW d{text.data()};
  return Change2(service, SERVICE_CONFIG_DESCRIPTION, &d);
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS& info) {
  // These wide strings and the action list below own the memory that f points to, so they must
  // stay in scope until Change2 returns.
  PEXO_ASSIGN_OR_RETURN(OptionalWide reboot, OrNull(info.lpRebootMsg));
  PEXO_ASSIGN_OR_RETURN(OptionalWide command, OrNull(info.lpCommand));
  std::vector<::SC_ACTION> actions;
  if (info.lpsaActions) {
    for (const SC_ACTION& a : *info.lpsaActions) actions.push_back({static_cast<::SC_ACTION_TYPE>(a.Type), a.Delay});
  }
  SERVICE_FAILURE_ACTIONSW f{};
  f.dwResetPeriod = info.dwResetPeriod;
  // The native struct declares its strings as writable, hence the cast.
  f.lpRebootMsg = const_cast<wchar_t*>(reboot.get());
  f.lpCommand = const_cast<wchar_t*>(command.get());
  // No list leaves the actions as they are; an empty one (a pointer with no
  // entries) removes them.
  ::SC_ACTION none{};
  f.cActions = static_cast<DWORD>(actions.size());
  f.lpsaActions = info.lpsaActions ? (actions.empty() ? &none : actions.data()) : nullptr;
  return Change2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &f);
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS_FLAG& info) {
  ::SERVICE_FAILURE_ACTIONS_FLAG f{info.fFailureActionsOnNonCrashFailures ? TRUE : FALSE};
  return Change2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f);
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_SID_INFO& info) {
  ::SERVICE_SID_INFO s{info.dwServiceSidType};
  return Change2(service, SERVICE_CONFIG_SERVICE_SID_INFO, &s);
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_DELAYED_AUTO_START_INFO& info) {
  ::SERVICE_DELAYED_AUTO_START_INFO d{info.fDelayedAutostart ? TRUE : FALSE};
  return Change2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d);
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_PRESHUTDOWN_INFO& info) {
  ::SERVICE_PRESHUTDOWN_INFO p{info.dwPreshutdownTimeout};
  return Change2(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &p);
}

Status QueryServiceConfig2(const Service& service, SERVICE_DESCRIPTION* info) {
  return Query2(service, SERVICE_CONFIG_DESCRIPTION, [&](void* p) -> Status {
    // A service without a description comes back as null, which Text turns into "".
    PEXO_ASSIGN_OR_RETURN(info->lpDescription, Text(static_cast<SERVICE_DESCRIPTIONW*>(p)->lpDescription));
    return Status::Ok();
  });
}

Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS* info) {
  return Query2(service, SERVICE_CONFIG_FAILURE_ACTIONS, [&](void* p) -> Status {
    const auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(p);
    // Fields are written as they are read, so if a text below fails to convert, `info` is left
    // partly updated.
    info->dwResetPeriod = f->dwResetPeriod;
    PEXO_ASSIGN_OR_RETURN(info->lpRebootMsg, Text(f->lpRebootMsg));
    PEXO_ASSIGN_OR_RETURN(info->lpCommand, Text(f->lpCommand));
    std::vector<SC_ACTION> actions;
    for (DWORD i = 0; i < f->cActions; ++i) {
      actions.push_back({static_cast<SC_ACTION_TYPE>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay});
    }
    // The list is set even when there are no actions. Passing such a queried struct back to
    // ChangeServiceConfig2 therefore removes the actions instead of leaving them alone.
    info->lpsaActions = std::move(actions);
    return Status::Ok();
  });
}

Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS_FLAG* info) {
  return Query2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, [&](void* p) -> Status {
    info->fFailureActionsOnNonCrashFailures =
        static_cast<::SERVICE_FAILURE_ACTIONS_FLAG*>(p)->fFailureActionsOnNonCrashFailures != FALSE;
    return Status::Ok();
  });
}

Status QueryServiceConfig2(const Service& service, SERVICE_SID_INFO* info) {
  return Query2(service, SERVICE_CONFIG_SERVICE_SID_INFO, [&](void* p) -> Status {
    info->dwServiceSidType = static_cast<::SERVICE_SID_INFO*>(p)->dwServiceSidType;
    return Status::Ok();
  });
}

Status QueryServiceConfig2(const Service& service, SERVICE_DELAYED_AUTO_START_INFO* info) {
  return Query2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, [&](void* p) -> Status {
    info->fDelayedAutostart = static_cast<::SERVICE_DELAYED_AUTO_START_INFO*>(p)->fDelayedAutostart != FALSE;
    return Status::Ok();
  });
}

Status QueryServiceConfig2(const Service& service, SERVICE_PRESHUTDOWN_INFO* info) {
  return Query2(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, [&](void* p) -> Status {
    info->dwPreshutdownTimeout = static_cast<::SERVICE_PRESHUTDOWN_INFO*>(p)->dwPreshutdownTimeout;
    return Status::Ok();
  });
}

Result<SERVICE_STATUS_PROCESS> QueryServiceStatusEx(const Service& service) {
  const std::string op = "QueryServiceStatusEx " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  ::SERVICE_STATUS_PROCESS n{};
  DWORD size = 0;
  // This struct has a fixed size and no pointers, so one call is enough and the buffer sizing of
  // the config queries isn't needed.
  if (!::QueryServiceStatusEx(h.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&n), sizeof n, &size)) {
    return LastError(op);
  }
  SERVICE_STATUS_PROCESS out;
  out.dwServiceType = n.dwServiceType;
  out.dwCurrentState = n.dwCurrentState;
  out.dwControlsAccepted = n.dwControlsAccepted;
  out.dwWin32ExitCode = n.dwWin32ExitCode;
  out.dwServiceSpecificExitCode = n.dwServiceSpecificExitCode;
  out.dwCheckPoint = n.dwCheckPoint;
  out.dwWaitHint = n.dwWaitHint;
  out.dwProcessId = n.dwProcessId;
  out.dwServiceFlags = n.dwServiceFlags;
  return out;
}

Status StartService(const Service& service, const std::vector<std::string>& args) {
  const std::string op = "StartService " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  // All strings are stored before any pointer is taken. Growing this vector can move short
  // strings, whose characters lie inside the object, and would leave earlier pointers dangling.
  std::vector<std::wstring> wide;
  for (const std::string& a : args) {
    PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(a));
    wide.push_back(std::move(w));
  }
  std::vector<LPCWSTR> argv;
  for (const std::wstring& w : wide) argv.push_back(w.c_str());
  // Success means that the start was accepted, not that the service is running;
  // QueryServiceStatusEx tells how far it has come.
  if (!StartServiceW(h.get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
    return LastError(op);
  }
  return Status::Ok();
}

Result<SERVICE_STATUS> ControlService(const Service& service, uint32_t control) {
  const std::string op = "ControlService " + service.name();
  PEXO_ASSIGN_OR_RETURN(ScHandle h, Open(service, op));
  ::SERVICE_STATUS n{};
  // n is the status right after the control was delivered, so a stopped service may still be
  // reported as stop pending.
  if (!::ControlService(h.get(), control, &n)) return LastError(op);
  return FromNative(n);
}

Status StartServiceCtrlDispatcher(std::string_view service_name, ServiceMainFunction main) {
  const std::string op = "StartServiceCtrlDispatcher " + std::string(service_name);
  PEXO_ASSIGN_OR_RETURN(std::wstring name, Wide(service_name));
  {
    // The record must be filled before the dispatcher starts, since ServiceMain may run at once
    // and would find no main function.
    std::lock_guard<std::mutex> lock(dispatch().mu);
    dispatch().name = name;
    dispatch().main = std::move(main);
  }
  // The entry of two nulls marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{dispatch().name.data(), ServiceMain}, {nullptr, nullptr}};
  // On success this blocks the calling thread until the services of the process have stopped. It
  // fails when the process was not started by the service control manager.
  if (!StartServiceCtrlDispatcherW(table)) return LastError(op);
  return Status::Ok();
}

Result<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandlerEx(std::string_view service_name, HandlerFunctionEx handler) {
  const std::string op = "RegisterServiceCtrlHandlerEx " + std::string(service_name);
  PEXO_ASSIGN_OR_RETURN(std::wstring name, Wide(service_name));
  // The handler lives as long as the process: the system may call it to the end.
  auto* context = new HandlerFunctionEx(std::move(handler));
  ::SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name.c_str(), HandlerEx, context);
  if (h == nullptr) {
    delete context;
    return LastError(op);
  }
  // The portable handle is an integer, and SetServiceStatus casts it back. It needs no closing.
  return static_cast<SERVICE_STATUS_HANDLE>(reinterpret_cast<uintptr_t>(h));
}

Status SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  ::SERVICE_STATUS n{};
  n.dwServiceType = status.dwServiceType;
  n.dwCurrentState = status.dwCurrentState;
  n.dwControlsAccepted = status.dwControlsAccepted;
  n.dwWin32ExitCode = status.dwWin32ExitCode;
  n.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
  n.dwCheckPoint = status.dwCheckPoint;
  n.dwWaitHint = status.dwWaitHint;
  if (!::SetServiceStatus(reinterpret_cast<::SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(handle)), &n)) {
    return LastError("SetServiceStatus");
  }
  return Status::Ok();
}

// A process the service control manager started runs in session 0 with the
// SERVICE group (S-1-5-6) in its token; no interactive process has both.
Result<bool> IsCurrentProcessService() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return LastError("ProcessIdToSessionId");
  // Outside session 0 the answer is already no, and the token isn't looked at.
  if (session != 0) return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID service = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    return LastError("AllocateAndInitializeSid");
  }
  BOOL member = FALSE;
  // The null token stands for the calling thread's own identity. The call's return value says
  // whether the check worked, and `member` holds the answer, so both have to be looked at.
  BOOL checked = ::CheckTokenMembership(nullptr, service, &member);
  FreeSid(service);
  if (!checked) return LastError("CheckTokenMembership");
  return member != FALSE;
}

}  // namespace pexo::win
