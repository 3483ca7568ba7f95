/*
 * Judges an enrollment record and the paths it names, then creates the directories that hang off
 * it. LoadConfig reads and decodes the file, runs Config::Validate and, in production, checks
 * where the file itself lies. PrepareLayout validates again before it touches the disk, so a
 * Config built by hand meets the same rules. Access checks go through a PathRules object, which
 * the short overloads fill with one process-wide default. The first failure ends the work and is
 * returned.
 */
#include "rozoriz/manager/config/config.h"

#include <array>
#include <utility>

#include "core/json/json.h"
#include "core/platform/protect.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::config {
namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "\\.\", "\\?\" or "\??\" with either separator: a second spelling of a
// drive path that would slip past the overlap rule.
bool InDeviceNamespace(std::string_view p) {
  if (p.size() < 3 || !winpath::IsSeparator(p[0])) return false;
  bool prefix = (winpath::IsSeparator(p[1]) && (p[2] == '.' || p[2] == '?')) || (p[1] == '?' && p[2] == '?');
  return prefix && (p.size() == 3 || winpath::IsSeparator(p[3]));
}

// Absolute, clean, a drive path (not the device namespace), not a volume
// root, no NUL.
bool ValidRoot(const std::string& p) {
  // A std::string can carry a NUL at which a Windows call taking a C string would stop, so the
  // path judged here would differ from the path opened.
  if (p.find('\0') != std::string::npos || InDeviceNamespace(p)) return false;
  if (!winpath::IsAbs(p)) return false;
  if (winpath::Clean(p) != p) return false;
  // The parent of a volume root is the root itself, so `C:\` fails here while `C:\a` has the
  // parent `C:\`.
  return winpath::Dir(p) != p;
}

// Whether a path relative to some base names the base or lies beneath it.
bool StaysBelow(std::string_view rel) {
  // From base `C:\a`, target `C:\b` gives `..\b` and is outside. A child named `..b` stays below,
  // because its third character is no separator.
  return rel != ".." && !(rel.size() >= 3 && rel[0] == '.' && rel[1] == '.' && winpath::IsSeparator(rel[2]));
}

// Whether `target` equals `base` or lies beneath it, element by element and
// without letter case; paths on different volumes never overlap.
bool Within(std::string_view target, std::string_view base) {
  // A failed Rel means no overlap here; validateHostControlBoundaries reads the same failure the
  // other way.
  auto rel = winpath::Rel(base, target);
  return rel.ok() && StaysBelow(*rel);
}

bool SameVolume(std::string_view a, std::string_view b) {
  return winpath::EqualFold(winpath::VolumeName(a), winpath::VolumeName(b));
}

// The pointers lead into `c`, so the array must not outlive it. The pairwise overlap test and the
// host-control test both walk this list.
std::array<const std::string*, 4> Roots(const Config& c) {
  return {&c.stateRoot, &c.releaseRoot, &c.rozorizDataRoot, &c.inbox};
}

Status Refuse(const char* text) { return Error(text); }

}  // namespace

bool IsEnrollmentIdentifier(std::string_view text) {
  // The limit is one leading character plus 200 more. The empty test must precede the read of
  // text[0].
  if (text.empty() || text.size() > 201 || !IsAsciiAlnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string StateDataDir(const Config& config) { return winpath::Join(config.stateRoot, "data"); }
std::string StateCacheDir(const Config& config) { return winpath::Join(config.stateRoot, "cache"); }
std::string StateBackupsDir(const Config& config) { return winpath::Join(config.stateRoot, "backups"); }

// A data root of `C:\P\rozoriz\data` gives `C:\P\rozoriz\host-control`. A data root itself named
// `host-control` gives its own path back, which validateHostControlBoundaries refuses.
std::string hostControlRoot(const Config& config) {
  return winpath::Join(winpath::Dir(config.rozorizDataRoot), "host-control");
}

std::vector<std::string> hostControlDirectories(const Config& config) {
  const std::string root = hostControlRoot(config);
  const std::string system = winpath::Join(root, "system");
  const std::string network = winpath::Join(root, "network");
  return {root,
          system,
          network,
          winpath::Join(root, "private"),
          winpath::Join(system, "requests"),
          winpath::Join(network, "requests"),
          winpath::Join(network, "responses")};
}

Status validateHostControlBoundaries(const Config& config) {
  const std::string root = hostControlRoot(config);
  // A relative path that cannot be computed (another volume) counts as an
  // overlap too.
  auto overlaps = [](const Result<std::string>& rel) { return !rel.ok() || StaysBelow(*rel); };
  // Both directions are needed: the first Rel finds the host-control root inside `r`, the second
  // finds `r` inside the host-control root.
  for (const std::string* r : Roots(config)) {
    if (!SameVolume(root, *r) || overlaps(winpath::Rel(*r, root)) || overlaps(winpath::Rel(root, *r))) {
      return Refuse("host-control and Manager/rozoriz/upload boundaries overlap");
    }
  }
  return Status();
}

Status validateHostControlRoot(const Config& config) {
  if (!config.hostControl) return Status();
  // rfind at position 0 is a starts-with test. Validate has already compared the platform with
  // kExecutablePlatform, so the Linux branch matters only to direct callers.
  if (config.platform.rfind("linux-", 0) != 0 && config.platform != kExecutablePlatform) {
    return Refuse("managed host executor requires Linux or Windows amd64");
  }
  return validateHostControlBoundaries(config);
}

Status Config::Validate() const {
  if (formatVersion != 1 || (mode != kModeProduction && mode != kModeDevelopment) ||
      !IsEnrollmentIdentifier(projectId) || !IsEnrollmentIdentifier(profileId)) {
    return Refuse("explicit manager mode/project/profile enrollment required");
  }
  if (operatorUid == 4294967295u) return Refuse("invalid enrolled operator account");
  const auto roots = Roots(*this);
  for (const std::string* r : roots) {
    if (!ValidRoot(*r)) return Refuse("manager paths must be absolute, normalized and not filesystem roots");
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    for (size_t j = 0; j < roots.size(); ++j) {
      // Within looks one way, so the loops visit both orders of a pair. With state `C:\a` and
      // inbox `C:\a\in`, only Within(inbox, state) is true.
      if (i != j && Within(*roots[i], *roots[j])) return Refuse("manager/rozoriz/inbox path boundaries overlap");
    }
  }
  if (platform != kExecutablePlatform) return Refuse("manager enrollment platform differs from this executable");
  PEXO_RETURN_IF_ERROR(validateHostControlRoot(*this));
  if (trustedKeys.empty() || trustedKeys.size() > 32) return Refuse("explicit company signing keys required");
  for (const auto& [id, pem] : trustedKeys) {
    if (!IsEnrollmentIdentifier(id)) return Refuse("invalid signing key id");
    // The parsed key is dropped; parsing it here makes a bad PEM fail at load, with the parser's
    // own error.
    auto key = format::publicKey(pem);
    if (!key.ok()) return key.status();
  }
  // nativeProtocols may be empty, backendProtocols may not; both stop at 16 entries.
  if (backupDays < 1 || backupDays > 365 || backendProtocols.empty() || backendProtocols.size() > 16 ||
      nativeProtocols.size() > 16) {
    return Refuse("explicit supported protocols and bounded backup retention required");
  }
  return Status();
}

PathCheck PathRules::trustedPathCheck() const {
  return [this](std::string_view path, bool production) { return trustedPath(path, production); };
}

namespace {

class SystemPathRules final : public PathRules {
 public:
  Status trustedPath(std::string_view path, bool production) const override {
    return access::checkTrustedPath(path, production);
  }
  Status protectPrivateDirectory(std::string_view path) const override { return win::ProtectPrivateDirectory(path); }
};

}  // namespace

std::shared_ptr<const PathRules> DefaultPathRules() {
  // The static holds a reference until the process ends, so the overloads below can bind
  // `*DefaultPathRules()` although the returned shared_ptr is a temporary.
  static const std::shared_ptr<const PathRules> rules = std::make_shared<SystemPathRules>();
  return rules;
}

Result<Config> LoadConfig(std::string_view path) { return LoadConfig(path, *DefaultPathRules()); }

Result<Config> LoadConfig(std::string_view path, const PathRules& rules) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, readBoundedFile(path, kEnrollmentReadLimit));
  Config config;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, config));
  PEXO_RETURN_IF_ERROR(config.Validate());
  // The content is judged before the location.
  if (config.production()) {
    if (!winpath::IsAbs(path) || winpath::Clean(path) != path) {
      return Error("absolute normalized production enrollment path required");
    }
    PEXO_RETURN_IF_ERROR(rules.trustedPath(path, true));
  }
  return config;
}

Status PrepareLayout(const Config& config) { return PrepareLayout(config, *DefaultPathRules()); }

Status PrepareLayout(const Config& config, const PathRules& rules) {
  PEXO_RETURN_IF_ERROR(config.Validate());
  struct Dir {
    std::string path;
    uint32_t mode;
    bool private_dir;
  };
  // Parents come before children. When a step fails, the directories made so far stay behind.
  const Dir dirs[] = {
      {config.stateRoot, 0700, true},
      {StateDataDir(config), 0700, true},
      {StateCacheDir(config), 0700, true},
      {StateBackupsDir(config), 0700, true},
      {config.releaseRoot, 0755, false},
  };
  for (const Dir& d : dirs) {
    PEXO_RETURN_IF_ERROR(mkdirAllExact(d.path, d.mode));
    PEXO_RETURN_IF_ERROR(rules.trustedPath(d.path, config.production()));
    // In production the trustedPath check has to hold as the directory stands; only development
    // sets the protection itself.
    if (!config.production() && d.private_dir) PEXO_RETURN_IF_ERROR(rules.protectPrivateDirectory(d.path));
  }
  return Status();
}

Status CheckPrivateSettings(std::string_view path, const Config& config) {
  return CheckPrivateSettings(path, config, *DefaultPathRules());
}

Status CheckPrivateSettings(std::string_view path, const Config& config, const PathRules& rules) {
  // Development accepts a relative path but, unlike LoadConfig, still has it judged by the rules.
  if (config.production() && (!winpath::IsAbs(path) || winpath::Clean(path) != path)) {
    return Error("absolute normalized production private settings path required");
  }
  return rules.trustedPath(path, config.production());
}

}  // namespace pexo::manager::config
