// The selected release and the three operations that act on it outside an
// activation: Boot starts and admits it, Observe reports it, Stop fences and
// stops it with proof. Each takes the activation lock for its whole run and
// refuses to act on an interrupted release change.
#pragma once

#include <optional>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/answers.h"
#include "rozoriz/manager/activation/manager.h"

namespace pexo::daemon {

inline constexpr std::string_view kRecoveryRequiredMessage = "Operazione Rozoriz interrotta; recupero richiesto";

// The release the last committed activation left active, none when no release
// is selected, and the journal as read.
struct Selection {
  std::optional<manager::format::Release> release;
  manager::activation::Journal journal;
};
Result<Selection> selected(const manager::activation::Manager& m, const Context& ctx);

Result<manager::services::BootStatus> Boot(const manager::activation::Manager& m, const Context& ctx);
Result<manager::services::BootStatus> Observe(const manager::activation::Manager& m, const Context& ctx);
Result<manager::services::BootStatus> Stop(const manager::activation::Manager& m, const Context& ctx);

inline constexpr std::string_view kEndpointCapability = "rozoriz-api-endpoint-v1";
// Where the selected release's backend of this project listens: the
// supervisor's endpoint stamped with the request, the scope and the time of
// observation, checked by the endpoint record's own rules.
Result<managerwire::RozorizEndpoint> RozorizEndpoint(const manager::activation::Manager& m, const Context& ctx,
                                                     std::string_view projectId, std::string_view profileId,
                                                     std::string_view requestId);

// The state of a backend as published: stopped, then maintenance, then
// fenced, else active.
std::string ObservedState(const manager::services::BackendState& b);

}  // namespace pexo::daemon
