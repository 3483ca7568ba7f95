// The candidate check receipt: what a preflight of a first migration leaves
// in the state root's data directory ("initial-candidate-<uuid>.json"). Only
// read here; nothing in this program writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::release {

inline constexpr uint64_t kCandidateReceiptLimit = 16384;
inline constexpr std::string_view kCandidateReceiptPrefix = "initial-candidate-";
inline constexpr std::string_view kCandidateReceiptSuffix = ".json";

inline constexpr std::string_view kCandidateUuidRequired = "exact candidate operation UUID required";
inline constexpr std::string_view kCandidateUnprotected = "protected candidate preflight receipt required";
inline constexpr std::string_view kCandidateScopeInvalid = "candidate preflight receipt scope invalid";
inline constexpr std::string_view kCandidateTimeInvalid = "candidate preflight timestamp invalid";
inline constexpr std::string_view kCandidateReceiptRequired =
    "exact signed candidate preflight receipt required for initial migration";

struct candidateCheckReceipt {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string reportSha256;
  std::string checkedAt;
  bool originalReadback = false;  // omitted when false

  using R = candidateCheckReceipt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("requestId", &R::requestId),
      json::Field("releaseName", &R::releaseName), json::Field("buildId", &R::buildId),
      json::Field("manifestSha256", &R::manifestSha256), json::Field("reportSha256", &R::reportSha256),
      json::Field("checkedAt", &R::checkedAt), json::Field("originalReadback", &R::originalReadback, json::kOmitEmpty));
};

// <stateRoot>\data\initial-candidate-<operationId>.json
std::string CandidateReceiptPath(std::string_view operationId, const config::Config& config);

// Strict decoding and the scope and time rules of one receipt's bytes.
Result<candidateCheckReceipt> decodeCandidateReceipt(std::string_view bytes, std::string_view operationId,
                                                     const config::Config& config);

// The receipt of `operationId`; none when there is no file. `pathCheck` is
// checkTrustedPath unless given.
Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view operationId,
                                                                  const config::Config& config);
Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view operationId,
                                                                  const config::Config& config,
                                                                  const config::PathCheck& pathCheck);

// Production only: the receipt must exist and name exactly `candidate`.
Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                               const format::Release& candidate);
Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                               const format::Release& candidate, const config::PathCheck& pathCheck);

}  // namespace pexo::manager::release
