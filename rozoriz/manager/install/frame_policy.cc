/*
 * Compares a requested frame-origin list with the one in the backend environment and, when they
 * differ, writes the new list during an install. planFramePolicy runs first and only reads;
 * FramePolicyState then carries the plan and forwards each call to the wrapped controller. Prepare
 * alone adds work, and only after the wrapped Prepare has succeeded.
 */
#include "rozoriz/manager/install/frame_policy.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/webframes/origins.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/credential.h"

namespace pexo::manager::install {

namespace {

// A missing key yields an empty list, the same as having no origins. Sorting makes a file holding
// "b a" equal to a request for "a b".
Result<std::vector<std::string>> sortedOrigins(const config::BackendEnvironment& env) {
  auto it = env.find(std::string(config::kFrameOriginsKey));
  if (it == env.end()) return std::vector<std::string>{};
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> origins, webframes::Parse(it->second));
  std::sort(origins.begin(), origins.end());
  return origins;
}

std::string joinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const std::string& o : origins) {
    if (!out.empty()) out += ' ';
    out += o;
  }
  return out;
}

}  // namespace

Result<FramePolicyPlan> planFramePolicy(const activation::Manager& manager,
                                        const std::optional<managerwire::FramePolicy>& policy) {
  if (!policy.has_value()) return FramePolicyPlan{};
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> requested, managerwire::CanonicalOrigins(policy));
  auto state = transactionalStateOf(manager.state());
  // Reached only when a policy was sent, so installs without one work with a controller that has
  // no transactional state.
  if (!state) return Error(std::string(kFramePolicyControllerRequired));
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(state->privateEnvironment(), state->enrollment()));
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> effective, sortedOrigins(env));
  FramePolicyPlan plan;
  plan.state = std::move(state);
  // The vectors are compared element by element, so both must be sorted. This comes before the
  // move below, which gives up the requested list.
  plan.changed = requested != effective;
  plan.origins = std::move(requested);
  return plan;
}

FramePolicyState::FramePolicyState(std::shared_ptr<services::StateController> wrapped, FramePolicyPlan plan)
    : wrapped_(std::move(wrapped)), plan_(std::move(plan)) {}

bool FramePolicyState::ReplacesProject() const { return wrapped_->ReplacesProject(); }

Status FramePolicyState::ValidateChange(const Context& ctx, const format::Release* current,
                                        const format::Release& candidate) {
  return wrapped_->ValidateChange(ctx, current, candidate);
}

Result<bool> FramePolicyState::Prepare(const Context& ctx, const format::Release* current,
                                       const format::Release& candidate, const manager::services::Snapshot& snapshot) {
  Result<bool> inner = wrapped_->Prepare(ctx, current, candidate, snapshot);
  // An inner failure, an empty plan or an unchanged list passes the inner answer through
  // untouched.
  if (!inner.ok() || !plan_.state || !plan_.changed) return inner;
  const config::Config& config = plan_.state->enrollment();
  // Loaded again instead of reusing what the plan saw, so edits the wrapped Prepare made to this
  // file are kept; only the origins entry is replaced.
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(plan_.state->privateEnvironment(), config));
  env[std::string(config::kFrameOriginsKey)] = joinOrigins(plan_.origins);
  // Validated before the write, so a rejected environment never reaches the file.
  PEXO_RETURN_IF_ERROR(config::validateBackendEnvironment(env));
  // A failed write leaves the activation to compensate: an error from
  // Prepare keeps the journal's state-may-have-changed flag set.
  PEXO_RETURN_IF_ERROR(config::atomicJSON(config::BackendEnvironmentPath(config), env, 0600));
  // The file has changed, so the answer is true even when the wrapped Prepare reported false.
  return true;
}

Result<manager::services::Snapshot> FramePolicyState::Snapshot(const Context& ctx, const format::Release* current) {
  return wrapped_->Snapshot(ctx, current);
}

Status FramePolicyState::Restore(const Context& ctx, const manager::services::Snapshot& snapshot) {
  return wrapped_->Restore(ctx, snapshot);
}

}  // namespace pexo::manager::install
