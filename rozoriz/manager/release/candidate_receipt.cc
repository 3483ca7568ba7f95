/*
 * Finds, decodes and enforces the receipt that a production initial migration must show for its
 * candidate release. requireCandidateReceipt calls loadCandidateReceipt, which checks the
 * operation id, the data directory and the file, and then hands the bytes to
 * decodeCandidateReceipt. Decoding ties the receipt to the configured project, profile and
 * operation; the last step ties it to one release. The overloads without a path check pass
 * access::checkTrustedPath.
 */
#include "rozoriz/manager/release/candidate_receipt.h"

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::release {

std::string CandidateReceiptPath(std::string_view operationId, const config::Config& config) {
  std::string name(kCandidateReceiptPrefix);
  name += operationId;
  name += kCandidateReceiptSuffix;
  return winpath::Join(config::StateDataDir(config), name);
}

Result<candidateCheckReceipt> decodeCandidateReceipt(std::string_view bytes, std::string_view operationId,
                                                     const config::Config& config) {
  // formatVersion starts at 0 in this type, so a receipt that leaves the field out fails the
  // version test.
  candidateCheckReceipt r;
  const Status decoded = json::strictJSON(bytes, r);
  if (!decoded.ok() || r.formatVersion != 1 || r.projectId != config.projectId || r.profileId != config.profileId ||
      r.requestId != operationId || !config::IsEnrollmentIdentifier(r.releaseName) ||
      !config::IsEnrollmentIdentifier(r.buildId) || !format::DigestHex(r.manifestSha256) ||
      !format::DigestHex(r.reportSha256)) {
    return Error(std::string(kCandidateScopeInvalid));
  }
  // Tested after the scope, so a receipt with both faults reports the scope error.
  if (!managerwire::ParseRfc3339(r.checkedAt)) return Error(std::string(kCandidateTimeInvalid));
  return r;
}

Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view operationId,
                                                                  const config::Config& config) {
  return loadCandidateReceipt(operationId, config, access::checkTrustedPath);
}

Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view operationId,
                                                                  const config::Config& config,
                                                                  const config::PathCheck& pathCheck) {
  using Out = std::optional<candidateCheckReceipt>;
  // The id becomes part of a file name below, so its form is settled before a path is built from
  // it.
  if (!IsUuid(operationId)) return Error(std::string(kCandidateUuidRequired));
  // The directory is judged even when no receipt exists, so a refused directory is an error and
  // not an empty result.
  PEXO_RETURN_IF_ERROR(pathCheck(config::StateDataDir(config), config.production()));
  const std::string path = CandidateReceiptPath(operationId, config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kCandidateReceiptLimit));
  if (!bytes) return Out();
  // Windows reports every regular file as readable by all, so a receipt
  // present on this platform never passes.
  Result<win::FileStat> st = win::Lstat(path);
  // The mask covers group and other permissions: 0600 leaves 0 and passes this test, 0644 leaves
  // 044 and is refused.
  if (!st.ok() || !st->IsRegular() || (st->mode & 077) != 0) return Error(std::string(kCandidateUnprotected));
  PEXO_RETURN_IF_ERROR(pathCheck(path, config.production()));
  // Decoding waits until the mode and the file's own path have been accepted.
  PEXO_ASSIGN_OR_RETURN(candidateCheckReceipt r, decodeCandidateReceipt(*bytes, operationId, config));
  return Out(std::move(r));
}

Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                               const format::Release& candidate) {
  return requireCandidateReceipt(operationId, config, candidate, access::checkTrustedPath);
}

Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                               const format::Release& candidate, const config::PathCheck& pathCheck) {
  if (!config.production()) return Status();
  // Load errors go back unchanged, so the caller can tell a bad id or an unprotected file from a
  // receipt that is merely absent.
  PEXO_ASSIGN_OR_RETURN(std::optional<candidateCheckReceipt> r, loadCandidateReceipt(operationId, config, pathCheck));
  // The empty case is tested first because the other terms dereference r. Project and profile need
  // no test here; decoding has matched them to the config.
  if (!r || r->releaseName != candidate.name || r->buildId != candidate.manifest.buildId ||
      r->manifestSha256 != candidate.manifestSha256) {
    return Error(std::string(kCandidateReceiptRequired));
  }
  return Status();
}

}  // namespace pexo::manager::release
