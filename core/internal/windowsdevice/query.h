// Drive-name lookup: what a drive name ("C:") stands for in the operating
// system's object namespace. Inside an AppContainer, where the direct query
// is denied, the answer comes from the drive-mapping snapshot "devices.json"
// that a host worker places in the AppContainer's profile folder, accepted
// only when its protection proves the sandbox could not have written it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/sid.h"

namespace pexo::windowsdevice {

inline constexpr size_t kMaxTargetChars = 32768;
inline constexpr std::string_view kSnapshotFolder = "PexoCompilerDeviceNamespace";
inline constexpr std::string_view kSnapshotFile = "devices.json";
inline constexpr uint64_t kMaxSnapshotBytes = 32768;
// FILE_GENERIC_READ | FILE_EXECUTE.
inline constexpr uint32_t kSnapshotReaderMask = 0x1200A9;

// The first target of the drive: a device path ("\Device\HarddiskVolume3")
// or "\??\" and a drive-letter path for a substituted drive. Errors of the
// system query are returned unchanged, except access denied, which turns to
// the snapshot.
Result<std::string> Query(std::string_view drive);

// The snapshot folder of an AppContainer (its SID in string form).
Result<std::string> folder(std::string_view app_container);

// Checks owner, DACL and integrity label of an open snapshot folder or file.
Status checkProtection(const win::File& handle, const win::Sid& app_container, const win::Sid& user);

}  // namespace pexo::windowsdevice
