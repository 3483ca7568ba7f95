#include "rozoriz/manager/access/trusted_path.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/dirhandle.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;

constexpr uint32_t kLeafWrite = kFileWriteData | kFileAppendData | kFileWriteEa |
                                kFileDeleteChild | kFileWriteAttributes | kDelete |
                                kWriteDac | kWriteOwner | kGenericAll |
                                kGenericWrite;
constexpr uint32_t kAncestorWrite = kFileDeleteChild | kDelete | kWriteDac |
                                    kWriteOwner | kGenericAll | kGenericWrite;
constexpr uint32_t kNameSurrogate = 0x20000000;

bool Trusted(const Sid& sid, bool leaf) {
  if (sid == sids::LocalSystem() || sid == sids::Administrators()) return true;
  if (leaf) return false;
  Result<AccountInfo> ti = LookupAccountName("NT SERVICE\\TrustedInstaller");
  return ti.ok() && ti->sid == sid;
}

bool NameSurrogate(const FileStat& st) {
  if (st.IsLink()) return true;
  return (st.attributes & kFileAttributeReparsePoint) != 0 && (st.reparse_tag & kNameSurrogate) != 0;
}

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
  if (!sd.dacl_present() || !sd.dacl.has_value()) return Error(std::string(kTrustedPathDacl));
  const uint32_t write = leaf ? kLeafWrite : kAncestorWrite;
  for (const Ace& a : *sd.dacl) {
    if (a.inherit_only()) continue;
    if (a.type == AceType::kAccessDenied) continue;
    if (a.type != AceType::kAccessAllowed) return Error(std::string(kTrustedPathAceType));
    if ((a.mask & write) == 0) continue;
    if (!Trusted(a.sid, leaf)) return Error(std::string(kTrustedPathWritable));
  }
  return Status();
}

namespace {

// A directory proved as an ancestor, held open for the scope's length.
struct ProvedDirectory {
  File handle;
  FileStat id;
  bool acl = false;  // also judged by checkManagerACL
  // Found by name in the proved directory above while the scope was
  // watching: stands until the watch notices a change.
  bool confirmed = false;
};

}  // namespace

struct TrustedPathScope::Proofs {
  std::map<std::string, ProvedDirectory> dirs;  // by folded Windows path
  std::string last;  // the path of the last walk that ended well
  DirectoryChangeWatch watch;  // on every proved directory while watching
  bool watching = true;        // false once the watch failed: names are asked every time
};

namespace {

thread_local TrustedPathScope::Proofs* t_proofs = nullptr;

constexpr uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

// Judges the object `f` was opened on (at `path`): no link, owner and list.
Result<File> judgeOpened(Result<File> f, std::string_view path, bool leaf) {
  if (!f.ok()) return f.status();
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(*f));
  if (info.IsReparsePoint() && (info.reparse_tag & kNameSurrogate) != 0) {
    return Error(std::string(kTrustedPathLink));
  }
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, GetSecurityInfo(*f, secinfo::kOwner | secinfo::kDacl));
  PEXO_RETURN_IF_ERROR(Annotate("Manager path " + Quote(path), checkManagerACLDescriptor(sd, leaf)));
  return f;
}

// The handle names the object itself: a link swapped in after the walk's
// status query is opened as the link and refused, never followed.
Result<File> openItself(std::string_view path, uint32_t access) {
  return CreateFile(path, access, kShareAll, nullptr, kOpenExisting,
                    kFileFlagBackupSemantics | kFileFlagOpenReparsePoint);
}

// One component of the walk: no link, and with `check_acl` its owner and
// list. With `keep`, returns a handle on it (else an invalid File).
Result<File> judgeComponent(std::string_view component, bool leaf, bool check_acl, bool keep) {
  PEXO_ASSIGN_OR_RETURN(FileStat st, Lstat(component));
  if (NameSurrogate(st)) return Error(std::string(kTrustedPathLink));
  if (check_acl) return judgeOpened(openItself(component, kReadControl), component, leaf);
  if (!keep) return File();
  return openItself(component, 0);
}

// The walk under a scope. `chain` holds the ancestors from the volume root
// down. A proof stands while every directory of the chain is still found, by
// name, in the one proved above it.
Status scopedWalk(TrustedPathScope::Proofs& proofs, std::string_view path, const std::vector<std::string>& chain,
                  bool check_acl) {
  // A change anywhere in the watched directories withdraws every
  // confirmation; the watch is reset before any name is asked again, so a
  // change after that is noticed by the next walk.
  if (proofs.watching) {
    Result<bool> changed = proofs.watch.Changed();
    if (!changed.ok() || *changed) {
      for (auto& [name, d] : proofs.dirs) d.confirmed = false;
      proofs.watching = changed.ok() && proofs.watch.Reset().ok();
    }
  }
  size_t standing = 0;
  for (; standing < chain.size(); ++standing) {
    auto it = proofs.dirs.find(winpath::FoldCase(chain[standing]));
    if (it == proofs.dirs.end() || (check_acl && !it->second.acl)) break;
    if (standing > 0 && !(proofs.watching && it->second.confirmed)) {
      const ProvedDirectory& above = proofs.dirs.at(winpath::FoldCase(chain[standing - 1]));
      Result<FileStat> now = GetFileIdentityByNameAt(above.handle, winpath::Base(chain[standing]));
      if (!now.ok() || NameSurrogate(*now) || !now->SameFile(it->second.id)) break;
      it->second.confirmed = proofs.watching;
    }
  }
  if (standing == chain.size() && !chain.empty()) {
    // Every ancestor stands: the leaf is found through its parent's handle.
    const ProvedDirectory& parent = proofs.dirs.at(winpath::FoldCase(chain.back()));
    PEXO_ASSIGN_OR_RETURN(FileStat st, GetFileIdentityByNameAt(parent.handle, winpath::Base(path)));
    if (NameSurrogate(st)) return Error(std::string(kTrustedPathLink));
    if (!check_acl) return Status();
    NtCreateOptions o;
    o.desired_access = kReadControl;
    o.share_access = kShareAll;
    o.create_options = kFileOpenReparsePointOption;
    return judgeOpened(NtCreateFile(&parent.handle, st.name, o), path, true).status();
  }
  // From the leaf up to the first standing ancestor, as without a scope.
  PEXO_RETURN_IF_ERROR(judgeComponent(path, true, check_acl, false).status());
  for (size_t i = chain.size(); i-- > standing;) {
    PEXO_ASSIGN_OR_RETURN(File f, judgeComponent(chain[i], false, check_acl, true));
    PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(f));
    ProvedDirectory proved;
    proved.id.volume_serial = info.volume_serial;
    proved.id.file_index = info.file_index;
    proved.handle = std::move(f);
    proved.acl = check_acl;
    if (proofs.watching) proofs.watching = proofs.watch.Add(proved.handle).ok();
    proofs.dirs[winpath::FoldCase(chain[i])] = std::move(proved);
  }
  return Status();
}

}  // namespace

TrustedPathScope::TrustedPathScope() {
  if (t_proofs == nullptr) t_proofs = owned_ = new Proofs();
}

TrustedPathScope::~TrustedPathScope() {
  if (owned_ == nullptr) return;
  t_proofs = nullptr;
  delete owned_;
}

const File* provedParentOf(std::string_view path) {
  if (t_proofs == nullptr || t_proofs->last.empty() || t_proofs->last != path) return nullptr;
  auto it = t_proofs->dirs.find(winpath::FoldCase(winpath::Dir(path)));
  return it == t_proofs->dirs.end() ? nullptr : &it->second.handle;
}

Status checkManagerACL(std::string_view path, bool leaf) {
  return judgeOpened(openItself(path, kReadControl), path, leaf).status();
}

Status checkWindowsProtectedReadPath(std::string_view path, bool check_acl) {
  // The ancestors, from the volume root down.
  std::vector<std::string> chain;
  for (std::string c = winpath::Dir(path); true; c = winpath::Dir(c)) {
    if (c == path || (!chain.empty() && c == chain.back())) break;
    chain.push_back(c);
  }
  std::reverse(chain.begin(), chain.end());
  if (t_proofs != nullptr && winpath::IsAbs(path) && winpath::Clean(path) == path) {
    t_proofs->last.clear();
    Status st = scopedWalk(*t_proofs, path, chain, check_acl);
    if (st.ok() && !chain.empty()) t_proofs->last = std::string(path);
    return st;
  }
  PEXO_RETURN_IF_ERROR(judgeComponent(path, true, check_acl, false).status());
  for (size_t i = chain.size(); i-- > 0;) {
    PEXO_RETURN_IF_ERROR(judgeComponent(chain[i], false, check_acl, false).status());
  }
  return Status();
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
  if (parts.size() < 2 || parts.size() > 16) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return false;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return false;
    if (v > (i == 0 ? Sid::kMaxAuthority : uint64_t{0xFFFFFFFF})) return false;
  }
  return true;
}

}  // namespace pexo::manager::access
