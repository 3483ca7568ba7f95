/*
 * Derives the full plan of a signed installation from a request, the installer's version and
 * executable hash, and the two known folders. A fresh plan re-decodes the request, computes the
 * target layout, verifies the signed envelope against the executable and then fills in releases,
 * records and the expected bootstrap record. The engineering plan starts from such a fresh plan
 * and swaps in the installed Manager as the initial side. The adoption plan first rebuilds a
 * request from a retained policy and then takes the engineering path. The plan's validation
 * methods later compare a stored record or a running Manager with what was derived here.
 */
#include "rozoriz/manager/managed/signed_plan.h"

#include <utility>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/winpath.h"

namespace pexo::manager::managed {
namespace {

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// Equality is decided on the JSON encoding, so a member left out of the encoding is not compared.
// If either side fails to encode, the records count as different and the callers refuse.
template <class T>
bool SameRecord(const T& a, const T& b) {
  Result<std::string> x = json::EncodeCompact(a), y = json::EncodeCompact(b);
  return x.ok() && y.ok() && *x == *y;
}

software::SoftwareBootstrapFile RecordedFile(std::string path, std::string after) {
  software::SoftwareBootstrapFile f;
  f.path = std::move(path);
  f.after.data = std::move(after);
  f.exists = false;
  f.mode = kSignedFileMode;
  return f;
}

// Verifies the envelope with the request's key and demands that it signs
// exactly the running executable and the named archive.
Result<updates::Release> VerifyInstaller(const WindowsSignedProvisionRequest& request, std::string_view version,
                                         std::string_view executableSha256) {
  PEXO_ASSIGN_OR_RETURN(updates::Release r, windowsSignedVerifier(request.publicKey).Verify(request.software.envelope.data));
  // The executable hash must agree in three places: the request, the signed release and the
  // `executableSha256` argument. The archive hash is a separate value, compared as lower-case hex,
  // so upper-case digits in the request are refused. `r.manager` is tested before it is
  // dereferenced, so that order must stay.
  if (request.software.expectedBinarySha256 != executableSha256 || r.info.version != version || !r.manager ||
      r.manager->binarySha256 != executableSha256 || HexLower(r.info.sha256.bytes) != request.software.sha256) {
    return Refuse(kSignedPackageDiffers);
  }
  return r;
}

// The releases, the two records, their bytes and the expected record for a
// plan whose initial installation plan and before release are already set.
Status Complete(WindowsSignedProvisionPlan& plan, const WindowsSignedProvisionRequest& request,
                std::string_view version, std::string_view executableSha256) {
  // The name uses the archive's hash, while `candidate.sha256` below holds the executable's.
  // Version "1.4.0" with an archive hash starting "0123456789abcdef" gives
  // "1.4.0-0123456789abcdef".
  plan.candidate.name = std::string(version) + "-" + request.software.sha256.substr(0, 16);
  plan.candidate.version = std::string(version);
  plan.candidate.sha256 = std::string(executableSha256);
  plan.candidate.envelope = request.software.envelope;

  // The policy and the state each copy the candidate, so it must be finished by now. Their bytes
  // are encoded just below, and a later change to either would not reach the expected record.
  plan.policy = software::SoftwarePolicy{1, request.publicKey, plan.candidate};
  plan.state = software::SoftwareState{};
  plan.state.formatVersion = 1;
  plan.state.current = plan.candidate;
  PEXO_ASSIGN_OR_RETURN(std::string policyBytes, json::EncodeFile(plan.policy));
  PEXO_ASSIGN_OR_RETURN(std::string stateBytes, json::EncodeFile(plan.state));

  const config::Config& enrollment = plan.initial.enrollment;
  software::SoftwareBootstrapReceipt& e = plan.expected;
  e = software::SoftwareBootstrapReceipt{};
  e.formatVersion = 1;
  e.projectId = enrollment.projectId;
  e.profileId = enrollment.profileId;
  e.digest = windowsSignedProvisionDigest(request);
  e.phase = std::string(kBootstrapPrepared);
  // Copied from `plan.before` as it stands now; a caller that replaces the before release
  // afterwards must set this member again.
  e.before = {plan.before.name, plan.before.version, plan.before.sha256};
  e.candidate = plan.candidate;
  // The order is fixed: policyPath() reads entry 0 and statePath() reads entry 1.
  e.files.push_back(RecordedFile(winpath::Join({plan.target.configDirectory(), "updates.json"}), std::move(policyBytes)));
  e.files.push_back(
      RecordedFile(winpath::Join({enrollment.stateRoot, "data", "software-state.json"}), std::move(stateBytes)));
  return Status();
}

software::SoftwareRelease ReleaseOf(const provision::WindowsProvisionPlan& plan, std::string_view version,
                                    std::string_view sha256) {
  software::SoftwareRelease r;
  r.name = winpath::Base(plan.managerReleaseDirectory());
  r.version = std::string(version);
  r.sha256 = std::string(sha256);
  return r;
}

}  // namespace

// The match is exact and case-sensitive. A new phase has to be listed here too, or validateReceipt
// refuses records that carry it.
bool IsBootstrapPhase(std::string_view phase) {
  for (std::string_view known : {kBootstrapPrepared, kBootstrapApplying, kBootstrapComplete, kBootstrapRecovering,
                                 kBootstrapRecovered, kBootstrapRecoveryRequired}) {
    if (phase == known) return true;
  }
  return false;
}

Result<WindowsSignedProvisionRequest> DecodeWindowsSignedProvisionRequest(std::string_view bytes) {
  WindowsSignedProvisionRequest request;
  // The size is tested before parsing, so oversized input never reaches the parser: 1,048,576
  // bytes pass, one more does not. Empty, malformed and wrong-version input all give the same
  // refusal.
  if (bytes.empty() || bytes.size() > kSignedRequestLimit || !json::strictJSON(bytes, request).ok() ||
      request.formatVersion != 1) {
    return Refuse(kSignedRequestStrict);
  }
  PEXO_RETURN_IF_ERROR(request.provision.Validate());
  if (!request.software.Validate().ok()) return Refuse(kSignedUpdateRequired);
  PEXO_RETURN_IF_ERROR(software::strictSoftwareEnvelope(request.software.envelope.data));
  Result<updates::PublicKeyHandle> key = updates::PublicKey(request.publicKey);
  // `bits()` is read only if the key parsed. A 2048-bit key is refused, a 3072-bit key passes.
  if (!key.ok() || key->bits() < 3072) return Refuse(kSignedKeyRequired);
  return request;
}

// Hashes the re-encoded request instead of the file's bytes, so spacing in the file does not
// matter. Renaming a JSON field changes the digest, and records already stored then fail
// validateReceipt.
std::string windowsSignedProvisionDigest(const WindowsSignedProvisionRequest& request) {
  // No doubles and no raw JSON: the encoding cannot fail.
  return Sha256Hex(json::EncodeCompact(request).value());
}

// `floor` is passed as the source's version. The platform is fixed instead of detected, so the
// result does not depend on the machine that computes it.
updates::Manager windowsSignedVerifier(std::string_view publicKey, std::string_view floor, updates::Paths paths) {
  updates::Source source;
  source.PublicKey = std::string(publicKey);
  source.Component = std::string(software::kManagerComponent);
  source.Version = std::string(floor);
  source.Host = updates::HostFromPlatform("windows-amd64");
  return updates::New(std::move(source), std::move(paths));
}

std::string WindowsSignedProvisionPlan::codeRoot() const {
  return winpath::Join({target.layout.managerInstall, "releases"});
}

std::string WindowsSignedProvisionPlan::candidateExecutable() const {
  return software::softwareExecutableForPlatform(codeRoot(), "windows-amd64", candidate);
}

std::string WindowsSignedProvisionPlan::recordPath() const {
  return winpath::Join({initial.enrollment.stateRoot, "data", "software-bootstrap.json"});
}

Status WindowsSignedProvisionPlan::validateReceipt(const software::SoftwareBootstrapReceipt& stored) const {
  if (!IsBootstrapPhase(stored.phase)) return Refuse(kUnknownBootstrapPhase);
  software::SoftwareBootstrapReceipt same = stored;
  // Overwriting the phase in a copy takes it out of the comparison. A stored "applying" record
  // with all else equal passes; one with another digest is refused.
  same.phase = expected.phase;
  if (!SameRecord(same, expected)) return Refuse(kBootstrapDiffers);
  return Status();
}

Status WindowsSignedProvisionPlan::validateStartupReceipt(const software::SoftwareBootstrapReceipt& stored) const {
  PEXO_RETURN_IF_ERROR(validateReceipt(stored));
  // A record still at "prepared" passes validateReceipt but is refused here, as are the three
  // recovery phases.
  if (stored.phase != kBootstrapApplying && stored.phase != kBootstrapComplete) return Refuse(kAdoptionNotSelecting);
  return Status();
}

// Path and version are checked as a pair, so after an adoption the initial executable reporting
// the candidate's version is refused. In a fresh plan both versions are equal and only the paths
// tell the two apart.
Status WindowsSignedProvisionPlan::verifyManagerVersion(std::string_view executable, std::string_view version) const {
  if (winpath::EqualFold(executable, initialExecutable()) && version == before.version) return Status();
  if (winpath::EqualFold(executable, candidateExecutable()) && version == candidate.version) return Status();
  return Refuse(kManagerVersionDiffers);
}

Result<WindowsSignedProvisionPlan> windowsSignedProvisionFiles(std::string_view programFiles,
                                                               std::string_view programData,
                                                               std::string_view version,
                                                               std::string_view executableSha256,
                                                               const WindowsSignedProvisionRequest& given) {
  // A request built in memory passes the same checks as one from a file.
  PEXO_ASSIGN_OR_RETURN(std::string compact, json::EncodeCompact(given));
  PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionRequest request, DecodeWindowsSignedProvisionRequest(compact));

  WindowsSignedProvisionPlan plan;
  PEXO_ASSIGN_OR_RETURN(plan.target, provision::WindowsProvisionFiles(programFiles, programData, version,
                                                                      executableSha256, request.provision));
  // A fresh installation has one layout for both sides; windowsSignedEngineeringPlan later
  // replaces `initial`.
  plan.initial = plan.target;
  // Must precede Complete, which cuts the candidate's name from the request's archive hash; this
  // check ties that hash to the signed one.
  PEXO_ASSIGN_OR_RETURN(updates::Release signed_, VerifyInstaller(request, version, executableSha256));
  plan.archiveSize = signed_.info.size;
  plan.before = ReleaseOf(plan.initial, version, executableSha256);
  PEXO_RETURN_IF_ERROR(Complete(plan, request, version, executableSha256));
  return plan;
}

Result<WindowsSignedProvisionPlan> windowsSignedEngineeringPlan(std::string_view programFiles,
                                                                std::string_view programData,
                                                                std::string_view version,
                                                                std::string_view executableSha256,
                                                                const WindowsSignedProvisionRequest& request,
                                                                const provision::WindowsProvisionReceipt& receipt) {
  PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionPlan plan,
                        windowsSignedProvisionFiles(programFiles, programData, version, executableSha256, request));
  if (receipt.phase != provision::kProvisionComplete || !receipt.engineering ||
      receipt.projectId != request.provision.projectId || receipt.profileId != request.provision.profileId) {
    return Refuse(kEngineeringReceiptRequired);
  }
  // Recomputes the installed plan from the receipt's version and hash but the new request's
  // settings. A receipt built from that must match the stored one, which shows that the request
  // still describes the existing installation.
  PEXO_ASSIGN_OR_RETURN(provision::WindowsProvisionPlan engineering,
                        provision::WindowsProvisionFiles(programFiles, programData, receipt.managerVersion,
                                                         receipt.binarySha256, request.provision));
  Result<provision::WindowsProvisionReceipt> fresh =
      provision::newWindowsProvisionReceipt(receipt.managerVersion, receipt.binarySha256, request.provision, engineering);
  if (!fresh.ok() || !provision::matches(receipt, *fresh)) return Refuse(kEngineeringRequestDiffers);

  // The first verification used floor "0.0.0"; this one uses the installed version. With 1.2.0
  // installed, a signed 1.3.0 can be adopted.
  Result<updates::Release> newer =
      windowsSignedVerifier(request.publicKey, receipt.managerVersion).Verify(request.software.envelope.data);
  if (!newer.ok() || !updates::newer(newer->info.version, receipt.managerVersion)) {
    return Refuse(kEngineeringNotNewer);
  }
  // The state file's path in the expected record came from the target's enrollment, while
  // recordPath() will use the engineering one after the swap below. Equal enrollments keep both
  // under the same state root.
  if (!SameRecord(engineering.enrollment, plan.target.enrollment) ||
      !SameRecord(engineering.privateSettings, plan.target.privateSettings)) {
    return Refuse(kEngineeringChangesSettings);
  }
  plan.initial = std::move(engineering);
  plan.before = ReleaseOf(plan.initial, receipt.managerVersion, receipt.binarySha256);
  // Complete recorded the new installer as the before release, so the expected record must be
  // corrected along with `plan.before`.
  plan.expected.before = {plan.before.name, plan.before.version, plan.before.sha256};
  plan.floorVersion = receipt.managerVersion;
  return plan;
}

Result<WindowsSignedProvisionPlan> windowsSignedAdoptionForPolicy(std::string_view programFiles,
                                                                  std::string_view programData,
                                                                  const provision::WindowsProvisionRequest& provision,
                                                                  const provision::WindowsProvisionReceipt& receipt,
                                                                  const software::SoftwarePolicy& policy) {
  // Verification comes first because the archive hash is taken from the signed release;
  // `policy.bootstrap.sha256` is the executable's hash.
  PEXO_ASSIGN_OR_RETURN(updates::Release verified,
                        windowsSignedVerifier(policy.publicKey).Verify(policy.bootstrap.envelope.data));
  const std::string hex = HexLower(verified.info.sha256.bytes);
  // The rebuilt request is hashed into the expected record's digest. A value that encodes
  // differently from the original request would make the stored record fail validateReceipt.
  WindowsSignedProvisionRequest request;
  request.formatVersion = 1;
  request.provision = provision;
  request.publicKey = policy.publicKey;
  request.software.package = "update-" + hex + ".zip";
  request.software.sha256 = hex;
  request.software.expectedBinarySha256 = policy.bootstrap.sha256;
  request.software.envelope = policy.bootstrap.envelope;
  PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionPlan plan,
                        windowsSignedEngineeringPlan(programFiles, programData, policy.bootstrap.version,
                                                     policy.bootstrap.sha256, request, receipt));
  // Catches policy members not used above: an altered `bootstrap.name`, for example, differs from
  // the name Complete derives again from version and archive hash.
  if (!SameRecord(plan.policy, policy)) return Refuse(kAdoptionPolicyDiffers);
  return plan;
}

}  // namespace pexo::manager::managed
