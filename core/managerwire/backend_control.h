// The records of the backend's loopback control channel, as the Manager reads
// them and the backend writes them: the answers of status, activate,
// prepare-update and shutdown, and the request body of the last three.
// Readers skip members they do not know.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.h"

namespace pexo::managerwire {

// Sits under its own "identity" key in BackendStatus instead of being embedded, so it has its own
// field table, and the tolerance for unknown members is declared at both levels.
struct BackendIdentity {
  std::string projectId;
  std::string buildId;
  std::string protocolVersion;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &BackendIdentity::projectId),
                                                   json::Field("buildId", &BackendIdentity::buildId),
                                                   json::Field("protocolVersion", &BackendIdentity::protocolVersion))
                                          .IgnoreUnknown();
};

// The answer of `status`.
struct BackendStatus {
  // Zero in a status that was never filled; the record has no Validate, so a reader has to check
  // the protocol, process and identity itself.
  int64_t managerProtocol = 0;
  int64_t processId = 0;
  BackendIdentity identity;
  // The flags start false and nothing here ties one to another: a status can hold any combination,
  // and the reader decides which ones make sense.
  bool paused = false;
  bool preparedForUpdate = false;
  // Two separate ids, both empty until filled; neither is derived from the other here.
  std::string operationId;
  std::string startupOperationId;
  bool admissionEnabled = false;
  bool apiAdmissionFenced = false;
  bool productionReady = false;
  bool maintenanceSuspended = false;
  // Each entry ties a JSON key to a member. A member added to the struct without an entry here is
  // neither read nor written.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("managerProtocol", &BackendStatus::managerProtocol),
                   json::Field("processId", &BackendStatus::processId),
                   json::Field("identity", &BackendStatus::identity), json::Field("paused", &BackendStatus::paused),
                   json::Field("preparedForUpdate", &BackendStatus::preparedForUpdate),
                   json::Field("operationId", &BackendStatus::operationId),
                   json::Field("startupOperationId", &BackendStatus::startupOperationId),
                   json::Field("admissionEnabled", &BackendStatus::admissionEnabled),
                   json::Field("apiAdmissionFenced", &BackendStatus::apiAdmissionFenced),
                   json::Field("productionReady", &BackendStatus::productionReady),
                   json::Field("maintenanceSuspended", &BackendStatus::maintenanceSuspended))
          .IgnoreUnknown();
};

// The answer of `activate`.
struct BackendActivationReply {
  // Process and operation come back with the result, so the caller can match the reply to the
  // process and operation it meant.
  int64_t processId = 0;
  std::string operationId;
  bool admissionEnabled = false;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("processId", &BackendActivationReply::processId),
                   json::Field("operationId", &BackendActivationReply::operationId),
                   json::Field("admissionEnabled", &BackendActivationReply::admissionEnabled))
          .IgnoreUnknown();
};

// The answer of `prepare-update` (the drain).
struct BackendDrainReply {
  // The protocol number is repeated here as in the status; the activation and shutdown replies do
  // not carry one.
  int64_t managerProtocol = 0;
  int64_t processId = 0;
  std::string operationId;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool externalOwnersExited = false;
  // A flag of its own, not computed from the three above, so a reader that needs all four must
  // test all four.
  bool readyToStop = false;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("managerProtocol", &BackendDrainReply::managerProtocol),
                   json::Field("processId", &BackendDrainReply::processId),
                   json::Field("operationId", &BackendDrainReply::operationId),
                   json::Field("commandsReleased", &BackendDrainReply::commandsReleased),
                   json::Field("sessionsClosed", &BackendDrainReply::sessionsClosed),
                   json::Field("externalOwnersExited", &BackendDrainReply::externalOwnersExited),
                   json::Field("readyToStop", &BackendDrainReply::readyToStop))
          .IgnoreUnknown();
};

// The answer of `shutdown`.
struct BackendShutdownReply {
  int64_t processId = 0;
  std::string operationId;
  // False by default, so a reply that was never filled does not read as an accepted shutdown.
  bool shutdownAccepted = false;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("processId", &BackendShutdownReply::processId),
                   json::Field("operationId", &BackendShutdownReply::operationId),
                   json::Field("shutdownAccepted", &BackendShutdownReply::shutdownAccepted))
          .IgnoreUnknown();
};

// The request body of activate, prepare-update and shutdown; read strictly.
struct BackendControlBody {
  // One shape serves three requests and has no member naming the command, so the body alone does
  // not tell which was asked for.
  std::string buildId;
  std::string operationId;
  std::string projectId;
  // Without IgnoreUnknown, unlike the answers above: a member added here is refused by a reader
  // that does not know it yet.
  static constexpr auto kJsonFields = json::Fields(json::Field("buildId", &BackendControlBody::buildId),
                                                   json::Field("operationId", &BackendControlBody::operationId),
                                                   json::Field("projectId", &BackendControlBody::projectId));
};

}  // namespace pexo::managerwire
