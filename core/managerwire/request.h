// The request envelope: every request from outside the Manager's process is
// one ManagerRequest naming the project scope, an idempotency UUID, one
// operation word and at most the one payload member that word admits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/abnormal.h"
#include "core/managerwire/conversion.h"
#include "core/managerwire/deployment.h"
#include "core/managerwire/handover.h"
#include "core/managerwire/initialization.h"
#include "core/managerwire/native_compatibility.h"
#include "core/managerwire/presentation.h"
#include "core/managerwire/software.h"

namespace pexo::managerwire {

// Payload of "stage" and "install".
struct ManagerInstall {
  std::string package;  // "pkg-" + sha256 + ".pexopkg"
  std::string sha256;
  std::string buildId;
  std::vector<RozorizCredential> credentials;  // "install" only
  std::string projectName;
  std::optional<ProjectReplacement> replacement;  // "install" only
  std::optional<FramePolicy> framePolicy;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("package", &ManagerInstall::package),
      json::Field("sha256", &ManagerInstall::sha256),
      json::Field("buildId", &ManagerInstall::buildId),
      json::Field("credentials", &ManagerInstall::credentials, json::kOmitEmpty),
      json::Field("projectName", &ManagerInstall::projectName, json::kOmitEmpty),
      json::Field("replacement", &ManagerInstall::replacement, json::kOmitEmpty),
      json::Field("framePolicy", &ManagerInstall::framePolicy, json::kOmitEmpty));
};

struct ManagerRequest {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string operation;
  std::optional<ManagerInstall> install;
  std::optional<ManagerSoftwareUpdate> software;
  std::optional<ManagerRecoveryRefresh> recovery;
  std::optional<ManagerServiceRefresh> service;
  std::optional<ManagerMigration> migration;
  std::optional<ManagerOriginal> original;
  std::optional<ManagerHandover> handover;
  std::optional<ManagerSigningTrust> signingTrust;
  std::optional<ManagerInitialization> initialization;
  std::optional<AbnormalRecovery> abnormalRecovery;
  std::optional<PresentationRequest> presentation;
  std::optional<ManagerNativeCompatibility> nativeCompatibility;

  // Whether the request is well formed: success or one fixed sentence (or the
  // payload's own). Pure; changes nothing.
  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &ManagerRequest::formatVersion),
      json::Field("projectId", &ManagerRequest::projectId),
      json::Field("profileId", &ManagerRequest::profileId),
      json::Field("requestId", &ManagerRequest::requestId),
      json::Field("operation", &ManagerRequest::operation),
      json::Field("install", &ManagerRequest::install, json::kOmitEmpty),
      json::Field("software", &ManagerRequest::software, json::kOmitEmpty),
      json::Field("recovery", &ManagerRequest::recovery, json::kOmitEmpty),
      json::Field("service", &ManagerRequest::service, json::kOmitEmpty),
      json::Field("migration", &ManagerRequest::migration, json::kOmitEmpty),
      json::Field("original", &ManagerRequest::original, json::kOmitEmpty),
      json::Field("handover", &ManagerRequest::handover, json::kOmitEmpty),
      json::Field("signingTrust", &ManagerRequest::signingTrust, json::kOmitEmpty),
      json::Field("initialization", &ManagerRequest::initialization, json::kOmitEmpty),
      json::Field("abnormalRecovery", &ManagerRequest::abnormalRecovery, json::kOmitEmpty),
      json::Field("presentation", &ManagerRequest::presentation, json::kOmitEmpty),
      json::Field("nativeCompatibility", &ManagerRequest::nativeCompatibility, json::kOmitEmpty));
};

// The 1 MiB bound on the canonical encoding of most requests.
inline constexpr size_t kMaxRequestBytes = 1'048'576;

// The canonical compact encoding that the size bound measures.
Result<std::string> EncodeCanonical(const ManagerRequest& request);
// Strict decoding of one envelope (unknown or repeated members, wrong types
// and trailing content refused). Does not validate.
Result<ManagerRequest> DecodeManagerRequest(std::string_view bytes);
// Strict decoding followed by Validate.
Result<ManagerRequest> DecodeAndValidate(std::string_view bytes);

}  // namespace pexo::managerwire
