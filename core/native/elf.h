// A reader of ELF headers and section headers, for finding one section of a
// module without loading it. Reads through a positioned-read interface, so
// a large module is never read whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::native {

// Positioned reads of a file or of bytes in memory.
class RandomAccessReader {
 public:
  virtual ~RandomAccessReader() = default;
  virtual Result<uint64_t> Size() = 0;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the data.
  virtual Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) = 0;
};

// Bytes in memory.
class BytesReader final : public RandomAccessReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Result<uint64_t> Size() override { return uint64_t{bytes_.size()}; }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) override;

 private:
  std::string_view bytes_;
};

inline constexpr uint8_t kElfClass32 = 1;
inline constexpr uint8_t kElfClass64 = 2;
inline constexpr uint8_t kElfDataLittle = 1;
inline constexpr uint8_t kElfDataBig = 2;
inline constexpr uint16_t kElfTypeExecutable = 2;
inline constexpr uint16_t kElfTypeShared = 3;
inline constexpr uint16_t kElfMachineX8664 = 62;
inline constexpr uint32_t kSectionProgbits = 1;
inline constexpr uint32_t kSectionNobits = 8;
inline constexpr uint64_t kSectionCompressed = 0x800;

struct ElfSection {
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct ElfFile {
  uint8_t elf_class = 0;
  uint8_t data = 0;
  uint16_t type = 0;
  uint16_t machine = 0;
  // The first section called by the name asked for; only looked up in a
  // 64-bit little-endian file.
  std::optional<ElfSection> section;
};

// Parses the file header and, for a 64-bit little-endian file, the section
// headers, looking for the first section called `section_name`. Errors
// ("malformed ELF: ...") name what is wrong with the file.
Result<ElfFile> ReadElf(RandomAccessReader& file, std::string_view section_name);

}  // namespace pexo::native
