/*
 * Turns a directory path into a pipe name that is the same for upper and lower case spellings.
 * WindowsPipeName refuses anything but a canonical drive path below the root, lower-cases it rune
 * by rune, hashes the UTF-8 result and keeps half of the hex digest. A change to the case table
 * gives other names to the paths it affects.
 */
#include "core/presentation/pipe_name.h"

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/winpath.h"

namespace pexo::presentation {
namespace {

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // Must come before the even/odd range below, which would turn 0x130 into 0x131.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return (r % 2 == 0) ? r + 1 : r;
  // In these blocks the capitals are odd: 0x139 becomes 0x13A, while 0x13A is kept.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x3D8 && r <= 0x3EF) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : r;
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0x1E00 && r <= 0x1E95) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x1EA0 && r <= 0x1EFF) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

bool Canonical(std::string_view p) {
  if (p.size() > 32700 || p.size() < 3) return false;
  if (p[0] == '\\' && p[1] == '\\') return false;
  if (winpath::DriveLetter(p) == 0 || p[1] != ':' || p[2] != '\\') return false;
  // The explicit length keeps the leading zero byte in the set; from a plain literal the view
  // would be empty.
  if (p.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  if (winpath::Clean(p) != p) return false;
  return winpath::Dir(p) != p;
}

}  // namespace

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    Rune r = DecodeRune(text, i);
    if (!r.valid) {
      out.push_back(text[i]);
      i += 1;
      continue;
    }
    AppendUtf8(out, LowerRune(r.value));
    i += r.length;
  }
  return out;
}

Result<std::string> WindowsPipeName(std::string_view directory) {
  if (!Canonical(directory)) return Error(std::string(kNonCanonicalNamespace));
  std::string digest = Sha256Hex(LowerUnicode(directory));
  return std::string(kPipeNamePrefix) + digest.substr(0, 32);
}

}  // namespace pexo::presentation
