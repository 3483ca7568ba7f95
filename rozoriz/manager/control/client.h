// The client of the control pipe and the lock of direct offline work.
//
//   auto answer = remoteControl(ctx, 0, config, request);
//   if (!answer.ok() && IsNotFound(answer.status())) { /* no daemon listens */ }
#pragma once

#include <cstdint>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::control {

inline constexpr std::string_view kInvalidRequest = "invalid Manager control request";
inline constexpr std::string_view kChannelUnavailable =
    "Canale del Manager non disponibile; nessun controllo diretto sostitutivo";
inline constexpr std::string_view kChannelBusy =
    "Manager attivo ma canale non disponibile; nessun controllo diretto sostitutivo";
inline constexpr std::string_view kAnswerUnconfirmed = "Risposta Manager non confermata; non ripetere automaticamente";
// The Manager closed the connection without an answer: it refused the client
// or the request, or ended in the middle of it.
inline constexpr std::string_view kClosedWithoutAnswerCode = "rozoriz_control_closed_without_answer";
inline constexpr std::string_view kClosedWithoutAnswer =
    "Il Manager ha chiuso il canale di controllo senza risposta; esito non confermato, non ripetere automaticamente";

// The limit of one exchange when the caller's context allows longer.
inline constexpr std::chrono::seconds kControlExchangeLimit{600};

// Sends one request to the enrollment's daemon and returns its decoded
// answer; the answer's own `error` is the caller's to judge. `expected` > 0
// accepts only that server process. No pipe: the channel's coded error,
// whose causes hold the platform's not-exist error. The connection closed
// before any answer: kClosedWithoutAnswerCode; an answer that does not
// decode: the decode error.
Result<ControlResponse> remoteControl(const Context& ctx, int64_t expected, const manager::config::Config& config,
                                      const ControlRequest& request);
// The same bound to one exact Manager process (pid > 0).
Result<ControlResponse> RemoteControlFromProcess(const Context& ctx, int64_t pid, const manager::config::Config& config,
                                                 const ControlRequest& request);

// "<stateRoot>\data\manager-owner.lock"
std::string ManagerOwnerLockPath(const manager::config::Config& config);
// The Manager owner lock for work without the daemon; held until destroyed.
Result<manager::services::HeldPtr> DirectControlLock(const manager::config::Config& config);

}  // namespace pexo::control
