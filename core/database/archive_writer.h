// The writer of the portable SQL archive, and the column helpers the
// importers, sequences and fingerprints share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/fingerprint.h"
#include "core/database/snapshot.h"
#include "core/database/sql.h"

namespace pexo::database {

// The stored columns of a table in declaration order; hidden and generated
// columns are left out.
Result<std::vector<std::string>> columns(const Context& ctx, Runner& runner, std::string_view table, bool sqlite);

// `a`,`b``c`: each name in backquotes with inner backquotes doubled.
std::string identifierList(const std::vector<std::string>& names);

// Writes the archive of the database to `sink` (not closed) from one
// consistent snapshot. With `digests` set it also returns the fingerprints
// taken in the same snapshot; otherwise the list is empty.
Result<std::vector<TableDigest>> exportSnapshot(const Context& ctx, Handle& db, archive::Writer& sink,
                                                bool digests);

// The archive steps run inside an already open snapshot (schema and
// inventory checks are the caller's): header, tables, end record, and with
// `digests` the fingerprints. Does not commit.
Result<std::vector<TableDigest>> writeArchive(const Context& ctx, ArchiveSnapshot& snapshot, archive::Writer& sink,
                                              bool digests);

}  // namespace pexo::database
