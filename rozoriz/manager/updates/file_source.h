// An open platform file read at offsets, for the ZIP reader.
#pragma once

#include "core/archive/zip.h"
#include "core/platform/files.h"

namespace pexo::manager::updates {

class FileReaderAt final : public archive::ReaderAt {
 public:
  explicit FileReaderAt(const win::File& f) : f_(f) {}
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override { return win::ReadFileAt(f_, buf, n, offset); }

 private:
  const win::File& f_;
};

}  // namespace pexo::manager::updates
