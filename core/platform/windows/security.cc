// Accounts, security descriptors, tokens, AppContainer folders and
// Authenticode on Win32. Account lookups, descriptors of files and token
// membership are native; token contents and trust checks are not yet.
#include <optional>

#include "core/platform/appcontainer.h"
#include "core/platform/authenticode.h"
#include "core/platform/security_api.h"

// The system headers before native.h, which takes back their A/W names.
#include <aclapi.h>

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;
using native::Unimplemented;
using native::Utf8;
using native::Wide;

namespace {

thread_local std::optional<Token> t_impersonation;

SidNameUse UseOf(SID_NAME_USE use) {
  int v = static_cast<int>(use);
  return v >= 1 && v <= 11 ? static_cast<SidNameUse>(v) : SidNameUse::kUnknown;
}

// The parts of a binary self-relative descriptor that `info` names.
struct NativeParts {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PACL sacl = nullptr;
};

Result<NativeParts> PartsOf(std::string& binary, std::string_view op) {
  PSECURITY_DESCRIPTOR sd = binary.data();
  NativeParts p;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &p.owner, &defaulted)) return LastError(op);
  if (!GetSecurityDescriptorGroup(sd, &p.group, &defaulted)) return LastError(op);
  if (!GetSecurityDescriptorDacl(sd, &present, &p.dacl, &defaulted)) return LastError(op);
  if (!GetSecurityDescriptorSacl(sd, &present, &p.sacl, &defaulted)) return LastError(op);
  return p;
}

Result<SecurityDescriptor> FromNative(PSECURITY_DESCRIPTOR sd, std::string_view op) {
  DWORD n = GetSecurityDescriptorLength(sd);
  if (n == 0) return Win32Error(win32::kInvalidSecurityDescr, op);
  return SecurityDescriptorFromBinary(std::string_view(static_cast<const char*>(sd), n));
}

}  // namespace

Result<AccountInfo> LookupAccountName(std::string_view name) {
  const std::string op = "LookupAccountName " + std::string(name);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(name));
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, w.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError(op);
  std::string sid(sid_size, '\0');
  std::wstring domain(domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return LastError(op);
  }
  domain.resize(domain_size);
  AccountInfo out;
  PEXO_ASSIGN_OR_RETURN(out.sid, Sid::FromBinary(sid));
  PEXO_ASSIGN_OR_RETURN(out.domain, Utf8(domain));
  out.use = UseOf(use);
  // The name as the system spells it.
  PEXO_ASSIGN_OR_RETURN(AccountInfo spelled, LookupAccountSid(out.sid));
  out.name = spelled.name;
  return out;
}

Result<AccountInfo> LookupAccountSid(const Sid& sid) {
  const std::string op = "LookupAccountSid " + sid.ToString();
  std::string binary = sid.ToBinary();
  DWORD name_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountSidW(nullptr, binary.data(), nullptr, &name_size, nullptr, &domain_size, &use);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError(op);
  std::wstring name(name_size, L'\0'), domain(domain_size, L'\0');
  if (!::LookupAccountSidW(nullptr, binary.data(), name.data(), &name_size, domain.data(), &domain_size, &use)) {
    return LastError(op);
  }
  name.resize(name_size);
  domain.resize(domain_size);
  AccountInfo out;
  out.sid = sid;
  PEXO_ASSIGN_OR_RETURN(out.name, Utf8(name));
  PEXO_ASSIGN_OR_RETURN(out.domain, Utf8(domain));
  out.use = UseOf(use);
  return out;
}

Result<SecurityDescriptor> GetSecurityInfo(const File& f, uint32_t info) {
  const std::string op = "GetSecurityInfo " + f.path();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, native::HandleOf(f, op));
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  Result<SecurityDescriptor> out = FromNative(sd, op);
  LocalFree(sd);
  return out;
}

Status SetSecurityInfo(const File& f, uint32_t info, const SecurityDescriptor& sd) {
  const std::string op = "SetSecurityInfo " + f.path();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, native::HandleOf(f, op));
  std::string binary = SecurityDescriptorToBinary(sd);
  PEXO_ASSIGN_OR_RETURN(NativeParts p, PartsOf(binary, op));
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, info, p.owner, p.group, p.dacl, p.sacl);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  return Status::Ok();
}

Result<SecurityDescriptor> GetNamedSecurityInfo(std::string_view path, uint32_t info) {
  const std::string op = "GetNamedSecurityInfo " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  Result<SecurityDescriptor> out = FromNative(sd, op);
  LocalFree(sd);
  return out;
}

Status SetNamedSecurityInfo(std::string_view path, uint32_t info, const SecurityDescriptor& sd) {
  const std::string op = "SetNamedSecurityInfo " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  std::string binary = SecurityDescriptorToBinary(sd);
  PEXO_ASSIGN_OR_RETURN(NativeParts p, PartsOf(binary, op));
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, info, p.owner, p.group, p.dacl, p.sacl);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  return Status::Ok();
}

Result<Token> GetCurrentProcessToken() { return Unimplemented("GetTokenInformation (process token)"); }
Result<Token> GetProcessToken(uint32_t) { return Unimplemented("OpenProcessToken"); }
Result<Token> GetEffectiveToken() {
  if (t_impersonation) return *t_impersonation;
  return GetCurrentProcessToken();
}

Result<bool> CheckCurrentTokenMembership(const Sid& sid) {
  std::string binary = sid.ToBinary();
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, binary.data(), &member)) {
    return LastError("CheckTokenMembership " + sid.ToString());
  }
  return member != FALSE;
}

// The impersonation the seam's own access checks honour; no system
// impersonation is made (that needs a real token, not yet native).
void ImpersonateToken(const Token& token) { t_impersonation = token; }
void RevertToSelf() { t_impersonation.reset(); }
std::optional<Token> ThreadImpersonation() { return t_impersonation; }

Result<Token> OpenThreadToken() {
  if (!t_impersonation) return Win32Error(win32::kNoToken, "OpenThreadToken");
  return *t_impersonation;
}

AppContainerFolder GetAppContainerFolderPath(std::string_view) {
  AppContainerFolder out;
  out.hresult = static_cast<uint32_t>(E_NOTIMPL);
  return out;
}

// Trust is not yet checked natively: E_NOTIMPL, which no caller takes for
// a trusted file.
int32_t WinVerifyTrustEx(TrustAction, WinTrustData&) { return static_cast<int32_t>(E_NOTIMPL); }

}  // namespace pexo::win
