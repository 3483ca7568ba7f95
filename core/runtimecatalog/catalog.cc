/*
 * Checks catalog data against fixed limits and formats. Validate goes from coarse to fine: format
 * number and counts, then lines, then machines, whose lineId must be among the ids gathered from
 * the lines. It stops at the first fault with one fixed message per stage, so the error does not
 * say which entry failed.
 */
#include "core/runtimecatalog/catalog.h"

#include <set>

#include "core/base/text.h"

namespace pexo::runtimecatalog {
namespace {

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool Text(std::string_view s, size_t maxChars, bool required) {
  size_t chars = 0;
  bool blank = true;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    if (r.value == 0 || r.value == '\r' || r.value == '\n') return false;
    // Counts before comparing, so exactly maxChars code points pass: with 120, the 121st fails.
    if (++chars > maxChars) return false;
    if (!UnicodeSpace(r.value)) blank = false;
    i += r.length;
  }
  return !(required && blank);
}

bool CatalogIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 36 || !asciiAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!asciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

Status Catalog::Validate() const {
  if (formatVersion != 1 || lines.size() > kMaxCatalogLines || machines.size() > kMaxCatalogMachines) {
    return Error("bounded schema-1 Rozoriz archive catalog required");
  }
  std::set<std::string_view> lineIds;
  for (const Line& line : lines) {
    // A repeated id makes insert().second false. The description may hold line breaks, so it is
    // bounded in bytes here and does not go through Text.
    bool ok = CatalogIdentifier(line.id) && lineIds.insert(line.id).second && Text(line.name, 120, true) &&
              line.description.size() <= 65535 && ValidUtf8(line.description) &&
              line.description.find('\0') == std::string::npos;
    if (!ok) return Error("invalid or duplicate compiled archive line");
  }
  // A separate set, so a machine may share its id with a line.
  std::set<std::string_view> machineIds;
  for (const Machine& machine : machines) {
    bool ok = CatalogIdentifier(machine.id) && machineIds.insert(machine.id).second &&
              lineIds.count(machine.lineId) != 0 && Text(machine.name, 120, true) &&
              Text(machine.moduleType, 100, false);
    if (!ok) return Error("invalid, duplicate or out-of-scope compiled archive machine");
  }
  return Status::Ok();
}

}  // namespace pexo::runtimecatalog
