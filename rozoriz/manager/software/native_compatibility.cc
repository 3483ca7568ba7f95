/*
 * Checks a recorded change of an enrollment's native protocol list and uses that record to link
 * older digests to the enrollment of today. The journal carries the enrollment and viewer files
 * before and after the change. Decoding recomputes the after files from the before files and
 * demands identical bytes, so planning and checking share one computation. The owner test builds
 * on a journal that passed this, while the status answer needs only the configuration and the step
 * table.
 */
#include "rozoriz/manager/software/native_compatibility.h"

#include <vector>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::software {
namespace {

using Protocols = std::vector<int64_t>;

std::string Compact(const config::Config& c) {
  Result<std::string> text = json::EncodeCompact(c);
  return text.ok() ? *text : std::string();
}

// Deep equality of two enrollments with their native protocols left aside.
bool SameBesideProtocols(config::Config a, config::Config b) {
  // The parameters are copies, so clearing the lists leaves the callers' enrollments untouched.
  a.nativeProtocols.clear();
  b.nativeProtocols.clear();
  return Compact(a) == Compact(b);
}

bool DecodeConfig(std::string_view bytes, config::Config& out) { return json::strictJSON(bytes, out).ok(); }

// Gives the digest this enrollment would have had with another protocol list; the copy keeps the
// caller's list as it is.
std::string DigestWith(config::Config c, Protocols protocols) {
  c.nativeProtocols = std::move(protocols);
  return enrollmentDigest(c);
}

}  // namespace

// Hashes the compact encoding of the decoded values, not file bytes: reformatting the enrollment
// file leaves this digest alone but changes bootstrapSHA of the file. Any change to the encoding
// changes the digests compared with stored receipts.
std::string enrollmentDigest(const config::Config& config) { return Sha256Hex(Compact(config)); }

Result<NativeCompatibilityJournal> decodeNativeCompatibility(std::string_view bytes, const config::Config& config) {
  NativeCompatibilityJournal j;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, j));
  // The before files are hashed as raw bytes and must match the hashes the request expected, which
  // ties the journal to the exact files the request named. The health record must likewise name
  // this project, this profile and the expected Manager hash.
  if (j.formatVersion != 1 || j.projectId != config.projectId || j.profileId != config.profileId ||
      !IsUuid(j.requestId) || !j.input.Validate().ok() ||
      bootstrapSHA(j.before.Enrollment.data) != j.input.expectedEnrollmentSha256 ||
      bootstrapSHA(j.before.Viewer.data) != j.input.expectedViewerSha256 || j.health.projectId != config.projectId ||
      j.health.profileId != config.profileId || j.health.sha256 != j.input.expectedManagerSha256) {
    return Error(std::string(kNativeJournalScope));
  }
  if (!managerwire::ParseRfc3339(j.updatedAt)) return Error("invalid native compatibility journal time");
  if (!managerwire::NativeCompatibilityPhase(j.phase)) return Error(std::string(kNativeJournalPhase));
  // The after files are derived again rather than believed. Because the comparison is by bytes, a
  // change in how json::EncodeFile writes either file would make existing journals fail here.
  PEXO_ASSIGN_OR_RETURN(auto computed, nativeCompatibilityChangeTarget(j.before.Enrollment.data, j.before.Viewer.data,
                                                                       j.input.targetProtocol, config));
  if (computed.first != j.after.Enrollment.data || computed.second != j.after.Viewer.data) {
    return Error(std::string(kNativeJournalUnrelated));
  }
  return j;
}

Result<std::optional<NativeCompatibilityJournal>> readNativeCompatibility(const config::Config& config) {
  // Absence becomes an empty optional, while a file with the wrong type or mode stays an error, so
  // callers can tell no journal from an unusable one.
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        config::bytesIfPresent(readPrivateServiceBytes(
                            winpath::Join(config::StateDataDir(config), "native-compatibility.json"), config)));
  if (!bytes) return std::optional<NativeCompatibilityJournal>();
  PEXO_ASSIGN_OR_RETURN(NativeCompatibilityJournal j, decodeNativeCompatibility(*bytes, config));
  return std::optional<NativeCompatibilityJournal>(std::move(j));
}

Result<std::pair<std::string, std::string>> nativeCompatibilityChangeTarget(std::string_view beforeEnrollment,
                                                                             std::string_view beforeViewer,
                                                                             int64_t target,
                                                                             const config::Config& current) {
  const managerwire::NativeCompatibilityStep* step = managerwire::NativeCompatibilityStepFor(target);
  if (step == nullptr) return Error(std::string(kNativeUnknownTarget));
  config::Config enrollment;
  viewer::ViewerEnrollment viewer;
  // Both files must describe the same installation and hold the same protocol list before either
  // is changed. The two user ids must be non-zero and different, so neither viewer half runs as
  // root or shares the other's account.
  if (!DecodeConfig(beforeEnrollment, enrollment) || !enrollment.Validate().ok() ||
      !json::strictJSON(beforeViewer, viewer).ok() || enrollment.projectId != current.projectId ||
      enrollment.profileId != current.profileId || enrollment.platform != "linux-amd64" ||
      viewer.projectId != enrollment.projectId || viewer.profileId != enrollment.profileId ||
      viewer.mode != enrollment.mode || viewer.platform != enrollment.platform ||
      viewer.releaseRoot != enrollment.releaseRoot || viewer.trustedKeys != enrollment.trustedKeys ||
      viewer.backendProtocols != enrollment.backendProtocols ||
      viewer.nativeProtocols != enrollment.nativeProtocols || viewer.backendUid == 0 || viewer.rendererUid == 0 ||
      viewer.backendUid == viewer.rendererUid) {
    return Error(std::string(kNativeReviewedFiles));
  }
  // Lists are compared whole and in order: {32, 31} does not match a predecessor {31, 32}.
  bool predecessor = false;
  for (const Protocols& p : step->predecessors) predecessor = predecessor || p == enrollment.nativeProtocols;
  if (!predecessor) return Error(std::string(kNativePredecessor));
  // Protocols are left out because the current enrollment may already carry the new list when a
  // journal is checked. With {31, 32} before and {31, 32, 33} now this passes, but a different
  // releaseRoot fails.
  if (!SameBesideProtocols(enrollment, current)) return Error(std::string(kNativePolicyChanged));
  // Both files get the same list, which keeps the agreement demanded above true after the change.
  enrollment.nativeProtocols = step->targetProtocols;
  viewer.nativeProtocols = step->targetProtocols;
  PEXO_ASSIGN_OR_RETURN(std::string afterEnrollment, json::EncodeFile(enrollment));
  PEXO_ASSIGN_OR_RETURN(std::string afterViewer, json::EncodeFile(viewer));
  return std::make_pair(std::move(afterEnrollment), std::move(afterViewer));
}

// Tells whether a receipt digest taken over an earlier protocol list still belongs to the current
// enrollment. A missing or unreadable journal answers false, so without proof the digest is simply
// not recognised.
bool nativeCompatibilityInitialOwnerConfig(std::string_view receiptDigest, const config::Config& current) {
  const Protocols& now = current.nativeProtocols;
  if (now != Protocols{31, 32} && now != Protocols{31, 32, 33} && now != Protocols{31, 32, 33, 34}) return false;
  Result<std::optional<NativeCompatibilityJournal>> read = readNativeCompatibility(current);
  if (!read.ok() || !read->has_value()) return false;
  const NativeCompatibilityJournal& j = **read;
  config::Config before, after;
  if (!DecodeConfig(j.before.Enrollment.data, before) || !DecodeConfig(j.after.Enrollment.data, after)) return false;
  const int64_t target = j.input.targetProtocol;
  const Protocols& was = before.nativeProtocols;
  // Tries the enrollment recorded before the change, then the same enrollment with shorter lists
  // from earlier steps. For target 34 and {31, 32, 33} before, a receipt made under {31} matches
  // through DigestWith(before, {31}).
  auto explained = [&] {
    if (enrollmentDigest(before) == receiptDigest) return true;
    if (target == 33 && was == Protocols{31, 32}) return DigestWith(before, {31}) == receiptDigest;
    if (target == 34 && was == Protocols{31, 32, 33}) {
      return DigestWith(before, {31}) == receiptDigest || DigestWith(before, {31, 32}) == receiptDigest;
    }
    return false;
  };
  // The new enrollment counts only once the journal has reached "starting" or "complete"; at
  // "publishing" this branch does not accept it.
  if (Compact(current) == Compact(after) && (j.phase == "starting" || j.phase == "complete")) return explained();
  const bool widening = (target == 33 && was == Protocols{31, 32}) || (target == 34 && was == Protocols{31, 32, 33});
  // In these phases the old enrollment may still be the current one. With target 33, phase
  // "recovered" and {31, 32} in place, a receipt made under {31} is still explained; with phase
  // "complete" the old enrollment is not accepted.
  const bool undone = j.phase == "prepared" || j.phase == "stopping" || j.phase == "publishing" ||
                      j.phase == "recovered" || j.phase == "recovery_required" || j.phase == "recovery_starting";
  if (widening && Compact(current) == Compact(before) && undone) return explained();
  return false;
}

managerwire::NativeCompatibilityStatus nativeCompatibilityStatus(const config::Config& config, int64_t target) {
  managerwire::NativeCompatibilityStatus s;
  s.viewerRestartRequired = true;
  s.protocols = config.nativeProtocols;
  const managerwire::NativeCompatibilityStep* step = managerwire::NativeCompatibilityStepFor(target);
  // An unknown target is reported inside the status, which still carries the current protocols and
  // the restart flag.
  if (step == nullptr) {
    s.error = "Unknown native compatibility target";
    return s;
  }
  s.feature = std::string(step->feature);
  s.targetProtocols = step->targetProtocols;
  // Target 34 needs 33 in the list first: {31, 32} gets the error, {31, 32, 33} does not. The
  // feature and target list stay filled in either way.
  if (target == 34 && (config.nativeProtocols == Protocols{31} || config.nativeProtocols == Protocols{31, 32})) {
    s.error = std::string(kNative34BeforeNumeric);
  }
  // No host of this build offers the native compatibility operations: the
  // bare status.
  return s;
}

Status RefreshNativeCompatibility(std::string_view requestId, const managerwire::ManagerNativeCompatibility& input) {
  // The request is judged first, so a malformed one gets its own message and a well-formed one
  // learns that the operation is unsupported; neither path succeeds.
  if (!IsUuid(requestId) || !input.Validate().ok()) return Error(std::string(kNativeRefreshRequest));
  return Error(std::string(kNativeRefreshUnsupported));
}

}  // namespace pexo::manager::software
