/*
 * Checks a handover catalog, computes its digest, and holds a readback report against the request
 * it answers. Validation comes first throughout: Digest refuses an invalid catalog, and the report
 * check validates the request before comparing anything. The digest is taken over a compact JSON
 * text written member by member, so member order and the choice of omitted members are part of its
 * meaning. A change in that writing changes the digest for the same catalog.
 */
#include "rozoriz/manager/original/handover_catalog.h"

#include <set>
#include <utility>

#include "core/base/sha256.h"
#include "core/managerwire/forms.h"

namespace pexo::manager::original {
namespace {

// 1..160 bytes without NUL, CR or LF.
bool shortText(std::string_view s) { return !s.empty() && s.size() <= 160 && !managerwire::HasNulOrLineEnd(s); }

// Accepts upper and lower case, but the report check compares digests and fingerprints as plain
// strings, so the two sides must also use the same case.
bool hexOf32(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The credentials have to be in the connection itself: a credentialRef is refused, while an empty
// username or password passes. Lengths are in bytes.
bool connectionValid(const Connection& c) {
  return shortText(c.id) && c.endpointUrl.size() <= 4096 && ValidEndpointUrl(c.endpointUrl) &&
         c.credentialRef.empty() && c.username.size() <= 1024 && c.password.size() <= 8192;
}

bool leafValid(const Leaf& leaf) {
  if (!shortText(leaf.machineId) || !shortText(leaf.commandId)) return false;
  if (leaf.nodeId.empty() || leaf.nodeId.size() > 4096 || !ValidNodeId(leaf.nodeId)) return false;
  const std::optional<json::Value> off = OffValue(leaf.offValue);
  if (!off) return false;
  // Without a dataType any scalar off value will do; with one, the value has to fit it.
  return leaf.dataType.empty() || ScalarMatches(*off, leaf.dataType);
}

void writeLeaf(json::Writer& w, const Leaf& leaf) {
  w.BeginObject();
  w.Key("machineId");
  w.String(leaf.machineId);
  w.Key("commandId");
  w.String(leaf.commandId);
  w.Key("nodeId");
  w.String(leaf.nodeId);
  // An empty dataType is left out instead of written as "", and the digest depends on that.
  if (!leaf.dataType.empty()) {
    w.Key("dataType");
    w.String(leaf.dataType);
  }
  w.Key("offValue");
  // Written from the bytes received, not from the parsed value.
  w.Raw(leaf.offValue.bytes);
  w.EndObject();
}

}  // namespace

std::string MaintenanceProof::Text() const { return "maintenance proof " + leaseId + " (token redacted)"; }

// Gives nullopt for text that does not parse and for null, arrays and objects, which leaves
// strings, numbers and booleans.
std::optional<json::Value> OffValue(const json::RawJson& raw) {
  Result<json::Value> v = json::Parse(raw.bytes);
  if (!v.ok() || v->is_null() || v->is_array() || v->is_object()) return std::nullopt;
  v->DropRaw();
  return std::move(v).value();
}

// Returns the number of leaves. Null groups are valid and count 0, but a group that is present
// must have at least one leaf.
Result<size_t> Validate(const Catalog& catalog) {
  if (!catalog.groups) return size_t{0};
  const std::vector<Group>& groups = *catalog.groups;
  if (groups.size() > kMaxCatalogGroups) return Error(std::string(kCatalogGroupsCapacity));
  std::set<std::string> ids;
  // Shared by all groups: the same machine and command may not appear twice, even under different
  // connections.
  std::set<std::pair<std::string, std::string>> commands;
  size_t leaves = 0;
  for (const Group& g : groups) {
    if (!connectionValid(g.connection) || g.leaves.empty() || !ids.insert(g.connection.id).second) {
      return Error(std::string(kCatalogConnection));
    }
    for (const Leaf& leaf : g.leaves) {
      if (!leafValid(leaf) || !commands.emplace(leaf.machineId, leaf.commandId).second) {
        return Error(std::string(kCatalogLeaf));
      }
      // Counts before comparing, so exactly kMaxCatalogLeaves still passes.
      if (++leaves > kMaxCatalogLeaves) return Error(std::string(kCatalogLeavesCapacity));
    }
  }
  return leaves;
}

Result<std::string> Digest(const Catalog& catalog) {
  PEXO_RETURN_IF_ERROR(Validate(catalog).status());
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("groups");
  // Null groups and an empty list give different texts, {"groups":null} and {"groups":[]}, and so
  // different digests.
  if (!catalog.groups) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Group& g : *catalog.groups) {
      w.BeginObject();
      w.Key("connection");
      WriteConnection(w, g.connection);
      w.Key("leaves");
      w.BeginArray();
      for (const Leaf& leaf : g.leaves) writeLeaf(w, leaf);
      w.EndArray();
      w.EndObject();
      // Checked after each group so that an oversized catalog stops early; the check at the end
      // also covers the closing brackets.
      if (w.text().size() > kMaxCatalogBytes) return Error(std::string(kCatalogTooLarge));
    }
    w.EndArray();
  }
  w.EndObject();
  if (!w.status().ok() || w.text().size() > kMaxCatalogBytes) return Error(std::string(kCatalogTooLarge));
  return Sha256Hex(w.text());
}

Status Validate(const ReadbackRequest& request) {
  if (request.protocol != kReadbackProtocol || !shortText(request.projectId) || !shortText(request.profileId) ||
      !shortText(request.sourceBuildId) || !shortText(request.candidateBuildId) ||
      !managerwire::Uuid(request.operationId) || !managerwire::Uuid(request.probeId)) {
    return Error(std::string(kRequestIdentities));
  }
  if (!hexOf32(request.clientCertificateSha256)) return Error(std::string(kRequestFingerprint));
  return Validate(request.catalog).status();
}

Status Validate(const ReadbackReport& report, const ReadbackRequest& request) {
  // The refusals below share this one message, which does not tell the caller which part
  // disagreed.
  const Status refused = Error(std::string(kReportMismatch));
  if (!Validate(request).ok()) return refused;
  // Can still fail after a valid request, since the size of the written text is checked only here.
  Result<std::string> digest = Digest(request.catalog);
  Result<size_t> leaves = Validate(request.catalog);
  if (!digest.ok() || !leaves.ok()) return refused;
  if (report.protocol != kReadbackProtocol || !hexOf32(report.catalogSha256)) return refused;
  if (report.projectId != request.projectId || report.profileId != request.profileId ||
      report.sourceBuildId != request.sourceBuildId || report.candidateBuildId != request.candidateBuildId ||
      report.operationId != request.operationId || report.probeId != request.probeId ||
      report.clientCertificateSha256 != request.clientCertificateSha256) {
    return refused;
  }
  if (report.catalogSha256 != *digest) return refused;
  std::set<std::string> sessions;
  const size_t groups = request.catalog.groups ? request.catalog.groups->size() : 0;
  if (request.catalog.groups) {
    // Groups whose connections have the same key share a session: three groups with two distinct
    // keys need connections 3 and sessions 2.
    for (const Group& g : *request.catalog.groups) sessions.insert(Key(g.connection));
  }
  // Negative counts are refused before the cast, which would turn them into huge unsigned values.
  // commands and checked must both equal the number of leaves.
  if (report.commands < 0 || static_cast<size_t>(report.commands) != *leaves || report.checked != report.commands ||
      report.connections < 0 || static_cast<size_t>(report.connections) != groups || report.sessions < 0 ||
      static_cast<size_t>(report.sessions) != sessions.size()) {
    return refused;
  }
  if (!report.readOnly || !report.sessionsClosed) return refused;
  return Status();
}

}  // namespace pexo::manager::original
