/*
 * Opens a path one element at a time from the volume root down, judging each object's type and
 * access rules through its open handle. The handles are kept and deny delete sharing, so a checked
 * parent cannot be renamed or deleted while the next element is opened. openWindowsViewerPath and
 * openWindowsViewerAncestors hand the held chain to their caller and differ in how the leaf is
 * judged. The trust checks return a status and keep nothing open; in production they rely on the
 * access module for the path.
 */
#include "rozoriz/manager/viewer/viewer_path.h"

#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::viewer {
namespace {

// The path and each parent up to the volume root, leaf first.
std::vector<std::string> Chain(std::string_view path) {
  // C:\a\b gives C:\a\b, C:\a and C:\, so 3 entries count towards the depth limit. The root is its
  // own parent, which ends the loop.
  std::vector<std::string> chain{std::string(path)};
  while (true) {
    std::string parent = winpath::Dir(chain.back());
    if (parent == chain.back()) break;
    chain.push_back(std::move(parent));
  }
  return chain;
}

Result<std::vector<win::Sid>> TrustedPrincipals() {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  std::vector<win::Sid> trusted{token.user, win::sids::LocalSystem(), win::sids::Administrators()};
  // A failed lookup is tolerated; TrustedInstaller is then missing from the list, and objects it
  // owns are refused.
  Result<win::AccountInfo> installer = win::LookupAccountName("NT SERVICE\\TrustedInstaller");
  if (installer.ok()) trusted.push_back(installer->sid);
  return trusted;
}

bool Trusted(const std::vector<win::Sid>& trusted, const win::Sid& sid) {
  for (const win::Sid& t : trusted) {
    if (t == sid) return true;
  }
  return false;
}

Status CreateMissingDirectory(const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  const std::string user = token.user.ToString();
  // P keeps inherited rules out; SYSTEM and the current user get full access, which files and
  // folders below inherit.
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::SddlToSecurityDescriptor("O:" + user + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")"));
  win::SecurityAttributes sa{&sd};
  Status made = win::CreateDirectory(path, &sa);
  // Someone else may have created it since the open failed. That counts as done because openChain
  // opens and judges the object afterwards.
  if (!made.ok() && !IsWin32(made, win32::kAlreadyExists) && !IsWin32(made, win32::kFileExists)) return made;
  return Status();
}

}  // namespace

Status WindowsViewerPath::Close() {
  // openChain adds handles root first, so popping from the back releases the leaf before its
  // parents. A failed close does not stop the rest.
  std::vector<Status> errors;
  while (!handles_.empty()) {
    if (handles_.back().valid()) errors.push_back(handles_.back().Close());
    handles_.pop_back();
  }
  return Join(std::move(errors));
}

// A reparse point is opened as itself and not followed, so callers can see and refuse it. Windows
// needs backup semantics to open a directory.
Result<win::File> openWindowsViewerObject(std::string_view path, bool directory) {
  // A handle with security and attribute access alone takes no part in
  // sharing checks, so it would not keep the object from being deleted or
  // moved; the read-data (list) right makes its denied delete sharing count.
  return win::CreateFile(path, win::kReadControl | win::kFileReadAttributes | win::kFileReadData,
                         win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting,
                         win::kFileFlagOpenReparsePoint | (directory ? win::kFileFlagBackupSemantics : 0));
}

Status viewerAncestorACL(const win::File& handle, bool strict) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::Sid> trusted, TrustedPrincipals());
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::GetSecurityInfo(handle, win::secinfo::kOwner | win::secinfo::kDacl));
  if (!sd.owner || !Trusted(trusted, *sd.owner)) return Error(kViewerOwnership);
  // A null DACL grants everyone full access, so it must not pass as one without bad rules; an
  // empty list is refused too.
  if (!sd.dacl_present() || !sd.dacl.has_value() || sd.dacl->empty()) return Error(kViewerDacl);
  const uint32_t dangerous = strict ? kLeafDangerous : kAncestorDangerous;
  for (const win::Ace& ace : *sd.dacl) {
    if (ace.size() < 4) return Error(kViewerInvalidRule);
    // An inherit-only rule does not apply to this object and a deny rule grants nothing, so
    // neither can make it replaceable.
    if (ace.inherit_only() || ace.type == win::AceType::kAccessDenied) continue;
    // 16 bytes are the 4-byte header, the 4-byte mask and the smallest SID of 8.
    if (ace.type != win::AceType::kAccessAllowed || ace.size() < 16) return Error(kViewerUnsupportedRule);
    if ((ace.mask & dangerous) != 0 && !Trusted(trusted, ace.sid)) return Error(kViewerReplaceable);
  }
  return Status();
}

namespace {

// How the leaf of a chain is judged.
enum class LeafRule { kStrict, kPrivate, kAncestor };

// Opens `path` and each parent from the volume root down, each judged as an
// ancestor and the leaf by `rule`; creates missing directories when asked.
Result<WindowsViewerPath> openChain(std::string_view path, bool leaf_directory, LeafRule rule, bool create) {
  std::vector<std::string> chain = Chain(path);
  if (chain.size() > kViewerPathDepth) return Error(kViewerPathTooDeep);
  WindowsViewerPath out;
  Status failed = [&]() -> Status {
    // The chain is leaf first, so counting down starts at the root; the test before the decrement
    // lets the unsigned index end after 0.
    for (size_t i = chain.size(); i-- > 0;) {
      const bool leaf = i == 0;
      const bool want_directory = !leaf || leaf_directory;
      Result<win::File> f = openWindowsViewerObject(chain[i], want_directory);
      if (!f.ok() && create && want_directory && IsNotFound(f.status())) {
        PEXO_RETURN_IF_ERROR(CreateMissingDirectory(chain[i]));
        f = openWindowsViewerObject(chain[i], want_directory);
      }
      if (!f.ok()) return f.status();
      PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(*f));
      if (info.IsReparsePoint() || info.IsDirectory() != want_directory) return Error(kViewerObjectType);
      if (!leaf || rule == LeafRule::kAncestor) {
        PEXO_RETURN_IF_ERROR(viewerAncestorACL(*f, false));
      } else if (rule == LeafRule::kPrivate) {
        PEXO_RETURN_IF_ERROR(win::CheckPrivateHandle(*f, true));
      } else {
        PEXO_RETURN_IF_ERROR(viewerAncestorACL(*f, true));
      }
      out.mutable_handles().push_back(std::move(f).value());
    }
    return Status();
  }();
  // Handles opened before the failure are closed here, and a close error is joined to the first
  // one.
  if (!failed.ok()) return Join(failed, out.Close());
  return out;
}

}  // namespace

Result<WindowsViewerPath> openWindowsViewerPath(std::string_view path, bool directory, bool create) {
  if (!viewerWindowsPath(path)) return Error(kViewerPathRequired);
  if (Chain(path).size() > kViewerPathDepth) return Error(kViewerPathTooDeep);
  bool leaf_directory = directory;
  if (!directory) {
    // Without directory the leaf may be of either kind, so its type is looked up first. A missing
    // leaf fails here, before create could matter.
    PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
    leaf_directory = st.IsDir();
  }
  return openChain(path, leaf_directory, directory ? LeafRule::kPrivate : LeafRule::kStrict, create);
}

Result<WindowsViewerPath> openWindowsViewerAncestors(std::string_view directory) {
  if (!viewerWindowsPath(directory)) return Error(kViewerPathRequired);
  return openChain(directory, true, LeafRule::kAncestor, false);
}

Status viewerTrustPath(std::string_view path, bool production) {
  if (!viewerWindowsPath(path)) return Error(kPolicyPathRequired);
  if (production) return access::checkWindowsProtectedReadPath(path, true);
  // Opening the chain does the checking; the handles are not passed on.
  PEXO_ASSIGN_OR_RETURN(WindowsViewerPath held, openWindowsViewerPath(path, false, false));
  return held.Close();
}

Status trustedViewerFile(std::string_view path, bool production) {
  PEXO_RETURN_IF_ERROR(viewerTrustPath(path, production));
  PEXO_ASSIGN_OR_RETURN(win::File f, openWindowsViewerObject(path, false));
  Result<win::FileInformation> info = win::GetFileInformationByHandle(f);
  Status judged = info.ok() ? Status() : info.status();
  // A link count above 1 means the file has another name, whose parent directories were not judged
  // here.
  if (judged.ok() && (info->IsDirectory() || info->IsReparsePoint() || info->links != 1)) {
    judged = Error(kRegularPolicyRequired);
  }
  return Join(judged, f.Close());
}

}  // namespace pexo::manager::viewer
