/*
 * Keeps the durable record of Manager software updates: the current release, at most one pending
 * operation and a bounded list of receipts. readSoftwareState reads the file and
 * decodeSoftwareState refuses content that breaks the rules between those parts;
 * finishSoftwareOperation closes an operation and writes the result back. The small predicates
 * define what a valid name, version, phase or health report is.
 */
#include "core/managerwire/forms.h"
#include "rozoriz/manager/software/records.h"

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::software {
namespace {

// An empty string is refused, which makes a version with a missing part, such as 1..2, invalid.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsReleaseName(std::string_view text) { return config::IsEnrollmentIdentifier(text); }

bool IsSoftwareVersion(std::string_view s) {
  size_t a = s.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = s.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return Digits(s.substr(0, a)) && Digits(s.substr(a + 1, b - a - 1)) && Digits(s.substr(b + 1));
}

// Parsing and printing again must give the same text, so one identifier cannot appear in two
// spellings.
bool IsCanonicalUuid(std::string_view text) {
  Result<Uuid> id = Uuid::Parse(text);
  return id.ok() && id->ToString() == text;
}

// There is no phase for a finished operation; finishOperation removes the pending entry instead.
bool IsSoftwarePhase(std::string_view p) {
  return p == "prepared" || p == "stopping" || p == "stopped" || p == "selecting" || p == "starting" ||
         p == "recovering" || p == "recovery_starting" || p == "boot_recovery";
}

// An inactive project must have no build, and the other three states must name one. An unknown
// state is refused.
bool validHealth(const config::Config& config, const SoftwareHealth& health, const SoftwareRelease& release) {
  if (health.projectId != config.projectId || health.profileId != config.profileId) return false;
  if (health.version != release.version || health.sha256 != release.sha256) return false;
  if (health.state == "inactive") return health.buildId.empty();
  if (health.state == "active" || health.state == "maintenance" || health.state == "stopped") {
    return IsReleaseName(health.buildId);
  }
  return false;
}

// Project, profile, state and build must be as before the restart, but version and hash are held
// against the release that was started, which may differ from the recorded one.
bool sameRestartedHealth(const SoftwareHealth& recorded, const SoftwareHealth& restarted,
                         const SoftwareRelease& started) {
  return restarted.projectId == recorded.projectId && restarted.profileId == recorded.profileId &&
         restarted.state == recorded.state && restarted.buildId == recorded.buildId &&
         restarted.version == started.version && restarted.sha256 == started.sha256;
}

std::string softwareInputDigest(std::string_view package, std::string_view sha256,
                                std::string_view expectedBinarySha256, std::string_view envelope) {
  managerwire::ManagerSoftwareUpdate u;
  u.package = std::string(package);
  u.sha256 = std::string(sha256);
  u.expectedBinarySha256 = std::string(expectedBinarySha256);
  u.envelope.data = std::string(envelope);
  return softwareInputDigest(u);
}

// The hash covers the encoded text, so changing how the update is encoded changes the digest of
// the same request.
std::string softwareInputDigest(const managerwire::ManagerSoftwareUpdate& update) {
  Result<std::string> text = json::EncodeCompact(update);
  // Strings and Base64 always encode.
  return Sha256Hex(text.ok() ? *text : std::string());
}

Result<SoftwareState> decodeSoftwareState(std::string_view bytes, const config::Config& config) {
  SoftwareState s;
  if (!json::strictJSON(bytes, s).ok() || s.formatVersion != 1 || s.receipts.size() > kMaxSoftwareReceipts) {
    return Error(std::string(kInvalidSoftwareState));
  }
  if (s.pending) {
    // A pending operation must start from the current release, so the state cannot describe a
    // change from some other one.
    const SoftwareOperation& p = *s.pending;
    if (!IsCanonicalUuid(p.requestId) || !managerwire::Digest(p.digest) || !(p.before == s.current) ||
        !IsSoftwarePhase(p.phase)) {
      return Error(std::string(kInvalidPendingUpdate));
    }
    if (!validHealth(config, p.health, p.before)) return Error(std::string(kPendingScopeMismatch));
  }
  return s;
}

std::string SoftwareStatePath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), std::string(kSoftwareStateFile));
}

// In production the path must pass the trust check before its content is read.
Result<SoftwareState> readSoftwareState(const config::Config& config) {
  const std::string path = SoftwareStatePath(config);
  if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, kSoftwareStateLimit));
  return decodeSoftwareState(bytes, config);
}

// Writes the state as given, without validating it; the rules are applied when it is next decoded.
Status persistSoftwareState(const config::Config& config, const SoftwareState& state) {
  return config::atomicJSON(SoftwareStatePath(config), state, 0600);
}

// Drops the oldest receipts from the front. One receipt over the limit removes exactly the first,
// which keeps the list within what decodeSoftwareState accepts.
void finishOperation(SoftwareState& state, SoftwareReceipt receipt) {
  state.pending.reset();
  state.receipts.push_back(std::move(receipt));
  if (state.receipts.size() > kMaxSoftwareReceipts) {
    state.receipts.erase(state.receipts.begin(),
                         state.receipts.begin() + static_cast<ptrdiff_t>(state.receipts.size() - kMaxSoftwareReceipts));
  }
}

// The caller's state is changed before the write, so it already shows the operation as finished
// even when an error is returned.
Status finishSoftwareOperation(const config::Config& config, SoftwareState& state, SoftwareReceipt receipt) {
  finishOperation(state, std::move(receipt));
  return persistSoftwareState(config, state);
}

// Reading and persisting do not take this lock themselves; the returned file belongs to the
// caller.
Result<win::File> lockSoftware(const config::Config& config) {
  return lockfile::CreateLockFile(winpath::Join(config::StateDataDir(config), std::string(kSoftwareLockFile)));
}

// Ties the selectable release to the phase: the candidate while selecting, the earlier release
// while recovering. In phases such as prepared or stopped neither may be selected.
Status windowsSoftwareSelectionAllowed(const SoftwareRelease& release, const SoftwareState& state) {
  if (!state.pending) return Error(std::string(kSelectionNeedsOperation));
  const SoftwareOperation& p = *state.pending;
  if (p.phase == "selecting" && release == p.candidate) return Status();
  if ((p.phase == "recovering" || p.phase == "boot_recovery") && release == p.before) return Status();
  return Error(std::string(kSelectionDiffers));
}

}  // namespace pexo::manager::software
