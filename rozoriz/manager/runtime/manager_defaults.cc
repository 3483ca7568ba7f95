#include "rozoriz/manager/runtime/manager_defaults.h"

#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/replacement.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/state/history_admission.h"

namespace pexo::manager {
namespace {

class Replacement final : public ProjectReplacement {
 public:
  Result<std::shared_ptr<StateController>> controller(const Manager& m, const manager::Snapshot& snapshot,
                                                      const Release& candidate) const override {
    return replacementController(m, m.state(), snapshot, candidate);
  }
};

}  // namespace

ManagerParts DefaultManagerParts(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                                 const Config& config, std::shared_ptr<const PathRules> rules) {
  ManagerParts p;
  p.config = config;
  p.services = std::move(services);
  p.releases = ReleaseRootVerifier();
  p.recovery = UnavailableRecoveryService();
  p.presentation = UnavailablePresentationStore(rules);
  p.conversion = state::HistoryDataConversion(state);
  p.state = std::move(state);
  p.replacement = std::make_shared<Replacement>();
  p.rules = std::move(rules);
  p.clock = [] { return std::chrono::system_clock::now(); };
  p.write = [](std::string_view path, std::string_view text, uint32_t mode) {
    return atomicWriteDurable(path, text, mode);
  };
  return p;
}

Result<Manager> New(ManagerParts parts) {
  if (!parts.services || !parts.state) return Error("trusted service/state controllers required");
  if (!parts.rules) return Error("path rules required");
  PEXO_RETURN_IF_ERROR(PrepareLayout(parts.config, *parts.rules));
  return Manager(std::move(parts));
}

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config) {
  return New(DefaultManagerParts(std::move(services), std::move(state), config));
}

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config, std::shared_ptr<const PathRules> rules) {
  return New(DefaultManagerParts(std::move(services), std::move(state), config, std::move(rules)));
}

}  // namespace pexo::manager
