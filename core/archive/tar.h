// POSIX tar streams: a reader that resolves ustar, pax extended headers and
// GNU long names, and a writer of ustar entries (pax records where ustar
// cannot hold a name or size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/archive/io.h"

namespace pexo::archive {

inline constexpr size_t kTarBlock = 512;

// Entry types as written in the header's type flag.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeRegularOld = '\0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeGlobalPax = 'g';
inline constexpr char kTypeGnuSparse = 'S';

struct TarHeader {
  std::string name;
  std::string linkName;
  char typeflag = kTypeRegular;
  int64_t size = 0;
  int64_t mode = 0644;
  int64_t mtime = 0;
  // A pax-described sparse file: its data is a map, not the file's bytes.
  bool sparse = false;

  // A plain regular file: type flag '0' or NUL and not sparse.
  bool Regular() const { return (typeflag == kTypeRegular || typeflag == kTypeRegularOld) && !sparse; }
};

// "archive/tar: invalid tar header": a header block that cannot be read.
const Status& InvalidTarHeader();

// Reads entries in order. Every byte is taken from the source as the archive
// goes: headers, data, padding and the two-block end marker.
class TarReader final : public Reader {
 public:
  explicit TarReader(Reader& src) : src_(src) {}

  // The next entry's header, skipping whatever remains of the current entry;
  // nullopt at the end-of-archive marker. A stream that ends where a header
  // should be, without the marker, is UnexpectedEof().
  Result<std::optional<TarHeader>> Next();
  // The current entry's data; 0 at its end.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Status skipRest();
  Result<std::string> readSpecial(int64_t size);

  Reader& src_;
  int64_t remaining_ = 0;  // data bytes left in the current entry
  int64_t padding_ = 0;    // padding after them
  bool end_ = false;
  Status err_;
};

// Writes ustar entries; names longer than 100 bytes or sizes from 8 GiB on
// get a pax extended header first.
class TarWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}

  // Starts an entry; exactly `h.size` bytes must follow through Write, except
  // for types without data (links, directories, devices), which take none.
  Status WriteHeader(const TarHeader& h);
  Status Write(std::string_view data);
  // Pads the last entry, writes the end marker and pads to `recordSize`.
  Status Close(size_t recordSize = 10240);

 private:
  Status pad();
  Status emit(std::string_view data);
  Writer& out_;
  int64_t remaining_ = 0;
  int64_t written_ = 0;
  int64_t total_ = 0;
};

// One raw 512-byte ustar header block for `h` (no pax fallback). Builders of
// deliberately odd archives start from it.
std::string UstarHeaderBlock(const TarHeader& h);

}  // namespace pexo::archive
