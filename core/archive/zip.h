// A ZIP reader with bounds held before anything is read: the number of
// entries, the central directory, each entry's declared sizes. Entries are
// stored or deflated; ZIP64, encryption and spanning are refused. An entry's
// data is produced up to its declared size and no further: a stream that
// holds more fails at the first byte beyond it, one that holds less fails with
// UnexpectedEof(), and the CRC-32 is checked at the end.
//
//   MemoryReaderAt src(bytes);
//   PEXO_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::Open(src, bytes.size(), {.maxEntries = 100}));
//   for (size_t i = 0; i < zip.entries().size(); ++i) {
//     PEXO_ASSIGN_OR_RETURN(std::unique_ptr<Reader> r, zip.OpenEntry(i));
//     ...
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"

namespace pexo::archive {

// A source read at offsets (the archive file).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to `n` bytes at `offset`; 0 only at or beyond the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) = 0;
};

class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override;

 private:
  std::string_view data_;
};

struct ZipEntry {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // declared uncompressed size
  uint64_t headerOffset = 0;
  uint16_t madeBy = 0;
  uint32_t externalAttributes = 0;

  // The Unix mode when the entry was made on Unix; 0 otherwise.
  uint32_t UnixMode() const;
  bool IsDirectory() const;
  bool IsSymlink() const;
  // Neither a directory nor a link nor another special file.
  bool IsRegular() const;
  // Any execute bit in the Unix mode.
  bool Executable() const { return (UnixMode() & 0111) != 0; }
};

struct ZipLimits {
  // More entries than this: TooManyZipEntries(), before the central
  // directory is read.
  uint64_t maxEntries = 65535;
};

// "zip: too many entries".
const Status& TooManyZipEntries();
// "zip: not a valid zip file".
const Status& ZipFormatError();

class ZipReader {
 public:
  // Reads the end record and the central directory of the `size` bytes of `src`.
  static Result<ZipReader> Open(ReaderAt& src, uint64_t size, const ZipLimits& limits);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The data of entry `index`; the reader refers to the source, which must
  // outlive it.
  Result<std::unique_ptr<Reader>> OpenEntry(size_t index) const;

 private:
  ZipReader(ReaderAt& src, uint64_t size) : src_(&src), size_(size) {}
  ReaderAt* src_;
  uint64_t size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace pexo::archive
