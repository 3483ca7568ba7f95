// The reported progress of an initial handover: the earlier owner's side,
// the data migration's side, their consistency and the actions a reviewed
// state permits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/handover.h"

namespace pexo::managerwire {

struct HandoverLegacy {
  std::string phase;
  std::string requestId;  // omitted when empty
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool stopped = false;

  using R = HandoverLegacy;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("phase", &R::phase), json::Field("requestId", &R::requestId, json::kOmitEmpty),
      json::Field("commandsReleased", &R::commandsReleased), json::Field("sessionsClosed", &R::sessionsClosed),
      json::Field("stopped", &R::stopped));
};

struct HandoverMigration {
  std::string phase;
  std::string id;              // omitted when empty
  std::string snapshotId;      // omitted when empty
  std::string snapshotSha256;  // omitted when empty
  bool copyConfirmed = false;

  using R = HandoverMigration;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("phase", &R::phase), json::Field("id", &R::id, json::kOmitEmpty),
      json::Field("snapshotId", &R::snapshotId, json::kOmitEmpty),
      json::Field("snapshotSha256", &R::snapshotSha256, json::kOmitEmpty),
      json::Field("copyConfirmed", &R::copyConfirmed));
};

struct HandoverStatus {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string legacyRequestId;
  std::string releaseName;
  std::string buildId;
  std::string stateSha256;
  bool candidateChecked = false;
  HandoverLegacy legacy;
  HandoverMigration migration;

  using R = HandoverStatus;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("legacyRequestId", &R::legacyRequestId),
      json::Field("releaseName", &R::releaseName), json::Field("buildId", &R::buildId),
      json::Field("stateSha256", &R::stateSha256), json::Field("candidateChecked", &R::candidateChecked),
      json::Field("legacy", &R::legacy), json::Field("migration", &R::migration));

  // The status as a report of `request` for the reviewed project/profile.
  Status Validate(std::string_view projectId, std::string_view profileId, const ManagerHandover& request) const;
  // Whether the request's action may run on this state. The status is
  // judged against the reviewed identity, never only its own.
  Status CheckAction(std::string_view projectId, std::string_view profileId, const ManagerHandover& request) const;
};

}  // namespace pexo::managerwire
