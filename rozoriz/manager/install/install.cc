/*
 * Carries out the stage and install commands under the activation lock. Both go through one
 * staging helper; install then builds a chain of state controllers and hands the outermost to the
 * activation. The chain grows from the inside out: credentials, then project replacement, then
 * frame policy. Checks on the request and the journal come before staging, so a request they
 * refuse leaves the inbox unopened.
 */
#include "rozoriz/manager/install/install.h"

#include <memory>
#include <optional>
#include <utility>

#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/install/replacement.h"
#include "rozoriz/manager/release/staging.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::install {

Result<format::Release> stageInboxFor(const activation::Manager& m, const Context& ctx, std::string_view projectId,
                                      std::string_view profileId, const managerwire::ManagerInstall& payload) {
  return release::StageInboxPackage(ctx, m.config(), m.pathRules(), projectId, profileId, payload);
}

Result<format::Release> StageProjectInbox(const activation::Manager& m, const Context& ctx, std::string_view projectId,
                                          std::string_view profileId, const managerwire::ManagerInstall& payload) {
  // The envelope is checked before the lock is taken, so a bad payload is refused even while
  // another operation runs.
  PEXO_RETURN_IF_ERROR(release::validateInstallEnvelope(projectId, profileId, "stage", payload));
  PEXO_ASSIGN_OR_RETURN(activation::ActivationLock lock, m.locked());
  PEXO_RETURN_IF_ERROR(requireProjectScope(m, projectId, profileId));
  return stageInboxFor(m, ctx, projectId, profileId, payload);
}

activation::JournalOutcome InstallProject(const activation::Manager& m, const Context& ctx, std::string_view projectId,
                                          std::string_view profileId, const managerwire::ManagerInstall& payload) {
  Result<activation::ActivationLock> lock = m.locked();
  if (!lock.ok()) return {activation::Journal{}, lock.status()};

  activation::Journal journal;
  if (Status st = m.readJournal(journal); !st.ok()) return {journal, st};
  Result<managerwire::ProjectDeployment> deployment = deploymentFromJournal(journal, m.config());
  if (!deployment.ok()) return {journal, deployment.status()};
  if (Status st = deployment->Validate(); !st.ok()) return {journal, st};

  const bool sameProject = projectId == deployment->projectId && profileId == deployment->profileId;
  if (!sameProject) {
    if (Status st = requireReplacementConfirmation(*deployment, payload.replacement); !st.ok()) return {journal, st};
  } else if (payload.replacement) {
    // A confirmation sent for the deployed project counts as stale whatever it contains: with
    // demo-project installed, a request for demo-project must carry none.
    return {journal, OperationError(std::string(kReplacementStaleCode), std::string(kReplacementStaleMessage))};
  }
  // An unsettled journal marks an interrupted operation, which has to be recovered before another
  // package is staged.
  if (!journal.Settled()) {
    return {journal,
            OperationError(std::string(activation::code::kRecoveryRequired), std::string(kRecoveryFirstMessage))};
  }

  Result<format::Release> staged = stageInboxFor(m, ctx, projectId, profileId, payload);
  if (!staged.ok()) return {journal, staged.status()};

  std::shared_ptr<services::StateController> state = m.state();
  activation::ActivationCandidate candidate;
  candidate.projectName = payload.projectName;

  Result<FramePolicyPlan> frames = planFramePolicy(m, payload.framePolicy);
  if (!frames.ok()) return {journal, frames.status()};

  bool credentialsChanged = false;
  if (!staged->manifest.credentialRefs.empty() || !payload.credentials.empty()) {
    Result<CredentialPlan> credentials = planCredentials(m.state(), *staged, payload.credentials);
    if (!credentials.ok()) return {journal, credentials.status()};
    credentialsChanged = credentials->changed;
    state = credentials->state;
  }

  // Points into the local journal, so the journal must not be changed or moved while this is in
  // use.
  const format::Release* current = journal.current ? &*journal.current : nullptr;
  if (!sameProject) {
    // Wraps the state that already holds the credential plan, so credentials are prepared before
    // the new project's data.
    Result<std::shared_ptr<services::StateController>> replacing = replacementLayer(ctx, m, state, current, *staged);
    if (!replacing.ok()) return {journal, replacing.status()};
    state = *replacing;
  }

  bool backendStopped = false;
  // The backend is inspected only when the staged release is the one already active. Without boot
  // services it counts as not stopped.
  if (current && current->name == staged->name) {
    if (auto* boot = m.services()->bootServices()) {
      Result<services::BackendState> inspected = boot->Inspect(ctx, *current);
      if (!inspected.ok()) return {journal, inspected.status()};
      backendStopped = inspected->stopped;
    }
  }

  if (frames->changed) state = std::make_shared<FramePolicyState>(state, *frames);

  // Installing the active release again with none of these set leaves a running backend alone;
  // with a stopped one, force becomes true and it is started again.
  const bool force = credentialsChanged || backendStopped || frames->changed;
  return m.withState(state).activate(*lock, ctx, staged->name, "install", force, candidate);
}

}  // namespace pexo::manager::install
