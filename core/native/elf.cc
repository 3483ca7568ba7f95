/*
 * Finds one named section by reading the file header, the section header table and then single
 * names, checking each range against the file size before reading it. ReadElf drives this:
 * ReadExact turns a short read into an error and DecodeSection picks the needed fields out of a
 * raw header. A file of another class or byte order returns early with its header fields alone,
 * leaving the caller to judge the target. A missing section is no error, and the range of a found
 * section is not checked here, so the caller must expect a short read.
 */
#include "core/native/elf.h"

#include <cstring>
#include <vector>

namespace pexo::native {
namespace {

constexpr size_t kHeader64 = 64;
constexpr size_t kSectionHeader64 = 64;
constexpr uint16_t kSectionIndexExtended = 0xffff;
// Section header tables beyond this are refused rather than read.
constexpr uint64_t kMaxSectionTable = 64ull << 20;

// Takes the byte order because type and machine are read before big-endian files are turned away;
// U32 and U64 run only after that point. Machine 62 is 3e 00 in little-endian and 00 3e in
// big-endian.
uint16_t U16(const unsigned char* p, bool little) {
  return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[1] | p[0] << 8);
}
uint32_t U32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t U64(const unsigned char* p) { return uint64_t{U32(p)} | uint64_t{U32(p + 4)} << 32; }

Status Malformed(std::string_view what) { return Error("malformed ELF: " + std::string(what)); }

// Reads exactly `n` bytes at `offset`.
Status ReadExact(RandomAccessReader& r, void* buf, size_t n, uint64_t offset) {
  PEXO_ASSIGN_OR_RETURN(size_t got, r.ReadAt(buf, n, offset));
  if (got != n) return Malformed("truncated file");
  return Status();
}

struct RawSection {
  uint32_t name;
  ElfSection s;
  uint32_t link;
};

RawSection DecodeSection(const unsigned char* p) {
  RawSection r;
  r.name = U32(p);
  r.s.type = U32(p + 4);
  r.s.flags = U64(p + 8);
  r.s.offset = U64(p + 24);
  r.s.size = U64(p + 32);
  r.link = U32(p + 40);
  return r;
}

}  // namespace

Result<size_t> BytesReader::ReadAt(void* buf, size_t n, uint64_t offset) {
  // An offset at or past the end gives 0 bytes, not an error, and keeps the subtraction below from
  // wrapping. With 10 bytes, a read of 8 at offset 6 returns 4.
  if (offset >= bytes_.size()) return size_t{0};
  const size_t take = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, take);
  return take;
}

Result<ElfFile> ReadElf(RandomAccessReader& file, std::string_view section_name) {
  PEXO_ASSIGN_OR_RETURN(uint64_t size, file.Size());
  unsigned char h[kHeader64] = {};
  // Twenty bytes reach just past the machine field at 18, enough to name the target of a file too
  // short for a 64-byte header.
  if (size < 20) return Malformed("file too short");
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size, kHeader64));
  PEXO_RETURN_IF_ERROR(ReadExact(file, h, head, 0));
  if (std::memcmp(h, "\x7f" "ELF", 4) != 0) return Malformed("bad magic number");
  ElfFile out;
  out.elf_class = h[4];
  out.data = h[5];
  if (out.elf_class != kElfClass32 && out.elf_class != kElfClass64) return Malformed("unknown class");
  if (out.data != kElfDataLittle && out.data != kElfDataBig) return Malformed("unknown data encoding");
  if (h[6] != 1) return Malformed("unknown version");
  const bool little = out.data == kElfDataLittle;
  out.type = U16(h + 16, little);
  out.machine = U16(h + 18, little);
  if (out.elf_class != kElfClass64 || !little) return out;  // not a target this reader looks into

  if (head < kHeader64) return Malformed("truncated file header");
  const uint64_t shoff = U64(h + 40);
  const uint16_t shentsize = U16(h + 58, true);
  uint64_t shnum = U16(h + 60, true);
  uint64_t shstrndx = U16(h + 62, true);
  if (shoff == 0) {
    if (shnum != 0) return Malformed("section headers without a table");
    return out;
  }
  if (shentsize != kSectionHeader64) return Malformed("invalid section header size");
  // Written as a subtraction because shoff comes from the file and shoff + 64 could overflow.
  if (shoff > size || size - shoff < kSectionHeader64) return Malformed("section header table outside the file");

  // Section 0 holds the real count and string-table index when they overflow.
  unsigned char first[kSectionHeader64];
  PEXO_RETURN_IF_ERROR(ReadExact(file, first, sizeof(first), shoff));
  const RawSection zero = DecodeSection(first);
  if (shnum == 0) shnum = zero.s.size;
  if (shstrndx == kSectionIndexExtended) shstrndx = zero.link;
  if (shnum == 0) return out;
  // The first test caps the count at 64 MiB / 64 = 1048576 headers, so the product in the second
  // cannot overflow and the allocation below stays bounded.
  if (shnum > kMaxSectionTable / kSectionHeader64 || shnum * kSectionHeader64 > size - shoff) {
    return Malformed("section header table outside the file");
  }
  if (shstrndx >= shnum) return Malformed("invalid section name table index");

  std::vector<unsigned char> table(static_cast<size_t>(shnum * kSectionHeader64));
  PEXO_RETURN_IF_ERROR(ReadExact(file, table.data(), table.size(), shoff));
  const RawSection names = DecodeSection(table.data() + shstrndx * kSectionHeader64);
  // A NOBITS section occupies no bytes in the file, so its offset and size would not point at
  // names.
  if (names.s.type == kSectionNobits || names.s.offset > size || names.s.size > size - names.s.offset) {
    return Malformed("section name table outside the file");
  }

  // Compare each name with the one asked for, NUL included.
  std::string want(section_name);
  want.push_back('\0');
  std::string got(want.size(), '\0');
  for (uint64_t i = 0; i < shnum; ++i) {
    const RawSection s = DecodeSection(table.data() + i * kSectionHeader64);
    if (s.name >= names.s.size) return Malformed("invalid section name offset");
    // Too little of the table is left to hold the name and its NUL, so this cannot be a match. For
    // ".pexo.native" that means fewer than 13 bytes.
    if (names.s.size - s.name < want.size()) continue;
    PEXO_RETURN_IF_ERROR(ReadExact(file, got.data(), got.size(), names.s.offset + s.name));
    if (got == want) {
      out.section = s.s;
      break;
    }
  }
  return out;
}

}  // namespace pexo::native
