#include "core/internal/windowsdevice/query.h"

#include <vector>

#include "core/platform/system.h"

namespace pexo::windowsdevice {
namespace {

Result<std::string> query(std::string_view drive) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> targets, win::QueryDosDevice(drive));
  size_t chars = 0;
  for (const std::string& t : targets) chars += t.size() + 1;
  if (targets.empty() || chars + 1 > kMaxTargetChars) return Error("invalid DOS device mapping");
  return targets.front();
}

}  // namespace

Result<std::string> Query(std::string_view drive) { return query(drive); }

}  // namespace pexo::windowsdevice
