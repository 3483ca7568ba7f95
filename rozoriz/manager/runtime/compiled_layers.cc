/*
 * Adapts the install functions for frame policy, credentials, deployment and project replacement
 * to the ActivationLayers interface, turning their plan types into the layer types an activation
 * works with. The two planning methods return a changed flag together with what is needed to apply
 * the change, while replaceProject takes a state controller and hands one back. The adapter has no
 * fields, so its input comes in through the arguments and one instance can serve many activations.
 */
#include "rozoriz/manager/runtime/compiled_layers.h"

#include <utility>

#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/install/replacement.h"

namespace pexo::manager::runtime {
namespace {

class InstallLayers final : public compiled::ActivationLayers {
 public:
  Result<compiled::FramePolicyLayer> planFramePolicy(
      const activation::Manager& m, const std::optional<managerwire::FramePolicy>& policy) const override {
    PEXO_ASSIGN_OR_RETURN(install::FramePolicyPlan plan, install::planFramePolicy(m, policy));
    compiled::FramePolicyLayer layer;
    layer.changed = plan.changed;
    // wrap stays unset for an unchanged policy, so a caller must test changed before calling it.
    // The flag is copied out above because the capture below moves plan away.
    if (plan.changed) {
      // The closure owns the plan, which outlives this method; each call passes it on again with
      // the state it is given.
      layer.wrap = [plan = std::move(plan)](compiled::StatePtr state) -> compiled::StatePtr {
        return std::make_shared<install::FramePolicyState>(std::move(state), plan);
      };
    }
    return layer;
  }

  Result<managerwire::ProjectDeployment> deployment(const activation::Manager& m,
                                                    const activation::Journal& journal) const override {
    return install::deploymentFromJournal(journal, m.config());
  }

  Result<compiled::CredentialLayer> planCredentials(
      const activation::Manager& m, const format::Release& candidate,
      const std::vector<managerwire::RozorizCredential>& credentials) const override {
    PEXO_ASSIGN_OR_RETURN(install::CredentialPlan plan, install::planCredentials(m.state(), candidate, credentials));
    return compiled::CredentialLayer{plan.changed, std::move(plan.state)};
  }

  Result<compiled::StatePtr> replaceProject(const Context& ctx, const activation::Manager& m, compiled::StatePtr state,
                                            const format::Release* current,
                                            const format::Release& candidate) const override {
    return install::replacementLayer(ctx, m, std::move(state), current, candidate);
  }
};

}  // namespace

std::shared_ptr<const compiled::ActivationLayers> CompiledActivationLayers() {
  return std::make_shared<InstallLayers>();
}

}  // namespace pexo::manager::runtime
