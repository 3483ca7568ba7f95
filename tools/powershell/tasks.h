// The Task Scheduler of an emulated host, as the Windows PowerShell stand-in
// and the host tool see it: the tasks of the root folder with their
// definition (registration info, principal, actions, triggers, settings), the
// security descriptor they were registered with, and fault switches for the
// next runs of the desktop task script.
//
// Kept in <host root>/scheduler/tasks.json; logon sessions are counted in
// <host root>/scheduler/sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::powershell {

struct TaskPrincipal {
  std::string id;
  std::string userId;      // a SID or an account name
  int64_t logonType = 0;   // 3: interactive token
  int64_t runLevel = 0;    // 0: least privilege, 1: highest
  static constexpr auto kJsonFields = json::Fields(
      json::Field("id", &TaskPrincipal::id), json::Field("userId", &TaskPrincipal::userId),
      json::Field("logonType", &TaskPrincipal::logonType), json::Field("runLevel", &TaskPrincipal::runLevel));
};

struct TaskAction {
  int64_t type = 0;  // 0: execute
  std::string path;
  std::string arguments;
  std::string workingDirectory;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("type", &TaskAction::type), json::Field("path", &TaskAction::path),
      json::Field("arguments", &TaskAction::arguments),
      json::Field("workingDirectory", &TaskAction::workingDirectory));
};

struct TaskTrigger {
  int64_t type = 0;  // 9: logon
  std::string id;
  bool enabled = true;
  std::string userId;  // empty: any user
  std::string delay;   // "PT3S", "PT1M", ...
  std::string startBoundary;
  std::string endBoundary;
  std::string repetitionInterval;
  std::string repetitionDuration;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("type", &TaskTrigger::type), json::Field("id", &TaskTrigger::id),
      json::Field("enabled", &TaskTrigger::enabled), json::Field("userId", &TaskTrigger::userId),
      json::Field("delay", &TaskTrigger::delay), json::Field("startBoundary", &TaskTrigger::startBoundary),
      json::Field("endBoundary", &TaskTrigger::endBoundary),
      json::Field("repetitionInterval", &TaskTrigger::repetitionInterval),
      json::Field("repetitionDuration", &TaskTrigger::repetitionDuration));
};

struct TaskSettings {
  int64_t multipleInstances = 1;  // 0 parallel, 1 queue, 2 ignore new, 3 stop existing
  bool allowHardTerminate = true;
  std::string executionTimeLimit = "PT72H";
  bool enabled = true;
  bool allowDemandStart = true;
  bool startWhenAvailable = false;
  bool disallowStartIfOnBatteries = true;
  bool stopIfGoingOnBatteries = true;
  bool runOnlyIfIdle = false;
  bool runOnlyIfNetworkAvailable = false;
  bool wakeToRun = false;
  int64_t restartCount = 0;
  bool hidden = false;
  std::string deleteExpiredTaskAfter;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("multipleInstances", &TaskSettings::multipleInstances),
      json::Field("allowHardTerminate", &TaskSettings::allowHardTerminate),
      json::Field("executionTimeLimit", &TaskSettings::executionTimeLimit),
      json::Field("enabled", &TaskSettings::enabled), json::Field("allowDemandStart", &TaskSettings::allowDemandStart),
      json::Field("startWhenAvailable", &TaskSettings::startWhenAvailable),
      json::Field("disallowStartIfOnBatteries", &TaskSettings::disallowStartIfOnBatteries),
      json::Field("stopIfGoingOnBatteries", &TaskSettings::stopIfGoingOnBatteries),
      json::Field("runOnlyIfIdle", &TaskSettings::runOnlyIfIdle),
      json::Field("runOnlyIfNetworkAvailable", &TaskSettings::runOnlyIfNetworkAvailable),
      json::Field("wakeToRun", &TaskSettings::wakeToRun), json::Field("restartCount", &TaskSettings::restartCount),
      json::Field("hidden", &TaskSettings::hidden),
      json::Field("deleteExpiredTaskAfter", &TaskSettings::deleteExpiredTaskAfter));
};

struct Task {
  std::string name;  // in the root folder; names compare without letter case
  std::string author;
  std::string uri;
  std::string source;
  std::string description;
  TaskPrincipal principal;
  std::string actionsContext;
  std::vector<TaskAction> actions;
  std::vector<TaskTrigger> triggers;
  TaskSettings settings;
  std::string security;           // owner and access list in SDDL
  int64_t registrationFlags = 0;  // of the last registration
  int64_t registrations = 0;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("name", &Task::name), json::Field("author", &Task::author), json::Field("uri", &Task::uri),
      json::Field("source", &Task::source), json::Field("description", &Task::description),
      json::Field("principal", &Task::principal), json::Field("actionsContext", &Task::actionsContext),
      json::Field("actions", &Task::actions), json::Field("triggers", &Task::triggers),
      json::Field("settings", &Task::settings), json::Field("security", &Task::security),
      json::Field("registrationFlags", &Task::registrationFlags),
      json::Field("registrations", &Task::registrations));
};

// Fault switches of the desktop task script, applied to every run while set.
struct TaskFaults {
  int64_t delayMs = 0;        // sleep before answering
  bool hang = false;          // never answer
  bool crash = false;         // die of an access violation
  int64_t stdoutBytes = 0;    // write this many bytes to standard output, exit 0
  int64_t stderrBytes = 0;    // write this many bytes to standard error, exit 1
  std::string fail;           // exit 1 with this text on standard error
  bool schedulerStopped = false;  // connecting fails (HRESULT 80070422)
  std::string registerHresult;    // registration fails with this HRESULT (8 hex digits)
  bool editBeforeApply = false;   // an administrator changes the task's delay just before "apply" reads it
  // A malformed answer: "bom", "two-objects", "not-json", "extra-member",
  // "other-executable", "no-policy".
  std::string reply;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("delayMs", &TaskFaults::delayMs, json::kOmitEmpty),
      json::Field("hang", &TaskFaults::hang, json::kOmitEmpty),
      json::Field("crash", &TaskFaults::crash, json::kOmitEmpty),
      json::Field("stdoutBytes", &TaskFaults::stdoutBytes, json::kOmitEmpty),
      json::Field("stderrBytes", &TaskFaults::stderrBytes, json::kOmitEmpty),
      json::Field("fail", &TaskFaults::fail, json::kOmitEmpty),
      json::Field("schedulerStopped", &TaskFaults::schedulerStopped, json::kOmitEmpty),
      json::Field("registerHresult", &TaskFaults::registerHresult, json::kOmitEmpty),
      json::Field("editBeforeApply", &TaskFaults::editBeforeApply, json::kOmitEmpty),
      json::Field("reply", &TaskFaults::reply, json::kOmitEmpty));
};

struct TaskRegistry {
  std::vector<Task> tasks;
  TaskFaults faults;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("tasks", &TaskRegistry::tasks), json::Field("faults", &TaskRegistry::faults));

  Task* Find(std::string_view name);
  // Removes the task; whether there was one.
  bool Remove(std::string_view name);
};

// The registry of the current host (an empty one when none was saved).
Result<TaskRegistry> LoadTasks();
Status SaveTasks(const TaskRegistry& registry);

// The task's XML as the Task Scheduler exports it.
std::string TaskXml(const Task& task);

// Seconds of an ISO 8601 duration of the "PT[nH][nM][nS]" form; none for
// anything else.
std::optional<int64_t> DurationSeconds(std::string_view text);

// The next interactive session id of the host (the console holds 1).
Result<uint32_t> NextLogonSession();

}  // namespace pexo::powershell
