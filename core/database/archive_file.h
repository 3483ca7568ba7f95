// Byte streams over open files of the platform seam, and the private
// temporary files the container reader and the MySQL importer keep.
#pragma once

#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::database {

// Reads an open file from its current position.
class FileSource final : public archive::Reader {
 public:
  explicit FileSource(const win::File* f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const win::File* f_;
};

// Writes to an open file at its current position.
class FileSink final : public archive::Writer {
 public:
  explicit FileSink(const win::File* f) : f_(f) {}
  Status Write(std::string_view data) override;

 private:
  const win::File* f_;
};

// A temporary file created new in a directory, open for reading and writing
// and shared with nobody. Unless released, destruction closes and removes it.
class TempFile {
 public:
  // Creates `<dir>\<prefix><16 random hex digits><suffix>`.
  static Result<TempFile> Create(std::string_view dir, std::string_view prefix, std::string_view suffix);
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();

  const win::File& file() const { return file_; }
  const std::string& path() const { return path_; }
  // Back to the first byte.
  Status Rewind();
  // Closes and removes the file now; the first failure is returned.
  Status Remove();
  // Hands the open file to the caller, who now removes it (read path()
  // first).
  win::File Release();

 private:
  win::File file_;
  std::string path_;
};

}  // namespace pexo::database
