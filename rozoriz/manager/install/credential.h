// The Rozoriz's encrypted credential store ("config.json" and "machine.key"
// in the data directory of the Rozoriz data root): the checkpoint that makes
// the pair exact before a first owner, and the state-controller layer that
// writes an install's credentials inside Prepare.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/managerwire/presentation.h"
#include "core/platform/configstore.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::install {

inline constexpr std::string_view kCredentialConfigName = "config.json";
inline constexpr std::string_view kCredentialKeyName = "machine.key";
inline constexpr uint64_t kCredentialFileLimit = 16777216;

inline constexpr std::string_view kCredentialControllerRequired = "transactional Rozoriz credential controller required";
inline constexpr std::string_view kBackendAccountRequired = "registered virtual backend service account required";
inline constexpr std::string_view kCheckpointNotExact =
    "fresh Rozoriz credential checkpoint is not an exact private config/key pair";
inline constexpr std::string_view kCheckpointPartial =
    "partial Rozoriz credential checkpoint; no automatic key/config replacement";
inline constexpr std::string_view kCheckpointAuthentication =
    "fresh Rozoriz credential store authentication failed; no reset";
inline constexpr std::string_view kCredentialsRequired = "existing private Rozoriz credentials/key required";
inline constexpr std::string_view kCredentialStoreAuthentication = "Rozoriz credential store could not be authenticated";
inline constexpr std::string_view kCredentialTypeDiffers = "credential reference/type differs from signed package";
inline constexpr std::string_view kInvalidCredentialCA = "invalid MySQL CA certificate";
inline constexpr std::string_view kCredentialNotProvisioned = "signed package credential is not provisioned";
inline constexpr std::string_view kCredentialCAUnsupported =
    "compiled backend does not support verified MySQL CA/TLS; compile with Rozoriz 0.8.1 or newer";

// <rozorizDataRoot>\data and the two files of the pair.
std::string RozorizCredentialDir(const config::Config& config);
std::string RozorizCredentialConfigPath(const config::Config& config);
std::string RozorizCredentialKeyPath(const config::Config& config);

// The account that must own the pair: the backend's virtual service account
// in production, the running process's account in development.
Result<win::Sid> rozorizCredentialAccount(const config::Config& config);

// One file of the pair belongs to the Rozoriz: opened without following a
// link, a regular single-link file owned by SYSTEM or the expected account
// and, in production, granting only those two.
Status checkRozorizCredentialFile(std::string_view path, const config::Config& config);

// Production only: with the owner lock of `state`, the pair is absent (then
// created) or present, exact and authentic; never repaired. Then both files
// are given to the backend account.
Status prepareFreshRozorizStore(const config::Config& config, services::TransactionalState& state);

// Whether the release's "rozoriz" artifact declares version 0.8.1 or newer.
bool backendSupportsCredentialCA(const format::Manifest& manifest);

// The credentials layer: writes the request's credentials into the Rozoriz
// store inside Prepare, under state-operation.lock and the owner lock.
class CredentialState : public services::StateController {
 public:
  CredentialState(std::shared_ptr<services::TransactionalState> state,
                  std::vector<managerwire::RozorizCredential> incoming);

  // Whether writing the incoming credentials would change the store.
  Result<bool> plan(const format::Release& candidate);
  // The store after its file checks.
  Result<std::unique_ptr<win::configstore::Store>> store();

  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const manager::services::Snapshot& snapshot) override;
  Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override;
  Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) override;

  std::shared_ptr<services::TransactionalState> transactionalState() override { return state_; }

 private:
  std::shared_ptr<services::TransactionalState> state_;
  std::vector<managerwire::RozorizCredential> incoming_;
};

// The credentials layer over the Manager's own state controller, which must
// be the plain transactional one, with its plan for `candidate`.
struct CredentialPlan {
  std::shared_ptr<CredentialState> state;
  bool changed = false;
};
Result<CredentialPlan> planCredentials(const std::shared_ptr<services::StateController>& managerState,
                                       const format::Release& candidate,
                                       std::vector<managerwire::RozorizCredential> incoming);

// The plain transactional controller of `state` (see
// StateController::transactionalState); null for a null `state`.
std::shared_ptr<services::TransactionalState> transactionalStateOf(
    const std::shared_ptr<services::StateController>& state);

}  // namespace pexo::manager::install
