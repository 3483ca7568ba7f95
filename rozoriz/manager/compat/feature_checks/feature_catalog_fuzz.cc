// A catalog as a candidate Manager prints it, on arbitrary bytes: strict
// decoding and every catalog rule run without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rozoriz/manager/compat/feature_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::compat;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProjectFeatureCatalogV3 c;
  if (!pexo::json::strictJSON(bytes, c).ok()) return 0;
  (void)c.Validate(c.platform, c.managerSha256);
  (void)c.ValidateForSoftwareUpdate(c.platform, c.managerSha256, c.managerVersion);
  (void)c.validateWithProvider(c.platform, c.managerSha256, 2, kCatalogV2Word, ProfileCheck::kStrict, false);
  (void)requireProjectFeaturesV3(c.features, c.features);
  (void)requireProjectFeatures(c.features, c.features);
  return 0;
}
