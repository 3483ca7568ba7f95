/*
 * Reads the compiled presentation's records from disk or from bytes and hands out only those that
 * meet their rules. A read builds the path, loads the file under a size bound and passes the bytes
 * to a decoder, which parses strictly and then tests the fields. The decoders use no configuration
 * and touch no file, so bytes can be tested without a host. A missing pointer or journal is an
 * ordinary empty result, while a missing transfer record is an error.
 */
#include "rozoriz/manager/compiled/records.h"

#include <limits>

#include "core/base/uuid.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::compiled {
namespace {

// The manifest digest is stored twice, as manifestSha256 and as base.releaseId, and both must
// agree; a writer that updates one alone makes the pointer unreadable. Generation 0 is refused
// because it marks the absence of a base.
bool validPointer(const PresentationPointer& p) {
  return p.formatVersion == 1 && format::PackageIdentifier(p.releaseName) &&
         format::PackageIdentifier(p.backendReleaseName) && format::DigestHex(p.manifestSha256) &&
         p.base.releaseId == p.manifestSha256 && format::DigestHex(p.base.presentationId) && p.base.generation != 0;
}

// No policy is acceptable. A present one must already list its origins exactly as CanonicalOrigins
// returns them, so b.example before a.example is refused rather than reordered.
bool canonicalPolicy(const std::optional<managerwire::FramePolicy>& policy) {
  if (!policy) return true;
  if (!managerwire::ValidateFramePolicy(policy).ok()) return false;
  Result<std::vector<std::string>> canonical = managerwire::CanonicalOrigins(policy);
  return canonical.ok() && policy->origins && *canonical == *policy->origins;
}

}  // namespace

bool Unfinished(std::string_view p) {
  return p == phase::kPreparing || p == phase::kSwitching || p == phase::kRecoveryRequired;
}

Result<PresentationPointer> decodePresentationPointer(std::string_view bytes) {
  PresentationPointer p;
  if (!json::strictJSON(bytes, p).ok() || !validPointer(p)) return Error("compiled presentation pointer invalid");
  return p;
}

// previous is optional in the type but required here, so a journal without a pointer to go back to
// is refused.
Result<PresentationJournal> decodePresentationJournal(std::string_view bytes) {
  PresentationJournal j;
  if (!json::strictJSON(bytes, j).ok() || j.formatVersion != 1 || !IsUuid(j.change.operationId) || !j.previous) {
    return Error("presentation recovery journal invalid");
  }
  // An unknown phase gets its own error text, apart from the one for a malformed journal. A new
  // phase constant must join this list or its journals become unreadable.
  for (std::string_view p : {phase::kPreparing, phase::kSwitching, phase::kActive, phase::kRejected,
                             phase::kRolledBack, phase::kRecoveryRequired}) {
    if (j.phase == p) return j;
  }
  return Error("presentation recovery phase invalid");
}

Result<CompiledTransfer> decodeTransfer(std::string_view bytes, std::string_view transferId,
                                        std::string_view projectId, std::string_view profileId) {
  CompiledTransfer t;
  if (!json::strictJSON(bytes, t).ok() || t.formatVersion != 1 || t.identity.projectId != projectId ||
      t.identity.profileId != profileId || t.status.transferId != transferId || !canonicalPolicy(t.framePolicy)) {
    return Error("compiled transfer scope differs");
  }
  return t;
}

std::string PointerPath(const config::Config& config) {
  return winpath::Join(config.releaseRoot, std::string(kPointerFile));
}

std::string JournalPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), std::string(kJournalFile));
}

std::string TransferDir(const config::Config& config, std::string_view transferId) {
  return winpath::Join(winpath::Join(config::StateDataDir(config), std::string(kTransfersDir)), transferId);
}

Result<std::optional<PresentationPointer>> readPresentationPointer(const config::Config& config,
                                                                   const config::PathRules& rules) {
  const std::string path = PointerPath(config);
  // The file is read before the path check so that a missing file gives an empty result instead of
  // a path error.
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kPointerLimit));
  if (!bytes) return std::optional<PresentationPointer>();
  PEXO_RETURN_IF_ERROR(rules.trustedPath(path, config.production()));
  PEXO_ASSIGN_OR_RETURN(PresentationPointer p, decodePresentationPointer(*bytes));
  return std::optional<PresentationPointer>(std::move(p));
}

Result<std::optional<PresentationJournal>> readPresentationJournal(const config::Config& config,
                                                                   const config::PathRules& rules) {
  const std::string path = JournalPath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kJournalLimit));
  if (!bytes) return std::optional<PresentationJournal>();
  PEXO_RETURN_IF_ERROR(rules.trustedPath(path, config.production()));
  PEXO_ASSIGN_OR_RETURN(PresentationJournal j, decodePresentationJournal(*bytes));
  return std::optional<PresentationJournal>(std::move(j));
}

Result<CompiledTransfer> loadTransfer(const config::Config& config, const config::PathRules& rules,
                                      std::string_view transferId, std::string_view projectId,
                                      std::string_view profileId) {
  // The id becomes a directory name, so it must be a UUID before any path is built; "..\x" would
  // otherwise lead out of the transfers directory.
  if (!IsUuid(transferId)) return Error("compiled transfer scope differs");
  const std::string path = winpath::Join(TransferDir(config, transferId), std::string(kTransferFile));
  PEXO_RETURN_IF_ERROR(rules.trustedPath(path, config.production()));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, kTransferLimit));
  return decodeTransfer(bytes, transferId, projectId, profileId);
}

Result<uint64_t> NextGeneration(uint64_t generation) {
  // Adding one to the largest value would wrap to 0, which validPointer refuses.
  if (generation == std::numeric_limits<uint64_t>::max()) {
    return Error("presentation generation exhausted; no activation performed");
  }
  return generation + 1;
}

}  // namespace pexo::manager::compiled
