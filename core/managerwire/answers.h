// Answers a client checks against its own request: the staged package and
// the Rozoriz API endpoint report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

struct ManagerInstall;
struct ManagerRequest;

// Answer of "stage".
struct StagedPackage {
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string packageSha256;
  std::string target;
  std::string storageProvider;  // "sqlite" or "mysql"
  int64_t schemaVersion = 0;    // 1 .. 1000

  // Whether this receipt answers the install payload that was staged.
  Status Validate(const ManagerInstall& requested) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("releaseName", &StagedPackage::releaseName),
      json::Field("buildId", &StagedPackage::buildId),
      json::Field("manifestSha256", &StagedPackage::manifestSha256),
      json::Field("packageSha256", &StagedPackage::packageSha256),
      json::Field("target", &StagedPackage::target),
      json::Field("storageProvider", &StagedPackage::storageProvider),
      json::Field("schemaVersion", &StagedPackage::schemaVersion));
};

// Answer of "rozoriz-endpoint".
struct RozorizEndpoint {
  int64_t formatVersion = 0;
  std::string capability;  // "rozoriz-api-endpoint-v1"
  std::string requestId;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  int64_t processId = 0;
  std::string generation;
  std::string host;  // "127.0.0.1"
  int64_t port = 0;
  std::string observedAt;
  int64_t validForMs = 0;

  // `age` is how long ago the endpoint was observed (zero when just filled).
  Status Validate(const ManagerRequest& request, std::chrono::nanoseconds age) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &RozorizEndpoint::formatVersion),
      json::Field("capability", &RozorizEndpoint::capability),
      json::Field("requestId", &RozorizEndpoint::requestId),
      json::Field("projectId", &RozorizEndpoint::projectId),
      json::Field("profileId", &RozorizEndpoint::profileId),
      json::Field("buildId", &RozorizEndpoint::buildId),
      json::Field("processId", &RozorizEndpoint::processId),
      json::Field("generation", &RozorizEndpoint::generation),
      json::Field("host", &RozorizEndpoint::host),
      json::Field("port", &RozorizEndpoint::port),
      json::Field("observedAt", &RozorizEndpoint::observedAt),
      json::Field("validForMs", &RozorizEndpoint::validForMs));
};

}  // namespace pexo::managerwire
