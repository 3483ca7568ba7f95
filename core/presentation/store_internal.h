// Helpers shared by the object store's source files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::presentation::internal {

// Reads an open file from its position.
class FileSource final : public archive::Reader {
 public:
  explicit FileSource(const win::File& f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override { return win::ReadFile(f_, buf, n); }

 private:
  const win::File& f_;
};

// 26 characters of the RFC 4648 base32 alphabet from 128 random bits.
Result<std::string> RandomText();

// Opens a directory by path (no reparse point at the last element).
Result<win::File> OpenDirectory(std::string_view path);
// Opens the directory `name` beneath an open directory.
Result<win::File> OpenDirectoryBeneath(const win::File& root, std::string_view name);

// Visits `dir` itself (relative path "") and then every entry below it, depth
// first in name order; directories are entered, links are not. Stops at the first error
// the visitor returns.
using Visitor = std::function<Status(const std::string& path, const std::string& rel, const win::FileStat& st)>;
Status WalkTree(std::string_view dir, const Visitor& visit);

// A spool file of this process, tied to it by a byte-range lock that lives
// as long as the handle: the lock tells a dead owner's spool from a live one.
class Spool {
 public:
  static Result<Spool> Create(const win::File& incoming, std::string_view prefix, bool readable);
  Spool() = default;
  Spool(Spool&& o) noexcept
      : file_(std::move(o.file_)), incoming_(std::exchange(o.incoming_, nullptr)), name_(std::move(o.name_)) {}
  Spool& operator=(Spool&&) = delete;
  ~Spool();
  const win::File& file() const { return file_; }
  const std::string& name() const { return name_; }
  // Flushes the content, makes the file read-only and closes the writing
  // handle (which ends the owner's lock: the caller holds the store lock).
  Status Seal();
  // A handle on the sealed spool that names the file for a hard link.
  Result<win::File> OpenForLink() const;

 private:
  win::File file_;
  const win::File* incoming_ = nullptr;
  std::string name_;
};

// Removes the spool files in `incoming` whose owners have ended; spools of
// live owners stay.
Status RemoveDeadSpools(const Context& ctx, const win::File& incoming);

// Called, when set, between examining an object and opening it (tests
// change the file there).
std::function<void(std::string_view path)>& BeforeObjectOpen();

// Copies at most `limit` bytes of `r` into `f`, hashing them; returns the
// count (the digest goes to `hex`).
Result<int64_t> CopyHashing(archive::Reader& r, const win::File& f, int64_t limit, std::string* hex);

}  // namespace pexo::presentation::internal
