/*
 * Separates an absent file from a failed read: only not-found becomes an empty optional, and a
 * file read as zero bytes still counts as present.
 */
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::config {

Result<std::optional<std::string>> bytesIfPresent(Result<std::string> read) {
  if (read.ok()) return std::optional<std::string>(std::move(read).value());
  if (IsNotFound(read.status())) return std::optional<std::string>();
  return read.status();
}

Result<std::optional<std::string>> readOptionalFile(std::string_view path, uint64_t limit) {
  return bytesIfPresent(readBoundedFile(path, limit));
}

}  // namespace pexo::manager::config
