/*
 * Writes and reads the protected records of an installation and decides whether a fresh one may
 * begin. A write goes to a new temporary beside the target and is moved over it only after being
 * flushed and closed. Create-once files are read back and compared with a digest, whether this run
 * wrote them or found them. The expected order is to derive the plan from the executable's own
 * hash, look for a receipt, prepare the directories if there is none, and only then write the
 * receipt. Failures return at once as a Status, with no retry.
 */
#include "rozoriz/manager/provision/provision_record.h"

#include <string>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/process_image.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::provision {
namespace {

// Other openers may read the file while this handle is open, but may not write or delete it.
Result<std::string> readInstallerFile(std::string_view path, uint64_t limit) {
  return access::windowsInstallerFileSharing(path, false, limit, win::kFileShareRead);
}

// Whether the Manager data directory holds exactly what an earlier run that
// stopped before its receipt leaves: the config directory under the
// installer's private rule, empty or holding only the writer's temporaries.
Result<bool> interruptedFirstRun(std::string_view managerData, const std::vector<std::string>& names) {
  // The name is compared exactly, so a single entry called "Config" already counts as earlier
  // data.
  if (names.size() != 1 || names[0] != "config") return false;
  const std::string config = winpath::Join(managerData, "config");
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(config));
  if (!st.IsDir()) return false;
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::GetNamedSecurityInfo(config, win::secinfo::kOwner | win::secinfo::kDacl));
  // A descriptor of another rule is an answer, not an error: the caller then reports
  // kProvisionUnexpectedData.
  if (!access::windowsInstallerPrivateDescriptor(sd).ok()) return false;
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(config));
  for (const win::DirEntry& e : entries) {
    // Only the name's two ends and the file type are judged: ".provision-0f1e2d3c.json" passes,
    // "enrollment.json" does not.
    if (!e.name.starts_with(kProvisionTemporaryPrefix) || !e.name.ends_with(".json") || !e.stat.IsRegular()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// SHA-256 of a file opened as itself (a link at its name is not followed).
Result<std::string> windowsProvisionFileSha256(std::string_view path) {
  // Sharing only reads keeps the bytes from changing halfway through the hash.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileReadData | win::kFileReadAttributes,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint));
  Sha256 sha;
  // Memory use stays fixed for large executables: with full reads, 150000 bytes arrive as 65536,
  // 65536 and 18928, then 0 ends the loop.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(size_t n, win::ReadFile(f, buf.data(), buf.size()));
    if (n == 0) break;
    sha.Update(buf.data(), n);
  }
  PEXO_RETURN_IF_ERROR(f.Close());
  return sha.HexDigest();
}

Status writeWindowsProvisionBytes(std::string_view path, std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, access::windowsInstallerDescriptor(false, false));
  PEXO_ASSIGN_OR_RETURN(Uuid id, Uuid::NewRandom());
  // The same directory keeps the move within one volume, and the prefix lets interruptedFirstRun
  // recognise a temporary that a power cut left behind.
  const std::string temp =
      winpath::Join(winpath::Dir(path), std::string(kProvisionTemporaryPrefix) + id.ToString() + ".json");
  win::SecurityAttributes sa{&sd, false};
  // The descriptor applies from creation, so the file never has its directory's inherited grants,
  // not even briefly.
  PEXO_ASSIGN_OR_RETURN(win::File file, win::CreateFile(temp, win::kGenericWrite, 0, &sa, win::kCreateNew,
                                                        win::kFileAttributeNormal));
  // Armed only after the exclusive create succeeded, so it can't remove a file that this call
  // didn't make.
  win::atomic::TemporaryGuard guard(temp);
  PEXO_RETURN_IF_ERROR(win::atomic::WriteFlushClose(file, bytes));
  // The data is on disk before the name changes, so the target never names a half-written record.
  PEXO_RETURN_IF_ERROR(config::replaceDurable(temp, path));
  guard.Release();
  return Status();
}

Result<std::optional<WindowsProvisionReceipt>> windowsReadProvisionReceipt(std::string_view path) {
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) {
    // Only "not found" means no receipt; another failure must not pass for a fresh installation.
    if (IsNotFound(st.status())) return std::optional<WindowsProvisionReceipt>();
    return st.status();
  }
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, readInstallerFile(path, kProvisionReceiptLimit));
  WindowsProvisionReceipt receipt;
  if (!json::strictJSON(bytes, receipt).ok()) return Error(std::string(kProvisionReceiptInvalid));
  return std::optional<WindowsProvisionReceipt>(std::move(receipt));
}

Status ensureWindowsProvisionBytes(std::string_view path, std::string_view bytes, std::string_view expectedSha256) {
  Result<std::string> read = readInstallerFile(path, kProvisionFileLimit);
  // Any other read failure skips the write and is returned by the status check below.
  if (!read.ok() && IsNotFound(read.status())) {
    // A value that cannot pass the check below is never written: it would
    // stay on disk and block every later run.
    if (Sha256Hex(bytes) != expectedSha256) return Error(std::string(kProvisionFileDiffers));
    PEXO_RETURN_IF_ERROR(writeWindowsProvisionBytes(path, bytes));
    // Reading back puts a new file through the same owner, size and digest checks as an existing
    // one.
    read = readInstallerFile(path, kProvisionFileLimit);
  }
  PEXO_RETURN_IF_ERROR(read.status());
  if (Sha256Hex(*read) != expectedSha256) return Error(std::string(kProvisionFileDiffers));
  return access::checkTrustedPath(path, true);
}

Status prepareWindowsProvisionDirectories(const WindowsProvisionPlan& plan) {
  const WindowsProductLayout& l = plan.layout;
  // All three directories are inspected before anything is created, so a refusal leaves the disk
  // unchanged.
  for (const std::string* dir : {&l.managerData, &l.rozorizData, &l.rozorizInstall}) {
    Result<std::vector<std::string>> names = win::ReadDirectoryNames(*dir);
    if (!names.ok()) {
      if (IsNotFound(names.status())) continue;
      return names.status();
    }
    if (names->empty()) continue;
    // The pointer tells which directory this is; leftovers are tolerated in the Manager data
    // directory alone.
    if (dir == &l.managerData) {
      PEXO_ASSIGN_OR_RETURN(bool resumed, interruptedFirstRun(l.managerData, *names));
      if (resumed) continue;
    }
    return Error(std::string(kProvisionUnexpectedData));
  }
  PEXO_RETURN_IF_ERROR(access::windowsInstallerNamespaceDirectory(l.companyData()));
  PEXO_RETURN_IF_ERROR(access::windowsInstallerDirectory(l.managerData));
  PEXO_RETURN_IF_ERROR(access::windowsInstallerDirectory(plan.configDirectory()));
  // The receipt written next must not outlive a power cut that its
  // directories do not.
  for (const std::string& dir : {winpath::Dir(l.companyData()), l.companyData(), l.managerData}) {
    // A directory's flush stores its entries, so these three cover the names of the company,
    // Manager data and config directories.
    PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(dir));
  }
  return Status();
}

Result<std::pair<std::string, std::string>> windowsProvisionKnownFolders() {
  PEXO_ASSIGN_OR_RETURN(std::string programFiles, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  PEXO_ASSIGN_OR_RETURN(std::string programData, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  return std::make_pair(std::move(programFiles), std::move(programData));
}

Result<KnownProvision> windowsKnownProvision(std::string_view image, std::string_view version,
                                             const WindowsProvisionRequest& request) {
  PEXO_ASSIGN_OR_RETURN(auto folders, windowsProvisionKnownFolders());
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(image, true));
  KnownProvision known;
  PEXO_ASSIGN_OR_RETURN(known.executableSha256, windowsProvisionFileSha256(image));
  // The plan's paths depend on the digest, so changed bytes lead to another release path and fail
  // the comparison below.
  PEXO_ASSIGN_OR_RETURN(known.plan, WindowsProvisionFiles(folders.first, folders.second, version,
                                                          known.executableSha256, request));
  if (!winpath::EqualFold(image, known.plan.managerExecutable)) return Error(std::string(kProvisionWrongExecutable));
  PEXO_RETURN_IF_ERROR(known.plan.enrollment.Validate());
  return known;
}

Result<KnownProvision> windowsKnownProvision(std::string_view version, const WindowsProvisionRequest& request) {
  PEXO_ASSIGN_OR_RETURN(std::string image, win::GetModuleFileName());
  return windowsKnownProvision(image, version, request);
}

}  // namespace pexo::manager::provision
