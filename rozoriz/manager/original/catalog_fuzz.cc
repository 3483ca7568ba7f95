// Arbitrary bytes as a readback request, then as a report against a fixed
// request: decoding, the catalog check and its digest; then as the
// unmanaged Compose source, the legacy policy, the original policy set and
// its enrollment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rozoriz/manager/original/handover_catalog.h"
#include "rozoriz/manager/original/original_source.h"
#include "rozoriz/manager/original/unmanaged_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::original;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadbackRequest request;
  if (pexo::json::strictJSON(bytes, request).ok()) {
    (void)Validate(request);
    (void)Digest(request.catalog);
  }
  Catalog catalog;
  if (pexo::json::strictJSON(bytes, catalog).ok()) (void)Digest(catalog);
  ReadbackReport report;
  if (pexo::json::strictJSON(bytes, report).ok()) (void)Validate(report, request);
  UnmanagedComposeSource source;
  if (pexo::json::strictJSON(bytes, source).ok()) (void)source.validate();
  LegacyPolicy policy;
  if (pexo::json::strictJSON(bytes, policy).ok()) {
    (void)validateLegacyPolicy(policy, pexo::manager::config::Config{});
    (void)policySHA(policy);
  }
  OriginalSourcePolicies policies;
  if (pexo::json::strictJSON(bytes, policies).ok()) {
    pexo::manager::config::Config config;
    config.projectId = "plant-1";
    config.profileId = "line.a";
    (void)policies.validate(config);
    (void)policies.validate(config, PathRules::kLinux);
  }
  pexo::manager::config::Config enrolled;
  enrolled.projectId = "plant-1";
  enrolled.profileId = "line.a";
  (void)decodeOriginalSourceEnrollment(bytes, enrolled, PathRules::kLinux);
  return 0;
}
