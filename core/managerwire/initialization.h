// First Rozoriz initialization: the request, its answer and the rule by
// which a client accepts the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

// The first Rozoriz administrator.
struct InitialAccount {
  std::string name;
  std::string username;
  std::string email;
  std::string password;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("name", &InitialAccount::name),
      json::Field("username", &InitialAccount::username),
      json::Field("email", &InitialAccount::email),
      json::Field("password", &InitialAccount::password));
};

// Payload of "initialize-rozoriz".
struct ManagerInitialization {
  std::string action;  // "status" or "initialize"
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  bool confirmed = false;
  std::optional<InitialAccount> administrator;
  std::string panelName;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &ManagerInitialization::action),
      json::Field("releaseName", &ManagerInitialization::releaseName),
      json::Field("buildId", &ManagerInitialization::buildId),
      json::Field("manifestSha256", &ManagerInitialization::manifestSha256),
      json::Field("confirmed", &ManagerInitialization::confirmed, json::kOmitEmpty),
      json::Field("administrator", &ManagerInitialization::administrator, json::kOmitEmpty),
      json::Field("panelName", &ManagerInitialization::panelName, json::kOmitEmpty));
};

struct InitializationResult {
  int64_t userId = 0;
  int64_t groupId = 0;
  bool initialized = false;
  std::string panelId;
  std::string activationCode;
  std::string expiresAt;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("userId", &InitializationResult::userId),
      json::Field("groupId", &InitializationResult::groupId),
      json::Field("initialized", &InitializationResult::initialized),
      json::Field("panelId", &InitializationResult::panelId),
      json::Field("activationCode", &InitializationResult::activationCode, json::kOmitEmpty),
      json::Field("expiresAt", &InitializationResult::expiresAt, json::kOmitEmpty)).IgnoreUnknown();
};

// Answer of "initialize-rozoriz". Decoded only through
// DecodeInitializationStatus, which demands both plant gates as literals.
struct InitializationStatus {
  std::string feature;  // "rozoriz-initialization-v1"
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string state;            // uninitialized, initialized, nonempty
  std::string storageProvider;  // sqlite, mysql
  bool servicesStarted = false;
  bool plcContacted = false;
  std::optional<InitializationResult> result;

  // Whether this answer confirms `request`.
  Status Validate(const ManagerInitialization& request) const;
  // Ordinary decoding with unknown members ignored, then both gates must be
  // JSON literals; on failure this record is left unchanged.
  Status FromJson(const json::Value& v);

  static constexpr auto kJsonFields = json::Fields(
      json::Field("feature", &InitializationStatus::feature),
      json::Field("releaseName", &InitializationStatus::releaseName),
      json::Field("buildId", &InitializationStatus::buildId),
      json::Field("manifestSha256", &InitializationStatus::manifestSha256),
      json::Field("state", &InitializationStatus::state),
      json::Field("storageProvider", &InitializationStatus::storageProvider),
      json::Field("servicesStarted", &InitializationStatus::servicesStarted),
      json::Field("plcContacted", &InitializationStatus::plcContacted),
      json::Field("result", &InitializationStatus::result, json::kOmitEmpty));
};

}  // namespace pexo::managerwire
