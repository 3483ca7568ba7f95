/*
 * Assembles the parts a Manager is made of and turns them into a Manager. The two overloads of New
 * that take services, state and config go through DefaultManagerParts and end in the overload that
 * takes finished parts. That one holds the null checks and prepares the layout, so a caller who
 * changes a part before calling it gets the same checks.
 */
#include "rozoriz/manager/runtime/manager_defaults.h"

#include "rozoriz/manager/compiled/store.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/replacement.h"
#include "rozoriz/manager/runtime/recovery.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/state/history_admission.h"

namespace pexo::manager::runtime {
namespace {

class Replacement final : public activation::ProjectReplacement {
 public:
  Result<std::shared_ptr<services::StateController>> controller(const activation::Manager& m,
                                                                const manager::services::Snapshot& snapshot,
                                                                const format::Release& candidate) const override {
    // The state controller comes from the Manager passed in, so this object keeps no state and one
    // instance can serve several calls.
    return install::replacementController(m, m.state(), snapshot, candidate);
  }
};

}  // namespace

activation::ManagerParts DefaultManagerParts(std::shared_ptr<services::Services> services,
                                             std::shared_ptr<services::StateController> state,
                                             const config::Config& config,
                                             std::shared_ptr<const config::PathRules> rules) {
  activation::ManagerParts p;
  p.config = config;
  p.services = std::move(services);
  p.state = std::move(state);
  p.releases = release::ReleaseRootVerifier();
  p.recovery = WindowsRecoveryAdmission();
  // This must run before rules is moved into p below. The store set here is a placeholder that
  // fills the field until the compiled store replaces it.
  p.presentation = services::UnavailablePresentationStore(rules);
  // Reads p.state because the state parameter was moved from above and is now null.
  p.conversion = state::HistoryDataConversion(p.state);
  p.replacement = std::make_shared<Replacement>();
  p.rules = std::move(rules);
  p.clock = [] { return std::chrono::system_clock::now(); };
  p.write = [](std::string_view path, std::string_view text, uint32_t mode) {
    return config::atomicWriteDurable(path, text, mode);
  };
  // Comes last because the compiled store is built from p itself: config, services, state, rules,
  // clock and write must already be set.
  p.presentation = compiled::NewPresentationStore(p);
  return p;
}

Result<activation::Manager> New(activation::ManagerParts parts) {
  if (!parts.services || !parts.state) return Error("trusted service/state controllers required");
  // PrepareLayout dereferences the rules, so this check has to come first. If the layout fails,
  // its error is returned and no Manager is built.
  if (!parts.rules) return Error("path rules required");
  PEXO_RETURN_IF_ERROR(config::PrepareLayout(parts.config, *parts.rules));
  return activation::Manager(std::move(parts));
}

Result<activation::Manager> New(std::shared_ptr<services::Services> services,
                                std::shared_ptr<services::StateController> state, const config::Config& config) {
  // Leaves out the rules, so the default argument of DefaultManagerParts supplies
  // config::DefaultPathRules().
  return New(DefaultManagerParts(std::move(services), std::move(state), config));
}

Result<activation::Manager> New(std::shared_ptr<services::Services> services,
                                std::shared_ptr<services::StateController> state, const config::Config& config,
                                std::shared_ptr<const config::PathRules> rules) {
  return New(DefaultManagerParts(std::move(services), std::move(state), config, std::move(rules)));
}

}  // namespace pexo::manager::runtime
