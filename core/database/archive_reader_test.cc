/*
 * Builds archives as lists of JSON lines, compresses them and checks how the archive reader takes
 * or refuses them. BaseLines gives a complete archive without rows, the helpers below it add, find
 * or replace single lines, and Join and Gzip turn the result into bytes. Most checks go through
 * VerifyBytes, which reads to the end and yields either the counts or the first refusal; one test
 * drives Next by hand to look at decoded cells. Refusals are compared by their full text, so
 * rewording a message in the reader breaks these tests.
 */
#include "core/database/archive_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/database/archive_testing.h"
#include "core/database/schema.h"

namespace pexo::database {
namespace {

using testing::Gzip;

// The three data versions are 1, so the tables that depend on them are expected. The sequence of
// auth_users is 7 and acts as a ceiling: a row with ID 7 passes and one with ID 8 is refused.
// Edits below search this text literally, so a blank or a changed member order would break them.
const char* kHeader =
    R"({"recipeCombinationsVersion":1,"internalVariablesVersion":1,"historyMappingsVersion":1,"format":2,)"
    R"("sequences":{"auth_group_permissions":"0","auth_groups":"0","auth_permissions":"0","auth_users":"7",)"
    R"("auth_users_details":"0","auth_users_tokens":"0","logger_samples":"0"}})";

// The lines of a complete archive without rows: header, the 30 table records
// with the schema's columns, end.
std::vector<std::string> BaseLines() {
  std::vector<std::string> lines{kHeader};
  auto def = Definition();
  EXPECT_TRUE(def.ok());
  // The statements' order is kept, because the reader refuses tables that come in another order.
  for (const auto& st : def->statements) {
    ArchiveRecord r;
    r.table = st.table;
    r.columns = StatementColumns(st.sql);
    // The schema has to declare `active` for this table, since erase needs the position of a real
    // element.
    if (st.table == "history_alarms") r.columns->erase(std::find(r.columns->begin(), r.columns->end(), "active"));
    std::string line;
    AppendArchiveRecord(line, r);
    // AppendArchiveRecord ends its text with a line feed and Join adds another line end; keeping
    // both would put an empty line after each table record.
    line.pop_back();
    lines.push_back(line);
  }
  // Without this record the reader reports an unexpected EOF, even when the tables are complete.
  lines.push_back(R"({"end":true})");
  return lines;
}

// Finds the table record by its opening text. The closing quote belongs to the key, so `users`
// can't match a longer name that starts the same way. It relies on `table` being the first member
// written, which holds when the versions and format are zero. A missing table fails the test and
// yields 0, the index of the header.
size_t TableLine(const std::vector<std::string>& lines, std::string_view table) {
  std::string key = "{\"table\":\"" + std::string(table) + "\"";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(key, 0) == 0) return i;
  }
  ADD_FAILURE() << "no table " << table;
  return 0;
}

// Puts the row directly behind its table record, since a row belongs to the table read last. A
// second row for the same table therefore lands before the first one.
void AddRow(std::vector<std::string>& lines, std::string_view table, std::string row) {
  lines.insert(lines.begin() + static_cast<long>(TableLine(lines, table)) + 1, std::move(row));
}

// The last line gets its line end too, so an added empty string becomes a lone line end behind the
// end record.
std::string Join(const std::vector<std::string>& lines, const char* eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

// Eleven cells for auth_users. Cell 0 is the ID that is held against the sequence, cell 3 is
// base64 for `a@x`, cell 8 is SQL NULL, and cell 10 is text without a value, which means an empty
// string and not NULL.
const std::string kUserRow = R"({"row":[{"kind":"text","value":"7"},{"kind":"text","value":"Admin"},)"
                             R"({"kind":"text","value":"admin"},{"kind":"bytes","value":"YUB4"},)"
                             R"({"kind":"text","value":"p"},{"kind":"text","value":"1"},)"
                             R"({"kind":"text","value":"active"},{"kind":"text","value":"2024-05-01 10:00:00"},)"
                             R"({"kind":"null"},{"kind":"text","value":"0"},{"kind":"text"}]})";

// Swaps the ID for another one. The first match is cell 0, and 11 is the length of `"value":"7"`
// with its quotes and colon.
std::string UserRow(std::string_view id) {
  std::string r = kUserRow;
  return r.replace(r.find(R"("value":"7")"), 11, "\"value\":\"" + std::string(id) + "\"");
}

// A row of five cells with the variable in the third and its type in the fourth. Both are pasted
// in without escaping, so they must not hold quotes or backslashes.
std::string InternalRow(std::string_view variable, std::string_view type) {
  return R"({"row":[{"kind":"text","value":"p"},{"kind":"text","value":"m"},{"kind":"text","value":")" +
         std::string(variable) + R"("},{"kind":"text","value":")" + std::string(type) +
         R"("},{"kind":"text","value":"1"}]})";
}

// Reads a whole archive from memory. The source lives on this frame, which is long enough because
// Verify has finished with it by the time it returns.
Result<ArchiveSummary> VerifyBytes(const std::string& gz, const ArchiveLimits& limits = {},
                                   const Context& ctx = Context::Background()) {
  archive::MemoryReader src(gz);
  return Verify(ctx, &src, limits);
}

TEST(ArchiveReader, ReadsACompleteArchive) {
  auto lines = BaseLines();
  AddRow(lines, "auth_users", kUserRow);
  AddRow(lines, "rozoriz_internal_values_v1", InternalRow("speed", "Float"));
  // Both line endings have to give the same counts, so a carriage return before the line feed is
  // no part of the record.
  for (const char* eol : {"\n", "\r\n"}) {
    auto sum = VerifyBytes(Gzip(Join(lines, eol)));
    ASSERT_TRUE(sum.ok()) << sum.status().text();
    // Neither the header nor the end record counts as a table, and the two added rows are counted
    // apart.
    EXPECT_EQ(sum->tables, 30);
    EXPECT_EQ(sum->rows, 2);
    EXPECT_EQ(sum->format, 2);
    EXPECT_EQ(sum->sequences.at("auth_users"), "7");
  }
  // The last line may lack its line feed.
  std::string text = Join(lines);
  // Takes off the final line feed, so the end record is closed by the end of the stream instead.
  text.pop_back();
  EXPECT_TRUE(VerifyBytes(Gzip(text)).ok());

  // Cell contents reach the importer decoded; the end repeats.
  std::string gz = Gzip(Join(lines));
  // Opens the reader directly, as Verify hands back counts and no cell contents.
  archive::MemoryReader src(gz);
  auto reader = ArchiveReader::Open(Context::Background(), &src);
  ASSERT_TRUE(reader.ok()) << reader.status().text();
  ArchiveRecord rec;
  Result<bool> more = true;
  // The status is tested before the value is read. The loop ends on an error or on false, and the
  // check behind it tells the two apart.
  while ((more = (*reader)->Next(&rec)).ok() && *more) {
    if (rec.row && (*reader)->currentTable() == "auth_users") {
      // The cell was sent as `YUB4` with kind `bytes`, so this proves that contents() holds the
      // decoded bytes.
      EXPECT_EQ((*reader)->contents()[3], "a@x");
      EXPECT_TRUE((*reader)->nulls()[8]);
      // A text cell without a value must stay distinct from the NULL in cell 8.
      EXPECT_FALSE((*reader)->nulls()[10]);
    }
  }
  ASSERT_TRUE(more.ok()) << more.status().text();
  // Asks again after the end was reported; the answer has to be false once more and not an error.
  more = (*reader)->Next(&rec);
  ASSERT_TRUE(more.ok()) << more.status().text();
  EXPECT_FALSE(*more);
}

TEST(ArchiveReader, HeaderVersionsSelectTheExpectedTables) {
  auto drop = [](std::vector<std::string>& lines, std::string_view table) {
    lines.erase(lines.begin() + static_cast<long>(TableLine(lines, table)));
  };
  // Takes the lines by value, so the archive passed in stays as it was. The text to replace must
  // occur in the header, or replace throws.
  auto withHeader = [](std::vector<std::string> lines, std::string_view from, std::string_view to) {
    lines[0].replace(lines[0].find(from), from.size(), to);
    return lines;
  };
  // A header without the three versions stands for an archive that lacks five of the tables, hence
  // 30 - 5 = 25 below.
  auto old = withHeader(BaseLines(), R"("recipeCombinationsVersion":1,"internalVariablesVersion":1,"historyMappingsVersion":1,)", "");
  for (auto t : {"recipe_combinations", "rozoriz_internal_values_v1", "history_mappings_v1", "telemetry_history_v2",
                 "logger_samples_v2"}) {
    drop(old, t);
  }
  auto sum = VerifyBytes(Gzip(Join(old)));
  ASSERT_TRUE(sum.ok()) << sum.status().text();
  EXPECT_EQ(sum->tables, 25);

  // Removing one version shrinks the expected list by one table. The archive is first refused
  // because it still carries recipe_combinations, then accepted once that record is dropped.
  auto noRecipes = withHeader(BaseLines(), R"("recipeCombinationsVersion":1,)", "");
  EXPECT_EQ(VerifyBytes(Gzip(Join(noRecipes))).status().text(), "invalid database backup table");
  drop(noRecipes, "recipe_combinations");
  EXPECT_TRUE(VerifyBytes(Gzip(Join(noRecipes))).ok());
}

TEST(ArchiveReader, RefusesMalformedArchives) {
  using Edit = std::function<void(std::vector<std::string>&)>;
  // The edits made by these three helpers run later, in the loop below, and capture string views
  // by copy. The text behind such a view must live until then, as string literals and `users` do.
  auto header = [](std::string_view from, std::string_view to) -> Edit {
    return [=](std::vector<std::string>& l) { l[0].replace(l[0].find(from), from.size(), to); };
  };
  auto row = [](std::string_view table, std::string r) -> Edit {
    return [=](std::vector<std::string>& l) { AddRow(l, table, r); };
  };
  // Replaces the table record itself, so a case can send a faulty column list at the right place
  // in the order.
  auto at = [](std::string_view table, std::string r) -> Edit {
    return [=](std::vector<std::string>& l) { l[TableLine(l, table)] = r; };
  };
  const std::string users = "auth_users";
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"format 1", header(R"("format":2)", R"("format":1)"),
       "lossless database backup format 2 required; format 1 omits automatic ID history"},
      {"header with columns", header(R"("format":2,)", R"("format":2,"columns":[],)"),
       "lossless database backup format 2 required; format 1 omits automatic ID history"},
      {"recipe version 2", header(R"("recipeCombinationsVersion":1)", R"("recipeCombinationsVersion":2)"),
       "unsupported line recipe combination backup contract"},
      {"internal version -1", header(R"("internalVariablesVersion":1)", R"("internalVariablesVersion":-1)"),
       "unsupported internal variable backup contract"},
      {"last version failure wins",
       [](std::vector<std::string>& l) {
         // Two versions are out of range at once, and the expected text names the history mapping.
         // It pins down which refusal is reported when several apply.
         l[0] = std::string(kHeader);
         for (auto [a, b] : {std::pair{"\"internalVariablesVersion\":1", "\"internalVariablesVersion\":3"},
                             std::pair{"\"historyMappingsVersion\":1", "\"historyMappingsVersion\":2"}}) {
           l[0].replace(l[0].find(a), std::string(a).size(), b);
         }
       },
       "unsupported history mapping backup contract"},
      {"sequence missing", header(R"("logger_samples":"0")", R"("other":"0")"),
       "complete automatic key inventory required"},
      {"sequence not canonical", header(R"("auth_users":"7")", R"("auth_users":"07")"),
       "invalid sequence for auth_users: canonical nonnegative signed-64 sequence required"},
      {"tables out of order", [](auto& l) { std::swap(l[2], l[3]); }, "invalid database backup table"},
      {"table without columns", at("users", R"({"table":"users"})"), "invalid database backup table"},
      {"duplicate column", at("users", R"({"table":"users","columns":["id","id"]})"),
       "invalid database backup columns"},
      {"empty column", at("users", R"({"table":"users","columns":["id",""]})"), "invalid database backup columns"},
      {"automatic key column missing", at(users, R"({"table":"auth_users","columns":["name"]})"),
       "database backup automatic key column missing"},
      {"internal columns missing", at("rozoriz_internal_values_v1", R"({"table":"rozoriz_internal_values_v1","columns":["project_id"]})"),
       "Internal backup identity and type columns required"},
      {"duplicate key", row(users, R"({"row":[{"kind":"text","kind":"text"}]})"), "duplicate database backup field"},
      {"deep nesting", row(users, R"({"row":[{"kind":"text","value":"1"}],"x":[[[[[[[[1]]]]]]]]})"),
       "database backup JSON nesting limit exceeded"},
      {"two objects on a line", row(users, kUserRow + kUserRow), "trailing database backup JSON"},
      {"unknown member", row(users, R"({"rows":[]})"), "json: unknown field \"rows\""},
      {"ID above its sequence", row(users, UserRow("8")), "database backup ID exceeds its sequence history"},
      {"ID not a number", row(users, UserRow("x")), "database backup ID exceeds its sequence history"},
      {"null ID",
       row(users, [] {
         // Replaces the whole ID cell, 27 characters long, with a NULL cell. A missing ID gets the
         // same refusal as one above the sequence.
         std::string r = kUserRow;
         return r.replace(r.find(R"({"kind":"text","value":"7"})"), 27, R"({"kind":"null"})");
       }()),
       "database backup ID exceeds its sequence history"},
      {"null cell with value", row("users", R"({"row":[{"kind":"null","value":"x"},{"kind":"text"},{"kind":"text"},{"kind":"text"},{"kind":"text"},{"kind":"text"},{"kind":"text"},{"kind":"text"}]})"),
       "invalid null backup cell"},
      {"unknown cell kind", row("rozoriz_maintenance", R"({"row":[{"kind":"blob"},{"kind":"text"}]})"),
       "invalid database backup cell"},
      {"bad base64", row("rozoriz_maintenance", R"({"row":[{"kind":"bytes","value":"!!"},{"kind":"text"}]})"),
       "illegal base64 data at input byte 0"},
      {"row before any table", [](auto& l) { l.insert(l.begin() + 1, R"({"row":[{"kind":"text"}]})"); },
       "invalid database backup row"},
      {"too few cells", row("rozoriz_maintenance", R"({"row":[{"kind":"text"}]})"), "invalid database backup row"},
      {"row with columns", row("rozoriz_maintenance", R"({"row":[{"kind":"text"},{"kind":"text"}],"columns":["a"]})"),
       "invalid database backup row"},
      {"metadata later", row("rozoriz_maintenance", R"({"format":2})"), "unexpected database backup metadata"},
      {"empty sequences later", row("rozoriz_maintenance", R"({"sequences":{}})"),
       "unexpected database backup metadata"},
      {"end too early", [](auto& l) { l.insert(l.begin() + 5, R"({"end":true})"); }, "incomplete database backup"},
      {"end with table", [](auto& l) { l.back() = R"({"end":true,"table":"x"})"; }, "incomplete database backup"},
      {"extra table", [](auto& l) { l.insert(l.end() - 1, R"({"table":"notes","columns":["id"]})"); },
       "invalid database backup table"},
      {"composite in version 1", row("rozoriz_internal_values_v1", InternalRow("speed", "ShapeV1")),
       "Internal composite rows require logical backup data version 2"},
      {"leaf in version 1", row("rozoriz_internal_values_v1", InternalRow("internal-leaf-7", "Float")),
       "Internal composite rows require logical backup data version 2"},
      {"no end record", [](auto& l) { l.pop_back(); }, "unexpected EOF"},
      {"stops after a table", [](auto& l) { l.resize(4); }, "unexpected EOF"},
      {"empty line", [](auto& l) { l.insert(l.begin() + 3, ""); }, "unexpected EOF"},
      {"null line", [](auto& l) { l.insert(l.begin() + 3, "null"); }, "invalid database backup row"},
      {"empty line after end", [](auto& l) { l.push_back(""); }, "trailing database backup records"},
      {"record after end", [](auto& l) { l.push_back(R"({"end":true})"); }, "trailing database backup records"},
  };
  // Each case edits a fresh copy, so changes don't add up. An archive that is wrongly accepted
  // ends the test, as there is no refusal text to compare, while a wrong text is noted and the
  // loop goes on.
  for (const auto& c : cases) {
    auto lines = BaseLines();
    c.edit(lines);
    auto sum = VerifyBytes(Gzip(Join(lines)));
    ASSERT_FALSE(sum.ok()) << c.name;
    EXPECT_EQ(sum.status().text(), c.want) << c.name;
  }

  // A composite row is fine in data version 2.
  auto v2 = BaseLines();
  // The row added next has both traits that version 1 refuses, the leaf name and the composite
  // type, so version 2 has to lift both checks. The replaced text is 28 characters long.
  v2[0].replace(v2[0].find("\"internalVariablesVersion\":1"), 28, "\"internalVariablesVersion\":2");
  AddRow(v2, "rozoriz_internal_values_v1", InternalRow("internal-leaf-7", "ShapeV1"));
  EXPECT_TRUE(VerifyBytes(Gzip(Join(v2))).ok());
}

TEST(ArchiveReader, RefusesDamagedOrOversizedStreams) {
  const std::string text = Join(BaseLines());
  const std::string gz = Gzip(text);
  std::string badCrc = gz;
  // A gzip member ends with four bytes of CRC and four of length. The sixth byte from the end is
  // therefore inside the CRC, and the compressed data stays intact.
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string notGzip = "plain text, not gzip";
  // Limits are given in the order compressed, plain, line. The two compressed cases differ on
  // purpose: half the size cuts the data short and reads as an unexpected EOF, while one byte less
  // than the whole is reported as the size limit. The cut member loses the length field of its
  // trailer.
  struct Case {
    const char* name;
    std::string data;
    ArchiveLimits limits;
    std::string want;
  } cases[] = {
      {"second member", gz + Gzip("{}\n"), {}, "trailing database backup stream"},
      {"trailing byte", gz + "x", {}, "trailing database backup stream"},
      {"damaged checksum", badCrc, {}, "gzip: incorrect data check"},
      {"cut member", gz.substr(0, gz.size() - 4), {}, "unexpected EOF"},
      {"cut in header", gz.substr(0, 5), {}, "unexpected EOF"},
      {"empty source", "", {}, "unexpected EOF"},
      {"not gzip", notGzip, {}, "gzip: incorrect header check"},
      {"line too long", gz, {kArchiveSizeLimit, kArchiveSizeLimit, 200}, "bufio.Scanner: token too long"},
      {"plain size limit", gz, {kArchiveSizeLimit, text.size() - 1, kArchiveLineLimit},
       "database backup size limit exceeded"},
      {"plain limit in a line", gz, {kArchiveSizeLimit, 500, kArchiveLineLimit}, "database backup size limit exceeded"},
      {"compressed limit", gz, {gz.size() / 2, kArchiveSizeLimit, kArchiveLineLimit}, "unexpected EOF"},
      {"compressed limit at the end", gz, {gz.size() - 1, kArchiveSizeLimit, kArchiveLineLimit},
       "database backup size limit exceeded"},
  };
  for (const auto& c : cases) {
    auto sum = VerifyBytes(c.data, c.limits);
    ASSERT_FALSE(sum.ok()) << c.name;
    EXPECT_EQ(sum.status().text(), c.want) << c.name;
  }
  // Exactly at both limits the archive still reads.
  EXPECT_TRUE(VerifyBytes(gz, {gz.size(), text.size(), kArchiveLineLimit}).ok());
  // A byte past the member that uses up the limit.
  EXPECT_EQ(VerifyBytes(gz + "xx", {gz.size(), kArchiveSizeLimit, kArchiveLineLimit}).status().text(),
            "database backup size limit exceeded");

  // Cancelled before the first read, so even a correct archive has to be refused with the
  // context's own error.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_EQ(VerifyBytes(gz, {}, cancelled).status().text(), "context canceled");
}

}  // namespace
}  // namespace pexo::database
