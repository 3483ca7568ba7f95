#include "rozoriz/manager/activation/manager.h"

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager {

Status Manager::readJournal(Journal& out) const {
  out = Journal{};
  if (config.production()) PEXO_RETURN_IF_ERROR(neighbours.trustedPath(StateDataDir(config), true));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, readOptionalFile(JournalPath(config), kJournalReadLimit));
  if (!bytes) {
    out.formatVersion = 1;
    out.phase = std::string(phase::kInactive);
    return Status();
  }
  return decodeJournal(*bytes, out);
}

Status Manager::save(Journal& journal, std::string_view phaseWord) const {
  journal.formatVersion = 1;
  journal.phase = std::string(phaseWord);
  journal.updatedAt = FormatJournalTime(now());
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(journal));
  return write(JournalPath(config), text, 0600);
}

Status Manager::point(const Release* release, std::string_view operationId) const {
  const std::string path = LaunchPointerPath(config);
  if (release == nullptr) {
    Status st = win::DeleteFile(path);
    if (!st.ok() && !IsNotFound(st)) return st;
    return Status();
  }
  LaunchPointer p{1, release->name, release->manifest.buildId, release->manifestSha256, std::string(operationId)};
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(p));
  return write(path, text, 0644);
}

Result<HeldPtr> Manager::locked() const {
  Result<HeldPtr> held = neighbours.createLockFile(winpath::Join(StateDataDir(config), "activation.lock"));
  if (!held.ok()) {
    return OperationError(std::string(code::kOperationActive), "Un'altra operazione Rozoriz e in corso",
                          held.status());
  }
  return held;
}

bool Manager::stopConfirmed(const Result<StopEvidence>& evidence, const Release* expected) const {
  if (!evidence.ok()) return false;
  const StopEvidence& e = *evidence;
  if (!(e.commandsReleased && e.sessionsClosed && e.externalOwnersExited && e.backendStopped)) return false;
  return e.releaseName == (expected ? expected->name : std::string());
}

}  // namespace pexo::manager
