// The host's Task Scheduler: list, show and edit the registered tasks, set
// the desktop task script's fault switches, and log a user on, which starts
// that user's enabled logon tasks in a new interactive session.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "tools/powershell/tasks.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

using powershell::Task;
using powershell::TaskRegistry;

// Edits the host's task registry and plays a user's logon from it. RunTasks loads the whole
// registry, changes it in memory and writes it back with SaveTasks only when every step before
// succeeded, so a refused edit leaves the stored tasks as they were. RunLogon reads the same
// registry, lets LogonTasks pick and order the tasks for the user, and starts each one with a
// token and session made for this logon. Resolve turns both SID text and account names into SIDs,
// so that tasks and user are compared in one form.
Result<std::string> ReadLinuxFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return Error("cannot read " + path);
  return text.str();
}

// Writes to the output only for the exact words true and false; for other text the field keeps its
// value.
bool ParseBool(const std::string& v, bool* out) {
  if (v != "true" && v != "false") return false;
  *out = v == "true";
  return true;
}

// Changes one field of a task, as an administrator would in the Task
// Scheduler's console.
Status SetField(Task& t, const std::string& key, const std::string& value) {
  if (key == "security") {
    t.security = value;
    return Status();
  }
  if (key == "author") {
    t.author = value;
    return Status();
  }
  if (key == "principal-user") {
    t.principal.userId = value;
    return Status();
  }
  if (key == "command" || key == "arguments" || key == "working-directory") {
    if (t.actions.empty()) return Error("the task has no action");
    std::string& field = key == "command"     ? t.actions[0].path
                         : key == "arguments" ? t.actions[0].arguments
                                              : t.actions[0].workingDirectory;
    field = value;
    return Status();
  }
  if (key == "delay" || key == "trigger-user" || key == "trigger-enabled") {
    if (t.triggers.empty()) return Error("the task has no trigger");
    if (key == "delay") t.triggers[0].delay = value;
    if (key == "trigger-user") t.triggers[0].userId = value;
    if (key == "trigger-enabled" && !ParseBool(value, &t.triggers[0].enabled)) return Error("true or false");
    return Status();
  }
  if (key == "enabled" && ParseBool(value, &t.settings.enabled)) return Status();
  if (key == "hidden" && ParseBool(value, &t.settings.hidden)) return Status();
  return Error("unknown field " + key);
}

int RunTasks(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("tasks");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("tasks", root.status());
  Result<TaskRegistry> registry = powershell::LoadTasks();
  if (!registry.ok()) return Fail("tasks", registry.status());
  const std::string& verb = args[1];
  if (verb == "list" && args.size() == 2) {
    for (const Task& t : registry->tasks) {
      std::string command = t.actions.empty() ? "" : t.actions[0].path + " " + t.actions[0].arguments;
      std::printf("\\%s\t%s\t%s\t%s\n", t.name.c_str(), t.settings.enabled ? "enabled" : "disabled",
                  t.principal.userId.c_str(), command.c_str());
    }
    return 0;
  }
  // The faults belong to the registry as a whole, so this is handled before a task name is
  // required. Its third word is a file to load, not a task.
  if (verb == "faults" && args.size() <= 3) {
    if (args.size() == 2) {
      auto text = json::EncodeFile(registry->faults);
      if (!text.ok()) return Fail("tasks", text.status());
      std::fputs(text->c_str(), stdout);
      return 0;
    }
    Result<std::string> text = ReadLinuxFile(args[2]);
    // The status carries the first failure along: the text is used only if the file was read, and
    // the registry is saved only if the JSON parsed.
    Status st = text.status();
    if (st.ok()) st = json::strictJSON(*text, registry->faults);
    if (st.ok()) st = powershell::SaveTasks(*registry);
    return st.ok() ? 0 : Fail("tasks", st);
  }
  if (args.size() < 3) return Usage("tasks");
  Task* t = registry->Find(args[2]);
  // Comes before the null check on t because replace may also create a task.
  if (verb == "replace" && args.size() == 4) {
    Result<std::string> text = ReadLinuxFile(args[3]);
    Task record;
    Status st = text.status();
    if (st.ok()) st = json::strictJSON(*text, record);
    if (!st.ok()) return Fail("tasks", st);
    // The name on the command line wins over one in the file. The task is removed and added anew,
    // so it moves to the end of the list, and t must not be used after this.
    record.name = args[2];
    registry->Remove(args[2]);
    registry->tasks.push_back(std::move(record));
    st = powershell::SaveTasks(*registry);
    return st.ok() ? 0 : Fail("tasks", st);
  }
  if (t == nullptr) return Fail("tasks", "no task " + args[2]);
  if (verb == "show" && args.size() == 3) {
    std::printf("%s\n", powershell::TaskXml(*t).c_str());
    std::printf("security %s\nregistration-flags %lld\nregistrations %lld\n", t->security.c_str(),
                static_cast<long long>(t->registrationFlags), static_cast<long long>(t->registrations));
    return 0;
  }
  if (verb == "json" && args.size() == 3) {
    auto text = json::EncodeFile(*t);
    if (!text.ok()) return Fail("tasks", text.status());
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  Status st;
  if (verb == "set" && args.size() == 5) {
    st = SetField(*t, args[3], args[4]);
  } else if (verb == "delete" && args.size() == 3) {
    registry->Remove(args[2]);
  } else {
    return Usage("tasks");
  }
  if (st.ok()) st = powershell::SaveTasks(*registry);
  return st.ok() ? 0 : Fail("tasks", st);
}

// A SID text or an account name, as the Task Scheduler resolves it.
std::optional<win::Sid> Resolve(const std::string& who) {
  // Text that starts like a SID but does not parse gives no result; it is not tried as an account
  // name.
  if (who.rfind("S-1-", 0) == 0) {
    Result<win::Sid> sid = win::Sid::Parse(who);
    return sid.ok() ? std::optional<win::Sid>(*sid) : std::nullopt;
  }
  Result<win::AccountInfo> account = win::LookupAccountName(who);
  return account.ok() ? std::optional<win::Sid>(account->sid) : std::nullopt;
}

// What the session's logon starts for `user`: each enabled task of an
// interactive-token principal for that user with an enabled logon trigger for
// that user (or any user), with the trigger's delay.
struct Start {
  const Task* task;
  int64_t delay;
};
// The returned entries point into the registry, which must outlive them and stay unchanged. Tasks
// with delays of 30, 0 and 10 seconds come back in the order 0, 10, 30, because RunLogon waits for
// them one after another.
std::vector<Start> LogonTasks(const TaskRegistry& registry, const win::Sid& user) {
  std::vector<Start> out;
  for (const Task& t : registry.tasks) {
    if (!t.settings.enabled || t.actions.empty() || t.principal.logonType != 3) continue;
    // An account that cannot be resolved is an empty optional, which differs from every SID, so
    // the task is skipped.
    if (Resolve(t.principal.userId) != user) continue;
    for (const powershell::TaskTrigger& g : t.triggers) {
      if (g.type != 9 || !g.enabled) continue;
      if (!g.userId.empty() && Resolve(g.userId) != user) continue;
      // No delay, or one that DurationSeconds cannot read, counts as 0.
      out.push_back({&t, g.delay.empty() ? 0 : powershell::DurationSeconds(g.delay).value_or(0)});
      // The first matching trigger decides; without the break a task with two would start twice in
      // one logon.
      break;
    }
  }
  // Stable, so tasks with the same delay keep their registry order.
  std::stable_sort(out.begin(), out.end(), [](const Start& a, const Start& b) { return a.delay < b.delay; });
  return out;
}

// The environment of a fresh interactive logon of `user`.
std::vector<std::string> LogonEnvironment(const std::string& user) {
  // Falls back to the usual path when the lookup fails, so that an environment can still be built.
  // With the fallbacks, user Visitor gets USERPROFILE=C:\Users\Visitor and
  // TEMP=C:\Users\Visitor\AppData\Local\Temp.
  auto known = [](win::KnownFolder f, const char* fallback) {
    Result<std::string> path = win::GetKnownFolderPath(f);
    return path.ok() ? *path : std::string(fallback);
  };
  const std::string windows = known(win::KnownFolder::kWindows, "C:\\Windows");
  const std::string system = known(win::KnownFolder::kSystem, "C:\\Windows\\System32");
  const std::string profiles = known(win::KnownFolder::kUserProfiles, "C:\\Users");
  const std::string profile = winpath::Join(profiles, user);
  return {"SystemRoot=" + windows,
          "WINDIR=" + windows,
          "PATH=" + system + ";" + windows,
          "USERNAME=" + user,
          "USERPROFILE=" + profile,
          "LOCALAPPDATA=" + winpath::Join({profile, "AppData", "Local"}),
          "APPDATA=" + winpath::Join({profile, "AppData", "Roaming"}),
          "TEMP=" + winpath::Join({profile, "AppData", "Local", "Temp"})};
}

int RunLogon(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("logon");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("logon", root.status());
  // The tool plays the Task Scheduler service, which runs as SYSTEM.
  if (Status st = win::emulated::RecordProcessToken(win::GetCurrentProcessId(), win::LocalSystemToken()); !st.ok()) {
    return Fail("logon", st);
  }
  Result<win::Token> token = win::emulated::LocalUserToken(args[1], false);
  if (!token.ok()) return Fail("logon", token.status());
  Result<uint32_t> session = powershell::NextLogonSession();
  if (!session.ok()) return Fail("logon", session.status());
  // The session number is put into the token before a process is started with it, so all tasks of
  // this logon share one session.
  token->session_id = *session;
  Result<TaskRegistry> registry = powershell::LoadTasks();
  if (!registry.ok()) return Fail("logon", registry.status());
  std::printf("session %u user %s\n", *session, token->user.ToString().c_str());
  // Flushed because the loop may sleep: output into a pipe would otherwise stay in the buffer
  // until later.
  std::fflush(stdout);

  const auto began = std::chrono::steady_clock::now();
  int failures = 0;
  for (const Start& s : LogonTasks(*registry, token->user)) {
    // Delays count from the logon, not from the previous start: tasks with 5 and 8 seconds start
    // at 5 and 8, not at 5 and 13. A time already past returns at once.
    std::this_thread::sleep_until(began + std::chrono::seconds(s.delay));
    const powershell::TaskAction& a = s.task->actions[0];
    win::ProcessStartup startup;
    startup.application_name = a.path;
    Result<std::string> line = win::BuildCommandLine({a.path});
    if (!line.ok()) return Fail("logon", line.status());
    // Only the path goes through BuildCommandLine. The arguments are command-line text already,
    // with their own quotes, and are appended unchanged; building them as one item would make them
    // a single argument.
    startup.command_line = *line + (a.arguments.empty() ? "" : " " + a.arguments);
    startup.environment = LogonEnvironment(args[1]);
    if (!a.workingDirectory.empty()) startup.current_directory = a.workingDirectory;
    startup.std_input = win::StdHandle::Null();
    startup.std_output = win::StdHandle::Null();
    startup.std_error = win::StdHandle::Null();
    startup.token = &*token;
    Result<win::ProcessInformation> started = win::CreateProcess(startup);
    // A task that cannot start does not hold back the rest; it is counted and turns the exit
    // status to 1.
    if (!started.ok()) {
      std::fprintf(stderr, "pexo-winhost logon: task \\%s: %s\n", s.task->name.c_str(), started.status().text().c_str());
      ++failures;
      continue;
    }
    std::printf("started \\%s pid %u\n", s.task->name.c_str(), started->process_id);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

PEXO_WINHOST_COMMAND(kTasks, {"tasks",
                              "tasks <root> list | show NAME | json NAME | set NAME FIELD VALUE | replace NAME FILE | "
                              "delete NAME | faults [FILE]",
                              "list, show or edit the Task Scheduler's tasks; show or set the task script's faults",
                              &RunTasks});
PEXO_WINHOST_COMMAND(kLogon, {"logon", "logon <root> <user>",
                              "log a user on: a new session starting the user's logon tasks, not elevated",
                              &RunLogon});

}  // namespace
}  // namespace pexo::winhost
