// Arbitrary bytes through the decoders of the retained conversion records
// the initial migration journal with its recovery-copy record, and the
// legacy cutover journal, and the database provider record.
#include <cstddef>
#include <cstdint>

#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/migration_journal.h"

// Decoder results are discarded: an input counts as a finding only if it crashes or trips a
// sanitizer. Config and controller are static, so they are built once and reused for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager;
  static const config::Config config = [] {
    config::Config c;
    c.projectId = "plant-1";
    c.profileId = "line.a";
    return c;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The cutover and inspection decoders compare the record's id with this one, so an input must
  // contain it to get past their scope checks.
  constexpr std::string_view kId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  (void)original::decodeOriginalCutover(bytes, kId, config);
  (void)original::decodeSourceInspection(bytes, kId, config);
  // A recovery copy is decoded against its journal, so this path needs bytes that pass as a
  // journal first.
  if (auto j = state::decodeMigrationJournal(bytes, config); j.ok()) {
    (void)state::decodeMigrationRecoveryCopy(bytes, *j);
  }
  // A journal filled by hand lets arbitrary bytes reach the recovery-copy decoder even when they
  // are no valid journal.
  state::MigrationJournal prepared;
  prepared.projectId = config.projectId;
  prepared.profileId = config.profileId;
  prepared.id = std::string(kId);
  prepared.legacyRequestId = std::string(kId);
  prepared.snapshot = services::Snapshot{std::string(kId), std::string(64, 'a'), 1};
  (void)state::decodeMigrationRecoveryCopy(bytes, prepared);
  static const original::LegacyController legacy(config, [] {
    original::LegacyPolicy p;
    p.formatVersion = 1;
    p.projectId = "plant-1";
    p.profileId = "line.a";
    p.buildId = "b1";
    p.composeProject = "rozoriz";
    p.apiPort = 8080;
    p.containers = {{"api", {std::string(64, 'a'), "sha256:" + std::string(64, 'c')}},
                    {"gateway", {std::string(64, 'b'), "sha256:" + std::string(64, 'c')}}};
    return p;
  }(), nullptr);
  (void)legacy.decodeJournal(bytes);
  (void)state::decodeDatabaseProviderRecord(bytes, config);
  // Zero lets libFuzzer keep the input in its corpus.
  return 0;
}
