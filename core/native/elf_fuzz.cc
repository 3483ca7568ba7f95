// Fuzzes the ELF section reader: any bytes as a module; a section it finds
// is read the way the inspection reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/native/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pexo::native::BytesReader file(std::string_view(reinterpret_cast<const char*>(data), size));
  pexo::Result<pexo::native::ElfFile> elf = pexo::native::ReadElf(file, ".pexo.native");
  if (!elf.ok() || !elf->section.has_value()) return 0;
  const pexo::native::ElfSection& s = *elf->section;
  if (s.size == 0 || s.size > 4194304) return 0;
  std::string content(static_cast<size_t>(s.size), '\0');
  pexo::Result<size_t> got = file.ReadAt(content.data(), content.size(), s.offset);
  if (!got.ok() || *got > content.size()) std::abort();
  return 0;
}
