// Two shared operations of the service layout: rewriting an existing
// service's whole configuration (its dependencies included, in both
// directions), and judging a recorded host-control enrollment change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/service.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::cli {

// The whole wanted configuration of a service.
struct WantedServiceConfig {
  uint32_t serviceType = win::SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = win::SERVICE_DEMAND_START;
  uint32_t errorControl = win::SERVICE_ERROR_NORMAL;
  std::string imagePath;  // the full command line
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string account;  // empty: LocalSystem
  std::string password;
  std::string displayName;
  std::string description;
  uint32_t sidType = win::SERVICE_SID_TYPE_NONE;
  bool delayedAutoStart = false;
};

// Makes the open service's configuration the wanted one; an empty wanted
// dependency list removes every dependency the service had.
Status updateWindowsServiceSelection(const win::Service& service, const WantedServiceConfig& wanted);

inline constexpr size_t kHostEnrollmentLimit = 65536;
inline constexpr std::string_view kHostEnrollmentBounded = "bounded reviewed host enrollment required";
inline constexpr std::string_view kHostEnrollmentLinuxOnly = "only explicit Linux host-control enrollment is permitted";
inline constexpr std::string_view kHostEnrollmentChanged =
    "host setup may not change project, accounts, protocols, paths or trust";

// A reviewed change that only switches host control on.
struct HostControlServiceChange {
  std::string before;  // standard Base64 of the enrollment bytes
  std::string after;
  std::string privateSha256;

  static constexpr auto kJsonFields = json::Fields(json::Field("before", &HostControlServiceChange::before),
                                                   json::Field("after", &HostControlServiceChange::after),
                                                   json::Field("privateSha256", &HostControlServiceChange::privateSha256));

  // The before and after enrollments, judged against `current`, which may be
  // either side of the change. `change` may be absent.
  static Result<std::pair<manager::config::Config, manager::config::Config>> configs(
      const HostControlServiceChange* change, const manager::config::Config& current);
};

}  // namespace pexo::cli
