// The fences that hold project changes while Manager software work is
// unfinished: the signed bootstrap receipt, the boot guard of the recovery
// service, the service-template and native compatibility journals, the
// current software task and the software state itself.
//
// Every pending test answers Result<bool>: true for pending, false for
// nothing pending, and an error for a record that could not be judged. An
// error means pending together with its reason; callers never read it as
// "not pending".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/bytes.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr size_t kBootstrapReceiptLimit = 262'144;
inline constexpr size_t kBootGuardLimit = 16'384;
inline constexpr size_t kPrivateServiceLimit = 262'144;

inline constexpr std::string_view kInvalidBootstrapFence = "invalid Manager software bootstrap fence";
inline constexpr std::string_view kUnknownBootstrapPhase = "unknown Manager software bootstrap phase";
inline constexpr std::string_view kInvalidBootGuard = "invalid protected Windows software boot guard";
inline constexpr std::string_view kGuardCannotAdmit = "Windows recovery startup guard is missing, failed or foreign";
inline constexpr std::string_view kPrivateServiceJournal = "private regular service-template journal required";
inline constexpr std::string_view kInvalidSoftwareFence = "invalid Manager software fence";

// The pending answer of the daemon and the automatic backup.
inline constexpr std::string_view kSoftwarePendingCode = "manager_software_update_pending";
inline constexpr std::string_view kSoftwarePendingMessage =
    "Aggiornamento del Manager in corso; modifiche progetto sospese";

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string bootstrapSHA(std::string_view bytes);

// One file of the signed bootstrap: where it goes and its exact bytes.
struct SoftwareBootstrapFile {
  std::string path;
  managerwire::Bytes before;  // omitted when empty
  managerwire::Bytes after;
  bool link = false;  // omitted when false
  bool exists = false;
  uint32_t mode = 0;

  using R = SoftwareBootstrapFile;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("path", &R::path), json::Field("before", &R::before, json::kOmitEmpty),
      json::Field("after", &R::after), json::Field("link", &R::link, json::kOmitEmpty),
      json::Field("exists", &R::exists), json::Field("mode", &R::mode));
};

// The bootstrap's own view of a release (no envelope).
struct SoftwareBootstrapRelease {
  std::string name;
  std::string version;
  std::string sha256;

  using R = SoftwareBootstrapRelease;
  static constexpr auto kJsonFields = json::Fields(json::Field("name", &R::name),
                                                   json::Field("version", &R::version), json::Field("sha256", &R::sha256));
};

// "software-bootstrap.json" as the signed installation writes it.
struct SoftwareBootstrapReceipt {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string digest;
  std::string phase;
  SoftwareBootstrapRelease before;
  SoftwareRelease candidate;
  std::vector<SoftwareBootstrapFile> files;

  using R = SoftwareBootstrapReceipt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("digest", &R::digest), json::Field("phase", &R::phase),
      json::Field("before", &R::before), json::Field("candidate", &R::candidate), json::Field("files", &R::files));
};

// Judges the bytes of a bootstrap receipt: strict decoding of the whole
// record, format 1, this enrollment, a lower-case digest; then the phase.
Result<bool> bootstrapReceiptPending(std::string_view bytes, const config::Config& config);
// The receipt in the state root's data directory; a missing one is not pending.
Result<bool> bootstrapPending(const config::Config& config);

// "software-boot-windows.json", written by the recovery service at boot.
struct WindowsSoftwareBootGuard {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  std::string phase;
  std::optional<control::ControlError> failure;  // present exactly when failed

  using R = WindowsSoftwareBootGuard;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("id", &R::id), json::Field("phase", &R::phase),
      json::Field("failure", &R::failure, json::kOmitEmpty));

  Status Validate(const config::Config& config) const;
};

std::string WindowsSoftwareBootGuardPath(const config::Config& config);
// The guard's bytes judged: strict, valid, then pending unless complete.
Result<bool> bootGuardPending(std::string_view bytes, const config::Config& config);
// Through the protected reader; no guard (or no data directory) is not pending.
Result<bool> windowsSoftwareBootPending(const config::Config& config);
// The guard through the protected reader: a missing file is the read's
// failure, bytes that do not decode fail with `undecodable`.
Result<WindowsSoftwareBootGuard> readWindowsSoftwareBootGuard(const config::Config& config,
                                                              std::string_view undecodable);
// A guard that is present, valid and not failed admits a Manager start.
Status windowsRecoveryGuardCanAdmit(const std::optional<WindowsSoftwareBootGuard>& guard,
                                    const config::Config& config);

// The bytes of a private service record: in production a trusted path, a
// regular file whose permission bits are exactly 0600, at most 256 KiB.
// Windows never shows 0600, so there every existing file is refused.
Result<std::string> readPrivateServiceBytes(std::string_view path, const config::Config& config);

// Whether the native compatibility journal "native-compatibility.json" holds
// an unfinished change.
Result<bool> nativeCompatibilityPending(const config::Config& config);
// Whether the service-template journal "service-refresh.json" is unfinished;
// a finished or absent one defers to the native compatibility journal.
Result<bool> serviceRefreshPending(const config::Config& config);

// The software task fence: in production the boot guard, then the current
// task.
Result<bool> platformSoftwareTaskPending(const config::Config& config);

// The software state alone: a missing file is not pending; a record that
// cannot be read or decoded is pending with its reason.
Result<bool> softwareStatePending(const config::Config& config);

// The whole fence: task, service template, bootstrap, software state; the
// first pending answer or error wins.
Result<bool> softwarePending(const config::Config& config);

}  // namespace pexo::manager::software
