/*
 * Opens a read-only transaction on one pinned connection and keeps the automatic-key sequences
 * read inside it. On MySQL and MariaDB, Begin first saves and changes session settings, which
 * Close puts back before the connection returns to the pool. Commit ends the transaction but
 * leaves the connection pinned until Close or the destructor runs.
 */
#include "core/database/snapshot.h"

#include <algorithm>
#include <chrono>

namespace pexo::database {

namespace {
// A floor of 8388608 bytes for the session's sort buffer; a larger setting is left as it is.
constexpr uint64_t kMinSortBuffer = 8 << 20;
}

// Kinds other than unsigned go through the signed conversion, so text above 9223372036854775807 is
// refused even though it would fit the result.
Result<uint64_t> valueAsUint64(const Value& v) {
  if (v.kind() == ValueKind::kUint64) return v.uint64();
  PEXO_ASSIGN_OR_RETURN(int64_t n, valueAsInt64(v));
  if (n < 0) return Error("negative value where an unsigned integer is required");
  return static_cast<uint64_t>(n);
}

Result<std::unique_ptr<ArchiveSnapshot>> ArchiveSnapshot::Begin(const Context& ctx, Handle& db) {
  std::unique_ptr<ArchiveSnapshot> s(new ArchiveSnapshot());
  PEXO_ASSIGN_OR_RETURN(Conn conn, db.Connection(ctx));
  s->conn_.emplace(std::move(conn));
  s->sqlite_ = db.sqlite();
  s->mariadb_ = s->conn_->flavor() == Flavor::kMariaDB;

  // Gathers the steps that can fail, so that one check after the call can close whatever has been
  // opened by then.
  auto start = [&]() -> Status {
    TxOptions opts;
    opts.read_only = true;
    if (!s->sqlite_) {
      Conn& c = *s->conn_;
      // MariaDB keeps no information-schema statistics cache, so it has no
      // expiry setting to turn off.
      if (s->mariadb_) {
        PEXO_ASSIGN_OR_RETURN(auto row, c.QueryRow(ctx, "SELECT @@SESSION.sort_buffer_size"));
        if (!row || row->size() != 1) return Error("session settings missing");
        PEXO_ASSIGN_OR_RETURN(s->sortBuffer_, valueAsUint64((*row)[0]));
      } else {
        PEXO_ASSIGN_OR_RETURN(
            auto row, c.QueryRow(ctx, "SELECT @@SESSION.information_schema_stats_expiry,@@SESSION.sort_buffer_size"));
        if (!row || row->size() != 2) return Error("session settings missing");
        PEXO_ASSIGN_OR_RETURN(s->stats_, valueAsUint64((*row)[0]));
        PEXO_ASSIGN_OR_RETURN(s->sortBuffer_, valueAsUint64((*row)[1]));
      }
      // Set once the old values are known but before they are changed, so a failed SET is followed
      // by a restore as well.
      s->reset_ = true;
      Value sort = Value::Uint64(std::max(s->sortBuffer_, kMinSortBuffer));
      if (s->mariadb_) {
        PEXO_RETURN_IF_ERROR(c.Exec(ctx, "SET SESSION sort_buffer_size=?", {sort}).status());
      } else {
        // Without a zero expiry MySQL may answer from cached table statistics, and the
        // AUTO_INCREMENT values read later could be stale.
        PEXO_RETURN_IF_ERROR(
            c.Exec(ctx, "SET SESSION information_schema_stats_expiry=0, sort_buffer_size=?", {sort}).status());
      }
      PEXO_ASSIGN_OR_RETURN(auto inc,
                            c.QueryRow(ctx, "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset"));
      if (!inc || inc->size() != 2) return Error("portable archive requires MySQL automatic key increment/offset 1");
      auto a = valueAsUint64((*inc)[0]);
      auto b = valueAsUint64((*inc)[1]);
      if (!a.ok() || !b.ok() || *a != 1 || *b != 1) {
        return Error("portable archive requires MySQL automatic key increment/offset 1");
      }
      // Repeatable read lets the reads of this transaction share one view of the data, however
      // long the export takes.
      opts.isolation = Isolation::kRepeatableRead;
    }
    PEXO_ASSIGN_OR_RETURN(Tx tx, s->conn_->BeginTx(ctx, opts));
    s->tx_.emplace(std::move(tx));
    PEXO_ASSIGN_OR_RETURN(s->sequences_, database::sequences(ctx, *s->tx_, s->sqlite_));
    return Status();
  };
  Status st = start();
  if (!st.ok()) {
    s->Close();
    return st;
  }
  return s;
}

ArchiveSnapshot::~ArchiveSnapshot() { Close(); }

// Reads the sequences again on MySQL because the counters in information_schema are not part of
// the transaction's view and can move while it is open. If they moved, the transaction is left
// open for Close to roll back.
Status ArchiveSnapshot::Commit(const Context& ctx) {
  if (!tx_) return Error("archive snapshot is closed");
  if (!sqlite_) {
    PEXO_ASSIGN_OR_RETURN(SequenceInventory again, database::sequences(ctx, *tx_, false));
    if (again != sequences_) {
      return Error("MySQL automatic key history changed during snapshot; fence the source before retrying");
    }
  }
  return tx_->Commit(ctx);
}

// The order matters: the transaction ends first, the settings are restored on the still pinned
// connection, and the connection is released last. After a successful Commit the rollback does
// nothing.
void ArchiveSnapshot::Close() {
  if (tx_) {
    (void)tx_->Rollback();
    tx_.reset();
  }
  if (!conn_) return;
  if (reset_) {
    reset_ = false;
    // The caller's context may be over; the restore gets its own short limit.
    Context restore = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    Status st;
    if (mariadb_) {
      st = conn_->Exec(restore, "SET SESSION sort_buffer_size=?", {Value::Uint64(sortBuffer_)}).status();
    } else {
      st = conn_->Exec(restore, "SET SESSION information_schema_stats_expiry=?, sort_buffer_size=?",
                       {Value::Uint64(stats_), Value::Uint64(sortBuffer_)})
               .status();
    }
    // A connection that may still carry the changed settings must not be lent again; marking it
    // makes the pool discard it.
    if (!st.ok()) conn_->MarkBroken();
  }
  conn_->Release();
  conn_.reset();
}

}  // namespace pexo::database
