// The security calls of the platform seam: account lookup, security
// information of files by handle and by name, process tokens and membership.
// Errors carry Win32 numbers: 5 access denied, 87 no such process,
// 1307 invalid owner, 1314 privilege not held, 1332 no mapping for a name or SID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"
#include "core/platform/sid.h"
#include "core/platform/token.h"

namespace pexo::win {

// SID_NAME_USE.
enum class SidNameUse : uint8_t {
  kUser = 1,
  kGroup = 2,
  kDomain = 3,
  kAlias = 4,
  kWellKnownGroup = 5,
  kDeletedAccount = 6,
  kInvalid = 7,
  kUnknown = 8,
  kComputer = 9,
  kLabel = 10,
  kLogonSession = 11,
};

struct AccountInfo {
  Sid sid;
  std::string domain;  // "NT AUTHORITY", "BUILTIN", "NT SERVICE", the computer name, or ""
  std::string name;    // as the system spells it
  SidNameUse use = SidNameUse::kUnknown;
};

// LookupAccountName on the local machine: "DOMAIN\name" or a bare name,
// letter case ignored. Virtual service accounts ("NT SERVICE\<name>") resolve
// only for installed services and TrustedInstaller. Error 1332 when unknown.
Result<AccountInfo> LookupAccountName(std::string_view name);
// LookupAccountSid on the local machine. Error 1332 when unknown.
Result<AccountInfo> LookupAccountSid(const Sid& sid);

// GetSecurityInfo of an open file or directory: the parts `info` names
// (secinfo bits). Needs READ_CONTROL on the handle (error 5); the SACL also
// needs the security privilege (1314).
Result<SecurityDescriptor> GetSecurityInfo(const File& f, uint32_t info);
// SetSecurityInfo: owner and group need WRITE_OWNER, the DACL WRITE_DAC, the
// label WRITE_OWNER, the SACL the security privilege. The owner must be the
// caller's user or one of its owner groups unless the caller is LocalSystem
// (error 1307). A DACL that is not protected receives the parent's entries
// afresh; changes reach the directory's children as Windows propagates them.
Status SetSecurityInfo(const File& f, uint32_t info, const SecurityDescriptor& sd);
// The same by path (links followed, as Windows resolves names).
Result<SecurityDescriptor> GetNamedSecurityInfo(std::string_view path, uint32_t info);
Status SetNamedSecurityInfo(std::string_view path, uint32_t info, const SecurityDescriptor& sd);

// The token of the calling process (OpenProcessToken(GetCurrentProcess())).
Result<Token> GetCurrentProcessToken();
// The token of another process by id; error 87 when there is no such process.
Result<Token> GetProcessToken(uint32_t pid);
// The calling thread's effective token: the impersonated one, else the
// process token.
Result<Token> GetEffectiveToken();
// CheckTokenMembership with no explicit token: the effective token.
Result<bool> CheckCurrentTokenMembership(const Sid& sid);

// Thread impersonation (SetThreadToken / RevertToSelf): until reverted,
// access checks and membership tests of this thread use `token`.
void ImpersonateToken(const Token& token);
void RevertToSelf();
// The token this thread impersonates, none when it impersonates nobody. A
// new thread starts with none: a helper takes its starter's with
// ScopedImpersonation to act as the starter does.
std::optional<Token> ThreadImpersonation();
// Impersonates for the lifetime of the object; with no token, nothing changes.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(const Token& token) { ImpersonateToken(token); }
  explicit ScopedImpersonation(const std::optional<Token>& token) : active_(token.has_value()) {
    if (token) ImpersonateToken(*token);
  }
  ~ScopedImpersonation() {
    if (active_) RevertToSelf();
  }
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  bool active_ = true;
};

}  // namespace pexo::win
