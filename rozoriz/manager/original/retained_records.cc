/*
 * Reads retained conversion records by id and accepts them only when their content agrees with the
 * id, the configured project and profile, and their own inner references. The two load functions
 * share readRetained for the file checks and pass the bytes to their decoder. The decoders touch
 * no files, so they can also be called on bytes from elsewhere. A missing file yields an empty
 * optional, while an unprotected, malformed or foreign one yields an error.
 */
#include "rozoriz/manager/original/retained_records.h"

#include <algorithm>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::original {
namespace {

// Uppercase digits are refused, so a digest has a single spelling and can be compared as text.
bool hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ownedBy(const config::Config& config, std::string_view projectId, std::string_view profileId) {
  return projectId == config.projectId && profileId == config.profileId;
}

// The file discipline both readers share: an exact UUID, the trusted data
// directory, a bounded read, then a protected regular file.
Result<std::optional<std::string>> readRetained(std::string_view prefix, std::string_view id, const config::Config& config,
                                                std::string_view idRequired, std::string_view unprotected) {
  // Must come before the path is built: the id becomes part of the file name, and a UUID cannot
  // hold a separator or "..".
  if (!IsUuid(id)) return Error(std::string(idRequired));
  const std::string dir = config::StateDataDir(config);
  const std::string path = winpath::Join(dir, std::string(prefix) + std::string(id) + ".json");
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config.production()));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kRetainedRecordLimit));
  // Absence is a normal result and has to leave here, because the checks below need an existing
  // file.
  if (!bytes) return bytes;
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
  if (!ownerOnlyRegularFile(path)) return Error(std::string(unprotected));
  return bytes;
}

}  // namespace

// Lstat looks at the entry itself, not at a link's target. The mask 077 covers group and other:
// 0600 passes, 0640 leaves 040 and fails. A failed stat also gives false.
bool ownerOnlyRegularFile(std::string_view path) {
  Result<win::FileStat> st = win::Lstat(path);
  return st.ok() && st->IsRegular() && (st->attributes & win::kFileAttributeReparsePoint) == 0 &&
         (st->mode & 077) == 0;
}

Status validateBundleReference(const OriginalBundleReference& r) {
  if (r.formatVersion != 1 || !format::PackageIdentifier(r.projectId) || !format::PackageIdentifier(r.profileId) ||
      !IsUuid(r.id) || !format::PackageIdentifier(r.buildId) || r.protocolVersion.empty() ||
      r.protocolVersion.size() > 32 || r.bytes < 1 || r.bytes > kMaxOriginalBackupBytes || !hex64(r.sha256)) {
    return Error(std::string(kBundleReferenceInvalid));
  }
  return Status();
}

Status OriginalCutoverSource::validate() const {
  if (!format::PackageIdentifier(buildId) || !hex64(legacyPolicySha256) || !hex64(sourcePolicySha256) ||
      !hex64(capturePolicySha256)) {
    return Error(std::string(kCutoverSourceInvalid));
  }
  return Status();
}

// The id is matched against the selection's legacy request, not the capture id. The bundle
// reference must share the source's build, while the record's own buildId is checked for form only
// and may differ. A timestamp that is unparsable or zero has its own message.
Result<OriginalCutoverRecord> decodeOriginalCutover(std::string_view bytes, std::string_view id,
                                                    const config::Config& config) {
  OriginalCutoverRecord r;
  if (!json::strictJSON(bytes, r).ok() || r.formatVersion != 1 || !ownedBy(config, r.projectId, r.profileId) ||
      !r.selection.Validate().ok() || r.selection.legacyRequestId != id || !IsUuid(r.captureId) ||
      !validateBundleReference(r.reference).ok() ||
      !ownedBy(config, r.reference.projectId, r.reference.profileId) || !r.source.validate().ok() ||
      r.reference.buildId != r.source.buildId || !format::PackageIdentifier(r.buildId) || !hex64(r.manifestSha256)) {
    return Error(std::string(kCutoverScope));
  }
  std::optional<managerwire::Timestamp> at = managerwire::ParseRfc3339(r.preparedAt);
  if (!at || at->IsZeroTime()) return Error(std::string(kCutoverTimestamp));
  return r;
}

Result<SourceInspectionRecord> decodeSourceInspection(std::string_view bytes, std::string_view id,
                                                      const config::Config& config) {
  SourceInspectionRecord r;
  // Refers into r, so it shows the decoded values once strictJSON has run on the next line.
  const LegacySourceReport& p = r.report;
  const bool decoded = json::strictJSON(bytes, r).ok();
  // Phase and flags must agree: "inspected" requires authAligned to be false, which also rules out
  // authAdopted; "auth-aligned" requires it to be true and leaves authAdopted open.
  if (!decoded || r.formatVersion != 1 || !ownedBy(config, r.projectId, r.profileId) || r.id != id ||
      !ownedBy(config, p.projectId, p.profileId) || p.id != id || !hex64(r.policySha256) ||
      !hex64(r.sourceSha256) || !hex64(r.beforeEnvironmentSha256) || !hex64(r.targetEnvironmentSha256) ||
      p.schema.tables != 25 || !hex64(p.schema.schemaSha256) || !hex64(p.pki.sourceSha256) ||
      !hex64(p.pki.certificateSha256) || (p.phase != "inspected" && p.phase != "auth-aligned") ||
      p.authAligned != (p.phase == "auth-aligned") || (r.authAdopted && !p.authAligned)) {
    return Error(std::string(kInspectionScope));
  }
  if (!managerwire::ParseRfc3339(p.observedAt)) return Error(std::string(kInspectionTimestamp));
  return r;
}

// The id both selects the file and is compared with its content, so a record copied under another
// id's name is refused.
Result<std::optional<OriginalCutoverRecord>> loadOriginalCutover(std::string_view id, const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        readRetained(kCutoverPrefix, id, config, kCutoverIdRequired, kCutoverProtected));
  if (!bytes) return std::optional<OriginalCutoverRecord>();
  PEXO_ASSIGN_OR_RETURN(OriginalCutoverRecord r, decodeOriginalCutover(*bytes, id, config));
  return std::optional<OriginalCutoverRecord>(std::move(r));
}

Result<std::optional<SourceInspectionRecord>> loadSourceInspection(std::string_view id, const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        readRetained(kInspectionPrefix, id, config, kInspectionIdRequired, kInspectionProtected));
  if (!bytes) return std::optional<SourceInspectionRecord>();
  PEXO_ASSIGN_OR_RETURN(SourceInspectionRecord r, decodeSourceInspection(*bytes, id, config));
  return std::optional<SourceInspectionRecord>(std::move(r));
}

}  // namespace pexo::manager::original
