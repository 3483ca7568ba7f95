/*
 * Tests MySQL URL parsing, store opening, deadlines, value conversion, schema migration and
 * archive inventory checks. Apart from the URL test, each test needs a MariaDB server: it gets a
 * ScratchSchema there, opens a store on that schema with OpenMySQL and works through the store's
 * Handle. Dump and Count read the schema back through the same Handle, so a test can compare what
 * the server holds as well as the returned status. The schema tests share a fixture that opens the
 * handle after the scratch schema exists and closes it before that schema goes away.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/database/inventory.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/database/testing/test_hosts.h"

namespace pexo::database {
namespace {

using testing::MySQLServer;
using testing::ScratchSchema;
using testing::TestSecret;

// One context without a deadline, built on first use. Static initialisation is thread-safe, so the
// migration threads may call this at the same moment.
const Context& Bg() {
  static Context ctx = Context::Background();
  return ctx;
}

// Returns the prefix on a match and the whole message otherwise, so a failed EXPECT_EQ prints the
// real error. Searching backwards from position 0 can match only at the very start.
std::string StartsWith(const Status& st, const std::string& prefix) {
  return st.text().rfind(prefix, 0) == 0 ? prefix : st.text();
}

TEST(MySQLURL, ParsesAndRefuses) {
  const std::string secret = TestSecret();
  // Expected parts after percent-decoding, e.g. p%3Aw%2F gives p:w/. A missing or empty port
  // becomes 3306, IPv6 brackets are stripped, unknown parameters and the fragment are ignored, and
  // an empty or bare tls means off. When tls is repeated the first one counts, so tls=true&tls=no
  // is true.
  struct Good {
    const char* url;
    const char* host;
    unsigned port;
    const char* user;
    const char* password;
    const char* database;
    bool tls;
  } good[] = {
      {"mysql://u:p@db.local:3307/rozoriz", "db.local", 3307, "u", "p", "rozoriz", false},
      {"MySQL://u@[::1]/db", "::1", 3306, "u", "", "db", false},
      {"mysql://u%40x:p%3Aw%2F@h/d%2Db?tls=true&tls=no", "h", 3306, "u@x", "p:w/", "d-b", true},
      {"mysql://u:p@h:/d?tls=", "h", 3306, "u", "p", "d", false},
      {"mysql://u:p@h/d?x=1&tls=true#frag", "h", 3306, "u", "p", "d", true},
      {"mysql://u:p@h/d?tls", "h", 3306, "u", "p", "d", false},
  };
  for (const Good& g : good) {
    auto a = ParseMySQLURL(g.url, secret);
    ASSERT_TRUE(a.ok()) << g.url << ": " << a.status().text();
    EXPECT_EQ(a->host, g.host) << g.url;
    EXPECT_EQ(a->port, g.port) << g.url;
    EXPECT_EQ(a->user, g.user) << g.url;
    EXPECT_EQ(a->password, g.password) << g.url;
    EXPECT_EQ(a->database, g.database) << g.url;
    EXPECT_EQ(a->tls, g.tls) << g.url;
  }
  // User, host and database are required, a port must be a number in range, an IPv6 host needs
  // both brackets, and broken escapes or blanks are refused. Every case gets the same message,
  // which does not quote the URL and so cannot leak a password.
  const char* bad[] = {
      "postgres://u:p@h/d", "mysql:u:p@h/d", "mysql://h/d", "mysql://:p@h/d", "mysql://u:p@/d", "mysql://u:p@h",
      "mysql://u:p@h/", "mysql://u:p@h:99999/d", "mysql://u:p@h:x/d", "mysql://u:p@[::1/d", "mysql://u:p@::1/d",
      "mysql://u:p%zz@h/d", "mysql://u:p@h/d b", "not a url", "",
  };
  for (const char* url : bad) {
    auto a = ParseMySQLURL(url, secret);
    ASSERT_FALSE(a.ok()) << url;
    EXPECT_EQ(a.status().text(), "valid MySQL URL and signing secret of at least 32 bytes required") << url;
  }
  // Only the exact value "true" turns TLS on; even "TRUE" and "1" are refused. An unknown mode has
  // to be an error, because treating it as off would silently connect in plain text. It has its
  // own message, since the rest of the URL is valid.
  for (const char* tls : {"false", "skip-verify", "preferred", "TRUE", "1"}) {
    auto a = ParseMySQLURL(std::string("mysql://u:p@h/d?tls=") + tls, secret);
    ASSERT_FALSE(a.ok()) << tls;
    EXPECT_EQ(a.status().text(), "only verified MySQL TLS is permitted");
  }
  // A short secret is refused before anything else is looked at.
  auto short_secret = OpenMySQL(Bg(), "mysql://u:p@127.0.0.1:1/d", std::string(31, 's'));
  // 31 bytes is one below the minimum. The message is the validation one, not the "store
  // unavailable" text that a failed connection gives.
  ASSERT_FALSE(short_secret.ok());
  EXPECT_EQ(short_secret.status().text(), "valid MySQL URL and signing secret of at least 32 bytes required");
}

TEST(MySQLOpen, RecordAndFailuresWithoutSecrets) {
  PEXO_REQUIRE_MYSQL(server);
  ScratchSchema schema(server);
  // The added "x" makes this secret differ from the one used elsewhere, so the check below shows
  // that the store carries exactly what the caller passed.
  auto store = OpenMySQL(Bg(), schema.BackendURL(), TestSecret() + "x");
  ASSERT_TRUE(store.ok()) << store.status().text();
  EXPECT_EQ(store->secret, TestSecret() + "x");
  EXPECT_TRUE(store->persist_shadows);
  EXPECT_FALSE(store->db.sqlite());
  EXPECT_EQ(store->db.flavor(), Flavor::kMariaDB);
  // The server converts TIMESTAMP columns through the session time zone, so any zone but UTC would
  // shift the values read and written.
  auto tz = store->db.QueryRow(Bg(), "SELECT @@SESSION.time_zone");
  EXPECT_EQ((**tz)[0].str(), "+00:00");

  // A distinctive password, so that finding it in the error text could only mean that it leaked.
  const std::string wrong = "Wr0ngPassw0rdValue";
  auto denied = OpenMySQL(Bg(), server.URL(server.backend_user, wrong, schema.name()), TestSecret());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(StartsWith(denied.status(), "MySQL authentication store unavailable: "),
            "MySQL authentication store unavailable: ");
  EXPECT_EQ(denied.status().text().find(wrong), std::string::npos);
  EXPECT_EQ(denied.status().text().find("mysql://"), std::string::npos);

  // The login is valid here and only the database is missing. The failure must carry the same
  // prefix as a refused password, and must not show the real password either.
  auto no_db = OpenMySQL(Bg(), server.URL(server.backend_user, server.backend_password, "pexo_missing_db"),
                         TestSecret());
  ASSERT_FALSE(no_db.ok());
  EXPECT_EQ(StartsWith(no_db.status(), "MySQL authentication store unavailable: "),
            "MySQL authentication store unavailable: ");
  EXPECT_EQ(no_db.status().text().find(server.backend_password), std::string::npos);
}

// Starts from one working setup and then changes a single thing at a time: the CA file, the host
// name, the source of the roots, and TLS itself. Each failure can therefore be put down to that
// one change.
TEST(MySQLOpen, VerifiedTLS) {
  PEXO_REQUIRE_MYSQL(server);
  ScratchSchema schema(server);
  // The test server's certificate names "localhost" only.
  const std::string url = server.URL(server.tls_user, server.tls_password, schema.name(), "tls=true", "localhost");

  auto good = OpenMySQL(Bg(), url, TestSecret(), MySQLOptions{.trusted_roots_file = server.ca});
  ASSERT_TRUE(good.ok()) << good.status().text();
  // SHOW STATUS gives a name and a value column. Ssl_cipher has an empty value on an unencrypted
  // session, so text in column 1 proves that TLS is in use.
  auto cipher = good->db.QueryRow(Bg(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_TRUE(cipher.ok() && cipher->has_value());
  EXPECT_FALSE((**cipher)[1].str().empty());

  auto wrong_ca = OpenMySQL(Bg(), url, TestSecret(), MySQLOptions{.trusted_roots_file = server.wrong_ca});
  ASSERT_FALSE(wrong_ca.ok());
  EXPECT_EQ(StartsWith(wrong_ca.status(), "MySQL authentication store unavailable: "),
            "MySQL authentication store unavailable: ");

  // Right CA, but the certificate does not name the host dialled.
  auto wrong_name = OpenMySQL(Bg(), server.URL(server.tls_user, server.tls_password, schema.name(), "tls=true"),
                              TestSecret(), MySQLOptions{.trusted_roots_file = server.ca});
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(StartsWith(wrong_name.status(), "MySQL authentication store unavailable: "),
            "MySQL authentication store unavailable: ");

  // The system roots do not know the test CA.
  auto system_roots = OpenMySQL(Bg(), url, TestSecret());
  EXPECT_FALSE(system_roots.ok());

  // The TLS-only account cannot come in without TLS.
  auto plain = OpenMySQL(Bg(), server.URL(server.tls_user, server.tls_password, schema.name()), TestSecret());
  EXPECT_FALSE(plain.ok());
}

TEST(MySQLOpen, DeadlineEndsABlockingCallAndDropsTheConnection) {
  PEXO_REQUIRE_MYSQL(server);
  ScratchSchema schema(server);
  auto store = OpenMySQL(Bg(), schema.BackendURL(), TestSecret());
  ASSERT_TRUE(store.ok());
  Handle& db = store->db;
  // The two rounds take different routes through the driver: a plain query without parameters,
  // then a statement with a bound one. The 30 second sleep far outlasts the 200 ms deadline, so a
  // normal result cannot come first.
  for (const Params& params : {Params{}, Params{Value::Int64(30)}}) {
    Context soon = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto r = params.empty() ? db.QueryRow(soon, "SELECT SLEEP(30)") : db.QueryRow(soon, "SELECT SLEEP(?)", params);
    ASSERT_FALSE(r.ok());
    // A bare connection error is not enough. Callers must be able to tell a deadline from a lost
    // server.
    EXPECT_TRUE(Is(r.status(), DeadlineExceeded())) << r.status().text();
  }
  // The cut connections were dropped; the handle keeps working.
  auto one = db.QueryRow(Bg(), "SELECT 1");
  ASSERT_TRUE(one.ok()) << one.status().text();
  EXPECT_EQ((**one)[0], Value::Int64(1));
  // Two connections were cut above. If they were still counted as open, this would exceed the one
  // that SELECT 1 needed.
  EXPECT_LE(db.Stats().open, 1);
}

// A child forked while another thread waits inside the driver must still
// connect and have its deadlines enforced: it cannot rely on the parent's
// watcher thread or lock.
TEST(MySQLOpen, ForkedChildConnectsAndKeepsDeadlinesWhileTheParentIsBusy) {
  PEXO_REQUIRE_MYSQL(server);
  ScratchSchema schema(server);
  auto store = OpenMySQL(Bg(), schema.BackendURL(), TestSecret());
  ASSERT_TRUE(store.ok());
  // The parent keeps a call waiting in the server, so its watcher thread wakes
  // and takes its lock every few milliseconds while the children are forked.
  Context busy_ctx = Context::WithCancel(Context::Background());
  // The loop starts a new sleep should one end early. Cancelling the context ends both the waiting
  // query and the loop.
  std::thread busy([&] {
    while (!busy_ctx.Done()) (void)store->db.QueryRow(busy_ctx, "SELECT SLEEP(30)");
  });
  // Gives the busy thread time to get into its sleep before the first fork.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string url = schema.BackendURL();
  int failed = 0;
  // Whether a lock is held at the instant of a fork is a matter of timing, so one success would
  // prove little. Twenty forks make an unlucky moment likely to show.
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has only the thread that called fork. It opens a store of its own, because the
      // parent's connections are sockets that both processes would otherwise share.
      auto child = OpenMySQL(Bg(), url, TestSecret());
      if (!child.ok()) _exit(2);
      Context soon = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      auto r = child->db.QueryRow(soon, "SELECT SLEEP(30)");
      // _exit skips destructors and exit handlers, so the child does not tear down the parent's
      // schema or report test results of its own. Code 2 means the open failed, 3 that the query
      // did not end with its deadline.
      _exit(!r.ok() && Is(r.status(), DeadlineExceeded()) ? 0 : 3);
    }
    int status = 0;
    // A child stuck on an inherited lock would never exit, so the parent polls instead of
    // blocking. After 20 seconds it kills the child, and the blocking waitpid then reaps it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A killed child did not exit normally, so it counts as failed just like one with a nonzero
    // code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  // Must come before the join, since the busy thread leaves its loop only once the context is
  // done.
  busy_ctx.Cancel();
  busy.join();
  EXPECT_EQ(failed, 0);
}

TEST(MySQLValues, BothProtocolsDeliverTheSameTypedValues) {
  PEXO_REQUIRE_MYSQL(server);
  ScratchSchema schema(server);
  auto store = OpenMySQL(Bg(), schema.BackendURL(), TestSecret());
  ASSERT_TRUE(store.ok());
  Handle& db = store->db;
  ASSERT_TRUE(db.Exec(Bg(),
                      "CREATE TABLE v (id INT UNSIGNED PRIMARY KEY, big BIGINT UNSIGNED NULL, neg BIGINT NULL, "
                      "at DATETIME(3) NULL, ts TIMESTAMP(3) NULL, d DATE NULL, b VARBINARY(300) NULL, "
                      "t VARCHAR(300) NULL, j JSON NULL, f DOUBLE NULL, dec_value DECIMAL(6,2) NULL, "
                      "e ENUM('x','y') NULL)")
                  .ok());
  // 12:00 at an offset of two hours is 10:00 UTC. The quarter second checks that the three
  // fractional digits of the columns survive.
  auto at = DateTime::FromCivil(2024, 5, 1, 12, 0, 0, 250'000'000, 2 * 3600).value();
  // 280 characters is more than a single length byte can express.
  std::string long_text(280, 'q');
  // The explicit length is needed because the data starts with a zero byte; without it the string
  // would be empty.
  std::string blob("\0\xff\x01", 3);
  // The second value is the largest unsigned 64-bit number. Read as signed it would come back as
  // -1, so it shows whether column signedness is respected.
  Params row = {Value::Uint64(1),           Value::Uint64(18446744073709551615ull),
                Value::Int64(-42),          Value::Time(at),
                Value::Time(at),            Value::Time(DateTime::FromCivil(2024, 5, 1, 0, 0, 0).value()),
                Value::Bytes(blob),         Value::Text(long_text),
                Value::Text("{\"a\":1}"),   Value::Double(1.5),
                Value::Text("12.50"),       Value::Text("y")};
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO v VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", row).ok());
  // Names only the id, which leaves the other columns NULL for the null check below.
  ASSERT_TRUE(db.Exec(Bg(), "INSERT INTO v (id) VALUES (?)", {Value::Uint64(2)}).ok());
  // JSON columns refuse text that is not JSON.
  EXPECT_FALSE(db.Exec(Bg(), "INSERT INTO v (id, j) VALUES (3, ?)", {Value::Text("{nope")}).ok());

  // The kinds matter as well as the contents: a DATE comes back as a time at midnight, and JSON,
  // DECIMAL and ENUM come back as text. As text, 12.50 keeps its final zero.
  Row want = {Value::Uint64(1),         Value::Uint64(18446744073709551615ull),
              Value::Int64(-42),        Value::Time(at),
              Value::Time(at),          Value::Time(DateTime::FromCivil(2024, 5, 1, 0, 0, 0).value()),
              Value::Bytes(blob),       Value::Text(long_text),
              Value::Text("{\"a\":1}"), Value::Double(1.5),
              Value::Text("12.50"),     Value::Text("y")};
  // Without parameters the server sends values as text; with a bound parameter they arrive in
  // binary form. Both must decode to the same row.
  auto text = db.QueryRow(Bg(), "SELECT * FROM v WHERE id = 1");
  auto binary = db.QueryRow(Bg(), "SELECT * FROM v WHERE id = ?", {Value::Int64(1)});
  ASSERT_TRUE(text.ok() && text->has_value()) << text.status().text();
  ASSERT_TRUE(binary.ok() && binary->has_value()) << binary.status().text();
  EXPECT_EQ(**text, want);
  EXPECT_EQ(**binary, want);
  // A default-built Value stands for NULL, so NULL must not turn into zero, an empty string or an
  // epoch time.
  auto nulls = db.QueryRow(Bg(), "SELECT big, at, b, t FROM v WHERE id = ?", {Value::Int64(2)});
  EXPECT_EQ(**nulls, (Row{Value(), Value(), Value(), Value()}));
  // Stored as UTC civil time.
  auto stored = db.QueryRow(Bg(), "SELECT CAST(at AS CHAR) FROM v WHERE id = 1");
  EXPECT_EQ((**stored)[0], Value::Text("2024-05-01 10:00:00.250"));
}

// Tables, columns, indexes and digest rows of the current schema.
std::string Dump(Handle& db) {
  std::string out;
  // The fixed ordering makes two dumps comparable as plain strings. IFNULL writes "~" for a column
  // without a default, which keeps it apart from one whose default is an empty string.
  for (const char* sql :
       {"SELECT table_name, column_name, column_type, is_nullable, IFNULL(column_default,'~') FROM "
        "information_schema.columns WHERE table_schema=DATABASE() ORDER BY table_name, ordinal_position",
        "SELECT table_name, index_name, column_name FROM information_schema.statistics WHERE "
        "table_schema=DATABASE() ORDER BY table_name, index_name, seq_in_index",
        "SELECT CAST(COUNT(*) AS CHAR) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
        "table_name='pexo_go_schema'"}) {
    auto rows = db.Query(Bg(), sql);
    EXPECT_TRUE(rows.ok()) << rows.status().text();
    if (!rows.ok()) continue;
    while (rows->Next()) {
      for (const Value& v : rows->row()) out += v.str() + "|";
      out += "\n";
    }
  }
  // Before the first migration this table does not exist, so a failed query is simply left out.
  // Including applied_at means that a rewritten digest row shows up even when the digest is the
  // same.
  auto digests = db.Query(Bg(), "SELECT digest, applied_at FROM pexo_go_schema");
  if (digests.ok()) {
    while (digests->Next()) out += digests->row()[0].str() + " " + digests->row()[1].time().FormatUtc() + "\n";
  }
  return out;
}

int64_t Count(Handle& db, const std::string& sql) {
  auto row = db.QueryRow(Bg(), sql);
  EXPECT_TRUE(row.ok() && row->has_value()) << sql << ": " << row.status().text();
  // The failure is already recorded above; -1 is a number no COUNT can give, so the caller's
  // comparison fails too.
  if (!row.ok() || !row->has_value()) return -1;
  const Value& v = (**row)[0];
  // Integers arrive as signed or unsigned depending on the column type, and reading the wrong kind
  // is avoided by asking first.
  return v.kind() == ValueKind::kUint64 ? static_cast<int64_t>(v.uint64()) : v.int64();
}

class MySQLSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MySQLServer::FromEnv();
    if (!server_) {
      // A developer without a server gets a skip, but in CI a missing server is a failure, so
      // these tests cannot silently stop running. Both macros return from SetUp.
      if (testing::InCI()) FAIL() << "MariaDB test server variables missing in CI";
      GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";
    }
    schema_ = std::make_unique<ScratchSchema>(*server_);
    auto store = OpenMySQL(Bg(), schema_->BackendURL(), TestSecret());
    ASSERT_TRUE(store.ok()) << store.status().text();
    db_ = store->db;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when the handle was never set.
    // Connections are closed first so that none is still using the schema when it goes.
    if (db_.valid()) db_.Close();
    schema_.reset();
  }
  Status Run(const std::string& sql) { return db_.Exec(Bg(), sql).status(); }
  // Logs in to the same scratch schema as another account. Each call opens a new store, so its
  // sessions see the grants as they stand at that moment.
  Result<Handle> Open(const std::string& user, const std::string& password) {
    auto store = OpenMySQL(Bg(), server_->URL(user, password, schema_->name()), TestSecret());
    if (!store.ok()) return store.status();
    return store->db;
  }

  std::optional<MySQLServer> server_;
  std::unique_ptr<ScratchSchema> schema_;
  Handle db_;
};

TEST_F(MySQLSchemaTest, MigrateCreatesEverythingOnce) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  // The total includes pexo_go_schema, the table that records the digest, so a new table in the
  // schema means raising this number.
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"), 31);
  auto digest = db_.QueryRow(Bg(), "SELECT digest FROM pexo_go_schema");
  ASSERT_TRUE(digest.ok() && digest->has_value());
  EXPECT_EQ((**digest)[0].str(), MySQLSchemaDigest());
  // The dump contains applied_at, so the second run must neither alter a table nor write the
  // digest row again.
  std::string before = Dump(db_);
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  EXPECT_EQ(Dump(db_), before);
  EXPECT_TRUE(Check(Bg(), db_).ok());
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());  // wildcard schema grants count

  // Table rules that the server enforces.
  ASSERT_TRUE(Run("INSERT INTO alarm_catalog (machine_id, alarm_id, alarm_index, translations_json) VALUES "
                  "('m','a',1,'{}')")
                  .ok());
  // time_off is left out, which makes the alarm an open one. The "%" marks where each call puts
  // its id, and it is the first one in the text, so find hits the right spot.
  const std::string open_alarm =
      "INSERT INTO history_alarms (id, machine_id, alarm_id, type_snapshot, time_on) VALUES ('%','m','a','alarm',"
      "'2024-01-01')";
  auto alarm = [&](const char* id) {
    std::string sql = open_alarm;
    sql.replace(sql.find('%'), 1, id);
    return Run(sql);
  };
  // One machine and alarm may have a single open row. h1 goes in, h2 is refused while h1 is open,
  // and the same h2 is accepted once h1 has a time_off.
  ASSERT_TRUE(alarm("h1").ok());
  EXPECT_FALSE(alarm("h2").ok());
  ASSERT_TRUE(Run("UPDATE history_alarms SET time_off='2024-01-02' WHERE id='h1'").ok());
  EXPECT_TRUE(alarm("h2").ok());
  EXPECT_FALSE(Run("INSERT INTO production_lines VALUES ('l','L','','{bad','2024-01-01','2024-01-01')").ok());
}

TEST_F(MySQLSchemaTest, OlderAlarmCatalogGainsGroupId) {
  // An alarm_catalog without group_id, filled with two rows, so the migration has to add the
  // column to existing data.
  ASSERT_TRUE(Run("CREATE TABLE alarm_catalog (machine_id CHAR(36) NOT NULL, alarm_id VARCHAR(120) NOT NULL, "
                  "alarm_index INT UNSIGNED NOT NULL, label VARCHAR(500) NOT NULL DEFAULT '', translations_json "
                  "JSON NOT NULL, enabled TINYINT(1) NOT NULL DEFAULT 1, PRIMARY KEY (machine_id, alarm_id)) "
                  "ENGINE=InnoDB")
                  .ok());
  ASSERT_TRUE(Run("INSERT INTO alarm_catalog (machine_id, alarm_id, alarm_index, translations_json) VALUES "
                  "('m','a',1,'{}'),('m','b',2,'{}')")
                  .ok());
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM alarm_catalog WHERE group_id='default'"), 2);
  // LIMIT 0 fetches no rows but still gives the column names in table order. Index 3 follows
  // machine_id, alarm_id and alarm_index.
  auto columns = db_.Query(Bg(), "SELECT * FROM alarm_catalog LIMIT 0");
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns->columns()[3], "group_id");  // placed after alarm_index
}

TEST_F(MySQLSchemaTest, MissingColumnIsRefusedAndTheLockIsFreedAfterwards) {
  // This users table has only two of the expected columns, and display_name is the first one
  // reported missing.
  ASSERT_TRUE(Run("CREATE TABLE users (id CHAR(36) NOT NULL PRIMARY KEY, username VARCHAR(80) NOT NULL) "
                  "ENGINE=InnoDB")
                  .ok());
  ASSERT_TRUE(Run("INSERT INTO users VALUES ('u','x')").ok());
  Status st = Migrate(Bg(), db_);
  EXPECT_EQ(st.text(), "incompatible database: users.display_name missing; automatic destructive migration refused");
  // The row, the two columns and the absent digest table show that the refusal left the user's
  // data alone and did not record the schema as applied.
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                       "table_name='pexo_go_schema'"),
            0);
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND "
                       "table_name='users'"),
            2);
  // The failed run released its lock: another session takes it at once.
  std::string lock = "pexo-schema-";
  // Named locks belong to a session, so the test holds on to one connection instead of letting the
  // handle choose one per query.
  auto conn = db_.Connection(Bg());
  ASSERT_TRUE(conn.ok());
  // Must build the same name as Migrate: the prefix plus the first 32 hex digits of the SHA-256 of
  // the schema name. Named locks are server-wide, so the hash keeps different schemas from
  // blocking each other.
  auto name = conn->QueryRow(Bg(), "SELECT LOWER(LEFT(SHA2(DATABASE(), 256), 32))");
  lock += (**name)[0].str();
  // A timeout of 0 makes GET_LOCK answer at once: 1 when the lock was taken, 0 when another
  // session has it.
  auto got = conn->QueryRow(Bg(), "SELECT GET_LOCK(?, 0)", {Value::Text(lock)});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((**got)[0], Value::Int64(1));
}

TEST_F(MySQLSchemaTest, SecondMigrationIsRefusedWhileOneRuns) {
  // Deterministic: another session holds the schema lock.
  auto holder = db_.Connection(Bg());
  ASSERT_TRUE(holder.ok());
  auto name = holder->QueryRow(Bg(), "SELECT LOWER(LEFT(SHA2(DATABASE(), 256), 32))");
  std::string lock = "pexo-schema-" + (**name)[0].str();
  auto got = holder->QueryRow(Bg(), "SELECT GET_LOCK(?, 0)", {Value::Text(lock)});
  ASSERT_EQ((**got)[0], Value::Int64(1));
  Status st = Migrate(Bg(), db_);
  EXPECT_EQ(st.text(), "database migration already running");
  // No tables at all means that the lock is taken before anything is created.
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"), 0);
  // Ending a query does not free a named lock, so it is released by hand before the connection is
  // given up. Otherwise the migrations below could find it still held.
  ASSERT_TRUE(holder->QueryRow(Bg(), "SELECT RELEASE_LOCK(?)", {Value::Text(lock)}).ok());
  holder->Release();

  // Migrations started together: each either runs or is refused at once,
  // and the schema ends complete.
  constexpr int kRuns = 4;
  // Handles are opened before the threads start, so that differing connection times do not spread
  // out the migrations.
  std::vector<Handle> handles;
  for (int i = 0; i < kRuns; ++i) {
    auto h = Open(server_->backend_user, server_->backend_password);
    ASSERT_TRUE(h.ok());
    handles.push_back(*h);
  }
  std::atomic<int> ready{0};
  std::vector<Status> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of results, and the join comes before the reading, so no lock is needed.
    threads.emplace_back([&, i] {
      // A simple start gate: the threads spin until all four have arrived, which makes the calls
      // to Migrate overlap as much as possible.
      ready.fetch_add(1);
      while (ready.load() < kRuns) std::this_thread::yield();
      results[i] = Migrate(Bg(), handles[i]);
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const Status& r : results) {
    if (r.ok()) {
      ++ok;
    } else {
      EXPECT_EQ(r.text(), "database migration already running");
    }
  }
  // Not exactly one: a run that gets the lock after another has finished finds the schema complete
  // and succeeds too. The single digest row below must hold however many succeeded.
  EXPECT_GE(ok, 1);
  EXPECT_TRUE(Check(Bg(), db_).ok());
  EXPECT_EQ(Count(db_, "SELECT COUNT(*) FROM pexo_go_schema"), 1);
}

TEST_F(MySQLSchemaTest, InventoryRefusesForeignObjects) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  // Tables and views are named in the error, while triggers, routines and events share one
  // message. A trigger that changes nothing and a disabled event are refused all the same.
  struct Case {
    const char* create;
    const char* drop;
    const char* error;
  } cases[] = {
      {"CREATE TABLE notes (x INT)", "DROP TABLE notes",
       "unsupported SQL object notes; archive/migration would omit data, refused"},
      {"CREATE VIEW v_users AS SELECT id FROM users", "DROP VIEW v_users",
       "unsupported SQL object v_users; archive/migration would omit data, refused"},
      {"CREATE TRIGGER t_machines BEFORE UPDATE ON machines FOR EACH ROW SET NEW.name = NEW.name",
       "DROP TRIGGER t_machines",
       "custom SQL triggers/routines/events require explicit migration; automatic conversion refused"},
      {"CREATE PROCEDURE p_noop() SELECT 1", "DROP PROCEDURE p_noop",
       "custom SQL triggers/routines/events require explicit migration; automatic conversion refused"},
      {"CREATE EVENT e_noop ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1", "DROP EVENT e_noop",
       "custom SQL triggers/routines/events require explicit migration; automatic conversion refused"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Run(c.create).ok()) << c.create;
    // Comparing dumps around the check shows that refusing an object does not alter the tables.
    // Dropping it afterwards leaves the next case with only its own object.
    std::string before = Dump(db_);
    EXPECT_EQ(CheckArchiveInventory(Bg(), db_).text(), c.error);
    EXPECT_EQ(Dump(db_), before);
    ASSERT_TRUE(Run(c.drop).ok()) << c.drop;
  }
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());
}

TEST_F(MySQLSchemaTest, InventoryNeedsDirectVisibilityGrants) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  Handle& admin = schema_->admin();
  // Accounts and roles belong to the whole server, not to the scratch schema, so a random suffix
  // keeps runs from colliding.
  std::random_device rd;
  const std::string user = "pexo_lim_" + std::to_string(rd() % 1000000);
  const std::string role = user + "_role";
  const std::string password = "Lim1tedPass" + std::to_string(rd() % 1000);
  const std::string on_schema = " ON `" + schema_->name() + "`.* TO '" + user + "'@'%'";
  auto admin_run = [&](const std::string& sql) {
    auto r = admin.Exec(Bg(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().text();
  };
  admin_run("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'");
  // Covers tables, triggers and events but gives no view of routines, so a hidden procedure could
  // be missed. That gap alone must cause the refusal.
  admin_run("GRANT SELECT, TRIGGER, EVENT" + on_schema);

  const std::string insufficient =
      "insufficient MySQL metadata visibility: direct SELECT, TRIGGER, EVENT and routine coverage required before "
      "archive/migration";
  {
    auto h = Open(user, password);
    ASSERT_TRUE(h.ok()) << h.status().text();
    EXPECT_EQ(CheckArchiveInventory(Bg(), *h).text(), insufficient);
  }
  // SELECT on everything closes the routine gap. Global grants apply to new sessions only, hence
  // the new Open after each change.
  admin_run("GRANT SELECT ON *.* TO '" + user + "'@'%'");
  {
    auto h = Open(user, password);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(CheckArchiveInventory(Bg(), *h).ok());
  }
  // Swaps the global grant for EXECUTE on this schema, to show that this is a second, narrower way
  // to cover routines.
  admin_run("REVOKE SELECT ON *.* FROM '" + user + "'@'%'");
  admin_run("GRANT EXECUTE" + on_schema);
  {
    auto h = Open(user, password);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(CheckArchiveInventory(Bg(), *h).ok());
  }
  // Privileges through an active role: refused before any privilege is read.
  admin_run("CREATE ROLE " + role);
  admin_run("GRANT ALL ON `" + schema_->name() + "`.* TO " + role);
  admin_run("GRANT " + role + " TO '" + user + "'@'%'");
  // A default role is active from login on. The direct grants that just passed are still in place,
  // so the role alone brings the refusal.
  admin_run("SET DEFAULT ROLE " + role + " FOR '" + user + "'@'%'");
  {
    auto h = Open(user, password);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(CheckArchiveInventory(Bg(), *h).text(),
              "complete MySQL metadata visibility requires reviewed direct grants without active roles or partial "
              "revokes");
  }
  // These would outlive the scratch schema, so they have to be dropped here.
  admin_run("DROP USER '" + user + "'@'%'");
  admin_run("DROP ROLE " + role);
}

TEST_F(MySQLSchemaTest, LegacyTablesOnMySQL) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  ASSERT_TRUE(Run("DROP TABLE recipe_combinations").ok());
  ASSERT_TRUE(Run("DROP TABLE rozoriz_maintenance").ok());
  Status st = Check(Bg(), db_);
  // Only the start is compared, because the detail after the table name may come from the server.
  // The stricter Check refuses a schema that the archive source check below accepts.
  EXPECT_EQ(st.text().rfind("incompatible database table rozoriz_maintenance: ", 0), 0u) << st.text();
  auto source = CheckArchiveSourceSchema(Bg(), db_, false);
  EXPECT_TRUE(source.ok()) << source.status().text();
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());
  // The same missing table gets opposite answers depending on the last argument: with false it may
  // count as an empty legacy table, with true it may not.
  auto missing = LegacyEmptyArchiveTable(Bg(), db_, "rozoriz_maintenance", false);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing);
  auto on_sqlite_rule = LegacyEmptyArchiveTable(Bg(), db_, "rozoriz_maintenance", true);
  ASSERT_TRUE(on_sqlite_rule.ok());
  EXPECT_FALSE(*on_sqlite_rule);
}

}  // namespace
}  // namespace pexo::database
