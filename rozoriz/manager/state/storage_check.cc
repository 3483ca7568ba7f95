/*
 * Tries real file-system operations in a new directory under the temporary path and records a
 * named check once the expected result is seen. The steps in run build on each other: the owner
 * lock is refused, taken, loosened for a directory swap and released before files are created and
 * their access rules changed. Fixture holds the paths and open handles those steps share, and its
 * destructor undoes them wherever run stopped. Many steps expect a call to fail, so there a
 * success is the error.
 */
#include "rozoriz/manager/state/storage_check.h"

#include <algorithm>
#include <memory>

#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/access_rights.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {
namespace {

// The tests search the temporary directory for this prefix to prove the cleanup, so both spellings
// must change together.
constexpr std::string_view kFixturePrefix = "pexo-runtime-storage-check-";
constexpr std::string_view kFixtureContent = "isolated storage fixture";
// Fixture data only: the test never encrypts anything with it.
constexpr std::string_view kFixturePassphrase = "storage-check fixture passphrase, not a secret";
// Pins the lengths of the fixture texts at compile time; an edit that changes a length fails the
// build.
static_assert(kFixtureContent.size() == 24);
static_assert(kFixturePassphrase.size() == 46);

// Creates `path` as a file owned by `user` under `dacl`, holding `bytes`.
Status writeOwned(const std::string& path, const win::Sid& user, const std::string& dacl, std::string_view bytes) {
  // The owner part comes before the "D:" part, so callers pass a string that begins with the
  // access list.
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor("O:" + user.ToString() + dacl));
  win::SecurityAttributes sa;
  sa.descriptor = &sd;
  // The descriptor is applied at creation, so the file never exists under rules inherited from its
  // directory. Create-new makes an existing name an error, and share mode 0 keeps other opens out
  // until the close.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateNew,
                                                     win::kFileAttributeNormal));
  Status st;
  if (!bytes.empty()) st = win::WriteFile(f, bytes.data(), bytes.size()).status();
  if (st.ok()) st = win::FlushFileBuffers(f);
  // The handle is closed after a failed write as well, and both results are reported.
  return Join(st, f.Close());
}

// Replaces the access list only, leaving the owner alone. The protected flag stops the parent's
// inheritable entries from being merged in.
Status setDacl(const std::string& path, const std::string& dacl) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(dacl));
  return win::SetNamedSecurityInfo(path, win::secinfo::kDacl | win::secinfo::kProtectedDacl, sd);
}

// Everything run leaves open or on disk. The destructor releases the lock and handles first,
// because Windows does not finish removing a directory while something in it is held open, and
// then deletes the tree. Errors are dropped, since a destructor has nowhere to report them.
class Fixture {
 public:
  ~Fixture() {
    if (lock) (void)lock->Close();
    lock.reset();
    for (win::File* f : {&rozorizOwner, &root, &file}) {
      if (f->valid()) (void)f->Close();
    }
    if (!dir.empty()) (void)removeAll(dir);
  }

  std::string dir;
  std::string data;
  std::string moved;
  win::Sid user;
  std::unique_ptr<WindowsStateOwnerLock> lock;
  win::File rozorizOwner;
  win::File root;
  win::File file;
};

// Asks for the Manager's lock through a minimal configuration whose data root is the fixture
// directory, so the lock is taken there and not on a configured root.
Result<std::unique_ptr<WindowsStateOwnerLock>> takeOwnerLock(const Fixture& fx) {
  config::Config config;
  config.mode = std::string(config::kModeDevelopment);
  config.rozorizDataRoot = fx.dir;
  return openWindowsStateOwnerLock(SQLiteStateOptions{}, false, config);
}

Status run(Fixture& fx, StorageCheckReport& report, const PrivateSettingsReader& readPrivateSettings) {
  // Only true is ever stored: an unmet expectation returns an error instead of recording false.
  auto pass = [&](std::string_view name) { report.checks[std::string(name)] = true; };

  // 1. The private fixture directory and its data directory.
  PEXO_ASSIGN_OR_RETURN(std::string temp, win::GetTempPath());
  PEXO_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
  // A UUID has 32 hex digits once its dashes are gone; the first 16 go into the directory name.
  suffix.erase(std::remove(suffix.begin(), suffix.end(), '-'), suffix.end());
  const std::string dir = winpath::Join(temp, std::string(kFixturePrefix) + suffix.substr(0, 16));
  if (!localWindowsStatePath(dir)) return Error(std::string(kCheckNeedsLocalTemp));
  PEXO_ASSIGN_OR_RETURN(fx.user, win::CurrentAccountSid());
  const std::string sid = fx.user.ToString();
  // Full control for SYSTEM and the current user only. P blocks inheritance from the temporary
  // directory, and OICI passes the entries on to files and directories made inside.
  const std::string privateDir = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + ")";
  {
    PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor("O:" + sid + privateDir));
    win::SecurityAttributes sa;
    sa.descriptor = &sd;
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(dir, &sa));
    // Set only once the directory was created here, because the destructor deletes whatever this
    // names.
    fx.dir = dir;
    PEXO_RETURN_IF_ERROR(win::ProtectPrivateDirectory(dir));
    fx.data = winpath::Join(dir, "data");
    fx.moved = winpath::Join(dir, "moved-data");
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(fx.data, &sa));
  }
  const std::string ownerPath = winpath::Join(fx.data, kOwnerFile);

  // 2. A running Rozoriz's owner file keeps the Manager out.
  PEXO_ASSIGN_OR_RETURN(fx.rozorizOwner, lockfile::CreateLockFile(ownerPath));
  // The attempt must fail while the owner file is held; a lock that was granted is given back
  // before the error is returned.
  if (auto taken = takeOwnerLock(fx); taken.ok()) {
    (void)(*taken)->Close();
    return Error(std::string(kCheckOwnerNotExcluded));
  }
  // Must be released before the Manager's own attempt below, which would otherwise be refused for
  // the same reason.
  PEXO_RETURN_IF_ERROR(fx.rozorizOwner.Close());
  pass("rozoriz-owner-excludes-manager");

  // 3..5. The Manager's lock keeps a Rozoriz out and pins the data.
  PEXO_ASSIGN_OR_RETURN(fx.lock, takeOwnerLock(fx));
  if (auto owner = lockfile::CreateLockFile(ownerPath); owner.ok()) {
    (void)owner->Close();
    return Error(std::string(kCheckManagerNotExclusive));
  }
  // Tried while the lock is held, when the rename has to fail. Its check is recorded only after
  // the lock has been released.
  if (win::MoveFileEx(fx.data, fx.moved, 0).ok()) return Error(std::string(kCheckRenamed));

  // 6. The swap releases the pin; a durable move never replaces a name.
  PEXO_RETURN_IF_ERROR(prepareStateSwap(fx.lock.get()));
  // An empty directory occupies the target name, so the next move has something it must not
  // replace.
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(fx.moved, nullptr));
  if (config::publishDirectory(fx.data, fx.moved).ok()) return Error(std::string(kCheckReplaced));
  PEXO_RETURN_IF_ERROR(win::RemoveDirectory(fx.moved));
  // The same move with the name free. Its success shows that the refusal above came from the
  // occupied name and not from a pin still in place.
  if (!config::publishDirectory(fx.data, fx.moved).ok()) return Error(std::string(kCheckStillPinned));

  // 7, 8. The guard still keeps a Rozoriz out while the data is away.
  if (auto guard = lockfile::LockRozorizStateRoot(fx.dir, false); guard.ok()) {
    (void)(*guard)->Close();
    return Error(std::string(kCheckGuardBypassed));
  }
  // Puts the data back under its own name, since the owner file and the later fixtures are
  // addressed through that path.
  PEXO_RETURN_IF_ERROR(config::publishDirectory(fx.moved, fx.data));
  pass("stable-root-guard-excludes-runtime");
  pass("controlled-data-swap-retains-guard");

  // 9, 10. Released, a Rozoriz can own its data again.
  PEXO_RETURN_IF_ERROR(fx.lock->Close());
  // Leaves nothing for the destructor to close a second time.
  fx.lock.reset();
  pass("manager-owner-excludes-runtime");
  pass("data-directory-pinned");
  PEXO_ASSIGN_OR_RETURN(win::File owner, lockfile::CreateLockFile(ownerPath));
  PEXO_RETURN_IF_ERROR(owner.Close());
  pass("rozoriz-owner-reacquires-after-release");

  // 11. A read-only rule is repaired through an open handle.
  const std::string fixture = winpath::Join(fx.data, "archive.fixture");
  PEXO_RETURN_IF_ERROR(writeOwned(fixture, fx.user, "D:P(A;;FA;;;SY)(A;;FA;;;" + sid + ")", kFixtureContent));
  // The content had to be written first: from here the list grants SYSTEM and the user read access
  // only.
  PEXO_RETURN_IF_ERROR(setDacl(fixture, "D:P(A;;FR;;;SY)(A;;FR;;;" + sid + ")"));
  PEXO_ASSIGN_OR_RETURN(fx.root, openDirectoryAt(nullptr, fx.dir, win::kFileListDirectory | win::kFileReadAttributes));
  {
    // Opens the file relative to the root handle, without passing through reparse points. It asks
    // only for rights the read-only rule still grants, so the open succeeds before the repair.
    win::NtCreateOptions o;
    o.desired_access = win::kFileReadData | win::kFileReadAttributes | win::kReadControl | win::kSynchronize;
    o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
    // The repair reopens the file with every access its owner holds.
    o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
    o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert;
    PEXO_ASSIGN_OR_RETURN(fx.file, win::NtCreateFile(&fx.root, "data\\archive.fixture", o));
  }
  PEXO_RETURN_IF_ERROR(access::protectWindowsStateFile(fx.file, fx.user, false));
  pass("handle-acl-round-trip");

  // 12. A second link makes the same file unacceptable as state.
  PEXO_RETURN_IF_ERROR(win::CreateHardLink(winpath::Join(fx.data, "hard-link"), fixture));
  // Same handle, same call as the step before; only the link count has gone from 1 to 2, so the
  // refusal must come from that.
  if (access::protectWindowsStateFile(fx.file, fx.user, false).ok()) return Error(std::string(kCheckHardLinkAccepted));
  pass("hard-linked-state-rejected");

  // 13, 14. Private settings are read only under a private rule.
  const std::string settings = winpath::Join(fx.data, "private.json");
  const std::string text =
      R"({"port":18090,"environment":{},"backupPassphrase":")" + std::string(kFixturePassphrase) + "\"}";
  PEXO_RETURN_IF_ERROR(writeOwned(settings, fx.user, "D:P(A;;FA;;;SY)(A;;FA;;;" + sid + ")", text));
  // The private file has to be readable first; otherwise a reader that refuses everything would
  // pass the next check.
  PEXO_RETURN_IF_ERROR(readPrivateSettings(settings));
  pass("private-settings-use-ntfs-acl");
  // Adds read access for Everyone (WD) and changes nothing else, so the text that was just
  // accepted must now be refused.
  PEXO_RETURN_IF_ERROR(setDacl(settings, "D:P(A;;FA;;;SY)(A;;FA;;;" + sid + ")(A;;FR;;;WD)"));
  if (readPrivateSettings(settings).ok()) return Error(std::string(kCheckExposedAccepted));
  pass("exposed-private-settings-rejected");
  return Status();
}

}  // namespace

// The inner scope ends before the status is judged, so cleanup happens on success and on failure
// alike. After an error the partly filled report is discarded.
Result<StorageCheckReport> CheckWindowsStorage(const PrivateSettingsReader& readPrivateSettings) {
  StorageCheckReport report;
  Status st;
  {
    Fixture fx;  // closed and removed before the result is returned
    st = run(fx, report, readPrivateSettings);
  }
  PEXO_RETURN_IF_ERROR(st);
  return report;
}

}  // namespace pexo::manager::state
