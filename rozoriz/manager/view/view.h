// The desktop viewer: one supervisor per desktop state directory that shows
// the release the backend runs through that release's renderer, restarts a
// failing renderer with a growing delay, replaces it when the selection
// changes and ends on a close request or when the operator closes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::view {

inline constexpr char kEnrollmentPathRequired[] = "absolute viewer enrollment path required";
inline constexpr char kEnrollmentMismatch[] = "viewer host/platform/account enrollment mismatch";
inline constexpr char kNonRootRelease[] = "non-root release directory required";
inline constexpr char kLaunchPointerInvalid[] = "viewer launch pointer invalid";
inline constexpr char kChecksumMismatch[] = "viewer selected release checksum mismatch";
inline constexpr char kRendererUnsupported[] = "selected renderer unsupported";
inline constexpr char kNoSupervisedReload[] = "Windows renderer does not declare supervised reload compatibility";
inline constexpr char kRendererMissing[] = "selected packaged renderer missing";
inline constexpr char kForcedTermination[] = "renderer required forced termination; backend owns command drain";
inline constexpr char kExitUnconfirmed[] = "renderer exit unconfirmed";
inline constexpr char kAlreadyRunning[] = "viewer already running for this desktop state";
inline constexpr char kBoundedPolling[] = "bounded viewer polling required";
inline constexpr char kPolicyChanged[] =
    "Viewer policy changed identity, account, keys or unsupported native compatibility; restart the managed Viewer";

inline constexpr std::string_view kViewerLock = "viewer.lock";
inline constexpr std::string_view kRendererLog = "renderer-output.log";
inline constexpr uint32_t kReloadExitCode = 75;

// `current.json` of the release root as the viewer reads it.
struct ViewerLaunchPointer {
  int64_t formatVersion = 0;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string operationId;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &ViewerLaunchPointer::formatVersion),
      json::Field("releaseName", &ViewerLaunchPointer::releaseName),
      json::Field("buildId", &ViewerLaunchPointer::buildId),
      json::Field("manifestSha256", &ViewerLaunchPointer::manifestSha256),
      json::Field("operationId", &ViewerLaunchPointer::operationId, json::kOmitEmpty));
};

// One pointer document of at most 64 KiB: format 1, a release name and a
// lower-case SHA-256; else "viewer launch pointer invalid".
Result<ViewerLaunchPointer> DecodeViewerLaunchPointer(std::string_view bytes);

// A prepared, unstarted renderer.
struct RendererCommand {
  std::string kind;  // "native" or "web"
  std::string executable;
  std::vector<std::string> arguments;  // after the executable
  std::string workingDirectory;
  std::vector<std::string> environment;
  // Open files the renderer inherits as its descriptors 3, 4, ... in this
  // order; the supervisor closes its copies once the renderer is started.
  std::vector<win::File> inherited;
};

// What the compiled presentation decides for a release of manifest format 5:
// the release to show for a backend release, and its renderer command.
class CompiledPresentation {
 public:
  virtual ~CompiledPresentation() = default;
  virtual Result<format::Release> presentationRelease(const Context& ctx, const viewer::ViewerEnrollment& enrollment,
                                                      const format::Release& backend) const = 0;
  virtual Result<RendererCommand> command(std::string_view stateDirectory, const viewer::ViewerEnrollment& enrollment,
                                          const format::Release& release) const = 0;
};
// Until the compiled presentation exists: both answer as unavailable.
std::shared_ptr<const CompiledPresentation> UnavailableCompiledPresentation();

Result<viewer::ViewerEnrollment> loadViewer(std::string_view path, bool developmentPilot);
Result<format::Release> viewerRelease(const Context& ctx, const viewer::ViewerEnrollment& enrollment,
                                      const CompiledPresentation& compiled);
Result<RendererCommand> rendererCommand(std::string_view stateDirectory, const viewer::ViewerEnrollment& enrollment,
                                        const format::Release& release, const CompiledPresentation& compiled);
// The selection signature: the launch pointer's bytes, one zero byte, the
// presentation pointer's bytes (none when it is missing). A missing launch
// pointer is the bounded read's error.
Result<std::string> viewerSelectionBytes(std::string_view releaseRoot);
// Starts the renderer of `command`: no input, its output and errors to
// `log`, the command's open files inherited in order. The command's copies
// of those files are closed, whether or not the start succeeded.
Result<win::ProcessInformation> startRenderer(RendererCommand& command, const win::File& log);
// Only a native renderer that ended with 75 asks to be started again at once.
bool viewerRequestedReload(std::string_view kind, std::optional<uint32_t> exitCode);

// When the console of the logon entry holds this process alone, leave it.
void detachOwnedViewerConsole();

using StatusCallback = std::function<void(std::string_view)>;

// Times of the supervisor; tests shorten them.
struct ViewerTiming {
  Clock::duration firstDelay = std::chrono::seconds(1);
  Clock::duration maxDelay = std::chrono::seconds(30);
  Clock::duration stopLimit = std::chrono::seconds(5);
  Clock::duration killWait = std::chrono::seconds(3);
};

struct ViewerOptions {
  bool developmentPilot = false;
  Clock::duration poll = Clock::duration::zero();  // zero: 500 ms
  StatusCallback status;
  ViewerTiming timing;
  std::shared_ptr<const CompiledPresentation> compiled;  // null: unavailable
};

// Runs until cancelled (no error), closed (no error) or failed. Errors of
// the final renderer stop and of releasing the state directory are joined.
Status RunViewer(const Context& ctx, std::string_view enrollmentPath, std::string_view stateDirectory,
                 const ViewerOptions& options);

// The logon entry: the fixed policy under Program Files, the state under
// the user's LocalAppData, the console left, the default poll.
Status RunEnrolledWindowsViewer(const Context& ctx, const StatusCallback& status,
                                std::shared_ptr<const CompiledPresentation> compiled);

}  // namespace pexo::manager::view
