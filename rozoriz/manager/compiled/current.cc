/*
 * Works out which presentation base a new transfer builds on and which one a starting backend
 * receives. Both answers compare the stored pointer's backendReleaseName with the release in
 * question: a match keeps the pointer's base, another name goes one generation past it, and no
 * pointer begins at 1. currentPresentation just reads, while compiledStartEnvironment takes the
 * answer of compiledStartupSelection, settles its generation against the activation journal and
 * the stored pointer, and writes the pointer before it returns the entries.
 */
#include "rozoriz/manager/compiled/current.h"

#include "core/base/sha256.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/release/compiled_release.h"

namespace pexo::manager::compiled {

Result<CurrentPresentation> currentPresentation(const Context&, const activation::Manager& m) {
  const config::Config& config = m.config();
  // Both journals are checked before the pointer is looked at, because a half-done switch or
  // activation may be about to replace the pointer or the release in force.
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
  // No release in force gives the default base with generation 0, so a first real release, which
  // gets 1 below, differs from it.
  if (!journal.current) return CurrentPresentation{};
  const format::Release& current = *journal.current;
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> pointer, readPresentationPointer(config, m.pathRules()));
  // The pointer counts for the backend it names. Its releaseName may be another release, since a
  // presentation-only switch changes what is shown without changing the backend.
  if (pointer && pointer->backendReleaseName == current.name) {
    PEXO_ASSIGN_OR_RETURN(format::Release shown,
                          release::readCompiledSelection(config, pointer->releaseName, pointer->manifestSha256));
    if (shown.manifestSha256 != pointer->manifestSha256) return Error("compiled pointer release changed");
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest shownGraph, release::readCompiledGraph(config, shown));
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest backendGraph, release::readCompiledGraph(config, current));
    // A presentation from another release fits this backend when engine and control contract
    // agree. The third comparison catches a pointer whose recorded presentationId is not the one
    // in the graph of the release it names.
    if (shownGraph.engineId != backendGraph.engineId || shownGraph.controlContractId != backendGraph.controlContractId ||
        shownGraph.presentationId != pointer->base.presentationId) {
      return Error("compiled presentation/backend contract differs");
    }
    return CurrentPresentation{pointer->base, std::move(shownGraph)};
  }
  CurrentPresentation out;
  out.base.releaseId = current.manifestSha256;
  // Generations continue across a change of backend: a pointer left at 6 by another release gives
  // 7 here. At the largest uint64_t NextGeneration returns an error instead of wrapping to 0.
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
    // There is no graph to take an identity from, so it is derived from the manifest hash; the
    // same release yields the same id again.
    out.base.presentationId = Sha256Hex("legacy:" + current.manifestSha256);
  }
  return out;
}

Result<PresentationPointer> compiledStartupSelection(const config::Config& config, const config::PathRules& rules,
                                                     const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> pointer, readPresentationPointer(config, rules));
  // Returned as stored, with the generation not yet raised; compiledStartEnvironment does that for
  // an actual start.
  if (pointer && pointer->backendReleaseName == release.name) return *pointer;
  uint64_t generation = 1;
  if (pointer) {
    PEXO_ASSIGN_OR_RETURN(generation, NextGeneration(pointer->base.generation));
  }
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest graph, release::readCompiledGraph(config, release));
  return PresentationPointer{1, release.name, release.name, release.manifestSha256,
                             Base{release.manifestSha256, graph.presentationId, generation}};
}

namespace {

// The compiled base the activation journal records for `release`, while it
// activates or runs it; none otherwise.
Result<std::optional<Base>> journalBaseOf(const config::Config& config, const config::PathRules& rules,
                                          const format::Release& release) {
  const std::string path = activation::JournalPath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        config::readOptionalFile(path, activation::kJournalReadLimit));
  if (!bytes) return std::optional<Base>();
  PEXO_RETURN_IF_ERROR(rules.trustedPath(path, config.production()));
  activation::Journal j;
  PEXO_RETURN_IF_ERROR(activation::decodeJournal(*bytes, j));
  // A base's releaseId holds the manifest hash, so a base left by the activation of another
  // release is passed over here.
  if (!j.compiledPresentationBase || j.compiledPresentationBase->releaseId != release.manifestSha256) {
    return std::optional<Base>();
  }
  auto names = [&release](const std::optional<format::Release>& r) {
    return r && r->name == release.name && r->manifestSha256 == release.manifestSha256;
  };
  // The candidate matches while the activation is under way, the current release after it is
  // committed.
  if (!names(j.candidate) && !names(j.current)) return std::optional<Base>();
  const activation::PresentationBase& b = *j.compiledPresentationBase;
  return std::optional<Base>(Base{b.releaseId, b.presentationId, b.generation});
}

}  // namespace

Result<std::vector<std::string>> compiledStartEnvironment(const config::Config& config,
                                                          const config::PathRules& rules,
                                                          const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(PresentationPointer selection, compiledStartupSelection(config, rules, release));
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> stored, readPresentationPointer(config, rules));
  PEXO_ASSIGN_OR_RETURN(std::optional<Base> activated, journalBaseOf(config, rules, release));
  // The journal's base applies while the pointer is behind it. With base 9 and a pointer at 3 the
  // start shows 9 and stores it; the next start finds 9 not below 9 and goes on to 10.
  if (activated && activated->generation != 0 && selection.releaseName == release.name &&
      activated->presentationId == selection.base.presentationId &&
      (!stored || stored->base.generation < activated->generation)) {
    // The activation's base, which the pointer gets once the activation
    // is committed: the backend and the pointer show one generation.
    selection.base = *activated;
  } else if (stored && stored->base.generation == selection.base.generation) {
    // Equal generations mean the selection is the stored pointer itself, so this start needs a new
    // number. A selection for a new backend is already one past the pointer (stored 6, selected 7)
    // and is not raised twice.
    PEXO_ASSIGN_OR_RETURN(selection.base.generation, NextGeneration(selection.base.generation));
  }
  PEXO_ASSIGN_OR_RETURN(format::Release selected,
                        release::readCompiledSelection(config, selection.releaseName, selection.manifestSha256));
  if (selected.manifestSha256 != selection.manifestSha256) return Error("compiled pointer release changed");
  auto graphHash = selected.manifest.hashes.find("compiled-presentation.json");
  if (graphHash == selected.manifest.hashes.end()) return Error("compiled presentation hash missing");
  // Written after the last check that can fail, so a refused start leaves the old pointer in
  // place, and before the entries are returned, so a generation handed to a backend is already on
  // disk.
  PEXO_RETURN_IF_ERROR(config::atomicJSON(PointerPath(config), selection, kPointerMode));
  return std::vector<std::string>{
      "PEXO_PRESENTATION_DIRECTORY=" + winpath::Join(config.releaseRoot, selected.name),
      "PEXO_PRESENTATION_MANIFEST_SHA256=" + graphHash->second,
      "PEXO_PRESENTATION_GENERATION=" + std::to_string(selection.base.generation)};
}

}  // namespace pexo::manager::compiled
