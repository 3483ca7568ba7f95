// Accounts, security descriptors, tokens, AppContainer folders and
// Authenticode on Win32. An impersonation is recorded for the seam's own
// checks only.
#include <memory>
#include <optional>

#include "core/platform/appcontainer.h"
#include "core/platform/authenticode.h"
#include "core/platform/security_api.h"

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;
using native::Unimplemented;
using native::Utf8;
using native::Wide;

namespace {

// Each thread has its own value and starts without one, so a thread does not take over the
// impersonation of the thread that created it.
thread_local std::optional<Token> t_impersonation;

SidNameUse UseOf(SID_NAME_USE use) {
  int v = static_cast<int>(use);
  // Values from 1 to 11 are cast by number, which relies on SidNameUse using the Windows
  // numbering; 0 or 12, for example, becomes kUnknown.
  return v >= 1 && v <= 11 ? static_cast<SidNameUse>(v) : SidNameUse::kUnknown;
}

// The parts of a binary self-relative descriptor that `info` names.
struct NativeParts {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PACL sacl = nullptr;
};

// The results point into binary and are not copies, so the string must outlive them and must not
// be modified in between. A part the descriptor lacks stays null.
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
  // The descriptor carries its own length, which bounds the bytes given to the parser.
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
  // The sizing call above has no buffers and is expected to fail with this one error, having set
  // both sizes. Another error, such as an unknown account, is the real answer.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError(op);
  std::string sid(sid_size, '\0');
  std::wstring domain(domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return LastError(op);
  }
  // After success the size no longer counts the terminator: "BUILTIN" asks for 8 units first and
  // then reports 7.
  domain.resize(domain_size);
  AccountInfo out;
  PEXO_ASSIGN_OR_RETURN(out.sid, Sid::FromBinary(sid));
  PEXO_ASSIGN_OR_RETURN(out.domain, Utf8(domain));
  out.use = UseOf(use);
  // The name as the system spells it.
  PEXO_ASSIGN_OR_RETURN(AccountInfo spelled, LookupAccountSid(out.sid));
  // The name comes from the reverse lookup, so when that fails the whole call fails although the
  // SID was found.
  out.name = spelled.name;
  return out;
}

Result<AccountInfo> LookupAccountSid(const Sid& sid) {
  const std::string op = "LookupAccountSid " + sid.ToString();
  // Both system calls below read the SID from this string, so it has to live until the second one
  // returns.
  std::string binary = sid.ToBinary();
  DWORD name_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountSidW(nullptr, binary.data(), nullptr, &name_size, nullptr, &domain_size, &use);
  // As in LookupAccountName, only this error means that the sizes were filled in.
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
  // This API returns its error code directly, so GetLastError is not consulted.
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  Result<SecurityDescriptor> out = FromNative(sd, op);
  // The system allocated sd, and it is released here once the parse is over, whether or not the
  // parse succeeded.
  LocalFree(sd);
  return out;
}

Status SetSecurityInfo(const File& f, uint32_t info, const SecurityDescriptor& sd) {
  const std::string op = "SetSecurityInfo " + f.path();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, native::HandleOf(f, op));
  // Kept in a local because the pointers in p refer to its bytes until SetSecurityInfo returns.
  std::string binary = SecurityDescriptorToBinary(sd);
  PEXO_ASSIGN_OR_RETURN(NativeParts p, PartsOf(binary, op));
  // All four parts are passed, but info selects the ones that take effect.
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
  // Freed only after FromNative has read it; a failed parse also comes through here.
  LocalFree(sd);
  return out;
}

Status SetNamedSecurityInfo(std::string_view path, uint32_t info, const SecurityDescriptor& sd) {
  const std::string op = "SetNamedSecurityInfo " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  std::string binary = SecurityDescriptorToBinary(sd);
  PEXO_ASSIGN_OR_RETURN(NativeParts p, PartsOf(binary, op));
  // data() is used because the API takes a non-const path pointer.
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, info, p.owner, p.group, p.dacl, p.sacl);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  return Status::Ok();
}

namespace {

Result<Sid> SidAt(PSID sid) {
  // GetLengthSid is defined only for a valid SID, so this check has to come before it.
  if (sid == nullptr || !IsValidSid(sid)) return Win32Error(win32::kInvalidSid, "GetTokenInformation");
  return Sid::FromBinary(std::string_view(static_cast<const char*>(sid), GetLengthSid(sid)));
}

Result<std::vector<TokenGroup>> GroupsOf(const TOKEN_GROUPS* groups) {
  std::vector<TokenGroup> out;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    TokenGroup g;
    // One unreadable SID fails the whole list, so callers do not get a partial set of groups.
    PEXO_ASSIGN_OR_RETURN(g.sid, SidAt(groups->Groups[i].Sid));
    g.attributes = groups->Groups[i].Attributes;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// GetTokenInformation's answers as the seam's Token.
Result<Token> native::TokenOf(HANDLE h) {
  const char* op = "GetTokenInformation";
  Token t;
  // One information class in a buffer of its size; `use` copies what it needs.
  auto with = [&](TOKEN_INFORMATION_CLASS cls, auto&& use) -> Status {
    DWORD n = 0;
    ::GetTokenInformation(h, cls, nullptr, 0, &n);
    // The sizing call fails by design; only a size still at 0 shows that the query itself was
    // refused.
    if (n == 0) return LastError(op);
    // The SIDs and ACLs in the answer point into this same buffer, which is freed as soon as `use`
    // returns.
    std::unique_ptr<void, decltype(&LocalFree)> buf(LocalAlloc(LPTR, n), &LocalFree);
    if (!buf) return LastError(op);
    if (!::GetTokenInformation(h, cls, buf.get(), n, &n)) return LastError(op);
    return use(buf.get());
  };
  PEXO_RETURN_IF_ERROR(with(TokenUser, [&](void* p) -> Status {
    PEXO_ASSIGN_OR_RETURN(t.user, SidAt(static_cast<TOKEN_USER*>(p)->User.Sid));
    return Status::Ok();
  }));
  PEXO_RETURN_IF_ERROR(with(TokenGroups, [&](void* p) -> Status {
    PEXO_ASSIGN_OR_RETURN(t.groups, GroupsOf(static_cast<TOKEN_GROUPS*>(p)));
    return Status::Ok();
  }));
  PEXO_RETURN_IF_ERROR(with(TokenOwner, [&](void* p) -> Status {
    PEXO_ASSIGN_OR_RETURN(t.owner, SidAt(static_cast<TOKEN_OWNER*>(p)->Owner));
    return Status::Ok();
  }));
  PEXO_RETURN_IF_ERROR(with(TokenPrimaryGroup, [&](void* p) -> Status {
    PEXO_ASSIGN_OR_RETURN(t.primary_group, SidAt(static_cast<TOKEN_PRIMARY_GROUP*>(p)->PrimaryGroup));
    return Status::Ok();
  }));
  PEXO_RETURN_IF_ERROR(with(TokenDefaultDacl, [&](void* p) -> Status {
    PACL acl = static_cast<TOKEN_DEFAULT_DACL*>(p)->DefaultDacl;
    // A token may have no default DACL; t.default_dacl then keeps its initial value and the read
    // goes on.
    if (acl == nullptr) return Status::Ok();
    // AclSize covers the ACL header and its entries, so it gives the full extent of the bytes.
    PEXO_ASSIGN_OR_RETURN(t.default_dacl, AclFromBinary(std::string_view(reinterpret_cast<const char*>(acl), acl->AclSize)));
    return Status::Ok();
  }));
  PEXO_RETURN_IF_ERROR(with(TokenIntegrityLevel, [&](void* p) -> Status {
    PEXO_ASSIGN_OR_RETURN(t.integrity, SidAt(static_cast<TOKEN_MANDATORY_LABEL*>(p)->Label.Sid));
    return Status::Ok();
  }));
  DWORD n = 0;
  TOKEN_ELEVATION_TYPE type{};
  // Elevation type and elevation are optional: if a query fails, the field keeps its initial
  // value. The session id below is required, and its failure fails the call.
  if (::GetTokenInformation(h, TokenElevationType, &type, sizeof type, &n)) {
    t.elevation_type = static_cast<ElevationType>(type);
  }
  TOKEN_ELEVATION elevation{};
  if (::GetTokenInformation(h, TokenElevation, &elevation, sizeof elevation, &n)) t.elevated = elevation.TokenIsElevated;
  DWORD session = 0;
  if (!::GetTokenInformation(h, TokenSessionId, &session, sizeof session, &n)) return LastError(op);
  t.session_id = session;
  DWORD app_container = 0;
  // The container SID and capabilities are queried only for an AppContainer token; for others both
  // fields stay as they were initialized.
  if (::GetTokenInformation(h, TokenIsAppContainer, &app_container, sizeof app_container, &n) && app_container) {
    PEXO_RETURN_IF_ERROR(with(TokenAppContainerSid, [&](void* p) -> Status {
      PEXO_ASSIGN_OR_RETURN(Sid sid, SidAt(static_cast<TOKEN_APPCONTAINER_INFORMATION*>(p)->TokenAppContainer));
      t.app_container = std::move(sid);
      return Status::Ok();
    }));
    PEXO_RETURN_IF_ERROR(with(TokenCapabilities, [&](void* p) -> Status {
      PEXO_ASSIGN_OR_RETURN(std::vector<TokenGroup> caps, GroupsOf(static_cast<TOKEN_GROUPS*>(p)));
      // Only the capability SIDs are kept; their attributes are dropped.
      for (TokenGroup& c : caps) t.capabilities.push_back(std::move(c.sid));
      return Status::Ok();
    }));
  }
  return t;
}

namespace {

Result<Token> TokenOfProcess(HANDLE process, std::string_view op) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return LastError(op);
  // The result is held in a local so that the handle is closed on success and on failure.
  Result<Token> out = native::TokenOf(token);
  CloseHandle(token);
  return out;
}

}  // namespace

Result<Token> GetCurrentProcessToken() { return TokenOfProcess(::GetCurrentProcess(), "OpenProcessToken"); }

Result<Token> GetProcessToken(uint32_t pid) {
  const std::string op = "OpenProcessToken " + std::to_string(pid);
  // Limited query access is enough to open the process's token, and Windows grants it for more
  // processes than full query access.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return LastError(op);
  Result<Token> out = TokenOfProcess(process, op);
  CloseHandle(process);
  return out;
}
Result<Token> GetEffectiveToken() {
  // A token recorded on this thread takes precedence; otherwise the process token is read anew on
  // each call.
  if (t_impersonation) return *t_impersonation;
  return GetCurrentProcessToken();
}

Result<bool> CheckCurrentTokenMembership(const Sid& sid) {
  std::string binary = sid.ToBinary();
  BOOL member = FALSE;
  // With a null token the system checks the calling thread's real token, so a token recorded by
  // ImpersonateToken does not influence the answer.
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
  // Unlike GetEffectiveToken, this does not fall back to the process token.
  if (!t_impersonation) return Win32Error(win32::kNoToken, "OpenThreadToken");
  return *t_impersonation;
}

AppContainerFolder GetAppContainerFolderPath(std::string_view sid) {
  AppContainerFolder out;
  Result<std::wstring> w = Wide(sid);
  if (!w.ok()) {
    out.hresult = static_cast<uint32_t>(E_INVALIDARG);
    return out;
  }
  // Starts null so that CoTaskMemFree below is harmless when the call fails without setting it.
  PWSTR path = nullptr;
  HRESULT hr = ::GetAppContainerFolderPath(w->c_str(), &path);
  out.hresult = static_cast<uint32_t>(hr);
  if (SUCCEEDED(hr) && path != nullptr) {
    Result<std::string> text = Utf8(path);
    if (text.ok()) {
      out.path = std::move(*text);
    } else {
      // The system call succeeded but its path cannot be returned, so the success code is
      // replaced; otherwise the caller would see success without a path.
      out.hresult = static_cast<uint32_t>(E_FAIL);
    }
  }
  CoTaskMemFree(path);
  return out;
}

int32_t WinVerifyTrustEx(TrustAction action, WinTrustData& data) {
  // Only generic verification of a file is supported; anything else is refused before the system
  // is asked.
  if (action != TrustAction::kGenericVerifyV2 || data.union_choice != kWtdChoiceFile) return kErrorInvalidParameter;
  Result<std::wstring> path = Wide(data.file_path);
  if (!path.ok()) return kErrorInvalidParameter;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  // Borrowed from path, which therefore has to live until the verification returns.
  file.pcwszFilePath = path->c_str();
  WINTRUST_DATA wtd{};
  wtd.cbStruct = sizeof wtd;
  wtd.dwUIChoice = data.ui_choice;
  wtd.fdwRevocationChecks = data.revocation_checks;
  wtd.dwUnionChoice = WTD_CHOICE_FILE;
  wtd.pFile = &file;
  wtd.dwStateAction = data.state_action;
  wtd.dwProvFlags = data.provider_flags;
  // The state handle travels through data.state as an integer: a verify call that keeps its state
  // stores the handle there, and the later close call has to pass the same data so that it can be
  // released.
  wtd.hWVTStateData = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(data.state));
  GUID verify = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells the trust provider that no interactive user is
  // present.
  LONG r = ::WinVerifyTrustEx(static_cast<HWND>(INVALID_HANDLE_VALUE), &verify, &wtd);
  data.state = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(wtd.hWVTStateData));
  // The provider's code is returned unchanged, and 0 means the file was verified.
  return static_cast<int32_t>(r);
}

}  // namespace pexo::win
