// The verified release as activation keeps it. Release validation defines the
// record; until it is part of the build this header supplies the same shape.
#pragma once

#if __has_include("rozoriz/manager/release.h")
#include "rozoriz/manager/release.h"
#else
#include <string>

#include "core/json/json.h"
#include "rozoriz/manager/manifest.h"

namespace pexo::manager {

struct Release {
  std::string name;
  Manifest manifest;
  std::string manifestSha256;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("name", &Release::name), json::Field("manifest", &Release::manifest),
                   json::Field("manifestSha256", &Release::manifestSha256));
};

}  // namespace pexo::manager
#endif
