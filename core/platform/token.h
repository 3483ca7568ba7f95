// Process tokens: the identity a process runs with, its membership test,
// the standard tokens of the emulated host and the text form kept in the
// host's token table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/security.h"
#include "core/platform/sid.h"

namespace pexo::win {

namespace group_attr {
inline constexpr uint32_t kMandatory = 0x00000001;
inline constexpr uint32_t kEnabledByDefault = 0x00000002;
inline constexpr uint32_t kEnabled = 0x00000004;
inline constexpr uint32_t kOwner = 0x00000008;
inline constexpr uint32_t kUseForDenyOnly = 0x00000010;
inline constexpr uint32_t kResource = 0x20000000;
inline constexpr uint32_t kLogonId = 0xC0000000;
// An ordinary enabled group.
inline constexpr uint32_t kStandard = kMandatory | kEnabledByDefault | kEnabled;
}  // namespace group_attr

struct TokenGroup {
  Sid sid;
  uint32_t attributes = group_attr::kStandard;
  bool enabled() const { return (attributes & group_attr::kEnabled) && !(attributes & group_attr::kUseForDenyOnly); }
  bool deny_only() const { return attributes & group_attr::kUseForDenyOnly; }
  friend bool operator==(const TokenGroup&, const TokenGroup&) = default;
};

enum class ElevationType : uint8_t { kDefault = 1, kFull = 2, kLimited = 3 };

struct Token {
  Sid user;
  std::vector<TokenGroup> groups;
  // Default owner and primary group of objects this token creates.
  Sid owner;
  Sid primary_group;
  // DACL given to new objects that inherit nothing.
  Acl default_dacl;
  ElevationType elevation_type = ElevationType::kDefault;
  bool elevated = false;
  uint32_t session_id = 0;
  Sid integrity;  // an S-1-16-x label
  std::optional<Sid> app_container;
  std::vector<Sid> capabilities;

  friend bool operator==(const Token&, const Token&) = default;

  // Whether an allow entry for `sid` applies: the user or an enabled group.
  bool MatchesForAllow(const Sid& sid) const;
  // Whether a deny entry for `sid` applies: also deny-only groups.
  bool MatchesForDeny(const Sid& sid) const;
  // The integrity level (the label's RID).
  uint32_t IntegrityLevel() const { return integrity.Rid(); }
  bool IsLocalSystem() const;
};

// CheckTokenMembership: `sid` is the user or an enabled group of the token.
// A deny-only group (the Administrators group of a filtered administrator) is
// not a membership.
bool CheckTokenMembership(const Token& token, const Sid& sid);

// Standard tokens of the emulated host.
Token LocalSystemToken();
Token LocalServiceToken();
Token NetworkServiceToken();
// A local user account. `administrator` makes it a member of Administrators:
// `elevated` gives the full token (Administrators enabled, high integrity,
// owner Administrators), otherwise the filtered one (Administrators deny-only,
// medium integrity). `session_id` is the logon session (1 for the console).
Token UserToken(const Sid& user, bool administrator, bool elevated, uint32_t session_id = 1);
// A virtual service account "NT SERVICE\<name>" in session 0.
Token ServiceAccountToken(const Sid& service_sid);

// Text form of the token table: one "key value" per line, fixed keys.
std::string FormatToken(const Token& token);
// Strict reader of that form (unknown or repeated keys, bad SIDs, more than
// 256 groups or capabilities, or more than 64 KiB refused; error 1338).
Result<Token> ParseToken(std::string_view text);

}  // namespace pexo::win
