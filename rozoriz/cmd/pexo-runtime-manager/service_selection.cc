/*
 * Rewrites an existing service's configuration by a chain of service control manager calls, and
 * judges a recorded pair of enrollments against the current one. The rewrite ends at the first
 * refused call, and what earlier calls changed stays changed. The judgement runs from form to
 * content: decode, parse, platform and validity, then equality, so the error returned tells how
 * far a change got.
 */
#include "rozoriz/cmd/pexo-runtime-manager/service_selection.h"

#include "core/base/base64.h"

namespace pexo::cli {
namespace {

// Leaves the dependencies unset, so that the caller chooses between clearing them, listing them
// and saying nothing about them.
win::ChangeServiceConfigArgs MainConfig(const WantedServiceConfig& wanted) {
  win::ChangeServiceConfigArgs a;
  a.service_type = wanted.serviceType;
  a.start_type = wanted.startType;
  a.error_control = wanted.errorControl;
  a.binary_path_name = wanted.imagePath;
  a.service_start_name = wanted.account;
  a.password = wanted.password;
  a.display_name = wanted.displayName;
  return a;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Field-by-field equality through the one canonical encoding.
bool SameConfig(const manager::config::Config& a, const manager::config::Config& b) {
  // An enrollment that cannot be encoded equals nothing, not even itself, so a failure here ends
  // in a refusal.
  Result<std::string> ta = json::EncodeCompact(a);
  Result<std::string> tb = json::EncodeCompact(b);
  return ta.ok() && tb.ok() && *ta == *tb;
}

}  // namespace

Status updateWindowsServiceSelection(const win::Service& service, const WantedServiceConfig& wanted) {
  // The standard update keeps the dependencies when the list is empty; clear
  // them first so that the result holds exactly the wanted ones.
  if (wanted.dependencies.empty()) {
    win::ChangeServiceConfigArgs clear = MainConfig(wanted);
    clear.dependencies = win::ClearDependencies();
    PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(service, clear));
  }
  win::ChangeServiceConfigArgs full = MainConfig(wanted);
  if (!wanted.dependencies.empty()) full.dependencies = wanted.dependencies;
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(service, full));
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig2(service, win::SERVICE_SID_INFO{wanted.sidType}));
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig2(service, win::SERVICE_DELAYED_AUTO_START_INFO{wanted.delayedAutoStart}));
  return win::ChangeServiceConfig2(service, win::SERVICE_DESCRIPTION{wanted.description});
}

Result<std::pair<manager::config::Config, manager::config::Config>> HostControlServiceChange::configs(
    const HostControlServiceChange* change, const manager::config::Config& current) {
  const Status bounded = Error(std::string(kHostEnrollmentBounded));
  if (change == nullptr || !IsLowerHex64(change->privateSha256)) return bounded;
  Result<std::string> before = Base64Decode(change->before);
  Result<std::string> after = Base64Decode(change->after);
  // The limit counts decoded bytes and is inclusive: 65536 pass, 65537 do not.
  if (!before.ok() || !after.ok() || before->empty() || after->empty() || before->size() > kHostEnrollmentLimit ||
      after->size() > kHostEnrollmentLimit) {
    return bounded;
  }
  manager::config::Config b, a;
  if (!json::strictJSON(*before, b).ok() || !json::strictJSON(*after, a).ok()) return bounded;

  if (b.hostControl || !a.hostControl || b.platform.rfind("linux-", 0) != 0 || !b.Validate().ok() ||
      !a.Validate().ok()) {
    return Error(std::string(kHostEnrollmentLinuxOnly));
  }
  // The recorded after must be the before with nothing but host control switched on. Clearing the
  // flag in the current enrollment lets either side match: with the change already applied, true
  // becomes false and equals the before; not yet applied, it is unchanged.
  manager::config::Config switched = b;
  switched.hostControl = true;
  manager::config::Config off = current;
  off.hostControl = false;
  if (!SameConfig(a, switched) || !SameConfig(off, b)) return Error(std::string(kHostEnrollmentChanged));
  return std::pair<manager::config::Config, manager::config::Config>{std::move(b), std::move(a)};
}

}  // namespace pexo::cli
