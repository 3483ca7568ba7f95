// A state controller double whose state is one file on the emulated host:
// Snapshot copies it to a backup file named by a new UUID, Prepare rewrites
// it for the candidate, Restore copies a verified backup back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::testing {

class FakeState : public services::StateController {
 public:
  FakeState(std::string dataPath, std::string backupDir);

  // A failure to return from the named call ("ValidateChange", "Prepare",
  // "Snapshot", "Restore").
  std::map<std::string, Status> fail;
  // Replaces the reference a successful Snapshot returns.
  std::optional<manager::services::Snapshot> snapshotOverride;
  // Whether Prepare changes the state (and says so).
  bool prepareChanges = true;
  std::vector<std::string> calls;

  // The state's content ("" when the file is missing).
  std::string Data() const;
  Status SetData(const std::string& data) const;

  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const manager::services::Snapshot& snapshot) override;
  Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override;
  Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) override;

 private:
  Status injected(const std::string& op, const std::string& arg);
  std::string dataPath_;
  std::string backupDir_;
};

}  // namespace pexo::manager::testing
