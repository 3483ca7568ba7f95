/*
 * Turns a failed status of one of three known services into a small JSON record on disk, with
 * known secrets taken out of its text. Under LocalSystem the record goes to the manager's config
 * directory, and the secrets come from the private settings there plus the enrollment registered
 * earlier in the process. Under another account only the backend service is recorded, at the path
 * and with the secrets its scope supplies. When the LocalSystem path cannot gather its secrets,
 * the failure text is dropped and at most an error code is kept. Recording is best effort: callers
 * get no result, and a failed check simply ends it.
 */
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/base/redact.h"
#include "core/base/utc_time.h"
#include "core/platform/atomic_write.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/process/owner_record.h"

namespace pexo::cli {
namespace {

constexpr uint64_t kPrivateSettingsLimit = 65536;

bool IsServiceName(std::string_view name) {
  return name == kManagerServiceName || name == kBackendServiceName || name == kRecoveryServiceName;
}

// Every secret value of the private settings beside the record; an error
// when they cannot be read or decoded.
Result<std::vector<std::string>> PrivateSecrets(const std::string& dir) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        manager::config::readBoundedFile(dir + "\\private.json", kPrivateSettingsLimit));
  manager::config::PrivateSettings settings;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, settings));
  std::vector<std::string> secrets;
  // Each value is taken whatever its name, so an ordinary setting counts as a secret too.
  for (const auto& [name, value] : settings.environment) secrets.push_back(value);
  secrets.push_back(settings.backupPassphrase);
  secrets.push_back(settings.mysqlAdminUrl);
  return secrets;
}

// A function-local static is built on first use and in a thread-safe way, so registration does not
// depend on static initialization order.
std::mutex& EnrollmentMutex() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to shared state, so hold EnrollmentMutex for as long as the reference is
// used.
std::optional<manager::config::Config>& RegisteredEnrollment() {
  static std::optional<manager::config::Config> config;
  return config;
}

// With no enrollment registered the result is an empty list, not an error, so the caller still
// redacts with the private settings alone. A read error is returned instead of a partial list,
// which makes the caller withhold the text.
Result<std::vector<std::string>> RegisteredBackendSecrets() {
  std::optional<manager::config::Config> config;
  {
    // The config is copied under the lock so that the file reads below run without holding it.
    std::lock_guard<std::mutex> lock(EnrollmentMutex());
    config = RegisteredEnrollment();
  }
  std::vector<std::string> secrets;
  if (!config) return secrets;
  using Environment = std::map<std::string, std::string>;
  PEXO_ASSIGN_OR_RETURN(std::optional<Environment> environment, manager::config::readStrictRecordFile<Environment>(
                                                                    manager::config::BackendEnvironmentPath(*config),
                                                                    manager::config::kBackendEnvironmentLimit));
  if (environment) {
    for (const auto& [name, value] : *environment) secrets.push_back(value);
  }
  // Only the secret is wanted: a record failing its other rules still has one.
  PEXO_ASSIGN_OR_RETURN(std::optional<manager::process::ProcessRecord> owner,
                        manager::config::readStrictRecordFile<manager::process::ProcessRecord>(
                            manager::process::ProcessRecordPath(*config), manager::process::kOwnerRecordLimit));
  if (owner) secrets.push_back(owner->secret);
  return secrets;
}

// Cuts `text` to at most `limit` bytes, never inside a UTF-8 sequence.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // The text is longer than the limit here, so text[end] is a valid index: the first byte to be
  // dropped.
  size_t end = limit;
  // Step back over continuation bytes to the lead byte of the cut sequence.
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  // With a limit of 4 and "abc" followed by the three-byte euro sign, text[4] is a continuation
  // byte, lead steps back to 3 and the result is "abc". If text[end] starts a character, lead
  // stays equal to end and the full limit is kept.
  if (lead < end || (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = lead;
  text.resize(end);
}

}  // namespace

std::string RedactServiceFailure(std::string text, std::vector<std::string> secrets) {
  // Redaction must come before the cut: a secret straddling the limit would otherwise be left as a
  // fragment that no longer matches the whole value.
  text = RedactSecrets(std::move(text), std::move(secrets));
  CutUtf8(text, kServiceFailureMessageLimit);
  return text;
}

// Nothing from the failure's text is used here, because the secrets it might hold are unknown.
std::string WithheldServiceFailure(const Status& failure) {
  const OperationErrorNode* op = FindOperationError(failure);
  if (op == nullptr) return std::string(kServiceFailureWithheld);
  std::string code = op->code();
  // A code is a plain word; anything else is not kept either.
  const bool word = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  // A code such as "not_found" is kept in front of the fixed text, while "Not found" fails on its
  // capital and its space and leaves the fixed text alone.
  return word ? code + ": " + std::string(kServiceFailureWithheld) : std::string(kServiceFailureWithheld);
}

// Call this before a failure can be recorded, since only then are the backend's secrets included
// in the redaction. A later call replaces the earlier config.
void RegisterServiceFailureEnrollment(const manager::config::Config& config) {
  std::lock_guard<std::mutex> lock(EnrollmentMutex());
  RegisteredEnrollment() = config;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) { return FormatUtcTime(t); }

ServiceFailureHost DefaultServiceFailureHost() {
  ServiceFailureHost host;
  host.isLocalSystem = []() -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetEffectiveToken());
    return token.IsLocalSystem();
  };
  host.configDirectory = []() -> Result<std::string> {
    PEXO_ASSIGN_OR_RETURN(std::string data, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
    return data + "\\Pexo Technology\\Pexo Rozoriz Manager\\config";
  };
  host.trustedPath = manager::access::checkTrustedPath;
  host.now = [] { return std::chrono::system_clock::now(); };
  host.backendSecrets = RegisteredBackendSecrets;
  // An error from the account check becomes false, so it reads as "not the backend account".
  host.isBackendAccount = []() -> Result<bool> { return manager::process::requireBackendServiceAccount().ok(); };
  host.backendScope = manager::process::CurrentBackendFailureScope;
  return host;
}

// The backend host under its own account: the record goes to the private
// logs directory of its data root, with the launch's secrets taken out.
static void RecordBackendServiceFailure(const Status& failure, const ServiceFailureHost& host) {
  // These two callbacks may be left unset, which turns backend recording off.
  if (!host.isBackendAccount || !host.backendScope) return;
  auto backend = host.isBackendAccount();
  if (!backend.ok() || !*backend) return;
  std::optional<manager::process::BackendFailureScope> scope = host.backendScope();
  if (!scope) return;
  ServiceFailureRecord record;
  record.errorType = std::string(kServiceFailureErrorType);
  record.message = RedactServiceFailure(failure.text(), scope->secrets);
  record.service = std::string(kBackendServiceName);
  record.timestamp = Rfc3339Utc(host.now());
  (void)manager::config::atomicJSON(scope->recordPath, record, 0600);
}

void RecordWindowsServiceFailure(std::string_view service, const Status& failure) {
  RecordWindowsServiceFailure(service, failure, DefaultServiceFailureHost());
}

// The isLocalSystem, configDirectory, trustedPath and now callbacks are called without a test and
// must be set, while backendSecrets may be empty.
void RecordWindowsServiceFailure(std::string_view service, const Status& failure, const ServiceFailureHost& host) {
  if (failure.ok() || !IsServiceName(service)) return;
  auto system = host.isLocalSystem();
  if (!system.ok()) return;
  if (!*system) {
    if (service == kBackendServiceName) RecordBackendServiceFailure(failure, host);
    return;
  }
  auto dir = host.configDirectory();
  // The directory is checked before private.json is read from it or the record is written to it.
  if (!dir.ok() || !host.trustedPath(*dir, true).ok()) return;

  ServiceFailureRecord record;
  record.errorType = std::string(kServiceFailureErrorType);
  Result<std::vector<std::string>> secrets = PrivateSecrets(*dir);
  if (secrets.ok() && host.backendSecrets) {
    Result<std::vector<std::string>> backend = host.backendSecrets();
    if (backend.ok()) {
      secrets->insert(secrets->end(), backend->begin(), backend->end());
    } else {
      // Replacing the list with the error discards the private secrets already read, so an
      // incomplete list is never used for redaction and the message below is withheld.
      secrets = backend.status();
    }
  }
  record.message =
      secrets.ok() ? RedactServiceFailure(failure.text(), *secrets) : WithheldServiceFailure(failure);
  record.service = std::string(service);
  record.timestamp = Rfc3339Utc(host.now());
  (void)win::AtomicJSON(*dir + "\\service-failure.json", record);
}

}  // namespace pexo::cli
