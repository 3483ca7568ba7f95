#include "rozoriz/manager/install/frame_policy.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/platform/winpath.h"
#include "core/webframes/origins.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/credential.h"

namespace pexo::manager {

namespace {

constexpr size_t kMaxSettingBytes = 8192;

const std::set<std::string, std::less<>>& allowedKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "PEXO_GO_AUTH_SECRET",       "PEXO_GO_SQLITE_FILE",         "PEXO_GO_DATABASE_URL",
      "PEXO_GO_ENABLE_HOST_CONTROL", "PEXO_GO_SYSTEM_ACTION_DIR", "PEXO_GO_NETWORK_CONTROL_DIR",
      std::string(kFrameOriginsKey)};
  return keys;
}

Result<std::vector<std::string>> sortedOrigins(const BackendEnvironment& env) {
  auto it = env.find(std::string(kFrameOriginsKey));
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

std::string BackendEnvironmentPath(const Config& config) {
  return winpath::Join(StateDataDir(config), kBackendEnvironmentFile);
}

Status validateBackendEnvironment(const BackendEnvironment& environment) {
  for (const auto& [key, value] : environment) {
    if (!allowedKeys().contains(key) || value.size() > kMaxSettingBytes ||
        value.find('\0') != std::string::npos) {
      return Error(std::string(kUnsupportedBackendSetting));
    }
  }
  // Present counts, even with an empty value.
  if (environment.contains("PEXO_GO_SQLITE_FILE") && environment.contains("PEXO_GO_DATABASE_URL")) {
    return Error(std::string(kOneDatabaseProvider));
  }
  // The provider is MySQL exactly when the URL holds a value; a key without
  // one would leave the backend and the Manager guessing.
  if (auto url = environment.find("PEXO_GO_DATABASE_URL"); url != environment.end() && url->second.empty()) {
    return Error(std::string(kEmptyDatabaseURL));
  }
  auto frames = environment.find(std::string(kFrameOriginsKey));
  if (frames != environment.end() && !webframes::Parse(frames->second).ok()) {
    return Error(std::string(kInvalidBackendFramePolicy));
  }
  return Status();
}

Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& privateEnvironment, const Config& config) {
  BackendEnvironment env = privateEnvironment;
  const std::string path = BackendEnvironmentPath(config);
  Result<std::string> bytes = readBoundedFile(path, kBackendEnvironmentLimit);
  if (bytes.ok()) {
    if (config.production()) PEXO_RETURN_IF_ERROR(checkTrustedPath(path, true));
    BackendEnvironment fromFile;
    PEXO_RETURN_IF_ERROR(json::strictJSON(*bytes, fromFile));
    env = std::move(fromFile);
  } else if (!IsNotFound(bytes.status())) {
    return bytes.status();
  }
  PEXO_RETURN_IF_ERROR(validateBackendEnvironment(env));
  PEXO_RETURN_IF_ERROR(bindHostControlEnvironment(env, config));
  return env;
}

Status bindHostControlEnvironment(BackendEnvironment& environment, const Config& config) {
  const std::string root = hostControlRoot(config);
  const std::array<std::pair<std::string_view, std::string>, 3> bound = {{
      {"PEXO_GO_ENABLE_HOST_CONTROL", "1"},
      {"PEXO_GO_SYSTEM_ACTION_DIR", winpath::Join({root, "system", "requests"})},
      {"PEXO_GO_NETWORK_CONTROL_DIR", winpath::Join(root, "network")},
  }};
  for (const auto& [key, value] : bound) {
    auto it = environment.find(std::string(key));
    const bool set = it != environment.end() && !it->second.empty();
    if (!config.hostControl) {
      if (set) return Error(std::string(kHostControlNotEnrolled));
      continue;
    }
    if (set && it->second != value) return Error(std::string(kHostControlPathsDiffer));
    environment[std::string(key)] = value;
  }
  return Status::Ok();
}

Result<FramePolicyPlan> planFramePolicy(const Manager& manager,
                                        const std::optional<managerwire::FramePolicy>& policy) {
  if (!policy.has_value()) return FramePolicyPlan{};
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> requested, managerwire::CanonicalOrigins(policy));
  auto state = transactionalStateOf(manager.state());
  if (!state) return Error(std::string(kFramePolicyControllerRequired));
  PEXO_ASSIGN_OR_RETURN(BackendEnvironment env, loadBackendEnvironment(state->privateEnvironment(), state->enrollment()));
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> effective, sortedOrigins(env));
  FramePolicyPlan plan;
  plan.state = std::move(state);
  plan.changed = requested != effective;
  plan.origins = std::move(requested);
  return plan;
}

FramePolicyState::FramePolicyState(std::shared_ptr<StateController> wrapped, FramePolicyPlan plan)
    : wrapped_(std::move(wrapped)), plan_(std::move(plan)) {}

bool FramePolicyState::ReplacesProject() const { return wrapped_->ReplacesProject(); }

Status FramePolicyState::ValidateChange(const Context& ctx, const Release* current, const Release& candidate) {
  return wrapped_->ValidateChange(ctx, current, candidate);
}

Result<bool> FramePolicyState::Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                       const manager::Snapshot& snapshot) {
  Result<bool> inner = wrapped_->Prepare(ctx, current, candidate, snapshot);
  if (!inner.ok() || !plan_.state || !plan_.changed) return inner;
  const Config& config = plan_.state->enrollment();
  PEXO_ASSIGN_OR_RETURN(BackendEnvironment env, loadBackendEnvironment(plan_.state->privateEnvironment(), config));
  env[std::string(kFrameOriginsKey)] = joinOrigins(plan_.origins);
  PEXO_RETURN_IF_ERROR(validateBackendEnvironment(env));
  // A failed write leaves the activation to compensate: an error from
  // Prepare keeps the journal's state-may-have-changed flag set.
  PEXO_RETURN_IF_ERROR(atomicJSON(BackendEnvironmentPath(config), env, 0600));
  return true;
}

Result<manager::Snapshot> FramePolicyState::Snapshot(const Context& ctx, const Release* current) {
  return wrapped_->Snapshot(ctx, current);
}

Status FramePolicyState::Restore(const Context& ctx, const manager::Snapshot& snapshot) {
  return wrapped_->Restore(ctx, snapshot);
}

}  // namespace pexo::manager
