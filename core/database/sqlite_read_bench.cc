// Reads the same SQLite table through a handle (typed values, pooled
// connection, date-time columns parsed) and through the raw library, and
// prints how much slower the handle is. The raw connection stays open across
// rounds with the handle's page cache size, so both read from a warm cache.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "core/database/open.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

using namespace pexo;
using namespace pexo::database;

namespace {

constexpr int kRows = 200000;
constexpr int kRounds = 5;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  // Declared first, so it is destroyed last: the database handle below is gone before the host
  // that holds its file.
  win::testing::TempHost host;
  if (!win::CreateDirectory("C:\\data", nullptr).ok()) return 1;
  auto db = OpenSQLite(Context::Background(), "C:\\data\\bench.sqlite", true);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.status().text().c_str());
    return 1;
  }
  const Context bg = Context::Background();
  if (!db->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, payload BLOB, at DATETIME, n INTEGER)").ok())
    return 1;
  {
    // One transaction holds all the inserts, because SQLite would otherwise commit each row on its
    // own. It must be committed before the raw connection reads, which would not see the rows
    // until then.
    auto tx = db->BeginTx(bg);
    if (!tx.ok()) return 1;
    for (int i = 0; i < kRows; ++i) {
      // The fourth value goes into a column declared DATETIME, so the handle has to parse it for
      // each row.
      Params p = {Value::Int64(i), Value::Text("name-" + std::to_string(i)), Value::Bytes(std::string(32, 'x')),
                  Value::Text("2024-05-01 10:00:00.5"), Value::Int64(i * 7)};
      if (!tx->Exec(bg, "INSERT INTO t VALUES (?,?,?,?,?)", p).ok()) return 1;
    }
    if (!tx->Commit(bg).ok()) return 1;
  }
  const char* sql = "SELECT id, name, payload, at, n FROM t";

  // The raw library knows nothing of the emulated host and needs the real path.
  auto path = host.HostPath("C:\\data\\bench.sqlite");
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  // A negative cache_size counts KiB rather than pages, so this is 8 MiB.
  if (sqlite3_exec(raw, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;

  double handle_best = 1e9, raw_best = 1e9;
  // Both loops add the same column lengths, and printing the sum keeps the reads from being
  // optimised away.
  uint64_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto rows = db->Query(bg, sql);
    if (!rows.ok()) return 1;
    while (rows->Next()) sink += rows->row()[1].str().size() + rows->row()[2].str().size();
    if (!rows->Close().ok()) return 1;
    handle_best = std::min(handle_best, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    // Preparing is timed, since the handle is also given the SQL text in each round.
    sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sink += static_cast<uint64_t>(sqlite3_column_bytes(stmt, 1)) + sqlite3_column_bytes(stmt, 2);
      (void)sqlite3_column_int64(stmt, 0);
      (void)sqlite3_column_text(stmt, 3);
      (void)sqlite3_column_int64(stmt, 4);
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(stmt);
    raw_best = std::min(raw_best, Seconds(std::chrono::steady_clock::now() - start));
  }
  sqlite3_close(raw);
  // A ratio above 1 means the handle is slower: 0.300 s against 0.100 s prints 3.00.
  std::printf("sqlite read of %d rows: handle %.3f s, raw library %.3f s, ratio %.2f (checksum %llu)\n", kRows,
              handle_best, raw_best, handle_best / raw_best, static_cast<unsigned long long>(sink));
  return 0;
}
