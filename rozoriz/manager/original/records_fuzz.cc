// Arbitrary bytes through the decoders of the retained conversion records
// and the initial migration journal.
#include <cstddef>
#include <cstdint>

#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/state/migration_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager;
  static const config::Config config = [] {
    config::Config c;
    c.projectId = "plant-1";
    c.profileId = "line.a";
    return c;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  (void)original::decodeOriginalCutover(bytes, kId, config);
  (void)original::decodeSourceInspection(bytes, kId, config);
  (void)state::decodeMigrationJournal(bytes, config);
  return 0;
}
