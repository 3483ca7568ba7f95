/*
 * Keeps the Windows state directory exclusive through open handles and applies the access rule to
 * what lies below it. openWindowsStateOwnerLock checks the account, opens the data root, then
 * takes the guard, the pin on "data" and the owner file in that order, each opened relative to a
 * directory handle it already holds. Close gives them back in reverse. prepareStateSwap drops only
 * the owner file and the pin, so that "data" can be moved while the guard still stands. In
 * production the identity comes from the backend service, which must also be stopped; in
 * development it is the current user.
 */
#include "rozoriz/manager/state/owner_lock.h"

#include <functional>
#include <optional>

#include "core/platform/access_rights.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/backend_environment.h"

namespace pexo::manager::state {
namespace {

// The handle is replaced by an empty one even when closing fails, so a second call finds nothing
// to close and reports success. Close depends on this when it runs after closeDataPin.
Status closeIfValid(win::File& f) {
  if (!f.valid()) return Status();
  Status st = f.Close();
  f = win::File();
  return st;
}

// A relative path that stays below its base.
bool localRelative(std::string_view rel) {
  // The volume test catches names such as "C:x", which carry a drive without being absolute; the
  // backslash test catches "\x", which is rooted but names no drive.
  if (rel.empty() || winpath::IsAbs(rel) || winpath::VolumeName(rel).size() > 0 || rel[0] == '\\') return false;
  size_t i = 0;
  // Compares whole components, so "a..b" passes while "a\..\b" fails at its second component. The
  // bound includes rel.size() so that an empty last component ends the loop normally: for "a" the
  // loop sees "a", sets i to 2 and stops.
  while (i <= rel.size()) {
    size_t j = rel.find('\\', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// Opens `name` inside `root` without following a reparse point and gives it
// the state rule.
Status protectAt(const win::File& root, const std::string& name, const win::Sid& identity, bool directory) {
  win::NtCreateOptions o;
  o.desired_access = win::kReadControl | win::kFileReadAttributes | win::kSynchronize;
  // The two reparse settings cover different parts of the name: this one makes the open fail on a
  // reparse point met while the name is resolved, and the open option below keeps the last
  // component from being followed.
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  // The caller's idea of the type comes from an earlier listing. These flags make the open fail if
  // the entry has since changed between file and directory.
  o.create_options = win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert |
                     (directory ? win::kFileDirectoryFile : win::kFileNonDirectoryFile);
  PEXO_ASSIGN_OR_RETURN(win::File f, win::NtCreateFile(&root, name, o));
  Status st = access::protectWindowsStateFile(f, identity, directory);
  (void)f.Close();
  return st;
}

// Development: the account that owns what this process creates (an elevated
// administrator's objects belong to the Administrators group), besides the
// user itself.
std::optional<win::Sid> creatorOwner(const win::Sid& identity, bool production) {
  // In production no second owner is ever offered. In development a failed token query also gives
  // none, so checkStateObject then keeps its first refusal.
  if (production) return std::nullopt;
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || token->owner == identity) return std::nullopt;
  return token->owner;
}

// The object check against the state identity, and in development also
// against the creator owner.
Status checkStateObject(const win::File& handle, const win::Sid& identity, bool directory, bool production) {
  Status st = access::checkWindowsStateObject(handle, identity, directory, production);
  if (st.ok()) return st;
  if (std::optional<win::Sid> alt = creatorOwner(identity, production)) {
    // Passing false for production is correct here, because creatorOwner gives a value only in
    // development. If this check fails too, the caller sees the status of the first one, which
    // concerns the expected identity.
    if (access::checkWindowsStateObject(handle, *alt, directory, false).ok()) return Status();
  }
  return st;
}

// Asks only for connect and query rights, so the handle cannot start, stop or change the service.
// The open fails when no such service is enrolled, and windowsStateIdentity uses exactly that as
// its enrollment test.
Result<win::Service> openBackendService() {
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  return win::OpenService(scm, kBackendServiceName, win::SERVICE_QUERY_STATUS | win::SERVICE_QUERY_CONFIG);
}

}  // namespace

std::string ntPath(std::string_view path) { return "\\??\\" + std::string(path); }

Result<win::File> openDirectoryAt(const win::File* root, std::string_view name, uint32_t access) {
  win::NtCreateOptions o;
  // NtCreateFile requires the synchronize right whenever the synchronous option below is set, so
  // it is added here instead of being left to each caller.
  o.desired_access = access | win::kSynchronize;
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  // Delete sharing means that a handle from here does not stop the directory from being renamed.
  // The lock therefore reopens "data" without it to get its pin.
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  o.disposition = win::kFileOpen;
  o.create_options = win::kFileDirectoryFile | win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert;
  return win::NtCreateFile(root, root ? name : std::string_view(ntPath(name)), o);
}

bool localWindowsStatePath(std::string_view path) {
  // Four characters is the shortest accepted path, as in "C:\x"; the drive root "C:\" has three.
  // The length test also makes the index reads below valid.
  if (path.size() < 4 || path.substr(0, 2) == "\\\\") return false;
  const char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':' || path[2] != '\\') return false;
  // Requiring the cleaned path to equal the input refuses "C:\a\..\b" and "C:\a\" instead of
  // silently using another spelling of the directory.
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return false;
  return true;
}

Result<win::Sid> currentUserSID() {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  return token.user;
}

Result<win::Sid> windowsStateIdentity(const SQLiteStateOptions& options, const config::Config& config) {
  if (options.UID != 0 || options.GID != 0 || !localWindowsStatePath(config.rozorizDataRoot)) {
    return Error(std::string(kIdentityRequired));
  }
  // The handle is opened only to prove that the service is enrolled; the SID itself comes from the
  // configuration module. A failed open returns its own status, while the other refusals here
  // share kIdentityRequired.
  PEXO_ASSIGN_OR_RETURN(win::Service service, openBackendService());
  (void)service;
  Result<win::Sid> sid = config::backendServiceSID();
  if (!sid.ok()) return Error(std::string(kIdentityRequired));
  return sid;
}

Result<win::Sid> stateIdentity(const SQLiteStateOptions& options, const config::Config& config) {
  if (config.production()) return windowsStateIdentity(options, config);
  return currentUserSID();
}

Status validateStateAccount(const SQLiteStateOptions& options, const config::Config& config) {
  if (!config.production()) return Status();
  PEXO_ASSIGN_OR_RETURN(win::Sid identity, windowsStateIdentity(options, config));
  // The folder above the root is checked as well, because rights there can allow the root itself
  // to be renamed or replaced whatever its own access rule says.
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(winpath::Dir(config.rozorizDataRoot), true));
  PEXO_ASSIGN_OR_RETURN(win::File root, openDirectoryAt(nullptr, config.rozorizDataRoot, win::kReadControl |
                                                                                            win::kFileReadAttributes));
  Status st = access::checkWindowsStatePolicy(root, identity, true);
  (void)root.Close();
  return st;
}

Status requireWindowsStateStopped(const config::Config&) {
  PEXO_ASSIGN_OR_RETURN(win::Service service, openBackendService());
  Result<win::SERVICE_STATUS_PROCESS> status = win::QueryServiceStatusEx(service);
  // Stopped means both the stopped state and no process id, and a failed query counts as running.
  // The answer holds only for the moment of the call, which is why prepareStateSwap asks again
  // before the data is released.
  if (!status.ok() || status->dwCurrentState != win::SERVICE_STOPPED || status->dwProcessId != 0) {
    return Error(std::string(kBackendHostRunning));
  }
  return Status();
}

Result<win::File> openWindowsStateLock(const win::File& directory, std::string_view name, const win::Sid& identity,
                                       bool production) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, access::windowsStateDescriptor(identity, false));
  // A development lock file belongs to the user even when an elevated token
  // would give it to the Administrators group: the Rozoriz's own guard
  // acquisition accepts only the user or SYSTEM.
  if (!production) sd.owner = identity;
  win::SecurityAttributes sa;
  sa.descriptor = &sd;
  win::NtCreateOptions o;
  // The right to write the DACL is requested for the production step below, which sets the access
  // rule through this same handle.
  o.desired_access = win::kFileReadData | win::kFileWriteData | win::kFileAppendData | win::kFileReadEa |
                     win::kFileWriteEa | win::kFileReadAttributes | win::kFileWriteAttributes | win::kReadControl |
                     win::kWriteDac | win::kSynchronize;
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  o.file_attributes = win::kFileAttributeNormal;
  // No sharing is what makes this a lock: a second open for reading, writing or deleting gets a
  // sharing violation until the handle closes. Windows closes it when the process ends, so a crash
  // leaves a file behind but no lock.
  o.share_access = 0;
  // Creates the file or opens the one already there. The descriptor takes effect only on creation,
  // so an existing file has to pass the object check below.
  o.disposition = win::kFileOpenIf;
  o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert;
  o.sa = &sa;
  PEXO_ASSIGN_OR_RETURN(win::File f, win::NtCreateFile(&directory, name, o));
  auto fail = [&](Status st) -> Result<win::File> {
    (void)f.Close();
    return st;
  };
  // Only the guard has to be empty; the owner file may have content.
  if (name == kGuardFile) {
    Result<uint64_t> size = win::GetFileSizeEx(f);
    if (!size.ok()) return fail(size.status());
    if (*size != 0) return fail(Error(std::string(kGuardNotEmpty)));
  }
  // The check comes before the access rule is written, so a file that fails it is closed without
  // having its rule changed.
  if (Status st = checkStateObject(f, identity, false, production); !st.ok()) return fail(st);
  if (production) {
    if (Status st = access::applyWindowsStateACL(f, identity, false); !st.ok()) return fail(st);
  }
  return f;
}

WindowsStateOwnerLock::~WindowsStateOwnerLock() { (void)Close(); }

Status WindowsStateOwnerLock::closeDataPin() {
  // Leaves closed_ unset, so a later Close still releases the guard and the root. By then both
  // handles here are empty and add no error to its result.
  Status a = closeIfValid(file_);
  Status b = closeIfValid(pin_);
  return Join(a, b);
}

Status WindowsStateOwnerLock::Close() {
  if (closed_) return err_;
  closed_ = true;
  // The guard goes after the owner file and the pin, so whoever obtains the guard next does not
  // find this lock still holding the data.
  Status a = closeIfValid(file_);
  Status b = closeIfValid(pin_);
  Status c = closeIfValid(guard_);
  Status d = closeIfValid(root_);
  err_ = Join({a, b, c, d});
  return err_;
}

Result<std::unique_ptr<WindowsStateOwnerLock>> openWindowsStateOwnerLock(const SQLiteStateOptions& options,
                                                                         bool dataOptional,
                                                                         const config::Config& config) {
  PEXO_RETURN_IF_ERROR(validateStateAccount(options, config));
  win::Sid identity;
  if (config.production()) {
    PEXO_RETURN_IF_ERROR(requireWindowsStateStopped(config));
    PEXO_ASSIGN_OR_RETURN(identity, config::backendServiceSID());
  } else {
    PEXO_ASSIGN_OR_RETURN(identity, currentUserSID());
  }
  const bool production = config.production();
  auto lock = std::make_unique<WindowsStateOwnerLock>();
  lock->config_ = config;
  PEXO_ASSIGN_OR_RETURN(lock->root_, openDirectoryAt(nullptr, config.rozorizDataRoot, win::kFileListDirectory |
                                                                                         win::kFileReadAttributes));
  // From here a failure releases what was taken through Close.
  auto fail = [&](Status st) -> Result<std::unique_ptr<WindowsStateOwnerLock>> {
    (void)lock->Close();
    return st;
  };
  {
    // root_ was opened without the right to read its security descriptor. Opening "." relative to
    // it gives a handle to the same directory that has this right, with no second lookup by path.
    Result<win::File> self = openDirectoryAt(&lock->root_, ".", win::kReadControl | win::kFileReadAttributes |
                                                                    win::kFileListDirectory);
    if (!self.ok()) return fail(self.status());
    Status checked = checkStateObject(*self, identity, true, production);
    if (checked.ok()) {
      Result<win::File> guard = openWindowsStateLock(*self, kGuardFile, identity, production);
      if (guard.ok()) {
        lock->guard_ = std::move(guard).value();
      } else {
        checked = Annotate("acquire stable Windows state guard", guard.status());
      }
    }
    (void)self->Close();
    if (!checked.ok()) return fail(checked);
  }
  Result<win::File> data = openDirectoryAt(&lock->root_, "data", win::kReadControl | win::kFileReadAttributes |
                                                                     win::kFileListDirectory);
  if (!data.ok()) {
    // Only a directory that does not exist is excused; any other failure, such as denied access,
    // still refuses the lock. The lock returned here has holdsData() false and holdsGuard() true.
    if (dataOptional && IsNotFound(data.status())) return lock;
    return fail(data.status());
  }
  Status checked = checkStateObject(*data, identity, true, production);
  if (checked.ok() && production) checked = access::checkWindowsStatePolicy(*data, identity, true);
  if (checked.ok()) {
    // Leaves out delete sharing, which is what blocks a rename or removal of "data". The reopen
    // starts from the handle just checked and not from the name, and that handle stays open until
    // the pin exists.
    Result<win::File> pin =
        access::reopenWindowsStateObject(*data, win::kReadControl | win::kFileReadAttributes | win::kFileListDirectory,
                                         win::kFileShareRead | win::kFileShareWrite, true);
    if (pin.ok()) {
      lock->pin_ = std::move(pin).value();
    } else {
      checked = Annotate("pin Windows state data directory", pin.status());
    }
  }
  (void)data->Close();
  if (!checked.ok()) return fail(checked);
  // Opened relative to the pin, so the owner file is the one inside the directory that can no
  // longer be moved.
  Result<win::File> owner = openWindowsStateLock(lock->pin_, kOwnerFile, identity, production);
  if (!owner.ok()) return fail(Annotate("acquire Windows data owner", owner.status()));
  lock->file_ = std::move(owner).value();
  return lock;
}

Status prepareStateSwap(WindowsStateOwnerLock* lock) {
  // Passes for a lock without data too, and may be called twice, since closing empty handles
  // succeeds. A lock that was closed is refused like a null one.
  if (lock == nullptr || lock->closed() || !lock->holdsGuard()) return Error(std::string(kSwapGuardRequired));
  if (lock->config().production()) PEXO_RETURN_IF_ERROR(requireWindowsStateStopped(lock->config()));
  return lock->closeDataPin();
}

Status setStateOwnership(std::string_view target, const SQLiteStateOptions& options, const config::Config& config) {
  if (!config.production()) return Status();
  PEXO_ASSIGN_OR_RETURN(win::Sid identity, windowsStateIdentity(options, config));
  PEXO_RETURN_IF_ERROR(requireWindowsStateStopped(config));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(winpath::Dir(config.rozorizDataRoot), true));
  // With the root "C:\d", the target "C:\d\x\y" gives "x\y", the root itself gives ".", and "C:\e"
  // gives "..\e", which is refused.
  Result<std::string> rel = winpath::Rel(config.rozorizDataRoot, target);
  if (!rel.ok() || (*rel != "." && !localRelative(*rel))) {
    return Error(std::string(kOwnershipEscapes));
  }
  {
    PEXO_ASSIGN_OR_RETURN(win::File top, openDirectoryAt(nullptr, config.rozorizDataRoot,
                                                         win::kReadControl | win::kFileReadAttributes));
    Status st = access::protectWindowsStateFile(top, identity, true);
    (void)top.Close();
    PEXO_RETURN_IF_ERROR(st);
  }
  PEXO_ASSIGN_OR_RETURN(win::File root, openDirectoryAt(nullptr, config.rozorizDataRoot, win::kFileListDirectory |
                                                                                            win::kFileReadAttributes));
  // Depth-first over names relative to the root; the root itself is skipped.
  std::function<Status(const std::string&)> walk = [&](const std::string& relDir) -> Status {
    PEXO_ASSIGN_OR_RETURN(win::File dir, openDirectoryAt(&root, relDir.empty() ? "." : relDir,
                                                         win::kFileListDirectory | win::kFileReadAttributes));
    // The names are read in full and the handle is closed before the recursion, so a deep tree
    // does not hold one open handle per level.
    PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectoryByHandle(dir));
    (void)dir.Close();
    for (const win::DirEntry& e : entries) {
      const std::string name = relDir.empty() ? e.name : relDir + "\\" + e.name;
      // One link ends the whole walk with an error. Entries handled before it keep the rule they
      // were given; nothing is rolled back.
      if (e.stat.IsLink() || (e.stat.attributes & win::kFileAttributeReparsePoint) != 0) {
        return Error(std::string(kOwnershipLink));
      }
      if (!localRelative(name)) return Error(std::string(kOwnershipEscaped));
      PEXO_RETURN_IF_ERROR(protectAt(root, name, identity, e.stat.IsDir()));
      if (e.stat.IsDir()) PEXO_RETURN_IF_ERROR(walk(name));
    }
    return Status();
  };
  const std::string start = (*rel == ".") ? "" : *rel;
  Status st;
  // The walk covers only what lies below its start, so a target other than the root gets the rule
  // here first.
  if (!start.empty()) {
    // The target itself, then what lies below it.
    Result<win::FileStat> ts = win::Lstat(winpath::Join(config.rozorizDataRoot, start));
    if (!ts.ok()) {
      st = ts.status();
    } else if (ts->IsLink()) {
      st = Error(std::string(kOwnershipLink));
    } else {
      st = protectAt(root, start, identity, ts->IsDir());
      // A plain file is finished at this point; the walk would try to open it as a directory and
      // fail.
      if (st.ok() && !ts->IsDir()) {
        (void)root.Close();
        return st;
      }
    }
  }
  if (st.ok()) st = walk(start);
  (void)root.Close();
  return st;
}

}  // namespace pexo::manager::state
