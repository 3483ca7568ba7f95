/*
 * Locates and decodes the activation journal and checks what strict JSON parsing cannot: the
 * format, a non-empty phase, the transfer id and the form of a snapshot reference.
 */
#include "rozoriz/manager/activation/journal.h"

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/platform/winpath.h"

namespace pexo::manager::activation {

std::string JournalPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), "journal.json");
}

Status decodeJournal(std::string_view bytes, Journal& out) {
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, out));
  // The transfer id is optional: empty passes, anything else must be a UUID.
  if (out.formatVersion != 1 || out.phase.empty() ||
      (!out.compiledTransferId.empty() && !IsUuid(out.compiledTransferId))) {
    return Error("activation journal invalid");
  }
  return Status();
}

std::string FormatJournalTime(std::chrono::system_clock::time_point t) { return FormatUtcTime(t); }

bool ValidSnapshot(const manager::services::Snapshot& s) {
  if (!config::IsEnrollmentIdentifier(s.id) || s.schemaVersion < 1 || s.sha256.size() != 64) return false;
  for (char c : s.sha256) {
    // Upper-case digits are refused, so a digest has a single spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace pexo::manager::activation
