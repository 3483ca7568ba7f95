// The project-replacement layer of the state controller: keeps the data for
// a new build of the deployed project, restores a snapshot when going back
// to a previous project, or replaces the project's content in the database
// while keeping users, device access and history.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/base/status.h"
#include "core/runtimecatalog/catalog.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::install {

inline constexpr std::string_view kReplacementControllerRequired =
    "transactional SQL archive controller required for project replacement";
inline constexpr std::string_view kCompilerRequiredCode = "rozoriz_project_replacement_compiler_required";
inline constexpr std::string_view kCompilerRequiredMessage =
    "Il nuovo pacchetto non contiene il catalogo necessario alla sostituzione. Ricompilare con un compilatore "
    "aggiornato.";
inline constexpr std::string_view kAccessRequiredCode = "rozoriz_project_replacement_access_required";
inline constexpr std::string_view kAccessRequiredMessage =
    "Associazione del pannello fisico non disponibile. Inizializzare gli accessi prima di sostituire il progetto; "
    "Rozoriz invariato.";
inline constexpr uint64_t kBuildReportReadLimit = 1048576;

class ReplacementState : public services::StateController {
 public:
  enum class Mode { kKeepData, kRestore, kNewProject };

  static std::shared_ptr<ReplacementState> KeepData(std::shared_ptr<services::StateController> wrapped);
  static std::shared_ptr<ReplacementState> RestoreSnapshot(std::shared_ptr<services::StateController> wrapped,
                                                           std::shared_ptr<services::TransactionalState> sql,
                                                           manager::services::Snapshot restore);
  static std::shared_ptr<ReplacementState> NewProject(std::shared_ptr<services::StateController> wrapped,
                                                      std::shared_ptr<services::TransactionalState> sql,
                                                      runtimecatalog::Catalog catalog);

  Mode mode() const { return mode_; }
  bool ReplacesProject() const override { return true; }

  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const manager::services::Snapshot& snapshot) override;
  Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override;
  Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) override;

 private:
  ReplacementState(Mode mode, std::shared_ptr<services::StateController> wrapped)
      : mode_(mode), wrapped_(std::move(wrapped)) {}
  Result<bool> prepareNewProject(const Context& ctx);

  Mode mode_;
  std::shared_ptr<services::StateController> wrapped_;
  std::shared_ptr<services::TransactionalState> sql_;
  std::optional<runtimecatalog::Catalog> catalog_;
  std::optional<manager::services::Snapshot> restore_;
};

// The controller to activate `candidate` with: keep-data for the deployed
// projectId, restore mode with a snapshot, else new-project mode with the
// catalog of the candidate's build report.
Result<std::shared_ptr<services::StateController>> replacementController(
    const activation::Manager& manager, std::shared_ptr<services::StateController> wrapped,
    const std::optional<manager::services::Snapshot>& restore, const format::Release& candidate);

// The replacement layer over `state` for another project's `candidate`: the
// controller, its change validation from `current`, and the candidate's
// identity admitted.
Result<std::shared_ptr<services::StateController>> replacementLayer(const Context& ctx,
                                                                    const activation::Manager& manager,
                                                                    std::shared_ptr<services::StateController> state,
                                                                    const format::Release* current,
                                                                    const format::Release& candidate);

}  // namespace pexo::manager::install
