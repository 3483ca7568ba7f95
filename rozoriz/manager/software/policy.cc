/*
 * Decides which Manager executables count as enrolled and where they must live. LoadSoftwarePolicy
 * derives the fixed paths, checks trust on the policy file and only then parses it; a
 * SoftwareUpdater carries such a policy, and validate holds it against the enrollment. load runs
 * validate, reads the recorded state and passes its releases to verifyRelease, which settles
 * identity in verifyMetadata before it hashes the file on disk. The first failure ends each chain,
 * so later steps rely on what earlier ones established.
 */
#include "core/managerwire/forms.h"
#include "rozoriz/manager/software/policy.h"

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::software {
namespace {

// These folder names are part of the fixed layout. Changing one moves the expected roots, and
// enrollments made with the old names then fail requireWindowsSoftwareLayout.
constexpr std::string_view kCompany = "Pexo Technology";
constexpr std::string_view kManagerFolder = "Pexo Rozoriz Manager";
constexpr std::string_view kRozorizFolder = "Pexo Rozoriz";

// The envelope exactly as signed: two members, nothing else.
struct StrictEnvelope {
  // Kept as raw JSON so that strictSoftwareEnvelope can decode it a second time, strictly, as a
  // release.
  json::RawJson payload;
  // Only decoded here, not checked; verifyMetadata hands the whole envelope to Verify for that.
  std::string signature;

  using R = StrictEnvelope;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("payload", &R::payload), json::Field("signature", &R::signature));
};

}  // namespace

SoftwarePaths windowsSoftwarePaths(std::string_view programFiles, std::string_view programData) {
  return {winpath::Join({std::string(programFiles), kCompany, kManagerFolder, "releases"}),
          winpath::Join({std::string(programData), kCompany, kManagerFolder, "config", "updates.json"})};
}

// The four roots are compared as exact strings with the joined paths, so a different letter case
// or a trailing separator is refused. Whether the enrollment is a production one is checked in
// installedSoftwarePaths, not here.
Result<SoftwarePaths> requireWindowsSoftwareLayout(std::string_view programFiles, std::string_view programData,
                                                   const config::Config& config) {
  const std::string managerData = winpath::Join({std::string(programData), kCompany, kManagerFolder});
  const std::string rozorizCode = winpath::Join({std::string(programFiles), kCompany, kRozorizFolder});
  const std::string rozorizData = winpath::Join({std::string(programData), kCompany, kRozorizFolder});
  if (config.platform != "windows-amd64" || config.stateRoot != winpath::Join(managerData, "state") ||
      config.releaseRoot != winpath::Join(rozorizCode, "releases") ||
      config.rozorizDataRoot != winpath::Join(rozorizData, "project") ||
      config.inbox != winpath::Join(managerData, "inbox")) {
    return Error(std::string(kFixedLayoutRequired));
  }
  return windowsSoftwarePaths(programFiles, programData);
}

// The production check comes first, so other enrollments fail before a known folder is looked up.
Result<SoftwarePaths> installedSoftwarePaths(const config::Config& config) {
  if (!config.production()) return Error(std::string(kProtectedEnrollmentRequired));
  PEXO_ASSIGN_OR_RETURN(std::string programFiles, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  PEXO_ASSIGN_OR_RETURN(std::string programData, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  return requireWindowsSoftwareLayout(programFiles, programData, config);
}

std::string softwareExecutableForPlatform(std::string_view codeRoot, std::string_view platform,
                                          const SoftwareRelease& release) {
  const bool windows = platform.substr(0, 8) == "windows-";
  return winpath::Join({std::string(codeRoot), release.name,
                        windows ? "pexo-runtime-manager.exe" : "pexo-runtime-manager"});
}

// The work directory must already be in clean form, because it is copied unchanged into
// USERPROFILE, TEMP and TMP. With C:\Windows as the Windows directory, PATH becomes
// C:\Windows\System32 alone and SystemDrive becomes C:.
Result<std::vector<std::string>> softwareFeatureEnvironmentFor(std::string_view windows, std::string_view programFiles,
                                                               std::string_view programData, std::string_view workDir) {
  if (!winpath::IsAbs(workDir) || winpath::Clean(workDir) != workDir || winpath::IsUNCOrDevice(workDir) ||
      !winpath::ValidateLocalPath(workDir).ok()) {
    return Error("local canonical Windows feature check workspace required");
  }
  const std::string w(windows), pf(programFiles), pd(programData), d(workDir);
  return std::vector<std::string>{
      "SystemRoot=" + w,
      "PATH=" + winpath::Join(w, "System32"),
      "SystemDrive=" + std::string(winpath::VolumeName(w)),
      "ProgramFiles=" + pf,
      "ProgramW6432=" + pf,
      "ProgramData=" + pd,
      "ALLUSERSPROFILE=" + pd,
      "USERPROFILE=" + d,
      "TEMP=" + d,
      "TMP=" + d,
  };
}

Result<std::vector<std::string>> softwareFeatureEnvironment(std::string_view workDir) {
  PEXO_ASSIGN_OR_RETURN(std::string windows, win::GetKnownFolderPath(win::KnownFolder::kWindows));
  PEXO_ASSIGN_OR_RETURN(std::string programFiles, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  PEXO_ASSIGN_OR_RETURN(std::string programData, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  return softwareFeatureEnvironmentFor(windows, programFiles, programData, workDir);
}

// Tests both directions, since either root may contain the other. C:\a and C:\a\b overlap; C:\a
// and C:\ab do not, because the relative path between them starts by going up. A pair for which
// Rel fails counts as not overlapping.
bool softwareRootsOverlap(std::string_view a, std::string_view b) {
  auto inside = [](std::string_view base, std::string_view target) {
    Result<std::string> rel = winpath::Rel(base, target);
    if (!rel.ok()) return false;
    if (*rel == ".") return true;
    if (winpath::IsAbs(*rel) || *rel == "..") return false;
    // The separator is part of the test so that a folder whose name merely begins with two dots,
    // such as ..data, still counts as inside.
    return rel->rfind("..\\", 0) != 0 && rel->rfind("../", 0) != 0;
  };
  return inside(a, b) || inside(b, a);
}

// Trust in the path is established before its bytes are read, and the read is bounded. A parse
// failure and a wrong format version give the same error. The key only has to parse here; its size
// is judged in validate.
Result<SoftwarePolicy> LoadSoftwarePolicy(const config::Config& config) {
  if (!config.production()) return Error(std::string(kProductionPolicyRequired));
  PEXO_ASSIGN_OR_RETURN(SoftwarePaths paths, installedSoftwarePaths(config));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(paths.policyPath, true));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(paths.policyPath, kSoftwarePolicyLimit));
  SoftwarePolicy p;
  if (!json::strictJSON(bytes, p).ok() || p.formatVersion != 1) return Error(std::string(kInvalidPolicy));
  PEXO_RETURN_IF_ERROR(updates::PublicKey(p.publicKey).status());
  return p;
}

Status validate(const SoftwareUpdater& u) {
  PEXO_RETURN_IF_ERROR(u.Config.Validate());
  if (u.Host == nullptr || u.Policy.formatVersion != 1 || !winpath::IsAbs(u.CodeRoot) ||
      winpath::Clean(u.CodeRoot) != u.CodeRoot || winpath::Dir(u.CodeRoot) == u.CodeRoot) {
    return Error(std::string(kUpdaterIncomplete));
  }
  if (u.Config.production()) {
    PEXO_ASSIGN_OR_RETURN(SoftwarePaths paths, installedSoftwarePaths(u.Config));
    if (paths.codeRoot != u.CodeRoot) return Error(std::string(kCodeRootDiffers));
  }
  // Code must stay apart from the state, data, release and inbox roots, in production or not.
  for (const std::string* root : {&u.Config.stateRoot, &u.Config.rozorizDataRoot, &u.Config.releaseRoot,
                                  &u.Config.inbox}) {
    if (softwareRootsOverlap(u.CodeRoot, *root)) return Error(std::string(kRootsOverlap));
  }
  PEXO_ASSIGN_OR_RETURN(updates::PublicKeyHandle key, updates::PublicKey(u.Policy.publicKey));
  // Outside production a shorter key and a bootstrap without an envelope are accepted, but the key
  // must still parse.
  if (u.Config.production() && (key.bits() < 3072 || u.Policy.bootstrap.envelope.data.empty())) {
    return Error(std::string(kProductionKeyRequired));
  }
  return Status();
}

updates::Manager verifier(const SoftwareUpdater& u, std::string_view version) {
  updates::Source source;
  source.PublicKey = u.Policy.publicKey;
  source.Component = std::string(kManagerComponent);
  source.Version = std::string(version);
  source.Host = updates::HostFromPlatform(u.Config.platform);
  updates::Paths paths;
  // Downloads for the Manager itself get their own folder below the state cache, while releases go
  // straight to the code root.
  paths.Cache = winpath::Join(config::StateCacheDir(u.Config), "software");
  paths.Releases = u.CodeRoot;
  return updates::New(std::move(source), std::move(paths));
}

// Size is tested first, so an oversized envelope is never parsed. The decoded release is thrown
// away: success speaks for the form only, not for the signature.
Status strictSoftwareEnvelope(std::string_view bytes) {
  StrictEnvelope e;
  updates::Release release;
  if (bytes.size() > managerwire::kMaxSoftwareEnvelopeBytes || !json::strictJSON(bytes, e).ok() ||
      !json::strictJSON(e.payload.bytes, release).ok()) {
    return Error(std::string(kStrictEnvelope));
  }
  return Status();
}

// A release without an envelope passes only if its name, version and hash all equal the policy's
// bootstrap. Otherwise the signed metadata must agree with each recorded field.
Status verifyMetadata(const SoftwareUpdater& u, const SoftwareRelease& r) {
  if (!IsReleaseName(r.name) || !IsSoftwareVersion(r.version) || !managerwire::Digest(r.sha256)) {
    return Error(std::string(kInvalidIdentity));
  }
  if (r.envelope.data.empty()) {
    const SoftwareRelease& b = u.Policy.bootstrap;
    if (r.name != b.name || r.version != b.version || r.sha256 != b.sha256) {
      return Error(std::string(kUnenrolledBootstrap));
    }
    return Status();
  }
  PEXO_RETURN_IF_ERROR(strictSoftwareEnvelope(r.envelope.data));
  // The version floor of 0.0.0 is used because this confirms a recorded release and does not look
  // for an update over the current one.
  PEXO_ASSIGN_OR_RETURN(updates::Release signed_, verifier(u, "0.0.0").Verify(r.envelope.data));
  const std::string archive = signed_.info.sha256.bytes;
  // The name is tied to the signed archive by the first 8 bytes of its hash, written as 16 hex
  // digits. Version 1.2.0 with a hash starting 01 23 45 67 89 ab cd ef must be named
  // 1.2.0-0123456789abcdef.
  if (!signed_.manager || signed_.info.version != r.version || signed_.manager->binarySha256 != r.sha256 ||
      archive.size() < 8 || r.name != signed_.info.version + "-" + HexLower(archive.substr(0, 8))) {
    return Error(std::string(kIdentityDiffers));
  }
  return Status();
}

// Metadata must come first: the release name becomes part of the executable path, and
// verifyMetadata has by then limited it to an enrollment identifier.
Status verifyRelease(const SoftwareUpdater& u, const SoftwareRelease& r) {
  PEXO_RETURN_IF_ERROR(verifyMetadata(u, r));
  const std::string exe = softwareExecutableForPlatform(u.CodeRoot, u.Config.platform, r);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(exe, u.Config.production()));
  PEXO_ASSIGN_OR_RETURN(std::string digest, managerExecutableDigest(exe));
  if (digest != r.sha256) return Error(std::string(kExecutableIntegrity));
  return Status();
}

Result<std::string> managerExecutableDigest(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  // Lstat describes a link itself, not its target, so a symbolic link is refused as not regular.
  if (!st.IsRegular() || st.size < 1 || st.size > kMaxManagerExecutable) return Error(std::string(kBoundedExecutable));
  Result<std::string> bytes = config::readBoundedFile(path, kMaxManagerExecutable);
  // The read is bounded again because the file may change after Lstat. Not-found keeps its own
  // status so that callers can tell a missing file from an unacceptable one.
  if (!bytes.ok()) return IsNotFound(bytes.status()) ? bytes.status() : Error(std::string(kBoundedExecutable));
  return Sha256Hex(*bytes);
}

// The current and previous releases and the one a pending operation started from must all match
// their files on disk; one mismatch fails the whole load.
Result<SoftwareState> load(const SoftwareUpdater& u) {
  PEXO_RETURN_IF_ERROR(validate(u));
  PEXO_ASSIGN_OR_RETURN(SoftwareState s, readSoftwareState(u.Config));
  PEXO_RETURN_IF_ERROR(verifyRelease(u, s.current));
  if (s.previous) PEXO_RETURN_IF_ERROR(verifyRelease(u, *s.previous));
  if (s.pending) {
    PEXO_RETURN_IF_ERROR(verifyRelease(u, s.pending->before));
    // The candidate gets the metadata check alone, so the state still loads when its executable is
    // not on disk.
    PEXO_RETURN_IF_ERROR(verifyMetadata(u, s.pending->candidate));
  }
  return s;
}

// Only the path is compared without regard to ASCII letter case, after cleaning; version and hash
// must match exactly.
Status windowsSoftwareStartupImage(std::string_view codeRoot, std::string_view imagePath, std::string_view version,
                                   std::string_view imageSha256, const SoftwareRelease& release) {
  if (version != release.version || imageSha256 != release.sha256 ||
      !EqualFoldAscii(winpath::Clean(imagePath), softwareExecutableForPlatform(codeRoot, "windows-amd64", release))) {
    return Error(std::string(kStartupImageDiffers));
  }
  return Status();
}

}  // namespace pexo::manager::software
