// The offline transfer of a first Manager installation: one private folder
// with the signed executable, its release metadata and archive, the release
// key, a receipt, the licence notices and (Windows) the installation script.
// VerifyManagerTransfer proves the folder is exactly what the signed metadata
// and a selection describe; InspectInitialWindowsManager runs inside the
// installer executable and inspects its own folder.
//
// The key is read from the folder itself: whoever runs the inspection must
// compare the reported key fingerprint with a value pinned elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::updates {

inline constexpr uint64_t kTransferMetadataLimit = 32768;
inline constexpr uint64_t kLicensesLimit = 4194304;
inline constexpr uint64_t kInstallerScriptLimit = 262144;
inline constexpr uint64_t kInitialSelfTestLimit = 65536;
inline constexpr std::string_view kKeyFingerprintNotice =
    "the release key was read from the transfer folder itself; compare softwareKeyFingerprint with the "
    "fingerprint pinned for this installation before trusting this result";

bool managerTransferPlatform(std::string_view platform);
std::string managerTransferBinary(std::string_view platform);
std::vector<std::string> ManagerTransferFiles(std::string_view platform);

struct ManagerTransferSelection {
  std::string platform, version, keyFingerprint, archiveSha256, binarySha256;
};

// transfer.json, compared byte for byte with its compact form.
struct PreparedManagerTransfer {
  int64_t formatVersion = 0;
  std::string platform, version, keyFingerprint, archiveSha256, binarySha256;
  int64_t archiveBytes = 0, binaryBytes = 0;
  std::string archiveFile, binaryFile;
  bool localExecution = false;
  std::string selfTest, authenticode;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &PreparedManagerTransfer::formatVersion),
      json::Field("platform", &PreparedManagerTransfer::platform),
      json::Field("version", &PreparedManagerTransfer::version),
      json::Field("keyFingerprint", &PreparedManagerTransfer::keyFingerprint),
      json::Field("archiveSha256", &PreparedManagerTransfer::archiveSha256),
      json::Field("binarySha256", &PreparedManagerTransfer::binarySha256),
      json::Field("archiveBytes", &PreparedManagerTransfer::archiveBytes),
      json::Field("binaryBytes", &PreparedManagerTransfer::binaryBytes),
      json::Field("archiveFile", &PreparedManagerTransfer::archiveFile),
      json::Field("binaryFile", &PreparedManagerTransfer::binaryFile),
      json::Field("localExecution", &PreparedManagerTransfer::localExecution),
      json::Field("selfTest", &PreparedManagerTransfer::selfTest),
      json::Field("authenticode", &PreparedManagerTransfer::authenticode, json::kOmitEmpty));
};

struct InitialWindowsInspection {
  std::string application, version, platform, sha256, installerSha256, archiveSha256, softwareKeyFingerprint;
  bool authenticode = false, servicesStarted = false, plcContacted = false;
  bool remoteWebSupported = false, hostControlSupported = false;
  // The key came from the folder itself: says that the fingerprint must be
  // compared with a pinned one.
  std::string keyFingerprintNotice;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("application", &InitialWindowsInspection::application),
      json::Field("version", &InitialWindowsInspection::version),
      json::Field("platform", &InitialWindowsInspection::platform),
      json::Field("sha256", &InitialWindowsInspection::sha256),
      json::Field("installerSha256", &InitialWindowsInspection::installerSha256),
      json::Field("archiveSha256", &InitialWindowsInspection::archiveSha256),
      json::Field("softwareKeyFingerprint", &InitialWindowsInspection::softwareKeyFingerprint),
      json::Field("authenticode", &InitialWindowsInspection::authenticode),
      json::Field("servicesStarted", &InitialWindowsInspection::servicesStarted),
      json::Field("plcContacted", &InitialWindowsInspection::plcContacted),
      json::Field("remoteWebSupported", &InitialWindowsInspection::remoteWebSupported, json::kOmitEmpty),
      json::Field("hostControlSupported", &InitialWindowsInspection::hostControlSupported, json::kOmitEmpty),
      json::Field("keyFingerprintNotice", &InitialWindowsInspection::keyFingerprintNotice));
};

// The receipt a verified release and selection call for.
PreparedManagerTransfer transferReceipt(const Release& release, const ManagerTransferSelection& selection);

// A named file of the folder: regular, not a link, private to the current
// account and SYSTEM, the same file as the one queried.
Result<win::File> transferFile(std::string_view dir, std::string_view name);
// A metadata file of the folder read whole, at most `bound` bytes.
Result<std::string> readTransferFile(std::string_view dir, std::string_view name, uint64_t bound);

struct ProvenTransfer {
  PublicKeyHandle key;
  Release release;
};
Result<ProvenTransfer> managerTransferRelease(std::string_view metadata, std::string_view keyPem,
                                              const ManagerTransferSelection& selection);

struct ManagerOffer {
  ManagerTransferSelection selection;
  std::string artifact;
  int64_t archiveSize = 0, binarySize = 0;
};
Result<ManagerOffer> InspectManagerTransfer(std::string_view metadata, std::string_view keyPem,
                                            std::string_view platform);

Result<PreparedManagerTransfer> VerifyManagerTransfer(const Context& ctx, std::string_view dir,
                                                      std::string_view keyPem,
                                                      const ManagerTransferSelection& selection);

// The build-information record of an executable, read without running it.
struct BuildInfo {
  std::string main, os, arch;
  std::optional<std::string> foreignNative;
};
Result<BuildInfo> readBuildInfo(const win::File& executable);

// `self` is the running executable's path (GetModuleFileName in production).
Result<InitialWindowsInspection> InspectInitialWindowsManager(const Context& ctx, std::string_view runningVersion,
                                                              std::string_view self);

}  // namespace pexo::manager::updates
