/*
 * Decides from records on disk whether unfinished software work must hold back project changes. A
 * test loads its record under a size limit, answers not pending when it is absent, and otherwise
 * decodes it strictly before its phase or pending entry counts. Errors travel up unchanged, so a
 * record that cannot be judged never turns into a plain no. The whole fence asks the single tests
 * in a fixed order and stops at the first true or error; nothing is cached, so each call sees the
 * files as they are then.
 */
#include "rozoriz/manager/software/fences.h"

#include "core/base/sha256.h"
#include "core/managerwire/forms.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/software/native_compatibility.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/service_refresh.h"
#include "rozoriz/manager/software/task.h"

namespace pexo::manager::software {
namespace {

std::string DataFile(const config::Config& config, std::string_view name) {
  return winpath::Join(config::StateDataDir(config), std::string(name));
}

// Reads a record that may be absent: none when it does not exist, its bytes
// otherwise; in production the path must be trusted first.
Result<std::optional<std::string>> ReadFenceRecord(const config::Config& config, const std::string& path,
                                                   uint64_t limit) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, limit));
  if (!bytes) return bytes;
  // An absent record has already returned, so a missing path is not put to the trust check; when
  // the check fails, the bytes read above are dropped with its error.
  if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  return bytes;
}

// The phase words a finished journal may end with.
bool Finished(std::string_view phase) { return phase == "complete" || phase == "recovered"; }

}  // namespace

std::string bootstrapSHA(std::string_view bytes) { return Sha256Hex(bytes); }

Result<bool> bootstrapReceiptPending(std::string_view bytes, const config::Config& config) {
  SoftwareBootstrapReceipt r;
  // Scope is judged before phase: a receipt with phase "complete" but another projectId is an
  // error, not an answer of false.
  if (!json::strictJSON(bytes, r).ok() || r.formatVersion != 1 || r.projectId != config.projectId ||
      r.profileId != config.profileId || !managerwire::Digest(r.digest)) {
    return Error(std::string(kInvalidBootstrapFence));
  }
  // "recovery_required" counts as pending too, since a bootstrap waiting for recovery has not
  // ended.
  if (r.phase == "prepared" || r.phase == "applying" || r.phase == "recovering" || r.phase == "recovery_required") {
    return true;
  }
  if (Finished(r.phase)) return false;
  // An unlisted phase must not fall through to false. A new phase word therefore holds the fence
  // with an error until it is sorted into one of the two groups above.
  return Error(std::string(kUnknownBootstrapPhase));
}

Result<bool> bootstrapPending(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        ReadFenceRecord(config, DataFile(config, "software-bootstrap.json"), kBootstrapReceiptLimit));
  if (!bytes) return false;
  return bootstrapReceiptPending(*bytes, config);
}

Status WindowsSoftwareBootGuard::Validate(const config::Config& config) const {
  // The last comparison ties failure to the phase in both directions: "failed" without a failure
  // is invalid, and so is "complete" with one.
  const bool failed = phase == "failed";
  if (formatVersion != 1 || projectId != config.projectId || profileId != config.profileId || !IsCanonicalUuid(id) ||
      (phase != "prepared" && phase != "complete" && !failed) || failure.has_value() != failed) {
    return Error(std::string(kInvalidBootGuard));
  }
  return Status();
}

std::string WindowsSoftwareBootGuardPath(const config::Config& config) {
  return DataFile(config, "software-boot-windows.json");
}

Result<bool> bootGuardPending(std::string_view bytes, const config::Config& config) {
  WindowsSoftwareBootGuard g;
  if (!json::strictJSON(bytes, g).ok() || !g.Validate(config).ok()) return Error(std::string(kInvalidBootGuard));
  // A valid "failed" guard answers true here just like "prepared"; only "complete" releases the
  // fence.
  return g.phase != "complete";
}

Result<bool> windowsSoftwareBootPending(const config::Config& config) {
  // The share flags let others read, rename or delete the file while it is open here, but leave
  // out sharing for writing.
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        config::bytesIfPresent(access::windowsInstallerFileSharing(
                            WindowsSoftwareBootGuardPath(config), false, kBootGuardLimit,
                            win::kFileShareRead | win::kFileShareDelete)));
  if (!bytes) return false;
  return bootGuardPending(*bytes, config);
}

Result<WindowsSoftwareBootGuard> readWindowsSoftwareBootGuard(const config::Config& config,
                                                              std::string_view undecodable) {
  // Unlike the pending test, this keeps a missing file as an error. The guard is decoded but not
  // validated, so a caller must still judge scope and phase, as windowsRecoveryGuardCanAdmit does.
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        access::windowsInstallerFileSharing(WindowsSoftwareBootGuardPath(config), false,
                                                            kBootGuardLimit, win::kFileShareRead | win::kFileShareDelete));
  WindowsSoftwareBootGuard guard;
  if (!json::strictJSON(bytes, guard).ok()) return Error(std::string(undecodable));
  return guard;
}

Status windowsRecoveryGuardCanAdmit(const std::optional<WindowsSoftwareBootGuard>& guard,
                                    const config::Config& config) {
  // Validate accepts a well-formed "failed" guard, so that phase needs its own test. A "prepared"
  // guard admits a start although bootGuardPending still reports it as pending.
  if (!guard || !guard->Validate(config).ok() || guard->phase == "failed") return Error(std::string(kGuardCannotAdmit));
  return Status();
}

Result<std::string> readPrivateServiceBytes(std::string_view path, const config::Config& config) {
  if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  // Lstat describes a symbolic link itself, so a link fails the regular-file test even when its
  // target would pass. The bits must match exactly: 0640 is refused for the extra group bit, and
  // 0400 for the missing write bit.
  if (!st.IsRegular() || (st.mode & 0777) != 0600) return Error(std::string(kPrivateServiceJournal));
  return config::readBoundedFile(path, kPrivateServiceLimit);
}

Result<bool> nativeCompatibilityPending(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<NativeCompatibilityJournal> journal, readNativeCompatibility(config));
  // The reader validates the whole journal first, so a damaged or foreign one is an error here,
  // whatever its phase says.
  return journal.has_value() && !managerwire::NativeCompatibilityFinished(journal->phase);
}

Result<bool> serviceRefreshPending(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<ServiceRefreshState> journal, readServiceRefresh(config));
  if (journal && journal->phase != "complete" && journal->phase != "recovered") return true;
  return nativeCompatibilityPending(config);
}

Result<bool> platformSoftwareTaskPending(const config::Config& config) {
  // Outside production none of the three platform records is opened.
  if (!config.production()) return false;
  PEXO_ASSIGN_OR_RETURN(bool guard, windowsSoftwareBootPending(config));
  if (guard) return true;
  // An unreadable checkpoint holds the fence with its reason.
  PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> checkpoint, loadWindowsRecoveryRefresh(config));
  if (checkpoint && checkpoint->phase != "complete") return true;
  // A task that cannot be loaded holds the fence with its reason.
  PEXO_ASSIGN_OR_RETURN(std::optional<SoftwareTaskRecord> task, currentWindowsSoftwareTask(config));
  return task.has_value() && task->phase != "complete";
}

Result<bool> softwareStatePending(const config::Config& config) {
  const std::string path = SoftwareStatePath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, ReadFenceRecord(config, path, kSoftwareStateLimit));
  if (!bytes) return false;
  SoftwareState s;
  if (!json::strictJSON(*bytes, s).ok() || s.formatVersion != 1) return Error(std::string(kInvalidSoftwareFence));
  // The presence of a pending entry alone decides; its content matters only in that it had to
  // decode.
  return s.pending.has_value();
}

Result<bool> softwarePending(const config::Config& config) {
  // The order decides which reason a caller sees: an error from the task fence returns before a
  // pending bootstrap is looked at, and changes are held either way.
  for (auto* fence : {&platformSoftwareTaskPending, &serviceRefreshPending, &bootstrapPending}) {
    PEXO_ASSIGN_OR_RETURN(bool pending, (*fence)(config));
    if (pending) return true;
  }
  return softwareStatePending(config);
}

}  // namespace pexo::manager::software
