/*
 * Provides stand-by implementations of the recovery, presentation and data conversion services,
 * and the helpers shared by their real counterparts' callers. The recovery one refuses just the
 * releases that need the bootstrap, and the data conversion one accepts every release. The
 * presentation store can still read the journal and block a release change over an interrupted
 * switch, but it cannot supply a start environment. Its journal phase passes through
 * InterruptedPresentation, which decides what counts as unfinished.
 */
#include "rozoriz/manager/services/neighbours.h"

#include "core/json/json.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::services {
namespace {

// 2 MiB, that is 2,097,152 bytes, given to the file reader as its limit.
constexpr uint64_t kPresentationJournalLimit = 2 * 1024 * 1024;
constexpr std::string_view kPresentationRecoveryRequired = "presentation_recovery_required";

class NoRecoveryService final : public RecoveryService {
 public:
  Status checkReleaseRecovery(const Context&, const config::Config& config,
                              const format::Release& release) const override {
    // Releases outside production, or without a rozoriz section in the manifest, pass without a
    // look at their features.
    if (!config.production() || !release.manifest.rozoriz) return Status();
    for (const std::string& f : release.manifest.rozoriz->requiredManagerFeatures) {
      // One match is enough: a list with another feature first and this one second is refused on
      // the second pass. An empty list falls through to success.
      if (f == "recovery-bootstrap-v1") return OperationUnavailable("checkReleaseRecovery");
    }
    return Status();
  }
};

// The members of the presentation journal that release changes read.
struct PresentationJournalHead {
  // Zero is not an accepted version, so a head that was never filled cannot pass the check in
  // phase().
  int64_t formatVersion = 0;
  std::string phase;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &PresentationJournalHead::formatVersion),
                   json::Field("phase", &PresentationJournalHead::phase))
          .IgnoreUnknown();
};

class NoPresentationStore final : public PresentationStore {
 public:
  explicit NoPresentationStore(std::shared_ptr<const config::PathRules> rules) : rules_(std::move(rules)) {}

  Result<std::optional<std::string>> phase(const config::Config& config) const override {
    const std::string dir = config::StateDataDir(config);
    // In production the directory must pass the path rules before the journal in it is read.
    // rules_ is dereferenced only here, so it must not be null for a production configuration.
    if (config.production()) PEXO_RETURN_IF_ERROR(rules_->trustedPath(dir, true));
    PEXO_ASSIGN_OR_RETURN(
        std::optional<std::string> bytes,
        config::readOptionalFile(winpath::Join(dir, "presentation-journal.json"), kPresentationJournalLimit));
    // A missing journal is a success with no phase, which callers can tell apart from an
    // unreadable or invalid one.
    if (!bytes) return std::optional<std::string>();
    PresentationJournalHead head;
    if (!json::strictJSON(*bytes, head).ok() || head.formatVersion != 1) {
      return Error("presentation recovery journal invalid");
    }
    // Only these six phases are accepted. Any other text, including an empty one, is an error and
    // not "nothing to recover", so reconcile stops on it too.
    for (std::string_view p : {"preparing", "switching", "active", "rejected", "rolled_back", "recovery_required"}) {
      if (head.phase == p) return std::optional<std::string>(head.phase);
    }
    return Error("presentation recovery phase invalid");
  }

  Status reconcile(const Context&, const config::Config& config) const override {
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> p, phase(config));
    // "switching" leads to the error below, while "active" or no journal lets the release change
    // go on. A journal that could not be read has already returned its own error.
    if (!InterruptedPresentation(p)) return Status();
    return OperationError(std::string(kPresentationRecoveryRequired),
                          "Recuperare l'aggiornamento della presentazione prima di cambiare release");
  }

  Result<std::vector<std::string>> startEnvironment(const Context&, const config::Config&,
                                                    const format::Release&) const override {
    return OperationUnavailable("compiled presentation backend start");
  }

 private:
  std::shared_ptr<const config::PathRules> rules_;
};

class NoDataConversion final : public DataConversion {
 public:
  Status requirePreservedHistoryReader(const Context&, const config::Config&, const format::Release&) const override {
    return Status();
  }
};

}  // namespace

Result<format::Release> ReleaseVerifier::validateReleaseFor(const Context& ctx, std::string_view name,
                                                            std::string_view projectId, std::string_view profileId,
                                                            const config::Config& config) const {
  // Full validation comes first, so the identity is compared on a release that has passed it. A
  // difference in either the project or the profile is enough to refuse.
  PEXO_ASSIGN_OR_RETURN(format::Release r, validateRelease(ctx, name, config));
  if (r.manifest.projectId != projectId || r.manifest.profileId != profileId) {
    return Error("release identity differs from the expected project");
  }
  return r;
}

// True for a switch that was begun and not settled. "active", "rejected" and "rolled_back" are
// final and give false, as does an absent phase.
bool InterruptedPresentation(const std::optional<std::string>& phase) {
  return phase && (*phase == "preparing" || *phase == "switching" || *phase == "recovery_required");
}

std::shared_ptr<const RecoveryService> UnavailableRecoveryService() {
  return std::make_shared<NoRecoveryService>();
}

std::shared_ptr<const PresentationStore> UnavailablePresentationStore(std::shared_ptr<const config::PathRules> rules) {
  return std::make_shared<NoPresentationStore>(std::move(rules));
}

std::shared_ptr<const DataConversion> UnavailableDataConversion() { return std::make_shared<NoDataConversion>(); }

}  // namespace pexo::manager::services
