// The deployed project as clients see it, derived from the activation
// journal, and the scope rules that keep requests on it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/managerwire/deployment.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::install {

inline constexpr std::string_view kProjectReplacementFeature = "project-replacement-v1";
inline constexpr std::string_view kScopeDiffersMessage =
    "Il dispositivo ospita un altro progetto. Per cambiarlo usare Sostituisci progetto e confermare il backup; "
    "nessuna modifica applicata.";
inline constexpr std::string_view kInstallReplacementMessage =
    "Il progetto installato e diverso o e cambiato dopo la conferma. Verificare lo stato e confermare Sostituisci "
    "progetto; nessuna modifica applicata.";

// SHA-256 (lower-case hex) of {"Enrollment":{projectId,profileId},"Journal":<journal>} in compact JSON.
Result<std::string> deploymentRevision(const activation::Journal& journal, const config::Config& config);

// The deployment record of a journal.
Result<managerwire::ProjectDeployment> deploymentFromJournal(const activation::Journal& journal,
                                                             const config::Config& config);

// Reads the journal and builds the record; the status is the record's own
// validation (the "project-status" answer).
struct DeploymentAnswer {
  managerwire::ProjectDeployment deployment;
  Status validation;
};
Result<DeploymentAnswer> readProjectDeployment(const activation::Manager& manager);
// The deployment, failing when it does not validate.
Result<managerwire::ProjectDeployment> projectDeployment(const activation::Manager& manager);

// Both ids must be the deployed project's.
Status requireProjectScope(const activation::Manager& manager, std::string_view projectId, std::string_view profileId);
// "recover" of an interrupted replacement runs in the candidate's scope once
// that identity is admitted; everything else needs the deployed project.
Status requireControlScope(const activation::Manager& manager, std::string_view projectId, std::string_view profileId,
                           std::string_view command);

// An install of another project needs a confirmation that matches the
// deployment; missing or stale: rozoriz_project_replacement_required.
Status requireReplacementConfirmation(const managerwire::ProjectDeployment& deployment,
                                      const std::optional<managerwire::ProjectReplacement>& confirmation);

}  // namespace pexo::manager::install
