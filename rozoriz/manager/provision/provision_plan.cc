/*
 * Turns two known folders, a version, an executable digest and a request into the paths,
 * enrollment and private settings of an installation, and into the receipt that later identifies
 * it. The request is checked before the other inputs, and no path is built until all of them pass.
 * The plan feeds the receipt, which carries digests of both encoded configurations, and a stored
 * receipt is judged against a newly derived one. The same inputs must therefore lead to the same
 * texts, or an existing installation stops matching.
 */
#include "rozoriz/manager/provision/provision_plan.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/base/sha256.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/backend_environment.h"

namespace pexo::manager::provision {
namespace {

constexpr std::string_view kCompany = "Pexo Technology";

bool Digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "N.N.N", each part one or more decimal digits.
bool VersionShape(std::string_view version) {
  int parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = version.find('.', start);
    if (!Digits(version.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    start = dot + 1;
  }
}

bool LowerHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool KnownFolderShape(std::string_view folder) {
  // The canonical form must equal the input, so a trailing separator or a "." element is refused
  // rather than tidied. A volume root is its own parent, which is how "C:\" is caught. The
  // character set needs its explicit length because its first character is NUL.
  return winpath::IsAbs(folder) && winpath::Clean(folder) == folder && winpath::Dir(folder) != folder &&
         folder.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// An RFC 3339 time (up to nine fractional digits) as a clock time; none when
// it does not parse or lies beyond the clock's range.
std::optional<std::chrono::system_clock::time_point> ClockTime(std::string_view text) {
  using Clock = std::chrono::system_clock;
  const std::optional<managerwire::Timestamp> t = managerwire::ParseRfc3339(text);
  // One second is kept back at each end, so that adding the fraction, which is below one second,
  // cannot push the sum past the clock's range. The bound must be tested before the cast below,
  // where a far-off year would overflow.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (!t || t->unixSeconds < -kLimit || t->unixSeconds > kLimit) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t->unixSeconds) +
                                                                       std::chrono::nanoseconds(t->nanos)));
}

// The report is valid for `setup` at the time it was recorded.
bool ReportValidAt(const remoteweb::Report& report, const remoteweb::Setup& setup, std::string_view configuredAt) {
  const std::optional<std::chrono::system_clock::time_point> at = ClockTime(configuredAt);
  return at && remoteweb::ValidateReportAt(report, setup, *at).ok();
}

}  // namespace

std::string WindowsProductLayout::companyData() const { return winpath::Dir(managerData); }

WindowsProductLayout windowsProductLayout(std::string_view programFiles, std::string_view programData) {
  // The order follows the declaration of the four fields; all are strings, so a swap would still
  // compile and mix up the directories.
  return {
      winpath::Join({std::string(programFiles), std::string(kCompany), "Pexo Rozoriz Manager"}),
      winpath::Join({std::string(programData), std::string(kCompany), "Pexo Rozoriz Manager"}),
      winpath::Join({std::string(programFiles), std::string(kCompany), "Pexo Rozoriz"}),
      winpath::Join({std::string(programData), std::string(kCompany), "Pexo Rozoriz"}),
  };
}

std::string WindowsProvisionPlan::managerReleaseDirectory() const { return winpath::Dir(managerExecutable); }
std::string WindowsProvisionPlan::configDirectory() const { return winpath::Dir(enrollmentPath); }

Result<WindowsProvisionPlan> WindowsProvisionFiles(std::string_view programFiles, std::string_view programData,
                                                   std::string_view version, std::string_view executableSha256,
                                                   const WindowsProvisionRequest& request) {
  PEXO_RETURN_IF_ERROR(request.Validate());
  if (!VersionShape(version) || !LowerHex64(executableSha256)) return Error(std::string(kProvisionVersion));
  if (!KnownFolderShape(programFiles) || !KnownFolderShape(programData)) {
    return Error(std::string(kProvisionKnownFolders));
  }

  WindowsProvisionPlan plan;
  plan.layout = windowsProductLayout(programFiles, programData);
  const WindowsProductLayout& l = plan.layout;
  // Version 1.4.2 with a digest starting 0123456789abcdef gives "1.4.2-0123456789abcdef", so two
  // builds of one version whose digests differ in those digits get separate directories.
  const std::string release = std::string(version) + "-" + std::string(executableSha256.substr(0, 16));
  plan.managerExecutable = winpath::Join({l.managerInstall, "releases", release, std::string(kManagerExecutableName)});
  const std::string config = winpath::Join(l.managerData, "config");
  plan.enrollmentPath = winpath::Join(config, "enrollment.json");
  plan.privateSettingsPath = winpath::Join(config, "private.json");
  plan.receiptPath = winpath::Join(config, "provision.json");

  config::Config& e = plan.enrollment;
  e.formatVersion = 1;
  e.mode = std::string(config::kModeProduction);
  e.projectId = request.projectId;
  e.profileId = request.profileId;
  e.stateRoot = winpath::Join(l.managerData, "state");
  e.releaseRoot = winpath::Join(l.rozorizInstall, "releases");
  e.rozorizDataRoot = winpath::Join(l.rozorizData, "project");
  e.inbox = winpath::Join(l.managerData, "inbox");
  e.platform = std::string(config::kExecutablePlatform);
  e.trustedKeys = request.trustedKeys;
  e.backendProtocols = request.backendProtocols;
  e.nativeProtocols = request.nativeProtocols;
  e.backupDays = 7;
  e.hostControl = request.hostControl;

  config::PrivateSettings& p = plan.privateSettings;
  p.port = request.port;
  p.environment["PEXO_GO_AUTH_SECRET"] = request.authSecret;
  // One database is named here: the MySQL URL, or an SQLite file below the project data root set
  // above. The administrator URL stays outside the environment map.
  if (request.mysql) {
    p.environment["PEXO_GO_DATABASE_URL"] = request.mysql->rozorizUrl;
    p.mysqlAdminUrl = request.mysql->adminUrl;
  } else {
    p.environment["PEXO_GO_SQLITE_FILE"] = winpath::Join({e.rozorizDataRoot, "data", "archive.sqlite"});
  }
  p.backupPassphrase = request.backupPassphrase;
  p.windowsRendererSid = request.rendererSid;
  // Runs after the enrollment is filled in, because it receives that enrollment along with the
  // environment; a failure abandons the whole plan.
  PEXO_RETURN_IF_ERROR(config::bindHostControlEnvironment(p.environment, e));

  plan.remoteWeb = request.remoteWeb;
  return plan;
}

std::vector<std::string> windowsHostProvisionPaths(const config::Config& enrollment) {
  if (!enrollment.hostControl) return {};
  return config::hostControlDirectories(enrollment);
}

bool windowsHostQueuePath(std::string_view path, const config::Config& enrollment) {
  // The queues are the last three directories.
  const std::vector<std::string> paths = windowsHostProvisionPaths(enrollment);
  // The size test keeps `end() - 3` within the list, which is empty without host control.
  return paths.size() >= 3 && std::find(paths.end() - 3, paths.end(), path) != paths.end();
}

Result<WindowsProvisionReceipt> newWindowsProvisionReceipt(std::string_view version, std::string_view executableSha256,
                                                           const WindowsProvisionRequest& request,
                                                           const WindowsProvisionPlan& plan) {
  // Encoded as the files are, so the digests depend on layout and member order as well as values;
  // a change to the encoding would make receipts already stored fail to match.
  PEXO_ASSIGN_OR_RETURN(std::string enrollment, json::EncodeFile(plan.enrollment));
  PEXO_ASSIGN_OR_RETURN(std::string privateSettings, json::EncodeFile(plan.privateSettings));
  WindowsProvisionReceipt r;
  r.formatVersion = 1;
  r.projectId = request.projectId;
  r.profileId = request.profileId;
  r.phase = std::string(kProvisionPreparing);
  r.managerVersion = std::string(version);
  r.binarySha256 = std::string(executableSha256);
  r.requestSha256 = windowsProvisionRequestDigest(request);
  r.enrollmentSha256 = Sha256Hex(enrollment);
  r.privateSettingsSha256 = Sha256Hex(privateSettings);
  r.engineering = true;
  r.remoteWebSetup = request.remoteWeb;
  r.initialOwnerVersion = 1;
  return r;
}

bool matches(const WindowsProvisionReceipt& stored, const WindowsProvisionReceipt& expected) {
  // Owner version and phase may move on from the expected receipt, which is made with version 1
  // and "preparing", so they are held to known values here and left out of the comparison at the
  // end.
  if (stored.initialOwnerVersion != 0 && stored.initialOwnerVersion != 1) return false;
  if (stored.phase != kProvisionPreparing && stored.phase != kProvisionPrepared && stored.phase != kProvisionComplete) {
    return false;
  }
  const bool reported = stored.remoteWeb.has_value();
  // With a setup expected, a report may be missing only before "complete", and then its time must
  // be empty as well. With none expected, neither may be present.
  if (expected.remoteWebSetup) {
    if (reported) {
      if (!ReportValidAt(*stored.remoteWeb, *expected.remoteWebSetup, stored.remoteWebConfiguredAt)) return false;
    } else if (stored.phase == kProvisionComplete || !stored.remoteWebConfiguredAt.empty()) {
      return false;
    }
  } else if (reported || !stored.remoteWebConfiguredAt.empty()) {
    return false;
  }
  return stored.formatVersion == expected.formatVersion && stored.projectId == expected.projectId &&
         stored.profileId == expected.profileId && stored.managerVersion == expected.managerVersion &&
         stored.binarySha256 == expected.binarySha256 && stored.requestSha256 == expected.requestSha256 &&
         stored.enrollmentSha256 == expected.enrollmentSha256 &&
         stored.privateSettingsSha256 == expected.privateSettingsSha256 &&
         stored.engineering == expected.engineering && stored.remoteWebSetup == expected.remoteWebSetup;
}

}  // namespace pexo::manager::provision
