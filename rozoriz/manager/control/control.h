// The records of the control pipe: one request and one answer per
// connection, the published Rozoriz state, the error member, the request
// digest and the mapping of an error to its coded form.
//
//   PEXO_ASSIGN_OR_RETURN(ControlRequest req, DecodeControlRequest(bytes));
//   if (!validControl(req)) ...                  // refuse before anything runs
//   std::string digest = controlRequestDigest(req);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/abnormal.h"
#include "core/managerwire/answers.h"
#include "core/managerwire/deployment.h"
#include "core/managerwire/initialization.h"
#include "core/managerwire/presentation.h"
#include "core/managerwire/request.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::control {

using manager::services::BootStatus;

// The bound of a request or an answer on the pipe, its newline included.
inline constexpr size_t kControlMessageLimit = 1'048'576;

// The project a caller means.
struct Identity {
  std::string projectId;
  std::string profileId;

  bool operator==(const Identity&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("projectId", &Identity::projectId), json::Field("profileId", &Identity::profileId));
};

struct ControlRequest {
  std::string requestId;
  std::string command;
  std::string release;
  std::optional<managerwire::ManagerInstall> install;
  std::optional<managerwire::ManagerSoftwareUpdate> software;
  std::optional<managerwire::ManagerRecoveryRefresh> recovery;
  std::string taskId;
  std::optional<managerwire::ManagerSigningTrust> signingTrust;
  std::optional<managerwire::ManagerInitialization> initialization;
  std::optional<Identity> scope;
  std::optional<managerwire::AbnormalRecovery> abnormalRecovery;
  std::optional<managerwire::PresentationRequest> presentation;

  using R = ControlRequest;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("requestId", &R::requestId), json::Field("command", &R::command),
      json::Field("release", &R::release, json::kOmitEmpty), json::Field("install", &R::install, json::kOmitEmpty),
      json::Field("software", &R::software, json::kOmitEmpty), json::Field("recovery", &R::recovery, json::kOmitEmpty),
      json::Field("taskId", &R::taskId, json::kOmitEmpty),
      json::Field("signingTrust", &R::signingTrust, json::kOmitEmpty),
      json::Field("initialization", &R::initialization, json::kOmitEmpty),
      json::Field("scope", &R::scope, json::kOmitEmpty),
      json::Field("abnormalRecovery", &R::abnormalRecovery, json::kOmitEmpty),
      json::Field("presentation", &R::presentation, json::kOmitEmpty));
};

struct ControlError {
  std::string code;
  std::string message;

  bool operator==(const ControlError&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("code", &ControlError::code), json::Field("message", &ControlError::message));
};

// The daily backup's status as status answers show it.
struct AutomaticBackupStatus {
  bool enabled = false;
  std::string state;  // idle, running, completed, failed, interrupted
  std::string attemptId;
  std::string lastAttemptAt;
  std::string lastSuccessAt;
  std::string nextAttemptAt;
  std::optional<manager::services::Snapshot> snapshot;
  std::string failureCode;
  std::string retentionFailureCode;

  using A = AutomaticBackupStatus;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("enabled", &A::enabled), json::Field("state", &A::state),
                   json::Field("attemptId", &A::attemptId, json::kOmitEmpty),
                   json::Field("lastAttemptAt", &A::lastAttemptAt, json::kOmitEmpty),
                   json::Field("lastSuccessAt", &A::lastSuccessAt, json::kOmitEmpty),
                   json::Field("nextAttemptAt", &A::nextAttemptAt, json::kOmitEmpty),
                   json::Field("snapshot", &A::snapshot, json::kOmitEmpty),
                   json::Field("failureCode", &A::failureCode, json::kOmitEmpty),
                   json::Field("retentionFailureCode", &A::retentionFailureCode, json::kOmitEmpty));
};

// The answer. Members whose records live in subsystems this daemon does not
// fill travel as the exact JSON they hold.
struct ControlResponse {
  Identity identity;
  int64_t managerProtocol = 0;
  std::string managerVersion;
  int64_t managerProcessId = 0;
  // The host's current boot (status only).
  std::string hostBootId;
  std::vector<std::string> projectFeatures;
  std::optional<managerwire::RozorizEndpoint> rozorizEndpoint;
  BootStatus boot;
  manager::activation::Journal journal;
  std::optional<ControlError> error;
  std::vector<std::string> removedBackupIds;
  bool installed = false;
  std::optional<managerwire::StagedPackage> staged;
  json::RawJson software;
  json::RawJson softwareResult;
  json::RawJson softwareTask;
  json::RawJson migration;
  json::RawJson original;
  json::RawJson originalKeyChallenge;
  json::RawJson handover;
  std::optional<AutomaticBackupStatus> automaticBackup;
  std::optional<managerwire::SigningTrustStatus> signingTrust;
  std::optional<managerwire::InitializationStatus> initialization;
  std::optional<managerwire::ProjectDeployment> projectDeployment;
  json::RawJson presentation;
  json::RawJson nativeCompatibility;
  json::RawJson projectFeatureCatalog;
  std::optional<managerwire::AbnormalRecoveryPlan> abnormalRecoveryPlan;

  using R = ControlResponse;
  static constexpr auto kJsonFields = json::Fields(
      json::Embed(&R::identity), json::Field("managerProtocol", &R::managerProtocol),
      json::Field("managerVersion", &R::managerVersion, json::kOmitEmpty),
      json::Field("managerProcessId", &R::managerProcessId, json::kOmitEmpty),
      json::Field("hostBootId", &R::hostBootId, json::kOmitEmpty),
      json::Field("projectFeatures", &R::projectFeatures, json::kOmitEmpty),
      json::Field("rozorizEndpoint", &R::rozorizEndpoint, json::kOmitEmpty), json::Field("boot", &R::boot),
      json::Field("journal", &R::journal), json::Field("error", &R::error, json::kOmitEmpty),
      json::Field("removedBackupIds", &R::removedBackupIds, json::kOmitEmpty),
      json::Field("installed", &R::installed, json::kOmitEmpty), json::Field("staged", &R::staged, json::kOmitEmpty),
      json::Field("software", &R::software, json::kOmitEmpty),
      json::Field("softwareResult", &R::softwareResult, json::kOmitEmpty),
      json::Field("softwareTask", &R::softwareTask, json::kOmitEmpty),
      json::Field("migration", &R::migration, json::kOmitEmpty),
      json::Field("original", &R::original, json::kOmitEmpty),
      json::Field("originalKeyChallenge", &R::originalKeyChallenge, json::kOmitEmpty),
      json::Field("handover", &R::handover, json::kOmitEmpty),
      json::Field("automaticBackup", &R::automaticBackup, json::kOmitEmpty),
      json::Field("signingTrust", &R::signingTrust, json::kOmitEmpty),
      json::Field("initialization", &R::initialization, json::kOmitEmpty),
      json::Field("projectDeployment", &R::projectDeployment, json::kOmitEmpty),
      json::Field("presentation", &R::presentation, json::kOmitEmpty),
      json::Field("nativeCompatibility", &R::nativeCompatibility, json::kOmitEmpty),
      json::Field("projectFeatureCatalog", &R::projectFeatureCatalog, json::kOmitEmpty),
      json::Field("abnormalRecoveryPlan", &R::abnormalRecoveryPlan, json::kOmitEmpty));
};

// Whether the request has the shape its command admits. No message of its
// own: each caller refuses in its own words.
bool validControl(const ControlRequest& request);

// The one canonical compact text of a request: members in record order,
// empty ones left out, '<', '>' and '&' as \u escapes.
Result<std::string> EncodeControlRequest(const ControlRequest& request);
// 64 lower-case hex digits of the SHA-256 of that text; every member counts,
// credentials included. Empty when the request cannot be encoded.
std::string controlRequestDigest(const ControlRequest& request);

// Strict decoding: one value, no undeclared or repeated member, nothing after
// it. Shape is not judged here (validControl does).
Result<ControlRequest> DecodeControlRequest(std::string_view bytes);
Result<ControlResponse> DecodeControlResponse(std::string_view bytes);
// Compact text of an answer.
Result<std::string> EncodeControlResponse(const ControlResponse& response);

// An answer as a caller prints it: its compact text, and its `error` member
// (data, not a failure of the exchange).
struct AnswerDocument {
  std::string document;
  std::optional<ControlError> error;
};
Result<AnswerDocument> answerDocument(const ControlResponse& response);

// The coded form of an error: the code of the first OperationError in its
// chain (else "rozoriz_manager_operation_failed") and the error's text.
std::optional<ControlError> controlFailure(const Status& error);

// Codes of the control channel.
inline constexpr std::string_view kOperationFailedCode = "rozoriz_manager_operation_failed";
inline constexpr std::string_view kAlreadyRunningCode = "rozoriz_manager_already_running";
inline constexpr std::string_view kControlUnavailableCode = "rozoriz_manager_control_unavailable";
inline constexpr std::string_view kOutcomeUncertainCode = "rozoriz_control_outcome_uncertain";
inline constexpr std::string_view kControlInvalidCode = "rozoriz_control_invalid";

}  // namespace pexo::control
