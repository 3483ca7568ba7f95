// Security commands of the host tool: run a program under a chosen token,
// show and set descriptors, manage accounts and the console user. The tool
// acts as the machine's owner: it names any token and sets descriptors as
// LocalSystem.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

using namespace pexo::win;

// Tries the fixed service identities first, then the prefixed forms, and last the words that
// depend on the host's operator. Only this last group needs the settings, so they are loaded late;
// an unknown word also gets that far before it is refused.
Result<Token> IdentityToken(const std::string& word) {
  if (word == "system") return LocalSystemToken();
  if (word == "localservice") return LocalServiceToken();
  if (word == "networkservice") return NetworkServiceToken();
  // rfind with position 0 is a prefix test, and 8 is the length of "service:": "service:Foo"
  // passes "Foo" to ServiceSid. The user form works the same way with 5, and a plain "user" has no
  // colon and falls through.
  if (word.rfind("service:", 0) == 0) {
    PEXO_ASSIGN_OR_RETURN(Sid sid, ServiceSid(word.substr(8)));
    return ServiceAccountToken(sid);
  }
  if (word.rfind("user:", 0) == 0) return emulated::LocalUserToken(word.substr(5), false);
  PEXO_ASSIGN_OR_RETURN(emulated::HostSettings settings, emulated::LoadSettings());
  // "admin" and "filtered" name the same operator account and differ only in the flag passed on.
  if (word == "admin") return emulated::LocalUserToken(settings.operator_name, true);
  if (word == "filtered") return emulated::LocalUserToken(settings.operator_name, false);
  if (word == "user") {
    // Takes only the operator's SID and builds the token from it directly, without going through
    // LocalUserToken.
    PEXO_ASSIGN_OR_RETURN(AccountInfo op, LookupAccountName(settings.operator_name));
    return UserToken(op.sid, false, false);
  }
  return Win32Error(win32::kInvalidParameter, "unknown identity " + word);
}

// Searches PATH as a shell does. A name with a slash is already a path and is returned as given; a
// name found nowhere comes back unchanged, so the caller still has something to start and report.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (true) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return name;
    start = end + 1;
  }
}

// Starts a child under the chosen token and waits for it, where the run command replaces its own
// process. The tool keeps its own token throughout.
int RunAs(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  if (args.size() < 3) return Usage("run-as");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("run-as", root.status());
  auto token = IdentityToken(args[1]);
  if (!token.ok()) return Fail("run-as", token.status());
  args.erase(args.begin(), args.begin() + 2);
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  // The first count check also passes "h admin --", which names no program.
  if (args.empty()) return Usage("run-as");
  if (winpath::DriveLetter(args[0]) != 0) {
    auto host_program = emulated::HostPathOf(args[0], true);
    if (!host_program.ok()) return Fail("run-as", host_program.status());
    args[0] = *host_program;
  } else {
    args[0] = FindProgram(args[0]);
  }
  auto pid = emulated::SpawnWithToken(args, *token);
  if (!pid.ok()) return Fail("run-as", pid.status());
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0) {
    // A signal can interrupt the wait while the child is still running, so EINTR only repeats it.
    if (errno != EINTR) return Fail("run-as", "waitpid failed");
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by a signal is reported the way shells do it: signal 9 gives 137.
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

int RunSd(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("sd");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("sd", root.status());
  // Holds until the function returns, so both the show and the set branch below act as
  // LocalSystem. Keep it a named local: a temporary would end the impersonation at the end of its
  // own statement.
  ScopedImpersonation as(LocalSystemToken());
  if (args.size() == 3 && args[1] == "show") {
    auto sd = GetNamedSecurityInfo(args[2], secinfo::kOwner | secinfo::kGroup | secinfo::kDacl | secinfo::kLabel);
    if (!sd.ok()) return Fail("sd", sd.status());
    std::printf("%s\n", SecurityDescriptorToSddl(*sd).c_str());
    return 0;
  }
  if (args.size() == 4 && args[1] == "set") {
    auto sd = SddlToSecurityDescriptor(args[3]);
    if (!sd.ok()) return Fail("sd", sd.status());
    // Collects only the parts that the SDDL text contains, so the others are not touched. "O:SY"
    // changes just the owner, and "D:P(A;;GA;;;SY)" just the DACL, marked as protected.
    uint32_t info = 0;
    if (sd->owner) info |= secinfo::kOwner;
    if (sd->group) info |= secinfo::kGroup;
    if (sd->dacl_present()) {
      // Protection is stated either way, so a DACL without the P flag also lifts an earlier
      // protection.
      info |= secinfo::kDacl | (sd->dacl_protected() ? secinfo::kProtectedDacl : secinfo::kUnprotectedDacl);
    }
    if (sd->sacl_present()) info |= secinfo::kLabel;
    // Text that parses but names no part would change nothing, so it is answered with the usage
    // line instead of a success.
    if (info == 0) return Usage("sd");
    Status st = SetNamedSecurityInfo(args[2], info, *sd);
    return st.ok() ? 0 : Fail("sd", st);
  }
  return Usage("sd");
}

int RunAccount(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("account");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("account", root.status());
  if ((args.size() == 3 || args.size() == 4) && args[1] == "add-user") {
    bool admin = args.size() == 4 && args[3] == "--admin";
    // The only fourth word accepted is --admin; a misspelling must not quietly create an ordinary
    // user.
    if (args.size() == 4 && !admin) return Usage("account");
    auto sid = emulated::AddLocalUser(args[2], admin);
    if (!sid.ok()) return Fail("account", sid.status());
    std::printf("%s\n", sid->ToString().c_str());
    return 0;
  }
  if (args.size() == 3 && args[1] == "add-service") {
    Status st = emulated::RegisterServiceAccount(args[2]);
    if (!st.ok()) return Fail("account", st);
    std::printf("%s\n", ServiceSid(args[2])->ToString().c_str());
    return 0;
  }
  if (args.size() == 2 && args[1] == "list") {
    auto db = emulated::LoadAccounts();
    if (!db.ok()) return Fail("account", db.status());
    for (const auto& u : db->users) {
      std::printf("user %s %s%s\n", db->UserSid(u).ToString().c_str(), u.name.c_str(),
                  u.administrator ? " (administrator)" : "");
    }
    for (const auto& s : db->services) {
      std::printf("service %s NT SERVICE\\%s\n", ServiceSid(s)->ToString().c_str(), s.c_str());
    }
    return 0;
  }
  return Usage("account");
}

int RunConsole(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("console");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("console", root.status());
  // Parsed before anything is stored, so an unknown mode leaves the current setting in place.
  auto mode = emulated::ParseConsoleMode(args[1]);
  if (!mode.ok()) return Fail("console", mode.status());
  Status st = emulated::SetConsoleMode(*mode);
  return st.ok() ? 0 : Fail("console", st);
}

// Reports the token of this very process, so starting it through run-as shows what a chosen
// identity really holds.
int RunWhoami(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("whoami");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("whoami", root.status());
  auto t = GetCurrentProcessToken();
  if (!t.ok()) return Fail("whoami", t.status());
  auto name = LookupAccountSid(t->user);
  // A SID without a known account is shown as "?" and is no error. The domain and its backslash
  // appear only when there is a domain.
  std::string shown = name.ok() ? (name->domain.empty() ? "" : name->domain + "\\") + name->name : "?";
  std::printf("user %s %s\n", t->user.ToString().c_str(), shown.c_str());
  std::printf("elevated %d elevation-type %d session %u integrity %s\n", t->elevated ? 1 : 0,
              static_cast<int>(t->elevation_type), t->session_id, t->integrity.ToString().c_str());
  for (const TokenGroup& g : t->groups) {
    // Deny-only is tested first and hides the enabled state; an enabled group gets no suffix.
    std::printf("group %s%s\n", g.sid.ToString().c_str(), g.deny_only() ? " deny-only" : g.enabled() ? "" : " disabled");
  }
  return 0;
}

PEXO_WINHOST_COMMAND(kRunAs, {"run-as",
                              "run-as <root> <system|localservice|networkservice|admin|filtered|user|user:NAME|"
                              "service:NAME> [--] <program> [args...]",
                              "run a program holding the token of the given identity", &RunAs});
PEXO_WINHOST_COMMAND(kSd, {"sd", "sd <root> show <windows-path> | sd <root> set <windows-path> <sddl>",
                           "show or set the security descriptor of a path", &RunSd});
PEXO_WINHOST_COMMAND(kAccount, {"account",
                                "account <root> add-user <name> [--admin] | add-service <name> | list",
                                "manage local users and installed service accounts", &RunAccount});
PEXO_WINHOST_COMMAND(kConsole, {"console", "console <root> <elevated|filtered|user|system>",
                                "choose the console user's token", &RunConsole});
PEXO_WINHOST_COMMAND(kWhoami, {"whoami", "whoami <root>", "show the token this tool holds", &RunWhoami});

}  // namespace
}  // namespace pexo::winhost
