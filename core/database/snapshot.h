// The consistent snapshot every export and fingerprint reads through: one
// pinned connection, one read-only transaction, and the sequence inventory
// read inside it.
#pragma once

#include <memory>
#include <optional>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sequence.h"
#include "core/database/sql.h"

namespace pexo::database {

class ArchiveSnapshot {
 public:
  // Pins a connection, prepares the session (MySQL), begins the read-only
  // transaction and reads the sequence inventory. A failure leaves nothing
  // open.
  static Result<std::unique_ptr<ArchiveSnapshot>> Begin(const Context& ctx, Handle& db);
  ~ArchiveSnapshot();
  ArchiveSnapshot(const ArchiveSnapshot&) = delete;
  ArchiveSnapshot& operator=(const ArchiveSnapshot&) = delete;

  Tx& tx() { return *tx_; }
  bool sqlite() const { return sqlite_; }
  const SequenceInventory& sequences() const { return sequences_; }

  // Ends the transaction successfully; on MySQL it first proves the
  // automatic-key history did not move while the snapshot was open.
  Status Commit(const Context& ctx);
  // Rolls back what is open, restores the session settings (MySQL) and
  // returns the connection. Idempotent; also run by the destructor.
  void Close();

 private:
  ArchiveSnapshot() = default;

  std::optional<Conn> conn_;
  std::optional<Tx> tx_;
  bool sqlite_ = true;
  bool mariadb_ = false;
  SequenceInventory sequences_;
  uint64_t stats_ = 0;
  uint64_t sortBuffer_ = 0;
  bool reset_ = false;
};

// Reads a delivered value as an unsigned 64-bit integer.
Result<uint64_t> valueAsUint64(const Value& v);

}  // namespace pexo::database
