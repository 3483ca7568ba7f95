/*
 * Builds a Manager with its default wiring. New checks its arguments, prepares the directory
 * layout and fills in the clock, the file writer and the table of neighbour functions through
 * which the Manager reaches releases, locks and the presentation journal. That journal is only
 * read here: its phase decides whether a release change is refused until a presentation update has
 * been recovered.
 */
#include "rozoriz/manager/install/manager_defaults.h"

#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/replacement.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager {
namespace {

// 2 MiB, or 2097152 bytes, is the read limit for the presentation journal.
constexpr uint64_t kPresentationJournalLimit = 2 * 1024 * 1024;

// Owns the open lock file. Closing it ends the lock, so the lock lasts as long as the holder
// object.
class HeldFile final : public Held {
 public:
  explicit HeldFile(win::File f) : file_(std::move(f)) {}
  ~HeldFile() override {
    if (file_.valid()) (void)file_.Close();
  }

 private:
  win::File file_;
};

// The shared lock file, held for the Manager's operation.
Result<HeldPtr> createLockFile(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(win::File f, lockfile::CreateLockFile(path));
  return HeldPtr(std::make_unique<HeldFile>(std::move(f)));
}

// The members of the presentation journal that activation reads.
struct PresentationJournalHead {
  // Starts at 0, so a journal without a version cannot pass the check for version 1. Unknown
  // members are ignored, and the journal may carry more than these two.
  int64_t formatVersion = 0;
  std::string phase;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &PresentationJournalHead::formatVersion),
                   json::Field("phase", &PresentationJournalHead::phase))
          .IgnoreUnknown();
};

// Returns the recorded phase, or no value when the journal file does not exist, which counts as no
// update in progress. Other read failures are errors, and so is a journal that does not parse, has
// a version other than 1 or names a phase outside the list.
Result<std::optional<std::string>> readPresentationPhase(const Manager& m) {
  const std::string dir = StateDataDir(m.config);
  if (m.config.production()) PEXO_RETURN_IF_ERROR(m.neighbours.trustedPath(dir, true));
  Result<std::string> bytes = readBoundedFile(winpath::Join(dir, "presentation-journal.json"),
                                              kPresentationJournalLimit);
  if (!bytes.ok()) {
    if (IsNotFound(bytes.status())) return std::optional<std::string>();
    return bytes.status();
  }
  PresentationJournalHead head;
  if (!json::strictJSON(*bytes, head).ok() || head.formatVersion != 1) {
    return Error("presentation recovery journal invalid");
  }
  for (std::string_view p : {"preparing", "switching", "active", "rejected", "rolled_back", "recovery_required"}) {
    if (head.phase == p) return std::optional<std::string>(head.phase);
  }
  return Error("presentation recovery phase invalid");
}

// The other three known phases, active, rejected and rolled_back, count as finished and do not
// block a release change.
bool interruptedPresentation(const std::optional<std::string>& phase) {
  return phase && (*phase == "preparing" || *phase == "switching" || *phase == "recovery_required");
}

}  // namespace

ManagerNeighbours DefaultManagerNeighbours() {
  ManagerNeighbours n;
  n.validateRelease = [](const Context& ctx, std::string_view name, const Config& config) {
    return ValidateRelease(ctx, name, config);
  };
  n.checkReleaseRecovery = [](const Context&, const Config& config, const Release& release) -> Status {
    if (!config.production()) return Status();
    if (!release.manifest.rozoriz) return Status();
    for (const std::string& f : release.manifest.rozoriz->requiredManagerFeatures) {
      if (f == "recovery-bootstrap-v1") return OperationUnavailable("checkReleaseRecovery");
    }
    return Status();
  };
  n.presentationPhase = readPresentationPhase;
  // Repairs nothing: an interrupted phase comes back as an error, while a finished or absent one
  // returns success. The phase is read through m.neighbours, so a presentationPhase function set
  // on the Manager is used here too.
  n.reconcilePresentation = [](const Manager& m, const Context&) -> Status {
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> phase, m.neighbours.presentationPhase(m));
    if (!interruptedPresentation(phase)) return Status();
    return OperationError(std::string(code::kPresentationRecoveryRequired),
                          "Recuperare l'aggiornamento della presentazione prima di cambiare release");
  };
  n.canReuseCompiledState = [](const Release*, const Release&) { return false; };
  n.requirePreservedHistoryReader = [](const Manager&, const Context&, const Release&) { return Status(); };
  n.replacementController = [](const Manager& m, const manager::Snapshot& snapshot,
                               const Release& candidate) -> Result<std::shared_ptr<StateController>> {
    return replacementController(m, m.state, snapshot, candidate);
  };
  n.createLockFile = createLockFile;
  n.trustedPath = DefaultPathRules().trustedPath;
  return n;
}

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config) {
  return New(std::move(services), std::move(state), config, DefaultPathRules());
}

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config, const PathRules& rules) {
  // Checked first, so a missing controller fails before PrepareLayout runs.
  if (!services || !state) return Error("trusted service/state controllers required");
  PEXO_RETURN_IF_ERROR(PrepareLayout(config, rules));
  Manager m;
  m.config = config;
  m.services = std::move(services);
  m.state = std::move(state);
  m.now = [] { return std::chrono::system_clock::now(); };
  m.write = [](std::string_view path, std::string_view text, uint32_t mode) {
    return atomicWriteDurable(path, text, mode);
  };
  m.neighbours = DefaultManagerNeighbours();
  // Has to follow the line above, which puts the default rule in place; in the other order the
  // caller's rule would be lost.
  m.neighbours.trustedPath = rules.trustedPath;
  return m;
}

}  // namespace pexo::manager
