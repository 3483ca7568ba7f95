// The machine side of the platform seam that files rely on: volumes, known
// folders and DOS devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win {

// GetDiskFreeSpaceEx of the volume holding `path`.
struct DiskFreeSpace {
  uint64_t free_bytes_available = 0;  // to the caller
  uint64_t total_bytes = 0;
  uint64_t total_free_bytes = 0;
};
Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path);

// GetVolumeInformation of a volume root ("C:\").
struct VolumeInformation {
  std::string name;
  uint32_t serial = 0;
  std::string file_system;  // "NTFS"
};
Result<VolumeInformation> GetVolumeInformation(std::string_view root);

// SHGetKnownFolderPath for the folders the product uses.
enum class KnownFolder {
  kWindows,           // C:\Windows
  kSystem,            // C:\Windows\System32
  kProgramFiles,      // C:\Program Files
  kProgramFilesX64,   // C:\Program Files (the same on 64-bit Windows)
  kProgramFilesX86,   // C:\Program Files (x86)
  kProgramData,       // C:\ProgramData
  kUserProfiles,      // C:\Users
  kProfile,           // the current account's profile
  kLocalAppData,      // <profile>\AppData\Local
  kRoamingAppData,    // <profile>\AppData\Roaming
};
Result<std::string> GetKnownFolderPath(KnownFolder folder);

// QueryDosDevice of a drive name ("C:"): its targets, first one first
// ("\Device\HarddiskVolume3"; "\??\C:\dir" for a substituted drive).
Result<std::vector<std::string>> QueryDosDevice(std::string_view drive);

// The drive letters present ("C", "D", ...).
Result<std::vector<std::string>> GetLogicalDriveNames();

// GetTempPath: the current account's temporary folder, with a trailing '\'.
Result<std::string> GetTempPath();

// The computer name of the host.
Result<std::string> GetComputerName();

// The identity of the host's current boot: one random UUID (canonical
// lower-case text), the same for every process of the boot and new at each
// boot; never derived from a clock. On Windows the BootIdentifier of
// NtQuerySystemInformation(SystemBootEnvironmentInformation).
Result<std::string> QueryBootIdentifier();

// GetEnvironmentVariable of the current process; none when unset.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

}  // namespace pexo::win
