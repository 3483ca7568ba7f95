// The Release record: a verified, immutable release as the release root, the
// activation journal and the control answers carry it.
#pragma once

#include <string>

#include "core/json/json.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::format {

struct Release {
  std::string name;
  Manifest manifest;
  std::string manifestSha256;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("name", &Release::name), json::Field("manifest", &Release::manifest),
                   json::Field("manifestSha256", &Release::manifestSha256));
};

}  // namespace pexo::manager::format
