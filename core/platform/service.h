// The service control manager, Win32-shaped: service records, their
// configuration and run state, starting and controlling services, and the
// service-process side (the control dispatcher a service binary runs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win {

// Service types.
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

// Error control.
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// "Keep this setting" for the numeric arguments of ChangeServiceConfig.
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Accepted controls.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x001;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;

// Access rights of the manager.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;  // DELETE
inline constexpr uint32_t SERVICE_READ_CONTROL = 0x20000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Failure action types.
enum SC_ACTION_TYPE : uint32_t { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };

// Service SID types.
inline constexpr uint32_t SERVICE_SID_TYPE_NONE = 0;
inline constexpr uint32_t SERVICE_SID_TYPE_UNRESTRICTED = 1;
inline constexpr uint32_t SERVICE_SID_TYPE_RESTRICTED = 3;

inline constexpr uint32_t INFINITE_RESET_PERIOD = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Handles. Closing is releasing the object; both are movable only.

class ServiceManager {
 public:
  ServiceManager() = default;
  bool valid() const { return valid_; }
  uint32_t access() const { return access_; }
  // CloseServiceHandle; a second close fails with 6.
  Status Close();

 private:
  friend struct ServiceAccess;
  bool valid_ = false;
  uint32_t access_ = 0;
};

class Service {
 public:
  Service() = default;
  bool valid() const { return !key_.empty(); }
  uint32_t access() const { return access_; }
  // The service's name as created.
  const std::string& name() const { return name_; }
  // CloseServiceHandle; a second close fails with 6.
  Status Close();

 private:
  friend struct ServiceAccess;
  std::string key_;  // the record's identity (a recreated service is another one)
  std::string name_;
  uint32_t access_ = 0;
};

// OpenSCManager of the local machine (the machine name must be empty or
// this computer's; the database name empty or "ServicesActive"). Access is
// checked against the caller's token: error 5.
Result<ServiceManager> OpenSCManager(std::string_view machine_name, std::string_view database_name,
                                     uint32_t desired_access);

struct CreateServiceArgs {
  std::string service_name;
  std::string display_name;  // empty: the service name
  uint32_t desired_access = SERVICE_ALL_ACCESS;
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string binary_path_name;  // a Windows command line
  std::vector<std::string> dependencies;
  std::string service_start_name;  // empty: LocalSystem
  std::string password;            // checked for form only; never stored
};
// 1073 when the name exists, 1078 when the display name is taken, 1072 when
// a service of that name is marked for deletion, 123 for a bad name, 87 for
// bad numbers, 1059 for a dependency cycle, 1332 for an unknown account.
Result<Service> CreateService(const ServiceManager& scm, const CreateServiceArgs& args);
// 1060 when there is no such service (names compare ignoring case).
Result<Service> OpenService(const ServiceManager& scm, std::string_view service_name, uint32_t desired_access);
// Marks the service for deletion; it goes once it is stopped. 1072 when
// already marked.
Status DeleteService(const Service& service);

// ChangeServiceConfig. Texts: empty keeps the setting. Dependencies: nullopt
// keeps them, an empty list (the double-NUL form) clears them.
struct ChangeServiceConfigArgs {
  uint32_t service_type = SERVICE_NO_CHANGE;
  uint32_t start_type = SERVICE_NO_CHANGE;
  uint32_t error_control = SERVICE_NO_CHANGE;
  std::string binary_path_name;
  std::optional<std::vector<std::string>> dependencies;
  std::string service_start_name;
  std::string password;
  std::string display_name;
};
// The dependency argument that clears every dependency.
inline std::optional<std::vector<std::string>> ClearDependencies() { return std::vector<std::string>{}; }
Status ChangeServiceConfig(const Service& service, const ChangeServiceConfigArgs& args);

struct QUERY_SERVICE_CONFIG {
  uint32_t dwServiceType = 0;
  uint32_t dwStartType = 0;
  uint32_t dwErrorControl = 0;
  std::string lpBinaryPathName;
  std::string lpLoadOrderGroup;
  uint32_t dwTagId = 0;
  std::vector<std::string> lpDependencies;
  std::string lpServiceStartName;
  std::string lpDisplayName;
};
Result<QUERY_SERVICE_CONFIG> QueryServiceConfig(const Service& service);

// Information levels of ChangeServiceConfig2 / QueryServiceConfig2.
struct SERVICE_DESCRIPTION {
  std::string lpDescription;  // empty: no description
};
struct SC_ACTION {
  SC_ACTION_TYPE Type = SC_ACTION_NONE;
  uint32_t Delay = 0;  // milliseconds
  friend bool operator==(const SC_ACTION&, const SC_ACTION&) = default;
};
struct SERVICE_FAILURE_ACTIONS {
  uint32_t dwResetPeriod = 0;  // seconds; INFINITE_RESET_PERIOD never resets
  std::string lpRebootMsg;     // change: empty keeps
  std::string lpCommand;       // change: empty keeps
  // Change: nullopt keeps the reset period and the actions; an empty list
  // deletes both. Query: the actions (empty when none).
  std::optional<std::vector<SC_ACTION>> lpsaActions;

  // No action but SC_ACTION_NONE: the SCM never restarts, reboots or runs
  // a command by itself.
  bool OnlyNoneActions() const {
    for (const SC_ACTION& a : lpsaActions.value_or(std::vector<SC_ACTION>{})) {
      if (a.Type != SC_ACTION_NONE) return false;
    }
    return true;
  }
};
struct SERVICE_FAILURE_ACTIONS_FLAG {
  bool fFailureActionsOnNonCrashFailures = false;
};
struct SERVICE_SID_INFO {
  uint32_t dwServiceSidType = SERVICE_SID_TYPE_NONE;
};
struct SERVICE_DELAYED_AUTO_START_INFO {
  bool fDelayedAutostart = false;
};
struct SERVICE_PRESHUTDOWN_INFO {
  uint32_t dwPreshutdownTimeout = 180000;  // milliseconds
};
Status ChangeServiceConfig2(const Service& service, const SERVICE_DESCRIPTION& info);
Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS& info);
Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS_FLAG& info);
Status ChangeServiceConfig2(const Service& service, const SERVICE_SID_INFO& info);
Status ChangeServiceConfig2(const Service& service, const SERVICE_DELAYED_AUTO_START_INFO& info);
Status ChangeServiceConfig2(const Service& service, const SERVICE_PRESHUTDOWN_INFO& info);
Status QueryServiceConfig2(const Service& service, SERVICE_DESCRIPTION* info);
Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS* info);
Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS_FLAG* info);
Status QueryServiceConfig2(const Service& service, SERVICE_SID_INFO* info);
Status QueryServiceConfig2(const Service& service, SERVICE_DELAYED_AUTO_START_INFO* info);
Status QueryServiceConfig2(const Service& service, SERVICE_PRESHUTDOWN_INFO* info);

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
  friend bool operator==(const SERVICE_STATUS&, const SERVICE_STATUS&) = default;
};
struct SERVICE_STATUS_PROCESS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
  uint32_t dwProcessId = 0;  // 0 unless a process runs
  uint32_t dwServiceFlags = 0;
};
// QueryServiceStatusEx (SC_STATUS_PROCESS_INFO).
Result<SERVICE_STATUS_PROCESS> QueryServiceStatusEx(const Service& service);

// StartService: dependencies are started first (and must reach running).
// 1056 when already running, 1058 when disabled, 1072 when marked for
// deletion, 1068 when a dependency failed, 1075 when one does not exist,
// 1053 when the process did not connect within 30 seconds.
Status StartService(const Service& service, const std::vector<std::string>& args = {});
// ControlService: delivers the control and returns the status after the
// service handled it. 1062 when not running, 1061 when the service does not
// accept the control now, 1053 when the handler does not answer in time.
Result<SERVICE_STATUS> ControlService(const Service& service, uint32_t control);

// ---------------------------------------------------------------------------
// Service-process side.

using ServiceMainFunction = std::function<void(std::vector<std::string> args)>;  // args[0] = service name
using HandlerFunctionEx = std::function<uint32_t(uint32_t control, uint32_t event_type)>;
using SERVICE_STATUS_HANDLE = uint64_t;

// Connects to the monitor that started this process, calls `main` on a new
// thread with the start arguments, delivers controls to the registered
// handler, and returns once `main` has returned and the service reported
// SERVICE_STOPPED (or the connection closed). 1063 when this process was not
// started by the service control manager.
Status StartServiceCtrlDispatcher(std::string_view service_name, ServiceMainFunction main);
// Registers the handler of controls; 1063 outside a running dispatcher,
// 1060 for another service's name.
Result<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandlerEx(std::string_view service_name, HandlerFunctionEx handler);
// Reports a status to the manager; returns once it is recorded. 6 for an
// unknown handle, 87 for a bad state.
Status SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);
// Whether the calling process was started by the service control manager
// as a service (answered from the run table by pid and start time).
Result<bool> IsCurrentProcessService();

}  // namespace pexo::win
