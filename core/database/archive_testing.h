// Test support for the archive, fingerprint and import tests: a migrated
// SQLite database on the emulated host, a migrated scratch MariaDB schema,
// and one set of rows seeded the same way on both.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/base/text.h"
#include "core/database/fingerprint.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/database/sql.h"
#include "core/database/testing/test_hosts.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::database::testing {

inline const char* kTestPassphrase = "a backup pass phrase for tests";

inline std::string RandomSuffix() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  // The view gets an explicit length, because a random byte may be zero and must not end it early.
  return HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// A new migrated SQLite file at C:\ProgramData\Pexo\<name>.
inline Result<Handle> NewSQLite(const Context& ctx, std::string_view name, bool migrate = true) {
  // The directory may be there from an earlier call, so this status does not decide the result;
  // the open that follows does.
  Status dir = win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr);
  (void)dir;
  PEXO_ASSIGN_OR_RETURN(Handle db, OpenSQLite(ctx, "C:\\ProgramData\\Pexo\\" + std::string(name), true));
  // With migrate false the caller gets the database as opened, without any of the tables that Seed
  // fills.
  if (migrate) PEXO_RETURN_IF_ERROR(Migrate(ctx, db));
  return db;
}

// The backend account's handle on a scratch schema (UTF-8 throughout, as a
// project schema is made), migrated.
inline Result<Handle> OpenScratch(const Context& ctx, ScratchSchema& schema, bool migrate = true) {
  // Runs through the admin connection and before Migrate, because a schema's default character set
  // applies only to tables created afterwards. Under utf8mb4_bin text compares by code point, so
  // names that differ in case stay distinct.
  PEXO_RETURN_IF_ERROR(
      schema.admin().Exec(ctx, "ALTER DATABASE `" + schema.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin").status());
  // Connects with the backend URL and not the admin one, so the migration below runs with the
  // rights of that account.
  PEXO_ASSIGN_OR_RETURN(MySQL my, OpenMySQL(ctx, schema.BackendURL(), TestSecret()));
  if (migrate) PEXO_RETURN_IF_ERROR(Migrate(ctx, my.db));
  return my.db;
}

// One gzip member of `plain`.
inline std::string Gzip(std::string_view plain) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can reach, so a single deflate call with
  // Z_FINISH can complete the stream. A smaller buffer could make it return Z_OK with data still
  // pending.
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  // The cast only satisfies zlib's non-const pointer type; deflate does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the worst-case size down to the bytes really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates one gzip member; fails the test on anything after it.
inline std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // The same 16 as in Gzip restricts inflate to gzip data, whose checksum and length it verifies
  // at the end of the member.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each round refills the same 64 KiB buffer and appends what inflate placed there, so 150000
  // plain bytes arrive as 65536, 65536 and 18928. Z_OK means more is to come. Truncated input ends
  // the loop too, because inflate returns Z_BUF_ERROR once it can make no progress, and the check
  // on rc then fails.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // inflate stops at the end of the member, so whatever it left unread lies after it.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

// With these two, Seed binds date-times, JSON and decimal values as text and only whole numbers as
// integers. A default Value() fills its NULL columns.
inline Value T(std::string s) { return Value::Text(std::move(s)); }
inline Value I(int64_t v) { return Value::Int64(v); }

// The same rows on either provider: text needing escapes, empty text, NULL,
// date-times with and without a fraction, deleted automatic IDs.
inline Status Seed(const Context& ctx, Runner& db) {
  // The parameters stand in the order of the question marks in sql, and the DELETE has none.
  struct Insert {
    const char* sql;
    Params params;
  };
  // The order matters. Lines and connections come before the machines that name them, and machines
  // before their samples and alarms. Group and permission 1 are written as literals, not read
  // back, so the rows agree only where automatic numbering starts at 1. Deleting the l2 sample,
  // the last one inserted, leaves a used ID above the highest one still in the table. m-9 goes in
  // before m-10 although m-10 sorts first as text, and revision 4294967295 is the largest unsigned
  // 32-bit value, too big for a signed one.
  const std::vector<Insert> inserts = {
      {"INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES (?,?,?,?,?,?)",
       {T("line-1"), T("Linea <A> & \"B\""), T(""), T("{\"speed\":1}"), T("2024-05-01 10:00:00.500"),
        T("2024-05-01 10:00:00")}},
      {"INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES (?,?,?,?,?,?)",
       {T("line-2"), T("Line\xe2\x80\xa8two"), T("multi\nline\ttext\\"), T("[]"), T("2024-05-02 00:00:00"),
        T("2024-05-02 00:00:00.123")}},
      {"INSERT INTO opcua_connections(id,name,endpoint_url,security_mode,security_policy,username,password,"
       "created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
       {T("conn-1"), T("PLC"), T("opc.tcp://10.0.0.1:4840"), T("None"), T("None"), Value(), Value(),
        T("2024-05-01 10:00:00"), T("2024-05-01 10:00:00")}},
      {"INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,"
       "connection_status,config_json,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {T("m-9"), T("line-1"), T("conn-1"), T("press"), T("1.0.0"), T("Pressa \xc3\xa8 \xe2\x9c\x93"), I(0), I(1),
        I(3), T("offline"), T("{}"), T("2024-05-01 10:00:00"), T("2024-05-01 10:00:00")}},
      {"INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,"
       "connection_status,config_json,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {T("m-10"), T("line-1"), T("conn-1"), T("press"), T("1.0.0"), T("Second"), I(1), I(0), I(4294967295),
        T("online"), T("{\"a\":[1,2]}"), T("2024-05-01 10:00:00.001"), T("2024-05-01 10:00:00")}},
      {"INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) VALUES (?,?,?,?,?)",
       {T("m-9"), T("l1"), T("1.5"), T("good"), T("2024-05-01 10:00:01")}},
      {"INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) VALUES (?,?,?,?,?)",
       {T("m-9"), T("l1"), T("2"), T("bad"), T("2024-05-01 10:00:02")}},
      {"INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) VALUES (?,?,?,?,?)",
       {T("m-10"), T("l2"), T("null"), T("good"), T("2024-05-01 10:00:03")}},
      {"DELETE FROM logger_samples WHERE logger_id='l2'", {}},
      {"INSERT INTO auth_groups(name,erasable,editable) VALUES (?,?,?)", {T("admins"), I(0), I(0)}},
      {"INSERT INTO auth_groups(name,erasable,editable) VALUES (?,?,?)", {T("operators"), I(1), I(1)}},
      {"INSERT INTO auth_permissions(code,name) VALUES (?,?)", {T("users.read"), T("Read users")}},
      {"INSERT INTO auth_group_permissions(group_id,permission_id,value) VALUES (?,?,?)", {I(1), I(1), I(1)}},
      {"INSERT INTO auth_users(name,username,email,password,group_id,status,created,modified,erasable,editable) "
       "VALUES (?,?,?,?,?,?,?,?,?,?)",
       {T("Admin"), T("admin"), T("admin@example.com"), T("$2a$10$hash"), I(1), T("active"),
        T("2024-05-01 10:00:00"), T("2024-05-01 10:00:00"), I(0), I(1)}},
      {"INSERT INTO users(id,username,display_name,role,password_hash,enabled,created_at,updated_at) "
       "VALUES (?,?,?,?,?,?,?,?)",
       {T("u-1"), T("operator"), T("Operatore"), T("operator"), T("hash"), I(1), T("2024-05-01 10:00:00"),
        T("2024-05-01 10:00:00")}},
      {"INSERT INTO alarm_catalog(machine_id,alarm_id,alarm_index,group_id,label,translations_json,enabled) "
       "VALUES (?,?,?,?,?,?,?)",
       {T("m-9"), T("A1"), I(9), T("default"), T("Over <temp>"), T("{\"it\":\"Sovratemperatura\"}"), I(1)}},
      {"INSERT INTO alarm_catalog(machine_id,alarm_id,alarm_index,group_id,label,translations_json,enabled) "
       "VALUES (?,?,?,?,?,?,?)",
       {T("m-9"), T("A2"), I(10), T("default"), T(""), T("{}"), I(0)}},
      {"INSERT INTO history_alarms(id,machine_id,alarm_id,label_snapshot,type_snapshot,time_on,time_off) "
       "VALUES (?,?,?,?,?,?,?)",
       {T("h1"), T("m-9"), T("A1"), T("Over"), T("alarm"), T("2024-05-01 10:00:00.250"), Value()}},
      {"INSERT INTO history_alarms(id,machine_id,alarm_id,label_snapshot,type_snapshot,time_on,time_off) "
       "VALUES (?,?,?,?,?,?,?)",
       {T("h2"), T("m-9"), T("A2"), T(""), T("warning"), T("2024-05-01 10:00:00"), T("2024-05-01 11:00:00")}},
      {"INSERT INTO rozoriz_internal_values_v1(project_id,machine_id,variable_id,data_type,value_json) "
       "VALUES (?,?,?,?,?)",
       {T("p1"), T("m-9"), T("speed"), T("Float"), T("1.5")}},
      {"INSERT INTO recipe_combinations(project_id,line_id,recipe_id,id,name,revision,choices_json) "
       "VALUES (?,?,?,?,?,?,?)",
       {T("p1"), T("line-1"), T("r1"), T("c1"), T("Combo"), I(1), T("{}")}},
  };
  for (const auto& ins : inserts) {
    // The first failure ends the seeding, with the statement attached to its error. No transaction
    // is opened here, so undoing the earlier rows is up to the caller.
    PEXO_RETURN_IF_ERROR(Annotate(ins.sql, db.Exec(ctx, ins.sql, ins.params).status()));
  }
  return Status();
}

// A test run on a migrated database of each provider: SQLite on the emulated
// host, or the backend account on a scratch MariaDB schema (skipped without
// the server, as PEXO_REQUIRE_MYSQL does).
class ProviderTest : public ::testing::TestWithParam<Provider> {
 protected:
  // On a fatal failure or a skip here, GoogleTest leaves out the test body but still calls
  // TearDown, which therefore has to cope with a db_ that was never opened.
  void SetUp() override {
    if (GetParam() == Provider::kSQLite) {
      auto db = NewSQLite(ctx_, "provider.sqlite");
      ASSERT_TRUE(db.ok()) << db.status().text();
      db_ = *db;
      return;
    }
    server_ = MySQLServer::FromEnv();
    if (!server_) {
      // In CI a missing server is a failure and not a skip; otherwise the MariaDB half of the
      // tests could drop out of a run unnoticed.
      if (InCI()) FAIL() << "MariaDB test server variables missing in CI";
      GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";
    }
    schema_ = std::make_unique<ScratchSchema>(*server_);
    auto db = OpenScratch(ctx_, *schema_);
    ASSERT_TRUE(db.ok()) << db.status().text();
    db_ = *db;
  }
  // The handle is closed before the scratch schema object goes, so the test's own connection is no
  // longer using the schema. On SQLite schema_ is null and the reset does nothing.
  void TearDown() override {
    if (db_.valid()) db_.Close();
    schema_.reset();
  }
  int64_t Count(const std::string& sql, const Params& params = {}) {
    auto n = QueryCount(ctx_, db_, sql, params);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.status().text();
    // A failed query also returns -1, a value no real count can have, so the caller's comparison
    // fails as well.
    return n.ok() ? *n : -1;
  }
  std::vector<TableDigest> Digests() {
    auto d = Fingerprint(ctx_, db_);
    EXPECT_TRUE(d.ok()) << d.status().text();
    // After an error the list is empty, and two such lists would compare equal; the EXPECT above
    // has by then failed the test.
    return d.ok() ? *d : std::vector<TableDigest>{};
  }
  // Runs a statement as the schema's owner (SQLite: on the test's handle).
  Status AsOwner(const std::string& sql) {
    // A null schema_ is how a SQLite run is recognised, as SetUp creates one only for MariaDB.
    if (!schema_) return db_.Exec(ctx_, sql).status();
    // Each call opens a connection of its own with the admin URL and leaves db_ untouched.
    PEXO_ASSIGN_OR_RETURN(MySQL owner, OpenMySQL(ctx_, schema_->AdminURL(), TestSecret()));
    // The status is kept in a variable so that the connection is closed whether or not the
    // statement succeeded.
    Status st = owner.db.Exec(ctx_, sql).status();
    owner.db.Close();
    return st;
  }

  // Members are destroyed in reverse order, so db_ goes before schema_, and both before server_
  // and host_. Keep host_ above db_: the SQLite file lives on the emulated host and the handle
  // must not outlast it.
  Context ctx_ = Context::Background();
  win::testing::TempHost host_;
  std::optional<MySQLServer> server_;
  std::unique_ptr<ScratchSchema> schema_;
  Handle db_;
};

// Gives the readable end of each parameterised test's name. GoogleTest wants these unique and made
// of letters, digits and underscores.
inline std::string ProviderName(const ::testing::TestParamInfo<Provider>& info) {
  return info.param == Provider::kSQLite ? "SQLite" : "MySQL";
}

}  // namespace pexo::database::testing
