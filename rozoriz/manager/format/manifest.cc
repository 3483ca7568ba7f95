/*
 * Checks identifiers, digests and versions by scanning characters against explicit ASCII ranges,
 * so results do not depend on the locale, and copies the feature list out of a manifest's optional
 * contract.
 */
#include "rozoriz/manager/format/manifest.h"

#include <algorithm>

namespace pexo::manager::format {
namespace {

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lowerHex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool PackageIdentifier(std::string_view s) {
  // The empty test must come first: s[0] and begin() + 1 need at least one character.
  if (s.empty() || s.size() > 201 || !asciiAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return asciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool DigestHex(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), lowerHex); }

bool VersionText(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

std::vector<std::string> Manifest::RozorizFeatures() const {
  return rozoriz ? rozoriz->requiredManagerFeatures : std::vector<std::string>{};
}

}  // namespace pexo::manager::format
