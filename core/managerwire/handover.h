// The request of one step of the initial handover of an earlier installation.
#pragma once

#include <string>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

// Payload of "initial-handover".
struct ManagerHandover {
  std::string action;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  std::string expectedStateSha256;
  std::string rozorizUser;
  std::string rozorizPassword;

  // "stop" and "resume" authenticate as the Rozoriz administrator.
  bool NeedsRozorizAuth() const;
  // The rules every form shares.
  Status Validate() const;
  // The request as composed before it reaches the operator PC: no password.
  Status ValidateIntent() const;
  // The request as executed on the operator PC: a password where one is needed.
  Status ValidateExecution() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &ManagerHandover::action),
      json::Field("legacyRequestId", &ManagerHandover::legacyRequestId),
      json::Field("releaseName", &ManagerHandover::releaseName),
      json::Field("buildId", &ManagerHandover::buildId),
      json::Field("expectedStateSha256", &ManagerHandover::expectedStateSha256, json::kOmitEmpty),
      json::Field("rozorizUser", &ManagerHandover::rozorizUser, json::kOmitEmpty),
      json::Field("rozorizPassword", &ManagerHandover::rozorizPassword, json::kOmitEmpty));
};

}  // namespace pexo::managerwire
