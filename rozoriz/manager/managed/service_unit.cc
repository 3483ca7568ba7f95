/*
 * Builds the text of a systemd unit and judges its inputs on the way. SystemdUnit validates the
 * enrollment and its platform, then hands over to RenderSystemdUnit, which repeats neither check.
 * The renderer sends each path through unitPath, and an optional socket directory through
 * nativeSocketPath first. The first failure is returned in place of the text, so a caller never
 * receives a partial unit.
 */
#include "rozoriz/manager/managed/service_unit.h"

#include <vector>

#include "core/platform/winpath.h"

namespace pexo::manager::managed {
namespace {

constexpr char kSeparator = '\\';
// A Linux socket address has room for 108 path bytes including the closing NUL, which leaves 107
// for the path itself.
constexpr size_t kSocketPathLimit = 107;

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it. A line break inside a path would end the unit line and start another
// directive.
bool HasLineOrNul(std::string_view p) { return p.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// A path that is not already in its cleaned form is refused, not repaired, so the unit names
// exactly what the caller passed in.
Result<std::string> unitPath(std::string_view path) {
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path || HasLineOrNul(path)) {
    return Error(std::string(kServicePathsRequired));
  }
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      // systemd expands specifiers that begin with a percent sign, so a literal one must be
      // doubled: 100% is written as 100%%.
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Status nativeSocketPath(std::string_view directory, const manager::config::Config& config) {
  // Dir returns its own argument only for a root such as C:\, which is refused. The length is
  // taken with the socket name joined on: the separator and "core.sock" add 10 bytes, so a
  // directory may have at most 97.
  if (!winpath::IsAbs(directory) || winpath::Clean(directory) != directory ||
      winpath::Dir(directory) == directory || HasLineOrNul(directory) ||
      winpath::Join(directory, "core.sock").size() > kSocketPathLimit) {
    return Error(std::string(kSocketDirectoryBounded));
  }
  for (const std::string* root : {&config.stateRoot, &config.releaseRoot, &config.rozorizDataRoot, &config.inbox}) {
    // Overlap is refused in both directions, since a parent of a protected root would expose it as
    // well. The separator added before the prefix test keeps a sibling such as "inboxes" from
    // counting as part of "inbox".
    if (directory == *root || StartsWith(directory, *root + kSeparator) ||
        StartsWith(*root, std::string(directory) + kSeparator)) {
      return Error(std::string(kSocketDirectoryShared));
    }
  }
  return Status();
}

Result<std::string> SystemdUnit(const manager::config::Config& config, const SystemdUnitInputs& in) {
  // Validation comes first, so a broken enrollment reports its own fault and not the Linux refusal
  // below.
  PEXO_RETURN_IF_ERROR(config.Validate());
  if (!config.production() || config.platform.rfind("linux-", 0) != 0) {
    return Error(std::string(kLinuxServiceRequired));
  }
  return RenderSystemdUnit(config, in);
}

Result<std::string> RenderSystemdUnit(const manager::config::Config& config, const SystemdUnitInputs& in) {
  PEXO_ASSIGN_OR_RETURN(std::string executable, unitPath(in.executable));
  PEXO_ASSIGN_OR_RETURN(std::string configPath, unitPath(in.configPath));
  PEXO_ASSIGN_OR_RETURN(std::string privatePath, unitPath(in.privatePath));
  std::vector<std::string> writable;
  // ProtectSystem=strict below makes the file system read-only for the service except for the
  // paths gathered here. The inbox is not added.
  for (const std::string* root : {&config.stateRoot, &config.releaseRoot, &config.rozorizDataRoot}) {
    PEXO_ASSIGN_OR_RETURN(std::string quoted, unitPath(*root));
    writable.push_back(std::move(quoted));
  }
  if (!in.nativeSocketDirectory.empty()) {
    PEXO_RETURN_IF_ERROR(nativeSocketPath(in.nativeSocketDirectory, config));
    PEXO_ASSIGN_OR_RETURN(std::string quoted, unitPath(in.nativeSocketDirectory));
    writable.push_back(std::move(quoted));
  }
  if (config.hostControl) {
    PEXO_ASSIGN_OR_RETURN(std::string quoted, unitPath(manager::config::hostControlRoot(config)));
    writable.push_back(std::move(quoted));
  }
  std::string dependencies, startPost;
  // The two pieces go to different sections, the dependency to [Unit] and the check to [Service].
  // Without a boot check both stay empty and the surrounding text is unchanged.
  if (!in.bootCheckExecutable.empty()) {
    PEXO_ASSIGN_OR_RETURN(std::string check, unitPath(in.bootCheckExecutable));
    dependencies =
        "Requires=pexo-runtime-manager-recovery.service\nAfter=pexo-runtime-manager-recovery.service\n";
    startPost = "ExecStartPost=" + check + " software-check-boot\nTimeoutStartSec=150s\n";
  }
  std::string text =
      "[Unit]\n"
      "Description=Pexo Rozoriz Manager\n"
      "After=systemd-tmpfiles-setup.service network-online.target\n"
      "Wants=network-online.target\n" +
      dependencies +
      "\n\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "Group=root\n"
      "ExecStart=" + executable + " serve --config " + configPath + " --private-settings " + privatePath + "\n" +
      startPost +
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "TimeoutStopSec=240s\n"
      "KillMode=mixed\n"
      "UMask=0077\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=true\n"
      "ProtectKernelTunables=true\n"
      "ProtectKernelModules=true\n"
      "ProtectControlGroups=true\n"
      "RestrictSUIDSGID=true\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "AmbientCapabilities=CAP_SETUID\n"
      "ReadWritePaths=";
  // Entries are separated by spaces; the quotes from unitPath keep a path that contains a space in
  // one piece.
  for (size_t i = 0; i < writable.size(); ++i) {
    if (i > 0) text += ' ';
    text += writable[i];
  }
  text += "\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace pexo::manager::managed
