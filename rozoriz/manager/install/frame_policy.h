// The frame-origin policy step: plans whether an install's frame policy
// differs from the one the backend would start with, and writes the new list
// into "backend-environment.json" inside Prepare.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/managerwire/deployment.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::install {

inline constexpr std::string_view kFramePolicyControllerRequired =
    "transactional Rozoriz frame policy controller required";
struct FramePolicyPlan {
  std::shared_ptr<services::TransactionalState> state;  // null for an empty plan
  std::vector<std::string> origins;           // canonical, sorted
  bool changed = false;
};

// Without a policy: the empty plan. Otherwise the canonical origins compared
// with the effective environment of the Manager's plain state controller.
Result<FramePolicyPlan> planFramePolicy(const activation::Manager& manager,
                                        const std::optional<managerwire::FramePolicy>& policy);

// The outermost layer: after the wrapped Prepare, writes the plan's origins
// into the backend environment file.
class FramePolicyState : public services::StateController {
 public:
  FramePolicyState(std::shared_ptr<services::StateController> wrapped, FramePolicyPlan plan);

  const FramePolicyPlan& plan() const { return plan_; }
  // True when the wrapped controller replaces the project.
  bool ReplacesProject() const override;

  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const manager::services::Snapshot& snapshot) override;
  Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override;
  Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) override;

 private:
  std::shared_ptr<services::StateController> wrapped_;
  FramePolicyPlan plan_;
};

}  // namespace pexo::manager::install
