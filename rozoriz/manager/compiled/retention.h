// Retention of compiled releases, compiled transfers and store objects under
// one byte budget. The inventory proves the state of everything kept (the
// journals, the pointers, every release and every transfer) and refuses on
// any doubt before anything changes; only then are old compiled releases
// moved through the garbage area and unpinned objects collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/presentation/manifest.h"
#include "core/presentation/store.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compiled/records.h"

namespace pexo::manager::compiled {

inline constexpr int64_t kRetentionBudget = int64_t{8} << 30;
inline constexpr int64_t kMaxRetentionBudget = int64_t{16} << 30;
inline constexpr int64_t kReleaseAllowance = int64_t{8} << 20;
inline constexpr uint64_t kSpaceMargin = uint64_t{256} << 20;
inline constexpr int64_t kMaxPendingTransfers = 64;
inline constexpr size_t kReleaseEntryLimit = 4096;
inline constexpr size_t kTransferEntryLimit = 16384;
inline constexpr int64_t kReleaseTreeEntryLimit = 65536;
inline constexpr int64_t kReleaseTreeByteLimit = (int64_t{2} << 30) + (int64_t{8} << 20);
inline constexpr std::string_view kRetentionBlocked = "compiled_retention_blocked";
// Finished transfers (active, rolled back or stale) kept for their receipts;
// older ones are collected and remembered as expired.
inline constexpr size_t kFinishedTransferCap = 1024;
inline constexpr std::string_view kExpiredTransfersFile = "presentation-transfers-expired.json";
inline constexpr size_t kExpiredTransferIds = 16384;
inline constexpr uint64_t kExpiredTransfersLimit = 1 << 20;

// The ids of collected transfers, newest last.
struct ExpiredTransfers {
  int64_t formatVersion = 0;
  std::vector<std::string> transferIds;
  static constexpr auto kJsonFields = json::Fields(json::Field("formatVersion", &ExpiredTransfers::formatVersion),
                                                   json::Field("transferIds", &ExpiredTransfers::transferIds));
};

// Whether the transfer was collected as expired.
Result<bool> transferExpired(const config::Config& config, std::string_view transferId);

// The transfer plan as recorded in a transfer's status.
struct RecordedPlan {
  Base base;
  std::string change;
  std::string engineId;
  std::string controlContractId;
  std::string presentationId;
  std::vector<presentation::Artifact> missing;
  int64_t transferBytes = 0;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("base", &RecordedPlan::base), json::Field("change", &RecordedPlan::change),
      json::Field("engineId", &RecordedPlan::engineId),
      json::Field("controlContractId", &RecordedPlan::controlContractId),
      json::Field("presentationId", &RecordedPlan::presentationId), json::Field("missing", &RecordedPlan::missing),
      json::Field("transferBytes", &RecordedPlan::transferBytes));
};

struct CompiledRetentionResult {
  int64_t usedBytes = 0;
  int64_t reservedBytes = 0;
  int64_t pendingTransfers = 0;
  int64_t collectedReleases = 0;
  presentation::CollectResult store;
};

// A recorded plan checked against the transfer's authenticated graph.
Status validateRetainedCompiledPlan(const RecordedPlan& plan, const presentation::Manifest& graph);

// Proves, budgets and collects. `proposed` is the graph about to be staged,
// for the transfer `transferId` (being prepared when `newTransfer`), which
// produces the release `releaseName`. Run under the activation lock.
Result<CompiledRetentionResult> collectCompiledRetention(const Context& ctx, const activation::Manager& m,
                                                         const std::optional<presentation::Manifest>& proposed,
                                                         std::string_view transferId, bool newTransfer,
                                                         std::string_view releaseName, int64_t budget,
                                                         size_t finishedTransferCap = kFinishedTransferCap);

// Retention with the 8 GiB budget, then room for the reserve and a margin
// on the release volume and the store volume.
Status reserveCompiledTransfer(const Context& ctx, const activation::Manager& m, std::string_view transferId,
                               bool newTransfer, std::string_view releaseName, const presentation::Manifest& graph);

}  // namespace pexo::manager::compiled
