// The Manager's bounded reads and atomic durable writes of its small records.
//
//   PEXO_ASSIGN_OR_RETURN(std::string bytes, readBoundedFile(path, 64 * 1024));
//   PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, record));
//   PEXO_RETURN_IF_ERROR(atomicJSON(path, record, 0600));
//
// Paths are Windows paths. Platform failures come back unchanged (test them
// with IsNotFound / IsWin32).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager::config {

// The bytes of a regular, non-empty file of at most `limit` bytes. The file is
// opened without following a link at its name and judged on the open handle;
// at most limit+1 bytes are read, so a file that grows meanwhile is refused.
// A missing file gives the platform's not-found error; anything else refused
// gives "regular bounded file required: <base name>".
Result<std::string> readBoundedFile(std::string_view path, uint64_t limit);

// readBoundedFile and then json::strictJSON into `record`.
template <class T>
Status readBoundedJSON(std::string_view path, uint64_t limit, T& record) {
  Result<std::string> bytes = readBoundedFile(path, limit);
  if (!bytes.ok()) return bytes.status();
  return json::strictJSON(*bytes, record);
}

// Writes `bytes` to `path` atomically and durably: a new exclusive
// ".state-<random>" file in the same (existing) directory, `mode` applied
// (on Windows only the read-only attribute: set when 0200 is clear), bytes
// written and flushed, then replaceDurable over `path`. The temporary file is
// removed on every way out.
Status atomicWriteDurable(std::string_view path, std::string_view bytes, uint32_t mode);

// The record as indented JSON with one final line feed, by atomicWriteDurable.
template <class T>
Status atomicJSON(std::string_view path, const T& record, uint32_t mode) {
  Result<std::string> text = json::EncodeFile(record);
  if (!text.ok()) return text.status();
  return atomicWriteDurable(path, *text, mode);
}

// Moves `source` over `target` (replacing it), write-through. Same volume only.
Status replaceDurable(std::string_view source, std::string_view target);

// Moves `source` to `target`, which must not exist, write-through. Publishes a
// finished directory (or file) under its final name. Same volume only.
Status publishDirectory(std::string_view source, std::string_view target);

// Refuses when the caller may use fewer than `bytes` free bytes on the volume
// of `path`: "insufficient space for verified release and recovery reserve".
Status checkSpace(std::string_view path, uint64_t bytes);

// Removes `path` with everything below it; a missing path is no error.
// Links are removed, never followed.
Status removeAll(std::string_view path);

// Creates `path` and its missing parents with `mode`. An existing directory is
// accepted as it is; anything else at a name (a file, a link or junction) is
// refused: "directory required: <path>".
Status mkdirAllExact(std::string_view path, uint32_t mode);

}  // namespace pexo::manager::config
