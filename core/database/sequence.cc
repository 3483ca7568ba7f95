/*
 * Works out the last ID handed out by each table with an automatic key, as a map from table name
 * to decimal text. The embedded schema decides which tables and columns must appear. The SQLite
 * and MySQL readers turn two different server records into the same kind of map, which sequences()
 * then validates and compares with the largest stored key of each table. A mismatch ends in an
 * error, not in a partial map.
 */
#include "core/database/sequence.h"

#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "core/base/text.h"
#include "core/database/schema.h"

namespace pexo::database {

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f')) {
      ++i;
    }
    // After trailing blanks start equals the line's end, so the check below keeps an empty word
    // out of the result.
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

namespace {

// Walks the lines of each schema statement and takes the first word of the line that mentions
// AUTO_INCREMENT as the column name. The walk starts after the first newline, so a statement's
// opening line is not examined and a one-line statement adds nothing.
Result<AutomaticKeyInventory> readAutomaticColumns() {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  AutomaticKeyInventory out;
  for (const Statement& st : def.statements) {
    std::string_view sql = st.sql;
    size_t nl = sql.find('\n');
    bool found = false;
    while (nl != std::string_view::npos) {
      size_t next = sql.find('\n', nl + 1);
      // The last line may lack a newline and then runs to the end. Otherwise the length excludes
      // both newlines: in "a\nbc\nd", nl=1 and next=4 give two characters, "bc".
      std::string_view line = sql.substr(nl + 1, next == std::string_view::npos ? std::string_view::npos : next - nl - 1);
      nl = next;
      if (AsciiUpper(line).find("AUTO_INCREMENT") == std::string::npos) continue;
      auto w = words(line);
      // A second matching line in one statement, or a match without a word after the name, means
      // the schema text no longer has the shape this scan relies on.
      if (w.size() < 2 || found) return Error("invalid embedded automatic key inventory");
      out[st.table] = w[0];
      found = true;
    }
  }
  return out;
}

}  // namespace

// The first call parses the schema and later calls get a copy of that result. An error is kept in
// the same way, so a failed parse is not tried again.
Result<AutomaticKeyInventory> automaticColumns() {
  // The embedded schema never changes while the program runs.
  static const Result<AutomaticKeyInventory> cached = readAutomaticColumns();
  return cached;
}

// Checks the syntax before converting, so that a conversion failure can be reported as a range
// error: "12x" is invalid syntax, "9223372036854775808" is out of range.
Result<int64_t> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  // Passing this check also proves that text is not empty, which the access to text[0] below
  // depends on.
  if (!ok) return Error("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
  // from_chars takes the minus sign but not the plus sign.
  std::string_view num = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
    return Error("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
  }
  return v;
}

Result<int64_t> sequenceNumber(std::string_view text) {
  static const Status bad = Error("canonical nonnegative signed-64 sequence required");
  auto v = parseDecimalInt64(text);
  // Printing the number again and comparing rejects spellings the parser accepts: "07" comes back
  // as "7" and "-0" as "0".
  if (!v.ok() || *v < 0 || std::to_string(*v) != text) return bad;
  return *v;
}

Status validateSequences(const SequenceInventory& inventory) {
  PEXO_ASSIGN_OR_RETURN(AutomaticKeyInventory autos, automaticColumns());
  // Equal sizes, together with finding each schema table below, prove that the inventory holds no
  // foreign table.
  if (inventory.size() != autos.size()) return Error("complete automatic key inventory required");
  for (const auto& [table, column] : autos) {
    auto it = inventory.find(table);
    if (it == inventory.end()) return Error("complete automatic key inventory required");
    auto n = sequenceNumber(it->second);
    if (!n.ok()) return Wrap(n.status(), "invalid sequence for " + table + ": " + n.status().text());
  }
  return Status();
}

// Text goes through parseDecimalInt64, so "+5" and "007" are accepted here although sequenceNumber
// refuses them.
Result<int64_t> valueAsInt64(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt64: return v.int64();
    case ValueKind::kUint64:
      // Must come before the cast, which would turn 9223372036854775808 into a negative number.
      if (v.uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error("strconv.ParseInt: parsing " + Quote(std::to_string(v.uint64())) + ": value out of range");
      }
      return static_cast<int64_t>(v.uint64());
    case ValueKind::kText:
    case ValueKind::kBytes: return parseDecimalInt64(v.str());
    default: return Error("converting " + std::string(v.TypeName()) + " to a signed 64-bit integer is unsupported");
  }
}

namespace {

// Lists the AUTOINCREMENT tables first and overlays the recorded sequences afterwards. SQLite adds
// a table's row to sqlite_sequence at its first insert, so an unused table would be missing if
// that table were read alone.
Result<SequenceInventory> sqliteSequences(const Context& ctx, Runner& runner, const AutomaticKeyInventory& autos) {
  SequenceInventory out;
  {
    PEXO_ASSIGN_OR_RETURN(Rows rows, runner.Query(ctx,
                                                  "SELECT name FROM sqlite_schema WHERE type='table' AND "
                                                  "upper(sql) LIKE '%AUTOINCREMENT%'"));
    while (rows.Next()) {
      const Row& r = rows.row();
      const std::string& name = r.at(0).str();
      if (r.at(0).kind() != ValueKind::kText || !autos.count(name) || out.count(name)) {
        return Error("unexpected SQLite automatic key inventory");
      }
      out.emplace(name, "0");
    }
    // Next() also returns false on a read error, and Close() reports it. Each name was checked to
    // be known and new, so equal counts mean equal sets of tables.
    if (!rows.Close().ok() || out.size() != autos.size()) {
      return Error("incomplete SQLite automatic key inventory");
    }
  }
  PEXO_ASSIGN_OR_RETURN(Rows rows, runner.Query(ctx, "SELECT name,seq FROM sqlite_sequence"));
  std::set<std::string> seen;
  while (rows.Next()) {
    const Row& r = rows.row();
    // sqlite_sequence has no unique key and accepts ordinary writes, so a repeated name is
    // possible; the set catches it, since out already holds each table.
    if (r.size() != 2 || r[0].kind() != ValueKind::kText || !autos.count(r[0].str()) ||
        !seen.insert(r[0].str()).second) {
      return Error("invalid SQLite sequence inventory");
    }
    // SQLite does not force a type on seq, so text can be stored there as well.
    if (r[1].kind() != ValueKind::kInt64 || r[1].int64() < 0) {
      return Error("SQLite sequence must be a nonnegative integer");
    }
    out[r[0].str()] = std::to_string(r[1].int64());
  }
  PEXO_RETURN_IF_ERROR(rows.Close());
  return out;
}

// MySQL records the next ID, not the last one, so the result is that value minus one. A table
// absent from the answer is not noticed here but by validateSequences() in the caller.
Result<SequenceInventory> mysqlSequences(const Context& ctx, Runner& runner, const AutomaticKeyInventory& autos) {
  SequenceInventory out;
  PEXO_ASSIGN_OR_RETURN(
      Rows rows,
      runner.Query(ctx,
                   "SELECT c.TABLE_NAME,c.COLUMN_NAME,CAST(t.AUTO_INCREMENT AS CHAR) FROM information_schema.COLUMNS c "
                   "JOIN information_schema.TABLES t ON t.TABLE_SCHEMA=c.TABLE_SCHEMA AND t.TABLE_NAME=c.TABLE_NAME "
                   "WHERE c.TABLE_SCHEMA=DATABASE() AND c.EXTRA LIKE '%auto_increment%'"));
  while (rows.Next()) {
    const Row& r = rows.row();
    auto isString = [](const Value& v) { return v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes; };
    // A NULL counter fails this test too, since it is neither text nor bytes.
    if (r.size() != 3 || !isString(r[0]) || !isString(r[1]) || !isString(r[2])) {
      return Error("unexpected MySQL automatic key inventory");
    }
    const std::string& table = r[0].str();
    auto it = autos.find(table);
    if (it == autos.end() || r[1].str().empty() || r[1].str() != it->second || out.count(table)) {
      return Error("unexpected MySQL automatic key inventory");
    }
    const std::string& text = r[2].str();
    uint64_t next = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), next);
    // The lower bound keeps the unsigned subtraction below from wrapping: next=1 gives "0", the
    // value of an unused table, and next=42 gives "41".
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() || next < 1 ||
        next > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("MySQL next ID outside portable SQLite range: " + table);
    }
    out[table] = std::to_string(next - 1);
  }
  PEXO_RETURN_IF_ERROR(rows.Close());
  return out;
}

}  // namespace

Result<SequenceInventory> sequences(const Context& ctx, Runner& runner, bool sqlite) {
  PEXO_ASSIGN_OR_RETURN(AutomaticKeyInventory autos, automaticColumns());
  PEXO_ASSIGN_OR_RETURN(SequenceInventory inv,
                        sqlite ? sqliteSequences(ctx, runner, autos) : mysqlSequences(ctx, runner, autos));
  // Has to precede the loop, which reads inv[table] and dereferences sequenceNumber() without
  // checking either.
  PEXO_RETURN_IF_ERROR(validateSequences(inv));
  for (const auto& [table, column] : autos) {
    // COALESCE turns the NULL maximum of an empty table into 0, so a sequence of "0" passes for
    // it.
    PEXO_ASSIGN_OR_RETURN(auto row, runner.QueryRow(ctx, "SELECT COALESCE(MAX(" + QuoteIdentifier(column) +
                                                             "),0) FROM " + QuoteIdentifier(table)));
    if (!row || row->empty()) return Error("automatic key maximum missing");
    auto max = valueAsInt64((*row)[0]);
    if (!max.ok()) {
      return Wrap(max.status(), "automatic key outside portable range: " + table + ": " + max.status().text());
    }
    // Equality is fine: sequence 3 with largest ID 3 means the newest row still exists. A smaller
    // sequence would allow an ID already in use to be handed out again.
    if (*sequenceNumber(inv[table]) < *max) return Error("sequence below existing IDs: " + table);
  }
  return inv;
}

}  // namespace pexo::database
