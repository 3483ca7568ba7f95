// Accounts of the emulated host, kept in <root>/security/accounts:
//   accounts 1
//   machine-sid S-1-5-21-<a>-<b>-<c>
//   console <elevated|filtered|user|system>
//   user <rid> <admin|user> <name>
//   service <name>
// The console line says which token the host's console user holds at the
// top of every process tree: the operator's account as an elevated or
// filtered administrator or as a plain user, or LocalSystem.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/security_api.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

enum class ConsoleMode { kElevated, kFiltered, kUser, kSystem };

struct LocalUser {
  uint32_t rid = 0;
  bool administrator = false;
  std::string name;
};

struct AccountDatabase {
  Sid machine_sid;
  ConsoleMode console = ConsoleMode::kElevated;
  std::vector<LocalUser> users;
  std::vector<std::string> services;  // installed services (virtual accounts)

  const LocalUser* FindUser(std::string_view name) const;
  Sid UserSid(const LocalUser& user) const;
};

Result<AccountDatabase> ParseAccounts(std::string_view text);
std::string FormatAccounts(const AccountDatabase& db);

// The database of the current host.
Result<AccountDatabase> LoadAccounts();
// Read-modify-write of the current host's database under a lock.
Status EditAccounts(const std::function<Status(AccountDatabase&)>& edit);
// Writes a fresh database for a new host at `root` (random machine SID,
// Administrator 500, Guest 501, the operator 1001 as an administrator).
Status CreateAccounts(const std::string& root, const std::string& operator_name);

// Adds a local user (next free RID from 1001); error 1316 (user exists) as 183.
Result<Sid> AddLocalUser(const std::string& name, bool administrator);
// Marks a service as installed, so that "NT SERVICE\<name>" resolves; the
// service control manager calls these. Adding twice is not an error.
Status RegisterServiceAccount(const std::string& service_name);
Status UnregisterServiceAccount(const std::string& service_name);
Status SetConsoleMode(ConsoleMode mode);
Result<ConsoleMode> ParseConsoleMode(std::string_view word);

// The token of a local user by name (administrators: `elevated` picks the
// full or the filtered token). Error 1332 for an unknown name.
Result<Token> LocalUserToken(std::string_view name, bool elevated);
// The console user's token (top of every process tree).
Result<Token> ConsoleToken();

}  // namespace pexo::win::emulated
