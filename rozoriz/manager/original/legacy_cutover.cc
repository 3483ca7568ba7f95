/*
 * Decides whether the two owners of an earlier installation, the api and gateway containers, have
 * exited and stayed that way. The journal is read from the state data directory and bound to the
 * configuration and to the policy's digest, and then each container is inspected through the host
 * and compared with the policy's pins and the state the journal recorded. Journals with an
 * unmanaged proof branch off to their own verification. Separate guards refuse when the managed
 * installation has left traces of having been used. Refusals come back as a Status with a fixed
 * text.
 */
#include "rozoriz/manager/original/legacy_cutover.h"

#include <algorithm>
#include <array>

#include "core/base/uuid.h"
#include "core/managerwire/forms.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::original {
namespace {

// These names are keys in both the policy's containers and the journal's before map. Requiring a
// map of size 2 and finding both names also rules out any other key.
constexpr std::array<std::string_view, 2> kOwners = {"api", "gateway"};

// A journal with a phase outside this list is refused. The array size must match the list: a
// larger one would add empty entries and let an empty phase through.
constexpr std::array<std::string_view, 15> kPhases = {
    "acquiring",        "drained",          "fencing",          "verifying_release", "disabling_restart_gateway",
    "disabling_restart_api", "stopping_gateway", "stopping_api", "stopped",           "recovery_required",
    "restoring",        "restoring_api",    "restoring_gateway", "restore_required", "restored"};

// The prefix is 7 characters long, and testing it first keeps substr within range.
bool imageId(std::string_view s) { return s.starts_with("sha256:") && managerwire::Digest(s.substr(7)); }

// A zero timestamp parses without error but names no moment, so it is treated like an unreadable
// one.
std::optional<managerwire::Timestamp> nonZeroTime(std::string_view s) {
  std::optional<managerwire::Timestamp> t = managerwire::ParseRfc3339(s);
  if (!t || t->IsZeroTime()) return std::nullopt;
  return t;
}

// Copies the identity and phase only. The three result flags stay false until a verification sets
// them.
LegacyStopEvidence evidenceOf(const LegacyJournal& j) {
  LegacyStopEvidence e;
  e.projectId = j.projectId;
  e.profileId = j.profileId;
  e.requestId = j.requestId;
  e.candidateBuildId = j.candidateBuildId;
  e.phase = j.phase;
  return e;
}

}  // namespace

Status validateLegacyPolicy(const LegacyPolicy& p, const config::Config& config) {
  // Both ends of the port range are allowed, so 1024 and 65535 pass.
  if (p.formatVersion != 1 || p.projectId != config.projectId || p.profileId != config.profileId ||
      !managerwire::Identifier(p.buildId) || !managerwire::Identifier(p.composeProject) || p.apiPort < 1024 ||
      p.apiPort > 65535 || p.containers.size() != 2) {
    return Error(std::string(kLegacyPolicyReviewed));
  }
  // Holds the api id by the time gateway is checked, so one container cannot fill both roles. The
  // images may be the same.
  std::string seen;
  for (std::string_view name : kOwners) {
    auto it = p.containers.find(std::string(name));
    if (it == p.containers.end() || !managerwire::Digest(it->second.id) || !imageId(it->second.image) ||
        it->second.id == seen) {
      return Error(std::string(kLegacyPolicyPins));
    }
    seen = it->second.id;
  }
  return Status();
}

// The journal stores this digest, so any later change to the policy makes decodeJournal refuse
// that journal.
Result<std::string> policySHA(const LegacyPolicy& policy) {
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(policy));
  return format::manifestDigest(text);
}

bool legacyExited(const LegacyContainer& c) {
  // Restart policy "no" is required along with the exit, because otherwise the container could
  // come back after this check.
  if (c.Running || c.Restarting || c.Dead || c.OOMKilled || c.ProcessID != 0 || c.Status != "exited" ||
      c.ExitCode != 0 || c.RestartPolicy != "no" || c.RestartRetries != 0) {
    return false;
  }
  std::optional<managerwire::Timestamp> started = managerwire::ParseRfc3339(c.StartedAt);
  std::optional<managerwire::Timestamp> finished = managerwire::ParseRfc3339(c.FinishedAt);
  // Equal start and finish times are accepted. A zero start time is not caught here; callers in
  // this file go through inspect first, where checkContainer refuses it.
  return started && finished && finished->NanosSince(*started) >= 0;
}

bool legacyOwnerExited(const LegacyJournal& journal, const LegacyContainer& c) {
  // The allowances change this copy only, so the observed exit code stays as reported.
  LegacyContainer judged = c;
  if (journal.formatVersion == 2) {
    // 143 is 128 + 15, the usual code of a process ended by SIGTERM. Under format 2 it counts as
    // clean for both owners, while 137 is still refused.
    if (judged.ExitCode == 143) judged.ExitCode = 0;
    auto api = journal.before.find("api");
    // Exit code 1 is allowed for the api only, and only for the very container and image the
    // journal recorded. A gateway with code 1 is refused.
    if (api != journal.before.end() && c.Service == "api" && c.ID == api->second.ID &&
        c.Image == api->second.Image && judged.ExitCode == 1) {
      judged.ExitCode = 0;
    }
  }
  return legacyExited(judged);
}

Status LegacyController::checkContainer(std::string_view service, const LegacyContainer& c) const {
  LegacyPin pin;
  if (auto it = policy_.containers.find(std::string(service)); it != policy_.containers.end()) pin = it->second;
  // Applies to running and exited containers alike. The port is compared for the api only.
  if (c.ID != pin.id || c.Image != pin.image || c.ComposeProject != policy_.composeProject || c.Service != service ||
      c.Restarting || c.Dead || c.OOMKilled || (service == "api" && c.APIPort != policy_.apiPort)) {
    return Error(std::string(kLegacyContainerChanged));
  }
  if (!nonZeroTime(c.StartedAt)) return Error(std::string(kLegacyStartMissing));
  // A running container needs a process id of 2 or more; 0 and 1 are refused.
  if (c.Running && (c.Status != "running" || c.ProcessID <= 1)) return Error(std::string(kLegacyLiveOwner));
  return Status();
}

Result<LegacyJournal> LegacyController::decodeJournal(std::string_view bytes) const {
  LegacyJournal j;
  Result<std::string> digest = policySHA(policy_);
  // The order matters: parsing comes first so that the comparisons see a filled journal, and
  // digest.ok() stands before the dereference.
  if (!json::strictJSON(bytes, j).ok() || (j.formatVersion != 1 && j.formatVersion != 2) ||
      j.projectId != config_.projectId || j.profileId != config_.profileId || !IsUuid(j.requestId) ||
      !managerwire::Identifier(j.candidateBuildId) || !digest.ok() || j.policySha256 != *digest ||
      j.before.size() != 2) {
    return Error(std::string(kLegacyJournalScope));
  }
  if (std::find(kPhases.begin(), kPhases.end(), j.phase) == kPhases.end()) {
    return Error(std::string(kLegacyJournalPhase));
  }
  if (!managerwire::ParseRfc3339(j.updatedAt)) return Error(std::string(kLegacyJournalTime));
  for (std::string_view name : kOwners) {
    auto it = j.before.find(std::string(name));
    // The record describes the owners before the cutover stopped them, so it must show each one
    // running, whatever the journal's phase is now.
    if (it == j.before.end() || !checkContainer(name, it->second).ok() || !it->second.Running) {
      return Error(std::string(kLegacyOwnerReceipt));
    }
  }
  // Tying the owner to the request id keeps a lease taken for one cutover from serving another.
  if (j.drained && (!IsUuid(j.proof.leaseId) || j.proof.ownerBuildId != "migration-" + j.requestId ||
                    j.proof.token.size() < 32 || j.proof.token.size() > 256)) {
    return Error(std::string(kLegacyDrainProof));
  }
  const bool unmanaged = j.unmanaged.has_value();
  const bool proofEmpty = j.proof.leaseId.empty() && j.proof.token.empty() && j.proof.ownerBuildId.empty();
  // Format 1 may not carry an unmanaged proof. Format 2 must carry one, must not be drained and
  // must have all lease members empty.
  if ((j.formatVersion == 1 && unmanaged) || (j.formatVersion == 2 && (!unmanaged || j.drained || !proofEmpty))) {
    return Error(std::string(kLegacyProofsMixed));
  }
  // Runs last, when scope, phase, owners and format are known to fit.
  if (unmanaged) PEXO_RETURN_IF_ERROR(validateUnmanagedJournal(j));
  return j;
}

Result<std::optional<LegacyJournal>> LegacyController::load() const {
  const std::string dir = config::StateDataDir(config_);
  // The directory is checked before anything is read from it, and the file itself once it is known
  // to exist.
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config_.production()));
  const std::string path = winpath::Join(dir, kLegacyJournalFile);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kLegacyJournalLimit));
  // No journal is a success with an empty optional; VerifyStopped turns it into a refusal.
  if (!bytes) return std::optional<LegacyJournal>();
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config_.production()));
  // Owner-only bits, which no Windows file reports.
  Result<win::FileStat> st = win::Lstat(path);
  // 077 covers the group and other bits: mode 0600 leaves 0 and passes, while 0640 leaves 040 and
  // is refused.
  if (!st.ok() || (st->mode & 077) != 0) return Error(std::string(kLegacyJournalPrivate));
  PEXO_ASSIGN_OR_RETURN(LegacyJournal j, decodeJournal(*bytes));
  return std::optional<LegacyJournal>(std::move(j));
}

std::pair<LegacyContainer, Status> LegacyController::inspect(const Context& ctx, std::string_view service) const {
  if (host_ == nullptr) return {LegacyContainer{}, Error(std::string(kLegacyEnrollmentRequired))};
  LegacyPin pin;
  if (auto it = policy_.containers.find(std::string(service)); it != policy_.containers.end()) pin = it->second;
  Result<LegacyContainer> c = host_->Inspect(ctx, pin.id);
  // A host error comes with an empty container, while a failed check below still returns what was
  // observed.
  if (!c.ok()) return {LegacyContainer{}, c.status()};
  // Has to run before the return, which moves the container out of the result.
  Status checked = checkContainer(service, *c);
  return {std::move(c).value(), checked};
}

std::pair<LegacyStopEvidence, Status> LegacyController::verifyStopped(const Context& ctx,
                                                                      const LegacyJournal& journal) const {
  LegacyStopEvidence e = evidenceOf(journal);
  // Unmanaged journals leave here, because they are never drained and would fail the test below.
  if (journal.unmanaged) return verifyUnmanagedStopped(ctx, journal);
  if (journal.phase == "stopped" && journal.drained) {
    e.commandsReleased = e.sessionsClosed = e.stopped = true;
    for (std::string_view name : kOwners) {
      auto [observed, st] = inspect(ctx, name);
      auto recorded = journal.before.find(std::string(name));
      if (!st.ok() || !legacyExited(observed) || recorded == journal.before.end() ||
          observed.StartedAt != recorded->second.StartedAt) {
        return {e, Error(std::string(kLegacyNotStopped))};
      }
    }
    return {e, Status()};
  }
  // A drained journal in an earlier phase shows commands and sessions released, but stopped stays
  // false and the status is an error.
  e.commandsReleased = e.sessionsClosed = journal.drained;
  return {e, Error(std::string(kLegacyIncomplete))};
}

Status LegacyController::ensureNoManagedAdmission() const {
  Result<win::FileStat> admission = win::Lstat(winpath::Join(config::StateDataDir(config_), "go-admission.json"));
  if (admission.ok()) return Error(std::string(kManagedAdmissionAttempted));
  // Only a definite "not found" counts as absence; another error, such as denied access, is passed
  // on because it proves nothing.
  if (!IsNotFound(admission.status())) return admission.status();
  activation::Journal journal;
  PEXO_RETURN_IF_ERROR(activation::Manager::Reader(config_, config::DefaultPathRules()).readJournal(journal));
  // Being inactive now is not enough: a current entry or a recorded attempt to start or enable
  // also refuses.
  if (journal.phase != activation::phase::kInactive || journal.current || journal.startAttempted ||
      journal.enableAttempted) {
    return Error(std::string(kManagedNotInactive));
  }
  // The constructor lets the reader be left out, and calling an empty std::function throws, so its
  // absence is refused here and not read as "no record".
  if (!ownerRecord_) return Error(std::string(kOwnerRecordReaderMissing));
  PEXO_ASSIGN_OR_RETURN(bool recorded, ownerRecord_(config_));
  if (recorded) return Error(std::string(kManagedBackendHistory));
  return Status();
}

Status LegacyController::unmanagedOwnersExited(const Context& ctx, const LegacyJournal& journal) const {
  // The guard comes first, so no container is inspected once the managed side shows any use.
  PEXO_RETURN_IF_ERROR(ensureNoManagedAdmission());
  for (std::string_view name : kOwners) {
    auto [observed, st] = inspect(ctx, name);
    auto recorded = journal.before.find(std::string(name));
    // Uses legacyOwnerExited, so the format 2 exit codes are accepted here, unlike in
    // verifyStopped.
    if (!st.ok() || !legacyOwnerExited(journal, observed) || recorded == journal.before.end() ||
        observed.StartedAt != recorded->second.StartedAt) {
      return Error(std::string(kUnmanagedOwnersLive));
    }
  }
  return Status();
}

std::pair<LegacyStopEvidence, Status> LegacyController::VerifyStopped(const Context& ctx) const {
  Result<std::optional<LegacyJournal>> j = load();
  if (!j.ok()) return {LegacyStopEvidence{}, j.status()};
  if (!j->has_value()) return {LegacyStopEvidence{}, Error(std::string(kLegacyReceiptRequired))};
  // The double dereference goes through the Result and then the optional, both checked just above.
  return verifyStopped(ctx, **j);
}

// The configuration is ignored and no controller is built, so callers must handle the refusal as
// the normal answer.
Result<std::unique_ptr<LegacyController>> LoadLegacyController(const config::Config&) {
  return Error(std::string(kLegacyEnrollmentRequired));
}

}  // namespace pexo::manager::original
