// The loopback presentation control of the Rozoriz backend: the change the
// Manager sends (compact JSON) and the backend's status answer.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "core/managerwire/presentation.h"

namespace pexo::managerwire {

// Names the presentation a change should move to. The struct has no check of its own, so code that
// fills or reads it must validate the values.
struct PresentationCandidate {
  std::string directory;
  std::string graphSha256;
  std::string releaseId;

  // No field is marked kOmitEmpty, so all three members are written even when empty.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("directory", &PresentationCandidate::directory),
      json::Field("graphSha256", &PresentationCandidate::graphSha256),
      json::Field("releaseId", &PresentationCandidate::releaseId));
};

// The body of every loopback presentation call but "status".
struct PresentationChange {
  std::string operationId;
  std::string projectId;
  std::string profileId;
  // Uses the same form as the base in PresentationRequest: generation 0 with both ids empty means
  // nothing is active. That rule is enforced in PresentationRequest::Validate, not here.
  PresentationBase base;
  PresentationCandidate candidate;

  // Unlike the status answer below, this list does not call IgnoreUnknown(), so the lenient
  // reading of unknown members is not asked for here.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("operationId", &PresentationChange::operationId),
      json::Field("projectId", &PresentationChange::projectId),
      json::Field("profileId", &PresentationChange::profileId), json::Field("base", &PresentationChange::base),
      json::Field("candidate", &PresentationChange::candidate));
};

// The backend's answer; read leniently (unknown members ignored).
struct PresentationBackendStatus {
  std::string feature;
  std::string state;
  std::string operationId;
  std::string engineId;
  std::string controlContractId;
  // Starts as false, so support has to be stated; a default-built status does not claim it.
  bool supported = false;
  bool fenced = false;
  // Same type as the base a change sends, so the two can be compared member by member.
  PresentationBase base;
  int64_t nativeProtocol = 0;
  std::string webPresentationId;
  bool fullActivationRequired = false;
  bool busy = false;

  using S = PresentationBackendStatus;
  // IgnoreUnknown() lets the backend add members without breaking this reader. Keep it when fields
  // are added, and give each new field a default that is sensible when the answer leaves it out.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("feature", &S::feature, json::kOmitEmpty),
                   json::Field("state", &S::state, json::kOmitEmpty),
                   json::Field("operationId", &S::operationId, json::kOmitEmpty),
                   json::Field("engineId", &S::engineId, json::kOmitEmpty),
                   json::Field("controlContractId", &S::controlContractId, json::kOmitEmpty),
                   json::Field("supported", &S::supported, json::kOmitEmpty),
                   json::Field("fenced", &S::fenced, json::kOmitEmpty), json::Field("base", &S::base, json::kOmitEmpty),
                   json::Field("nativeProtocol", &S::nativeProtocol, json::kOmitEmpty),
                   json::Field("webPresentationId", &S::webPresentationId, json::kOmitEmpty),
                   json::Field("fullActivationRequired", &S::fullActivationRequired, json::kOmitEmpty),
                   json::Field("busy", &S::busy, json::kOmitEmpty))
          .IgnoreUnknown();
};

}  // namespace pexo::managerwire
