// The emulated Windows host on Linux: a directory named by PEXO_WINHOST_ROOT
// that plays a whole PC. Layout under the root:
//   host.conf             settings (operator, computer name, drive table)
//   drives/<L>/...        the volume of drive letter L ("drives/C" is C:\)
//   locks/                share-mode and byte-range lock files
//   generation            a counter of changes to the settings, the accounts
//                         and the write cache switch (see HostGeneration)
// Only the emulation and its tools include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::win::emulated {

inline constexpr const char* kRootEnv = "PEXO_WINHOST_ROOT";

enum class DriveKind { kFixed, kSubst, kNetwork };

struct Drive {
  char letter = 'C';  // upper case
  DriveKind kind = DriveKind::kFixed;
  uint32_t serial = 0;
  // kFixed: the device QueryDosDevice reports ("\Device\HarddiskVolume3").
  // kSubst: the drive path it stands for ("C:\dir").
  // kNetwork: the share ("\\server\share").
  std::string target;
  // Overrides of GetDiskFreeSpaceEx (tests of insufficient space).
  std::optional<uint64_t> free_bytes;
  std::optional<uint64_t> total_bytes;
  // A volume of this size: the free space is what the files on the drive
  // leave of it (each file in whole 4 KiB clusters), so it shrinks as they
  // grow. The free-space override wins over it.
  std::optional<uint64_t> capacity;
};

// Windows file-system semantics a test may tell the host to break, to show
// that a self-test notices: share modes not enforced, link counts always 1,
// moves that replace an existing name without being asked. Also a file
// system that cannot flush a volume as a whole: FlushFileBuffers of a volume
// handle fails with 1 (invalid function), as Wine's does.
inline constexpr std::string_view kBreakSharing = "sharing";
inline constexpr std::string_view kBreakLinkCounts = "link-counts";
inline constexpr std::string_view kBreakNoReplace = "no-replace";
inline constexpr std::string_view kBreakVolumeFlush = "volume-flush";

// Test-only: a process of the host whose arguments include `argument`
// stops itself (SIGSTOP) right after its `nth` reported call `call` on a
// path that contains `path_part` (letter case ignored; empty matches any),
// once it has written its pid to <root>/held/<pid>. The test then kills
// or continues it. See calls.h for the calls that are reported.
struct CallHold {
  std::string argument;
  std::string call;
  uint32_t nth = 1;
  std::string path_part;
};

struct HostSettings {
  std::string operator_name = "Operator";
  std::string computer_name = "PEXO-PANEL";
  std::vector<Drive> drives;
  std::set<std::string, std::less<>> broken;  // test-only: see kBreak*
  std::vector<CallHold> holds;                // test-only

  const Drive* FindDrive(char letter) const;
  Drive* FindDrive(char letter);
};

// The current host root: the one set with SetHostRoot, else PEXO_WINHOST_ROOT.
// Fails (Win32 error 3 wrapped in a clear message) when neither is set or the
// root has no host settings.
Result<std::string> HostRoot();
// Makes `root` the host of this process (also exported as PEXO_WINHOST_ROOT so
// child processes use it). An empty root clears the override and the variable.
void SetHostRoot(const std::string& root);

// The counter every change of the host's settings, accounts or write cache
// switch raises once the change is on disk, shared by the host's processes
// through a mapped file: what a process derived from those files at one value
// stands while the counter keeps it, with no query of the files. nullopt when
// the host keeps no counter. (A process that outlives its host does not see
// another host made at the same root by another process.)
std::optional<uint64_t> HostGeneration();
// After such a change.
void RaiseHostGeneration();

// Settings text: one "key value..." line each; '#' starts a comment.
//   operator <name>
//   computer <name>
//   drive <letter> fixed <serial-hex> <device>
//   drive <letter> subst <serial-hex> <path>
//   drive <letter> network <serial-hex> <share>
//   free <letter> <free-bytes> [<total-bytes>]
//   capacity <letter> <bytes>
//   break sharing|link-counts|no-replace|volume-flush (test-only)
//   hold <argument> <call> <nth> <path-part>  (test-only, see CallHold)
Result<HostSettings> ParseSettings(std::string_view text);
std::string FormatSettings(const HostSettings& settings);
// The settings of the current host (re-read when the file changes).
Result<HostSettings> LoadSettings();
// Replaces the settings of the current host atomically.
Status SaveSettings(const HostSettings& settings);
// Test-only: breaks (or restores) one of the kBreak* semantics.
Status SetBrokenSemantics(std::string_view semantics, bool broken);
// Whether the current host was told to break `semantics`.
bool HostBreaks(std::string_view semantics);
// Test-only: adds a hold, or removes every hold.
Status AddCallHold(const CallHold& hold);
Status ClearCallHolds();
// The directory a held process writes its pid into.
Result<std::string> HeldDir();

struct CreateHostOptions {
  std::string operator_name = "Operator";
  std::string computer_name = "PEXO-PANEL";
};
// Gives the current host a new boot identity (QueryBootIdentifier), durable
// when this returns. The host makes one when it is created and when a
// shutdown or a power loss has ended every process of the old boot, so no
// process of an earlier boot ever reads the new one.
Status NewBootIdentity();

// Creates a fresh host at `root` (the directory may exist but must be empty):
// drive C with C:\Windows\System32, C:\Program Files, C:\Program Files (x86),
// C:\ProgramData, C:\Users\<operator>\AppData\{Local,Roaming} and the profile
// of LocalSystem, C:\Windows\Temp.
Status CreateHost(const std::string& root, const CreateHostOptions& options);
// Adds a fixed drive with its own volume directory.
Status AddFixedDrive(char letter);
// Sets or clears (nullopt) the free-space override of a drive.
Status SetFreeSpace(char letter, std::optional<uint64_t> free_bytes, std::optional<uint64_t> total_bytes);
// Sets or clears (nullopt) the capacity of a drive.
Status SetCapacity(char letter, std::optional<uint64_t> bytes);

// The Linux path of a Windows path that exists on the current host
// (case-insensitive lookup; a link at the last element followed or not).
Result<std::string> HostPathOf(std::string_view windows_path, bool follow_last);
// The Linux descriptor behind a handle (O_PATH for a reparse point opened
// as itself), or -1 for an invalid File.
int HandleFd(const File& f);
// The Linux path behind a handle ("" for an invalid File).
std::string HandleHostPath(const File& f);

}  // namespace pexo::win::emulated
