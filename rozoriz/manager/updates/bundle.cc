/*
 * Judges member names of installer archives and turns bundle releases away. archiveName splits a
 * name at its slashes and puts the elements through DeviceWord. The two verify functions share one
 * ending: they report a bad contract first and otherwise return the refusal text, so neither
 * succeeds, and neither reads the directory.
 */
#include "rozoriz/manager/updates/bundle.h"

#include "core/base/text.h"

namespace pexo::manager::updates {
namespace {

// ^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(?:\.|$), without case.
bool DeviceWord(std::string_view element) {
  // The text before the first dot decides: "con.txt" gives CON and matches, "con1.txt" gives CON1
  // and does not.
  std::string head = AsciiUpper(element.substr(0, element.find('.')));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.rfind("COM", 0) == 0 || head.rfind("LPT", 0) == 0) && head[3] >= '0' &&
         head[3] <= '9';
}

constexpr std::string_view kBundlesRefused =
    "Connector and Studio bundles are installed by their own installers, not staged by the Manager";

}  // namespace

bool archiveName(std::string_view name) {
  // The explicit length 5 keeps the NUL and what follows it in the set.
  if (name.empty() || name == "." || name.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) {
    return false;
  }
  if (name.front() == '/') return false;
  size_t start = 0;
  // The bound includes name.size(), so "a/" gets a last round with an empty element and is
  // refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    // Cleaning would change an empty, "." or ".." element.
    if (element.empty() || element == "." || element == "..") return false;
    if (element.back() == '.' || element.back() == ' ' || DeviceWord(element)) return false;
    start = end + 1;
  }
  return true;
}

Status verifyConnectorBundle(std::string_view, const Release& release) {
  if (!validConnectorContract(release.connector)) return Error("Connector bundle inventory differs from signed identity");
  return Error(std::string(kBundlesRefused));
}

Status verifyStudioBundle(std::string_view, const Release& release) {
  if (!validStudioContract(release.studio)) return Error("Studio inventory differs from signed identity");
  return Error(std::string(kBundlesRefused));
}

}  // namespace pexo::manager::updates
