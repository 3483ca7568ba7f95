// Loading a portable SQL archive into an empty database of the current
// schema (SQLite or MySQL) in one transaction, with the automatic-ID history
// the archive recorded.
#pragma once

#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/archive_reader.h"
#include "core/database/sql.h"

namespace pexo::database {

// Staged copies of the MySQL importer: "<state root>\cache\.pexo-mysql-import-<random>.gz".
inline constexpr std::string_view kImportStagingPrefix = ".pexo-mysql-import-";
inline constexpr std::string_view kImportStagingSuffix = ".gz";

struct ImportOptions {
  // The state root. The MySQL importer stages the archive in its "cache"
  // directory, inside the protected state tree (created when missing).
  std::string stateRoot;
  // Bounds of the archive; the defaults are the format's.
  ArchiveLimits limits;
};

// The importer's staging directory under a state root.
std::string importStagingDirectory(std::string_view stateRoot);

// Checks the target's schema, then imports on its provider.
Status Import(const Context& ctx, Handle& db, archive::Reader* archive, const ImportOptions& options);

// Every sequence of the target is "0", else "restore target already owns
// automatic ID history: <table>".
Status requireUnusedSequences(const Context& ctx, Runner& runner, bool sqlite);

// Refuses a target holding any row, then inserts every row record of the
// archive and proves the automatic-ID history at the end.
Status importRows(const Context& ctx, Tx& tx, ArchiveReader& reader, bool sqlite);

// Rewrites sqlite_sequence to the archive's inventory.
Status restoreSQLiteSequences(const Context& ctx, Tx& tx, const SequenceInventory& archive);

// Removes staged copies that an interrupted import left under the state
// root. Files still open elsewhere are left alone.
Status SweepImportStaging(std::string_view stateRoot);

}  // namespace pexo::database
