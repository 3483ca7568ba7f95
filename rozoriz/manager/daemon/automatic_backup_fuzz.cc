// The automatic backup status file on arbitrary bytes: whatever is accepted
// is judged by the due rule and written back to the same accepted record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/daemon/automatic_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::daemon;
  static const pexo::manager::config::Config config = [] {
    pexo::manager::config::Config c;
    c.projectId = "plant-1";
    c.profileId = "line-a";
    return c;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto schedule = decodeBackupSchedule(bytes, true, config);
  if (!schedule.ok()) return 0;
  (void)automaticBackupDue(std::chrono::system_clock::now(), *schedule);
  auto text = pexo::json::EncodeFile(*schedule);
  if (!text.ok()) std::abort();
  auto again = decodeBackupSchedule(*text, true, config);
  if (!again.ok() || *pexo::json::EncodeFile(*again) != *text) std::abort();
  return 0;
}
