// Table fingerprints: row count, SHA-256 over the column list and every row
// in primary-key order, and the automatic-key high-water mark of each schema
// table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/schema.h"
#include "core/database/snapshot.h"
#include "core/database/sql.h"
#include "core/json/json.h"

namespace pexo::database {

struct TableDigest {
  std::string table;
  int64_t rows = 0;
  std::string sha256;
  std::string sequenceHighWater;  // empty for tables without an automatic key

  friend bool operator==(const TableDigest&, const TableDigest&) = default;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("table", &TableDigest::table), json::Field("rows", &TableDigest::rows),
                   json::Field("sha256", &TableDigest::sha256),
                   json::Field("sequenceHighWater", &TableDigest::sequenceHighWater, json::kOmitEmpty));
};

// The 30 fingerprints of a database, taken inside one archive snapshot after
// the schema and object inventory checks.
Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, Handle& db);
// The same, calling `opened` once the snapshot is open (before any table is
// read); not called when the fingerprint fails before that.
Result<std::vector<TableDigest>> Fingerprint(const Context& ctx, Handle& db, const std::function<void()>& opened);

// The fingerprints of the given statements inside an open snapshot.
Result<std::vector<TableDigest>> fingerprintSnapshot(const Context& ctx, ArchiveSnapshot& snapshot,
                                                     int formatVersion, const std::vector<Statement>& statements);

// A stored list: 28..30 entries in schema order, canonical digests, a
// high-water mark exactly on the automatic-key tables.
Status ValidateDigests(const std::vector<TableDigest>& digests);

// Both lists validated, completed with legacy-empty entries, then compared
// entry by entry.
Status Compare(const std::vector<TableDigest>& expected, const std::vector<TableDigest>& actual);

// A shorter (older) list completed to 30 entries with legacy-empty tables.
Result<std::vector<TableDigest>> withLegacyEmptyDigests(const std::vector<TableDigest>& digests);

}  // namespace pexo::database
