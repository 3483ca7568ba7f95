// The `stage` and `install` control commands: staging from the inbox under
// the activation lock, then, for install, the journalled activation of the
// staged release with the state-controller layers the request needs
// (frame-origin policy, project replacement, Rozoriz credentials).
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/request.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::install {

inline constexpr std::string_view kReplacementStaleCode = "rozoriz_project_replacement_stale";
inline constexpr std::string_view kReplacementStaleMessage =
    "La conferma non corrisponde piu al progetto installato. Nessuna sostituzione eseguita.";
inline constexpr std::string_view kRecoveryFirstMessage =
    "Recuperare prima l'operazione Rozoriz interrotta; progetto invariato.";

// Validates the envelope, takes the activation lock, requires the deployed
// project's scope and stages the package.
Result<format::Release> StageProjectInbox(const activation::Manager& manager, const Context& ctx,
                                          std::string_view projectId, std::string_view profileId,
                                          const managerwire::ManagerInstall& payload);

// Staging shared by stage and install; the caller holds the activation lock.
Result<format::Release> stageInboxFor(const activation::Manager& manager, const Context& ctx,
                                      std::string_view projectId, std::string_view profileId,
                                      const managerwire::ManagerInstall& payload);

// Stages the package and activates it on a copy of `manager` whose state
// controller carries the layers the request needs; `manager` itself is
// never changed. The journal is the activation's.
activation::JournalOutcome InstallProject(const activation::Manager& manager, const Context& ctx,
                                          std::string_view projectId, std::string_view profileId,
                                          const managerwire::ManagerInstall& payload);

}  // namespace pexo::manager::install
