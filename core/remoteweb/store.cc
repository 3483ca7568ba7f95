/*
 * Creates a remote Web identity (certificate, private key and configuration) once in a data
 * directory, and reads it back with checks on each later run. Both entry points, configure for the
 * per-user directories and EnsurePrivateData for a directory the caller has prepared, end in
 * configureData, which works under the owner lock. There a stored configuration is loaded and
 * compared with the request, while a missing one leads to new key files and, last of all, the
 * configuration that names them. PrivateDataAccess supplies the lock and the permission policy, so
 * the same steps can run under another policy. File access goes mostly through handles opened
 * relative to an already checked directory handle.
 */
#include "core/platform/atomic_write.h"
#include "core/remoteweb/store.h"

#include "core/base/text.h"
#include "core/json/json.h"
#include "core/platform/configstore.h"
#include "core/platform/dirhandle.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"

namespace pexo::remoteweb {
namespace {

// Delete sharing is left out: while a handle with read, write or traverse access is open under
// this mode, another open that asks for delete access fails, so the object cannot be renamed or
// removed that way.
constexpr uint32_t kShareReadWrite = win::kFileShareRead | win::kFileShareWrite;

// Opens `name` beneath `dir` as itself (a link is opened, never followed).
Result<win::File> OpenBeneath(const win::File& dir, std::string_view name, uint32_t access, uint32_t options,
                              uint32_t disposition = win::kFileOpen, const win::SecurityAttributes* sa = nullptr) {
  // The two reparse settings do different work: kObjDontReparse stops the lookup from passing
  // through a link, and kFileOpenReparsePointOption opens a link as an object that the caller can
  // then recognise and refuse. kSynchronize is added because synchronous I/O on the handle
  // requires that access right.
  win::NtCreateOptions o;
  o.desired_access = access | win::kSynchronize;
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  o.share_access = kShareReadWrite;
  o.disposition = disposition;
  o.create_options = options | win::kFileSynchronousIoNonalert | win::kFileOpenReparsePointOption;
  o.sa = sa;
  return win::NtCreateFile(&dir, name, o);
}

// The components of a clean "/"-separated relative path, or the refusal.
Result<std::vector<std::string_view>> StatePathComponents(std::string_view relative) {
  // The explicit length of 3 makes the NUL part of the search set; without it the literal would
  // end before that character. Refusing ":" keeps out drive letters and alternate stream names,
  // and refusing "\" leaves "/" as the sole separator.
  if (relative.empty() || relative.front() == '/' || relative.find_first_of(std::string_view("\\:\0", 3)) !=
                                                        std::string_view::npos) {
    return Error(kRelativePathRequired);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Clean form: no empty or "." element, no ".." after a named one.
  bool named = false;
  // By example, "a//b" fails on its empty element and "a/../b" on a ".." after a name. "../a"
  // passes here and is refused by the next loop for its leading dot. That loop may call front()
  // because no empty element gets past this one.
  for (std::string_view p : parts) {
    if (p.empty() || (p == "." && parts.size() > 1) || (p == ".." && named)) return Error(kRelativePathRequired);
    named = named || p != "..";
  }
  for (std::string_view p : parts) {
    if (p.front() == '.') return Error(kHiddenPathRefused);
  }
  return parts;
}

// Reads at most `limit` + 1 bytes.
Result<std::string> ReadBounded(const win::File& f, uint64_t limit) {
  // The one byte beyond the limit lets the caller tell a full file from an oversized one. With a
  // limit of 65536, four full reads give 65536 bytes, the fifth asks for 1 byte, and a result of
  // 65537 means too large.
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit + 1 - out.size()));
    PEXO_ASSIGN_OR_RETURN(size_t n, win::ReadFile(f, buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The owner lock file, with the state-root guard taken for it.
class OwnerHold final : public lockfile::Held {
 public:
  OwnerHold(win::File lock, std::unique_ptr<lockfile::Held> guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}
  ~OwnerHold() override { (void)Close(); }
  Status Close() override {
    // Close may be called explicitly and again by the destructor, so the first result is kept and
    // returned each time. The lock file is closed before the guard, the reverse of the order in
    // which Acquire took them, and a failure of one does not skip the other.
    if (closed_) return result_;
    closed_ = true;
    Status a = lock_.valid() ? lock_.Close() : Status();
    Status b = guard_ ? guard_->Close() : Status();
    result_ = Join(a, b);
    return result_;
  }

 private:
  win::File lock_;
  std::unique_ptr<lockfile::Held> guard_;
  bool closed_ = false;
  Status result_;
};

class UserData final : public PrivateDataAccess {
 public:
  UserData(std::string dir, bool guardHeld) : dir_(std::move(dir)), guardHeld_(guardHeld) {}

  Result<std::unique_ptr<lockfile::Held>> Acquire() override {
    std::unique_ptr<lockfile::Held> guard;
    // The guard covers the parent of the data directory and is taken before the lock file inside
    // it. When the caller already holds it, guard stays null and OwnerHold has just the lock file
    // to close.
    if (!guardHeld_) {
      PEXO_ASSIGN_OR_RETURN(guard, lockfile::LockRozorizStateRoot(winpath::Dir(dir_), true));
    }
    Result<win::File> lock = lockfile::CreateLockFile(winpath::Join(dir_, kOwnerLockName));
    // A failed lock must not leave the guard held, so it is closed here and any error from that is
    // joined to the reason for the refusal.
    if (!lock.ok()) {
      Status released = guard ? guard->Close() : Status();
      return Join(lock.status(), released);
    }
    return std::unique_ptr<lockfile::Held>(new OwnerHold(std::move(lock).value(), std::move(guard)));
  }
  Status CheckDirectory(const win::File& dir) override { return win::CheckPrivateHandle(dir, true); }
  Status CheckFile(const win::File& file) override { return win::CheckPrivateHandle(file, false); }
  Status ProtectDirectory(const win::File& dir) override { return Protect(dir, true); }
  Status ProtectFile(const win::File& file) override { return Protect(file, false); }

 private:
  static Status Protect(const win::File& f, bool directory) {
    PEXO_ASSIGN_OR_RETURN(win::Sid user, win::CurrentAccountSid());
    // In the descriptor, "D:P" cuts off entries inherited from the parent, and the two entries
    // give full access to SYSTEM and the current user. On a directory "OICI" passes them on to new
    // files and subdirectories; a file has nothing to pass on, so the field stays empty.
    const std::string inherit = directory ? "OICI" : "";
    const std::string u = user.ToString();
    PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                          win::SddlToSecurityDescriptor("O:" + u + "D:P(A;" + inherit + ";FA;;;SY)(A;" + inherit +
                                                        ";FA;;;" + u + ")"));
    PEXO_RETURN_IF_ERROR(win::SetSecurityInfo(
        f, win::secinfo::kOwner | win::secinfo::kDacl | win::secinfo::kProtectedDacl, sd));
    // The applied policy is read back through the same handle, so success means that the object
    // really carries it and not merely that the call was accepted.
    return win::CheckPrivateHandle(f, directory);
  }

  std::string dir_;
  bool guardHeld_;
};

// The configuration stores its file names with "/", as readStateFile expects, while the report
// shows a Windows path.
std::string SlashToBackslash(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Writes a new file `name` beneath `dir`: created exclusive, protected and
// checked before any byte lands, flushed and closed.
Status WriteNewFile(const win::File& dir, std::string_view name, std::string_view bytes,
                    PrivateDataAccess& access) {
  // kFileCreate fails when the name exists, so an existing file is never overwritten. The handle
  // carries kWriteDac and kWriteOwner because ProtectFile sets the owner and access list through
  // it. On failure the file is left behind for the caller's cleanup, and a failed close counts as
  // a failed write.
  PEXO_ASSIGN_OR_RETURN(win::File f,
                        OpenBeneath(dir, name,
                                    win::kFileGenericRead | win::kFileGenericWrite | win::kWriteDac |
                                        win::kWriteOwner,
                                    win::kFileNonDirectoryFile, win::kFileCreate));
  Status st = access.ProtectFile(f);
  if (st.ok()) st = access.CheckFile(f);
  if (st.ok()) st = win::WriteFile(f, bytes.data(), bytes.size()).status();
  if (st.ok()) st = win::FlushFileBuffers(f);
  return Join(st, f.Close());
}

// Removes a new key directory and whatever it holds (best effort).
void RemoveKeyDirectory(const win::File& dataDir, std::string_view name) {
  Result<win::File> dir = OpenBeneath(dataDir, name, win::kFileListDirectory | win::kDelete | win::kFileDeleteChild,
                                      win::kFileDirectoryFile);
  if (dir.ok()) {
    for (const char* child : {kCertificateName, kPrivateKeyName}) {
      (void)win::DeleteFileAt(*dir, child, win::kDispositionIgnoreReadonly);
    }
    // The path is copied out first because the handle has to be closed before the removal: it does
    // not share deletion, so it would block RemoveDirectory itself.
    const std::string path = dir->path();
    (void)dir->Close();
    (void)win::RemoveDirectory(path);
  }
}

// Connects readIdentity to the real directory. The file names inside the configuration therefore
// pass the same path, link and size rules as the configuration's own name, and the permission
// check runs for those that readIdentity marks private.
Result<std::optional<Identity>> ReadStored(const win::File& dataDir, PrivateDataAccess& access) {
  const FileCheck check = [&access](const win::File& f) { return access.CheckFile(f); };
  return readIdentity([&](std::string_view relative, bool isPrivate, uint64_t limit) {
    return readStateFile(dataDir, relative, isPrivate, limit, check);
  });
}

// Origins are compared in order, so the same origins listed in another order count as a different
// setup. formatVersion takes no part in the comparison.
bool SameSetup(const Config& c, const Setup& s) { return c.address == s.address && c.origins == s.origins; }

}  // namespace

std::unique_ptr<PrivateDataAccess> UserDataAccess(std::string dataDir, bool guardHeld) {
  return std::make_unique<UserData>(std::move(dataDir), guardHeld);
}

Result<std::string> readStateFile(const win::File& dataDir, std::string_view relative, bool isPrivate,
                                  uint64_t limit, const FileCheck& check) {
  // For "remote-web-ab/private-key.pem" the loop below opens one directory and the leaf is opened
  // beneath it. A single name such as "remote-web.json" skips the loop and is opened directly in
  // the data directory.
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string_view> parts, StatePathComponents(relative));
  win::File parent;
  const win::File* at = &dataDir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Options are 0, so a link or a plain file opens too and is then refused by its attributes.
    // The next handle must be opened before parent is replaced, because from the second round on
    // `at` points at parent.
    Result<win::File> next = OpenBeneath(*at, parts[i], win::kFileTraverse | win::kFileReadAttributes, 0);
    if (!next.ok()) return next.status();
    PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(*next));
    if (info.IsReparsePoint() || !info.IsDirectory()) return Error(kLinkRefused);
    parent = std::move(next).value();
    at = &parent;
  }
  PEXO_ASSIGN_OR_RETURN(win::File f, OpenBeneath(*at, parts.back(), win::kFileGenericRead | win::kReadControl, 0));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  if (info.IsReparsePoint()) return Error(kLinkRefused);
  // The size seen here is only a first filter. The file can still grow or shrink before it is
  // read, since the share mode admits writers, so the length of the bytes really read is tested
  // again below.
  if (info.IsDirectory() || info.size == 0 || info.size > limit) return Error(kBoundedFileRequired);
  if (isPrivate && check) PEXO_RETURN_IF_ERROR(check(f));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, ReadBounded(f, limit));
  if (bytes.size() > limit) return Error(kReadLimitExceeded);
  if (bytes.empty()) return Error(kBoundedFileRequired);
  return bytes;
}

Result<std::optional<Identity>> readIdentity(const StateReader& read) {
  // Only a missing configuration means that no identity exists. Once it is there, a missing
  // certificate or key file is an error, so a damaged identity is not mistaken for an absent one
  // and replaced.
  Result<std::string> bytes = read(kConfigName, true, kConfigLimit);
  if (!bytes.ok()) {
    if (IsNotFound(bytes.status())) return std::optional<Identity>();
    return Annotate("remote Web configuration", bytes.status());
  }
  Identity id;
  Status decoded = json::strictJSON(*bytes, id.config);
  if (!decoded.ok()) {
    return Error(decoded.text() == json::TrailingContent().text() ? kTrailingConfig : kStrictConfigRequired);
  }
  PEXO_ASSIGN_OR_RETURN(id.authorities, Authorities(id.config.setup()));
  Result<std::string> cert = read(id.config.certificateFile, false, kCertificateLimit);
  if (!cert.ok()) return Annotate("remote Web certificate", cert.status());
  Result<std::string> key = read(id.config.privateKeyFile, true, kPrivateKeyLimit);
  if (!key.ok()) return Annotate("remote Web private key", key.status());
  // LoadKeyPair wipes the key text it is given, so *key must not be used after this call. Success
  // also guarantees a chain with at least one certificate, which front() below relies on.
  Result<KeyPair> pair = LoadKeyPair(*cert, *key);
  if (!pair.ok()) return Error(kPairRequired);
  id.pair = std::move(pair).value();
  const Certificate& leaf = id.pair.chain.front();
  if (!leaf.ValidAt(std::chrono::system_clock::now())) return Error(kCurrentlyValidRequired);
  if (!leaf.PermitsServerAuth()) return Error(kServerAuthRequired);
  for (const Authority& a : id.authorities) {
    if (!leaf.Covers(a.host)) return Error(kCoverRequired);
  }
  return std::optional<Identity>(std::move(id));
}

Report ReportOf(const Identity& identity, std::string_view dataDir) {
  // Needs a non-empty chain, as LoadKeyPair delivers it. The PEM text is encoded anew from the
  // parsed certificates, so nothing else that stood in the certificate file reaches the report.
  // servicesStarted and plcContacted keep their default of false.
  const Certificate& leaf = identity.pair.chain.front();
  Report r;
  r.formatVersion = 1;
  r.address = identity.config.address;
  r.origins = identity.config.origins;
  r.certificateFile = winpath::Join(dataDir, SlashToBackslash(identity.config.certificateFile));
  for (const Certificate& c : identity.pair.chain) r.certificatePem += c.Pem();
  r.certificateSha256 = leaf.Sha256();
  r.expiresAt = leaf.ExpiresAt();
  r.selfSigned = leaf.SelfSigned();
  r.browserTrustNeeded = true;
  return r;
}

Result<win::File> checkSetupDirectory(std::string_view path, PrivateDataAccess& access) {
  // The path is examined twice, first by name and then through the opened handle. Equal volume
  // serial and file index prove that both looks saw the same directory; otherwise it was swapped
  // in between. kFileFlagBackupSemantics is what allows CreateFile to open a directory at all.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return st.status();
  if (!st->IsDir()) return Error(kDirectoryRequired);
  PEXO_ASSIGN_OR_RETURN(
      win::File dir,
      win::CreateFile(path, win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes | win::kReadControl,
                      kShareReadWrite, nullptr, win::kOpenExisting,
                      win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(dir));
  if (info.IsReparsePoint() || !info.IsDirectory() || info.volume_serial != st->volume_serial ||
      info.file_index != st->file_index) {
    return Error(kDirectoryChanged);
  }
  PEXO_RETURN_IF_ERROR(access.CheckDirectory(dir));
  return dir;
}

Result<Report> configureData(std::string_view dataDir, const Setup& setup, PrivateDataAccess& access) {
  PEXO_ASSIGN_OR_RETURN(std::vector<Authority> authorities, Authorities(setup));
  // The directory is checked before the lock is taken, because Acquire may create the lock file
  // inside it. It is opened and checked again under the lock, and that second handle serves the
  // work that follows.
  PEXO_RETURN_IF_ERROR(checkSetupDirectory(dataDir, access).status());
  Result<std::unique_ptr<lockfile::Held>> held = access.Acquire();
  if (!held.ok()) return Wrap(held.status(), kStopRozoriz);
  if (*held == nullptr) return Error(kOwnerLockRequired);
  std::unique_ptr<lockfile::Held> owner = std::move(held).value();
  // The lambda lets every early return pass through the release of the lock below. Its handles are
  // closed and its cleanup has run by then, so nothing is touched after the lock is gone.
  Result<Report> result = [&]() -> Result<Report> {
    PEXO_ASSIGN_OR_RETURN(win::File dir, checkSetupDirectory(dataDir, access));
    const std::string data_path(dataDir);

    Result<win::FileStat> existing = win::GetFileInformationByNameAt(dir, kConfigName);
    // An existing configuration is never replaced. The same setup gives the stored identity's
    // report, which makes a repeated call harmless; a different one is refused. Any lookup error
    // other than "not found" also stops here, since the file might exist.
    if (existing.ok()) {
      PEXO_ASSIGN_OR_RETURN(std::optional<Identity> id, ReadStored(dir, access));
      if (!id || !SameSetup(id->config, setup)) return Error(kConfigDiffers);
      return ReportOf(*id, data_path);
    }
    if (!IsNotFound(existing.status())) return existing.status();

    PEXO_ASSIGN_OR_RETURN(GeneratedIdentity generated,
                          GenerateIdentity(authorities, std::chrono::system_clock::now()));
    // Sixteen bytes become 32 hex digits, so the directory name has 11 + 32 = 43 characters. The
    // leading dot of the temporary name makes it one that readStateFile refuses as hidden.
    PEXO_ASSIGN_OR_RETURN(std::string random, RandomBytes(16));
    const std::string key_dir = std::string(kKeyDirectoryPrefix) + HexLower(random);
    const std::string temporary = "." + key_dir + ".json";

    Config config;
    config.formatVersion = 1;
    config.address = setup.address;
    config.origins = setup.origins;
    config.certificateFile = key_dir + "/" + kCertificateName;
    config.privateKeyFile = key_dir + "/" + kPrivateKeyName;
    PEXO_ASSIGN_OR_RETURN(std::string config_text, json::EncodeFile(config));

    PEXO_ASSIGN_OR_RETURN(
        win::File keys,
        OpenBeneath(dir, key_dir,
                    win::kFileListDirectory | win::kFileAddFile | win::kFileTraverse | win::kFileReadAttributes |
                        win::kReadControl | win::kWriteDac | win::kWriteOwner,
                    win::kFileDirectoryFile, win::kFileCreate));
    // Cleanup is set up only after the exclusive create has succeeded, so a directory that already
    // had this name is not removed. It deletes the temporary file in either case, which finds
    // nothing once the rename is done.
    bool keep = false;
    struct Cleanup {
      const win::File& dir;
      const std::string& key_dir;
      const std::string& temporary;
      bool& keep;
      ~Cleanup() {
        (void)win::DeleteFileAt(dir, temporary, win::kDispositionIgnoreReadonly);
        if (!keep) RemoveKeyDirectory(dir, key_dir);
      }
    } cleanup{dir, key_dir, temporary, keep};

    Status protect = access.ProtectDirectory(keys);
    Status check = access.CheckDirectory(keys);
    PEXO_RETURN_IF_ERROR(Join({protect, check}));
    PEXO_RETURN_IF_ERROR(WriteNewFile(keys, kCertificateName, generated.certificatePem, access));
    PEXO_RETURN_IF_ERROR(WriteNewFile(keys, kPrivateKeyName, generated.privateKeyPem, access));
    // The key files' names, then the key directory's, reach the disk before
    // the configuration that points at them.
    PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(keys));
    PEXO_RETURN_IF_ERROR(keys.Close());
    {
      // The flush needs a handle that may add to the directory.
      PEXO_ASSIGN_OR_RETURN(win::File parent, OpenBeneath(dir, "", win::kFileAddSubdirectory, win::kFileDirectoryFile));
      PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(parent));
    }
    PEXO_RETURN_IF_ERROR(WriteNewFile(dir, temporary, config_text, access));
    // The rename makes the identity visible in one step. No replace flag is passed, so it fails if
    // a configuration has appeared in the meantime.
    PEXO_RETURN_IF_ERROR(win::MoveFileEx(winpath::Join(data_path, temporary), winpath::Join(data_path, kConfigName),
                                         win::kMoveFileWriteThrough));
    // From here the stored configuration names the key directory, so a later failure must leave
    // the keys in place.
    keep = true;

    Identity id;
    id.config = std::move(config);
    id.authorities = std::move(authorities);
    // LoadKeyPair wipes its key argument, so it gets a copy. Loading the generated text builds the
    // report from the same parsing that a later read uses.
    std::string key_copy = generated.privateKeyPem;
    PEXO_ASSIGN_OR_RETURN(id.pair, LoadKeyPair(generated.certificatePem, key_copy));
    return ReportOf(id, data_path);
  }();
  // A failed release withholds the report even though the identity is stored; calling again with
  // the same setup returns it from there.
  Status released = owner->Close();
  if (!result.ok()) return Join(result.status(), released);
  PEXO_RETURN_IF_ERROR(released);
  return result;
}

Result<Report> EnsurePrivateData(std::string_view dataDir, const Setup& setup, PrivateDataAccess* access) {
  // The last test refuses a bare volume root: "C:\" has 3 characters, the volume name "C:" has 2,
  // and 3 <= 2 + 1. "C:\a" with 4 passes.
  if (access == nullptr || !winpath::IsAbs(dataDir) || winpath::Clean(dataDir) != dataDir ||
      winpath::IsUNCOrDevice(dataDir) || dataDir.size() <= winpath::VolumeName(dataDir).size() + 1) {
    return Error(kCanonicalDataRequired);
  }
  return configureData(dataDir, setup, *access);
}

Result<Report> configure(std::string_view dataRoot, const Setup& setup) {
  PEXO_RETURN_IF_ERROR(Authorities(setup).status());
  PEXO_ASSIGN_OR_RETURN(win::configstore::Paths paths, win::configstore::UserPaths("Rozoriz", dataRoot));
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<lockfile::Held> guard, lockfile::LockRozorizStateRoot(paths.Root, true));
  Result<Report> result = [&]() -> Result<Report> {
    // Passing true tells Acquire that the guard taken above is already held, so it is not
    // requested a second time.
    std::unique_ptr<PrivateDataAccess> access = UserDataAccess(paths.Data, true);
    // Directories that already exist must pass the policy before Initialize touches them. A
    // missing one is accepted here, because Initialize comes next and both are checked again
    // afterwards.
    for (const std::string* dir : {&paths.Root, &paths.Data}) {
      Result<win::File> checked = checkSetupDirectory(*dir, *access);
      if (!checked.ok() && !IsNotFound(checked.status())) return checked.status();
    }
    PEXO_RETURN_IF_ERROR(paths.Initialize());
    // The root and "data" become the user's own, not the creator's group's.
    for (const std::string* dir : {&paths.Root, &paths.Data}) {
      PEXO_ASSIGN_OR_RETURN(
          win::File handle,
          win::CreateFile(*dir, win::kReadControl | win::kWriteDac | win::kWriteOwner | win::kFileReadAttributes,
                          kShareReadWrite, nullptr, win::kOpenExisting,
                          win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
      PEXO_RETURN_IF_ERROR(access->ProtectDirectory(handle));
    }
    // The new directories' names reach the disk before anything below them.
    for (const std::string& dir : {winpath::Dir(paths.Root), paths.Root}) {
      // The parent of the root holds the root's name and the root holds the names directly below
      // it, so the two are flushed from the top down.
      PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(dir));
    }
    for (const std::string* dir : {&paths.Root, &paths.Data}) {
      PEXO_RETURN_IF_ERROR(checkSetupDirectory(*dir, *access).status());
    }
    return configureData(paths.Data, setup, *access);
  }();
  Status released = guard->Close();
  if (!result.ok()) return Join(result.status(), released);
  PEXO_RETURN_IF_ERROR(released);
  return result;
}

}  // namespace pexo::remoteweb
