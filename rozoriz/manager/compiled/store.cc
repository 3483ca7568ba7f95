/*
 * Presents the journal phase, the recovery of an interrupted switch and the start environment
 * through the store interface that other services use. A store keeps the parts of a Manager and
 * builds a Manager from them only when a recovery is asked for.
 */
#include "rozoriz/manager/compiled/store.h"

#include "rozoriz/manager/compiled/current.h"
#include "rozoriz/manager/compiled/switch.h"

namespace pexo::manager::compiled {
namespace {

class Store final : public services::PresentationStore {
 public:
  explicit Store(activation::ManagerParts parts) : parts_(std::move(parts)) {
    // The Manager made here settles; it never asks a store itself.
    parts_.presentation = services::UnavailablePresentationStore(parts_.rules);
  }

  // No journal gives an empty optional, which is a normal answer; an unreadable one is an error.
  Result<std::optional<std::string>> phase(const config::Config& config) const override {
    PEXO_ASSIGN_OR_RETURN(std::optional<PresentationJournal> j, readPresentationJournal(config, *parts_.rules));
    if (!j) return std::optional<std::string>();
    return std::optional<std::string>(j->phase);
  }

  Status reconcile(const Context& ctx, const config::Config& config) const override {
    if (!parts_.services) {
      // A store without a backend supervisor can only refuse.
      PEXO_ASSIGN_OR_RETURN(std::optional<std::string> p, phase(config));
      if (!services::InterruptedPresentation(p)) return Status();
      return OperationError(std::string(code::kRecoveryRequired), "Canale di recupero presentazione non disponibile");
    }
    // The parts are copied for each call, so the caller's config takes effect without changing the
    // store, which is shared as const.
    activation::ManagerParts parts = parts_;
    parts.config = config;
    return reconcilePresentation(ctx, activation::Manager(std::move(parts)));
  }

  Result<std::vector<std::string>> startEnvironment(const Context&, const config::Config& config,
                                                    const format::Release& release) const override {
    return compiledStartEnvironment(config, *parts_.rules, release);
  }

 private:
  activation::ManagerParts parts_;
};

}  // namespace

std::shared_ptr<const services::PresentationStore> NewPresentationStore(activation::ManagerParts parts) {
  return std::make_shared<Store>(std::move(parts));
}

}  // namespace pexo::manager::compiled
