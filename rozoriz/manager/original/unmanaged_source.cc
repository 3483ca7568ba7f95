/*
 * Decides whether a record of an unmanaged Compose deployment is complete and well formed, and
 * whether it describes a given owner. Validation goes from identity through the root path and the
 * containers to the deployment files and transient directories, and stops at the first failure
 * with a text for that group. Matching validates first and then compares identity and container
 * pins, so an invalid record matches nothing. Both work on the record's text alone and do not
 * touch the file system or Docker.
 */
#include "rozoriz/manager/original/unmanaged_source.h"

#include <array>
#include <set>

#include "core/managerwire/forms.h"

namespace pexo::manager::original {
namespace {

constexpr std::array<std::string_view, 6> kServices = {"web",   "api",        "gateway",
                                                       "mysql", "camera-app", "camera-mediamtx"};
constexpr std::array<std::string_view, 10> kProtectedRoots = {
    "/proc", "/sys", "/dev", "/run", "/etc", "/usr", "/var/lib/docker", "/var/lib/pexo-runtime-manager",
    "/var/lib/pexo-rozoriz/project", "/opt/pexo-rozoriz/releases"};
// Kept in ascending order; validate() relies on these being the only names and accepts them only
// in sorted order.
constexpr std::array<std::string_view, 2> kTransient = {"rozoriz/network-control", "rozoriz/system-actions"};

bool hasBadChar(std::string_view s) {
  return s.find('\\') != std::string_view::npos || managerwire::HasNulOrLineEnd(s);
}

// The first character must be a letter or digit, and the separators are allowed only after it:
// "repo/web:1" passes and ":1" does not. This checks the characters, not the full grammar of a
// reference.
bool imageReference(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || std::string_view("._:/@-").find(c) == std::string_view::npos)) return false;
  }
  return true;
}

bool isService(std::string_view name) {
  for (std::string_view s : kServices) {
    if (s == name) return true;
  }
  return false;
}

// Strictly below, and only at a segment boundary: "/etc/app" is below "/etc", while "/etc-old" and
// "/etc" itself are not.
bool below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// Drops at most one leading "/" and then tests each segment. "//a" leaves "/a", whose first
// segment is empty, and "a/" ends in an empty segment, so both are refused. "/" and the empty
// string fail because nothing is left.
bool cleanSlashPath(std::string_view p) {
  std::string_view rest = p.starts_with('/') ? p.substr(1) : p;
  if (rest.empty()) return false;
  size_t i = 0;
  for (;;) {
    const size_t j = rest.find('/', i);
    const std::string_view seg = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

Status UnmanagedComposeSource::validate() const {
  using managerwire::Identifier;
  if (formatVersion != 1 || kind != kUnmanagedKind || !Identifier(projectId) || !Identifier(profileId) ||
      !Identifier(buildId) || !Identifier(composeProject) || protocolVersion.empty() || protocolVersion.size() > 32 ||
      managerwire::HasNulOrLineEnd(protocolVersion)) {
    return Error("explicit unmanaged Compose identity/build/protocol required");
  }
  if (!rozorizRoot.starts_with('/') || rozorizRoot == "/" || !cleanSlashPath(rozorizRoot) || hasBadChar(rozorizRoot)) {
    return Error("canonical reviewed unmanaged Compose root required");
  }
  // Overlap is tested in both directions: "/etc/app" lies inside a protected root, and "/var" is
  // refused because it contains "/var/lib/docker".
  for (std::string_view root : kProtectedRoots) {
    if (rozorizRoot == root || below(rozorizRoot, root) || below(root, rozorizRoot)) {
      return Error("unmanaged Compose root overlaps protected or volatile system state");
    }
  }
  // Four containers are the core alone, six the core with both camera services. The equal sizes
  // matter below: since each container name is also looked up in imageReferences, the two maps
  // must have the same keys.
  if ((containers.size() != 4 && containers.size() != 6) || imageReferences.size() != containers.size()) {
    return Error("complete unmanaged core and optional camera pair required");
  }
  std::set<std::string> ids;
  // The 7 skips "sha256:", leaving the bare digest. Inserting into `ids` fails for a repeated id,
  // so two services cannot share one container.
  for (const auto& [name, pin] : containers) {
    auto ref = imageReferences.find(name);
    if (!isService(name) || !managerwire::Digest(pin.id) || !pin.image.starts_with("sha256:") ||
        !managerwire::Digest(std::string_view(pin.image).substr(7)) || !ids.insert(pin.id).second ||
        ref == imageReferences.end() || !imageReference(ref->second)) {
      return Error("exact unmanaged container/image/reference inventory required");
    }
  }
  // The loop above admits only known names, so four entries that include the core are exactly the
  // core, and six entries are all the known services.
  for (std::string_view core : {"web", "api", "gateway", "mysql"}) {
    if (!containers.contains(std::string(core))) return Error("unmanaged core service is missing");
  }
  // The end() test must precede env->second. Both ".env" and "compose.yaml" are required, so a map
  // of two files holds just these.
  auto env = deploymentFiles.find(".env");
  if (deploymentFiles.size() < 2 || deploymentFiles.size() > 128 || env == deploymentFiles.end() ||
      env->second.empty() || !deploymentFiles.contains("compose.yaml")) {
    return Error("reviewed unmanaged deployment files and complete camera pair required");
  }
  // Any other file has to lie under "releases/". The prefix alone is not enough: cleanSlashPath
  // refuses "releases/../x" and a bare "releases/".
  for (const auto& [name, hash] : deploymentFiles) {
    const bool known = name == ".env" || name == "compose.yaml" || name.starts_with("releases/");
    if (!known || name.starts_with('/') || !cleanSlashPath(name) || hasBadChar(name) || !managerwire::Digest(hash)) {
      return Error("exact unmanaged deployment leaf/hash required");
    }
  }
  if (transientDirectories.size() > 2) return Error("bounded known unmanaged transient directories required");
  // Starts empty, which sorts before any allowed name. Because each name must be greater than the
  // previous one, this refuses a duplicate as well as the reversed order.
  std::string previous;
  for (const std::string& d : transientDirectories) {
    if ((d != kTransient[0] && d != kTransient[1]) || d <= previous) {
      return Error("exact sorted unmanaged transient directories required");
    }
    previous = d;
  }
  return Status();
}

bool UnmanagedComposeSource::matches(std::string_view project, std::string_view profile, std::string_view build,
                                     std::string_view protocol, std::string_view compose,
                                     const std::map<std::string, LegacyPin>& pins) const {
  // Equal sizes, together with finding each container in `pins` below, mean the two sets of
  // services are the same. Without the size test an extra pin would go unnoticed.
  if (!validate().ok() || projectId != project || profileId != profile || buildId != build ||
      protocolVersion != protocol || composeProject != compose || containers.size() != pins.size()) {
    return false;
  }
  for (const auto& [name, pin] : containers) {
    auto it = pins.find(name);
    if (it == pins.end() || it->second.id != pin.id || it->second.image != pin.image) return false;
  }
  return true;
}

}  // namespace pexo::manager::original
