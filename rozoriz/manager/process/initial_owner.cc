/*
 * Lets the first production start proceed on a one-time receipt when there is no record of an
 * earlier process to check. The receipt is bound to the configuration through a digest of its JSON
 * encoding, and is checked again on every read. initialProductionExitEvidence looks for it: if
 * present, it must be unused and the owner lock must be obtainable; if absent, evidence must come
 * from a completed migration. A start then calls claimInitialOwner, which spends the receipt, and
 * refuseInitialOwnerStart gives it back if no process came of it. The file on disk is the state
 * these steps share.
 */
#include "rozoriz/manager/process/initial_owner.h"

#include <chrono>

#include "core/base/sha256.h"
#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/private_record.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::process {
namespace {


// Appends s as a quoted JSON string. Bytes without an escape are copied unchanged, so other
// multi-byte UTF-8 text passes through as it is. The result feeds the configuration digest, so a
// different but equally valid escape would still make stored receipts mismatch.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) are escaped as well.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Passes the two continuation bytes; the loop's own increment passes the lead byte.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// Upper-case digits are refused because digests are compared as plain text, where "AB" and "ab"
// would differ.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Now() { return FormatUtcTime(std::chrono::system_clock::now()); }

// Checks only the form of a claim. Whether it belongs to a given release and operation is decided
// in refuseInitialOwnerStart.
Status CheckClaim(const InitialOwnerClaim& claim) {
  if (!config::IsEnrollmentIdentifier(claim.releaseName) || !config::IsEnrollmentIdentifier(claim.buildId) ||
      !IsLowerHex64(claim.manifestSha256) || !IsUuid(claim.operationId)) {
    return Error(std::string(kInitialOwnerClaimInvalid));
  }
  if (!managerwire::ParseRfc3339(claim.claimedAt)) return Error(std::string(kInitialOwnerClaimTimestamp));
  return Status();
}

// A status query without following links: absent, or an error naming why
// the absence cannot be shown.
bool Absent(const std::string& path) { return IsNotFound(win::Lstat(path).status()); }

// The offline controller whose owner lock proves no Rozoriz holds the data.
state::SQLiteStateOptions OfflineOptions(std::string_view passphrase,
                                         const std::map<std::string, std::string>* privateEnvironment, uint32_t uid,
                                         uint32_t gid, std::string_view adminURL) {
  state::SQLiteStateOptions o;
  o.Passphrase = std::string(passphrase);
  // A null environment leaves the option at its default.
  if (privateEnvironment != nullptr) o.PrivateEnvironment = *privateEnvironment;
  o.UID = uid;
  o.GID = gid;
  o.MySQLAdminURL = std::string(adminURL);
  return o;
}

}  // namespace

std::string InitialOwnerPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kInitialOwnerFile);
}

InitialOwnerReceipt newInitialOwnerReceipt(const config::Config& config) {
  InitialOwnerReceipt receipt;
  // claim and lastRefusal stay empty, which marks the receipt as unused and keeps both members out
  // of the JSON.
  receipt.formatVersion = 1;
  receipt.projectId = config.projectId;
  receipt.profileId = config.profileId;
  receipt.configSha256 = initialOwnerConfigSHA(config);
  receipt.createdAt = Now();
  return receipt;
}

// Replaces the whole receipt, so callers change the one they have just read; building a new one
// would lose lastRefusal. Mode 0600 limits the file to its owner.
Status writeInitialOwner(const config::Config& config, const InitialOwnerReceipt& receipt) {
  return config::atomicJSON(InitialOwnerPath(config), receipt, 0600);
}

// The exact bytes matter, not just the JSON meaning: member order, spacing, null and omitted
// members all enter the digest. Any change here makes existing receipts fail with
// kInitialOwnerDiffers. initialMigrationExitEvidence also uses this text to test two
// configurations for equality.
std::string initialOwnerConfigEncoding(const config::Config& config) {
  std::string out = "{\"formatVersion\":" + std::to_string(config.formatVersion) + ",\"mode\":";
  AppendString(out, config.mode);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"projectId", &config.projectId},     {"profileId", &config.profileId},
      {"stateRoot", &config.stateRoot},     {"releaseRoot", &config.releaseRoot},
      {"rozorizDataRoot", &config.rozorizDataRoot}, {"inbox", &config.inbox},
      {"platform", &config.platform}};
  for (const auto& [name, value] : texts) {
    out += ",\"" + std::string(name) + "\":";
    AppendString(out, *value);
  }
  // An empty key map is written as {}, unlike the two lists below, which become null when empty.
  out += ",\"trustedKeys\":{";
  bool first = true;
  for (const auto& [id, pem] : config.trustedKeys) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    AppendString(out, id);
    out += ':';
    AppendString(out, pem);
  }
  out += "},\"backendProtocols\":";
  if (config.backendProtocols.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < config.backendProtocols.size(); ++i) {
      if (i > 0) out += ',';
      AppendString(out, config.backendProtocols[i]);
    }
    out += ']';
  }
  out += ",\"nativeProtocols\":";
  if (config.nativeProtocols.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < config.nativeProtocols.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(config.nativeProtocols[i]);
    }
    out += ']';
  }
  out += ",\"backupDays\":" + std::to_string(config.backupDays);
  // Zero and false are left out altogether. With backupDays 7 and both at their defaults the text
  // ends in "backupDays":7}, while operatorUid 1000 and hostControl true give
  // "backupDays":7,"operatorUid":1000,"hostControl":true}.
  if (config.operatorUid != 0) out += ",\"operatorUid\":" + std::to_string(config.operatorUid);
  if (config.hostControl) out += ",\"hostControl\":true";
  out += '}';
  return out;
}

std::string initialOwnerConfigSHA(const config::Config& config) {
  return Sha256Hex(initialOwnerConfigEncoding(config));
}

// With a constant false, equality of the digests is the only way past the check in
// decodeInitialOwner.
bool nativeCompatibilityInitialOwnerConfig(std::string_view, const config::Config&) { return false; }

Result<InitialOwnerReceipt> decodeInitialOwner(std::string_view bytes, const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(InitialOwnerReceipt r,
                        config::decodeEnrolledRecord<InitialOwnerReceipt>(bytes, config, kInitialOwnerDiffers));
  // The digest is recomputed from the configuration in hand, so changing a single encoded value,
  // such as backupDays from 7 to 14, is enough to refuse a receipt written earlier.
  if (r.configSha256 != initialOwnerConfigSHA(config) &&
      !nativeCompatibilityInitialOwnerConfig(r.configSha256, config)) {
    return Error(std::string(kInitialOwnerDiffers));
  }
  if (!managerwire::ParseRfc3339(r.createdAt)) return Error(std::string(kInitialOwnerTimestamp));
  // A malformed lastRefusal rejects the receipt just as a malformed claim does; an empty one is
  // skipped.
  for (const std::optional<InitialOwnerClaim>* claim : {&r.claim, &r.lastRefusal}) {
    if (*claim) PEXO_RETURN_IF_ERROR(CheckClaim(**claim));
  }
  return r;
}

Result<std::optional<InitialOwnerReceipt>> readInitialOwner(const config::Config& config) {
  const std::string dir = config::StateDataDir(config);
  const std::string path = InitialOwnerPath(config);
  // The directory is checked before anything is read from it. The file's own path is checked in
  // the callback, once there are bytes to decode, so a missing file can still come back as no
  // receipt.
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, config.production()));
  return config::decodeIfPresent(config::readPrivateManagerReceipt(path, kInitialOwnerLimit, config),
                                 [&](std::string_view bytes) -> Result<InitialOwnerReceipt> {
                                   PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
                                   return decodeInitialOwner(bytes, config);
                                 });
}

Status initialOwnerNoConversion(const config::Config& config) {
  // A directory that cannot be listed is an error, not proof that no conversion state exists.
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(config::StateDataDir(config)));
  for (const win::DirEntry& e : entries) {
    const std::string_view n = e.name;
    // Prefixes are enough to refuse: a leftover "legacy-x.json" counts whatever it contains.
    if (n == "initial-migration.json" || n.starts_with("legacy-") || n.starts_with("original-") ||
        n.starts_with("initial-candidate-")) {
      return Error(std::string(kInitialOwnerConversionState));
    }
  }
  std::vector<std::string> policies;
  const std::string configDir = winpath::Join(config.stateRoot, "config");
  for (std::string_view name : {"original-source.json", "legacy.json", "migration.json"}) {
    policies.push_back(winpath::Join(configDir, name));
  }
  // The system-wide policy files are considered only for production on Linux; the three under the
  // state root are checked for every configuration.
  if (config.production() && config.platform.starts_with("linux-")) {
    for (std::string_view p : {"/etc/pexo-runtime-manager/legacy.json",
                               "/etc/pexo-runtime-manager/original-source.json",
                               "/etc/pexo-runtime-manager/original-capture.json", "/etc/pexo-rozoriz/config.json"}) {
      policies.emplace_back(p);
    }
  }
  for (const std::string& p : policies) {
    // Only a definite "not found" passes. A path that exists or whose status query fails, for
    // instance on denied access, counts as a conflict.
    if (!Absent(p)) return Error(std::string(kInitialOwnerConversionPolicy));
  }
  return Status();
}

// A missing receipt and a claimed one give the same refusal. lastRefusal is deliberately not
// tested, so a start that was withdrawn can be followed by another.
Status initialOwnerUnused(const std::optional<InitialOwnerReceipt>& receipt, const config::Config& config) {
  if (!receipt || receipt->claim) return Error(std::string(kInitialOwnerUsed));
  PEXO_ASSIGN_OR_RETURN(std::optional<AdmissionRecord> admission, readAdmissionRecord(config));
  if (admission) return Error(std::string(kInitialOwnerAdmission));
  if (!Absent(ProcessRecordPath(config))) return Error(std::string(kInitialOwnerProcessRecord));
  return initialOwnerNoConversion(config);
}

// The receipt selects the route. A read error ends the call at once and is never treated as
// absence, which would lead into the migration route.
InitialExitEvidence initialProductionExitEvidence(const Context& ctx, std::string_view passphrase,
                                                  const std::map<std::string, std::string>* privateEnvironment,
                                                  uint32_t uid, uint32_t gid, std::string_view adminURL,
                                                  const config::Config& config,
                                                  const MigrationReleaseChecks* releases) {
  InitialExitEvidence out;
  Result<std::optional<InitialOwnerReceipt>> receipt = readInitialOwner(config);
  if (!receipt.ok()) {
    out.status = receipt.status();
    return out;
  }
  if (!*receipt) {
    // This build never has a controller: the refusal of its builder is the
    // answer.
    Result<std::unique_ptr<original::LegacyController>> legacy = original::LoadLegacyController(config);
    if (!legacy.ok()) {
      out.status = legacy.status();
      return out;
    }
    auto [evidence, st] = initialMigrationExitEvidence(
        ctx, **legacy, config, OfflineOptions(passphrase, privateEnvironment, uid, gid, adminURL), releases);
    out.evidence = evidence;
    out.status = st;
    return out;
  }
  // Set before the remaining checks, so it is true even when one of them fails. Callers must look
  // at status before they claim.
  out.initialOwnerStart = true;
  if (Status st = initialOwnerUnused(*receipt, config); !st.ok()) {
    out.status = st;
    return out;
  }
  const state::SQLiteStateOptions options = OfflineOptions(passphrase, privateEnvironment, uid, gid, adminURL);
  // The account is validated before the lock is attempted, in the same order as in
  // initialMigrationExitEvidence.
  if (Status st = state::validateStateAccount(options, config); !st.ok()) {
    out.status = st;
    return out;
  }
  state::SQLiteState offline(config, options);
  Result<services::HeldPtr> owner = offline.ownerLock();
  if (!owner.ok()) {
    out.status = owner.status();
    return out;
  }
  // Obtaining the lock is what counts here, and it is given back before the evidence is returned.
  // The migration route instead keeps it through its comparisons.
  owner->reset();
  out.evidence = services::StopEvidence{"", true, true, true, true};
  return out;
}

std::pair<services::StopEvidence, Status> initialMigrationExitEvidence(const Context& ctx,
                                                                       const original::LegacyController& legacy,
                                                                       const config::Config& config,
                                                                       const state::SQLiteStateOptions& options,
                                                                       const MigrationReleaseChecks* releases) {
  const auto failed = [](Status st) { return std::pair{services::StopEvidence{}, std::move(st)}; };
  if (Status st = state::validateStateAccount(options, config); !st.ok()) return failed(st);
  // Held to the end: no Rozoriz uses the data while it is compared.
  state::SQLiteState offline(config, options);
  Result<services::HeldPtr> owner = offline.ownerLock();
  if (!owner.ok()) return failed(owner.status());
  Result<std::optional<state::MigrationJournal>> journal = state::loadMigration(config);
  if (!journal.ok()) return failed(journal.status());
  // A missing journal, an unfinished phase and a configuration that differs from the legacy one
  // share a single refusal. Comparing encodings covers every encoded member at once.
  if (!*journal || (*journal)->phase != "complete" ||
      initialOwnerConfigEncoding(legacy.config()) != initialOwnerConfigEncoding(config)) {
    return failed(Error(std::string(kMigrationExitNeedsMigration)));
  }
  return migrationExitEvidence(ctx, legacy, **journal, config, releases);
}

// Takes no lock itself; initialMigrationExitEvidence calls it while holding the owner lock. The
// journal is the reference that the release, the stopped process and the database are each
// compared with.
std::pair<services::StopEvidence, Status> migrationExitEvidence(const Context& ctx,
                                                                const original::LegacyController& legacy,
                                                                const state::MigrationJournal& journal,
                                                                const config::Config& config,
                                                                const MigrationReleaseChecks* releases) {
  const auto failed = [](std::string_view message) {
    return std::pair{services::StopEvidence{}, Error(std::string(message))};
  };
  Result<std::optional<AdmissionRecord>> admission = readAdmissionRecord(config);
  // An admission record that cannot be read is refused like one that exists.
  if (!admission.ok() || *admission) return failed(kMigrationExitAdmitted);
  if (releases == nullptr) return failed(kMigrationExitReleasesMissing);
  // The name alone does not identify a release, so the manifest digest and build id must also
  // still equal those in the journal.
  Result<format::Release> release = releases->validateRelease(ctx, journal.releaseName, config);
  if (!release.ok() || release->manifestSha256 != journal.manifestSha256 ||
      release->manifest.buildId != journal.buildId) {
    return failed(kMigrationExitReleaseChanged);
  }
  if (Status st = releases->requireCandidateReceipt(journal.legacyRequestId, config, *release); !st.ok()) {
    return {services::StopEvidence{}, st};
  }
  // A production configuration ends here without evidence; the steps below run only for other
  // configurations.
  if (config.production()) return failed(state::kMigrationLinuxOnly);
  auto [stopped, st] = legacy.VerifyStopped(ctx);
  // A confirmed stop counts only if it belongs to the journal's own request and build, not to some
  // other stop.
  if (!st.ok() || stopped.requestId != journal.legacyRequestId || stopped.candidateBuildId != journal.buildId) {
    return failed(kMigrationExitUnconfirmed);
  }
  if (Status verified = state::verifyInitialMigrationDatabase(ctx, journal, config); !verified.ok()) {
    return {services::StopEvidence{}, verified};
  }
  return {services::StopEvidence{"", true, true, true, true}, Status()};
}

// Reads the receipt again instead of relying on the earlier evidence, so a claim or record that
// has appeared since then is noticed. Once the claim is written, a second call fails with
// kInitialOwnerUsed.
Status claimInitialOwner(std::string_view operationId, const config::Config& config, const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(std::optional<InitialOwnerReceipt> receipt, readInitialOwner(config));
  PEXO_RETURN_IF_ERROR(initialOwnerUnused(receipt, config));
  if (!config::IsEnrollmentIdentifier(release.name) || !config::IsEnrollmentIdentifier(release.manifest.buildId) ||
      !IsLowerHex64(release.manifestSha256) || !IsUuid(operationId)) {
    return Error(std::string(kInitialOwnerClaimRelease));
  }
  // The values are positional and all strings, so a swapped pair would still compile: the manifest
  // digest comes before the build id.
  receipt->claim = InitialOwnerClaim{release.name, release.manifestSha256, release.manifest.buildId,
                                     std::string(operationId), Now()};
  return writeInitialOwner(config, *receipt);
}

Status refuseInitialOwnerStart(std::string_view operationId, const config::Config& config,
                               const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(std::optional<InitialOwnerReceipt> receipt, readInitialOwner(config));
  // All four values must match, so one start cannot withdraw the claim of another. claimedAt is
  // not compared.
  if (!receipt || !receipt->claim || receipt->claim->releaseName != release.name ||
      receipt->claim->manifestSha256 != release.manifestSha256 ||
      receipt->claim->buildId != release.manifest.buildId || receipt->claim->operationId != operationId) {
    return Error(std::string(kInitialOwnerRefusalDiffers));
  }
  receipt->lastRefusal = std::move(receipt->claim);
  // Moving from an optional leaves it engaged, so without this reset the check below would still
  // see a claim and refuse.
  receipt->claim.reset();
  // Runs on the receipt as it would be after withdrawal. If an admission or process record exists
  // by now, nothing is written and the claim on disk stands.
  PEXO_RETURN_IF_ERROR(initialOwnerUnused(receipt, config));
  return writeInitialOwner(config, *receipt);
}

}  // namespace pexo::manager::process
