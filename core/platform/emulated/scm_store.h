// The service database of the emulated host, under <root>/services:
//   config/<id>.svc     one service's configuration ("key value" lines)
//   run/<id>.run        its run state, written only by its monitor
//   procs/<pid>-<start> the run table: service processes by pid and start time
//   monitors/<pid>-<start> the live monitors and their services
//   config.lock         held for every configuration change
//   start.lock          serialises starts (a start with its dependencies)
// <id> is the SHA-256 of the upper-case service name. Every file is replaced
// atomically, so a power loss leaves either the old or the new text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/service.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

struct ServiceConfig {
  std::string key;  // identity of this record (a new one per CreateService)
  std::string name;
  std::string display_name;
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string binary_path;
  std::string account = "LocalSystem";
  std::vector<std::string> dependencies;
  std::string description;
  uint32_t reset_period = 0;
  std::string reboot_message;
  std::string failure_command;
  std::vector<SC_ACTION> actions;
  bool failure_actions_on_non_crash = false;
  uint32_t sid_type = SERVICE_SID_TYPE_NONE;
  bool delayed_auto_start = false;
  uint32_t preshutdown_timeout = 180000;
  bool marked_for_delete = false;
};

struct ServiceRun {
  SERVICE_STATUS status;  // dwCurrentState 0 reads as stopped
  uint32_t pid = 0;
  uint64_t pid_start = 0;
  uint32_t monitor_pid = 0;
  uint64_t monitor_start = 0;
  uint32_t failures = 0;         // failure count since the last reset
  int64_t last_failure = 0;      // unix seconds
  uint32_t last_action = SC_ACTION_NONE;  // the failure action last taken
  bool restart_pending = false;
};

// Key/value text: "key value" per line; values escape \\, \n, \r, \t and
// other control bytes as \xHH. Strict: unknown escapes, a line without a
// space, more than 4096 lines or 1 MiB are refused (error 13, invalid data).
Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValues(std::string_view text);
std::string FormatKeyValues(const std::vector<std::pair<std::string, std::string>>& fields);

Result<ServiceConfig> ParseServiceConfig(std::string_view text);
std::string FormatServiceConfig(const ServiceConfig& config);
Result<ServiceRun> ParseServiceRun(std::string_view text);
std::string FormatServiceRun(const ServiceRun& run);

// Validity of a service name: 1 to 256 characters, no '/', '\' or control
// characters. Error 123.
Status CheckServiceName(std::string_view name);
// The file id of a service name (ignores letter case).
std::string ServiceId(std::string_view name);

// Paths (the directories are created on first use).
Result<std::string> ServicesDir();
Result<std::string> ConfigPath(std::string_view name);
Result<std::string> RunPath(std::string_view name);

// An exclusive flock on <root>/services/<name>; released when destroyed.
Result<UniqueFd> LockServices(const std::string& lock_name);

// nullopt when the service does not exist.
Result<std::optional<ServiceConfig>> LoadServiceConfig(std::string_view name);
Status SaveServiceConfig(const ServiceConfig& config);
Status RemoveServiceFiles(std::string_view name);
Result<std::vector<ServiceConfig>> LoadAllServiceConfigs();

// The run record; a default (stopped) one when there is none.
Result<ServiceRun> LoadServiceRun(std::string_view name);
Status SaveServiceRun(std::string_view name, const ServiceRun& run);

// Whether the process `pid` that started at `start` is still alive.
bool ProcessAlive(uint32_t pid, uint64_t start);
// The run record as queries see it: when its monitor is gone (power loss,
// killed), the service is stopped with no process.
Result<ServiceRun> LoadLiveServiceRun(std::string_view name);

// The run table.
Status RecordServiceProcess(uint32_t pid, uint64_t start, std::string_view service_name);
Status ForgetServiceProcess(uint32_t pid, uint64_t start);
// The service a process runs, nullopt for none.
Result<std::optional<std::string>> ServiceOfProcess(uint32_t pid, uint64_t start);

// Access: LocalSystem and enabled Administrators hold every right; other
// authenticated callers the reading ones. Generic rights are mapped and
// MAXIMUM_ALLOWED grants what the caller holds. Error 5 when `desired`
// asks for more.
Result<uint32_t> GrantManagerAccess(const Token& caller, uint32_t desired);
Result<uint32_t> GrantServiceAccess(const Token& caller, uint32_t desired);

// The monitors of running services by pid and start time, so that a
// service process whose run table entry is not written yet is still known
// by its creator.
Status RecordMonitor(uint32_t pid, uint64_t start, std::string_view service_name);
Status ForgetMonitor(uint32_t pid, uint64_t start);
Result<std::optional<std::string>> ServiceOfMonitor(uint32_t pid, uint64_t start);

// The abstract socket name of a service's monitor on this host.
Result<std::string> MonitorSocketName(std::string_view service_name);

}  // namespace pexo::win::emulated
