#include "rozoriz/manager/activation/journal.h"

#include <ctime>

#include "core/base/uuid.h"
#include "core/platform/winpath.h"

namespace pexo::manager {

std::string JournalPath(const Config& config) { return winpath::Join(StateDataDir(config), "journal.json"); }

Status decodeJournal(std::string_view bytes, Journal& out) {
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, out));
  if (out.formatVersion != 1 || out.phase.empty() ||
      (!out.compiledTransferId.empty() && !IsUuid(out.compiledTransferId))) {
    return Error("activation journal invalid");
  }
  return Status();
}

std::string FormatJournalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

bool ValidSnapshot(const manager::Snapshot& s) {
  if (!IsEnrollmentIdentifier(s.id) || s.schemaVersion < 1 || s.sha256.size() != 64) return false;
  for (char c : s.sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace pexo::manager
