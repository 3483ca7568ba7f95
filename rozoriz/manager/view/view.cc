/*
 * Keeps one renderer process in step with the release selected in the release root. RunViewer
 * loads the policy, locks the state directory, notes the close request already present and hands
 * over to Supervisor, whose loop polls policy, close request and selection in that order. A
 * changed selection goes through viewerRelease before the old renderer is stopped; rendererCommand
 * and startRenderer then bring up the new one, and ViewerChild reports its end from a background
 * thread. Supervisor's own fields belong to the loop's thread; what crosses threads is
 * ViewerChild::State, under its mutex.
 */
#include "rozoriz/manager/view/view.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/sha256.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/console.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/view/close_request.h"
#include "rozoriz/manager/viewer/viewer_close.h"
#include "rozoriz/manager/viewer/viewer_path.h"

namespace pexo::manager::view {

using viewer::ViewerEnrollment;

namespace {

constexpr std::string_view kLaunchPointerFile = "current.json";
constexpr std::string_view kPresentationPointerFile = "presentation-current.json";
constexpr size_t kPointerLimit = 64 << 10;
constexpr Clock::duration kDefaultPoll = std::chrono::milliseconds(500);
// Both bounds are inclusive and are applied after zero has become the default: 20 ms and 10 s
// pass, 10 ms is refused.
constexpr Clock::duration kMinPoll = std::chrono::milliseconds(20);
constexpr Clock::duration kMaxPoll = std::chrono::seconds(10);
constexpr std::string_view kSupervisionFeature = "windows-native-supervision-v1";

// Upper-case digits are refused because viewerRelease compares the digest as plain text, where
// "AB" and "ab" would differ.
bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Stands in when the caller supplies no compiled presentation. Releases of manifest format 5 then
// fail with an error, while other formats do not reach these methods.
class Unavailable final : public CompiledPresentation {
 public:
  Result<format::Release> presentationRelease(const Context&, const ViewerEnrollment&,
                                              const format::Release&) const override {
    return services::OperationUnavailable("viewerPresentationRelease");
  }
  Result<RendererCommand> command(std::string_view, const ViewerEnrollment&, const format::Release&) const override {
    return services::OperationUnavailable("compiledRendererCommand");
  }
};

// One started renderer. A background task waits for its end, records the
// exit code, closes the log and raises the completion signal.
class ViewerChild {
 public:
  ViewerChild(std::string kind, win::ProcessInformation started)
      : kind_(std::move(kind)), process_(std::move(started.process)), pid_(started.process_id) {}

  // Starts the waiter on its own handle of the renderer; the log is closed
  // when the renderer has ended.
  Status Watch(win::File log) {
    // Opening by id is sound here because process_ still holds the renderer, and Windows does not
    // reuse the id of a process while a handle to it is open.
    PEXO_ASSIGN_OR_RETURN(win::ProcessHandle waited,
                          win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, pid_));
    // The detached thread owns its handle, the log and a share of the state, so the ViewerChild
    // may be destroyed before the renderer ends.
    std::thread([state = state_, waited = std::move(waited), log = std::move(log)]() mutable {
      Result<uint32_t> ended = win::WaitForSingleObject(waited, win::wait::kInfinite);
      std::optional<uint32_t> code;
      if (ended.ok()) {
        Result<uint32_t> exit = win::GetExitCodeProcess(waited);
        if (exit.ok()) code = *exit;
      }
      (void)log.Close();
      // The code is stored before `done` is raised and under the same lock, so whoever sees `done`
      // also sees the final code. A failed wait or query leaves the code empty but still raises
      // `done`; the loop then handles it like a failed renderer, not like a close.
      std::lock_guard<std::mutex> lock(state->mu);
      state->exitCode = code;
      state->done = true;
      state->cv.notify_all();
    }).detach();
    return Status();
  }

  const std::string& kind() const { return kind_; }
  const win::ProcessHandle& process() const { return process_; }
  uint32_t pid() const { return pid_; }

  bool Done() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done;
  }
  bool WaitDone(Clock::duration limit) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    // The predicate covers both a signal raised before this call and a spurious wakeup. The result
    // is false when the limit passes first.
    return state_->cv.wait_for(lock, limit, [this] { return state_->done; });
  }
  // Read only after the completion signal; none when the code is unknown.
  std::optional<uint32_t> exitCode() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->exitCode;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<uint32_t> exitCode;
  };
  std::string kind_;
  win::ProcessHandle process_;
  uint32_t pid_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The graceful close, then a kill after `limit`.
Status stopViewer(const ViewerTiming& timing, const ViewerChild* child) {
  // No child, or one that has already ended, counts as stopped. Otherwise the default times allow
  // 5 s for the close and 3 s more for the kill to take effect.
  if (child == nullptr || child->Done()) return Status();
  (void)viewer::terminateViewer(child->process(), child->pid());
  if (child->WaitDone(timing.stopLimit)) return Status();
  (void)win::TerminateProcess(child->process(), 1);
  // A kill that worked is still an error, since the renderer did not leave by itself; it ends the
  // supervisor's run.
  if (child->WaitDone(timing.killWait)) return Error(kForcedTermination);
  return Error(kExitUnconfirmed);
}

// The state machine behind RunViewer, used for a single Run. It keeps references to the context,
// the options and the compiled presentation, so the caller must keep these alive until Run
// returns.
class Supervisor {
 public:
  Supervisor(const Context& ctx, std::string enrollmentPath, std::string state, const ViewerOptions& options,
             const CompiledPresentation& compiled, ViewerEnrollment enrollment)
      : ctx_(ctx),
        path_(std::move(enrollmentPath)),
        state_(std::move(state)),
        options_(options),
        compiled_(compiled),
        enrollment_(std::move(enrollment)),
        delay_(options.timing.firstDelay) {}

  Status Run(std::optional<std::string> close, Clock::duration poll) {
    // The request found at startup is the baseline: an old file left in the release root does not
    // close a viewer started later.
    close_ = std::move(close);
    Status ended = Loop(poll);
    // Reached on each way out of the loop, so a renderer still running is stopped here. After a
    // failed StopChild child_ is already empty, and the same error is not joined twice.
    Status stopped = stopViewer(options_.timing, child_.get());
    child_.reset();
    return Join(std::move(ended), std::move(stopped));
  }

 private:
  void Report(std::string status) {
    // The loop reports on many ticks; repeating the same text is dropped so that the callback sees
    // changes.
    if (status == last_) return;
    last_ = status;
    if (options_.status) options_.status(last_);
  }

  Status StopChild() {
    Status stopped = stopViewer(options_.timing, child_.get());
    child_.reset();
    return stopped;
  }

  Status Loop(Clock::duration poll) {
    // The policy is compared in encoded form, by its values and not by the file's bytes. A policy
    // that no longer loads ends the run as well.
    PEXO_ASSIGN_OR_RETURN(std::string held, json::EncodeCompact(enrollment_));
    while (true) {
      // 1. The policy must stay what it was at the start.
      PEXO_ASSIGN_OR_RETURN(ViewerEnrollment now, loadViewer(path_, options_.developmentPilot));
      PEXO_ASSIGN_OR_RETURN(std::string again, json::EncodeCompact(now));
      if (again != held) return Error(kPolicyChanged);
      // 2. A new close request ends the run.
      PEXO_ASSIGN_OR_RETURN(std::optional<std::string> close, readViewerClose(enrollment_));
      if (close != close_) {
        if (close) {
          Report("closed");
          return Status();
        }
        // The request file was removed. Forgetting the old bytes means that even an identical
        // request written later counts as new.
        close_.reset();
      }
      // 3-5. The selection.
      bool verified = false;
      Status failed;
      // These bytes are read before viewerRelease reads the pointer again. If the pointer changes
      // in between, selection_ keeps the older bytes, the next tick sees a difference and the
      // release is judged anew.
      Result<std::string> selection = viewerSelectionBytes(enrollment_.releaseRoot);
      if (!selection.ok()) {
        failed = selection.status();
      } else if (!selection_ || *selection != *selection_) {
        Result<format::Release> release = viewerRelease(ctx_, enrollment_, compiled_);
        if (release.ok()) {
          // The old renderer keeps running until the new release has been accepted. selection_ is
          // set after that, so a refused selection is tried again on the next tick.
          PEXO_RETURN_IF_ERROR(StopChild());
          selection_ = *selection;
          selected_ = std::move(release).value();
          // Clearing the start time lets the new renderer start in this same pass, without the
          // delay earned by the previous release.
          nextStart_.reset();
          delay_ = options_.timing.firstDelay;
          verified = true;
        } else {
          failed = release.status();
        }
      }
      if (!failed.ok()) {
        // An unreadable or refused selection also takes down the running renderer. selection_ and
        // selected_ stay, so if the earlier pointer bytes return, that release can start again.
        PEXO_RETURN_IF_ERROR(StopChild());
        Report("waiting: " + failed.text());
      } else if (!child_ && selected_ && (!nextStart_ || Clock::now() >= *nextStart_)) {
        // 6. A start attempt.
        if (!verified) {
          // A restart of an unchanged selection validates the release again, as its files may have
          // changed since the last start. `verified` spares a second validation in the pass that
          // just did one.
          Result<format::Release> release = viewerRelease(ctx_, enrollment_, compiled_);
          if (!release.ok()) {
            Report("unavailable: " + release.status().text());
            nextStart_ = Clock::now() + delay_;
            // This skips the sleep, but nextStart_ now lies ahead, so the next pass goes by the
            // start branch and sleeps at its end. The delay is not doubled here.
            continue;
          }
          selected_ = std::move(release).value();
        }
        PEXO_RETURN_IF_ERROR(Start());
        // Applies whether or not Start brought up a renderer. With the default times, repeated
        // failures in Start are tried at about 0, 1, 3, 7, 15, 31 and 61 s, as the delay goes 1,
        // 2, 4, 8, 16 and then stays at 30.
        nextStart_ = Clock::now() + delay_;
        delay_ = std::min(delay_ * 2, options_.timing.maxDelay);
      }
      // 7. The renderer's end.
      if (child_ && child_->Done()) {
        std::optional<uint32_t> code = child_->exitCode();
        // Exit code 0 is the operator closing the renderer, which ends the whole run instead of
        // causing a restart.
        if (code && *code == 0) {
          child_.reset();
          Report("closed");
          return Status();
        }
        Report("renderer exited; waiting before restart");
        const bool reload = viewerRequestedReload(child_->kind(), code);
        child_.reset();
        if (reload) {
          // The start branch lies above, so the reload happens on the next tick, one poll interval
          // later, and with the delay back at its first value.
          nextStart_ = Clock::now();
          delay_ = options_.timing.firstDelay;
        } else {
          // Counted from the renderer's end and not from its start. delay_ was already doubled at
          // the start, so the first failure waits 2 s by default, the next 4 s.
          nextStart_ = Clock::now() + delay_;
        }
      }
      // 8. The next tick.
      if (!ctx_.Sleep(poll).ok()) return Status();
    }
  }

  // Steps 2 to 5 of a start attempt; only a log that cannot be opened is an
  // error of the run.
  Status Start() {
    Result<RendererCommand> command = rendererCommand(state_, enrollment_, *selected_, compiled_);
    if (!command.ok()) {
      Report("unavailable: " + command.status().text());
      return Status();
    }
    // Append access with kOpenAlways keeps the output of earlier renderers in the file across
    // restarts.
    PEXO_ASSIGN_OR_RETURN(win::File log, win::CreateFile(winpath::Join(state_, kRendererLog), win::kFileAppendData,
                                                         win::kFileShareRead | win::kFileShareWrite, nullptr,
                                                         win::kOpenAlways, win::kFileAttributeNormal));
    Result<win::ProcessInformation> started = startRenderer(*command, log);
    if (!started.ok()) {
      (void)log.Close();
      Report("unavailable: " + started.status().text());
      return Status();
    }
    auto child = std::make_unique<ViewerChild>(command->kind, std::move(started).value());
    Status watched = child->Watch(std::move(log));
    if (!watched.ok()) {
      // Without a waiter its end could never be seen: end it now.
      (void)win::TerminateProcess(child->process(), 1);
      Report("unavailable: " + watched.text());
      return Status();
    }
    // child_ is set once the waiter runs, so the loop can count on Done() for a child it holds. On
    // the failure paths above it stays empty and the loop tries again after the delay.
    child_ = std::move(child);
    Report("running: " + selected_->manifest.buildId);
    return Status();
  }

  const Context& ctx_;
  const std::string path_;
  const std::string state_;
  const ViewerOptions& options_;
  const CompiledPresentation& compiled_;
  const ViewerEnrollment enrollment_;
  std::string last_;
  std::optional<std::string> close_;
  std::optional<std::string> selection_;
  std::optional<format::Release> selected_;
  std::optional<Clock::time_point> nextStart_;
  Clock::duration delay_;
  std::unique_ptr<ViewerChild> child_;
};

}  // namespace

std::shared_ptr<const CompiledPresentation> UnavailableCompiledPresentation() {
  return std::make_shared<Unavailable>();
}

Result<ViewerLaunchPointer> DecodeViewerLaunchPointer(std::string_view bytes) {
  ViewerLaunchPointer p;
  // The size is checked before parsing. The release name must be a package identifier because
  // viewerRelease passes it on to select a release under the root.
  if (bytes.size() > kPointerLimit || !json::strictJSON(bytes, p).ok() || p.formatVersion != 1 ||
      !format::PackageIdentifier(p.releaseName) || !LowerHex64(p.manifestSha256)) {
    return Error(kLaunchPointerInvalid);
  }
  return p;
}

Result<ViewerEnrollment> loadViewer(std::string_view path, bool developmentPilot) {
  // A path that Clean would alter, such as one with a ".." element, is refused rather than
  // corrected.
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return Error(kEnrollmentPathRequired);
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, viewer::kViewerEnrollmentLimit));
  PEXO_ASSIGN_OR_RETURN(ViewerEnrollment e, viewer::DecodeViewerEnrollment(bytes));
  const bool development = e.mode == config::kModeDevelopment;
  // The mode must agree with the flag in both directions: a development policy needs
  // developmentPilot, and a production policy is refused when it is set.
  if (e.platform != "windows-amd64" || (!development && e.mode != config::kModeProduction) ||
      development != developmentPilot || !format::PackageIdentifier(e.projectId) ||
      !format::PackageIdentifier(e.profileId) || !winpath::IsAbs(e.releaseRoot) ||
      winpath::Clean(e.releaseRoot) != e.releaseRoot) {
    return Error(kEnrollmentMismatch);
  }
  PEXO_RETURN_IF_ERROR(viewer::validateViewerIdentity(e));
  PEXO_RETURN_IF_ERROR(viewer::trustedViewerFile(path, e.production()));
  if (winpath::SplitElements(e.releaseRoot).empty()) return Error(kNonRootRelease);
  return e;
}

Result<format::Release> viewerRelease(const Context& ctx, const ViewerEnrollment& e,
                                      const CompiledPresentation& compiled) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        config::readBoundedFile(winpath::Join(e.releaseRoot, kLaunchPointerFile), kPointerLimit));
  PEXO_ASSIGN_OR_RETURN(ViewerLaunchPointer pointer, DecodeViewerLaunchPointer(bytes));
  const config::Config config = viewer::viewerReleaseConfig(e);
  // The viewer's policy carries no host-control setting; that gate is the
  // Manager's, at activation.
  PEXO_ASSIGN_OR_RETURN(format::Release release, release::validateReleaseWithPolicy(
                                                     ctx, pointer.releaseName, viewer::viewerTrustPath,
                                                     [&config](const format::Manifest& m) {
                                                       return compat::compatibleManifestWithSupport(config, m, false,
                                                                                                    std::nullopt);
                                                     },
                                                     config));
  // The pointer picks a release by name; digest and build id then tie it to that exact content. A
  // different release under the same name therefore fails here.
  if (release.manifestSha256 != pointer.manifestSha256 || release.manifest.buildId != pointer.buildId) {
    return Error(kChecksumMismatch);
  }
  // For format 5 the backend's release is the input to the choice, and the release returned for
  // display may be another one. Other formats show the backend's release itself.
  if (release.manifest.formatVersion != 5) return release;
  return compiled.presentationRelease(ctx, e, release);
}

Result<RendererCommand> rendererCommand(std::string_view stateDirectory, const ViewerEnrollment& e,
                                        const format::Release& release, const CompiledPresentation& compiled) {
  if (release.manifest.formatVersion == 5) return compiled.command(stateDirectory, e, release);
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> native, viewer::viewerNativeArguments(stateDirectory, e));
  if (!release.manifest.rozoriz) return Error(kRendererUnsupported);
  const format::RozorizContract& contract = *release.manifest.rozoriz;
  RendererCommand c;
  c.kind = contract.defaultRenderer;
  std::string program;
  if (c.kind == "native") {
    program = "pexo-hmi.exe";
    c.arguments = std::move(native);
    if (contract.nativeFullscreen) c.arguments.push_back("--fullscreen");
    // A native renderer is run with --supervised and may ask for a reload by its exit code, so a
    // release that does not list the feature is refused before any process starts.
    const auto& features = contract.requiredManagerFeatures;
    if (std::find(features.begin(), features.end(), kSupervisionFeature) == features.end()) {
      return Error(kNoSupervisedReload);
    }
    c.arguments.push_back("--supervised");
  } else if (c.kind == "web") {
    program = "pexo-webview.exe";
    c.arguments = {"--state", std::string(stateDirectory), "--url", e.webUrl};
  } else {
    return Error(kRendererUnsupported);
  }
  c.workingDirectory = winpath::Join(e.releaseRoot, release.name);
  c.executable = winpath::Join({c.workingDirectory, "bin", program});
  // Lstat describes the entry itself, so a link in place of the program is not a regular file and
  // counts as missing.
  Result<win::FileStat> st = win::Lstat(c.executable);
  if (!st.ok() || !st->IsRegular()) return Error(kRendererMissing);
  // Without a known system directory the renderer gets no variable at all.
  c.environment = viewer::viewerEnvironment().value_or(std::vector<std::string>{});
  return c;
}

Result<win::ProcessInformation> startRenderer(RendererCommand& command, const win::File& log) {
  std::vector<std::string> words{command.executable};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  Result<std::string> line = win::BuildCommandLine(words);
  // Carries the command-line error, if there is one, down to the common end, so that the inherited
  // files are closed on that path too.
  Result<win::ProcessInformation> started = line.status();
  if (line.ok()) {
    win::ProcessStartup s;
    s.application_name = command.executable;
    s.command_line = *line;
    s.environment = command.environment;
    s.current_directory = command.workingDirectory;
    s.std_input = win::StdHandle::Null();
    s.std_output = win::StdHandle::Of(log);
    s.std_error = win::StdHandle::Of(log);
    for (const win::File& f : command.inherited) s.inherited_handles.push_back(win::InheritedHandle::Of(f));
    started = win::CreateProcess(s);
  }
  // The renderer holds its own copies now.
  for (win::File& f : command.inherited) (void)f.Close();
  // The command is spent after this call: a second start from it would pass no inherited files, so
  // Start builds a new command for each attempt.
  command.inherited.clear();
  return started;
}

bool viewerRequestedReload(std::string_view kind, std::optional<uint32_t> exitCode) {
  // An empty exit code does not equal 75, so an unknown end of a native renderer is no reload
  // request; neither is 75 from a web renderer.
  return kind == "native" && exitCode == kReloadExitCode;
}

void detachOwnedViewerConsole() {
  Result<std::vector<uint32_t>> attached = win::GetConsoleProcessList();
  // Started from a shell, the console also lists that shell, so the count is at least 2 and the
  // console is kept. It is kept as well when the query fails.
  if (attached.ok() && attached->size() == 1 && (*attached)[0] == win::GetCurrentProcessId()) {
    (void)win::FreeConsole();
  }
}

Status RunViewer(const Context& ctx, std::string_view enrollmentPath, std::string_view stateDirectory,
                 const ViewerOptions& options) {
  std::shared_ptr<const CompiledPresentation> compiled =
      options.compiled ? options.compiled : UnavailableCompiledPresentation();
  PEXO_ASSIGN_OR_RETURN(ViewerEnrollment e, loadViewer(enrollmentPath, options.developmentPilot));
  PEXO_ASSIGN_OR_RETURN(viewer::WindowsViewerPath held, viewer::openWindowsViewerPath(stateDirectory, true, true));
  Result<win::File> lock = lockfile::CreateLockFile(winpath::Join(stateDirectory, kViewerLock));
  // The lock limits a state directory to one viewer. A failure to take it is reported under this
  // text whatever its cause, and the held directory is released first.
  if (!lock.ok()) return Join(Wrap(lock.status(), kAlreadyRunning), held.Close());
  // Errors in here, such as a poll interval out of range, come back as `result`, so the lock and
  // the directory below are released on these paths too.
  Status result = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> close, readViewerClose(e));
    const Clock::duration poll = options.poll == Clock::duration::zero() ? kDefaultPoll : options.poll;
    if (poll < kMinPoll || poll > kMaxPoll) return Error(kBoundedPolling);
    Supervisor supervisor(ctx, std::string(enrollmentPath), std::string(stateDirectory), options, *compiled,
                          std::move(e));
    return supervisor.Run(std::move(close), poll);
  }();
  // Run has stopped the renderer by now, so another viewer cannot take the lock while this one is
  // still closing its renderer.
  return Join({std::move(result), lock->Close(), held.Close()});
}

Status RunEnrolledWindowsViewer(const Context& ctx, const StatusCallback& status,
                                std::shared_ptr<const CompiledPresentation> compiled) {
  PEXO_ASSIGN_OR_RETURN(std::string programs, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  PEXO_ASSIGN_OR_RETURN(std::string local, win::GetKnownFolderPath(win::KnownFolder::kLocalAppData));
  detachOwnedViewerConsole();
  // developmentPilot keeps its default of false, so loadViewer accepts only a production policy
  // through this entry.
  ViewerOptions options;
  options.status = status;
  options.compiled = std::move(compiled);
  return RunViewer(ctx, winpath::Join({programs, "Pexo Technology", "Pexo Rozoriz", "config", "viewer.json"}),
                   winpath::Join({local, "Pexo Technology", "Pexo Rozoriz Viewer"}), options);
}

Result<std::string> viewerSelectionBytes(std::string_view releaseRoot) {
  PEXO_ASSIGN_OR_RETURN(std::string launch,
                        config::readBoundedFile(winpath::Join(releaseRoot, kLaunchPointerFile), kPointerLimit));
  PEXO_ASSIGN_OR_RETURN(
      std::optional<std::string> presentation,
      config::readOptionalFile(winpath::Join(releaseRoot, kPresentationPointerFile), kPointerLimit));
  // The zero byte marks where the first file ends; without it "ab" + "c" and "a" + "bc" would give
  // the same signature. As raw bytes are compared, any edit of either pointer, even of its
  // spacing, counts as a new selection and replaces the renderer once accepted.
  return launch + std::string(1, '\0') + presentation.value_or("");
}

}  // namespace pexo::manager::view
