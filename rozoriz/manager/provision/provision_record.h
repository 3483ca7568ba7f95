// The protected records of the SYSTEM side: records only LocalSystem or an
// administrator may change, written whole under the installer's protected
// descriptor; the installation receipt's reader; the create-once files of an
// installation and its first directories; and the anchors of every
// installation step to this PC and to the running executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/provision/provision_request.h"

namespace pexo::manager::provision {

inline constexpr std::string_view kProvisionReceiptInvalid = "invalid protected Windows provision receipt";
inline constexpr std::string_view kProvisionFileDiffers =
    "existing provision file differs; no overwrite of authentication or enrollment";
inline constexpr std::string_view kProvisionUnexpectedData =
    "existing Rozoriz data/code without the matching receipt; no overwrite or adoption";
inline constexpr std::string_view kProvisionWrongExecutable =
    "run the reviewed Manager from its fixed version/SHA Program Files release";

inline constexpr uint64_t kProvisionReceiptLimit = 65536;
inline constexpr uint64_t kProvisionFileLimit = 1048576;
inline constexpr std::string_view kProvisionTemporaryPrefix = ".provision-";

// Writes `bytes` over `path`: a new ".provision-<uuid>.json" beside it,
// created exclusively with the installer file descriptor (owner SYSTEM in a
// LocalSystem process, Administrators otherwise; full access for those two
// only, nothing inherited), written, flushed and closed, then moved over the
// target write-through. The record keeps that descriptor whatever its
// directory grants. The temporary file never outlives the call.
Status writeWindowsProvisionBytes(std::string_view path, std::string_view bytes);

// The record as indented JSON with a final line feed, by the writer above.
template <class T>
Status writeWindowsProvisionJSON(std::string_view path, const T& record) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeFile(record));
  return writeWindowsProvisionBytes(path, bytes);
}

// The installation receipt; none when the file does not exist. The path must
// be trusted and the file installer-owned (SYSTEM or Administrators only),
// 1..64 KiB, one strict receipt. Its values are judged by matches().
Result<std::optional<WindowsProvisionReceipt>> windowsReadProvisionReceipt(std::string_view path);

// Create once, never overwrite: a missing file is written; then the file's
// bytes (installer-owned, at most 1 MiB) must have `expectedSha256` and its
// path must be trusted. A different file is left as it is, and a value
// without the expected digest is not written.
Status ensureWindowsProvisionBytes(std::string_view path, std::string_view bytes, std::string_view expectedSha256);

template <class T>
Status ensureWindowsProvisionFile(std::string_view path, const T& record, std::string_view expectedSha256) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeFile(record));
  return ensureWindowsProvisionBytes(path, bytes, expectedSha256);
}

// The first directories of a fresh installation (no receipt yet): the
// Manager data, Rozoriz data and Rozoriz install directories must be absent
// or empty (the Manager data directory may also hold what a run stopped
// before its receipt leaves: its config directory under the installer rule,
// empty or with the record writer's temporaries only); then the company namespace, the Manager data directory and its
// config directory are created protected, or accepted as they are.
Status prepareWindowsProvisionDirectories(const WindowsProvisionPlan& plan);

// SHA-256 of the file at `path` itself (a link there is not followed).
Result<std::string> windowsProvisionFileSha256(std::string_view path);

// Program Files (x64) and ProgramData, asked of the system on every call.
Result<std::pair<std::string, std::string>> windowsProvisionKnownFolders();

struct KnownProvision {
  std::string executableSha256;
  WindowsProvisionPlan plan;
};

// The plan of the executable at `image` (the running one's path): the path
// must be trusted, and must be the plan's Manager executable for its own
// digest (letter case aside); the plan's enrollment must be valid.
Result<KnownProvision> windowsKnownProvision(std::string_view image, std::string_view version,
                                             const WindowsProvisionRequest& request);
// The same for the running executable.
Result<KnownProvision> windowsKnownProvision(std::string_view version, const WindowsProvisionRequest& request);

}  // namespace pexo::manager::provision
