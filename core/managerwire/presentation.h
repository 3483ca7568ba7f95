// The compiled presentation request, the presentation base and binary delta
// descriptor it carries, and typed Rozoriz credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/deployment.h"

namespace pexo::managerwire {

// The compiled presentation a client believes to be active; generation 0
// with both texts empty means none.
struct PresentationBase {
  std::string releaseId;
  std::string presentationId;
  uint64_t generation = 0;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("releaseId", &PresentationBase::releaseId),
      json::Field("presentationId", &PresentationBase::presentationId),
      json::Field("generation", &PresentationBase::generation));
};

// How an object is rebuilt from a base object and a patch.
struct BinaryDelta {
  int64_t formatVersion = 0;
  std::string algorithm;  // "zstd-raw-dictionary-v1"
  std::string baseSha256;
  int64_t baseBytes = 0;
  std::string outputSha256;
  int64_t outputBytes = 0;
  std::string patchSha256;
  int64_t patchBytes = 0;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &BinaryDelta::formatVersion),
      json::Field("algorithm", &BinaryDelta::algorithm),
      json::Field("baseSha256", &BinaryDelta::baseSha256),
      json::Field("baseBytes", &BinaryDelta::baseBytes),
      json::Field("outputSha256", &BinaryDelta::outputSha256),
      json::Field("outputBytes", &BinaryDelta::outputBytes),
      json::Field("patchSha256", &BinaryDelta::patchSha256),
      json::Field("patchBytes", &BinaryDelta::patchBytes));
};

// The refusal that asks the sender for the full object instead of a delta;
// one value, compared by identity (Status::same or pexo::Is).
const Status& DeltaUnavailable();

inline constexpr int64_t kMaxDeltaObjectBytes = 64 << 20;
inline constexpr int64_t kMaxDeltaPatchBytes = 8 << 20;

// One typed credential the Rozoriz receives.
struct RozorizCredential {
  std::string ref;
  std::string type;  // "opcua" or "mysql"
  std::string username;
  std::string password;
  std::string ca;  // only for "mysql"

  static constexpr auto kJsonFields = json::Fields(
      json::Field("ref", &RozorizCredential::ref),
      json::Field("type", &RozorizCredential::type),
      json::Field("username", &RozorizCredential::username),
      json::Field("password", &RozorizCredential::password),
      json::Field("ca", &RozorizCredential::ca, json::kOmitEmpty));
};

inline constexpr size_t kMaxRozorizCredentials = 128;

// The per-entry rule with the bound of 128 entries.
Status ValidateRozorizCredentials(const std::vector<RozorizCredential>& credentials);

// Payload of "presentation".
struct PresentationRequest {
  std::string action;  // status, stage, object, prepare, receipt, activate
  std::string transferId;
  PresentationBase base;
  std::string manifestSha256;
  std::string signatureSha256;
  std::string objectSha256;
  std::optional<BinaryDelta> delta;
  std::vector<RozorizCredential> credentials;
  std::string projectName;
  std::optional<ProjectReplacement> replacement;
  std::optional<FramePolicy> framePolicy;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &PresentationRequest::action),
      json::Field("transferId", &PresentationRequest::transferId, json::kOmitEmpty),
      json::Field("base", &PresentationRequest::base),
      json::Field("manifestSha256", &PresentationRequest::manifestSha256, json::kOmitEmpty),
      json::Field("signatureSha256", &PresentationRequest::signatureSha256, json::kOmitEmpty),
      json::Field("objectSha256", &PresentationRequest::objectSha256, json::kOmitEmpty),
      json::Field("delta", &PresentationRequest::delta, json::kOmitEmpty),
      json::Field("credentials", &PresentationRequest::credentials, json::kOmitEmpty),
      json::Field("projectName", &PresentationRequest::projectName, json::kOmitEmpty),
      json::Field("replacement", &PresentationRequest::replacement, json::kOmitEmpty),
      json::Field("framePolicy", &PresentationRequest::framePolicy, json::kOmitEmpty));
};

}  // namespace pexo::managerwire
