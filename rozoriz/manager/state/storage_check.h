// The storage self-test: proves, inside a new private temporary directory of
// the current user, the file-system behaviour offline state work relies on
// (owner-lock exclusion both ways, the pinned data directory, the swap that
// keeps the guard, handle access rules, refusal of hard-linked state and of
// exposed private settings). Touches no service, network or enrolled path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::state {

inline constexpr std::string_view kCheckNeedsLocalTemp = "storage diagnostics require a local temporary directory";
inline constexpr std::string_view kCheckOwnerNotExcluded = "offline lock did not exclude the running Rozoriz owner";
inline constexpr std::string_view kCheckManagerNotExclusive = "Manager lock did not exclude a new Rozoriz owner";
inline constexpr std::string_view kCheckRenamed = "owned data directory could be renamed";
inline constexpr std::string_view kCheckReplaced = "durable move replaced an existing directory";
inline constexpr std::string_view kCheckStillPinned = "controlled restore swap is still pinned";
inline constexpr std::string_view kCheckGuardBypassed = "new Rozoriz bypassed the stable guard during directory swap";
inline constexpr std::string_view kCheckHardLinkAccepted = "hard-linked state was accepted";
inline constexpr std::string_view kCheckExposedAccepted = "exposed private settings were accepted";

struct StorageCheckReport {
  int64_t formatVersion = 1;
  std::string platform = "windows-amd64";
  std::string scope = "current-user-temporary-filesystem";
  std::map<std::string, bool> checks;  // sorted by name
  bool networkContacted = false;
  bool servicesChanged = false;
  bool serviceAccountTested = false;
  bool productionQualified = false;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &StorageCheckReport::formatVersion),
      json::Field("platform", &StorageCheckReport::platform), json::Field("scope", &StorageCheckReport::scope),
      json::Field("checks", &StorageCheckReport::checks),
      json::Field("networkContacted", &StorageCheckReport::networkContacted),
      json::Field("servicesChanged", &StorageCheckReport::servicesChanged),
      json::Field("serviceAccountTested", &StorageCheckReport::serviceAccountTested),
      json::Field("productionQualified", &StorageCheckReport::productionQualified));
};

// Reads a private settings file as the Manager does (refusing one that is
// not private); its result is only judged.
using PrivateSettingsReader = std::function<Status(std::string_view path)>;

// Runs the ten checks; the first unmet expectation is the error. The
// fixture directory is removed on every way out.
Result<StorageCheckReport> CheckWindowsStorage(const PrivateSettingsReader& readPrivateSettings);

}  // namespace pexo::manager::state
