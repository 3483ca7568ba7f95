#include "core/managerwire/forms.h"

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/runtimecatalog/catalog.h"

namespace pexo::managerwire {
namespace {

bool AsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool Decimal(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Identifier(std::string_view s) {
  if (s.empty() || s.size() > 201 || !AsciiAlnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!AsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

bool Digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!Decimal(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

bool Uuid(std::string_view s) { return IsUuid(s); }

bool FeatureWord(std::string_view s) {
  if (s.empty() || s.size() > 80 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s.substr(1))
    if (!(c >= 'a' && c <= 'z') && !Decimal(c) && c != '-') return false;
  return true;
}

bool Platform(std::string_view s) {
  return s == "linux-amd64" || s == "linux-arm64" || s == "linux-arm" || s == "windows-amd64" ||
         s == "windows-arm64";
}

bool Version(std::string_view s) {
  int parts = 0;
  size_t digits = 0;
  for (char c : s) {
    if (Decimal(c)) {
      ++digits;
    } else if (c == '.' && digits > 0 && parts < 2) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

bool Target(std::string_view s) {
  for (std::string_view kind : {"web-", "native-", "both-"}) {
    if (s.substr(0, kind.size()) == kind) return Platform(s.substr(kind.size()));
  }
  return false;
}

bool ProjectDisplayNameValid(std::string_view s) { return runtimecatalog::Text(s, 200, false); }

bool CatalogText(std::string_view s, size_t maxChars, bool required) {
  return runtimecatalog::Text(s, maxChars, required);
}

bool HasNulOrLineEnd(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

}  // namespace pexo::managerwire
