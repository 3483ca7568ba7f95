// The desktop viewer's public policy (`viewer.json`): how it is derived from
// the enrollment and the private settings, the identity rules of its two
// peers (the backend account and the desktop user who runs the renderer),
// the canonical local viewer path, and the renderer's command line and
// environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::viewer {

inline constexpr std::string_view kViewerEnrollmentFile = "viewer.json";
inline constexpr size_t kViewerEnrollmentLimit = 1 << 20;
inline constexpr int64_t kViewerFormatVersion = 2;
inline constexpr int64_t kNativeProtocol = 31;

inline constexpr char kDesktopNotEnrolled[] = "native desktop must first be enrolled in protected Windows settings";
inline constexpr char kSidDiffers[] = "viewer SID differs from protected desktop enrollment";
inline constexpr char kNoUnixOverrides[] =
    "explicit Windows desktop SID and settings without Unix overrides required";
inline constexpr char kPortRequired[] = "explicit fixed unprivileged viewer backend port required";
inline constexpr char kNamespaceRequired[] = "canonical local native viewer namespace required";
inline constexpr char kCanonicalSid[] = "canonical explicit viewer SID required";
inline constexpr char kInteractiveUser[] = "native viewer must be an actual interactive user account";
inline constexpr char kElevatedRequired[] = "elevated administrator required for Windows Rozoriz installation";
inline constexpr char kSeparateBackend[] = "separate registered backend virtual service SID required";
inline constexpr char kDevelopmentOwnAccount[] = "development viewer must use its own current account";
inline constexpr char kNativeProtocolRequired[] =
    "native protocol must be explicitly enrolled before creating desktop policy";
inline constexpr char kUnprivilegedIdentity[] =
    "unprivileged Windows SID desktop enrollment required; Unix UID overrides are refused";
inline constexpr char kActualAccountDiffers[] = "viewer actual desktop account differs from its enrolled SID";
inline constexpr char kBackendAccountDiffers[] =
    "viewer backend SID differs from the registered separate service account";
inline constexpr char kDevelopmentSameUser[] = "development viewer requires the same actual user on both peers";
inline constexpr char kStrictViewerEnrollment[] = "strict bounded viewer enrollment required";

struct WindowsViewerIdentity {
  std::string backendSid;
  std::string rendererSid;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("backendSid", &WindowsViewerIdentity::backendSid),
                   json::Field("rendererSid", &WindowsViewerIdentity::rendererSid));
};

struct ViewerEnrollment {
  int64_t formatVersion = 0;
  std::string mode;
  std::string platform;
  std::string projectId;
  std::string profileId;
  std::string releaseRoot;
  std::map<std::string, std::string> trustedKeys;
  std::vector<std::string> backendProtocols;
  std::vector<int64_t> nativeProtocols;
  uint32_t backendUid = 0;
  uint32_t rendererUid = 0;
  std::string nativeSocketDirectory;
  std::string webUrl;
  std::optional<WindowsViewerIdentity> windows;

  bool production() const { return mode == config::kModeProduction; }

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &ViewerEnrollment::formatVersion), json::Field("mode", &ViewerEnrollment::mode),
      json::Field("platform", &ViewerEnrollment::platform), json::Field("projectId", &ViewerEnrollment::projectId),
      json::Field("profileId", &ViewerEnrollment::profileId),
      json::Field("releaseRoot", &ViewerEnrollment::releaseRoot),
      json::Field("trustedKeys", &ViewerEnrollment::trustedKeys),
      json::Field("backendProtocols", &ViewerEnrollment::backendProtocols),
      json::Field("nativeProtocols", &ViewerEnrollment::nativeProtocols),
      json::Field("backendUid", &ViewerEnrollment::backendUid),
      json::Field("rendererUid", &ViewerEnrollment::rendererUid),
      json::Field("nativeSocketDirectory", &ViewerEnrollment::nativeSocketDirectory),
      json::Field("webUrl", &ViewerEnrollment::webUrl),
      json::Field("windows", &ViewerEnrollment::windows, json::kOmitEmpty));
};

// The policy for the renderer account `rendererSid` (empty: the one the
// private settings enrolled).
Result<ViewerEnrollment> viewerEnrollmentFromSettings(std::string_view rendererSid, const config::Config& config,
                                                      const config::PrivateSettings& settings);
Result<ViewerEnrollment> NewWindowsViewerEnrollment(std::string_view backendSid, std::string_view rendererSid,
                                                    std::string_view nativeDirectory, int64_t backendPort,
                                                    const config::Config& config);

// A SID whose canonical text is exactly `text`.
Result<win::Sid> canonicalViewerSID(std::string_view text);
// The SID of a local user account that is none of the service accounts.
Result<win::Sid> windowsDesktopAccount(std::string_view text);

// The identity rules a loaded policy must meet in the calling process.
Status validateViewerIdentity(const ViewerEnrollment& enrollment);
// "--state", state, "--backend-pipe", pipe, "--backend-sid", SID.
Result<std::vector<std::string>> viewerNativeArguments(std::string_view stateDirectory,
                                                       const ViewerEnrollment& enrollment);
// The renderer's whole environment; none when the system directory is unknown.
std::optional<std::vector<std::string>> viewerEnvironment();

// A canonical local viewer path: absolute and clean on a drive letter, not
// the drive root, at most 32,700 characters without NUL, CR or LF, and no
// element that is a device name, names a stream or ends in a dot or blank.
bool viewerWindowsPath(std::string_view path);

// One strict policy document of at most 1 MiB.
Result<ViewerEnrollment> DecodeViewerEnrollment(std::string_view bytes);

// The enrollment view the release checks take from the viewer policy.
config::Config viewerReleaseConfig(const ViewerEnrollment& enrollment);

}  // namespace pexo::manager::viewer
