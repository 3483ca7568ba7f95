/*
 * Checks and loads the three linked policies that describe an original installation: legacy,
 * source and capture. They come either from one enrollment file holding all three or from separate
 * files, and once an enrollment exists a separate policy file is an error. Loading tests the
 * file's protection before reading it, then decodes strictly, validates the set against the
 * configuration and compares its digest. Callers ask for a policy by its fixed path and get JSON
 * text in both cases, which the status controller decodes and validates again.
 */
#include "rozoriz/manager/original/original_source.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/managerwire/forms.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::original {
namespace {

constexpr std::array<std::string_view, 6> kServices = {"web",   "api",        "gateway",
                                                       "mysql", "camera-app", "camera-mediamtx"};

// Only the id and image are compared, and a missing name counts as a mismatch.
bool samePin(const std::map<std::string, LegacyPin>& pins, const std::string& name, const LegacyPin& want) {
  auto it = pins.find(name);
  return it != pins.end() && it->second.id == want.id && it->second.image == want.image;
}

bool absoluteClean(std::string_view p) {
  return p.starts_with('/') && p != "/" && cleanSlashPath(p) && p.find('\0') == std::string_view::npos;
}

// Absolute, already clean and not a root under the given rules.
bool absoluteCleanBy(std::string_view p, PathRules rules) {
  if (rules == PathRules::kLinux) return absoluteClean(p);
  // A root is its own parent directory, so comparing the path with its Dir refuses roots.
  return winpath::IsAbs(p) && winpath::Clean(p) == p && winpath::Dir(p) != p && p.find('\0') == std::string_view::npos;
}

std::string baseName(std::string_view p, PathRules rules) {
  if (rules == PathRules::kHost) return winpath::Base(p);
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
  // That matters because validateOriginalTools takes the base name before the path is known to be
  // absolute.
  return std::string(p.substr(p.rfind('/') + 1));
}
std::string dirName(std::string_view p, PathRules rules) {
  if (rules == PathRules::kHost) return winpath::Dir(p);
  return std::string(p.substr(0, p.rfind('/')));
}

}  // namespace

// The digest is taken over the record's compact re-encoding, not over the bytes it was read from,
// so spacing in a stored file does not affect it. Any change to how a record is encoded changes
// its digest and breaks the stored bindings.
template <class T>
Result<std::string> recordDigest(const T& record) {
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(record));
  return format::manifestDigest(text);
}
// The template body is visible only in this source file, so a further record type used elsewhere
// needs its own instantiation here.
template Result<std::string> recordDigest(const LegacyPolicy&);
template Result<std::string> recordDigest(const InitialMigrationPolicy&);
template Result<std::string> recordDigest(const OriginalInstallationPolicy&);
template Result<std::string> recordDigest(const OriginalSourcePolicies&);

// The policies form a chain: source carries the digest of legacy, and capture carries the digests
// of both. An edit to legacy therefore means renewing the digest in source, which changes the
// digest of source, and then both digests in capture.
Status OriginalSourcePolicies::validate(const config::Config& config, PathRules rules) const {
  Result<std::string> legacyDigest = recordDigest(legacy);
  Result<std::string> sourceDigest = recordDigest(source);
  const OriginalInstallationPolicy& c = capture;
  // The order matters: each digest is tested before it is dereferenced, and the contains checks
  // come before the at calls, which would throw on a missing name.
  const bool bound =
      validateLegacyPolicy(legacy, config).ok() && legacyDigest.ok() && sourceDigest.ok() &&
      source.formatVersion == 1 && source.projectId == config.projectId && source.profileId == config.profileId &&
      source.legacyPolicySha256 == *legacyDigest && c.formatVersion == 1 && c.projectId == config.projectId &&
      c.profileId == config.profileId && c.legacyPolicySha256 == source.legacyPolicySha256 &&
      c.sourcePolicySha256 == *sourceDigest && legacy.containers.contains("api") &&
      legacy.containers.contains("gateway") && samePin(c.containers, "api", legacy.containers.at("api")) &&
      samePin(c.containers, "gateway", legacy.containers.at("gateway")) &&
      samePin(c.containers, "mysql", source.mysqlContainer);
  if (!bound) return Error("original source policy set has inconsistent scope or bindings");
  // An unmanaged capture must leave the package, its hash and the web override empty; a managed
  // one must have a package path, a well-formed hash and a protocol version of 1 to 32 bytes on a
  // single line.
  if (c.unmanaged) {
    if (!c.unmanaged->matches(config.projectId, config.profileId, legacy.buildId, c.protocolVersion,
                              legacy.composeProject, c.containers) ||
        !c.package.empty() || !c.packageSha256.empty() || !c.approvedWebOverride.empty()) {
      return Error("unmanaged source provenance differs from reviewed owner/deployment selection");
    }
  } else if (!absoluteClean(c.package) || !managerwire::Digest(c.packageSha256) || c.protocolVersion.empty() ||
             c.protocolVersion.size() > 32 || managerwire::HasNulOrLineEnd(c.protocolVersion)) {
    return Error("exact signed original package and protocol required");
  }
  // Together with the known names and the core check below, the size settles the camera pair: four
  // entries can only be the core services and six can only be all of them. A single camera service
  // would make five and is refused here.
  if (c.containers.size() != 4 && c.containers.size() != 6) {
    return Error("complete original core and optional camera pair required");
  }
  std::set<std::string> ids;
  for (const auto& [name, pin] : c.containers) {
    const bool known = std::find(kServices.begin(), kServices.end(), name) != kServices.end();
    // The prefix "sha256:" is seven characters long, so the digest starts at offset 7. The insert
    // comes last and fails on a repeated container id; images are not checked for repeats.
    if (!known || !managerwire::Digest(pin.id) || !pin.image.starts_with("sha256:") ||
        !managerwire::Digest(std::string_view(pin.image).substr(7)) || !ids.insert(pin.id).second) {
      return Error("exact distinct original container/image inventory required");
    }
  }
  for (const char* core : {"api", "gateway", "web", "mysql"}) {
    if (!c.containers.contains(core)) return Error("original core container missing");
  }
  // The lookup of "web" cannot throw, because the loop above has already required it.
  if (!c.approvedWebOverride.empty() && c.approvedWebOverride != c.containers.at("web").image) {
    return Error("original camera pair or approved Web override differs");
  }
  PEXO_RETURN_IF_ERROR(validateOriginalPathInventory(c.hostPaths, 512, rules).status());
  return validateOriginalTools(config, c, rules);
}

// Returns a sorted copy of the inventory, or an error if it is empty, larger than max, or holds a
// path that is unclean, overlong, repeated or inside another.
Result<std::vector<std::string>> validateOriginalPathInventory(const std::vector<std::string>& paths, size_t max,
                                                               PathRules rules) {
  if (paths.empty() || paths.size() > max) return Error("bounded reviewed original path inventory required");
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& p : sorted) {
    if (!absoluteCleanBy(p, rules) || p.size() > 4096) return Error("exact selected original path required");
  }
  // Sorted, a path that lies below another comes after it, though not
  // always right after it ("/a", "/a-b", "/a/c").
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Looking only at earlier entries is enough, since a parent is a prefix of its child and sorts
    // first. The cost is quadratic: the caller's limit of 512 paths allows at most 130816 pairs.
    for (size_t j = 0; j < i; ++j) {
      const std::string& a = sorted[j];
      const std::string& b = sorted[i];
      const char sep = rules == PathRules::kLinux ? '/' : '\\';
      // A shared prefix alone is no overlap. With "/data/app" as a, "/data/app2" has '2' at index
      // 9 and passes, while "/data/app/x" has the separator there and is refused.
      if (a == b || (b.size() > a.size() && b.starts_with(a) && (b[a.size()] == sep || a.back() == sep))) {
        return Error("selected original paths must be distinct and nonoverlapping");
      }
    }
  }
  return sorted;
}

Status validateOriginalTools(const config::Config& config, const OriginalInstallationPolicy& capture,
                             PathRules rules) {
  const bool managed = !capture.unmanaged.has_value();
  // A managed capture has three mandatory tools and an unmanaged one has a single mandatory tool,
  // so these minimums match the names required at the end.
  const size_t least = managed ? 3 : 1;
  if (capture.tools.size() < least || capture.tools.size() > 32) {
    return Error("complete original tool inventory required");
  }
  std::set<std::string> names;
  for (const auto& [path, hash] : capture.tools) {
    const std::string base = baseName(path, rules);
    // The identifier check belongs to the unmanaged branch only.
    bool ok = absoluteCleanBy(path, rules) && managerwire::Digest(hash) &&
              (managed ? base.starts_with("pexo-runtime")
                       : base.starts_with("r7305-") && managerwire::Identifier(base));
    // The directory is restricted only in production, so other setups may keep the tools under any
    // clean absolute path.
    if (ok && config.production()) {
      const std::string dir = dirName(path, rules);
      ok = managed ? dir == "/usr/local/libexec"
                   : (dir == "/usr/local/libexec" || dir == "/usr/local/bin" || dir == "/usr/local/sbin");
    }
    if (!ok) return Error("protected exact original tool/hash required");
    // Names are collected without their directory, so the mandatory tools are looked up by base
    // name alone.
    names.insert(base);
  }
  if (managed) {
    for (const char* t : {"pexo-runtime", "pexo-runtime-maintenance", "pexo-runtime-recovery.py"}) {
      if (!names.contains(t)) return Error("mandatory original tool missing");
    }
  } else if (!names.contains("r7305-update")) {
    return Error("reviewed unmanaged update tool required for original recovery");
  }
  return Status();
}

namespace {

// A regular file whose status, links not followed, grants nothing to group
// or others.
bool ownerOnlyRegular(std::string_view path) {
  Result<win::FileStat> st = win::Lstat(path);
  // The mask 077 covers the group and other bits: mode 0600 leaves 0 and passes, while 0640 leaves
  // 040 and fails. A failed status lookup also gives false.
  return st.ok() && st->IsRegular() && (st->mode & 077) == 0;
}

}  // namespace

// Only the form of reviewSha256 is checked here; it is not compared with anything. The policies
// are validated before their digest, so a wrong scope or binding is reported as damage and not as
// a checksum error.
Result<OriginalSourceEnrollment> decodeOriginalSourceEnrollment(std::string_view bytes, const config::Config& config,
                                                                PathRules rules) {
  OriginalSourceEnrollment e;
  if (!json::strictJSON(bytes, e).ok() || e.formatVersion != 1 || e.projectId != config.projectId ||
      e.profileId != config.profileId || !managerwire::Digest(e.reviewSha256) || !e.policies.validate(config, rules).ok()) {
    return Error(std::string(kEnrollmentDamaged));
  }
  Result<std::string> digest = recordDigest(e.policies);
  if (!digest.ok() || e.policiesSha256 != *digest) return Error(std::string(kEnrollmentChecksum));
  return e;
}

// An empty optional means that no enrollment exists. Every other problem is an error, so a caller
// cannot mistake a damaged or unprotected file for an absent one.
Result<std::optional<OriginalSourceEnrollment>> loadOriginalSourceEnrollment(const config::Config& config) {
  const std::string path = config.production()
                               ? std::string(kEnrollmentPath)
                               : winpath::Join({config.stateRoot, "config", "original-source.json"});
  Result<win::FileStat> st = win::Lstat(path);
  // Only "not found" counts as absent. Any other status failure goes on to the next check, which
  // fails on it.
  if (!st.ok() && IsNotFound(st.status())) return std::optional<OriginalSourceEnrollment>();
  if (!ownerOnlyRegular(path)) return Error(std::string(kEnrollmentProtected));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, config.production()));
  Result<std::string> bytes = config::readBoundedFile(path, kEnrollmentLimit);
  if (!bytes.ok()) return Error(std::string(kEnrollmentDamaged));
  PEXO_ASSIGN_OR_RETURN(OriginalSourceEnrollment e, decodeOriginalSourceEnrollment(*bytes, config));
  return std::optional<OriginalSourceEnrollment>(std::move(e));
}

// The order is legacy, source, capture. Production uses fixed paths; otherwise the files lie in
// the config directory under the state root.
std::array<std::string, 3> originalPolicyPaths(const config::Config& config) {
  if (config.production()) {
    return {std::string(kLegacyPolicyPath), std::string(kSourcePolicyPath), std::string(kCapturePolicyPath)};
  }
  const std::string dir = winpath::Join(config.stateRoot, "config");
  return {winpath::Join(dir, "legacy.json"), winpath::Join(dir, "migration.json"),
          winpath::Join(dir, "original-capture.json")};
}

Status requireNoSplitOriginalPolicies(const config::Config& config) {
  for (const std::string& path : originalPolicyPaths(config)) {
    Result<win::FileStat> st = win::Lstat(path);
    // A status lookup that fails for a reason other than "not found" also counts as a conflict,
    // since absence has not been shown.
    if (st.ok() || !IsNotFound(st.status())) return Error(std::string(kSplitPolicies));
  }
  return Status();
}

// There is no configuration argument, so the path check always runs with its flag set to true,
// unlike the enrollment loader, which passes the production setting.
Result<std::string> privateMigrationFile(std::string_view path, uint64_t limit) {
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return Error(std::string(kMigrationFileAbsolute));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  if (!ownerOnlyRegular(path)) return Error("root-private regular migration file required");
  return config::readBoundedFile(path, limit);
}

// With an enrollment, path is only a selector: it is compared with the three fixed names and the
// matching policy is encoded from memory. Without one, path is opened as a real file. The limit
// holds in both cases, for the encoded text or for the file.
Result<std::string> readOriginalSourcePolicy(std::string_view path, uint64_t limit, const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<OriginalSourceEnrollment> e, loadOriginalSourceEnrollment(config));
  if (!e) return privateMigrationFile(path, limit);
  PEXO_RETURN_IF_ERROR(requireNoSplitOriginalPolicies(config));
  // Starts as the error, so the last branch can return it unchanged for a path that matches none
  // of the names.
  Result<std::string> text = Error("unknown original source policy");
  if (path == kLegacyPolicyPath) {
    text = json::EncodeCompact(e->policies.legacy);
  } else if (path == kSourcePolicyPath) {
    text = json::EncodeCompact(e->policies.source);
  } else if (path == kCapturePolicyPath) {
    text = json::EncodeCompact(e->policies.capture);
  } else {
    return text;
  }
  if (!text.ok() || text->size() > limit) return Error("original source policy exceeds limit");
  return text;
}

Result<std::unique_ptr<LegacyController>> loadLegacyControllerForStatus(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, readOriginalSourcePolicy(kLegacyPolicyPath, 65536, config));
  LegacyPolicy policy;
  // Text from a separate file has had no content check yet, so the policy is decoded strictly and
  // validated here. For an enrolled policy this repeats a check made while loading.
  if (!json::strictJSON(bytes, policy).ok() || !validateLegacyPolicy(policy, config).ok()) {
    return Error("protected original owner policy required");
  }
  return std::make_unique<LegacyController>(config, std::move(policy), nullptr);
}

}  // namespace pexo::manager::original
