/*
 * Works out which feature words the present state requires of a Manager release, then runs a
 * candidate's self-test to learn whether it supports them. requiredProjectFeatures gathers the
 * words from journals, settings, marker records and retained releases; verifyProjectCompatibility
 * hands them to verifyProjectRequirements, which picks the V3, V2 or plain probe. runProbe starts
 * the candidate in a throwaway workspace, and the answer functions parse its output strictly. The
 * release is verified before the run and again after an accepted answer, so that the answer still
 * belongs to the release that was checked. A failed source ends the scan instead of shortening the
 * list.
 */
#include "rozoriz/manager/software/feature_scan.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/base/uuid.h"
#include "core/json/json.h"
#include "core/platform/bounded_run.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/candidate_receipt.h"
#include "rozoriz/manager/software/native_compatibility.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr std::string_view kApplication = "Pexo Rozoriz Manager";

// The words protocol 34 brings, shared by the compatibility journal and the enrolled protocols so
// that both require the same set. It includes the protocol 33 word.
constexpr std::string_view kP34[] = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                                     "native-protocol-34-v1",              "native-protocol-33-v1",
                                     "compiled-presentation-abi2-v1",      "manager-native-state-compatibility-v1"};

Status missingReader() { return Error(std::string(kScanReaderMissing)); }

// The id between `prefix` and ".json", when `name` has both.
std::optional<std::string_view> recordId(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  // The length test comes first so that prefix and suffix cannot overlap in a short name.
  // "initial-candidate-a1.json" with prefix "initial-candidate-" gives "a1";
  // "initial-candidate-.json" passes too and gives an empty id.
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
}

// A directory's entries sorted; a missing directory lists nothing.
Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(dir);
  if (!names.ok()) {
    if (IsNotFound(names.status())) return std::vector<std::string>{};
    return names.status();
  }
  std::vector<std::string> out = *names;
  // A fixed order makes the scan meet the entries, and so report the first failing one, in the
  // same way on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Both output streams of the candidate into one bounded buffer; a write
// that would pass the limit stores nothing and fails.
class FeatureOutput {
 public:
  Status Write(std::string_view data) {
    std::lock_guard lock(mu_);
    // The limit covers both streams together, because both views write here; the lock keeps the
    // size test and the append one step.
    if (bytes_.size() + data.size() > kFeatureOutputLimit) return Error(std::string(kFeatureOutputExceeded));
    bytes_.append(data);
    return Status();
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

// The runner takes ownership of one buffer per stream, so each stream gets its own view of the
// same FeatureOutput. bytes() stays empty here: it must return a reference, and the collected text
// is read from the shared object after the run.
class FeatureOutputView final : public win::OutputBuffer {
 public:
  explicit FeatureOutputView(std::shared_ptr<FeatureOutput> out) : out_(std::move(out)) {}
  Status Write(std::string_view data) override { return out_->Write(data); }
  const std::string& bytes() const override { return empty_; }

 private:
  std::shared_ptr<FeatureOutput> out_;
  std::string empty_;
};

Status verifyOnce(const FeatureScan& scan, const SoftwareRelease& release) {
  return verifyRelease(scan.updater, release);
}

struct ProbeRun {
  Status failure;
  std::string output;
};

// Runs the release's self-test in a fresh workspace under the state cache.
// The outer result carries errors before the start; the run's own failure
// is in ProbeRun.
Result<ProbeRun> runProbe(const Context& ctx, const FeatureScan& scan, const SoftwareRelease& release,
                          std::string_view prefix, std::optional<std::string_view> catalogArg) {
  // The check comes before anything is created or started, so a release that fails it is never
  // executed by this call.
  PEXO_RETURN_IF_ERROR(verifyOnce(scan, release));
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  // The new UUID in the name keeps this run apart from other probes and from a workspace an
  // earlier run left behind.
  std::string workspace = winpath::Join(config::StateCacheDir(scan.updater.Config), std::string(prefix) + id);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(workspace, nullptr));
  // Declared once the directory exists, so the later returns, early or not, remove the workspace.
  // A failed removal is ignored and does not change the probe's result.
  struct Remove {
    std::string path;
    ~Remove() { (void)config::removeAll(path); }
  } remove{workspace};

  Result<std::vector<std::string>> env = softwareFeatureEnvironment(workspace);
  if (!env.ok()) return env.status();
  std::string exe = softwareExecutableForPlatform(scan.updater.CodeRoot, scan.updater.Config.platform, release);
  // For a V3 probe the arguments are self-test, --data-root with the workspace, then
  // --feature-catalog-version=3; the plain probe ends after the workspace. BuildCommandLine joins
  // them, so a workspace path with spaces must not be pasted in by hand.
  std::vector<std::string> args = {exe, "self-test", "--data-root", workspace};
  if (catalogArg) args.emplace_back(*catalogArg);
  PEXO_ASSIGN_OR_RETURN(std::string line, win::BuildCommandLine(args));
  win::ProcessStartup startup;
  startup.application_name = exe;
  startup.command_line = line;
  startup.environment = std::move(*env);
  startup.current_directory = workspace;
  startup.creation_flags = win::kCreateNoWindow | win::kCreateNewProcessGroup;
  // Held here as well as by the two views, so the output can still be read after RunBounded has
  // consumed the views.
  auto shared = std::make_shared<FeatureOutput>();
  Context limited = Context::WithTimeout(ctx, kProbeLimit);
  win::BoundedRunResult run =
      win::RunBounded(std::move(startup), "", limited, std::make_unique<FeatureOutputView>(shared),
                      std::make_unique<FeatureOutputView>(shared), {.label = "Manager feature probe"});
  // A run that started but failed still returns an ok Result; callers must look at failure before
  // they use output.
  return ProbeRun{run.failure, shared->bytes()};
}

}  // namespace

// Fills only the readers set below. The scan refuses with missingReader when it needs one that is
// unset, so a caller has to supply the rest, among them preservedHistory, initialOwner,
// databaseProvider and migrationPhase, which are needed on each full scan.
FeatureScanReaders DefaultFeatureScanReaders() {
  FeatureScanReaders r;
  r.releases = DefaultRetainedReleaseSources();
  r.recoveryFeatures = platformRecoveryProjectFeatures;
  // Keeps three outcomes apart: an error when the receipt cannot be loaded, an empty optional when
  // there is none, and otherwise the receipt's originalReadback flag.
  r.initialCandidate = [](std::string_view id, const config::Config& config) -> Result<std::optional<bool>> {
    PEXO_ASSIGN_OR_RETURN(std::optional<release::candidateCheckReceipt> receipt,
                          release::loadCandidateReceipt(id, config));
    if (!receipt) return std::optional<bool>();
    return std::optional<bool>(receipt->originalReadback);
  };
  return r;
}

// The sources are read in a fixed order and their words go into a set, so one word required by
// several sources appears once. An unset reader that is needed, or a source that fails, returns an
// error and no partial list; otherwise a requirement could be missed and a candidate accepted
// without it.
Result<compat::FeatureList> requiredProjectFeatures(const Context& ctx, const FeatureScan& scan) {
  const config::Config& config = scan.updater.Config;
  const FeatureScanReaders& r = scan.readers;
  std::set<std::string> words;
  auto add = [&](std::string_view w) { words.insert(std::string(w)); };

  // 1. The retained releases of the activation journal.
  if (!r.releases.journalReleases || !r.releases.validateRelease) return missingReader();
  // Only the names and digests are read here; step 12 validates the releases themselves against
  // them.
  PEXO_ASSIGN_OR_RETURN(std::vector<RetainedRelease> retained, r.releases.journalReleases(config));

  // 2. The backend environment.
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment environment,
                        config::loadBackendEnvironment(scan.updater.databaseEnvironment, config));
  // The presence of the entry decides, whatever its value, even an empty one.
  if (environment.contains("FRAME_ALLOWED_ORIGINS")) {
    add("rozoriz-frame-origin-policy-v1");
    add(compat::kCatalogV2Word);
    add(compat::kCatalogV3Word);
  }

  // 3. Preserved history.
  if (!r.preservedHistory) return missingReader();
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList history, r.preservedHistory(ctx, environment, config));
  for (const std::string& w : history) {
    add(w);
    // The mapping feature needs a V2 catalog; the internal variables feature needs both catalog
    // words, which later selects the V3 probe.
    if (w == compat::kHistoryMappingFeature || w == compat::kInternalVariablesFeature) add(compat::kCatalogV2Word);
    if (w == compat::kInternalVariablesFeature) add(compat::kCatalogV3Word);
  }

  // 4. The native compatibility journal.
  PEXO_ASSIGN_OR_RETURN(std::optional<NativeCompatibilityJournal> native, readNativeCompatibility(config));
  // A journal adds the refresh word whatever its target. Target 33 adds one more word, target 34
  // adds the kP34 words, and other targets add nothing further.
  if (native) {
    add("manager-native-compatibility-refresh-v1");
    if (native->input.targetProtocol == 33) add("manager-native-numeric-compatibility-v1");
    if (native->input.targetProtocol == 34) {
      for (std::string_view w : kP34) add(w);
    }
  }

  // 5. Enrolled native protocols.
  for (int64_t protocol : config.nativeProtocols) {
    if (protocol == 32) add("native-protocol-32-v1");
    if (protocol == 33) {
      add("native-protocol-33-v1");
      add("manager-native-numeric-compatibility-v1");
      add("compiled-presentation-abi2-v1");
    }
    if (protocol == 34) {
      for (std::string_view w : kP34) add(w);
    }
  }

  // 6, 7. Initial-owner receipt and database provider record.
  if (!r.initialOwner || !r.databaseProvider) return missingReader();
  PEXO_ASSIGN_OR_RETURN(bool owner, r.initialOwner(ctx, config));
  if (owner) add("initial-owner-receipt-v1");
  PEXO_ASSIGN_OR_RETURN(bool provider, r.databaseProvider(ctx, config));
  if (provider) add("mysql-shadow-state-v1");

  // 8, 9. Host setup and recovery refresh.
  for (const std::string& w : compat::enrolledHostProjectFeatures(config)) add(w);
  if (!r.recoveryFeatures) return missingReader();
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList recovery, r.recoveryFeatures(config));
  for (const std::string& w : recovery) add(w);

  // 10. The original source enrollment exists only on Linux hosts.
  if (config.platform.starts_with("linux-")) {
    // The reader is demanded only on this platform branch, so other hosts can leave it unset.
    if (!r.originalSourceEnrollment) return missingReader();
    PEXO_ASSIGN_OR_RETURN(bool enrolled, r.originalSourceEnrollment(ctx, config));
    if (enrolled) add("original-source-enrollment-v1");
  }

  // 11. Marker records in the data directory, by name.
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> entries, sortedEntries(config::StateDataDir(config)));
  // A reader is demanded only once its record turns up, and names that match no branch are
  // ignored. A missing directory gives an empty list and adds no words.
  for (const std::string& name : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (name == "legacy-cutover.json") {
      if (!r.legacyCutover) return missingReader();
      PEXO_ASSIGN_OR_RETURN(std::optional<bool> unmanaged, r.legacyCutover(config));
      // An empty answer means the record could not be confirmed and ends the scan; false is a
      // valid answer that adds no word.
      if (!unmanaged) return Error(std::string(kLegacyHandoverUnverified));
      if (*unmanaged) add("unmanaged-owner-readback-v1");
    } else if (name == "automatic-backup.json") {
      if (!r.automaticBackup) return missingReader();
      PEXO_RETURN_IF_ERROR(r.automaticBackup(config));
      add("online-automatic-backup-v1");
    } else if (name == "snapshot-workspace.json") {
      if (!r.snapshotWorkspace) return missingReader();
      PEXO_RETURN_IF_ERROR(r.snapshotWorkspace(config));
      // The same word as for automatic-backup.json; with both records present the set still holds
      // it once.
      add("online-automatic-backup-v1");
    } else if (std::optional<std::string_view> id = recordId(name, "original-cutover-")) {
      if (!r.originalCutover) return missingReader();
      Result<bool> found = r.originalCutover(*id, config);
      // The file exists, so "not found" is as much a refusal as an error; both give the same fixed
      // text and the reader's own error is not passed on.
      if (!found.ok() || !*found) return Error(std::string(kCutoverUnverified));
      add("original-recovery-gate-v1");
    } else if (std::optional<std::string_view> id = recordId(name, "legacy-source-inspection-")) {
      if (!r.sourceInspection) return missingReader();
      Result<bool> found = r.sourceInspection(*id, config);
      if (!found.ok() || !*found) return Error(std::string(kInspectionUnverified));
      add("legacy-source-preflight-v1");
    } else if (std::optional<std::string_view> id = recordId(name, "initial-candidate-")) {
      if (!r.initialCandidate) return missingReader();
      Result<std::optional<bool>> receipt = r.initialCandidate(*id, config);
      // A record file without a loadable receipt is refused here, which is also what makes the
      // double dereference below valid: the first opens the Result, the second the optional.
      if (!receipt.ok() || !receipt->has_value()) return Error(std::string(kInitialCandidateUnverified));
      add("initial-candidate-check-v1");
      if (**receipt) add("unmanaged-owner-readback-v1");
    }
  }

  // 12. Retained project releases.
  for (const RetainedRelease& release : retained) {
    // Validation runs against the release as it is now, while the journal entry tells what it was
    // when recorded.
    Result<RevalidatedRelease> verified = r.releases.validateRelease(ctx, release.name, config);
    if (!verified.ok()) {
      return Wrap(verified.status(), std::string(kRetainedReleaseUnverified) + ": " + verified.status().text());
    }
    // A valid release under the same name but with another manifest is refused, since its contract
    // would not be that of the release the journal retains.
    if (verified->manifestSha256 != release.manifestSha256) return Error(std::string(kRetainedReleaseChanged));
    // A release without a contract adds no words, though it had to pass both checks above.
    if (verified->contract) {
      for (const std::string& w : verified->contract->requiredManagerFeatures) add(w);
      if (verified->contract->storageProvider == "sqlite") add("sql-archive-sequences-v2");
    }
  }

  // 13. Initial migration journal.
  if (!r.migrationPhase) return missingReader();
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> phase, r.migrationPhase(config));
  // No journal or an aborted migration adds nothing. Each other phase adds the three words, so a
  // phase name unknown to this code counts as a migration that needs support.
  if (phase && *phase != "aborted") {
    add("initial-migration-v2");
    add("initial-recovery-copy-v1");
    add("sql-archive-sequences-v2");
  }

  // 14. State backups.
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> backups, sortedEntries(config::StateBackupsDir(config)));
  for (const std::string& name : backups) {
    // Only the file name is looked at; the backup is not opened.
    if (name.ends_with(".pexostate")) add("sql-archive-sequences-v2");
  }
  // The set is ordered, so the list comes out sorted and without duplicates.
  return compat::FeatureList(words.begin(), words.end());
}

// Accepts the output only if the whole of it parses strictly and names this application, the
// expected version, protocol 1 and schema 1. servicesStarted and plcContacted must be present and
// false: an absent field is an empty optional, which does not equal false, so a self-test that
// leaves it out is refused.
Result<compat::FeatureList> plainProbeAnswer(std::string_view output, std::string_view version) {
  PlainSelfTestAnswer answer;
  if (!json::strictJSON(output, answer).ok() || answer.application != kApplication || answer.version != version ||
      answer.managerProtocol != 1 || answer.stateSchema != 1 ||
      answer.servicesStarted != std::optional<bool>(false) || answer.plcContacted != std::optional<bool>(false)) {
    return Error(std::string(kPlainMismatch));
  }
  PEXO_RETURN_IF_ERROR(compat::validateProjectFeatures(answer.projectFeatures));
  return answer.projectFeatures;
}

// Checks only the shape and the version; platform and digest are left to the validator that
// probeFeatureCatalogV3 runs next.
Result<compat::ProjectFeatureCatalogV3> catalogV3Answer(std::string_view output, std::string_view version) {
  compat::ProjectFeatureCatalogV3 catalog;
  if (!json::strictJSON(output, catalog).ok() || catalog.managerVersion != version) {
    return Error(std::string(kV3Mismatch));
  }
  return catalog;
}

Result<compat::ProjectFeatureCatalogV2> catalogV2Answer(std::string_view output, std::string_view version) {
  compat::ProjectFeatureCatalogV2 catalog;
  if (!json::strictJSON(output, catalog).ok() || catalog.managerVersion != version) {
    return Error(std::string(kV2Mismatch));
  }
  return catalog;
}

// The order matters: the run's failure is reported first, then the answer is parsed, then
// validated, and the release is verified last. The validator is a parameter so that the caller
// decides which rules the catalog must meet, while the run itself stays the same.
Result<compat::ProjectFeatureCatalogV3> probeFeatureCatalogV3(const Context& ctx, const FeatureScan& scan,
                                                           const CatalogV3Validator& validator,
                                                           const SoftwareRelease& release) {
  PEXO_ASSIGN_OR_RETURN(ProbeRun run, runProbe(ctx, scan, release, ".manager-project-catalog-v3-",
                                               "--feature-catalog-version=3"));
  if (!run.failure.ok()) return Wrap(run.failure, std::string(kV3ProbeFailed));
  PEXO_ASSIGN_OR_RETURN(compat::ProjectFeatureCatalogV3 catalog, catalogV3Answer(run.output, release.version));
  PEXO_RETURN_IF_ERROR(validator(catalog));
  PEXO_RETURN_IF_ERROR(verifyOnce(scan, release));
  return catalog;
}

Result<compat::ProjectFeatureCatalogV3> probeSoftwareUpdateFeatureCatalogV3(const Context& ctx,
                                                                         const FeatureScan& scan,
                                                                         const SoftwareRelease& release) {
  std::string platform = scan.updater.Config.platform;
  return probeFeatureCatalogV3(
      ctx, scan,
      [&](const compat::ProjectFeatureCatalogV3& c) {
        // Ties the catalog to this host's platform and to the digest and version of the release
        // that was run, so a catalog describing another release does not pass.
        return c.ValidateForSoftwareUpdate(platform, release.sha256, release.version);
      },
      release);
}

Result<compat::ProjectFeatureCatalogV2> probeProjectFeatureCatalogV2(const Context& ctx, const FeatureScan& scan,
                                                                  const SoftwareRelease& release) {
  PEXO_ASSIGN_OR_RETURN(ProbeRun run, runProbe(ctx, scan, release, ".manager-project-catalog-v2-",
                                               "--feature-catalog-version=2"));
  if (!run.failure.ok()) return Wrap(run.failure, std::string(kV2ProbeFailed));
  PEXO_ASSIGN_OR_RETURN(compat::ProjectFeatureCatalogV2 catalog, catalogV2Answer(run.output, release.version));
  // Binds the catalog to this platform and digest, and expects format number 2 with the V2 word,
  // matching the version asked for on the command line.
  PEXO_RETURN_IF_ERROR(catalog.validateWithProvider(scan.updater.Config.platform, release.sha256, 2,
                                                    compat::kCatalogV2Word, compat::ProfileCheck::kStrict, false));
  PEXO_RETURN_IF_ERROR(verifyOnce(scan, release));
  return catalog;
}

// Passes no catalog argument, so the candidate gives its plain answer; this is the probe used when
// neither catalog word is required.
Result<compat::FeatureList> probeProjectFeatures(const Context& ctx, const FeatureScan& scan,
                                                 const SoftwareRelease& release) {
  PEXO_ASSIGN_OR_RETURN(ProbeRun run, runProbe(ctx, scan, release, ".manager-project-check-", std::nullopt));
  if (!run.failure.ok()) return Wrap(run.failure, std::string(kPlainProbeFailed));
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList features, plainProbeAnswer(run.output, release.version));
  PEXO_RETURN_IF_ERROR(verifyOnce(scan, release));
  return features;
}

Status verifyProjectRequirements(const Context& ctx, const FeatureScan& scan, const compat::FeatureList& required,
                                 const SoftwareRelease& release) {
  PEXO_RETURN_IF_ERROR(verifyOnce(scan, release));
  // The V3 word is tested first because it can come with the V2 word. An environment with
  // FRAME_ALLOWED_ORIGINS requires both, so it takes this branch and the V2 probe is not run.
  if (compat::HasFeature(required, compat::kCatalogV3Word)) {
    PEXO_ASSIGN_OR_RETURN(compat::ProjectFeatureCatalogV3 catalog,
                          probeSoftwareUpdateFeatureCatalogV3(ctx, scan, release));
    PEXO_ASSIGN_OR_RETURN(bool provider,
                          requiresRetainedProviderProfile(ctx, scan.updater.Config, scan.readers.releases));
    // When the retained releases need a provider profile, the catalog must declare one; this is
    // refused separately, before the feature words are compared.
    if (provider && !catalog.providerProfile) return Error(std::string(kProviderDeclarationRequired));
    PEXO_RETURN_IF_ERROR(compat::requireProjectFeaturesV3(required, catalog.features));
  } else if (compat::HasFeature(required, compat::kCatalogV2Word)) {
    PEXO_ASSIGN_OR_RETURN(compat::ProjectFeatureCatalogV2 catalog, probeProjectFeatureCatalogV2(ctx, scan, release));
    PEXO_RETURN_IF_ERROR(compat::requireProjectFeaturesV2(required, catalog.features));
  } else {
    PEXO_ASSIGN_OR_RETURN(compat::FeatureList supported, probeProjectFeatures(ctx, scan, release));
    PEXO_RETURN_IF_ERROR(compat::requireProjectFeatures(required, supported));
  }
  // Verified once more after the comparison, so the final ok also covers the time spent since the
  // probe's own last check.
  return verifyOnce(scan, release);
}

Status verifyProjectCompatibility(const Context& ctx, const FeatureScan& scan, const SoftwareRelease& release) {
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList required, requiredProjectFeatures(ctx, scan));
  // With nothing required, the candidate is neither verified nor started here, and the result is
  // ok.
  if (required.empty()) return Status();
  return verifyProjectRequirements(ctx, scan, required, release);
}

}  // namespace pexo::manager::software
