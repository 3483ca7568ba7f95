/*
 * Keeps the state under test as a string in one file and imitates changing, backing up and
 * restoring it. Prepare appends the candidate's name, Snapshot copies the string to a backup file
 * under a new id, and Restore writes that copy back once its SHA-256 matches the snapshot. Each
 * operation is logged through injected(), where a planned failure ends it before any file is
 * touched.
 */
#include "rozoriz/manager/testing/fake_state.h"

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::testing {
namespace {

// The file's bytes; "" when it is missing. Content is prefixed by one "=" so
// that an empty state can still be written.
Result<std::string> ReadState(const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, 1 << 20));
  if (!bytes) return std::string();
  // Relies on the "=" that SetData and Snapshot both write first: "=" reads back as an empty
  // state.
  return bytes->substr(1);
}

}  // namespace

FakeState::FakeState(std::string dataPath, std::string backupDir)
    : dataPath_(std::move(dataPath)), backupDir_(std::move(backupDir)) {}

Status FakeState::injected(const std::string& op, const std::string& arg) {
  calls.push_back(op + ":" + arg);
  // A planned failure repeats on each call for as long as its entry stays in the map.
  auto it = fail.find(op);
  return it == fail.end() ? Status() : it->second;
}

std::string FakeState::Data() const {
  Result<std::string> d = ReadState(dataPath_);
  return d.ok() ? *d : "<unreadable>";
}

Status FakeState::SetData(const std::string& data) const {
  return config::atomicWriteDurable(dataPath_, "=" + data, 0600);
}

Status FakeState::ValidateChange(const Context&, const format::Release* current, const format::Release& candidate) {
  return injected("ValidateChange", (current ? current->name : "-") + ">" + candidate.name);
}

Result<bool> FakeState::Prepare(const Context&, const format::Release* current, const format::Release& candidate,
                                const manager::services::Snapshot& snapshot) {
  PEXO_RETURN_IF_ERROR(injected("Prepare", (current ? current->name : "-") + ">" + candidate.name));
  if (!prepareChanges) return false;
  // State "x" becomes "x+b2-0000000000000002" for that candidate, so the string shows which
  // releases changed it and in what order.
  PEXO_RETURN_IF_ERROR(SetData(Data() + "+" + candidate.name));
  return true;
}

Result<manager::services::Snapshot> FakeState::Snapshot(const Context&, const format::Release* current) {
  PEXO_RETURN_IF_ERROR(injected("Snapshot", current ? current->name : "-"));
  PEXO_ASSIGN_OR_RETURN(std::string data, ReadState(dataPath_));
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  PEXO_RETURN_IF_ERROR(config::atomicWriteDurable(winpath::Join(backupDir_, id + ".snap"), "=" + data, 0600));
  // The real backup is already written; an override changes only what the caller gets, so a
  // differing digest makes Restore fail.
  if (snapshotOverride) return *snapshotOverride;
  return manager::services::Snapshot{id, Sha256Hex(data), 1};
}

Status FakeState::Restore(const Context&, const manager::services::Snapshot& snapshot) {
  PEXO_RETURN_IF_ERROR(injected("Restore", snapshot.id));
  PEXO_ASSIGN_OR_RETURN(std::string data, ReadState(winpath::Join(backupDir_, snapshot.id + ".snap")));
  // A missing backup reads as an empty string and is caught here, unless the digest is that of an
  // empty state. The check precedes SetData, so a mismatch leaves the current state as it was.
  if (Sha256Hex(data) != snapshot.sha256) return Error("backup digest mismatch");
  return SetData(data);
}

}  // namespace pexo::manager::testing
