// Atomic, durable file replacement for the shared platform package.
//
// AtomicWrite(path, bytes, mode) creates the missing parents of `path`
// (0700), writes the bytes to a new exclusive temporary file
// ".pexo-write-<random>" beside it, protects that file for `mode` before any
// byte lands, flushes it, and moves it over `path` with a write-through
// replacing move. A reader sees the old complete file or the new complete
// file; the temporary name is removed on every way out.
// AtomicJSON(path, record) writes a json record (indented, final line feed)
// with mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"

namespace pexo::win {

Status AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode);

// Creates `dir` and its missing parents, following links like a plain walk;
// a directory made meanwhile by another writer counts as made.
Status MkdirAll(const std::string& dir);

template <class T>
Status AtomicJSON(std::string_view path, const T& record) {
  Result<std::string> text = json::EncodeFile(record);
  if (!text.ok()) return text.status();
  return AtomicWrite(path, *text, 0600);
}

// Applies `mode` to the open temporary file of AtomicWrite and, for a mode
// that grants nothing to group and others, makes the current account its
// owner with the private protected access list (core/platform/protect.cc).
Status ProtectAtomicFile(const File& file, uint32_t mode);

// Shared by the atomic writers.
namespace atomic {

// Creates `dir\<prefix><random decimal>` new and exclusive, drawing another
// number while the name exists. Other failures (a missing directory) are the
// platform's, unchanged. `*name` receives the full path.
Result<File> CreateTemporary(std::string_view dir, std::string_view prefix, std::string* name);

// Writes all bytes, flushes them to stable storage if the write succeeded,
// and closes the file; the first failure wins (write or flush over close).
Status WriteFlushClose(File& file, std::string_view bytes);

// Makes the names in `dir` durable: flushes the directory itself, opened
// without following a link at its name.
Status FlushDirectory(std::string_view dir);

// MoveFileEx(temporary, target, flags | replace-existing). A read-only target
// (an earlier write with mode 0444) refuses the replacement with access
// denied: its read-only attribute is then cleared and the move tried once
// more. Other failures are the platform's, unchanged.
Status ReplaceWithTemporary(const std::string& temporary, std::string_view target, uint32_t flags);

// Best-effort removal of a temporary file (clears the read-only attribute
// first, which would block the delete).
void RemoveTemporary(const std::string& name);

// Removes the named temporary file when it goes out of scope, unless kept.
class TemporaryGuard {
 public:
  explicit TemporaryGuard(std::string name) : name_(std::move(name)) {}
  ~TemporaryGuard() {
    if (!name_.empty()) RemoveTemporary(name_);
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  // The file was moved away: nothing is left to remove.
  void Release() { name_.clear(); }

 private:
  std::string name_;
};

}  // namespace atomic
}  // namespace pexo::win
