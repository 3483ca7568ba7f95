// `install-signed-windows`: the managed installation of an inactive initial
// Manager, the staging of the signed archive beside the installer, and the
// recorded, resumable switch of both services to the signed release with
// the recovery service added; a failed switch is restored automatically.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/remoteweb/setup.h"
#include "rozoriz/manager/managed/signed_plan.h"
#include "rozoriz/manager/software/fences.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kSignedNotQualified =
    "Windows hardware is not qualified; explicit platform acceptance required even for signed code";
inline constexpr std::string_view kAdoptionReceiptRequired =
    "explicit adoption requires the protected completed engineering receipt";
inline constexpr std::string_view kEngineeringExecutableChanged =
    "recorded engineering executable changed; no service changes";
inline constexpr std::string_view kNothingToRecover = "no recorded signed Windows bootstrap to recover";
inline constexpr std::string_view kInitialReceiptRequired =
    "completed exact initial Windows receipt required; a different engineering version needs explicit verified adoption";
inline constexpr std::string_view kCompleteNotInterrupted = "completed signed enrollment is not an interrupted bootstrap";
inline constexpr std::string_view kPreexistingSoftware = "unrecognized pre-existing software enrollment";
inline constexpr std::string_view kPreexistingRecovery = "unrecognized pre-existing recovery service";
inline constexpr std::string_view kNeedsRecover = "interrupted Windows bootstrap requires explicit --recover";
inline constexpr std::string_view kRestoredAfterFailure =
    "signed Windows bootstrap failed; exact inactive initial service was restored";
inline constexpr std::string_view kBootstrapRecordDiffers = "existing signed Windows bootstrap differs; no adoption or overwrite";
inline constexpr std::string_view kExactArchiveRequired =
    "exact signed Windows archive required beside the protected installer executable";
inline constexpr std::string_view kOtherImmutableRelease = "signed Windows archive resolved to a different immutable release";
inline constexpr std::string_view kInstalledBaselineDiffers =
    "signed Windows software key/baseline differs from this completed enrollment";
inline constexpr std::string_view kInstalledHealthUnverified =
    "existing signed Manager health is not verified; no installer changes performed";
inline constexpr std::string_view kInstalledKeyDiffers =
    "installed Windows Manager reports a different software signing identity";
inline constexpr std::string_view kInstalledRecoveryUnverified =
    "installed recovery service is not verified; no installer changes performed";

struct WindowsSignedProvisionResult {
  bool installed = false;
  bool alreadyInstalled = false;
  bool recovered = false;
  std::string managerVersion;
  std::string softwareKeyFingerprint;
  bool serviceEnabled = false;
  bool recoveryServiceEnabled = false;
  bool backendStarted = false;
  bool productionQualified = false;
  bool desktopChanged = false;
  std::optional<remoteweb::Report> remoteWeb;  // omitted when absent
  bool hostControlEnabled = false;             // omitted when false
  bool engineeringAdopted = false;             // omitted when false

  using R = WindowsSignedProvisionResult;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("installed", &R::installed), json::Field("alreadyInstalled", &R::alreadyInstalled),
      json::Field("recovered", &R::recovered), json::Field("managerVersion", &R::managerVersion),
      json::Field("softwareKeyFingerprint", &R::softwareKeyFingerprint),
      json::Field("serviceEnabled", &R::serviceEnabled),
      json::Field("recoveryServiceEnabled", &R::recoveryServiceEnabled),
      json::Field("backendStarted", &R::backendStarted), json::Field("productionQualified", &R::productionQualified),
      json::Field("desktopChanged", &R::desktopChanged), json::Field("remoteWeb", &R::remoteWeb, json::kOmitEmpty),
      json::Field("hostControlEnabled", &R::hostControlEnabled, json::kOmitEmpty),
      json::Field("engineeringAdopted", &R::engineeringAdopted, json::kOmitEmpty));
};

// The stored bootstrap record of the plan: none when absent; a record that
// is not strict or not this plan's is refused.
Result<std::optional<software::SoftwareBootstrapReceipt>> readWindowsSignedBootstrap(
    const WindowsSignedProvisionPlan& plan);

// Verifies the envelope, opens the archive beside the installer, requires
// its signed size and stages it into the code root as the candidate.
Status stageWindowsSignedInitial(const Context& ctx, const WindowsSignedProvisionRequest& request,
                                 const WindowsSignedProvisionPlan& plan);

// The health of a completed installation over the control pipe: the
// running Manager's current version.
Result<std::string> windowsSignedInstalledHealth(const Context& ctx, const WindowsSignedProvisionPlan& plan);

// The whole command; the result holds what was filled before any failure.
std::pair<WindowsSignedProvisionResult, Status> ProvisionSignedWindows(const Context& ctx, std::string_view requestPath,
                                                                       std::string_view version,
                                                                       bool acceptUnqualifiedPlatform, bool recover,
                                                                       bool adoptEngineering);

}  // namespace pexo::manager::managed
