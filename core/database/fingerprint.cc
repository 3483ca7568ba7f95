/*
 * Reduces each schema table to a row count, a SHA-256 and a sequence mark, and checks or compares
 * lists of such digests. Fingerprint runs the schema and inventory checks, opens a snapshot and
 * hands the statements to fingerprintSnapshot, which calls fingerprintTable for each in turn.
 * Compare works on finished lists alone: it validates both, fills up short ones and then matches
 * them by position. The hashed text is a fixed format, so any change to its quoting, separators or
 * row order makes digests stored earlier stop matching.
 */
#include "core/database/fingerprint.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/database/archive_json.h"
#include "core/database/archive_writer.h"
#include "core/database/inventory.h"
#include "core/database/sequence.h"

namespace pexo::database {

namespace {


// Columns id and name give ["id","name"] and a newline. This is the first line hashed, so a
// renamed or reordered column changes the digest even when the table has no rows.
void appendNameLine(std::string& line, const std::vector<std::string>& names) {
  line += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) line += ',';
    AppendJsonString(line, names[i]);
  }
  line += "]\n";
}

// A table without rows feeds only its name line to the hash in fingerprintTable, so this equals
// the digest of an existing empty table with the same column list.
std::string legacyEmptyDigest(const std::vector<std::string>& names) {
  std::string line;
  appendNameLine(line, names);
  Sha256 h;
  h.Update(line);
  return h.HexDigest();
}

template <class Int>
void appendQuotedInteger(std::string& line, Int n) {
  char buf[24];
  buf[0] = '"';
  // The longest values, such as -9223372036854775808, take 20 characters, which fit with both
  // quotes into 24. The upper bound holds back one byte for the closing quote.
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, n).ptr;
  *end++ = '"';
  line.append(buf, static_cast<size_t>(end - buf));
}

// Appends the text of one delivered value, or fails for a kind the
// fingerprint does not take.
Status appendCell(std::string& line, const Value& v, const std::string& table, const std::string& column) {
  // Integers are quoted so that the kind a driver delivers does not matter: int64 5, uint64 5 and
  // the text 5 all become "5", and true equals the integer 1. NULL stays unquoted, which keeps it
  // apart from the text "null". A kind not listed fails the whole fingerprint.
  switch (v.kind()) {
    case ValueKind::kNull: line += "null"; return Status();
    case ValueKind::kInt64: appendQuotedInteger(line, v.int64()); return Status();
    case ValueKind::kUint64: appendQuotedInteger(line, v.uint64()); return Status();
    case ValueKind::kBool: line += v.boolean() ? "\"1\"" : "\"0\""; return Status();
    case ValueKind::kText:
    case ValueKind::kBytes: AppendJsonString(line, v.str()); return Status();
    case ValueKind::kDateTime:
      // The text needs no escape: digits, '-', ' ', ':' and '.'.
      line += '"';
      v.time().AppendUtc(line);
      line += '"';
      return Status();
    default:
      return Error("unsupported verification value in " + table + "." + column + ": " + std::string(v.TypeName()));
  }
}

Result<std::vector<std::string>> primaryKey(const Context& ctx, Runner& runner, const std::string& table,
                                            bool sqlite) {
  const Status missing = Error("SQL verification requires a primary key: " + table);
  // In SQLite pk is 0 for a column outside the key and otherwise its position in the key, counted
  // from 1. Both queries therefore return the key's own order, which may differ from the column
  // order of the table.
  auto rows = sqlite ? runner.Query(ctx, "SELECT name FROM pragma_table_xinfo(?) WHERE pk>0 ORDER BY pk",
                                    {Value::Text(table)})
                     : runner.Query(ctx,
                                    "SELECT COLUMN_NAME FROM information_schema.statistics WHERE "
                                    "table_schema=DATABASE() AND table_name=? AND index_name='PRIMARY' ORDER BY "
                                    "SEQ_IN_INDEX",
                                    {Value::Text(table)});
  // A failed query, an unexpected row shape, a failed Close and an empty key all give this same
  // error, so the message does not prove that the key is absent.
  if (!rows.ok()) return missing;
  std::vector<std::string> keys;
  while (rows->Next()) {
    const Row& r = rows->row();
    if (r.size() != 1 || (r[0].kind() != ValueKind::kText && r[0].kind() != ValueKind::kBytes)) return missing;
    keys.push_back(r[0].str());
  }
  if (!rows->Close().ok() || keys.empty()) return missing;
  return keys;
}

Result<TableDigest> fingerprintTable(const Context& ctx, ArchiveSnapshot& snap, const Statement& st) {
  Tx& tx = snap.tx();
  TableDigest d;
  d.table = st.table;
  PEXO_ASSIGN_OR_RETURN(bool legacy, LegacyEmptyArchiveTable(ctx, tx, st.table, snap.sqlite()));
  if (legacy) {
    // The table itself is not queried: the column names come from the schema statement, the row
    // count stays 0 and the sequence mark stays empty.
    d.sha256 = legacyEmptyDigest(StatementColumns(st.sql));
    return d;
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> cols, columns(ctx, tx, st.table, snap.sqlite()));
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> keys, primaryKey(ctx, tx, st.table, snap.sqlite()));
  std::string order;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) order += ',';
    // Casting to bytes makes the order independent of collation and column type, so both databases
    // deliver rows alike. Integer keys then sort by their digits, with 10 before 9. The hash
    // depends on row order, so this expression is part of the format.
    order += "CAST(" + QuoteIdentifier(keys[i]) + (snap.sqlite() ? " AS BLOB)" : " AS BINARY)");
  }
  Sha256 h;
  std::string line;
  appendNameLine(line, cols);
  h.Update(line);
  PEXO_ASSIGN_OR_RETURN(Rows rows, tx.Query(ctx, "SELECT " + identifierList(cols) + " FROM " +
                                                      QuoteIdentifier(st.table) + " ORDER BY " + order));
  while (rows.Next()) {
    const Row& r = rows.row();
    line.clear();
    line += '[';
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += ',';
      // A row holding 7, NULL and a is hashed as ["7",null,"a"] and a newline. The bounds check
      // only guards the column name used in the error text.
      Status cell = appendCell(line, r[i], st.table, i < cols.size() ? cols[i] : std::string());
      if (!cell.ok()) {
        (void)rows.Close();
        return cell;
      }
    }
    line += "]\n";
    h.Update(line);
    ++d.rows;
  }
  // A connection carries one open result at a time, so this one is finished before the next table
  // is read. An error here discards the digest.
  PEXO_RETURN_IF_ERROR(rows.Close());
  d.sha256 = h.HexDigest();
  auto seq = snap.sequences().find(st.table);
  if (seq != snap.sequences().end()) d.sequenceHighWater = seq->second;
  return d;
}

// Accepts an empty string, so the caller checks the length of 64 itself. Capitals are refused
// because digests are compared as plain strings.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<TableDigest>> fingerprintSnapshot(const Context& ctx, ArchiveSnapshot& snapshot,
                                                     int formatVersion, const std::vector<Statement>& statements) {
  std::vector<TableDigest> out;
  out.reserve(statements.size());
  for (const Statement& st : statements) {
    // Cancellation is noticed between tables, and one failure drops the whole list. The output
    // keeps the order of the statements, which ValidateDigests relies on.
    PEXO_RETURN_IF_ERROR(ctx.Err());
    PEXO_ASSIGN_OR_RETURN(TableDigest d, fingerprintTable(ctx, snapshot, st));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, Handle& db) { return Fingerprint(ctx, db, {}); }

Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, Handle& db, const std::function<void()>& opened) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, CheckArchiveSourceSchema(ctx, db, db.sqlite()));
  PEXO_RETURN_IF_ERROR(CheckArchiveInventory(ctx, db));
  PEXO_ASSIGN_OR_RETURN(auto snap, ArchiveSnapshot::Begin(ctx, db));
  if (opened) opened();
  PEXO_ASSIGN_OR_RETURN(auto digests, fingerprintSnapshot(ctx, *snap, def.format_version, def.statements));
  // The digests are returned only if the commit succeeds.
  PEXO_RETURN_IF_ERROR(snap->Commit(ctx));
  return digests;
}

Status ValidateDigests(const std::vector<TableDigest>& digests) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  PEXO_ASSIGN_OR_RETURN(AutomaticKeyInventory autos, automaticColumns());
  const size_t n = def.statements.size();
  // Adding 2 to the left side avoids the unsigned wrap that n - 2 would risk. With 30 statements,
  // 28 entries pass and 27 fail. Tables are matched by index below, so only the last ones may be
  // absent.
  if (digests.size() + 2 < n || digests.size() > n) return Error("database verification table inventory mismatch");
  for (size_t i = 0; i < digests.size(); ++i) {
    const TableDigest& d = digests[i];
    if (d.table != def.statements[i].table || d.rows < 0 || d.sha256.size() != 64) {
      return Error("invalid database verification digest");
    }
    if (!lowerHex(d.sha256)) return Error("invalid database verification checksum");
    if (autos.count(d.table)) {
      auto seq = sequenceNumber(d.sequenceHighWater);
      if (!seq.ok()) {
        return Wrap(seq.status(), "lossless sequence evidence missing for " + d.table + ": " + seq.status().text());
      }
    } else if (!d.sequenceHighWater.empty()) {
      return Error("unexpected database verification sequence");
    }
  }
  return Status();
}

Result<std::vector<TableDigest>> withLegacyEmptyDigests(const std::vector<TableDigest>& digests) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  std::vector<TableDigest> out = digests;
  // A list of 28 entries gains numbers 28 and 29 with zero rows and no sequence mark. A full list
  // is returned unchanged.
  for (size_t i = out.size(); i < def.statements.size(); ++i) {
    TableDigest d;
    d.table = def.statements[i].table;
    d.sha256 = legacyEmptyDigest(StatementColumns(def.statements[i].sql));
    out.push_back(std::move(d));
  }
  return out;
}

// An older list of 28 entries can match a full one only if the last two tables there have no rows,
// the legacy column digest and no sequence mark.
Status Compare(const std::vector<TableDigest>& expected, const std::vector<TableDigest>& actual) {
  PEXO_RETURN_IF_ERROR(ValidateDigests(expected));
  PEXO_RETURN_IF_ERROR(ValidateDigests(actual));
  PEXO_ASSIGN_OR_RETURN(auto want, withLegacyEmptyDigests(expected));
  PEXO_ASSIGN_OR_RETURN(auto got, withLegacyEmptyDigests(actual));
  if (want.size() != got.size()) return Error("database verification table inventory mismatch");
  for (size_t i = 0; i < want.size(); ++i) {
    // Equality covers the name, row count, digest and sequence mark, and the first table that
    // differs is the one reported.
    if (!(want[i] == got[i])) return Error("database verification failed for table " + want[i].table);
  }
  return Status();
}

}  // namespace pexo::database
