// The desktop task script on the emulated host: accepted only as the Manager
// runs it (its exact text after -Command, the fixed environment and the
// system directory as working directory), it does what the script does to
// the host's task registry, and fails as the script fails: one line naming
// the script line that stopped and the failure's HRESULT.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/json/json.h"
#include "core/platform/emulated/host.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "tools/powershell/standin.h"
#include "tools/powershell/tasks.h"

extern char** environ;

namespace pexo::powershell {

namespace embedded {
extern const std::string_view desktop_task_ps1;
}  // namespace embedded

namespace {

// HRESULTs as hexadecimal text without "0x". Those starting with 8007 wrap a Win32 code in the low
// half: 80070002 holds 2, file not found.
constexpr std::string_view kNotFound = "80070002";
constexpr std::string_view kAccessDenied = "80070005";
constexpr std::string_view kInvalidArgument = "80070057";
constexpr std::string_view kNoneMapped = "80070534";
constexpr std::string_view kAlreadyExists = "800700B7";
constexpr std::string_view kServiceDisabled = "80070422";
constexpr std::string_view kInvalidOperation = "80131509";
constexpr std::string_view kIdentityNotMapped = "80131501";

// The failure the script's trap writes for the first script line holding
// `code`.
[[noreturn]] void ScriptFailure(std::string_view code, std::string_view hresult) {
  std::string_view script = embedded::desktop_task_ps1;
  size_t line = 1;
  const size_t at = script.find(code);
  if (at != std::string_view::npos) {
    for (size_t i = 0; i < at; ++i) line += script[i] == '\n';
  }
  ExitWith(1, "", "PexoDesktopTask error: line " + std::to_string(line) + "; HRESULT " + std::string(hresult) + "\r\n");
}

// Returns an empty string when the start is accepted, else the reason for refusal. `words` must
// have at least six entries, as they are indexed without a size check.
std::string CheckStart(const std::vector<std::string>& words) {
  Result<std::string> system = win::GetKnownFolderPath(win::KnownFolder::kSystem);
  if (!system.ok()) return "stand-in: no system directory";
  const std::string exe = winpath::Join({*system, "WindowsPowerShell", "v1.0", "powershell.exe"});
  if (!EqualFoldAscii(words[0], exe) || words[1] != "-NoLogo" || words[2] != "-NoProfile" ||
      words[3] != "-NonInteractive" || words[4] != "-Command") {
    return "stand-in: unexpected command line: " + win::GetCommandLine();
  }
  Result<std::string> exact = win::BuildCommandLine(words);
  // Rebuilding the line from its words and comparing catches quoting that parses to the same words
  // but is written differently.
  if (!exact.ok() || *exact != win::GetCommandLine()) return "stand-in: command line not composed by the Windows rules";
  if (Sha256Hex(words[5]) != Sha256Hex(embedded::desktop_task_ps1)) {
    return "stand-in: the command is not the Manager's desktop task script";
  }
  std::multiset<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The emulated host's root variable is left out of the comparison; 18 is the length of the
    // prefix with its "=".
    if (std::strncmp(*e, "PEXO_WINHOST_ROOT=", 18) != 0) env.insert(*e);
  }
  // A multiset ignores order but keeps duplicates, so an extra, missing or repeated variable is
  // refused.
  if (env != std::multiset<std::string>{"SystemRoot=" + winpath::Dir(*system), "PATH=" + *system}) {
    return "stand-in: unexpected environment";
  }
  Result<std::string> host_system = win::emulated::HostPathOf(*system, true);
  char cwd[PATH_MAX];
  char want[PATH_MAX];
  // `realpath` resolves symbolic links in the expected directory, so it can be compared as text
  // with what `getcwd` gives.
  if (!host_system.ok() || getcwd(cwd, sizeof cwd) == nullptr || realpath(host_system->c_str(), want) == nullptr ||
      std::string(cwd) != want) {
    return "stand-in: the working directory is not the system directory";
  }
  return "";
}

// Get-Sid: a SID in its canonical form, or an account name translated.
std::string SidOf(const std::string& who) {
  // Text starting with "S-1-" is parsed as a SID and a bad one ends the process; it is not tried
  // as an account name.
  if (who.rfind("S-1-", 0) == 0) {
    Result<win::Sid> sid = win::Sid::Parse(who);
    if (!sid.ok()) ScriptFailure("New-Object System.Security.Principal.SecurityIdentifier", kInvalidArgument);
    return sid->ToString();
  }
  Result<win::AccountInfo> account = win::LookupAccountName(who);
  if (!account.ok()) ScriptFailure(".Translate(", kIdentityNotMapped);
  return account->sid.ToString();
}

struct Request {
  std::string name, uri, sid, executable, sha256, operation, expectedXml, expectedSecurity;
};

// Must stay in step with `Definition`: a setting changed in one alone makes a freshly registered
// task fail its own policy. The hash, the description and the access list are not judged here.
bool PolicyMatches(const Task& t, const Request& r) {
  const TaskPrincipal& p = t.principal;
  const TaskSettings& s = t.settings;
  if ("\\" + t.name != r.uri || t.author != "Pexo Technology") return false;
  // Both sides are compared as SIDs, so a task naming the user by account still matches. A name
  // that can't be translated ends the process instead of returning false.
  if (p.id != "desktop" || SidOf(p.userId) != r.sid || p.logonType != 3 || p.runLevel != 0) return false;
  if (t.actions.size() != 1 || t.triggers.size() != 1 || t.actionsContext != "desktop") return false;
  const TaskAction& a = t.actions[0];
  // The working directory is checked against the action's own path. The executable isn't compared
  // with the request; it is reported for the caller to judge.
  if (a.type != 0 || a.arguments != "view-enrolled-windows" || a.workingDirectory != winpath::Dir(a.path)) return false;
  const TaskTrigger& g = t.triggers[0];
  if (g.type != 9 || g.id != "logon" || !g.enabled || g.delay != "PT3S") return false;
  if (SidOf(g.userId) != r.sid) return false;
  if (!g.startBoundary.empty() || !g.endBoundary.empty() || !g.repetitionInterval.empty() ||
      !g.repetitionDuration.empty()) {
    return false;
  }
  return s.multipleInstances == 2 && !s.allowHardTerminate && s.executionTimeLimit == "PT0S" && s.enabled &&
         s.allowDemandStart && s.startWhenAvailable && !s.disallowStartIfOnBatteries && !s.stopIfGoingOnBatteries &&
         !s.runOnlyIfIdle && !s.runOnlyIfNetworkAvailable && !s.wakeToRun && s.restartCount == 0 && !s.hidden &&
         s.deleteExpiredTaskAfter.empty();
}

struct Reading {
  bool exists = false;
  bool policyMatches = false;
  std::string executable, sha256, xml, security;
};

// The task's owner and access list as GetSecurityDescriptor(5) prints them.
std::string OwnerAndDacl(const std::string& sddl) {
  Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor(sddl);
  // Text that can't be parsed is returned unchanged rather than treated as an error.
  if (!sd.ok()) return sddl;
  sd->group.reset();
  sd->sacl.reset();
  // The present bit must go along with the list itself, or the descriptor would still claim a SACL
  // it no longer has.
  sd->control &= static_cast<uint16_t>(~win::sd_control::kSaclPresent);
  return win::SecurityDescriptorToSddl(*sd);
}

Reading ReadTask(TaskRegistry& registry, const Request& r, const win::Token& caller) {
  Reading out;
  Task* t = registry.Find(r.name);
  // An absent task is an ordinary result with `exists` false, not a failure.
  if (t == nullptr) return out;
  Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor(t->security);
  // A task the caller may not read is a failure, so it can't be mistaken for an absent one. An
  // unreadable descriptor is handled the same way.
  if (!sd.ok() || !win::AccessCheck(*sd, caller, 0x120089).ok()) ScriptFailure("$root.GetTask(", kAccessDenied);
  out.exists = true;
  out.policyMatches = PolicyMatches(*t, r);
  if (!t->actions.empty()) out.executable = t->actions[0].path;
  // `Definition` stores the executable's hash in the task's source field, and it is read back from
  // there.
  out.sha256 = t->source;
  out.xml = TaskXml(*t);
  out.security = OwnerAndDacl(t->security);
  return out;
}

// Writes the reading as one compact object; an absent task gives {"exists":false}. The `fault`
// word bends the reply while the registry stays as it is: some faults change a member, others
// break the text around the object.
std::string Answer(const Reading& r, const std::string& fault) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("exists");
  w.Bool(r.exists);
  if (r.exists) {
    w.Key("policyMatches");
    w.Bool(fault == "no-policy" ? false : r.policyMatches);
    w.Key("executable");
    w.String(fault == "other-executable" ? "C:\\Users\\Public\\pexo-runtime-manager.exe" : r.executable);
    w.Key("sha256");
    w.String(r.sha256);
    w.Key("xml");
    w.String(r.xml);
    w.Key("security");
    w.String(r.security);
  }
  if (fault == "extra-member") {
    w.Key("extra");
    w.Bool(true);
  }
  w.EndObject();
  std::string text = w.Take();
  // The text faults replace the finished reply: a byte order mark in front, the object twice in a
  // row, or text that is no JSON.
  if (fault == "bom") return "\xEF\xBB\xBF" + text;
  if (fault == "two-objects") return text + text;
  if (fault == "not-json") return "exists: True";
  return text;
}

// Builds the task entirely from the request and fixed values, so a registration never carries over
// settings from the task it replaces.
Task Definition(const Request& r) {
  Task t;
  t.name = r.name;
  t.author = "Pexo Technology";
  t.uri = r.uri;
  t.source = r.sha256;
  t.description = "Pexo Rozoriz - desktop launcher";
  t.principal = {"desktop", r.sid, 3, 0};
  t.actionsContext = "desktop";
  t.actions.push_back({0, r.executable, "view-enrolled-windows", winpath::Dir(r.executable)});
  TaskTrigger g;
  g.type = 9;
  g.id = "logon";
  g.userId = r.sid;
  g.delay = "PT3S";
  t.triggers.push_back(g);
  TaskSettings& s = t.settings;
  s.multipleInstances = 2;
  s.allowHardTerminate = false;
  s.executionTimeLimit = "PT0S";
  s.startWhenAvailable = true;
  s.disallowStartIfOnBatteries = false;
  s.stopIfGoingOnBatteries = false;
  // SYSTEM owns the task. The protected list blocks inherited entries and gives SYSTEM and
  // administrators full access, while the user gets read and execute.
  t.security = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + r.sid + ")";
  return t;
}

// Registration in the root folder: administrators and SYSTEM only.
void Register(TaskRegistry& registry, const Request& r, int64_t flags, const win::Token& caller) {
  const char* line = "$root.RegisterTaskDefinition(";
  if (!caller.IsLocalSystem() && !win::CheckTokenMembership(caller, win::sids::Administrators())) {
    ScriptFailure(line, kAccessDenied);
  }
  if (!registry.faults.registerHresult.empty()) ScriptFailure(line, registry.faults.registerHresult);
  Result<win::Sid> user = win::Sid::Parse(r.sid);
  // The SID must belong to a known account as well as parse; this is tested before looking at
  // whether the task exists.
  if (!user.ok() || !win::LookupAccountSid(*user).ok()) ScriptFailure(line, kNoneMapped);
  Task t = Definition(r);
  if (!win::SddlToSecurityDescriptor(t.security).ok()) ScriptFailure(line, kInvalidArgument);
  Task* existing = registry.Find(r.name);
  // Bit 0x2 asks to create and 0x4 to update. Flags 50 are 0x32, so the masked value is 0x2 and an
  // existing task is an error; 52 is 0x34, giving 0x4, which needs one.
  if ((flags & 0x6) == 0x2 && existing != nullptr) ScriptFailure(line, kAlreadyExists);
  if ((flags & 0x6) == 0x4 && existing == nullptr) ScriptFailure(line, kNotFound);
  t.registrationFlags = flags;
  // `existing` points into the registry, so the count and the stored name are taken from it before
  // `Remove` drops that entry.
  t.registrations = existing != nullptr ? existing->registrations + 1 : 1;
  if (existing != nullptr) t.name = existing->name;
  registry.Remove(r.name);
  registry.tasks.push_back(std::move(t));
  // The change becomes lasting here; if saving fails the process exits with an error and gives no
  // answer.
  if (Status st = SaveTasks(registry); !st.ok()) ExitWith(1, "", "stand-in: " + st.text());
}

std::string Member(const json::Value& doc, const char* name) {
  const json::Value* v = doc.Find(name);
  // A missing member or one that isn't a string is refused, but an empty string passes, which the
  // expected values rely on for a task not yet there.
  if (v == nullptr || !v->is_string()) ScriptFailure("$req = ", kInvalidArgument);
  return v->text();
}

}  // namespace

// Checks the start, loads the registry, applies the general faults, reads one JSON request and
// then either inspects or applies. All paths end the process: success writes the answer with code
// 0, failures exit with 1.
[[noreturn]] void RunDesktopTask(const std::vector<std::string>& words) {
  if (std::string refused = CheckStart(words); !refused.empty()) ExitWith(1, "", refused);
  Result<TaskRegistry> registry = LoadTasks();
  if (!registry.ok()) ExitWith(1, "", "stand-in: " + registry.status().text());
  const TaskFaults& f = registry->faults;
  // Applied before the input is read, so these faults don't depend on what the request holds.
  ApplyFaults(f.crash, f.hang, f.delayMs, f.stdoutBytes, f.stderrBytes, f.fail);

  std::string input = ReadInput(1 << 20);
  // A UTF-8 byte order mark before the request is accepted and dropped, as the parser is given the
  // text without it.
  if (input.substr(0, 3) == "\xEF\xBB\xBF") input.erase(0, 3);
  Result<json::Value> doc = json::Parse(input);
  if (!doc.ok() || !doc->is_object()) ScriptFailure("$req = ", kInvalidArgument);
  // The fields are filled by position, so this order must match the declaration of `Request`.
  Request r{Member(*doc, "Name"),      Member(*doc, "URI"),         Member(*doc, "SID"),
            Member(*doc, "Executable"), Member(*doc, "SHA256"),     Member(*doc, "Operation"),
            Member(*doc, "ExpectedXML"), Member(*doc, "ExpectedSecurity")};
  if (f.schedulerStopped) ScriptFailure("$svc.Connect()", kServiceDisabled);
  Result<win::Token> caller = win::GetCurrentProcessToken();
  if (!caller.ok()) ExitWith(1, "", "stand-in: " + caller.status().text());

  if (r.operation == "apply" && f.editBeforeApply) {
    if (Task* t = registry->Find(r.name); t != nullptr && !t->triggers.empty()) {
      // Simulates someone editing the task between inspection and apply. The policy wants "PT3S",
      // so the changed delay makes the apply below stop as changed since inspection.
      t->triggers[0].delay = "PT10S";
      if (Status st = SaveTasks(*registry); !st.ok()) ExitWith(1, "", "stand-in: " + st.text());
    }
  }
  // Read after the simulated edit and before the operation is judged, so an unknown operation on
  // an unreadable task reports the access failure first.
  const Reading now = ReadTask(*registry, r, *caller);
  if (r.operation == "inspect") ExitWith(0, Answer(now, f.reply), "");
  if (r.operation != "apply") ScriptFailure("'fixed desktop task operation required'", kInvalidArgument);
  int64_t flags = 50;
  if (now.exists) {
    // The expected texts must equal a fresh reading byte for byte. They are the `xml` and
    // `security` an inspection returned, so a change to either in between stops the apply.
    if (!now.policyMatches || now.xml != r.expectedXml || now.security != r.expectedSecurity) {
      ScriptFailure("'desktop task changed since inspection'", kInvalidOperation);
    }
    flags = 52;
  } else if (!r.expectedXml.empty() || !r.expectedSecurity.empty()) {
    // Expected texts without a task mean it was there at inspection and has gone since. Creating
    // one needs both to be empty.
    ScriptFailure("'inspected desktop task vanished'", kInvalidOperation);
  }
  Register(*registry, r, flags, *caller);
  // Reads the task again after registering, so the answer shows what the registry now holds rather
  // than what was asked for.
  ExitWith(0, Answer(ReadTask(*registry, r, *caller), f.reply), "");
}

}  // namespace pexo::powershell
