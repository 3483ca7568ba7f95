// Automatic-ID history: which tables have an automatic key, the last ID each
// has handed out (the sequence inventory), and checks of such inventories.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/archive_record.h"
#include "core/database/sql.h"

namespace pexo::database {

// Table name -> its automatic key column, read from the embedded schema.
using AutomaticKeyInventory = std::map<std::string, std::string>;

Result<AutomaticKeyInventory> automaticColumns();

// A canonical non-negative signed 64-bit decimal ("0", "17"; no sign, no
// leading zeros).
Result<int64_t> sequenceNumber(std::string_view text);

// Exactly one valid sequence number per automatic-key table.
Status validateSequences(const SequenceInventory& inventory);

// The sequence inventory of the database `runner` reaches, checked against
// the automatic-key inventory and the stored IDs.
Result<SequenceInventory> sequences(const Context& ctx, Runner& runner, bool sqlite);

// Parses base-10 signed 64-bit text: an optional sign, then digits only.
Result<int64_t> parseDecimalInt64(std::string_view text);

// Reads a delivered value as a signed 64-bit integer (integers, and texts in
// base 10).
Result<int64_t> valueAsInt64(const Value& v);

}  // namespace pexo::database
