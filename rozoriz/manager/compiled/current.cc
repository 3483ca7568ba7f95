#include "rozoriz/manager/compiled/current.h"

#include "core/base/sha256.h"
#include "rozoriz/manager/release/compiled_release.h"

namespace pexo::manager::compiled {

Result<CurrentPresentation> currentPresentation(const Context&, const activation::Manager& m) {
  const config::Config& config = m.config();
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationJournal> switching, readPresentationJournal(config, m.pathRules()));
  if (switching && Unfinished(switching->phase)) {
    return OperationError("presentation_recovery_required",
                          "Aggiornamento presentazione interrotto: verificare e recuperare prima di riprovare");
  }
  activation::Journal journal;
  PEXO_RETURN_IF_ERROR(m.readJournal(journal));
  if (!journal.Settled()) {
    return OperationError(std::string(activation::code::kRecoveryRequired), "Recuperare il Rozoriz prima di pubblicare");
  }
  if (!journal.current) return CurrentPresentation{};
  const format::Release& current = *journal.current;
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> pointer, readPresentationPointer(config, m.pathRules()));
  if (pointer && pointer->backendReleaseName == current.name) {
    PEXO_ASSIGN_OR_RETURN(format::Release shown,
                          release::readCompiledSelection(config, pointer->releaseName, pointer->manifestSha256));
    if (shown.manifestSha256 != pointer->manifestSha256) return Error("compiled pointer release changed");
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest shownGraph, release::readCompiledGraph(config, shown));
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest backendGraph, release::readCompiledGraph(config, current));
    if (shownGraph.engineId != backendGraph.engineId || shownGraph.controlContractId != backendGraph.controlContractId ||
        shownGraph.presentationId != pointer->base.presentationId) {
      return Error("compiled presentation/backend contract differs");
    }
    return CurrentPresentation{pointer->base, std::move(shownGraph)};
  }
  CurrentPresentation out;
  out.base.releaseId = current.manifestSha256;
  if (pointer) {
    PEXO_ASSIGN_OR_RETURN(out.base.generation, NextGeneration(pointer->base.generation));
  } else {
    out.base.generation = 1;
  }
  if (current.manifest.formatVersion == 5) {
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest graph, release::readCompiledGraph(config, current));
    out.base.presentationId = graph.presentationId;
    out.graph = std::move(graph);
  } else {
    out.base.presentationId = Sha256Hex("legacy:" + current.manifestSha256);
  }
  return out;
}

Result<PresentationPointer> compiledStartupSelection(const config::Config& config, const config::PathRules& rules,
                                                     const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> pointer, readPresentationPointer(config, rules));
  if (pointer && pointer->backendReleaseName == release.name) return *pointer;
  uint64_t generation = 1;
  if (pointer) {
    PEXO_ASSIGN_OR_RETURN(generation, NextGeneration(pointer->base.generation));
  }
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest graph, release::readCompiledGraph(config, release));
  return PresentationPointer{1, release.name, release.name, release.manifestSha256,
                             Base{release.manifestSha256, graph.presentationId, generation}};
}

}  // namespace pexo::manager::compiled
