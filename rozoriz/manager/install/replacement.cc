/*
 * Decides what happens to the stored data when a release is activated, by wrapping another state
 * controller. replacementController picks one of three modes: keep the data, restore a snapshot,
 * or set up a new project from the catalog in the build report. replacementLayer does this for an
 * install, validates the change and then admits the new identity. Snapshot and Restore pass
 * straight to the wrapped controller, while Prepare does the work of the mode.
 */
#include "rozoriz/manager/install/replacement.h"

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/release/admission.h"

namespace pexo::manager::install {

// Leaves sql_, restore_ and catalog_ unset, since no method reads them in this mode.
std::shared_ptr<ReplacementState> ReplacementState::KeepData(std::shared_ptr<services::StateController> wrapped) {
  return std::shared_ptr<ReplacementState>(new ReplacementState(Mode::kKeepData, std::move(wrapped)));
}

std::shared_ptr<ReplacementState> ReplacementState::RestoreSnapshot(std::shared_ptr<services::StateController> wrapped,
                                                                    std::shared_ptr<services::TransactionalState> sql,
                                                                    manager::services::Snapshot restore) {
  std::shared_ptr<ReplacementState> s(new ReplacementState(Mode::kRestore, std::move(wrapped)));
  s->sql_ = std::move(sql);
  s->restore_ = std::move(restore);
  return s;
}

std::shared_ptr<ReplacementState> ReplacementState::NewProject(std::shared_ptr<services::StateController> wrapped,
                                                               std::shared_ptr<services::TransactionalState> sql,
                                                               runtimecatalog::Catalog catalog) {
  std::shared_ptr<ReplacementState> s(new ReplacementState(Mode::kNewProject, std::move(wrapped)));
  s->sql_ = std::move(sql);
  s->catalog_ = std::move(catalog);
  return s;
}

// The wrapped controller has the first say. For a new project the database must also already hold
// the enrolled profile. A lookup that fails is refused like a missing profile, but its error is
// kept as the cause.
Status ReplacementState::ValidateChange(const Context& ctx, const format::Release* current,
                                        const format::Release& candidate) {
  PEXO_RETURN_IF_ERROR(wrapped_->ValidateChange(ctx, current, candidate));
  if (mode_ != Mode::kNewProject) return Status();
  const config::Config& config = sql_->enrollment();
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(sql_->privateEnvironment(), config));
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<services::StateDatabase> db, sql_->openStateDatabase(ctx, env));
  Result<bool> found = db->PanelProfileExists(ctx, config.profileId);
  (void)db->Close();
  if (found.ok() && *found) return Status();
  return OperationError(std::string(kAccessRequiredCode), std::string(kAccessRequiredMessage),
                        found.ok() ? Status() : found.status());
}

Result<bool> ReplacementState::Prepare(const Context& ctx, const format::Release* current,
                                       const format::Release& candidate, const manager::services::Snapshot& snapshot) {
  switch (mode_) {
    case Mode::kKeepData:
      return wrapped_->Prepare(ctx, current, candidate, snapshot);
    case Mode::kRestore: {
      // Restores the snapshot chosen when the object was built, not the one passed in, and does
      // not call the wrapped Prepare.
      PEXO_RETURN_IF_ERROR(wrapped_->Restore(ctx, *restore_));
      return true;
    }
    case Mode::kNewProject: {
      // The wrapped layer goes first; with a credential layer inside, its locks are released
      // before prepareNewProject takes the same two. Its true or false is not passed on, because a
      // new project that succeeds is reported as true.
      Result<bool> inner = wrapped_->Prepare(ctx, current, candidate, snapshot);
      if (!inner.ok()) return inner;
      return prepareNewProject(ctx);
    }
  }
  return Error("unknown project replacement mode");
}

Result<bool> ReplacementState::prepareNewProject(const Context& ctx) {
  // Every way out may have changed the state; an error keeps the journal's
  // flag set, so the activation restores the snapshot.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, sql_->operationLock());
  // The order is operation lock, then owner lock, and they are released in reverse. If the owner
  // lock is refused, the operation lock ends with its holder on return.
  Result<services::HeldPtr> owner = sql_->ownerLock();
  if (!owner.ok()) return owner.status();
  // The lambda gathers the outcome of the database work in one status, so both locks are released
  // at one place below whichever step failed.
  Status replaced = [&]() -> Status {
    PEXO_RETURN_IF_ERROR(sql_->stateRestoreComplete());
    const config::Config& config = sql_->enrollment();
    PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                          config::loadBackendEnvironment(sql_->privateEnvironment(), config));
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<services::StateDatabase> db, sql_->openStateDatabase(ctx, env));
    Status st = db->ReplaceRozorizProject(ctx, config.profileId, sql_->Now(), *catalog_);
    // Runs after a failed replacement as well. The replacement error wins, and a close error is
    // reported only when the replacement succeeded.
    Status closed = db->Close();
    return st.ok() ? closed : st;
  }();
  owner->reset();
  operation.reset();
  if (!replaced.ok()) return replaced;
  return true;
}

Result<manager::services::Snapshot> ReplacementState::Snapshot(const Context& ctx, const format::Release* current) {
  return wrapped_->Snapshot(ctx, current);
}

Status ReplacementState::Restore(const Context& ctx, const manager::services::Snapshot& snapshot) {
  return wrapped_->Restore(ctx, snapshot);
}

Result<std::shared_ptr<services::StateController>> replacementController(
    const activation::Manager& manager, std::shared_ptr<services::StateController> wrapped,
    const std::optional<manager::services::Snapshot>& restore, const format::Release& candidate) {
  PEXO_ASSIGN_OR_RETURN(managerwire::ProjectDeployment deployment, projectDeployment(manager));
  // Only the project id is compared. A request for the deployed project under another profile
  // needs a confirmation in InstallProject but keeps its data here.
  if (candidate.manifest.projectId == deployment.projectId)
    return std::shared_ptr<services::StateController>(ReplacementState::KeepData(std::move(wrapped)));
  // Asks the Manager's own controller, because wrapped may already be a credential layer.
  auto sql = transactionalStateOf(manager.state());
  if (!sql) return Error(std::string(kReplacementControllerRequired));
  // A given snapshot takes precedence, and the build report is then not read.
  if (restore.has_value()) {
    return std::shared_ptr<services::StateController>(
        ReplacementState::RestoreSnapshot(std::move(wrapped), std::move(sql), *restore));
  }
  const std::string path = winpath::Join({manager.config().releaseRoot, candidate.name, "build-report.json"});
  Result<std::string> bytes = config::readBoundedFile(path, kBuildReportReadLimit);
  format::BuildReport report;
  // The report has to be readable, parse, contain an initialization catalog and pass that
  // catalog's validation; failing any one of the four leads to the compiler error below.
  if (bytes.ok() && json::strictJSON(*bytes, report).ok() && report.initialization.has_value() &&
      report.initialization->Validate().ok()) {
    return std::shared_ptr<services::StateController>(
        ReplacementState::NewProject(std::move(wrapped), std::move(sql), std::move(*report.initialization)));
  }
  // The cause is the read failure; a report that read but did not qualify has none.
  return OperationError(std::string(kCompilerRequiredCode), std::string(kCompilerRequiredMessage),
                        bytes.ok() ? Status() : bytes.status());
}

Result<std::shared_ptr<services::StateController>> replacementLayer(const Context& ctx,
                                                                    const activation::Manager& manager,
                                                                    std::shared_ptr<services::StateController> state,
                                                                    const format::Release* current,
                                                                    const format::Release& candidate) {
  // No snapshot is passed, so a different project id leads either to the new-project mode or to an
  // error.
  PEXO_ASSIGN_OR_RETURN(std::shared_ptr<services::StateController> replacing,
                        replacementController(manager, std::move(state), std::nullopt, candidate));
  // Runs before the admission, so a project whose change is refused here is not admitted.
  PEXO_RETURN_IF_ERROR(replacing->ValidateChange(ctx, current, candidate));
  PEXO_RETURN_IF_ERROR(release::admitProjectIdentity(candidate.manifest.projectId, candidate.manifest.profileId,
                                                     manager.pathRules().trustedPathCheck(), manager.config()));
  return replacing;
}

}  // namespace pexo::manager::install
