/*
 * Produces the environment the backend runs with and resolves the account it runs as. Loading
 * picks one source, the private settings or the file, validates that map as a whole, then binds
 * the host-control keys to the enrollment. Any failed step returns an error instead of a partial
 * environment. The functions share no mutable state.
 */
#include "rozoriz/manager/config/backend_environment.h"

#include <array>
#include <set>
#include <utility>

#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "core/webframes/origins.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::config {
namespace {

constexpr size_t kMaxSettingBytes = 8192;

// The set is built on the first call and then reused. A new setting must be added here, or
// validation refuses every environment that contains it.
const std::set<std::string, std::less<>>& allowedKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "PEXO_GO_AUTH_SECRET",       "PEXO_GO_SQLITE_FILE",         "PEXO_GO_DATABASE_URL",
      "PEXO_GO_ENABLE_HOST_CONTROL", "PEXO_GO_SYSTEM_ACTION_DIR", "PEXO_GO_NETWORK_CONTROL_DIR",
      std::string(kFrameOriginsKey)};
  return keys;
}

}  // namespace

std::string BackendEnvironmentPath(const Config& config) {
  return winpath::Join(StateDataDir(config), kBackendEnvironmentFile);
}

Status validateBackendEnvironment(const BackendEnvironment& environment) {
  for (const auto& [key, value] : environment) {
    // One bad entry refuses the whole map. A value of 8192 bytes passes and 8193 does not; a NUL
    // would end the value early in a process environment block.
    if (!allowedKeys().contains(key) || value.size() > kMaxSettingBytes ||
        value.find('\0') != std::string::npos) {
      return Error(std::string(kUnsupportedBackendSetting));
    }
  }
  // Present counts, even with an empty value.
  if (environment.contains("PEXO_GO_SQLITE_FILE") && environment.contains("PEXO_GO_DATABASE_URL")) {
    return Error(std::string(kOneDatabaseProvider));
  }
  // The provider is MySQL exactly when the URL holds a value; a key without
  // one would leave the backend and the Manager guessing.
  if (auto url = environment.find("PEXO_GO_DATABASE_URL"); url != environment.end() && url->second.empty()) {
    return Error(std::string(kEmptyDatabaseURL));
  }
  auto frames = environment.find(std::string(kFrameOriginsKey));
  // A missing key skips the parse, but a key present with an empty value is still parsed.
  if (frames != environment.end() && !webframes::Parse(frames->second).ok()) {
    return Error(std::string(kInvalidBackendFramePolicy));
  }
  return Status();
}

Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& privateEnvironment, const Config& config) {
  BackendEnvironment env = privateEnvironment;
  const std::string path = BackendEnvironmentPath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, readOptionalFile(path, kBackendEnvironmentLimit));
  if (bytes) {
    // The path check applies only in production and only when the file exists, and it comes before
    // the contents are parsed.
    if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
    // Parsing into a fresh map keeps the two sources from mixing: if the private settings hold
    // PEXO_GO_AUTH_SECRET and the file holds only PEXO_GO_SQLITE_FILE, the result has no secret.
    BackendEnvironment fromFile;
    PEXO_RETURN_IF_ERROR(json::strictJSON(*bytes, fromFile));
    env = std::move(fromFile);
  }
  PEXO_RETURN_IF_ERROR(validateBackendEnvironment(env));
  PEXO_RETURN_IF_ERROR(bindHostControlEnvironment(env, config));
  return env;
}

// Works key by key in the caller's map, so an error at the second key leaves the first already
// written. Callers should drop the map on failure, as loadBackendEnvironment does with its local
// copy.
Status bindHostControlEnvironment(BackendEnvironment& environment, const Config& config) {
  const std::string root = hostControlRoot(config);
  const std::array<std::pair<std::string_view, std::string>, 3> bound = {{
      {"PEXO_GO_ENABLE_HOST_CONTROL", "1"},
      {"PEXO_GO_SYSTEM_ACTION_DIR", winpath::Join({root, "system", "requests"})},
      {"PEXO_GO_NETWORK_CONTROL_DIR", winpath::Join(root, "network")},
  }};
  for (const auto& [key, value] : bound) {
    auto it = environment.find(std::string(key));
    // An empty value counts as unset: it is overwritten when host control is enrolled and left as
    // it is otherwise.
    const bool set = it != environment.end() && !it->second.empty();
    if (!config.hostControl) {
      if (set) return Error(std::string(kHostControlNotEnrolled));
      continue;
    }
    if (set && it->second != value) return Error(std::string(kHostControlPathsDiffer));
    environment[std::string(key)] = value;
  }
  return Status::Ok();
}

Result<win::Sid> backendServiceSID() {
  Result<win::AccountInfo> account = win::LookupAccountName(kBackendServiceAccount);
  if (!account.ok()) return Wrap(account.status(), std::string(kBackendAccountUnregistered));
  // A successful lookup is not enough: the SID's text must also parse back and must not be
  // "S-1-0". Either failure gives the same message that wraps a failed lookup.
  Result<win::Sid> again = win::Sid::Parse(account->sid.ToString());
  if (!again.ok() || account->sid.ToString() == "S-1-0") return Error(std::string(kBackendAccountUnregistered));
  return account->sid;
}

}  // namespace pexo::manager::config
