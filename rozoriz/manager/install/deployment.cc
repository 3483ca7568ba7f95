/*
 * Turns the activation journal into the deployment record that clients see and decides whether a
 * request may act on it. The record's revision is a hash over the enrollment and the whole
 * journal, so a change in either gives a new revision. The scope checks read the journal anew on
 * each call and compare ids with the resulting record, while the replacement check compares a
 * client's confirmation with a record the caller already holds.
 */
#include "rozoriz/manager/install/deployment.h"

#include "core/base/sha256.h"
#include "rozoriz/manager/release/admission.h"

namespace pexo::manager::install {

namespace {

// The record whose compact JSON the revision hashes.
struct RevisionRecord {
  release::ProjectIdentity Enrollment;
  activation::Journal journal;

  // These keys are part of the hashed text, so renaming one changes the revision of an otherwise
  // unchanged journal.
  static constexpr auto kJsonFields = json::Fields(json::Field("Enrollment", &RevisionRecord::Enrollment),
                                                   json::Field("Journal", &RevisionRecord::journal));
};

Status scopeDiffers() {
  return OperationError(std::string(activation::code::kProjectReplacementRequired), std::string(kScopeDiffersMessage));
}

}  // namespace

Result<std::string> deploymentRevision(const activation::Journal& journal, const config::Config& config) {
  RevisionRecord record{release::ProjectIdentity{config.projectId, config.profileId}, journal};
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(record));
  return Sha256Hex(text);
}

Result<managerwire::ProjectDeployment> deploymentFromJournal(const activation::Journal& journal,
                                                             const config::Config& config) {
  managerwire::ProjectDeployment d;
  d.feature = std::string(kProjectReplacementFeature);
  PEXO_ASSIGN_OR_RETURN(d.revision, deploymentRevision(journal, config));
  // Without a current release the ids come from the enrollment, and buildId and manifestSha256
  // keep their defaults.
  if (journal.current.has_value()) {
    d.projectId = journal.current->manifest.projectId;
    d.profileId = journal.current->manifest.profileId;
    d.buildId = journal.current->manifest.buildId;
    d.manifestSha256 = journal.current->manifestSha256;
  } else {
    d.projectId = config.projectId;
    d.profileId = config.profileId;
  }
  d.projectName = journal.projectName;
  d.state = journal.phase;
  return d;
}

Result<DeploymentAnswer> readProjectDeployment(const activation::Manager& manager) {
  activation::Journal journal;
  PEXO_RETURN_IF_ERROR(manager.readJournal(journal));
  PEXO_ASSIGN_OR_RETURN(managerwire::ProjectDeployment d, deploymentFromJournal(journal, manager.config()));
  // A record that fails validation is still returned next to its status; only a failed read or
  // encoding is an error here. projectDeployment turns the bad status into an error.
  Status validation = d.Validate();
  return DeploymentAnswer{std::move(d), std::move(validation)};
}

Result<managerwire::ProjectDeployment> projectDeployment(const activation::Manager& manager) {
  PEXO_ASSIGN_OR_RETURN(DeploymentAnswer answer, readProjectDeployment(manager));
  if (!answer.validation.ok()) return answer.validation;
  return std::move(answer.deployment);
}

Status requireProjectScope(const activation::Manager& manager, std::string_view projectId, std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(managerwire::ProjectDeployment d, projectDeployment(manager));
  if (d.projectId != projectId || d.profileId != profileId) return scopeDiffers();
  return Status();
}

Status requireControlScope(const activation::Manager& manager, std::string_view projectId, std::string_view profileId,
                           std::string_view command) {
  // With A installed and an unsettled candidate B, "recover" for B goes to the admission check,
  // while "recover" for A falls through to the ordinary scope check. Once the journal is settled,
  // B is refused like any other project.
  if (command == "recover") {
    activation::Journal journal;
    PEXO_RETURN_IF_ERROR(manager.readJournal(journal));
    if (!journal.Settled() && journal.candidate.has_value() &&
        journal.candidate->manifest.projectId == projectId && journal.candidate->manifest.profileId == profileId) {
      return release::projectAdmitted(projectId, profileId, manager.pathRules().trustedPathCheck(), manager.config());
    }
  }
  return requireProjectScope(manager, projectId, profileId);
}

Status requireReplacementConfirmation(const managerwire::ProjectDeployment& deployment,
                                      const std::optional<managerwire::ProjectReplacement>& confirmation) {
  // An absent confirmation and one that no longer matches give the same error, so the client has
  // to look at the state again either way.
  if (confirmation.has_value() && confirmation->Matches(deployment)) return Status();
  return OperationError(std::string(activation::code::kProjectReplacementRequired),
                        std::string(kInstallReplacementMessage));
}

}  // namespace pexo::manager::install
