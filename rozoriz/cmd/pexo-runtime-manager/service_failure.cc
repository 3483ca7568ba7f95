#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"

#include <algorithm>

#include "core/base/utc_time.h"
#include "core/platform/atomic_write.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/config.h"
#include "rozoriz/manager/fileio.h"
#include "rozoriz/manager/trusted_path.h"

namespace pexo::cli {
namespace {

constexpr size_t kMinimumSecretBytes = 8;
constexpr uint64_t kPrivateSettingsLimit = 65536;
constexpr std::string_view kRedacted = "[redacted]";

bool IsServiceName(std::string_view name) {
  return name == kManagerServiceName || name == kBackendServiceName || name == kRecoveryServiceName;
}

// Every secret value of the private settings beside the record; none when
// they cannot be read or decoded.
std::vector<std::string> PrivateSecrets(const std::string& dir) {
  auto bytes = manager::readBoundedFile(dir + "\\private.json", kPrivateSettingsLimit);
  if (!bytes.ok()) return {};
  manager::PrivateSettings settings;
  if (!json::strictJSON(*bytes, settings).ok()) return {};
  std::vector<std::string> secrets;
  for (const auto& [name, value] : settings.environment) secrets.push_back(value);
  secrets.push_back(settings.backupPassphrase);
  secrets.push_back(settings.mysqlAdminUrl);
  return secrets;
}

}  // namespace

std::string RedactServiceFailure(std::string text, std::vector<std::string> secrets) {
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < kMinimumSecretBytes) continue;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(text, from, at - from);
      out += kRedacted;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  if (text.size() > kServiceFailureMessageLimit) text.resize(kServiceFailureMessageLimit);
  return text;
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
  host.trustedPath = manager::checkTrustedPath;
  host.now = [] { return std::chrono::system_clock::now(); };
  return host;
}

void RecordWindowsServiceFailure(std::string_view service, const Status& failure) {
  RecordWindowsServiceFailure(service, failure, DefaultServiceFailureHost());
}

void RecordWindowsServiceFailure(std::string_view service, const Status& failure, const ServiceFailureHost& host) {
  if (failure.ok() || !IsServiceName(service)) return;
  auto system = host.isLocalSystem();
  if (!system.ok() || !*system) return;
  auto dir = host.configDirectory();
  if (!dir.ok() || !host.trustedPath(*dir, true).ok()) return;

  ServiceFailureRecord record;
  record.errorType = std::string(kServiceFailureErrorType);
  record.message = RedactServiceFailure(failure.text(), PrivateSecrets(*dir));
  record.service = std::string(service);
  record.timestamp = Rfc3339Utc(host.now());
  (void)win::AtomicJSON(*dir + "\\service-failure.json", record);
}

}  // namespace pexo::cli
