// The documents an unmanaged cutover leaves beside its journal, and the
// shutdown verification of an unmanaged original owner.
#include "core/base/uuid.h"
#include "core/managerwire/forms.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/original/legacy_cutover.h"

namespace pexo::manager::original {
namespace {

// Upper bounds on what is read into memory: 64 KiB for the source document and 16 MiB for the
// readback request.
constexpr uint64_t kSourceLimit = 65536;
constexpr uint64_t kRequestLimit = 16777216;

// Reads a private document whose bytes must have the expected digest.
template <class T>
Status readUnmanagedDocument(const config::Config& config, const std::string& path, std::string_view digest,
                             uint64_t limit, T& out) {
  // The digest's form and the path's trust are settled before the file is touched, so a journal
  // with an empty or malformed digest fails here.
  if (!managerwire::Digest(digest) || !access::checkTrustedPath(path, config.production()).ok()) {
    return Error("protected original handover document required");
  }
  // Lstat looks at the name itself, so a symbolic link is not a regular file here, whatever it
  // points to. The mask refuses any group or other bit: 0600 & 077 is 0, while 0640 & 077 is 040.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok() || !st->IsRegular() || (st->mode & 077) != 0) {
    return Error("private regular original handover document required");
  }
  // The file is read once, and the same bytes are hashed and then parsed. Reading it again for the
  // parse would allow content that the digest never covered.
  Result<std::string> bytes = config::readBoundedFile(path, limit);
  if (!bytes.ok() || format::manifestDigest(*bytes) != digest || !json::strictJSON(*bytes, out).ok()) {
    return Error("original handover document changed or incomplete");
  }
  return Status();
}

// The last test excludes a root, which is its own parent.
bool hostAbsolute(std::string_view p) { return winpath::IsAbs(p) && winpath::Clean(p) == p && winpath::Dir(p) != p; }

}  // namespace

// Ties a source document to this controller's enrollment and policy and to the journal's request
// and candidate build. All failures share one error text, so the result does not tell which member
// was wrong.
Status LegacyController::checkUnmanagedSource(const UnmanagedLegacySource& s, const LegacyJournal& j) const {
  using managerwire::Digest;
  Result<std::string> policy = policySHA(policy_);
  // The order matters for the policy: policy.ok() must stand before *policy, since the chain stops
  // at the first false term. The length ranges include both ends, so a credentialsKey of 32 or 256
  // bytes passes and one of 31 or 257 does not.
  const bool ok = s.formatVersion == 1 && s.projectId == config_.projectId && s.profileId == config_.profileId &&
                  s.requestId == j.requestId && s.candidateBuildId == j.candidateBuildId &&
                  managerwire::Identifier(s.releaseName) && policy.ok() && s.policySha256 == *policy &&
                  Digest(s.policiesSha256) && Digest(s.apiConfigSha256) && Digest(s.gatewayConfigSha256) &&
                  Digest(s.mysqlSha256) && Digest(s.catalogSha256) && !s.endpoint.empty() &&
                  s.endpoint.size() <= 8192 && s.authSecret.size() >= 32 && s.authSecret.size() <= 4096 &&
                  s.credentialsKey.size() >= 32 && s.credentialsKey.size() <= 256 && hostAbsolute(s.pkiDirectory) &&
                  Digest(s.pki.certificateSha256) && Digest(s.pki.sourceSha256);
  if (!ok) return Error("original handover context scope invalid");
  return Status();
}

// The journal names the document by requestId and pins its content by contextSha256, so an edited
// document is refused before its members are compared.
Result<UnmanagedLegacySource> LegacyController::unmanagedSource(const LegacyJournal& j) const {
  if (!j.unmanaged) return Error("explicit unmanaged source receipt required");
  const std::string path =
      winpath::Join(config::StateDataDir(config_), "legacy-unmanaged-" + j.requestId + "-source.json");
  UnmanagedLegacySource source;
  PEXO_RETURN_IF_ERROR(readUnmanagedDocument(config_, path, j.unmanaged->contextSha256, kSourceLimit, source));
  PEXO_RETURN_IF_ERROR(checkUnmanagedSource(source, j));
  return source;
}

// The request is returned beside the Status even on failure, when it may be empty or unchecked.
// Use it only if the Status is ok.
std::pair<ReadbackRequest, Status> LegacyController::unmanagedRequest(const LegacyJournal& j) const {
  ReadbackRequest request;
  // The probe id becomes part of a file name below, so it must be a UUID first.
  if (!j.unmanaged || !IsUuid(j.unmanaged->probeId)) {
    return {request, Error("recorded original readback probe required")};
  }
  const std::string path =
      winpath::Join(config::StateDataDir(config_), "legacy-unmanaged-" + j.unmanaged->probeId + "-probe.json");
  Status read = readUnmanagedDocument(config_, path, j.unmanaged->requestSha256, kRequestLimit, request);
  if (!read.ok()) return {request, read};
  Result<UnmanagedLegacySource> source = unmanagedSource(j);
  // source.ok() comes first because the last term reads through source. operationId is compared
  // with the journal's requestId, while probeId has its own value; the two ids are not
  // interchangeable.
  if (!source.ok() || !Validate(request).ok() || request.projectId != j.projectId ||
      request.profileId != j.profileId || request.sourceBuildId != policy_.buildId ||
      request.candidateBuildId != j.candidateBuildId || request.operationId != j.requestId ||
      request.probeId != j.unmanaged->probeId || request.clientCertificateSha256 != source->pki.certificateSha256) {
    return {request, Error("original readback request differs from protected handover")};
  }
  return {request, Status()};
}

// Needs j.unmanaged to be set, as it is dereferenced without a test. `request` is the outcome of
// loading `probe` and is looked at only when the journal records a probe id.
Status LegacyController::checkUnmanagedReadback(const LegacyJournal& j, const Status& request,
                                                const ReadbackRequest& probe) const {
  const UnmanagedLegacyProof& u = *j.unmanaged;
  if (!u.probeId.empty()) {
    PEXO_RETURN_IF_ERROR(request);
    // With a probe recorded, the readback may still be missing until the phase is "stopped". A
    // readback that is present must match the probe in every phase.
    if ((u.readback && !Validate(*u.readback, probe).ok()) || (!u.readback && j.phase == "stopped")) {
      return Error("original readback acknowledgement is incomplete");
    }
    return Status();
  }
  // Without a probe id, nothing that follows from a probe may exist: no request digest, no
  // readback and no "stopped" phase.
  if (!u.requestSha256.empty() || u.readback || j.phase == "stopped") {
    return Error("original handover success has no readback request");
  }
  return Status();
}

Status LegacyController::validateUnmanagedJournal(const LegacyJournal& j) const {
  // Must stay first: it fails when j.unmanaged is empty, which the dereferences below and in
  // checkUnmanagedReadback rely on.
  PEXO_RETURN_IF_ERROR(unmanagedSource(j).status());
  if (!j.unmanaged->probeId.empty()) {
    auto [probe, st] = unmanagedRequest(j);
    return checkUnmanagedReadback(j, st, probe);
  }
  // The default request is never read, because an empty probe id takes the branch that ignores
  // both arguments.
  return checkUnmanagedReadback(j, Status(), ReadbackRequest{});
}

// Fills in the evidence the journal supports, yet returns an error in every case. A caller may
// report the evidence but gets no success from it.
std::pair<LegacyStopEvidence, Status> LegacyController::verifyUnmanagedStopped(const Context&,
                                                                               const LegacyJournal& j) const {
  LegacyStopEvidence e;
  e.projectId = j.projectId;
  e.profileId = j.profileId;
  e.requestId = j.requestId;
  e.candidateBuildId = j.candidateBuildId;
  e.phase = j.phase;
  const bool acknowledged = j.unmanaged && j.unmanaged->readback && j.unmanaged->readback->readOnly &&
                            j.unmanaged->readback->sessionsClosed;
  // Both flags need both acknowledgements: readOnly true with sessionsClosed false leaves
  // commandsReleased false too. `stopped` asks for the "stopped" phase in addition.
  e.commandsReleased = e.sessionsClosed = acknowledged;
  e.stopped = acknowledged && j.phase == "stopped";
  // Only a controller with unmanaged cutover hooks can verify the source
  // again; none the Manager builds has them.
  return {e, Error("original read-only release and owner-exit receipt required")};
}

}  // namespace pexo::manager::original
