// The presentation-only switch inside the running backend, its detached
// rollback, and the settling of an interrupted switch at boot and in
// recovery. Everything here runs under the activation lock; each backend call
// goes through the supervisor's presentation control.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/services/presentation_services.h"

namespace pexo::manager::compiled {

namespace code {
inline constexpr std::string_view kRecoveryRequired = "presentation_recovery_required";
inline constexpr std::string_view kActivationFailed = "presentation_activation_failed";
inline constexpr std::string_view kBusy = "presentation_busy";
inline constexpr std::string_view kFullActivationRequired = "presentation_full_activation_required";
inline constexpr std::string_view kBackendUpgradeRequired = "presentation_backend_upgrade_required";
}  // namespace code

inline constexpr std::chrono::seconds kRollbackTimeout{30};

// Writers of the records (pointer 0444, journal and transfer 0600).
Status writePointer(const activation::Manager& m, const PresentationPointer& pointer);
Status writeJournal(const activation::Manager& m, const PresentationJournal& journal);
// Sets updatedAt from the Manager's clock first; the directory must exist.
Status writeTransfer(const activation::Manager& m, CompiledTransfer& transfer);

// Switches the running `backend` to the candidate's presentation. On
// success `transfer` is "active" with its receipt (the caller writes it).
// After a confirmed commit `transfer` stays "activating" whatever follows.
Status activatePresentationOnly(const Context& ctx, const activation::Manager& m, CompiledTransfer& transfer,
                                const format::Release& backend, const format::Release& candidate,
                                const presentation::Manifest& candidateGraph);

// Undoes the journal's switch on its own 30-second context; always an
// error: the switch was undone, or its outcome is not proven.
Status rollbackPresentation(const Context& ctx, const activation::Manager& m, services::PresentationServices& control,
                            PresentationJournal& journal, Status cause);

// Settles a journal left in "preparing", "switching" or
// "recovery_required"; nothing to do is success.
Status reconcilePresentation(const Context& ctx, const activation::Manager& m);

// Marks the journal's transfer rolled back, without its receipt.
Status settleRolledBackTransfer(const activation::Manager& m, const PresentationJournal& journal);

}  // namespace pexo::manager::compiled
