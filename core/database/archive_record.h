// One line of the portable SQL archive: its record, the strict parser of a
// line and the encoder that writes one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::database {

// Table name -> canonical decimal text of the last automatic ID handed out.
using SequenceInventory = std::map<std::string, std::string>;

struct ArchiveCell {
  std::string kind;   // "null", "text" or "bytes"
  std::string value;  // text, or base64 of the bytes
};

// Members left at their zero value are absent from the line. The optional
// members remember whether the line carried them at all (JSON null counts
// as absent), because the reader refuses even an empty one where it does
// not belong.
struct ArchiveRecord {
  int64_t recipeCombinationsVersion = 0;
  int64_t internalVariablesVersion = 0;
  int64_t historyMappingsVersion = 0;
  int64_t format = 0;
  std::string table;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::vector<ArchiveCell>> row;
  bool end = false;
  std::optional<SequenceInventory> sequences;
};

inline constexpr int kArchiveMaxDepth = 8;

// Parses one line strictly: nesting deeper than 8, a repeated key in one
// object, a syntax error, an unknown member, a member of the wrong JSON type
// and content after the value are refused. An empty line is "unexpected EOF".
Status strictArchiveRecord(std::string_view line, ArchiveRecord* out);

// Appends the record as one compact JSON line ending in a line feed.
void AppendArchiveRecord(std::string& out, const ArchiveRecord& record);

}  // namespace pexo::database
