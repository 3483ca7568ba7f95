// Fuzzes the Windows path library with outside paths: no crash, Clean is
// idempotent, walking up with Dir ends, validated paths are canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/platform/winpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::winpath;  // NOLINT
  std::string p(reinterpret_cast<const char*>(data), size);
  std::string c = Clean(p);
  if (Clean(c) != c) std::abort();
  std::string d = c;
  for (size_t steps = 0;; ++steps) {
    std::string up = Dir(d);
    if (up == d) break;
    if (steps > p.size() + 4) std::abort();
    d = up;
  }
  (void)Base(p);
  (void)Ext(p);
  (void)VolumeName(p);
  (void)IsAbs(p);
  (void)SplitElements(p);
  (void)IsReservedName(p);
  (void)FoldCase(p);
  size_t half = size / 2;
  std::string a = p.substr(0, half), b = p.substr(half);
  (void)Rel(a, b);
  (void)Join(a, b);
  if (!HasPrefixFold(p, p)) std::abort();
  if (EqualFold(a, b) != EqualFold(b, a)) std::abort();
  if (ValidateLocalPath(p).ok() && (Clean(p) != p || !IsAbs(p) || DriveLetter(p) == 0)) std::abort();
  (void)ValidateName(p);
  return 0;
}
