// Volumes, known folders and DOS devices of the emulated host.
#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/emulated/fs_internal.h"
#include "core/platform/emulated/security_hooks.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {
// The nftw callback takes no user argument and its lambda captures nothing, so the sum travels
// through this variable. Being per thread, it keeps concurrent walks apart.
thread_local uint64_t held_bytes = 0;
}  // namespace

// Sums the regular files below dir, each rounded up to 4096-byte units. FTW_PHYS keeps the walk
// from following symbolic links. A directory that does not exist gives 0, not an error.
uint64_t emulated::BytesHeld(const std::string& dir) {
  held_bytes = 0;
  nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int type, struct FTW*) {
        // A 1-byte file counts as 4096, a 4097-byte file as 8192 and an empty one as 0. The mode
        // test is needed because FTW_F also covers devices and pipes.
        if (type == FTW_F && S_ISREG(st->st_mode)) held_bytes += (static_cast<uint64_t>(st->st_size) + 4095) / 4096 * 4096;
        return 0;
      },
      32, FTW_PHYS);
  return held_bytes;
}

// Starts from the figures of the host file system that backs the volume, then lets the drive's
// settings override them. A path that exists but is not a directory is refused.
Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path) {
  const std::string op = "GetDiskFreeSpaceEx " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(FileStat st, Stat(path));
  if (!st.IsDir()) return Win32Error(win32::kDirectory, op);
  PEXO_ASSIGN_OR_RETURN(DrivePath dp, ParseWin32Path(path));
  PEXO_ASSIGN_OR_RETURN(Volume vol, VolumeFor(dp.drive, nullptr));
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  struct statvfs vfs;
  if (statvfs(vol.host_dir.c_str(), &vfs) != 0) return PosixError(errno, op);
  DiskFreeSpace out;
  // f_bavail leaves out blocks reserved for privileged users, while f_bfree below includes them,
  // so the two free figures can differ.
  out.free_bytes_available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  out.total_free_bytes = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  out.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // A drive with a capacity but no fixed free space has its free space worked out from its
  // contents, which walks the whole volume on each call. With a capacity of 10000 and one
  // 5000-byte file, 8192 is used and 1808 is free. The min stops the unsigned subtraction from
  // wrapping when the files exceed the capacity.
  if (const Drive* d = settings.FindDrive(vol.letter); d != nullptr && d->capacity && !d->free_bytes) {
    const uint64_t used = BytesHeld(vol.host_dir);
    out.total_bytes = *d->capacity;
    out.free_bytes_available = out.total_free_bytes = *d->capacity - std::min(used, *d->capacity);
  }
  // A fixed free_bytes takes precedence over the computed figure, since the block above is skipped
  // when it is set.
  if (const Drive* d = settings.FindDrive(vol.letter); d != nullptr && d->free_bytes) {
    out.free_bytes_available = *d->free_bytes;
    out.total_free_bytes = *d->free_bytes;
    if (d->total_bytes) out.total_bytes = *d->total_bytes;
    // Keeps the total from falling below the free space: 500 free with a configured total of 400
    // reports 500 for both.
    out.total_bytes = std::max(out.total_bytes, out.total_free_bytes);
  }
  return out;
}

Result<VolumeInformation> GetVolumeInformation(std::string_view root) {
  const std::string op = "GetVolumeInformation " + std::string(root);
  char letter = winpath::DriveLetter(root);
  // Only a bare root of three characters such as "C:\\" passes; "C:" and "C:\\Windows" are invalid
  // names.
  if (letter == 0 || root.size() != 3 || !winpath::IsSeparator(root[2])) return Win32Error(win32::kInvalidName, op);
  PEXO_ASSIGN_OR_RETURN(Volume vol, VolumeFor(letter, nullptr));
  VolumeInformation info;
  info.serial = vol.serial;
  info.file_system = "NTFS";
  info.name = vol.letter == 'C' ? "Windows" : "Data";
  return info;
}

// Machine-wide folders are fixed strings, returned without checking that they exist. Per-user
// folders hang off the current account's profile, so they fail when that lookup fails.
Result<std::string> GetKnownFolderPath(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kWindows: return std::string("C:\\Windows");
    case KnownFolder::kSystem: return std::string("C:\\Windows\\System32");
    case KnownFolder::kProgramFiles:
    case KnownFolder::kProgramFilesX64: return std::string("C:\\Program Files");
    case KnownFolder::kProgramFilesX86: return std::string("C:\\Program Files (x86)");
    case KnownFolder::kProgramData: return std::string("C:\\ProgramData");
    case KnownFolder::kUserProfiles: return std::string("C:\\Users");
    case KnownFolder::kProfile: return CurrentAccountProfile();
    case KnownFolder::kLocalAppData: {
      PEXO_ASSIGN_OR_RETURN(std::string profile, CurrentAccountProfile());
      return profile + "\\AppData\\Local";
    }
    case KnownFolder::kRoamingAppData: {
      PEXO_ASSIGN_OR_RETURN(std::string profile, CurrentAccountProfile());
      return profile + "\\AppData\\Roaming";
    }
  }
  // Reached only by a value outside the cases above.
  return Win32Error(win32::kInvalidParameter, "SHGetKnownFolderPath");
}

Result<std::vector<std::string>> QueryDosDevice(std::string_view drive) {
  const std::string op = "QueryDosDevice " + std::string(drive);
  // Takes exactly a letter and a colon; "C:\\" with its trailing separator is not found.
  if (drive.size() != 2 || drive[1] != ':' || winpath::DriveLetter(drive) == 0) return Win32Error(win32::kFileNotFound, op);
  // An AppContainer process may not query the DOS device namespace.
  if (Result<Token> self = GetCurrentProcessToken(); self.ok() && self->app_container) {
    return Win32Error(win32::kAccessDenied, op);
  }
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  const Drive* d = settings.FindDrive(winpath::DriveLetter(drive));
  if (d == nullptr) return Win32Error(win32::kFileNotFound, op);
  switch (d->kind) {
    case DriveKind::kFixed: return std::vector<std::string>{d->target};
    case DriveKind::kSubst: return std::vector<std::string>{"\\??\\" + d->target};
    case DriveKind::kNetwork: {
      std::string share = d->target;
      while (!share.empty() && share[0] == '\\') share.erase(0, 1);
      // With the leading backslashes stripped, drive Z on \\\\srv\\share gives
      // \\Device\\LanmanRedirector\\;Z:0000000000001234\\srv\\share.
      return std::vector<std::string>{"\\Device\\LanmanRedirector\\;" + std::string(1, d->letter) +
                                      ":0000000000001234\\" + share};
    }
  }
  return Win32Error(win32::kFileNotFound, op);
}

// Names are single letters without a colon, sorted so that the result does not depend on the order
// of the settings.
Result<std::vector<std::string>> GetLogicalDriveNames() {
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  std::vector<std::string> out;
  for (const Drive& d : settings.drives) out.emplace_back(1, d.letter);
  std::sort(out.begin(), out.end());
  return out;
}

// TMP is tried before TEMP. A value without a drive letter, such as a host path like /tmp, is
// passed over, and the profile's own Temp folder is the last resort. The result ends in a
// backslash on each path, so callers can append a file name directly.
Result<std::string> GetTempPath() {
  for (const char* var : {"TMP", "TEMP"}) {
    const char* v = getenv(var);
    if (v != nullptr && winpath::DriveLetter(v) != 0 && winpath::IsAbs(v)) {
      std::string p = winpath::Clean(v);
      // Clean may already leave a trailing backslash, as on a drive root, and it must not be
      // doubled.
      if (p.back() != '\\') p += '\\';
      return p;
    }
  }
  PEXO_ASSIGN_OR_RETURN(std::string profile, CurrentAccountProfile());
  return profile + "\\AppData\\Local\\Temp\\";
}

Result<std::string> GetComputerName() {
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  return settings.computer_name;
}

Result<std::string> QueryBootIdentifier() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadShortFile(root + "/boot-id", 64));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Rejects damaged or empty content, so callers get either a canonical UUID, comparable as plain
  // text, or an error.
  if (!IsUuid(text)) return Error("host boot identity unreadable: " + Quote(text));
  return CanonicalUuid(text);
}

// An unset variable gives nullopt, while one set to nothing gives an empty string. The name is
// copied first because getenv needs a terminating null that a string_view does not promise.
std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  const char* v = getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace pexo::win
