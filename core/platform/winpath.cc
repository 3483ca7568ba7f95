/*
 * Works on Windows paths purely as text, without touching the file system. VolumeNameLen decides
 * where the volume ends, and nearly everything else builds on that split: Clean rewrites what
 * follows the volume, while Join, Dir, Rel, HasPrefixFold and ValidateLocalPath feed their paths
 * through Clean before trusting their shape. Comparisons go through FoldCase, which maps one rune
 * at a time with FoldRune. The functions share no state, so they can be called in any order.
 */
#include "core/platform/winpath.h"

#include <algorithm>

#include "core/base/text.h"

namespace pexo::winpath {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Equality of two ASCII prefixes without case, treating '/' as '\'.
bool HasPrefixAsciiFold(std::string_view p, std::string_view prefix) {
  if (p.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = p[i], b = prefix[i];
    // Any separator matches any other, so "//./" is recognized by the prefix "\\.\".
    if (IsSeparator(a) && IsSeparator(b)) continue;
    if (AsciiLower(a) != AsciiLower(b)) return false;
  }
  return true;
}

// The length of "\\host\share" starting at `prefix_len` (two more elements).
size_t UncLen(std::string_view p, size_t prefix_len) {
  // Counts separators after the prefix; the second one ends the volume. For "\\host\share\foo" and
  // prefix_len 2 they are at 6 and 12, so the length is 12. With fewer than two, the whole path is
  // the volume.
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (IsSeparator(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsAsciiLetter(p[0])) return 2;
  if (p.empty() || !IsSeparator(p[0])) return 0;
  // Must come before the general device test below, which would end the volume right after "UNC".
  // The 8 is the length of "\\?\UNC\", so counting starts at the server name.
  if (HasPrefixAsciiFold(p, "\\\\.\\UNC\\") || HasPrefixAsciiFold(p, "\\\\?\\UNC\\")) return UncLen(p, 8);
  if (HasPrefixAsciiFold(p, "\\\\.") || HasPrefixAsciiFold(p, "\\\\?") || HasPrefixAsciiFold(p, "\\??")) {
    if (p.size() == 3) return 3;
    if (!IsSeparator(p[3])) {
      // "\\.x": an ordinary UNC host name that starts with the character.
      if (p[1] == '?' && p[2] == '?') return 0;
      return UncLen(p, 2);
    }
    // The volume is the four-character prefix plus one element: "\\.\pipe\x" gives 8, and
    // "\\?\C:\a" gives 6.
    size_t i = 4;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    return i;
  }
  if (p.size() >= 2 && IsSeparator(p[1])) return UncLen(p, 2);
  return 0;
}

std::string FromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  // U+00F7 is the division sign, which sits among the letters but has no upper case.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  // Clearing the low bit maps an odd code point to the even one before it, such as U+0101 to
  // U+0100. The next line handles runs where the capital is the odd one, such as U+013A to U+0139.
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r & ~char32_t{1};
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
  // Final sigma U+03C2 must fold like the ordinary sigma U+03C3, and both give U+03A3. Plain
  // subtraction would give U+03A2, which is not a letter.
  if (r >= 0x3B1 && r <= 0x3C9) return r == 0x3C2 ? 0x3A3 : r - 0x20;
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return r & ~char32_t{1};
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;
  return r;
}

bool IsReservedBase(std::string_view b) {
  std::string u = AsciiUpper(b);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
  if (u.size() >= 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0)) {
    // Whatever follows the three letters is compared whole, so "COM10" is not reserved. A
    // superscript digit takes two bytes in UTF-8 and needs its own comparison.
    std::string_view digit = std::string_view(u).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

// Both validators build their failures here, so callers can test for win32::kInvalidName whichever
// rule was broken.
Status InvalidName(std::string_view what, std::string_view name) {
  return Wrap(Win32Error(win32::kInvalidName, std::string(what) + " " + Quote(name)),
              std::string(what) + " " + Quote(name) + ": " + Win32Text(win32::kInvalidName));
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The result points into `p` and is valid only as long as the caller's characters are.
std::string_view VolumeName(std::string_view p) { return p.substr(0, VolumeNameLen(p)); }

bool IsAbs(std::string_view p) {
  size_t l = VolumeNameLen(p);
  // Also covers an empty path, which makes p[0] below valid.
  if (l == 0) return false;
  if (IsSeparator(p[0]) && p.size() > 1 && IsSeparator(p[1])) return true;
  if (p[0] == '\\' && p.substr(0, 3) == "\\??") return true;
  return p.size() > l && IsSeparator(p[l]);
}

bool IsUNCOrDevice(std::string_view p) {
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) return true;
  return HasPrefixAsciiFold(p, "\\??\\") || p == "\\??";
}

bool IsDevicePath(std::string_view p) {
  // The closing separator is part of each prefix, so the host in "\\.x\share" is not taken for a
  // device. The bare three-character forms therefore need their own comparisons.
  return HasPrefixAsciiFold(p, "\\\\?\\") || HasPrefixAsciiFold(p, "\\\\.\\") || HasPrefixAsciiFold(p, "\\??\\") ||
         p == "\\\\?" || p == "\\\\." || p == "\\??";
}

bool IsUNC(std::string_view p) { return IsUNCOrDevice(p) && !IsDevicePath(p); }

std::string Clean(std::string_view original) {
  size_t vol_len = VolumeNameLen(original);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A UNC share or a device path is complete as it stands.
    if (vol_len > 1 && IsSeparator(original[0]) && (IsSeparator(original[1]) || original[1] == '?')) {
      return FromSlash(std::string(original));
    }
    // "C:" means the current directory of that drive, so it becomes "C:." and not the root. An
    // empty path becomes ".".
    return FromSlash(std::string(original)) + ".";
  }
  bool rooted = IsSeparator(path[0]);
  size_t n = path.size();
  std::string out;
  // `dotdot` is the length of `out` that ".." may not cut into: the leading '\' of a rooted path,
  // or the ".." elements already kept. For "../../abc" it goes from 0 to 2 to 5.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      // Reading path[r + 1] in the condition is in bounds, because the branch above already took a
      // '.' at the very end.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator is written before an element, not after it, so the output never ends in '\'
      // unless it is the root alone.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !IsSeparator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  if (vol_len == 0 && out != path) {
    // A cleaned relative path must not turn into a volume or device path.
    size_t first_end = out.find('\\');
    // For a rooted path this first element is empty, so only a relative result can get the ".\"
    // prefix. "a/../c:" would otherwise become the drive "c:".
    std::string_view first = std::string_view(out).substr(0, first_end);
    if (first.find(':') != std::string_view::npos) {
      out = ".\\" + out;
    } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') {
      out = "\\." + out;
    }
  }
  return FromSlash(std::string(original.substr(0, vol_len))) + out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(last)) {
      while (!e.empty() && IsSeparator(e[0])) e.remove_prefix(1);
      // "\" + "??" must not become the NT prefix "\??\".
      if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || IsSeparator(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" + "a" stays drive-relative.
    } else {
      b.push_back('\\');
      // Needed when `e` is empty: the next element must see that `b` already ends in a separator.
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  // Clean would turn an empty string into ".", but joining nothing gives "".
  if (b.empty()) return "";
  return Clean(b);
}

std::string Dir(std::string_view p) {
  size_t vol = VolumeNameLen(p);
  size_t i = p.size();
  while (i > vol && !IsSeparator(p[i - 1])) --i;
  // The slice keeps its last separator, so "C:\x" passes "\" to Clean and the root survives.
  std::string dir = Clean(p.substr(vol, i - vol));
  // A bare "\\host\share" must come back unchanged, without a "." glued to the share. A drive has
  // a volume of length 2 and does get "C:.".
  if (dir == "." && vol > 2) return FromSlash(std::string(p.substr(0, vol)));
  return FromSlash(std::string(p.substr(0, vol))) + dir;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeNameLen(p));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && !IsSeparator(p[i - 1]); --i) {
    // The scan stops at a separator, so dots in directory names do not count. A name like
    // ".hidden" is its own extension.
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::vector<std::string> SplitElements(std::string_view p) {
  std::vector<std::string> out;
  p.remove_prefix(VolumeNameLen(p));
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i])) ++i;
    size_t start = i;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    if (i > start) out.emplace_back(p.substr(start, i - start));
  }
  return out;
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  auto fail = [&] { return Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)); };
  std::string base_vol(VolumeName(basepath));
  std::string targ_vol(VolumeName(targpath));
  std::string base_full = Clean(basepath);
  std::string targ_full = Clean(targpath);
  if (EqualFold(targ_full, base_full)) return std::string(".");
  // Clean changes only the slashes in a volume, never its length, so the size measured on the raw
  // input also fits the cleaned path.
  std::string base = base_full.substr(base_vol.size());
  std::string targ = targ_full.substr(targ_vol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && base_vol.size() > 2) {
    // A bare share counts as its root; otherwise "\\host\share" and "\\host\share\file.txt" would
    // fail the rooted check below.
    base = "\\";
  }
  bool base_slashed = !base.empty() && base[0] == '\\';
  bool targ_slashed = !targ.empty() && targ[0] == '\\';
  if (base_slashed != targ_slashed || !EqualFold(base_vol, targ_vol)) return fail();
  size_t bl = base.size(), tl = targ.size();
  // b0 and t0 mark the start of the current elements, bi and ti their ends. The walk stops with b0
  // and t0 at the first difference: for "a\b\c" and "a\b\d" both are 4.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '\\') ++bi;
    while (ti < tl && targ[ti] != '\\') ++ti;
    if (!EqualFold(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0))) break;
    // Without this stop, paths that match to the end, such as "\\host\share" and "\\host\share\",
    // would loop forever.
    if (bi >= bl && ti >= tl) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Undoing a ".." would need the name of the directory it left, which the text does not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // One ".." per remaining base element, which is one more than the separators between them:
    // "c\d" gives "..\..".
    size_t seps = std::count(base.begin() + b0, base.end(), '\\');
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "\\..";
    if (t0 != tl) out += "\\" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    AppendUtf8(out, FoldRune(r.value));
    i += r.length;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

bool HasPrefixFold(std::string_view p, std::string_view prefix) {
  std::string cp = FoldCase(Clean(p));
  std::string cq = FoldCase(Clean(prefix));
  if (cp == cq) return true;
  if (cp.size() <= cq.size() || cp.compare(0, cq.size(), cq) != 0) return false;
  // A cleaned prefix ends in '\' only when it is a root. Otherwise the next character must be a
  // separator, which rejects "C:\ProgramDataX" under "C:\ProgramData".
  return cq.back() == '\\' || cp[cq.size()] == '\\';
}

bool IsReservedName(std::string_view name) {
  std::string_view base = name;
  // Cuts at the first dot or colon, not the last, so "aux.tar.gz" and "NUL:stream" are both
  // caught.
  size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsReservedBase(base);
}

bool HasTrailingDotOrSpace(std::string_view name) {
  if (name == "." || name == "..") return false;
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

std::string TrimTrailingDotsAndSpaces(std::string_view name) {
  if (name == "." || name == "..") return std::string(name);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return std::string(name);
}

Status ValidateName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return InvalidName("invalid Windows file name", name);
  // Must precede the loop below, which uses each decoded rune without checking that it is valid.
  if (!ValidUtf8(name)) return InvalidName("invalid Windows file name", name);
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    Rune r = DecodeRune(name, i);
    // Runes from U+10000 up take a surrogate pair in UTF-16.
    units += r.value >= 0x10000 ? 2 : 1;
    i += r.length;
  }
  if (units > 255) return InvalidName("Windows file name too long", name);
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and fail
  // the control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
        c == '?' || c == '*') {
      return InvalidName("invalid character in Windows file name", name);
    }
  }
  if (HasTrailingDotOrSpace(name)) return InvalidName("Windows file name ends with a dot or space", name);
  if (IsReservedName(name)) return InvalidName("reserved Windows device name", name);
  return Status::Ok();
}

Status ValidateLocalPath(std::string_view p) {
  // Comparing with Clean rejects "C:\x\", "C:\a\\b" and "C:\a\..\b" at once. "C:\" passes and has
  // no elements to check below.
  if (p.size() < 3 || !IsAsciiLetter(p[0]) || p[1] != ':' || p[2] != '\\' || Clean(p) != p) {
    return InvalidName("canonical local Windows path required, got", p);
  }
  for (const std::string& e : SplitElements(p)) {
    Status st = ValidateName(e);
    if (!st.ok()) return Annotate("path " + Quote(p), st);
  }
  return Status::Ok();
}

char DriveLetter(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsAsciiLetter(p[0])) return AsciiUpper(p.substr(0, 1))[0];
  return 0;
}

}  // namespace pexo::winpath
