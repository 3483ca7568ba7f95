/*
 * Pins down the table digests by which databases are compared: the exact stream that is hashed,
 * the row order, what is refused, the checks on a stored list, and the JSON form. Each test gets a
 * new SQLite database from the fixture; most change it through SQL and read its digests with Take.
 * The first test hashes a stream spelled out in the test itself, so a change to the stream's form
 * cannot pass unnoticed. The list tests edit a good list in memory and expect the same refusal
 * from ValidateDigests and from either side of Compare.
 */
#include "core/database/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/database/archive_testing.h"

namespace pexo::database {
namespace {

using testing::NewSQLite;
using testing::Seed;

// Takes its length from n, which EVP_Digest sets to 32 for SHA-256, so the result has 64
// lower-case hex digits.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The pointer leads into the caller's list and is valid only as long as that list is; an absent
// table gives null.
const TableDigest* Find(const std::vector<TableDigest>& list, std::string_view table) {
  for (const auto& d : list) {
    if (d.table == table) return &d;
  }
  return nullptr;
}

class FingerprintTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    auto db = NewSQLite(ctx_, "fp.sqlite");
    ASSERT_TRUE(db.ok()) << db.status().text();
    db_ = *db;
  }
  void TearDown() override { db_.Close(); }

  // Uses EXPECT because ASSERT needs a function returning void. A failed fingerprint yields an
  // empty list, which the tests then notice by its size.
  std::vector<TableDigest> Take(Handle& db) {
    auto list = Fingerprint(ctx_, db);
    EXPECT_TRUE(list.ok()) << list.status().text();
    return list.ok() ? *list : std::vector<TableDigest>{};
  }

  Context ctx_ = Context::Background();
  // Declared before db_, so it is destroyed after it.
  win::testing::TempHost host_;
  Handle db_;
};

TEST_F(FingerprintTest, HashesTheDocumentedStream) {
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO auth_groups(id,name,erasable,editable) VALUES (9,?,0,1)",
                       {Value::Bytes("\xff")})
                  .ok());
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO auth_groups(id,name,erasable,editable) VALUES (10,'x<y',1,1)").ok());
  // The four timestamps cover an offset with a fraction, text that is no date, a fraction of
  // zeros, and a date without a time.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO auth_users(id,name,username,email,password,group_id,status,created,modified,"
                       "erasable,editable) VALUES (3,'A','a','a@x','p',9,'active',"
                       "'2024-05-01T12:00:00.5+02:00','not a date',1,1),"
                       "(4,'B','b','b@x','p',10,'active','2024-05-01 10:00:00.000','2024-05-01',0,0)")
                  .ok());
  auto list = Take(db_);
  // Empty tables have entries too, so the count does not depend on the rows inserted above.
  ASSERT_EQ(list.size(), 30u);

  // Integer keys sort by their text: 10 before 9.
  const std::string groups =
      "[\"id\",\"name\",\"erasable\",\"editable\"]\n"
      "[\"10\",\"x\\u003cy\",\"1\",\"1\"]\n"
      "[\"9\",\"\\ufffd\",\"0\",\"1\"]\n";
  const TableDigest* g = Find(list, "auth_groups");
  ASSERT_NE(g, nullptr);
  // The mark is the numerically larger id, 10, although that row comes first in the stream.
  EXPECT_EQ(*g, (TableDigest{"auth_groups", 2, Sha256Hex(groups), "10"}));

  // The first line names the columns, then each row is an array of texts ended by a newline.
  // 12:00:00.5+02:00 becomes 10:00:00.5 in UTC, the fraction .000 is dropped, a bare date gains
  // midnight, and text that is no date stays as it was.
  const std::string users =
      "[\"id\",\"name\",\"username\",\"email\",\"password\",\"group_id\",\"status\",\"created\",\"modified\","
      "\"erasable\",\"editable\"]\n"
      "[\"3\",\"A\",\"a\",\"a@x\",\"p\",\"9\",\"active\",\"2024-05-01 10:00:00.5\",\"not a date\",\"1\",\"1\"]\n"
      "[\"4\",\"B\",\"b\",\"b@x\",\"p\",\"10\",\"active\",\"2024-05-01 10:00:00\",\"2024-05-01 00:00:00\",\"0\","
      "\"0\"]\n";
  const TableDigest* u = Find(list, "auth_users");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(*u, (TableDigest{"auth_users", 2, Sha256Hex(users), "4"}));

  // Tables without an automatic key carry no high-water mark.
  EXPECT_EQ(Find(list, "users")->sequenceHighWater, "");
  // An automatic key that has not given out an id reads "0", which differs from the empty mark of
  // a table without one.
  EXPECT_EQ(Find(list, "auth_users_tokens")->sequenceHighWater, "0");
}

TEST_F(FingerprintTest, LegacyEmptyTableEqualsEmptyTable) {
  // A literal instead of a computed hash, so any change to the digest of an empty table shows up.
  const std::string example = "7e63255d704d6b7ad5a32646ccf9f534020486bb6cfb215435e7b1d0a98bdf35";
  auto before = Take(db_);
  ASSERT_EQ(before.size(), 30u);
  EXPECT_EQ(*Find(before, "rozoriz_internal_values_v1"),
            (TableDigest{"rozoriz_internal_values_v1", 0, example, ""}));
  ASSERT_TRUE(db_.Exec(ctx_, "DROP TABLE rozoriz_internal_values_v1").ok());
  ASSERT_TRUE(db_.Exec(ctx_, "DROP TABLE recipe_combinations").ok());
  // The whole lists are equal, so a dropped table still has its entry, with zero rows and the
  // digest it had when empty.
  EXPECT_EQ(Take(db_), before);
}

TEST_F(FingerprintTest, SameRowsInAnotherOrderGiveTheSameList) {
  auto other = NewSQLite(ctx_, "other.sqlite");
  ASSERT_TRUE(other.ok());
  const char* a = "INSERT INTO users(id,username,display_name,role,password_hash,enabled,created_at,updated_at) "
                  "VALUES ('u-a','a','A','viewer','h',1,'2024-01-01 00:00:00','2024-01-01 00:00:00')";
  const char* b = "INSERT INTO users(id,username,display_name,role,password_hash,enabled,created_at,updated_at) "
                  "VALUES ('u-b','b','B','admin','h',0,'2024-01-01 00:00:00','2024-01-01 00:00:00')";
  ASSERT_TRUE(db_.Exec(ctx_, a).ok());
  ASSERT_TRUE(db_.Exec(ctx_, b).ok());
  // The same two inserts in the opposite order, so equal lists prove that insertion order has no
  // effect.
  ASSERT_TRUE(other->Exec(ctx_, b).ok());
  ASSERT_TRUE(other->Exec(ctx_, a).ok());
  EXPECT_EQ(Take(db_), Take(*other));
  // The row count stays at two; only the content differs, and Compare names the table.
  ASSERT_TRUE(other->Exec(ctx_, "UPDATE users SET enabled=1 WHERE id='u-b'").ok());
  EXPECT_EQ(Compare(Take(db_), Take(*other)).text(), "database verification failed for table users");
  other->Close();
}

TEST_F(FingerprintTest, RefusesValuesAndTablesItCannotHash) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  // SQLite keeps 0.5 as a floating-point value even in an integer column, because converting it
  // would lose the fraction.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE machines SET position=0.5 WHERE id='m-9'").ok());
  auto list = Fingerprint(ctx_, db_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.status().text(), "unsupported verification value in machines.position: float64");
  // Puts a whole number back first, so that the view is the only cause of the next refusal.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE machines SET position=2 WHERE id='m-9'").ok());
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE VIEW v AS SELECT 1").ok());
  EXPECT_EQ(Fingerprint(ctx_, db_).status().text(),
            "unsupported SQL object v; archive/migration would omit data, refused");
}

TEST_F(FingerprintTest, ValidatesAndComparesStoredLists) {
  ASSERT_TRUE(Seed(ctx_, db_).ok());
  const auto current = Take(db_);
  ASSERT_EQ(current.size(), 30u);
  EXPECT_TRUE(ValidateDigests(current).ok());
  EXPECT_TRUE(Compare(current, current).ok());

  // An older list of 28 entries compares with a database whose last two
  // tables are empty, and not with one where they hold rows.
  auto fresh = NewSQLite(ctx_, "fresh.sqlite");
  ASSERT_TRUE(fresh.ok());
  auto empty = Take(*fresh);
  std::vector<TableDigest> older(empty.begin(), empty.begin() + 28);
  EXPECT_TRUE(Compare(older, empty).ok());
  EXPECT_TRUE(Compare(empty, older).ok());
  // Both lists are well formed here, so the refusal comes from the seeded rows and not from the
  // shorter length.
  EXPECT_EQ(Compare(older, current).text(), "database verification failed for table users");
  ASSERT_TRUE(fresh->Exec(ctx_,
                          "INSERT INTO recipe_combinations(project_id,line_id,recipe_id,id,name,revision,choices_json) "
                          "VALUES ('p','l','r','c','n',1,'{}')")
                  .ok());
  EXPECT_EQ(Compare(older, Take(*fresh)).text(), "database verification failed for table recipe_combinations");
  fresh->Close();

  // Works on a copy of current, so each case carries exactly one fault.
  auto edit = [&](auto change) {
    auto list = current;
    change(list);
    return list;
  };
  // Returns a reference into the list being edited. A name that is not found gives the first
  // entry, so the names used below must match the list exactly.
  auto at = [](std::vector<TableDigest>& l, std::string_view table) -> TableDigest& {
    for (auto& d : l) {
      if (d.table == table) return d;
    }
    return l.front();
  };
  // Lists of 28 and 30 entries pass above, so 27 and 31 lie just outside. A digest of 63 digits
  // and one in upper case are refused with different texts, and "03" fails because a mark has a
  // single accepted spelling.
  struct Case {
    const char* name;
    std::vector<TableDigest> list;
    std::string want;
  } cases[] = {
      {"27 entries", std::vector<TableDigest>(current.begin(), current.begin() + 27),
       "database verification table inventory mismatch"},
      {"31 entries", edit([](auto& l) { l.push_back(l.back()); }), "database verification table inventory mismatch"},
      {"out of order", edit([](auto& l) { std::swap(l[1], l[2]); }), "invalid database verification digest"},
      {"negative rows", edit([&](auto& l) { at(l, "users").rows = -1; }), "invalid database verification digest"},
      {"short digest", edit([&](auto& l) { at(l, "users").sha256.pop_back(); }),
       "invalid database verification digest"},
      {"upper-case digest", edit([&](auto& l) { at(l, "users").sha256 = AsciiUpper(at(l, "users").sha256); }),
       "invalid database verification checksum"},
      {"leading zero", edit([&](auto& l) { at(l, "logger_samples").sequenceHighWater = "03"; }),
       "lossless sequence evidence missing for logger_samples: canonical nonnegative signed-64 sequence required"},
      {"missing mark", edit([&](auto& l) { at(l, "auth_groups").sequenceHighWater = ""; }),
       "lossless sequence evidence missing for auth_groups: canonical nonnegative signed-64 sequence required"},
      {"mark elsewhere", edit([&](auto& l) { at(l, "users").sequenceHighWater = "1"; }),
       "unexpected database verification sequence"},
  };
  // Compare must report the malformed list itself, whichever side it is on, before any difference
  // in content.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateDigests(c.list).text(), c.want) << c.name;
    EXPECT_EQ(Compare(c.list, current).text(), c.want) << c.name;
    EXPECT_EQ(Compare(current, c.list).text(), c.want) << c.name;
  }
  // "2" is a well-formed mark, so this list is valid and differs from current in the mark alone.
  auto moved = edit([&](auto& l) { at(l, "auth_users").sequenceHighWater = "2"; });
  EXPECT_EQ(Compare(current, moved).text(), "database verification failed for table auth_users");
}

TEST_F(FingerprintTest, DigestJsonForm) {
  TableDigest d{"logger_samples", 2, std::string(64, 'a'), "3"};
  auto text = json::EncodeCompact(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"table\":\"logger_samples\",\"rows\":2,\"sha256\":\"" + std::string(64, 'a') +
                       "\",\"sequenceHighWater\":\"3\"}");
  // An empty mark leaves the key out of the JSON altogether instead of writing an empty string.
  d.sequenceHighWater.clear();
  EXPECT_EQ(json::EncodeCompact(d)->find("sequenceHighWater"), std::string::npos);
}

}  // namespace
}  // namespace pexo::database
