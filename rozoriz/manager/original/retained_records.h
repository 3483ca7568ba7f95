// The receipts a conversion tool leaves in the state data directory when it
// prepared a cutover from an original backup or inspected the original
// source. The Manager only reads them, to know what a new Manager must
// support while they remain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/conversion.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::original {

// The tests name a record file by prefix, id and ".json", for example "original-cutover-" followed
// by the UUID. A file with the prefix and no id at all, "original-cutover-.json", blocks the
// feature scan as well.
inline constexpr std::string_view kCutoverPrefix = "original-cutover-";
inline constexpr std::string_view kInspectionPrefix = "legacy-source-inspection-";
inline constexpr uint64_t kRetainedRecordLimit = 16384;
// This bound of 33 GiB (33 * 1073741824) is inclusive: a reference of 35433480192 bytes decodes,
// and one byte more is refused with kCutoverScope.
inline constexpr int64_t kMaxOriginalBackupBytes = 35433480192;

// Returned for an id such as "not-a-uuid", even when a record file for another id is present.
inline constexpr std::string_view kCutoverIdRequired = "exact original-recovery operation UUID required";
inline constexpr std::string_view kCutoverProtected = "protected original-recovery preparation required";
// One text covers disagreement between the parts of a record as well as bad single values: a
// selection for another request, a source build other than the reference's, an oversized backup or
// an empty protocol version.
inline constexpr std::string_view kCutoverScope = "original-recovery preparation scope invalid";
// Covers text that is no time, such as "yesterday", and also the zero instant
// 0001-01-01T00:00:00Z, which parses but is refused here.
inline constexpr std::string_view kCutoverTimestamp = "original-recovery preparation timestamp invalid";
inline constexpr std::string_view kInspectionIdRequired = "exact source inspection UUID required";
inline constexpr std::string_view kInspectionProtected = "protected source inspection receipt required";
inline constexpr std::string_view kInspectionScope = "source inspection receipt scope invalid";
// Unlike the preparation's timestamp rule, this one lets the zero instant pass. A bare date such
// as "2026-03-01" is refused.
inline constexpr std::string_view kInspectionTimestamp = "source inspection timestamp invalid";
inline constexpr std::string_view kBundleReferenceInvalid = "exact scoped encrypted original-backup reference required";
inline constexpr std::string_view kCutoverSourceInvalid = "protected original source policy identities required";

using OriginalCutoverSelection = managerwire::OriginalCutoverSelection;
// The encrypted original backup a preparation was made from.
using OriginalBundleReference = managerwire::originalcopy::Reference;

// A reference as a preparation record holds it: unlike a saved copy's, its
// protocol version is not checked for control characters.
Status validateBundleReference(const OriginalBundleReference& reference);

// The policy digests of the original source, next to the build they belong to. A record decodes
// only if this buildId equals the one in the record's reference.
struct OriginalCutoverSource {
  std::string buildId;
  std::string legacyPolicySha256;
  std::string sourcePolicySha256;
  std::string capturePolicySha256;
  // The member pointers can name only members declared above this line, because an in-class static
  // initializer does not see later ones. Keep the table below the fields, and add a new member to
  // both.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("buildId", &OriginalCutoverSource::buildId),
                   json::Field("legacyPolicySha256", &OriginalCutoverSource::legacyPolicySha256),
                   json::Field("sourcePolicySha256", &OriginalCutoverSource::sourcePolicySha256),
                   json::Field("capturePolicySha256", &OriginalCutoverSource::capturePolicySha256));
  Status validate() const;
};

// The record carries two builds that may differ: buildId is its own, while source.buildId and
// reference.buildId name the original's. In the test record they are "b2" and "orig-7". Project
// and profile are repeated in the reference, and a reference for another profile makes the whole
// record invalid.
struct OriginalCutoverRecord {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  // Its legacyRequestId must be the id the record is loaded by, compared as exact text: the same
  // UUID with upper-case digits is refused.
  OriginalCutoverSelection selection;
  std::string captureId;
  OriginalBundleReference reference;
  OriginalCutoverSource source;
  std::string buildId;
  std::string manifestSha256;
  // Held as text, so a malformed time gets through the JSON step and is reported by
  // kCutoverTimestamp.
  std::string preparedAt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &OriginalCutoverRecord::formatVersion),
      json::Field("projectId", &OriginalCutoverRecord::projectId),
      json::Field("profileId", &OriginalCutoverRecord::profileId),
      json::Field("selection", &OriginalCutoverRecord::selection),
      json::Field("captureId", &OriginalCutoverRecord::captureId),
      json::Field("reference", &OriginalCutoverRecord::reference),
      json::Field("source", &OriginalCutoverRecord::source), json::Field("buildId", &OriginalCutoverRecord::buildId),
      json::Field("manifestSha256", &OriginalCutoverRecord::manifestSha256),
      json::Field("preparedAt", &OriginalCutoverRecord::preparedAt));
};

struct SourceSchemaSummary {
  // The count is checked, not just carried: a report with 25 tables decodes, and one with 24 is
  // refused with kInspectionScope.
  int64_t tables = 0;
  std::string schemaSha256;
  static constexpr auto kJsonFields = json::Fields(json::Field("tables", &SourceSchemaSummary::tables),
                                                   json::Field("schemaSha256", &SourceSchemaSummary::schemaSha256));
};

// An empty applicationUri and zero counts are valid values here; a record holding them decodes.
struct SourcePkiReceipt {
  std::string sourceSha256;
  std::string certificateSha256;
  std::string applicationUri;
  int64_t trustedCount = 0;
  int64_t issuerCount = 0;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("sourceSha256", &SourcePkiReceipt::sourceSha256),
                   json::Field("certificateSha256", &SourcePkiReceipt::certificateSha256),
                   json::Field("applicationUri", &SourcePkiReceipt::applicationUri),
                   json::Field("trustedCount", &SourcePkiReceipt::trustedCount),
                   json::Field("issuerCount", &SourcePkiReceipt::issuerCount));
};

struct LegacySourceReport {
  std::string projectId;
  std::string profileId;
  std::string id;
  // Tied to authAligned: "inspected" goes with false and "auth-aligned" with true. The phase
  // "auth-aligned" with authAligned false is a scope error.
  std::string phase;
  bool authAligned = false;
  SourceSchemaSummary schema;
  SourcePkiReceipt pki;
  std::string observedAt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("projectId", &LegacySourceReport::projectId),
      json::Field("profileId", &LegacySourceReport::profileId), json::Field("id", &LegacySourceReport::id),
      json::Field("phase", &LegacySourceReport::phase), json::Field("authAligned", &LegacySourceReport::authAligned),
      json::Field("schema", &LegacySourceReport::schema), json::Field("pki", &LegacySourceReport::pki),
      json::Field("observedAt", &LegacySourceReport::observedAt));
};

// Project, profile and id stand both here and in the nested report. The report must name the same
// id as the record, so code that writes one has to write the other alike.
struct SourceInspectionRecord {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  std::string policySha256;
  std::string sourceSha256;
  std::string beforeEnvironmentSha256;
  std::string targetEnvironmentSha256;
  LegacySourceReport report;
  // Follows the report's phase: true is refused while the report still says "inspected", and
  // accepted once it says "auth-aligned" with authAligned true.
  bool authAdopted = false;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &SourceInspectionRecord::formatVersion),
      json::Field("projectId", &SourceInspectionRecord::projectId),
      json::Field("profileId", &SourceInspectionRecord::profileId), json::Field("id", &SourceInspectionRecord::id),
      json::Field("policySha256", &SourceInspectionRecord::policySha256),
      json::Field("sourceSha256", &SourceInspectionRecord::sourceSha256),
      json::Field("beforeEnvironmentSha256", &SourceInspectionRecord::beforeEnvironmentSha256),
      json::Field("targetEnvironmentSha256", &SourceInspectionRecord::targetEnvironmentSha256),
      json::Field("report", &SourceInspectionRecord::report),
      json::Field("authAdopted", &SourceInspectionRecord::authAdopted));
};

// The checks of a record's bytes named by `id`, for this enrollment.
Result<OriginalCutoverRecord> decodeOriginalCutover(std::string_view bytes, std::string_view id, const config::Config& config);
Result<SourceInspectionRecord> decodeSourceInspection(std::string_view bytes, std::string_view id,
                                                      const config::Config& config);

// The record of `id`; none when the file is absent. A present file must
// show no group or other permission bit, which no Windows file does.
Result<std::optional<OriginalCutoverRecord>> loadOriginalCutover(std::string_view id, const config::Config& config);
// The result has two layers, so check ok() first and has_value() second: an absent file is a
// success with an empty optional, not an error.
Result<std::optional<SourceInspectionRecord>> loadSourceInspection(std::string_view id, const config::Config& config);

// Whether the status query without following links shows a regular file
// with no group or other permission bit.
bool ownerOnlyRegularFile(std::string_view path);

}  // namespace pexo::manager::original
