/*
 * Runs the backend as a child of the Windows service and reports how it ended.
 * RunWindowsBackendHost checks the account, launch file, release and data root before it creates
 * the process, then writes a receipt and waits on ChildExit, whose thread turns the process handle
 * into a result. A stop or a failed receipt leads to a drain over BackendChannel and then to an
 * open-ended wait for the child. The failure scope, shared under one mutex, is set before the
 * start so that later errors can be recorded without the launch secrets.
 */
#include "rozoriz/manager/process/backend_host.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/uuid.h"
#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/protect.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/process/process_services.h"

namespace pexo::manager::process {
namespace {

// One budget for the whole drain: the time spent polling for a listening child comes off what is
// left for the drain itself.
constexpr auto kDrainLimit = std::chrono::seconds(90);
constexpr auto kExitTick = std::chrono::milliseconds(100);

// The child's end as the host sees it: no error for status 0.
Status ExitResult(const win::ProcessHandle& child) {
  Result<uint32_t> code = win::GetExitCodeProcess(child);
  if (!code.ok()) return code.status();
  if (*code != 0) return Error("backend process exited with code " + std::to_string(*code));
  return Status();
}

// BackendChannel gives this code when there was no HTTP answer, or only a redirect. Other codes
// mean that the backend did answer, so polling again would not help.
bool IsUnavailable(const Status& st) {
  const OperationErrorNode* op = FindOperationError(st);
  return op != nullptr && op->code() == kControlUnavailable;
}

// The one-slot queue of the child's exit, filled by its wait task.
class ChildExit {
 public:
  // The thread starts in the constructor body, when the mutex and condition variable already
  // exist. It takes the lock only after the wait has returned, so Ended() does not block for the
  // child's lifetime.
  explicit ChildExit(win::ProcessHandle child) : child_(std::move(child)) {
    task_ = std::thread([this] {
      Result<uint32_t> r = win::WaitForSingleObject(child_, win::wait::kInfinite);
      Status result = r.ok() ? ExitResult(child_) : r.status();
      std::lock_guard<std::mutex> lock(mu_);
      result_ = std::move(result);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Joining means waiting for the child, so no return from RunWindowsBackendHost after the start
  // can leave it running unobserved.
  ~ChildExit() { task_.join(); }
  ChildExit(const ChildExit&) = delete;
  ChildExit& operator=(const ChildExit&) = delete;

  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  // Waits for the end, or for `ctx` to end first (false then).
  bool WaitUnless(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    // The end of the child is tested before the context, so a child that has already ended wins
    // over a simultaneous stop.
    while (!done_) {
      if (ctx.Done()) return false;
      // The child's exit wakes this at once. The end of the context sends no notification here and
      // is noticed at the next tick, within about 100 ms.
      cv_.wait_for(lock, kExitTick);
    }
    return true;
  }
  Status Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    // Hands out a copy, so a later call gives the same result.
    return result_;
  }

 private:
  win::ProcessHandle child_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status result_;
  std::thread task_;
};

std::mutex& ScopeMutex() {
  static std::mutex mu;
  return mu;
}
// Hold ScopeMutex() for as long as the returned reference is in use.
std::optional<BackendFailureScope>& Scope() {
  static std::optional<BackendFailureScope> scope;
  return scope;
}

constexpr uint64_t kFailureRecordLimit = 65536;

}  // namespace

std::string BackendServiceFailurePath(const config::Config& config) {
  return winpath::Join({config.rozorizDataRoot, "logs", "service-failure.json"});
}

std::optional<BackendFailureScope> CurrentBackendFailureScope() {
  std::lock_guard<std::mutex> lock(ScopeMutex());
  // Copied under the lock, so the caller can use the scope after the lock is gone.
  return Scope();
}

std::optional<std::string> ReadBackendServiceFailure(const config::Config& config) {
  Result<std::string> bytes = config::readBoundedFile(BackendServiceFailurePath(config), kFailureRecordLimit);
  // A missing, oversized, malformed or foreign record gives the same "none"; the caller cannot
  // tell these apart.
  if (!bytes.ok()) return std::nullopt;
  ServiceFailureRecord record;
  if (!json::strictJSON(*bytes, record).ok()) return std::nullopt;
  if (record.formatVersion != 1 || record.service != "PexoRozorizBackend" ||
      record.message.size() > kServiceFailureMessageLimit) {
    return std::nullopt;
  }
  // Written by the backend account: shown as plain printable text only.
  std::string out;
  // A line break or tab becomes one space, so the length stays the same. The cast keeps bytes from
  // 0x80 up, as in UTF-8 text, from comparing as negative where char is signed and being blanked.
  for (char c : record.message) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

Status RunWindowsBackendHost(const Context& ctx, std::string_view launchPath, const std::function<void()>& ready,
                             const services::ReleaseVerifier& releases) {
  Result<bool> service = win::IsCurrentProcessService();
  if (!service.ok() || !*service) return Error(std::string(kHostNotService));
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, requireBackendServiceAccount());
  PEXO_ASSIGN_OR_RETURN(ReadLaunch read, readWindowsBackendLaunch(launchPath, backend));
  const BackendServiceLaunch& launch = read.launch;
  const config::Config& config = launch.config;

  PEXO_ASSIGN_OR_RETURN(format::Release release, releases.validateRelease(ctx, launch.releaseName, config));
  // The name alone does not decide: a release with the right name but another build or manifest
  // hash is refused before anything starts.
  if (release.manifest.buildId != launch.buildId || release.manifestSha256 != launch.manifestSha256) {
    return Error(std::string(kHostReleaseDiffers));
  }

  const std::vector<std::string> renderers =
      release.manifest.rozoriz ? release.manifest.rozoriz->renderers : std::vector<std::string>{};
  std::vector<std::string> nativeEnvironment;
  PEXO_RETURN_IF_ERROR(launch.validateNativeRenderer(renderers));
  if (launch.windowsNative) {
    if (launch.windowsNative->backendSid != backend.ToString()) {
      return Error("native backend identity must be the backend service account");
    }
    PEXO_ASSIGN_OR_RETURN(nativeEnvironment, windowsNativeEnvironment(*launch.windowsNative, config));
  }

  const std::string root = config.rozorizDataRoot;
  {
    // Opening the reparse point itself means that the privacy check judges this very directory,
    // not the target of a link.
    PEXO_ASSIGN_OR_RETURN(win::File dir, win::CreateFile(root, win::kReadControl | win::kFileReadAttributes,
                                                         win::kFileShareRead | win::kFileShareWrite, nullptr,
                                                         win::kOpenExisting,
                                                         win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
    Status priv = win::CheckPrivateHandle(dir, true);
    (void)dir.Close();
    PEXO_RETURN_IF_ERROR(priv);
  }
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(winpath::Join(root, "cache"), 0700));
  // The log file and the failure record both go into this directory, so it has to exist before
  // either is written.
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(winpath::Join(root, "logs"), 0700));
  {
    BackendFailureScope scope;
    scope.recordPath = BackendServiceFailurePath(config);
    scope.secrets.push_back(launch.managerSecret);
    // Every environment value of the launch is listed as a secret, whatever its name.
    for (const auto& [name, value] : launch.environment) scope.secrets.push_back(value);
    std::lock_guard<std::mutex> lock(ScopeMutex());
    Scope() = std::move(scope);
  }
  const std::string receiptPath = BackendServiceReceiptPath(config, launch.requestId);
  Result<uint32_t> existing = win::GetFileAttributes(receiptPath);
  // Only a clear "not found" lets the start go on. A receipt, or an error that leaves its
  // existence open, stops it, so one launch request does not get a second child.
  if (existing.ok() || !IsNotFound(existing.status())) return Error(std::string(kHostReceiptExists));

  const std::string releaseDir = winpath::Join(config.releaseRoot, release.name);
  const std::string exe = winpath::Join({releaseDir, "bin", "pexo-rozoriz.exe"});
  std::vector<std::string> args = {exe, "run", "--data-root", root, "--port", std::to_string(launch.port), "--no-tray"};
  for (const std::string& r : renderers) {
    if (r != "web") continue;
    args.push_back("--web-root");
    args.push_back(winpath::Join(releaseDir, "web"));
  }
  std::vector<std::string> env = processEnvironment(launch.environment);
  // Handed over in the environment and kept out of `args`, so it does not show in the child's
  // command line.
  env.push_back("PEXO_GO_MANAGER_SECRET=" + launch.managerSecret);
  env.push_back("PEXO_GO_START_FENCED=1");
  env.push_back("PEXO_GO_MANAGER_OPERATION=" + launch.startupOperationId);
  env.insert(env.end(), nativeEnvironment.begin(), nativeEnvironment.end());

  const std::string logPath = winpath::Join({root, "logs", "backend-output.log"});
  PEXO_ASSIGN_OR_RETURN(win::File log, win::CreateFile(logPath, win::kFileAppendData,
                                                       win::kFileShareRead | win::kFileShareWrite, nullptr,
                                                       win::kOpenAlways, win::kFileAttributeNormal));
  // Declared before ChildExit and so destroyed after it: the log stays open until the child has
  // ended, also for the drain message below.
  struct LogCloser {
    win::File& f;
    ~LogCloser() { (void)f.Close(); }
  } logCloser{log};

  // Last point where a stop can return without a child to wait for.
  PEXO_RETURN_IF_ERROR(ctx.Err());
  win::ProcessStartup startup;
  startup.application_name = exe;
  PEXO_ASSIGN_OR_RETURN(startup.command_line, win::BuildCommandLine(args));
  startup.environment = std::move(env);
  startup.current_directory = releaseDir;
  startup.std_input = win::StdHandle::Null();
  startup.std_output = win::StdHandle::Of(log);
  startup.std_error = win::StdHandle::Of(log);
  PEXO_ASSIGN_OR_RETURN(win::ProcessInformation child, win::CreateProcess(startup));
  const int64_t childPid = child.process_id;
  // Read while this host holds the child's handle: the id cannot be reused yet.
  Result<win::ProcessTimes> times = win::GetProcessTimes(child.process);
  // Takes the process handle over, which is why the creation time is read above.
  ChildExit exit(std::move(child.process));

  Status receiptErr;
  Result<BackendServiceReceipt> receipt =
      times.ok() ? newBackendServiceReceipt(read.sha256, win::GetCurrentProcessId(), childPid,
                                            static_cast<int64_t>(times->creation_time), launch)
                 : Result<BackendServiceReceipt>(times.status());
  // A failure here does not return: the child already runs, so the error is kept, `ready` is
  // skipped and the child is drained.
  receiptErr = receipt.ok() ? config::atomicJSON(receiptPath, *receipt, 0600) : receipt.status();

  if (receiptErr.ok()) {
    if (ready) ready();
    if (exit.WaitUnless(ctx)) return exit.Take();
  }
  // A child that has ended by now has nothing left to drain; its result joins a possible receipt
  // error.
  if (exit.Ended()) return Join(receiptErr, exit.Take());

  // Drain on a fresh limit: the service's own context has ended.
  const Context drain = Context::WithTimeout(Context::Background(), kDrainLimit);
  BackendChannel channel(false, config.projectId);
  // Built from the launch and the verified release. The channel compares the backend's answers
  // with these values and sends them in its requests.
  ProcessRecord record;
  record.processId = childPid;
  record.projectId = release.manifest.projectId;
  record.port = launch.port;
  record.secret = launch.managerSecret;
  record.releaseName = release.name;
  record.buildId = launch.buildId;
  record.startupOperationId = launch.startupOperationId;
  Status drainErr;
  // A stop may come while the child is still starting: wait for it to listen.
  Result<BackendStatus> status = channel.checkStatus(drain, record, release);
  // Ends when the backend answers, the child exits or the drain limit runs out, whichever comes
  // first.
  while (!status.ok() && IsUnavailable(status.status()) && !exit.Ended() && !drain.Done()) {
    std::this_thread::sleep_for(kExitTick);
    status = channel.checkStatus(drain, record, release);
  }
  if (!status.ok()) {
    drainErr = status.status();
  } else {
    // An operation id reported by the backend is used again for the drain; a new one is made only
    // when it reports none.
    std::string operation = status->operationId;
    if (operation.empty()) {
      Result<std::string> fresh = NewUuidString();
      operation = fresh.ok() ? *fresh : std::string();
    }
    drainErr = channel.drainAndShutdown(drain, record, operation);
  }
  if (!drainErr.ok()) {
    const std::string line = std::string(kHostDrainUnconfirmed) + "\n";
    (void)win::WriteFile(log, line.data(), line.size());
  }
  // The drain limit bounds the control calls, not this wait: after a failed drain the host stays
  // until the child exits by itself.
  Status exited = exit.Take();
  return Join(std::vector<Status>{receiptErr, drainErr, exited});
}

}  // namespace pexo::manager::process
