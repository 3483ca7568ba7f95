/*
 * Checks three things: the validation of management mutations, the bcrypt hash of managed
 * passwords, and the setup that creates the first administrator with its catalog and panel. The
 * validation and hash tests call the functions directly. The setup tests run through a
 * parameterized fixture, once on SQLite and once on MySQL, and take table digests before and after
 * a call to prove that a refused or failed run leaves the data alone. Expected error texts are
 * compared literally, so changing a message in the code under test means changing it here too.
 */
#include "core/security/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/database/archive_testing.h"
#include "core/database/fingerprint.h"
#include "core/database/project.h"

namespace pexo::security {
namespace {

namespace dbt = database::testing;

// Whether `hash` is the bcrypt hash of `password` (first 72 bytes).
bool Verifies(const std::string& password, const std::string& hash) {
  // The crypt_data work area is large, so it lives on the heap instead of the stack.
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_rn reads the method, cost and salt from its
  // front and hashes the password again, so a matching password gives back exactly the same
  // string.
  const char* again = crypt_rn(password.substr(0, 72).c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return again != nullptr && hash == again;
}

// Builds a create mutation that passes validation whenever groupId is a valid identifier, so a
// test can spoil one field and know which one caused the refusal. The empty email is accepted, and
// "extra" is there to be dropped by validation.
Mutation UserCreate(FieldValue groupId) {
  return Mutation{"create", 0,
                  {{"name", std::string("Mario")},
                   {"username", std::string("mario")},
                   {"email", std::string("")},
                   {"groupId", groupId},
                   {"password", std::string("correct horse battery")},
                   {"extra", std::string("dropped")}}};
}

// Runs each value through numberID and through a whole user mutation, so that the two must agree
// on what an identifier is. Integers of 1 and above pass as JSON numbers, as int64 or as whole
// doubles; strings, booleans and absent values do not. Doubles stop at 9007199254740991 (2^53 -
// 1): from 2^53 on, neighbouring integers share one double, so the intended id could no longer be
// told.
TEST(ValidateMutationTest, IdentifierForms) {
  struct Case {
    FieldValue value;
    std::optional<int64_t> want;
  } cases[] = {
      {JsonNumber{"7"}, 7},         {int64_t{7}, 7},          {7.0, 7},
      {JsonNumber{"0"}, {}},        {JsonNumber{"-1"}, {}},   {JsonNumber{"7.5"}, {}},
      {std::string("7"), {}},       {true, {}},               {std::monostate{}, {}},
      {9007199254740991.0, 9007199254740991}, {9007199254740992.0, {}}, {7.5, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(numberID(cases[i].value), cases[i].want) << "case " << i;
    auto valid = ValidateMutation("users", UserCreate(cases[i].value));
    if (cases[i].want) {
      // This must be an ASSERT, because the next line reads the validated value.
      ASSERT_TRUE(valid.ok()) << "case " << i << ": " << valid.status().text();
      EXPECT_EQ(std::get<int64_t>(valid->values.at("groupId")), *cases[i].want);
    } else {
      EXPECT_EQ(valid.status().text(), "Campo non valido: groupId") << "case " << i;
    }
  }
}

// First looks at the normalized output of one good mutation, then walks a table of accepted and
// refused ones, checking the message, status and code of each refusal.
TEST(ValidateMutationTest, NormalizesAndRefuses) {
  auto valid = ValidateMutation("users", UserCreate(int64_t{3}));
  ASSERT_TRUE(valid.ok());
  EXPECT_FALSE(valid->values.contains("extra"));
  EXPECT_EQ(std::get<std::string>(valid->values.at("email")), "");
  const std::string& hash = std::get<std::string>(valid->values.at("password"));
  // rfind with position 0 only matches at the front, so this is a prefix check for the 2b variant
  // at cost 10.
  EXPECT_EQ(hash.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(Verifies("correct horse battery", hash));

  // Returns the valid user mutation with one field replaced, or added if it was not there.
  auto with = [](std::string_view name, FieldValue v) {
    Mutation m = UserCreate(int64_t{1});
    m.values[std::string(name)] = std::move(v);
    return m;
  };
  // Returns the valid user mutation with one field missing. The id follows the action: a create
  // carries 0, while an update needs a real id or it would be refused for that instead, as the
  // table's update row with id 0 shows.
  auto without = [](std::string_view name, std::string action = "create") {
    Mutation m = UserCreate(int64_t{1});
    m.values.erase(std::string(name));
    m.action = action;
    m.id = action == "create" ? 0 : 4;
    return m;
  };
  std::string astral;  // 33 characters outside the basic plane: 66 UTF-16 units
  // Counted as code points, 33 would fit the limit of 64, so the refusal below shows that such
  // characters count double.
  for (int i = 0; i < 33; ++i) astral += "\xF0\x9F\x98\x80";
  // Covers refusals of the collection, the action, the id and single fields. The password rows sit
  // on both sides of the limit: 64 letters pass and 65 do not. A missing username is an error on
  // create but not on update, and the delete row passes with an integer as name because a delete's
  // values are not judged.
  struct Case {
    std::string collection;
    Mutation mutation;
    int status;  // 0: accepted
    std::string text;
  } cases[] = {
      {"sessions", UserCreate(int64_t{1}), 404, "Risorsa auth non trovata"},
      {"users", Mutation{"replace", 1, {}}, 400, "Operazione auth non valida"},
      {"users", Mutation{"update", 0, {}}, 400, "Identificatore auth non valido"},
      {"users", Mutation{"delete", 5, {{"name", int64_t{1}}}}, 0, ""},
      {"users", with("username", std::string("")), 400, "Campo non valido: username"},
      {"users", without("username"), 400, "Campo richiesto: username"},
      {"users", without("username", "update"), 0, ""},
      {"users", with("password", std::string(64, 'a')), 0, ""},
      {"users", with("password", std::string(65, 'a')), 400, "Campo non valido: password"},
      {"users", with("password", astral), 400, "Campo non valido: password"},
      {"users", with("name", std::string("\xff")), 400, "Campo non valido: name"},
      {"groups", Mutation{"create", 0, {{"name", std::string(256, 'g')}}}, 400, "Campo non valido: name"},
      {"group-permissions", Mutation{"create", 0, {{"groupId", int64_t{1}}, {"permissionId", int64_t{2}},
                                                   {"value", int64_t{1}}}},
       400, "Campo non valido: value"},
      {"permissions", Mutation{"update", 2, {{"code", std::string("x")}}}, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateMutation(c.collection, c.mutation);
    if (c.status == 0) {
      EXPECT_TRUE(got.ok()) << c.collection << " " << c.text << got.status().text();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().text(), c.text);
    // The status must also carry a management error node, which holds the numeric status and the
    // code: 404 goes with "not_found", 400 with "validation_error".
    const ManagementErrorNode* e = FindManagementError(got.status());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->status(), c.status);
    EXPECT_EQ(e->code(), c.status == 404 ? "not_found" : "validation_error");
  }
  // A delete succeeds with its values discarded, even when they would be well formed.
  auto deleted = ValidateMutation("users", Mutation{"delete", 5, {{"name", std::string("x")}}});
  EXPECT_TRUE(deleted->values.empty());
}

// Pins down the cut at 72 bytes, the random salt and the refusal of NUL characters.
TEST(HashManagedPasswordTest, HashesTheFirst72BytesWithAFreshSalt) {
  // 40 two-byte characters: 80 bytes within the 64-unit limit.
  std::string longer;
  for (int i = 0; i < 40; ++i) longer += "\xC3\xA8";
  auto a = HashManagedPassword(longer), b = HashManagedPassword(longer);
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal passwords must give different hashes, since each call draws its own salt.
  EXPECT_NE(*a, *b);
  // The first 72 bytes are 36 whole characters. They verify against the hash of all 80 bytes,
  // while 70 bytes do not, so the cut lies neither lower nor higher.
  EXPECT_TRUE(Verifies(longer.substr(0, 72) + "tail", *a));
  EXPECT_FALSE(Verifies(longer.substr(0, 70), *a));
  // The explicit length of 14 keeps the text after the NUL; without it the string would end at
  // "pass" and the check would not be reached.
  EXPECT_FALSE(HashManagedPassword(std::string("pass\0word-long", 14)).ok());
}

// The blanks around every field are deliberate: the tests expect the names and email to be stored
// trimmed but the password to be hashed with its blanks.
Administrator Admin(std::string password = "  twelve chars  ") {
  return Administrator{" Amministratore ", " admin ", " admin@example.com ", std::move(password)};
}

// A small catalog of one line with two machines, which gives the access counts of 1 and 2 expected
// after setup.
runtimecatalog::Catalog Catalog() {
  runtimecatalog::Catalog c;
  c.formatVersion = 1;
  c.lines = {{"L1", "Line one", ""}};
  c.machines = {{"M1", "L1", "Press", "press", 0, 1, true}, {"M2", "L1", "Saw", "saw", 0, 1, true}};
  return c;
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1769846400));  // 2026-01-31T08:00:00Z

// Runs on each provider's database. Store wraps the fixture's own db_, so what the setup writes
// can be read back with plain queries; the database::MySQL type is used for SQLite as well.
class FirstAdministratorTest : public dbt::ProviderTest {
 protected:
  database::MySQL Store() { return database::MySQL{db_, dbt::TestSecret(), true}; }
};

// Follows a successful setup through the tables it fills, then repeats it on the same store.
TEST_P(FirstAdministratorTest, CreatesAdministratorCatalogPanelAndCode) {
  database::MySQL store = Store();
  auto result = InitializeRozorizAuthorization(ctx_, &store, "device-1", "Pannello 1", Admin(), Catalog(), kNow);
  ASSERT_TRUE(result.ok()) << result.status().text();
  EXPECT_TRUE(result->initialized);
  EXPECT_EQ(result->panelId, "device-1");
  // The code lives 15 minutes from the passed-in time: 08:00 becomes 08:15, the same 900 seconds
  // checked between the stored times below.
  EXPECT_EQ(result->expiresAt, "2026-01-31T08:15:00Z");
  ASSERT_EQ(result->activationCode.size(), 8u);
  EXPECT_EQ(result->activationCode.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto user = db_.QueryRow(ctx_, "SELECT name,username,email,password,group_id,status,erasable,editable FROM auth_users");
  // Two checks are needed before the double dereference: the query may fail, or succeed without a
  // row.
  ASSERT_TRUE(user.ok() && user->has_value());
  const database::Row& u = **user;
  EXPECT_EQ(u[0].str(), "Amministratore");
  EXPECT_EQ(u[1].str(), "admin");
  EXPECT_EQ(u[2].str(), "admin@example.com");
  EXPECT_TRUE(Verifies("  twelve chars  ", u[3].str())) << "the password is hashed untrimmed";
  EXPECT_FALSE(Verifies("twelve chars", u[3].str()));
  EXPECT_EQ(u[5].str(), "active");
  // Ties the returned user and group ids to the stored row, which must be editable but not
  // erasable.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_users WHERE id=" + std::to_string(result->userId) +
                  " AND group_id=" + std::to_string(result->groupId) + " AND erasable=0 AND editable=1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_groups WHERE name='Administrators' AND erasable=0 AND editable=1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_group_permissions gp JOIN auth_permissions p ON p.id=gp.permission_id "
                  "WHERE p.code='*' AND gp.value=1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_profiles WHERE id='device-1' AND name='Pannello 1' AND enrolled=0"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_line_access WHERE panel_id='device-1' AND visible=1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_machine_access WHERE panel_id='device-1' AND controllable=1"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M2' AND position=1"), 1);
  // Only the code's digest is stored.
  auto code = db_.QueryRow(ctx_, "SELECT code_hash,expires_at,created_at FROM panel_activation_codes");
  ASSERT_TRUE(code.ok() && code->has_value());
  EXPECT_EQ((**code)[0].str(), database::CredentialHash(result->activationCode));
  EXPECT_EQ((**code)[1].time().seconds - (**code)[2].time().seconds, 900);

  // A second run is refused and changes nothing.
  auto before = Digests();
  // The panel differs from the first run's, so the refusal cannot come from a repeated panel id
  // but from the archive no longer being empty.
  auto again = InitializeRozorizAuthorization(ctx_, &store, "device-2", "Pannello 2", Admin(), Catalog(), kNow);
  EXPECT_EQ(again.status().text(), database::kNotEmptyArchive);
  EXPECT_EQ(Digests(), before);
}

// Each row spoils one input, and the digests must match the starting state after every attempt.
// "eleven char" is 11 characters, one short. The invalid UTF-8 password has 12 bytes, so it shows
// that byte length alone is not enough. The last row passes the password and panel checks and
// fails in the field validation on its empty username.
TEST_P(FirstAdministratorTest, RefusalsLeaveTheStoreAsItWas) {
  database::MySQL store = Store();
  auto before = Digests();
  struct Case {
    std::string panel, panelName;
    Administrator admin;
    std::string want;
  } cases[] = {
      {"device-1", "P", Admin("eleven char"),
       "initial administrator requires an explicit password of at least 12 characters"},
      {"device-1", "P", Admin("bad utf8 \xff\xfe\xfd"),
       "initial administrator requires an explicit password of at least 12 characters"},
      {".device", "P", Admin(), "explicit initial panel identity and name required"},
      {std::string(37, 'a'), "P", Admin(), "explicit initial panel identity and name required"},
      {"device-1", "  ", Admin(), "explicit initial panel identity and name required"},
      {"device-1", "P", Administrator{"A", "", "", "a long password"}, "Campo non valido: username"},
  };
  for (const Case& c : cases) {
    auto r = InitializeRozorizAuthorization(ctx_, &store, c.panel, c.panelName, c.admin, Catalog(), kNow);
    EXPECT_EQ(r.status().text(), c.want);
    // An error text must not reveal the password that was tried.
    EXPECT_EQ(r.status().text().find(c.admin.password), std::string::npos);
    EXPECT_EQ(Digests(), before);
  }
  EXPECT_EQ(initializeAuthorization(ctx_, nullptr, nullptr, Admin()).status().text(), "authorization archive required");

  // A leftover sign-in token or a line of another project is refused.
  ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
                             "VALUES ('X','x','','{}','2025-01-01 00:00:00','2025-01-01 00:00:00')")
                  .ok());
  // The digests are taken again because the inserted line has itself changed the tables.
  before = Digests();
  auto r = InitializeRozorizAuthorization(ctx_, &store, "device-1", "P", Admin(), Catalog(), kNow);
  EXPECT_EQ(r.status().text(), database::kNotEmptyArchive);
  EXPECT_EQ(Digests(), before);
}

// Lets the setup get as far as the administrator row and then fail, so that the rows written
// earlier in the same run have to be undone.
TEST_P(FirstAdministratorTest, AFailingLastInsertRollsEverythingBack) {
  auto before = Digests();
  // The database itself refuses the administrator row, the last insert.
  ASSERT_TRUE(AsOwner(GetParam() == database::Provider::kSQLite
                          ? "CREATE TRIGGER refuse_admin BEFORE INSERT ON auth_users BEGIN "
                            "SELECT RAISE(ABORT, 'administrator refused'); END"
                          : "CREATE TRIGGER refuse_admin BEFORE INSERT ON auth_users FOR EACH ROW "
                            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='administrator refused'")
                  .ok());
  database::MySQL store = Store();
  auto r = InitializeRozorizAuthorization(ctx_, &store, "device-1", "Pannello", Admin(), Catalog(), kNow);
  ASSERT_FALSE(r.ok());
  // The database's own message must survive into the returned status.
  EXPECT_NE(r.status().text().find("administrator refused"), std::string::npos) << r.status().text();
  // The trigger is removed before the digests are taken, which puts the schema back to what it was
  // at the first reading.
  ASSERT_TRUE(AsOwner("DROP TRIGGER refuse_admin").ok());
  auto after = Digests();
  // The loop below indexes both lists together, so their sizes must match first.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // InnoDB never gives back automatic ids a rolled-back insert drew.
    if (GetParam() == database::Provider::kMySQL) after[i].sequenceHighWater = before[i].sequenceHighWater;
    EXPECT_EQ(after[i], before[i]) << before[i].table << " " << before[i].sequenceHighWater;
  }
}

// Runs every TEST_P of the fixture once per provider, with the provider's name in the test name.
INSTANTIATE_TEST_SUITE_P(Providers, FirstAdministratorTest,
                         ::testing::Values(database::Provider::kSQLite, database::Provider::kMySQL),
                         dbt::ProviderName);

}  // namespace
}  // namespace pexo::security
