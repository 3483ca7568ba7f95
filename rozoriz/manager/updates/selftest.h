// The report a Manager candidate prints for `self-test`, as staging and the
// initial inspection read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager::updates {

inline constexpr std::string_view kApplicationName = "Pexo Rozoriz Manager";

struct SelfTestReport {
  std::string application, version;
  int64_t managerProtocol = 0, stateSchema = 0;
  // Must be present: absent stays nullopt.
  std::optional<bool> servicesStarted, plcContacted;
  std::vector<std::string> features, projectFeatures;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("application", &SelfTestReport::application),
                   json::Field("version", &SelfTestReport::version),
                   json::Field("managerProtocol", &SelfTestReport::managerProtocol),
                   json::Field("stateSchema", &SelfTestReport::stateSchema),
                   json::Field("servicesStarted", &SelfTestReport::servicesStarted),
                   json::Field("plcContacted", &SelfTestReport::plcContacted),
                   json::Field("features", &SelfTestReport::features),
                   json::Field("projectFeatures", &SelfTestReport::projectFeatures))
          .IgnoreUnknown();
};

// One JSON object, white space after it allowed; unknown members ignored.
Result<SelfTestReport> decodeSelfTestReport(std::string_view bytes);

}  // namespace pexo::manager::updates
