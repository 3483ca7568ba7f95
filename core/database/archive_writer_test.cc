/*
 * Exports small SQLite databases and checks the resulting archives: their gzip header, their JSON
 * lines, the fingerprints and the refusal of unknown tables. Each test starts with a new database
 * from the fixture, and Export returns the compressed bytes, which are unzipped before text is
 * searched. The snapshot test calls writeArchive directly, because it has to insert a row between
 * opening the snapshot and writing.
 */
#include "core/database/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/database/archive_reader.h"
#include "core/database/archive_testing.h"
#include "core/database/fingerprint.h"

namespace pexo::database {
namespace {

using testing::Gunzip;
using testing::NewSQLite;
using testing::Seed;

// Next to this file, wherever the test runs from.
std::string GoldenPath() {
  // The environment variable wins over the build-time macro of the same name used below.
  const char* dir = std::getenv("PEXO_SOURCE_DIR");
  if (dir) return std::string(dir) + "/core/database/archive_writer_golden.jsonl";
  return std::string(PEXO_SOURCE_DIR) + "/core/database/archive_writer_golden.jsonl";
}

// Returns the compressed archive; `out` is replaced only when the export succeeds.
Result<std::string> Export(Handle& db, bool digests = false, std::vector<TableDigest>* out = nullptr) {
  archive::StringWriter sink;
  auto list = exportSnapshot(Context::Background(), db, sink, digests);
  if (!list.ok()) return list.status();
  if (out) *out = *list;
  return sink.out;
}

// The lines of an archive that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

class ArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = NewSQLite(ctx_, "source.sqlite");
    ASSERT_TRUE(db.ok()) << db.status().text();
    db_ = *db;
  }
  // Closes the database while host_ still exists, since members are destroyed only after TearDown.
  void TearDown() override { db_.Close(); }

  Context ctx_ = Context::Background();
  win::testing::TempHost host_;
  Handle db_;
};

TEST_F(ArchiveWriterTest, SeededDatabaseMatchesGoldenArchive) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  auto gz = Export(db_);
  ASSERT_TRUE(gz.ok()) << gz.status().text();
  // One gzip member without name, comment, extra field or time.
  ASSERT_GE(gz->size(), 18u);
  // The size check allows for a 10-byte gzip header and an 8-byte trailer. Bytes 0 and 1 are the
  // gzip mark, byte 3 holds the flags and bytes 4 to 7 the time.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ((*gz)[3], 0) << "gzip flags";
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0')) << "gzip modification time";
  std::string text = Gunzip(*gz);

  const std::string golden = GoldenPath();
  // With this variable set, the golden file is rewritten first and the comparison below then reads
  // back the same text. The temporary stream closes the file at the end of its statement, before
  // it is opened for reading.
  if (std::getenv("PEXO_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << text;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << golden;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The unzipped text is compared, so a zlib that compresses differently does not break the test.
  EXPECT_EQ(text, want);

  // Reads the same bytes back through the reader, so writer and reader are tested against each
  // other.
  archive::MemoryReader src(*gz);
  auto sum = Verify(ctx_, &src);
  ASSERT_TRUE(sum.ok()) << sum.status().text();
  EXPECT_EQ(sum->tables, 30);
  EXPECT_EQ(sum->format, 2);
  EXPECT_EQ(sum->sequences.at("logger_samples"), "3");
}

TEST_F(ArchiveWriterTest, LegacyTablesAndInternalVariableVersion) {
  // An older database without the two newest tables.
  ASSERT_TRUE(db_.Exec(ctx_, "DROP TABLE recipe_combinations").ok());
  ASSERT_TRUE(db_.Exec(ctx_, "DROP TABLE rozoriz_internal_values_v1").ok());
  auto gz = Export(db_);
  ASSERT_TRUE(gz.ok()) << gz.status().text();
  std::string text = Gunzip(*gz);
  EXPECT_EQ(Lines(text, "{\"recipeCombinationsVersion\":1,\"internalVariablesVersion\":1,").size(), 1u);
  // Both dropped tables still get a record. The next table record follows right after the newline,
  // which shows that no rows were written between them.
  EXPECT_NE(text.find("{\"table\":\"rozoriz_internal_values_v1\",\"columns\":[\"project_id\",\"machine_id\","
                      "\"variable_id\",\"data_type\",\"value_json\"]}\n{\"table\":\"recipe_combinations\","),
            std::string::npos);
  // The end record is 12 characters plus a newline, hence 13.
  EXPECT_TRUE(text.size() > 13 && text.compare(text.size() - 13, 13, "{\"end\":true}\n") == 0);
  // The last table has no rows either: its column list is followed directly by the end record.
  EXPECT_NE(text.find("\"choices_json\"]}\n{\"end\":true}\n"), std::string::npos);

  // A composite internal row raises the data version.
  auto db2 = NewSQLite(ctx_, "composite.sqlite");
  ASSERT_TRUE(db2.ok());
  // The data type is Float, so only the internal-leaf- prefix of the variable ID can raise the
  // version to 2.
  ASSERT_TRUE(db2->Exec(ctx_,
                        "INSERT INTO rozoriz_internal_values_v1(project_id,machine_id,variable_id,data_type,value_json) "
                        "VALUES ('p','m','internal-leaf-1','Float','1')")
                  .ok());
  auto gz2 = Export(*db2);
  ASSERT_TRUE(gz2.ok()) << gz2.status().text();
  EXPECT_EQ(Lines(Gunzip(*gz2), "{\"recipeCombinationsVersion\":1,\"internalVariablesVersion\":2,").size(), 1u);
  // TearDown closes only db_, so this second database is closed by hand.
  db2->Close();
}

TEST_F(ArchiveWriterTest, DigestsComeFromTheSameSnapshot) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  std::vector<TableDigest> withDigests;
  ASSERT_TRUE(Export(db_, true, &withDigests).ok());
  // Nothing changes between the two calls, so fingerprints taken separately must equal those of
  // the export.
  auto fresh = Fingerprint(ctx_, db_);
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  EXPECT_EQ(withDigests, *fresh);
  // Starts with one entry, so the list can end up empty only if Export really replaces it.
  std::vector<TableDigest> none{TableDigest{}};
  ASSERT_TRUE(Export(db_, false, &none).ok());
  EXPECT_TRUE(none.empty());
}

TEST_F(ArchiveWriterTest, InsertCommittedDuringSnapshotIsNotArchived) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  // The snapshot has to be open before the insert; otherwise the new row would rightly be part of
  // the archive.
  auto snap = ArchiveSnapshot::Begin(ctx_, db_);
  ASSERT_TRUE(snap.ok()) << snap.status().text();
  // Another connection commits a new row (and a new automatic ID).
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                       "VALUES ('m-9','late','7','good','2024-05-01 12:00:00')")
                  .ok());
  archive::StringWriter sink;
  ASSERT_TRUE(writeArchive(ctx_, **snap, sink, false).ok());
  ASSERT_TRUE((*snap)->Commit(ctx_).ok());
  (*snap)->Close();
  std::string text = Gunzip(sink.out);
  EXPECT_EQ(text.find("late"), std::string::npos);
  // The sequence value must come from the snapshot too: it is still 3, although the insert has
  // moved it to 4.
  EXPECT_NE(text.find("\"logger_samples\":\"3\""), std::string::npos);

  // A second export finds the row, so its absence above was due to the snapshot and not to a
  // failed insert.
  auto after = Export(db_);
  ASSERT_TRUE(after.ok());
  std::string later = Gunzip(*after);
  EXPECT_NE(later.find("late"), std::string::npos);
  EXPECT_NE(later.find("\"logger_samples\":\"4\""), std::string::npos);
}

TEST_F(ArchiveWriterTest, RendersValuesByDeliveredType) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  // An INTEGER column keeps 1.5 as a REAL; a BLOB stays bytes.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE machines SET position=1234567.5, module_version=? WHERE id='m-9'",
                       {Value::Bytes(std::string("\x00\xff", 2))})
                  .ok());
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE machines SET position=0.25 WHERE id='m-10'").ok());
  auto gz = Export(db_);
  ASSERT_TRUE(gz.ok()) << gz.status().text();
  std::vector<std::string> rows;
  for (const auto& line : Lines(Gunzip(*gz), "{\"row\":")) {
    // Keeps only the rows with a "press" cell, which are the two machines updated above.
    if (line.find("\"value\":\"press\"") != std::string::npos) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 2u);
  // The bytes 00 ff become AP8= in Base64; they were built with an explicit length, since the zero
  // byte would otherwise end the string. The shortest form of 1234567.5 uses an exponent, while
  // 0.25 below stays a plain decimal.
  EXPECT_NE(rows[0].find(R"({"kind":"bytes","value":"AP8="},{"kind":"text","value":"Pressa è ✓"},{"kind":"text","value":"1.2345675e+06"})"),
            std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find(R"({"kind":"text","value":"0.25"})"), std::string::npos) << rows[1];
}

TEST_F(ArchiveWriterTest, RefusesSourcesTheArchiveWouldNotCover) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY)").ok());
  auto gz = Export(db_);
  ASSERT_FALSE(gz.ok());
  // The extra table is not in the schema, so the export must fail and name it instead of leaving
  // it out silently.
  EXPECT_EQ(gz.status().text(), "unsupported SQL object notes; archive/migration would omit data, refused");
}

}  // namespace
}  // namespace pexo::database
