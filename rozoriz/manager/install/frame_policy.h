// The frame-origin policy step: plans whether an install's frame policy
// differs from the one the backend would start with, and writes the new list
// into "backend-environment.json" inside Prepare. Also the backend
// environment reader and its rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/managerwire/deployment.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/install/sql_seam.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {

inline constexpr std::string_view kBackendEnvironmentFile = "backend-environment.json";
inline constexpr uint64_t kBackendEnvironmentLimit = 65536;
inline constexpr std::string_view kFrameOriginsKey = "FRAME_ALLOWED_ORIGINS";
inline constexpr std::string_view kFramePolicyControllerRequired =
    "transactional Rozoriz frame policy controller required";
inline constexpr std::string_view kUnsupportedBackendSetting = "unsupported backend environment setting";
inline constexpr std::string_view kOneDatabaseProvider = "one backend database provider required";
inline constexpr std::string_view kEmptyDatabaseURL =
    "empty PEXO_GO_DATABASE_URL refused: remove the key for SQLite or name the MySQL database";
inline constexpr std::string_view kInvalidBackendFramePolicy = "invalid backend frame origin policy";
inline constexpr std::string_view kHostControlNotEnrolled = "host control requires explicit Manager enrollment";
inline constexpr std::string_view kHostControlPathsDiffer = "host control paths differ from the Manager enrollment";

// <stateRoot>\data\backend-environment.json
std::string BackendEnvironmentPath(const Config& config);

// Allowed keys, values of at most 8192 bytes without NUL, at most one
// database provider, no empty database URL, a parsable frame-origin list.
Status validateBackendEnvironment(const BackendEnvironment& environment);

// With host control enrolled: the three host-control keys take the
// enrollment's values (an existing different non-empty value is refused);
// without it, any non-empty value of them is refused.
Status bindHostControlEnvironment(BackendEnvironment& environment, const Config& config);

// The private settings' environment, replaced as a whole by the backend
// environment file when it exists; then validated and bound to host control.
Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& privateEnvironment, const Config& config);

struct FramePolicyPlan {
  std::shared_ptr<TransactionalState> state;  // null for an empty plan
  std::vector<std::string> origins;           // canonical, sorted
  bool changed = false;
};

// Without a policy: the empty plan. Otherwise the canonical origins compared
// with the effective environment of the Manager's plain state controller.
Result<FramePolicyPlan> planFramePolicy(const Manager& manager, const std::optional<managerwire::FramePolicy>& policy);

// The outermost layer: after the wrapped Prepare, writes the plan's origins
// into the backend environment file.
class FramePolicyState : public StateController {
 public:
  FramePolicyState(std::shared_ptr<StateController> wrapped, FramePolicyPlan plan);

  const FramePolicyPlan& plan() const { return plan_; }
  // True when the wrapped controller replaces the project.
  bool ReplacesProject() const override;

  Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const Release* current, const Release& candidate,
                       const manager::Snapshot& snapshot) override;
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override;
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override;

 private:
  std::shared_ptr<StateController> wrapped_;
  FramePolicyPlan plan_;
};

}  // namespace pexo::manager
