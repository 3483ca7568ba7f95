// The state-controller layers a compiled activation stacks on its Manager
// copy (frame origins, Rozoriz credentials, project replacement) and the
// deployment a replacement confirmation must match. The composition root
// serves them with the install commands' own layers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/deployment.h"
#include "core/managerwire/presentation.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::compiled {

using StatePtr = std::shared_ptr<services::StateController>;

struct FramePolicyLayer {
  // The origins differ from the ones the backend would start with.
  bool changed = false;
  // The controller whose Prepare also writes the origins; set when changed.
  std::function<StatePtr(StatePtr)> wrap;
};

struct CredentialLayer {
  // Writing the request's credentials changes the store.
  bool changed = false;
  // The credentials layer over the Manager's plain controller.
  StatePtr state;
};

class ActivationLayers {
 public:
  virtual ~ActivationLayers() = default;

  // No policy gives an unchanged plan.
  virtual Result<FramePolicyLayer> planFramePolicy(const activation::Manager& m,
                                                   const std::optional<managerwire::FramePolicy>& policy) const = 0;
  // The deployment clients see for `journal`.
  virtual Result<managerwire::ProjectDeployment> deployment(const activation::Manager& m,
                                                            const activation::Journal& journal) const = 0;
  // Refused unless the Manager's controller is the plain transactional one.
  virtual Result<CredentialLayer> planCredentials(
      const activation::Manager& m, const format::Release& candidate,
      const std::vector<managerwire::RozorizCredential>& credentials) const = 0;
  // The replacement controller over `state`, its change validation from
  // `current` and the candidate's identity admitted.
  virtual Result<StatePtr> replaceProject(const Context& ctx, const activation::Manager& m, StatePtr state,
                                          const format::Release* current, const format::Release& candidate) const = 0;
};

}  // namespace pexo::manager::compiled
