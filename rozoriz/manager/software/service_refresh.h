// The service-template refresh journal "service-refresh.json" and its
// receipts as this build meets them: the journal is read to fence other
// work, and the Windows host offers no service templates, so every refresh
// is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/bytes.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr std::string_view kInvalidServiceJournal = "invalid scoped service-template journal";
inline constexpr std::string_view kServiceEnrollmentMismatch =
    "service enrollment journal does not match its reviewed input";
inline constexpr std::string_view kInvalidServiceEnrollment = "invalid host-control service enrollment journal";
inline constexpr std::string_view kServiceTimestamp = "service-template timestamp required";
inline constexpr std::string_view kUnknownServicePhase = "unknown service-template phase";
inline constexpr std::string_view kServiceRequestRequired = "scoped service-template request required";
inline constexpr std::string_view kFixedServiceController = "supported fixed service controller required";

// The enrollment without and with host control, and the private settings'
// digest.
struct HostControlServiceChange {
  managerwire::Bytes before;
  managerwire::Bytes after;
  std::string privateSha256;

  using R = HostControlServiceChange;
  static constexpr auto kJsonFields = json::Fields(json::Field("before", &R::before), json::Field("after", &R::after),
                                                   json::Field("privateSha256", &R::privateSha256));
};

struct ServiceRefreshState {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  managerwire::ManagerServiceRefresh input;
  SoftwareRelease candidate;
  SoftwareHealth health;
  managerwire::Bytes before;
  managerwire::Bytes after;
  std::string phase;
  std::string updatedAt;
  std::optional<HostControlServiceChange> enrollment;

  using R = ServiceRefreshState;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("requestId", &R::requestId),
      json::Field("input", &R::input), json::Field("candidate", &R::candidate), json::Field("health", &R::health),
      json::Field("before", &R::before), json::Field("after", &R::after), json::Field("phase", &R::phase),
      json::Field("updatedAt", &R::updatedAt), json::Field("enrollment", &R::enrollment, json::kOmitEmpty));
};

// The journal's bytes judged against the enrollment. A host-control change
// never passes in this build: its enrollment would have to be a Linux one.
Result<ServiceRefreshState> decodeServiceRefresh(std::string_view bytes, const config::Config& config);
// Through the private service reader; none when there is no journal.
Result<std::optional<ServiceRefreshState>> readServiceRefresh(const config::Config& config);

// The refresh on a host without service templates: the request's own
// error, else the refusal.
Status RefreshService(std::string_view requestId, bool recover, const managerwire::ManagerServiceRefresh& input);

}  // namespace pexo::manager::software
