/*
 * Holds what the activation, rollback and recovery steps share: the activation lock, the journal
 * and launch pointer on disk, and the test that a backend has really stopped. The methods work
 * from parts_, so a Manager made by Reader or withState runs the same code with other parts behind
 * it. Records are encoded first and then handed to the write part, so an encoding error leaves the
 * file on disk as it was.
 */
#include "rozoriz/manager/activation/manager.h"

#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::activation {
namespace {

class HeldFile final : public services::Held {
 public:
  explicit HeldFile(win::File f) : file_(std::move(f)) {}
  ~HeldFile() override {
    // A destructor cannot return a status, so the result of the close is dropped.
    if (file_.valid()) (void)file_.Close();
  }

 private:
  win::File file_;
};

Status ReadOnly(std::string what) {
  return OperationError(std::string(code::kReadOnlyManager), "read-only Manager " + std::move(what));
}

class ReadOnlyReleases final : public services::ReleaseVerifier {
 public:
  Result<format::Release> validateRelease(const Context&, std::string_view, const config::Config&) const override {
    return ReadOnly("verifies no release");
  }
};

class ReadOnlyReplacement final : public ProjectReplacement {
 public:
  Result<std::shared_ptr<services::StateController>> controller(const Manager&, const manager::services::Snapshot&,
                                                                const format::Release&) const override {
    return ReadOnly("replaces no project");
  }
};

}  // namespace

Manager Manager::Reader(const config::Config& config, std::shared_ptr<const config::PathRules> rules) {
  // The services and state parts stay null here, so code that goes through services() or state()
  // must not run on such a Manager.
  ManagerParts p;
  p.config = config;
  p.rules = std::move(rules);
  p.clock = [] { return std::chrono::system_clock::now(); };
  p.write = [](std::string_view, std::string_view, uint32_t) -> Status {
    return Error("read-only Manager writes nothing");
  };
  // Uses p.rules because the rules parameter has already been moved from.
  p.presentation = services::UnavailablePresentationStore(p.rules);
  p.recovery = services::UnavailableRecoveryService();
  p.conversion = services::UnavailableDataConversion();
  p.releases = std::make_shared<ReadOnlyReleases>();
  p.replacement = std::make_shared<ReadOnlyReplacement>();
  return Manager(std::move(p));
}

Manager Manager::withState(std::shared_ptr<services::StateController> state) const {
  ManagerParts p = parts_;
  p.state = std::move(state);
  return Manager(std::move(p));
}

Status Manager::readJournal(Journal& out) const {
  // Cleared before anything can fail, so no field of an earlier journal survives in the caller's
  // object.
  out = Journal{};
  const config::Config& config = parts_.config;
  if (config.production()) PEXO_RETURN_IF_ERROR(trustedPath(config::StateDataDir(config), true));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        config::readOptionalFile(JournalPath(config), kJournalReadLimit));
  if (!bytes) {
    out.formatVersion = 1;
    // With this phase Rollback refuses, since it requires kActive.
    out.phase = std::string(phase::kInactive);
    return Status();
  }
  return decodeJournal(*bytes, out);
}

Status Manager::save(Journal& journal, std::string_view phaseWord) const {
  // The caller's journal is changed before the write, so after a failed save it already carries
  // the new phase while the file may not.
  journal.formatVersion = 1;
  journal.phase = std::string(phaseWord);
  journal.updatedAt = FormatJournalTime(now());
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(journal));
  return write(JournalPath(config()), text, 0600);
}

Status Manager::point(const format::Release* release, std::string_view operationId) const {
  const std::string path = LaunchPointerPath(config());
  if (release == nullptr) {
    Status st = win::DeleteFile(path);
    // A pointer that is already gone counts as removed, so clearing it twice succeeds.
    if (!st.ok() && !IsNotFound(st)) return st;
    return Status();
  }
  LaunchPointer p{1, release->name, release->manifest.buildId, release->manifestSha256, std::string(operationId)};
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(p));
  return write(path, text, 0644);
}

Result<ActivationLock> Manager::locked() const {
  Result<win::File> held = lockfile::CreateLockFile(winpath::Join(config::StateDataDir(config()), "activation.lock"));
  if (!held.ok()) {
    // Any failure to create the lock file gets this code; the underlying status is passed along to
    // tell the causes apart.
    return OperationError(std::string(code::kOperationActive), "Un'altra operazione Rozoriz e in corso",
                          held.status());
  }
  return ActivationLock(std::make_unique<HeldFile>(std::move(*held)));
}

bool Manager::stopConfirmed(const Result<services::StopEvidence>& evidence, const format::Release* expected) const {
  if (!evidence.ok()) return false;
  const services::StopEvidence& e = *evidence;
  if (!(e.commandsReleased && e.sessionsClosed && e.externalOwnersExited && e.backendStopped)) return false;
  // With a null expected the evidence must carry an empty release name; evidence that names
  // another release does not confirm the stop, even with all four flags set.
  return e.releaseName == (expected ? expected->name : std::string());
}

}  // namespace pexo::manager::activation
