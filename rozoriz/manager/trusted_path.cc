/*
 * Decides whether a Windows path may be relied on by walking from the object up to the volume root
 * and refusing at the first component that breaks a rule. checkTrustedPath starts the walk in
 * checkWindowsProtectedReadPath, which refuses links and, in production, hands the component to
 * checkManagerACL; that opens it and passes its owner and DACL to checkManagerACLDescriptor. The
 * test of the running account comes last, after the walk has passed. The leaf is held to a wider
 * write mask and a shorter list of accounts than its ancestors. windowsSIDShape stands apart and
 * judges text alone.
 */
#include "rozoriz/manager/trusted_path.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"

namespace pexo::manager {
namespace {

using namespace pexo::win;

constexpr uint32_t kLeafWrite = kFileWriteData | kFileAppendData | kFileWriteEa |
                                kFileDeleteChild | kFileWriteAttributes | kDelete |
                                kWriteDac | kWriteOwner | kGenericAll |
                                kGenericWrite;
// Rights to add files or directories are left out, so an ancestor where ordinary users may create
// entries passes, while one where they may delete existing children does not.
constexpr uint32_t kAncestorWrite = kFileDeleteChild | kDelete | kWriteDac |
                                    kWriteOwner | kGenericAll | kGenericWrite;
constexpr uint32_t kNameSurrogate = 0x20000000;

bool Trusted(const Sid& sid, bool leaf) {
  if (sid == sids::LocalSystem() || sid == sids::Administrators()) return true;
  if (leaf) return false;
  Result<AccountInfo> ti = LookupAccountName("NT SERVICE\\TrustedInstaller");
  // A failed account lookup accepts no one.
  return ti.ok() && ti->sid == sid;
}

bool NameSurrogate(const FileStat& st) {
  if (st.IsLink()) return true;
  return (st.attributes & kFileAttributeReparsePoint) != 0 && (st.reparse_tag & kNameSurrogate) != 0;
}

// A failed token or membership query counts as a no, so errors end in refusal.
Status AccountTest() {
  Result<Token> token = GetCurrentProcessToken();
  if (token.ok() && token->user == sids::LocalSystem()) return Status();
  Result<bool> admin = CheckCurrentTokenMembership(sids::Administrators());
  if (admin.ok() && *admin) return Status();
  return Error(std::string(kTrustedPathAccount));
}

}  // namespace

Status checkManagerACLDescriptor(const SecurityDescriptor& sd, bool leaf) {
  if (!sd.owner.has_value() || !Trusted(*sd.owner, leaf)) return Error(std::string(kTrustedPathOwner));
  // On Windows an object without a DACL grants everyone full access, so it is refused. An empty
  // list passes, since it grants nothing.
  if (!sd.dacl_present() || !sd.dacl.has_value()) return Error(std::string(kTrustedPathDacl));
  const uint32_t write = leaf ? kLeafWrite : kAncestorWrite;
  for (const Ace& a : *sd.dacl) {
    // Inherit-only entries apply to children, not to this object, and deny entries can only take
    // access away, so neither makes it writable.
    if (a.inherit_only()) continue;
    if (a.type == AceType::kAccessDenied) continue;
    if (a.type != AceType::kAccessAllowed) return Error(std::string(kTrustedPathAceType));
    if ((a.mask & write) == 0) continue;
    if (!Trusted(a.sid, leaf)) return Error(std::string(kTrustedPathWritable));
  }
  return Status();
}

Status checkManagerACL(std::string_view path, bool leaf) {
  // The handle names the object itself: a link swapped in after the walk's
  // status query is opened as the link and refused, never followed.
  Result<File> f = CreateFile(path, kReadControl, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr,
                              kOpenExisting, kFileFlagBackupSemantics | kFileFlagOpenReparsePoint);
  if (!f.ok()) return f.status();
  Result<FileInformation> info = GetFileInformationByHandle(*f);
  if (!info.ok()) return info.status();
  if (info->IsReparsePoint() && (info->reparse_tag & kNameSurrogate) != 0) {
    return Error(std::string(kTrustedPathLink));
  }
  Result<SecurityDescriptor> sd = GetSecurityInfo(*f, secinfo::kOwner | secinfo::kDacl);
  if (!sd.ok()) return sd.status();
  return Annotate("Manager path " + Quote(path), checkManagerACLDescriptor(*sd, leaf));
}

Status checkWindowsProtectedReadPath(std::string_view path, bool check_acl) {
  std::string component(path);
  while (true) {
    Result<FileStat> st = Lstat(component);
    if (!st.ok()) return st.status();
    if (NameSurrogate(*st)) return Error(std::string(kTrustedPathLink));
    if (check_acl) PEXO_RETURN_IF_ERROR(checkManagerACL(component, component == path));
    std::string parent = winpath::Dir(component);
    // The root is its own parent, which ends the loop.
    if (parent == component) return Status();
    component = std::move(parent);
  }
}

Status checkTrustedPath(std::string_view path, bool production) {
  PEXO_RETURN_IF_ERROR(checkWindowsProtectedReadPath(path, production));
  if (!production) return Status();
  return AccountTest();
}

bool windowsSIDShape(std::string_view text) {
  if (text.size() < 4 || text.size() > 184 || text.substr(0, 4) != "S-1-") return false;
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(4);
  while (true) {
    size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // The first part is the authority, the others are 1 to 15 subauthorities: S-1-5-18 gives 5 and
  // 18, while S-1-5 has one part and fails.
  if (parts.size() < 2 || parts.size() > 16) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Refusing leading zeros leaves one spelling per number.
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return false;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return false;
    if (v > (i == 0 ? Sid::kMaxAuthority : uint64_t{0xFFFFFFFF})) return false;
  }
  return true;
}

}  // namespace pexo::manager
