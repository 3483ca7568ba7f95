// The one way the Manager reads a small record file that may be absent: a
// bounded read, a missing file meaning no record, a strict decode and the
// check that the record belongs to this enrollment.
//
//   PEXO_ASSIGN_OR_RETURN(std::optional<Workspace> w, readRecordFile(path, kLimit, [&](std::string_view bytes) {
//     return decodeEnrolledRecord<Workspace>(bytes, config, kWorkspaceInvalid);
//   }));
//   if (!w) ...  // no record
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::config {

// The bytes a read gave, none when it failed because the file does not
// exist; any other failure comes back unchanged.
Result<std::optional<std::string>> bytesIfPresent(Result<std::string> read);

// bytesIfPresent(readBoundedFile(path, limit)).
Result<std::optional<std::string>> readOptionalFile(std::string_view path, uint64_t limit);

// The record `decode` (std::string_view -> Result<T>) makes of the bytes a
// read gave; none when the file does not exist. A failure of the read or of
// the decoder comes back unchanged.
template <class Decode>
auto decodeIfPresent(Result<std::string> read, Decode&& decode)
    -> Result<std::optional<std::remove_cvref_t<decltype(decode(std::string_view()).value())>>> {
  using T = std::remove_cvref_t<decltype(decode(std::string_view()).value())>;
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, bytesIfPresent(std::move(read)));
  if (!bytes) return std::optional<T>();
  PEXO_ASSIGN_OR_RETURN(T record, decode(std::string_view(*bytes)));
  return std::optional<T>(std::move(record));
}

// decodeIfPresent over readBoundedFile(path, limit).
template <class Decode>
auto readRecordFile(std::string_view path, uint64_t limit, Decode&& decode) {
  return decodeIfPresent(readBoundedFile(path, limit), std::forward<Decode>(decode));
}

// readRecordFile with json::strictJSON into a fresh T.
template <class T>
Result<std::optional<T>> readStrictRecordFile(std::string_view path, uint64_t limit) {
  return readRecordFile(path, limit, [](std::string_view bytes) { return json::strictJSON<T>(bytes); });
}

// Decodes a record of this enrollment strictly: format version 1 and the
// enrollment's projectId and profileId. Anything else is `refusal`.
template <class T>
Result<T> decodeEnrolledRecord(std::string_view bytes, const Config& config, std::string_view refusal) {
  T record;
  if (!json::strictJSON(bytes, record).ok() || record.formatVersion != 1 || record.projectId != config.projectId ||
      record.profileId != config.profileId) {
    return Error(std::string(refusal));
  }
  return record;
}

}  // namespace pexo::manager::config
