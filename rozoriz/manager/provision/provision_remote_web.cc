/*
 * Creates or reads back the initial remote Web identity under the data directory, and tells a scan
 * of the tree which entries belong to it. The first path hands the store code an access adapter
 * through which it can take the owner lock, protect objects and check them. The second matches an
 * entry by place and name, then opens it relative to its parent's handle and judges the opened
 * object. Both paths use the same object check and policy check, so a change to one must be made
 * to the other. A plan without remote Web leaves both with nothing to do.
 */
#include "rozoriz/manager/provision/provision_remote_web.h"

#include "core/platform/winpath.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/state/owner_lock.h"

namespace pexo::manager::provision {
namespace {

// Limit in bytes for a recognised file directly in the data directory; exactly 65536 bytes still
// passes.
constexpr uint64_t kFileBound = 64 * 1024;
// Applies to the certificate and the private key separately, not to their sum.
constexpr uint64_t kKeyFileBound = 256 * 1024;
constexpr size_t kHexDigits = 32;

bool LowerHex(std::string_view s) {
  // The length must be tested too, because find_first_not_of finds nothing wrong in an empty
  // string.
  return s.size() == kHexDigits &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "remote-web-" and 32 lower-case hex digits.
bool KeyDirectoryName(std::string_view name) {
  constexpr std::string_view kPrefix = remoteweb::kKeyDirectoryPrefix;
  // The prefix comparison must come first: once it holds, the name is at least as long as the
  // prefix, so the second substr cannot start past the end and throw.
  return name.substr(0, kPrefix.size()) == kPrefix && LowerHex(name.substr(kPrefix.size()));
}

// "." + a key directory name + ".json".
bool TemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  // The length test keeps front() and the subtractions in range. A full name has 1 + 11 + 32 + 5 =
  // 49 characters; without the dot and the suffix, 43 remain for KeyDirectoryName.
  return name.size() > 1 + kSuffix.size() && name.front() == '.' &&
         name.substr(name.size() - kSuffix.size()) == kSuffix &&
         KeyDirectoryName(name.substr(1, name.size() - 1 - kSuffix.size()));
}

// Owns the state owner lock behind the store's lock interface, so that a failed release reaches
// the caller as the Status of Close.
class OwnerLockHold final : public lockfile::Held {
 public:
  explicit OwnerLockHold(std::unique_ptr<state::WindowsStateOwnerLock> lock) : lock_(std::move(lock)) {}
  Status Close() override { return lock_->Close(); }

 private:
  std::unique_ptr<state::WindowsStateOwnerLock> lock_;
};

// Keeps its own copies of the configuration and the SID, so it may outlive the references given to
// windowsRemoteWebAccess.
class WindowsRemoteWebAccess final : public remoteweb::PrivateDataAccess {
 public:
  WindowsRemoteWebAccess(config::Config config, win::Sid backend)
      : config_(std::move(config)), backend_(std::move(backend)) {}

  Result<std::unique_ptr<lockfile::Held>> Acquire() override {
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<state::WindowsStateOwnerLock> lock,
                          state::openWindowsStateOwnerLock(state::SQLiteStateOptions{}, false, config_));
    return std::unique_ptr<lockfile::Held>(new OwnerLockHold(std::move(lock)));
  }
  Status CheckDirectory(const win::File& dir) override { return Check(dir, true); }
  Status CheckFile(const win::File& file) override { return Check(file, false); }
  Status ProtectDirectory(const win::File& dir) override {
    return access::protectWindowsStateFile(dir, backend_, true);
  }
  Status ProtectFile(const win::File& file) override { return access::protectWindowsStateFile(file, backend_, false); }

 private:
  Status Check(const win::File& f, bool directory) const {
    // The object check runs first and its error wins; the policy is judged only for an object that
    // passed it.
    PEXO_RETURN_IF_ERROR(access::checkWindowsStateObject(f, backend_, directory, true));
    return access::checkWindowsStatePolicy(f, backend_, directory);
  }

  config::Config config_;
  win::Sid backend_;
};

// CreateFile needs backup semantics to open a directory at all, and the reparse flag opens a link
// itself instead of its target. Delete sharing is left out, so the directory cannot be renamed or
// deleted while the handle is open.
Result<win::File> OpenDirectory(std::string_view path) {
  return win::CreateFile(path, win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes |
                                   win::kReadControl,
                         win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting,
                         win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
}

// Opens `name` beneath `dir` as itself and checks it under the state rule,
// a file also against `bound` bytes.
Status CheckBeneath(const win::File& dir, std::string_view name, const win::Sid& backend, bool directory,
                    uint64_t bound, win::File* keep = nullptr) {
  win::NtCreateOptions o;
  // A synchronous handle needs the synchronize right. Listing is requested for a directory because
  // the caller reads its members through this same handle.
  o.desired_access = win::kFileReadAttributes | win::kReadControl | win::kSynchronize |
                     (directory ? win::kFileListDirectory : 0);
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  o.share_access = win::kFileShareRead | win::kFileShareWrite;
  // The expected kind is part of the open: if a listed file has since become a directory, or the
  // reverse, the open fails.
  o.create_options = win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert |
                     (directory ? win::kFileDirectoryFile : win::kFileNonDirectoryFile);
  PEXO_ASSIGN_OR_RETURN(win::File f, win::NtCreateFile(&dir, name, o));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  if (info.IsReparsePoint()) return Error(kInitialLink);
  PEXO_RETURN_IF_ERROR(access::checkWindowsStateObject(f, backend, directory, true));
  PEXO_RETURN_IF_ERROR(access::checkWindowsStatePolicy(f, backend, directory));
  // A size equal to the bound passes, so a bound of 0 admits only an empty file.
  if (!directory && info.size > bound) return Error(kInitialBounded);
  // The handle is handed over last, so after an error the caller's File is unchanged.
  if (keep != nullptr) *keep = std::move(f);
  return Status();
}

}  // namespace

std::unique_ptr<remoteweb::PrivateDataAccess> windowsRemoteWebAccess(const config::Config& config,
                                                                     const win::Sid& backend) {
  return std::make_unique<WindowsRemoteWebAccess>(config, backend);
}

Result<std::optional<remoteweb::Report>> ensureWindowsInitialRemoteWeb(const win::Sid& backend,
                                                                       const WindowsProvisionPlan& plan) {
  if (!plan.remoteWeb) return std::optional<remoteweb::Report>();
  const remoteweb::Setup& setup = *plan.remoteWeb;
  const std::string data = winpath::Join(plan.enrollment.rozorizDataRoot, "data");
  std::unique_ptr<remoteweb::PrivateDataAccess> access = windowsRemoteWebAccess(plan.enrollment, backend);
  PEXO_ASSIGN_OR_RETURN(remoteweb::Report report, remoteweb::EnsurePrivateData(data, setup, access.get()));
  // Runs whether the identity was just made or read back, so a report that does not fit this
  // plan's setup is never returned.
  PEXO_RETURN_IF_ERROR(remoteweb::ValidateReport(report, setup));
  return std::optional<remoteweb::Report>(std::move(report));
}

Result<bool> windowsInitialTLSChild(std::string_view directory, const win::DirEntry& entry, const win::Sid& backend,
                                    const WindowsProvisionPlan& plan) {
  if (!plan.remoteWeb) return false;
  const std::string& root = plan.enrollment.rozorizDataRoot;
  const std::string data = winpath::Join(root, "data");
  const std::string_view name = entry.name;
  // Directory paths are compared without regard to case, while the entry names below must match
  // exactly.
  const bool in_root = winpath::EqualFold(directory, root);
  const bool in_data = winpath::EqualFold(directory, data);
  const bool key_dir = KeyDirectoryName(name);
  const bool recognised =
      (in_root && name == lockfile::kGuardName) ||
      (in_data && (name == remoteweb::kConfigName || name == remoteweb::kOwnerLockName || key_dir ||
                   TemporaryName(name)));
  if (!recognised) return false;
  // Tested before the kind, so a link under a recognised name is refused as a link whatever it
  // points to.
  if (entry.stat.IsLink()) return Error(kInitialLink);
  PEXO_ASSIGN_OR_RETURN(win::File parent, OpenDirectory(directory));
  if (entry.stat.IsDir()) {
    if (!key_dir) return Error(kInitialNotRegular);
    win::File keys;
    PEXO_RETURN_IF_ERROR(CheckBeneath(parent, name, backend, true, 0, &keys));
    // Members are listed through the handle that was just checked, not by path, so the listing is
    // that of the checked directory.
    Result<std::vector<win::DirEntry>> members = win::ReadDirectoryByHandle(keys);
    // A failed listing and a third member give the same error. An empty directory or a single
    // member passes, and names are looked at only after the count.
    if (!members.ok() || members->size() > 2) return Error(kInitialRetained);
    for (const win::DirEntry& m : *members) {
      if ((m.name != remoteweb::kCertificateName && m.name != remoteweb::kPrivateKeyName) || !m.stat.IsRegular()) {
        return Error(kInitialMember);
      }
      PEXO_RETURN_IF_ERROR(CheckBeneath(keys, m.name, backend, false, kKeyFileBound));
    }
    return true;
  }
  if (key_dir) return Error(kInitialNotDirectory);
  // In the root only the guard is recognised, so 0 here means that the guard must be empty.
  const uint64_t bound = in_root ? 0 : kFileBound;
  PEXO_RETURN_IF_ERROR(CheckBeneath(parent, name, backend, false, bound));
  return true;
}

}  // namespace pexo::manager::provision
