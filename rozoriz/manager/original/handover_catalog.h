// The records of the read-only probe that confirms an earlier installation
// runs the exact original release: its held-command catalog, the readback
// request given to the probe and the report it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/original/opcua_connection.h"

namespace pexo::manager::original {

// Both sides of the probe exchange carry this value: a request naming "unmanaged-readback-v2" is
// refused with kRequestIdentities, and a report naming another protocol with kReportMismatch.
inline constexpr std::string_view kReadbackProtocol = "unmanaged-readback-v1";
// Inclusive limit: 10000 leaves pass and one more is refused with kCatalogLeavesCapacity.
inline constexpr size_t kMaxCatalogLeaves = 10000;
// The group count is judged before the groups themselves, so 10001 empty groups give
// kCatalogGroupsCapacity and not a connection error.
inline constexpr size_t kMaxCatalogGroups = 10000;
// 16 << 20 is 16777216 bytes, or 16 MiB.
inline constexpr size_t kMaxCatalogBytes = 16 << 20;

// The tests compare these refusal texts word for word, so a change of wording has to be made with
// them in mind.
inline constexpr std::string_view kCatalogGroupsCapacity = "original connection catalog exceeds capacity";
inline constexpr std::string_view kCatalogLeavesCapacity = "original held-command catalog exceeds capacity";
// Also the answer for a group without leaves and for two groups that share a connection id, not
// just for a bad endpoint.
inline constexpr std::string_view kCatalogConnection = "exact original OPC UA connection required";
inline constexpr std::string_view kCatalogLeaf = "exact original held-command leaf/OFF value required";
inline constexpr std::string_view kCatalogTooLarge = "bounded original release catalog required";
inline constexpr std::string_view kRequestIdentities =
    "exact original/candidate handover and fresh probe identities required";
inline constexpr std::string_view kRequestFingerprint = "exact original OPC UA client certificate fingerprint required";
inline constexpr std::string_view kReportMismatch =
    "read-only original release verification did not confirm the exact complete source";

// One held command. The pair of machineId and commandId must be unique across the whole catalog:
// m1/stop in a second group is refused even though its connection differs.
struct Leaf {
  std::string machineId;
  std::string commandId;
  std::string nodeId;
  std::string dataType;
  // Raw JSON text, so a number keeps its spelling: 1.50 is not turned into 1.5, which would change
  // the digest. Empty bytes, null, arrays and objects are refused.
  json::RawJson offValue;

  // Members are written in this order and the catalog digest hashes the written text, so
  // reordering or renaming a field changes every digest. An empty dataType is left out altogether.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("machineId", &Leaf::machineId),
      json::Field("commandId", &Leaf::commandId),
      json::Field("nodeId", &Leaf::nodeId),
      json::Field("dataType", &Leaf::dataType, json::kOmitEmpty),
      json::Field("offValue", &Leaf::offValue));
};

struct Group {
  Connection connection;
  std::vector<Leaf> leaves;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("connection", &Group::connection),
      json::Field("leaves", &Group::leaves));
};

// An absent group list is valid: it counts as 0 commands and digests as {"groups":null}.
struct Catalog {
  std::optional<std::vector<Group>> groups;  // absent: written null

  static constexpr auto kJsonFields = json::Fields(json::Field("groups", &Catalog::groups));
};

struct ReadbackRequest {
  std::string protocol;
  std::string projectId;
  std::string profileId;
  std::string sourceBuildId;
  std::string candidateBuildId;
  std::string operationId;
  std::string probeId;
  // 64 hex digits in either case. The report has to repeat them in the same case, since the two
  // texts are compared exactly.
  std::string clientCertificateSha256;
  Catalog catalog;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("protocol", &ReadbackRequest::protocol),
      json::Field("projectId", &ReadbackRequest::projectId),
      json::Field("profileId", &ReadbackRequest::profileId),
      json::Field("sourceBuildId", &ReadbackRequest::sourceBuildId),
      json::Field("candidateBuildId", &ReadbackRequest::candidateBuildId),
      json::Field("operationId", &ReadbackRequest::operationId),
      json::Field("probeId", &ReadbackRequest::probeId),
      json::Field("clientCertificateSha256", &ReadbackRequest::clientCertificateSha256),
      json::Field("catalog", &ReadbackRequest::catalog));
};

// The identity members echo the request, so a report made for another probe or operation cannot
// confirm this one.
struct ReadbackReport {
  std::string protocol;
  std::string projectId;
  std::string profileId;
  std::string sourceBuildId;
  std::string candidateBuildId;
  std::string operationId;
  std::string probeId;
  std::string clientCertificateSha256;
  // Compared as text with the lower-case digest of the request's catalog; the same digest in upper
  // case is refused.
  std::string catalogSha256;
  // Commands and checked both equal the number of leaves, and connections the number of groups.
  // Sessions counts distinct servers: two groups with 3 leaves on one endpoint give 3, 3, 2 and 1,
  // and moving one group to another endpoint makes sessions 2.
  int64_t commands = 0;
  int64_t connections = 0;
  int64_t sessions = 0;
  int64_t checked = 0;
  // Both flags start false, so a report has to state them before it can confirm anything.
  bool readOnly = false;
  bool sessionsClosed = false;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("protocol", &ReadbackReport::protocol),
      json::Field("projectId", &ReadbackReport::projectId),
      json::Field("profileId", &ReadbackReport::profileId),
      json::Field("sourceBuildId", &ReadbackReport::sourceBuildId),
      json::Field("candidateBuildId", &ReadbackReport::candidateBuildId),
      json::Field("operationId", &ReadbackReport::operationId),
      json::Field("probeId", &ReadbackReport::probeId),
      json::Field("clientCertificateSha256", &ReadbackReport::clientCertificateSha256),
      json::Field("catalogSha256", &ReadbackReport::catalogSha256),
      json::Field("commands", &ReadbackReport::commands),
      json::Field("connections", &ReadbackReport::connections),
      json::Field("sessions", &ReadbackReport::sessions),
      json::Field("checked", &ReadbackReport::checked),
      json::Field("readOnly", &ReadbackReport::readOnly),
      json::Field("sessionsClosed", &ReadbackReport::sessionsClosed));
};

// The maintenance drain proof of a legacy cutover; its text never shows the
// token.
struct MaintenanceProof {
  // In a drained journal leaseId is a UUID, token has 32 to 256 characters and ownerBuildId is
  // "migration-" followed by the journal's request id.
  std::string leaseId;
  std::string token;
  std::string ownerBuildId;

  // Names the lease id and puts a fixed note in place of the token, as in "maintenance proof
  // lease-7 (token redacted)".
  std::string Text() const;

  // Unlike Text(), the JSON form contains the token, so encoded proofs have to be handled as
  // secrets.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("leaseId", &MaintenanceProof::leaseId),
      json::Field("token", &MaintenanceProof::token),
      json::Field("ownerBuildId", &MaintenanceProof::ownerBuildId));
};

// The owner-exit proof of an unmanaged cutover: the digests of the source
// receipt and the readback request beside the journal, and the readback's
// acknowledgement.
struct UnmanagedLegacyProof {
  // A format 2 journal must hold this proof and a format 1 journal must not. The members after
  // this digest are left out of the JSON while empty.
  std::string contextSha256;
  std::string probeId;
  std::string requestSha256;
  std::optional<ReadbackReport> readback;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("contextSha256", &UnmanagedLegacyProof::contextSha256),
      json::Field("probeId", &UnmanagedLegacyProof::probeId, json::kOmitEmpty),
      json::Field("requestSha256", &UnmanagedLegacyProof::requestSha256, json::kOmitEmpty),
      json::Field("readback", &UnmanagedLegacyProof::readback, json::kOmitEmpty));
};

// The number of held commands, or the first failing group or leaf.
Result<size_t> Validate(const Catalog& catalog);
// The lower-case hex SHA-256 of the checked catalog's compact JSON.
Result<std::string> Digest(const Catalog& catalog);
// A fault in the catalog comes back with the catalog's own text, not with kRequestIdentities.
Status Validate(const ReadbackRequest& request);
// Each mismatch gives the same kReportMismatch text, so the caller does not learn which member
// differed.
Status Validate(const ReadbackReport& report, const ReadbackRequest& request);

// The OFF value as one JSON scalar, numbers kept as their text.
std::optional<json::Value> OffValue(const json::RawJson& raw);

}  // namespace pexo::manager::original
