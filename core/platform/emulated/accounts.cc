/*
 * Keeps the emulated host's account database as a small text file and answers name, SID and token
 * queries from it. ParseAccounts and FormatAccounts convert between the text and AccountDatabase.
 * Changes to an existing database go through EditAccounts, which holds a file lock from read to
 * write and then raises the host generation. Lookups load the database and search one list that
 * joins fixed well-known accounts with the machine's own. ConsoleToken keeps its last token in
 * memory and trusts it only while the host root and generation are unchanged.
 */
#include "core/platform/emulated/accounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <random>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/kept_file.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {
namespace {

constexpr size_t kMaxAccountsText = 256 * 1024;
constexpr size_t kMaxEntries = 4096;

Status BadAccounts(std::string_view why) { return Error("host accounts file: " + std::string(why)); }

std::string AccountsPath(const std::string& root) { return root + "/security/accounts"; }

// A name is the last field of its line, so inner spaces are allowed, but a newline would start
// another entry; it is refused with the other bytes below 0x20. The backslash is refused because
// LookupAccountName splits domain from account there. The cast keeps UTF-8 bytes of 0x80 and above
// from comparing as negative where char is signed.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || !ValidUtf8(name)) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == '"' || c == ':' || c == '@') return false;
  }
  return name.front() != ' ' && name.back() != ' ';
}

// FormatAccounts writes these words and ParseConsoleMode compares against them, so the file's
// spelling is defined only here. A new mode needs a case here and an entry in the list
// ParseConsoleMode walks.
const char* ConsoleWord(ConsoleMode m) {
  switch (m) {
    case ConsoleMode::kElevated: return "elevated";
    case ConsoleMode::kFiltered: return "filtered";
    case ConsoleMode::kUser: return "user";
    case ConsoleMode::kSystem: return "system";
  }
  return "elevated";
}

struct WellKnown {
  const char* domain;
  const char* name;
  // A function rather than a value: AllAccounts calls it each time it builds its list.
  Sid (*sid)();
  SidNameUse use;
};

// Rows with an empty domain are found by their bare name or with a leading backslash. Order
// matters where names repeat, since a lookup takes the first match.
const std::vector<WellKnown>& WellKnownAccounts() {
  static const std::vector<WellKnown> table = {
      {"NT AUTHORITY", "SYSTEM", sids::LocalSystem, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "LOCAL SERVICE", sids::LocalService, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "NETWORK SERVICE", sids::NetworkService, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "Authenticated Users", sids::AuthenticatedUsers, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "INTERACTIVE", sids::Interactive, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "SERVICE", sids::Service, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "NETWORK", sids::Network, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "ANONYMOUS LOGON", sids::Anonymous, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "SELF", sids::PrincipalSelf, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "RESTRICTED", sids::Restricted, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY", "WRITE RESTRICTED", sids::WriteRestricted, SidNameUse::kWellKnownGroup},
      {"", "Everyone", sids::Everyone, SidNameUse::kWellKnownGroup},
      {"", "LOCAL", sids::Local, SidNameUse::kWellKnownGroup},
      {"", "CREATOR OWNER", sids::CreatorOwner, SidNameUse::kWellKnownGroup},
      {"", "CREATOR GROUP", sids::CreatorGroup, SidNameUse::kWellKnownGroup},
      {"", "OWNER RIGHTS", sids::OwnerRights, SidNameUse::kWellKnownGroup},
      {"BUILTIN", "Administrators", sids::Administrators, SidNameUse::kAlias},
      {"BUILTIN", "Users", sids::Users, SidNameUse::kAlias},
      {"BUILTIN", "Guests", sids::Guests, SidNameUse::kAlias},
      {"BUILTIN", "Power Users", sids::PowerUsers, SidNameUse::kAlias},
      {"BUILTIN", "Backup Operators", sids::BackupOperators, SidNameUse::kAlias},
      {"NT SERVICE", "ALL SERVICES", sids::AllServices, SidNameUse::kWellKnownGroup},
      {"NT SERVICE", "TrustedInstaller", sids::TrustedInstaller, SidNameUse::kWellKnownGroup},
      {"APPLICATION PACKAGE AUTHORITY", "ALL APPLICATION PACKAGES", sids::AllAppPackages,
       SidNameUse::kWellKnownGroup},
      {"Mandatory Label", "Untrusted Mandatory Level", sids::UntrustedIntegrity, SidNameUse::kLabel},
      {"Mandatory Label", "Low Mandatory Level", sids::LowIntegrity, SidNameUse::kLabel},
      {"Mandatory Label", "Medium Mandatory Level", sids::MediumIntegrity, SidNameUse::kLabel},
      {"Mandatory Label", "Medium Plus Mandatory Level", sids::MediumPlusIntegrity, SidNameUse::kLabel},
      {"Mandatory Label", "High Mandatory Level", sids::HighIntegrity, SidNameUse::kLabel},
      {"Mandatory Label", "System Mandatory Level", sids::SystemIntegrity, SidNameUse::kLabel},
      {"", "NT AUTHORITY", [] { return Sid::Make(5, {}).value(); }, SidNameUse::kDomain},
      {"", "BUILTIN", [] { return Sid::Make(5, {32}).value(); }, SidNameUse::kDomain},
  };
  return table;
}

// Every account the machine knows, computed from the database.
std::vector<AccountInfo> AllAccounts(const AccountDatabase& db, const std::string& computer) {
  std::vector<AccountInfo> out;
  // Well-known accounts come first, so for an unqualified name they win over a local user or
  // service of the same name.
  for (const auto& w : WellKnownAccounts()) out.push_back({w.sid(), w.domain, w.name, w.use});
  out.push_back({db.machine_sid, "", computer, SidNameUse::kDomain});
  // The machine SID plus one more part: S-1-5-21-a-b-c becomes S-1-5-21-a-b-c-513. Local users get
  // their SIDs the same way, from their own RID.
  out.push_back({db.machine_sid.Append(513).value(), computer, "None", SidNameUse::kGroup});
  for (const LocalUser& u : db.users) out.push_back({db.UserSid(u), computer, u.name, SidNameUse::kUser});
  for (const std::string& s : db.services) {
    auto sid = ServiceSid(s);
    // A service whose name yields no SID is left out, so that one entry does not fail each lookup.
    if (sid.ok()) out.push_back({*sid, "NT SERVICE", s, SidNameUse::kWellKnownGroup});
  }
  return out;
}

Status NoneMapped(std::string_view op) { return Win32Error(win32::kNoneMapped, op); }

}  // namespace

// Ignores ASCII case. The result points into `users`, so it is valid only while the database lives
// and the vector is not changed; null means no such user.
const LocalUser* AccountDatabase::FindUser(std::string_view name) const {
  for (const LocalUser& u : users) {
    if (EqualFoldAscii(u.name, name)) return &u;
  }
  return nullptr;
}

Sid AccountDatabase::UserSid(const LocalUser& user) const { return machine_sid.Append(user.rid).value(); }

// Strict: one bad line rejects the whole text. Lines may come in any order after the header.
// machine-sid is required, while a missing console line leaves the default, kElevated.
Result<AccountDatabase> ParseAccounts(std::string_view text) {
  if (text.size() > kMaxAccountsText) return BadAccounts("too long");
  // The header is 11 bytes with its newline. For a shorter text substr returns what there is, so
  // the comparison simply fails.
  if (text.substr(0, 11) != "accounts 1\n") return BadAccounts("missing header");
  text.remove_prefix(11);
  AccountDatabase db;
  bool have_sid = false, have_console = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A text cut off in the middle of its last line is refused here instead of being read with a
    // shortened name.
    if (nl == std::string_view::npos) return BadAccounts("last line not terminated");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Only the first space separates key from value, so a value may contain further spaces.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return BadAccounts("line without value");
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "machine-sid") {
      if (have_sid) return BadAccounts("repeated machine-sid");
      auto sid = Sid::Parse(value);
      // Accepts only the form S-1-5-21-a-b-c: authority 5 and four sub-authorities, the first of
      // them 21.
      if (!sid.ok() || sid->authority() != 5 || sid->sub_authorities().size() != 4 || sid->sub_authorities()[0] != 21) {
        return BadAccounts("bad machine SID");
      }
      db.machine_sid = *sid;
      have_sid = true;
    } else if (key == "console") {
      if (have_console) return BadAccounts("repeated console");
      auto mode = ParseConsoleMode(value);
      if (!mode.ok()) return BadAccounts("bad console mode");
      db.console = *mode;
      have_console = true;
    } else if (key == "user") {
      if (db.users.size() >= kMaxEntries) return BadAccounts("too many users");
      size_t a = value.find(' ');
      // For "1001 admin Lab User", a is 4 and b is 10: the RID is "1001", the kind is the five
      // characters from 5, and the name is all that follows 10, spaces included. When the first
      // space is missing, b takes npos from a, so one check covers both.
      size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
      if (b == std::string_view::npos) return BadAccounts("bad user line");
      LocalUser u;
      std::string_view rid = value.substr(0, a), kind = value.substr(a + 1, b - a - 1);
      auto [p, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), u.rid);
      // The number must fill the whole field: "12x" stops before the end, and a value too large
      // for 32 bits sets ec. RIDs below 500 are refused.
      if (rid.empty() || ec != std::errc() || p != rid.data() + rid.size() || u.rid < 500) {
        return BadAccounts("bad user RID");
      }
      if (kind != "admin" && kind != "user") return BadAccounts("bad user kind");
      u.administrator = kind == "admin";
      u.name = std::string(value.substr(b + 1));
      if (!ValidName(u.name)) return BadAccounts("bad user name");
      for (const LocalUser& o : db.users) {
        // Both must be unique: FindUser returns the first match by name, and two users with one
        // RID would share a SID. Case is ignored, as in FindUser.
        if (o.rid == u.rid || EqualFoldAscii(o.name, u.name)) return BadAccounts("duplicate user");
      }
      db.users.push_back(std::move(u));
    } else if (key == "service") {
      if (db.services.size() >= kMaxEntries) return BadAccounts("too many services");
      if (!ValidName(value)) return BadAccounts("bad service name");
      db.services.emplace_back(value);
    } else {
      return BadAccounts("unknown key");
    }
  }
  if (!have_sid) return BadAccounts("missing machine-sid");
  return db;
}

// The inverse of ParseAccounts, which must be able to read each line written here. Names are not
// checked, so whoever puts one into the database has to run ValidName first.
std::string FormatAccounts(const AccountDatabase& db) {
  std::string out = "accounts 1\nmachine-sid " + db.machine_sid.ToString() + "\n";
  out += std::string("console ") + ConsoleWord(db.console) + "\n";
  for (const LocalUser& u : db.users) {
    out += "user " + std::to_string(u.rid) + (u.administrator ? " admin " : " user ") + u.name + "\n";
  }
  for (const std::string& s : db.services) out += "service " + s + "\n";
  return out;
}

// The match is exact, so "Elevated" with a capital is an invalid parameter.
Result<ConsoleMode> ParseConsoleMode(std::string_view word) {
  for (ConsoleMode m : {ConsoleMode::kElevated, ConsoleMode::kFiltered, ConsoleMode::kUser, ConsoleMode::kSystem}) {
    if (word == ConsoleWord(m)) return m;
  }
  return Win32Error(win32::kInvalidParameter, "console mode " + Quote(word));
}

namespace {

KeptFile<AccountDatabase> g_accounts;

}  // namespace

Result<AccountDatabase> LoadAccounts() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  const std::string path = AccountsPath(root);
  // Unlike EditAccounts, this read does not take accounts.lock. The last argument turns an errno
  // into a status that names the path.
  return g_accounts.Get(path, ParseAccounts, [&](int err) { return PosixError(err, "open " + path); });
}

// `edit` runs with the lock held and must not call EditAccounts or anything built on it: flock
// treats a second open of the lock file as another holder, so the call would wait for itself. When
// `edit` returns an error, nothing is written and the generation stays as it was.
Status EditAccounts(const std::function<Status(AccountDatabase&)>& edit) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  std::string lock_path = root + "/security/accounts.lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.ok()) return PosixError(errno, "open " + lock_path);
  if (flock(lock.get(), LOCK_EX) != 0) return PosixError(errno, "lock " + lock_path);
  // Read from the file under the lock, not through LoadAccounts, so the edit starts from what the
  // previous holder wrote.
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(AccountsPath(root)));
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, ParseAccounts(text));
  PEXO_RETURN_IF_ERROR(edit(db));
  PEXO_RETURN_IF_ERROR(WriteFileAtomically(AccountsPath(root), FormatAccounts(db)));
  // Raised only after the write. The other way round, ConsoleToken could read the new generation,
  // build from the old file and keep that token as current.
  RaiseHostGeneration();
  return Status::Ok();
}

// Takes no lock and works on the given root, not on HostRoot(). The console mode keeps its
// default, so the operator starts out elevated. Directories that already exist are accepted.
Status CreateAccounts(const std::string& root, const std::string& operator_name) {
  if (!ValidName(operator_name)) return Win32Error(win32::kInvalidParameter, "operator name " + Quote(operator_name));
  std::random_device rd;
  std::vector<uint32_t> subs{21};
  // The OR sets bit 28, so no part is zero or small: a random 5 becomes 268435461.
  for (int i = 0; i < 3; i++) subs.push_back(static_cast<uint32_t>(rd()) | 0x10000000u);
  AccountDatabase db;
  db.machine_sid = Sid::Make(5, subs).value();
  db.users = {{500, true, "Administrator"}, {501, false, "Guest"}, {1001, true, operator_name}};
  if (mkdir((root + "/security").c_str(), 0700) != 0 && errno != EEXIST) {
    return PosixError(errno, "mkdir " + root + "/security");
  }
  if (mkdir((root + "/security/tokens").c_str(), 0700) != 0 && errno != EEXIST) {
    return PosixError(errno, "mkdir " + root + "/security/tokens");
  }
  PEXO_RETURN_IF_ERROR(WriteFileAtomically(AccountsPath(root), FormatAccounts(db)));
  RaiseHostGeneration();
  return Status::Ok();
}

Result<Sid> AddLocalUser(const std::string& name, bool administrator) {
  if (!ValidName(name)) return Win32Error(win32::kInvalidParameter, "user name " + Quote(name));
  Sid sid;
  // The SID is computed inside the edit, because the database exists only there, and is returned
  // only once the write has succeeded.
  PEXO_RETURN_IF_ERROR(EditAccounts([&](AccountDatabase& db) -> Status {
    if (db.FindUser(name)) return Win32Error(win32::kAlreadyExists, "add user " + Quote(name));
    uint32_t rid = 1001;
    // One above the highest RID and at least 1001; gaps are not filled. On a fresh host with 500,
    // 501 and 1001 the next user gets 1002.
    for (const LocalUser& u : db.users) rid = std::max(rid, u.rid + 1);
    db.users.push_back({rid, administrator, name});
    sid = db.UserSid(db.users.back());
    return Status::Ok();
  }));
  return sid;
}

Status RegisterServiceAccount(const std::string& service_name) {
  // Stricter than ValidName alone: a service name may not contain a space, although ParseAccounts
  // would read one.
  if (!ValidName(service_name) || service_name.find(' ') != std::string::npos) {
    return Win32Error(win32::kInvalidName, "service name " + Quote(service_name));
  }
  return EditAccounts([&](AccountDatabase& db) {
    for (const std::string& s : db.services) {
      // A name that differs only in ASCII case counts as registered, and the first spelling stays.
      if (EqualFoldAscii(s, service_name)) return Status::Ok();
    }
    db.services.push_back(service_name);
    return Status::Ok();
  });
}

Status UnregisterServiceAccount(const std::string& service_name) {
  return EditAccounts([&](AccountDatabase& db) {
    // Removing a name that is not registered also succeeds.
    std::erase_if(db.services, [&](const std::string& s) { return EqualFoldAscii(s, service_name); });
    return Status::Ok();
  });
}

// EditAccounts raises the generation, so a console token kept from the old mode no longer matches.
Status SetConsoleMode(ConsoleMode mode) {
  return EditAccounts([&](AccountDatabase& db) {
    db.console = mode;
    return Status::Ok();
  });
}

Result<Token> LocalUserToken(std::string_view name, bool elevated) {
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, LoadAccounts());
  const LocalUser* u = db.FindUser(name);
  if (!u) return Annotate("local user " + Quote(name), NoneMapped("LookupAccountName"));
  // `elevated` counts only for administrators; for a plain user it is ignored rather than refused.
  return UserToken(db.UserSid(*u), u->administrator, elevated && u->administrator);
}

namespace {

// The console token as last built, at a value of the host's generation
// counter: it stands while the counter keeps that value.
struct ConsoleTokenCache {
  // Compared along with the generation, so that a token built for one host root is not returned
  // for another.
  std::string root;
  uint64_t generation = 0;
  Token token;
};
std::mutex g_console_mu;
std::optional<ConsoleTokenCache> g_console;  // guarded by g_console_mu

Result<Token> BuildConsoleToken() {
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, LoadAccounts());
  // Decided before the settings are read, so the system mode works without an operator account.
  if (db.console == ConsoleMode::kSystem) return LocalSystemToken();
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  const LocalUser* u = db.FindUser(settings.operator_name);
  if (!u) return Annotate("console user " + Quote(settings.operator_name), NoneMapped("console token"));
  Sid sid = db.UserSid(*u);
  switch (db.console) {
    // An operator who is no administrator gets a plain token in this mode too, since both flags
    // come from the account. For an administrator the flags are true and true here, true and false
    // when filtered, and both false as a plain user.
    case ConsoleMode::kElevated: return UserToken(sid, u->administrator, u->administrator);
    case ConsoleMode::kFiltered: return UserToken(sid, u->administrator, false);
    // Reached for kUser, as kSystem has returned above. The administrator flag is false even if
    // the account has it.
    default: return UserToken(sid, false, false);
  }
}

}  // namespace

Result<Token> ConsoleToken() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  // Read before the files: a change in between only costs one more build.
  const std::optional<uint64_t> generation = HostGeneration();
  // Without a generation there is no way to tell whether a kept token is still current, so it is
  // built on each call and not stored.
  if (!generation) return BuildConsoleToken();
  {
    std::lock_guard<std::mutex> l(g_console_mu);
    if (g_console && g_console->root == root && g_console->generation == *generation) return g_console->token;
  }
  // Built without holding g_console_mu, so slow file reads do not block callers that can use the
  // kept token. Two threads may build at once, and the later store stays.
  PEXO_ASSIGN_OR_RETURN(Token token, BuildConsoleToken());
  std::lock_guard<std::mutex> l(g_console_mu);
  // Stored under the generation read at the start. If that was 7 and an edit raised it to 8 during
  // the build, the next call sees 8, finds 7 here and builds again.
  g_console = ConsoleTokenCache{root, *generation, token};
  return token;
}

}  // namespace pexo::win::emulated

namespace pexo::win {

Result<AccountInfo> LookupAccountName(std::string_view name) {
  using namespace emulated;
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, LoadAccounts());
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  std::string_view domain, account = name;
  // Tells "Everyone" from "\Everyone": the first matches in any domain, while the second has an
  // empty domain and matches only accounts that have none.
  bool qualified = false;
  if (size_t bs = name.find('\\'); bs != std::string_view::npos) {
    domain = name.substr(0, bs);
    account = name.substr(bs + 1);
    qualified = true;
  }
  for (const AccountInfo& a : AllAccounts(db, settings.computer_name)) {
    if (!EqualFoldAscii(a.name, account)) continue;
    if (qualified && !EqualFoldAscii(a.domain, domain)) continue;
    // The result carries the spelling of the table or database, not that of the caller.
    return a;
  }
  return Annotate("account " + Quote(name), NoneMapped("LookupAccountName"));
}

// Finds only SIDs in the computed list: a service's SID resolves while the service is registered,
// and a user's only under this machine's SID.
Result<AccountInfo> LookupAccountSid(const Sid& sid) {
  using namespace emulated;
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, LoadAccounts());
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  for (const AccountInfo& a : AllAccounts(db, settings.computer_name)) {
    if (a.sid == sid) return a;
  }
  return Annotate("SID " + sid.ToString(), NoneMapped("LookupAccountSid"));
}

}  // namespace pexo::win
