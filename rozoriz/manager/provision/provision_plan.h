// The installation plan: the fixed product layout on the PC and the files an
// installation derives from its request, the Manager's version and the
// digest of its executable; and the installation receipt that ties them
// together. Everything here only computes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/remoteweb/setup.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/provision/provision_request.h"

namespace pexo::manager::provision {

inline constexpr std::string_view kProvisionVersion = "exact Manager software version and SHA256 required";
inline constexpr std::string_view kProvisionKnownFolders = "canonical OS program/data known folders required";

inline constexpr std::string_view kProvisionPreparing = "preparing";
inline constexpr std::string_view kProvisionPrepared = "prepared";
inline constexpr std::string_view kProvisionComplete = "complete";

inline constexpr std::string_view kManagerExecutableName = "pexo-runtime-manager.exe";

// The four product directories below Program Files (x64) and ProgramData.
struct WindowsProductLayout {
  std::string managerInstall;  // <Program Files>\Pexo Technology\Pexo Rozoriz Manager
  std::string managerData;     // <ProgramData>\Pexo Technology\Pexo Rozoriz Manager
  std::string rozorizInstall;  // <Program Files>\Pexo Technology\Pexo Rozoriz
  std::string rozorizData;     // <ProgramData>\Pexo Technology\Pexo Rozoriz

  // The company directory holding the Manager's data directory.
  std::string companyData() const;
};
WindowsProductLayout windowsProductLayout(std::string_view programFiles, std::string_view programData);

// What an installation creates; in memory only.
struct WindowsProvisionPlan {
  WindowsProductLayout layout;
  // <Manager install>\releases\<version>-<16 hex>\pexo-runtime-manager.exe
  std::string managerExecutable;
  std::string enrollmentPath;       // <Manager data>\config\enrollment.json
  std::string privateSettingsPath;  // <Manager data>\config\private.json
  std::string receiptPath;          // <Manager data>\config\provision.json
  config::Config enrollment;
  config::PrivateSettings privateSettings;
  std::optional<remoteweb::Setup> remoteWeb;

  std::string managerReleaseDirectory() const;
  std::string configDirectory() const;
};

// Validates the request, the version ("N.N.N"), the digest (64 lower-case
// hex) and the two known folders, then derives the plan. Nothing is read or
// written.
Result<WindowsProvisionPlan> WindowsProvisionFiles(std::string_view programFiles, std::string_view programData,
                                                   std::string_view version, std::string_view executableSha256,
                                                   const WindowsProvisionRequest& request);

// With host control: the root, its system, network and private directories,
// then the three queues; empty without it.
std::vector<std::string> windowsHostProvisionPaths(const config::Config& enrollment);
// Whether `path` is exactly one of the three queue directories.
bool windowsHostQueuePath(std::string_view path, const config::Config& enrollment);

// The installation receipt, "provision.json".
struct WindowsProvisionReceipt {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string phase;
  std::string managerVersion;
  std::string binarySha256;
  std::string requestSha256;
  std::string enrollmentSha256;
  std::string privateSettingsSha256;
  bool engineering = false;
  std::optional<remoteweb::Setup> remoteWebSetup;  // omitted when absent
  std::optional<remoteweb::Report> remoteWeb;      // omitted when absent
  std::string remoteWebConfiguredAt;               // RFC 3339, omitted when empty
  int64_t initialOwnerVersion = 0;                 // omitted when 0

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &WindowsProvisionReceipt::formatVersion),
      json::Field("projectId", &WindowsProvisionReceipt::projectId),
      json::Field("profileId", &WindowsProvisionReceipt::profileId),
      json::Field("phase", &WindowsProvisionReceipt::phase),
      json::Field("managerVersion", &WindowsProvisionReceipt::managerVersion),
      json::Field("binarySha256", &WindowsProvisionReceipt::binarySha256),
      json::Field("requestSha256", &WindowsProvisionReceipt::requestSha256),
      json::Field("enrollmentSha256", &WindowsProvisionReceipt::enrollmentSha256),
      json::Field("privateSettingsSha256", &WindowsProvisionReceipt::privateSettingsSha256),
      json::Field("engineering", &WindowsProvisionReceipt::engineering),
      json::Field("remoteWebSetup", &WindowsProvisionReceipt::remoteWebSetup, json::kOmitEmpty),
      json::Field("remoteWeb", &WindowsProvisionReceipt::remoteWeb, json::kOmitEmpty),
      json::Field("remoteWebConfiguredAt", &WindowsProvisionReceipt::remoteWebConfiguredAt, json::kOmitEmpty),
      json::Field("initialOwnerVersion", &WindowsProvisionReceipt::initialOwnerVersion, json::kOmitEmpty));
};

// The receipt expected of this Manager, request and plan, in phase
// "preparing": the digests of the plan's enrollment and private settings as
// they are written.
Result<WindowsProvisionReceipt> newWindowsProvisionReceipt(std::string_view version, std::string_view executableSha256,
                                                           const WindowsProvisionRequest& request,
                                                           const WindowsProvisionPlan& plan);

// Whether a stored receipt belongs to the expected one: any known phase, an
// initial-owner version of 0 or 1, a remote Web state that fits the
// expected setup (a report valid for it at its recorded time, or none yet),
// and every other member equal.
bool matches(const WindowsProvisionReceipt& stored, const WindowsProvisionReceipt& expected);

}  // namespace pexo::manager::provision
