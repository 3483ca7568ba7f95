// The administrator's half of a managed installation: reads the request,
// records the receipt and the two protected files, creates the services,
// starts the Manager service (which finishes the installation itself) and
// waits until it answers inactive. Nothing is ever undone; a rerun with the
// same request resumes from the stored receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/remoteweb/setup.h"
#include "rozoriz/manager/provision/provision_request.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kNotQualified =
    "Windows Rozoriz is not production-qualified; explicit engineering acceptance required";
inline constexpr std::string_view kOtherInstallation =
    "another version/project/private enrollment exists; use the reviewed update or recovery workflow";
inline constexpr std::string_view kUnrecognizedService =
    "unrecognized installed service; installation does not stop, adopt or overwrite it";
inline constexpr std::string_view kBackendRunning = "initial backend must remain stopped; no installer process termination";
inline constexpr std::string_view kManagerBusy = "Manager service is busy; inspect its actual state";
inline constexpr std::string_view kNotAcknowledged = "SYSTEM service did not acknowledge exact installation completion";

struct WindowsProvisionResult {
  bool installed = true;
  bool alreadyInstalled = false;
  std::string managerVersion;
  std::string managerState;
  bool serviceEnabled = true;
  bool backendStarted = false;
  bool desktopChanged = false;
  bool engineering = true;
  bool productionQualified = false;
  std::optional<remoteweb::Report> remoteWeb;  // omitted when absent
  bool hostControlEnabled = false;             // omitted when false

  using R = WindowsProvisionResult;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("installed", &R::installed), json::Field("alreadyInstalled", &R::alreadyInstalled),
      json::Field("managerVersion", &R::managerVersion), json::Field("managerState", &R::managerState),
      json::Field("serviceEnabled", &R::serviceEnabled), json::Field("backendStarted", &R::backendStarted),
      json::Field("desktopChanged", &R::desktopChanged), json::Field("engineering", &R::engineering),
      json::Field("productionQualified", &R::productionQualified),
      json::Field("remoteWeb", &R::remoteWeb, json::kOmitEmpty),
      json::Field("hostControlEnabled", &R::hostControlEnabled, json::kOmitEmpty));
};

// Installs (or resumes installing) the inactive Manager of the request at
// `requestPath` for the running executable of `version`, within `ctx`.
Result<WindowsProvisionResult> ProvisionManagedWindows(const Context& ctx, std::string_view requestPath,
                                                       std::string_view version, bool engineeringAccepted);

// The same for a request already in memory (the signed installation's own),
// so that its secrets never pass through a file.
Result<WindowsProvisionResult> ProvisionManagedWindowsRequest(const Context& ctx,
                                                              const provision::WindowsProvisionRequest& request,
                                                              std::string_view version, bool engineeringAccepted);

}  // namespace pexo::manager::managed
