/*
 * Keeps an emulated host's scheduled tasks as one JSON registry in its scheduler directory, and
 * renders single tasks as Task Scheduler XML. Callers load the whole registry, look up or change
 * tasks in that copy, and must save it before a change reaches the file. Logon session numbers
 * live in a separate file of the same directory, guarded by a file lock instead of the registry.
 * File and JSON failures come back as Result or Status values, while a malformed duration gives an
 * empty optional.
 */
#include "tools/powershell/tasks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/winpath.h"
#include "tools/powershell/model.h"

namespace pexo::powershell {
namespace {

// Creates the directory on demand, so loading, saving and counting sessions work on a host that
// has no scheduler state yet. A directory that already exists is not an error.
Result<std::string> SchedulerDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, win::emulated::HostRoot());
  std::string dir = root + "/scheduler";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("creating " + dir + ": " + ec.message());
  return dir;
}

// Works on one input character at a time, so the ampersands it inserts are not escaped again.
// Double quotes are covered because TaskXml also uses this for attribute values.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One element, left out when empty.
void Element(std::string& out, int depth, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  // Two spaces per level, so depth 3 indents by six. Only the value is escaped; the name must
  // already be a valid element name.
  out += std::string(static_cast<size_t>(depth) * 2, ' ') + "<" + std::string(name) + ">" + Escape(value) + "</" +
         std::string(name) + ">\n";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// A number without a name here is written as its digits, so a stored 4 stays visible in the XML as
// 4.
std::string LogonTypeName(int64_t t) {
  switch (t) {
    case 1: return "Password";
    case 2: return "S4U";
    case 3: return "InteractiveToken";
    case 5: return "ServiceAccount";
    default: return std::to_string(t);
  }
}

std::string InstancesName(int64_t m) {
  switch (m) {
    case 0: return "Parallel";
    case 1: return "Queue";
    case 2: return "IgnoreNew";
    case 3: return "StopExisting";
    default: return std::to_string(m);
  }
}

}  // namespace

// The pointer refers into the tasks vector, so adding or removing tasks can leave it dangling.
// Null means no match.
Task* TaskRegistry::Find(std::string_view name) {
  for (Task& t : tasks) {
    if (winpath::EqualFold(t.name, name)) return &t;
  }
  return nullptr;
}

// Erases every matching entry, duplicates included.
bool TaskRegistry::Remove(std::string_view name) {
  return std::erase_if(tasks, [&](const Task& t) { return winpath::EqualFold(t.name, name); }) > 0;
}

Result<TaskRegistry> LoadTasks() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SchedulerDir());
  bool missing = false;
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadText(dir + "/tasks.json", &missing));
  // Returns before the parser sees the text, so a host without a saved file gets an empty registry
  // with no faults set.
  if (missing) return TaskRegistry{};
  TaskRegistry registry;
  Status st = json::strictJSON(text, registry);
  if (!st.ok()) return Annotate("task registry", st);
  return registry;
}

Status SaveTasks(const TaskRegistry& registry) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SchedulerDir());
  // Encoding comes before the file is touched, so a registry that cannot be encoded leaves the
  // saved one as it was.
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(registry));
  return ReplaceText(dir + "/tasks.json", text);
}

std::string TaskXml(const Task& t) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  Element(x, 2, "Source", t.source);
  Element(x, 2, "Author", t.author);
  Element(x, 2, "Description", t.description);
  Element(x, 2, "URI", t.uri);
  x += "  </RegistrationInfo>\n  <Triggers>\n";
  for (const TaskTrigger& g : t.triggers) {
    // Other types carry their number in the tag, so type 8 gives Trigger8. The name is kept for
    // the closing tag.
    const std::string kind = g.type == 9 ? "LogonTrigger" : "Trigger" + std::to_string(g.type);
    x += "    <" + kind + (g.id.empty() ? "" : " id=\"" + Escape(g.id) + "\"") + ">\n";
    // Either field is enough to open the wrapper, and Element drops the empty one; without both,
    // no bare Repetition element appears.
    if (!g.repetitionInterval.empty() || !g.repetitionDuration.empty()) {
      x += "      <Repetition>\n";
      Element(x, 4, "Interval", g.repetitionInterval);
      Element(x, 4, "Duration", g.repetitionDuration);
      x += "      </Repetition>\n";
    }
    Element(x, 3, "StartBoundary", g.startBoundary);
    Element(x, 3, "EndBoundary", g.endBoundary);
    Element(x, 3, "Enabled", Bool(g.enabled));
    Element(x, 3, "UserId", g.userId);
    Element(x, 3, "Delay", g.delay);
    x += "    </" + kind + ">\n";
  }
  x += "  </Triggers>\n  <Principals>\n";
  x += "    <Principal id=\"" + Escape(t.principal.id) + "\">\n";
  Element(x, 3, "UserId", t.principal.userId);
  Element(x, 3, "LogonType", LogonTypeName(t.principal.logonType));
  // Any run level other than 1 is written as LeastPrivilege, unlike the logon type, which keeps
  // unknown numbers.
  Element(x, 3, "RunLevel", t.principal.runLevel == 1 ? "HighestAvailable" : "LeastPrivilege");
  x += "    </Principal>\n  </Principals>\n  <Settings>\n";
  const TaskSettings& s = t.settings;
  Element(x, 2, "MultipleInstancesPolicy", InstancesName(s.multipleInstances));
  Element(x, 2, "DisallowStartIfOnBatteries", Bool(s.disallowStartIfOnBatteries));
  Element(x, 2, "StopIfGoingOnBatteries", Bool(s.stopIfGoingOnBatteries));
  Element(x, 2, "AllowHardTerminate", Bool(s.allowHardTerminate));
  Element(x, 2, "StartWhenAvailable", Bool(s.startWhenAvailable));
  Element(x, 2, "RunOnlyIfNetworkAvailable", Bool(s.runOnlyIfNetworkAvailable));
  Element(x, 2, "AllowStartOnDemand", Bool(s.allowDemandStart));
  Element(x, 2, "Enabled", Bool(s.enabled));
  Element(x, 2, "Hidden", Bool(s.hidden));
  Element(x, 2, "RunOnlyIfIdle", Bool(s.runOnlyIfIdle));
  Element(x, 2, "WakeToRun", Bool(s.wakeToRun));
  Element(x, 2, "ExecutionTimeLimit", s.executionTimeLimit);
  Element(x, 2, "DeleteExpiredTaskAfter", s.deleteExpiredTaskAfter);
  // Zero is tested here because its text "0" is not empty, so Element would write it.
  if (s.restartCount != 0) Element(x, 2, "RestartCount", std::to_string(s.restartCount));
  x += "  </Settings>\n";
  x += "  <Actions Context=\"" + Escape(t.actionsContext) + "\">\n";
  for (const TaskAction& a : t.actions) {
    const std::string kind = a.type == 0 ? "Exec" : "Action" + std::to_string(a.type);
    x += "    <" + kind + ">\n";
    Element(x, 3, "Command", a.path);
    Element(x, 3, "Arguments", a.arguments);
    Element(x, 3, "WorkingDirectory", a.workingDirectory);
    x += "    </" + kind + ">\n";
  }
  x += "  </Actions>\n</Task>";
  return x;
}

// Adds up number and unit pairs: PT1M30S gives 60, then 90.
std::optional<int64_t> DurationSeconds(std::string_view text) {
  if (text.substr(0, 2) != "PT" || text.size() < 4) return std::nullopt;
  text.remove_prefix(2);
  int64_t total = 0;
  // -1 means no digit since the last unit, which keeps a missing number apart from a real zero:
  // PT0S gives 0, PT1HM is rejected.
  int64_t n = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = (n < 0 ? 0 : n) * 10 + (c - '0');
      // Checked after every digit, so n stays far below the range of int64_t however long the
      // digit run is.
      if (n > 1000000) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (c == 'H') {
      total += n * 3600;
    } else if (c == 'M') {
      total += n * 60;
    } else if (c == 'S') {
      total += n;
    } else {
      return std::nullopt;
    }
    n = -1;
  }
  // Digits left without a unit, as in PT15, reject the whole text.
  if (n >= 0) return std::nullopt;
  return total;
}

Result<uint32_t> NextLogonSession() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, SchedulerDir());
  const std::string path = dir + "/sessions";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("opening " + path + ": " + std::strerror(errno));
  // The exclusive lock spans the read and the rewrite, so that concurrent callers take turns;
  // closing the descriptor releases it.
  flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  // With a new or empty file this start value stands, so the first call stores and returns 2.
  uint32_t last = 1;
  if (n > 0) (void)ParseDecimal(std::string_view(buf, static_cast<size_t>(n)), last);
  const std::string next = std::to_string(last + 1);
  Status st;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) {
    st = Error("writing " + path);
  }
  // The write error waits in st so that the descriptor is closed on both paths.
  close(fd);
  PEXO_RETURN_IF_ERROR(st);
  return last + 1;
}

}  // namespace pexo::powershell
