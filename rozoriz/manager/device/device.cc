/*
 * Takes a device request to the SYSTEM Manager service and follows it to its result.
 * WindowsDeviceProxy checks the request, the enrollment, its own location and the image the
 * service is registered with, then runs that image as a child with the request on its input and
 * copies both output streams back. WindowsDeviceRequest sends one request over the control channel
 * and, for a word that starts a software task, polls the durable task record until its phase is
 * "complete". The enrollment, the control call, the task record and the journal are reached
 * through DeviceSeams.
 */
#include "rozoriz/manager/device/device.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "core/base/uuid.h"
#include "core/json/value.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/system.h"
#include "core/platform/wait.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/software/policy.h"

namespace pexo::device {
namespace {

constexpr std::string_view kCompany = "Pexo Technology";
constexpr std::string_view kManagerFolder = "Pexo Rozoriz Manager";
constexpr std::string_view kRozorizFolder = "Pexo Rozoriz";

// A word that starts a software task the device request follows.
bool SoftwareTaskWord(std::string_view word) {
  const control::Command* c = control::findCommand(word);
  return c != nullptr && c->softwareTask;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
// "<n>.<n>.<n>"
bool IsVersion(std::string_view s) {
  size_t a = s.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = s.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return Digits(s.substr(0, a)) && Digits(s.substr(a + 1, b - a - 1)) && Digits(s.substr(b + 1));
}
// "<version>-<16 lower-case hex digits>", a versioned Manager release.
bool IsReleaseFolder(std::string_view s) {
  // The last dash splits the name. In "1.0.0-0123456789abcdef" it sits at index 5 of 22
  // characters, and 22 - 5 - 1 leaves the 16 required digits. A version with a dash of its own
  // fails in IsVersion.
  size_t dash = s.rfind('-');
  if (dash == std::string_view::npos || s.size() - dash - 1 != 16) return false;
  for (char c : s.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return IsVersion(s.substr(0, dash));
}
const json::Value* Member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.Find(name) : nullptr;
}
// Absent members, other types and a non-object all give an empty string, so a caller cannot tell
// them from an empty value.
std::string StringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = Member(v, name);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

Result<manager::activation::Journal> ReadEnrolledJournal(const Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        manager::config::readBoundedFile(manager::activation::JournalPath(config), 1 << 20));
  manager::activation::Journal j;
  PEXO_RETURN_IF_ERROR(manager::activation::decodeJournal(bytes, j));
  return j;
}

// One text for a record that cannot be loaded, is absent or has another digest: in all three the
// task's fate is unknown, so it warns against repeating.
Status TaskChanged() { return Error("software task status is missing or changed; do not repeat automatically"); }

}  // namespace

// ---------------------------------------------------------------------------
// Layout and enrollment

std::string InstalledLayout::installDir() const { return winpath::Join({programFiles, kCompany, kManagerFolder}); }
std::string InstalledLayout::dataDir() const { return winpath::Join({programData, kCompany, kManagerFolder}); }
std::string InstalledLayout::binDir() const { return winpath::Join(installDir(), "bin"); }
std::string InstalledLayout::proxyPath() const { return winpath::Join(binDir(), "pexo-runtime-control.exe"); }
// Holds the Manager's own releases, while releaseRoot() lies in the separate kRozorizFolder tree.
// The service image must be in a version folder directly below this one.
std::string InstalledLayout::releasesDir() const { return winpath::Join(installDir(), "releases"); }
std::string InstalledLayout::enrollmentPath() const { return winpath::Join({dataDir(), "config", "enrollment.json"}); }
std::string InstalledLayout::privatePath() const { return winpath::Join({dataDir(), "config", "private.json"}); }
std::string InstalledLayout::stateRoot() const { return winpath::Join(dataDir(), "state"); }
std::string InstalledLayout::releaseRoot() const {
  return winpath::Join({programFiles, kCompany, kRozorizFolder, "releases"});
}
std::string InstalledLayout::rozorizDataRoot() const {
  return winpath::Join({programData, kCompany, kRozorizFolder, "project"});
}
std::string InstalledLayout::inbox() const { return winpath::Join(dataDir(), "inbox"); }

Result<InstalledLayout> installedLayout() {
  InstalledLayout l;
  // The three roots come from the system's known-folder lookup, so environment variables do not
  // shift the layout.
  PEXO_ASSIGN_OR_RETURN(l.windows, win::GetKnownFolderPath(win::KnownFolder::kWindows));
  PEXO_ASSIGN_OR_RETURN(l.programFiles, win::GetKnownFolderPath(win::KnownFolder::kProgramFilesX64));
  PEXO_ASSIGN_OR_RETURN(l.programData, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  return l;
}

Status installedSoftwarePaths(const Config& config, const InstalledLayout& layout) {
  if (!config.production()) return Error(std::string(manager::software::kProtectedEnrollmentRequired));
  return manager::software::requireWindowsSoftwareLayout(layout.programFiles, layout.programData, config).status();
}

Result<Config> windowsDeviceEnrollment() {
  // The rights check comes first, so a caller without them gets no configuration read. The path is
  // the fixed one, not one supplied by the caller.
  PEXO_RETURN_IF_ERROR(manager::access::requireWindowsInstallerAdmin());
  PEXO_ASSIGN_OR_RETURN(InstalledLayout layout, installedLayout());
  PEXO_ASSIGN_OR_RETURN(Config config, manager::config::LoadConfig(layout.enrollmentPath()));
  PEXO_RETURN_IF_ERROR(installedSoftwarePaths(config, layout));
  return config;
}

// ---------------------------------------------------------------------------
// Service checks

Result<std::string> windowsProxyServiceExecutable(const std::vector<std::string>& words, std::string_view releases,
                                                  std::string_view enrollment, std::string_view privateSettings) {
  // Six words are required: image, "serve", "--config", its path, "--private-settings", its path.
  // The count is tested first because the other tests index into the list. Paths match in either
  // letter case, switches exactly.
  if (words.size() != 6 || words[1] != "serve" || words[2] != "--config" || words[4] != "--private-settings" ||
      !winpath::EqualFold(words[3], enrollment) || !winpath::EqualFold(words[5], privateSettings)) {
    return Error("Windows Manager service arguments differ from fixed enrollment");
  }
  const std::string& image = words[0];
  const std::string parent = winpath::Dir(image);
  // Requires an image such as releases\1.0.0-0123456789abcdef\pexo-runtime-manager.exe. Comparing
  // with the cleaned form rejects ".." and doubled separators, with which the folder tests below
  // would judge the spelling of the path and not the place it leads to.
  if (!winpath::IsAbs(image) || winpath::Clean(image) != image ||
      !winpath::EqualFold(winpath::Base(image), "pexo-runtime-manager.exe") ||
      !IsReleaseFolder(winpath::Base(parent)) ||
      !winpath::EqualFold(winpath::Dir(parent), releases)) {
    return Error("Windows Manager service image is outside protected versioned releases");
  }
  return image;
}

Status windowsManagedServicePolicy(const win::QUERY_SERVICE_CONFIG& config, uint32_t sidType,
                                   bool recoveryDependency) {
  const bool account = winpath::EqualFold(config.lpServiceStartName, "LocalSystem");
  bool dependencies = config.lpDependencies.empty();
  // The flag picks one of two exact shapes: no dependency at all, or the recovery service as the
  // single one. An extra dependency fails both.
  if (recoveryDependency) {
    dependencies = config.lpDependencies.size() == 1 &&
                   winpath::EqualFold(config.lpDependencies[0], kRecoveryServiceName);
  }
  if (config.dwServiceType != win::SERVICE_WIN32_OWN_PROCESS || config.dwStartType != win::SERVICE_AUTO_START ||
      !account || sidType != win::SERVICE_SID_TYPE_UNRESTRICTED || !dependencies) {
    return Error("existing service identity/startup/dependencies differ; explicit recovery required");
  }
  return Status();
}

Result<std::vector<std::string>> softwareFeatureEnvironment(const InstalledLayout& layout, std::string_view dir) {
  return manager::software::softwareFeatureEnvironmentFor(layout.windows, layout.programFiles, layout.programData, dir);
}

// ---------------------------------------------------------------------------
// Requests

Result<managerwire::ManagerRequest> DecodeDeviceRequest(std::string_view bytes) {
  // The size is checked before decoding, so an oversized request is never parsed. Decoding errors
  // are replaced by a fixed text; validation errors pass through as they are.
  if (bytes.empty() || bytes.size() > kDeviceRequestLimit) return Error("bounded device request required");
  Result<managerwire::ManagerRequest> request = managerwire::DecodeManagerRequest(bytes);
  if (!request.ok()) return Error("invalid device request");
  PEXO_RETURN_IF_ERROR(request->Validate());
  return request;
}

bool ForwardedWord(std::string_view word) {
  const control::Command* c = control::findCommand(word);
  return c != nullptr && c->forwarded;
}

control::ControlRequest DeviceControlRequest(const managerwire::ManagerRequest& request) {
  control::ControlRequest c;
  c.requestId = request.requestId;
  c.command = request.operation;
  c.install = request.install;
  c.software = request.software;
  c.recovery = request.recovery;
  c.signingTrust = request.signingTrust;
  c.initialization = request.initialization;
  c.scope = control::Identity{request.projectId, request.profileId};
  return c;
}

SoftwareTaskStatus StatusOf(const SoftwareTaskRecord& record) {
  return SoftwareTaskStatus{record.request.requestId, record.request.command, record.phase, record.result,
                            record.failure};
}

Result<Config> WindowsDevice::enrollment() const { return windowsDeviceEnrollment(); }

Result<control::ControlResponse> WindowsDevice::remoteControl(const Context& ctx, const Config& config,
                                                              const control::ControlRequest& request) const {
  return control::remoteControl(ctx, 0, config, request);
}

Result<std::optional<SoftwareTaskRecord>> WindowsDevice::loadTask(std::string_view id, const Config& config) const {
  return loadWindowsSoftwareTask(id, config);
}

Result<manager::activation::Journal> WindowsDevice::readJournal(const Config& config) const {
  return ReadEnrolledJournal(config);
}

// Callers have to look at both halves. An error without a response means that nothing was sent or
// no answer arrived; an error with one means that the Manager answered but the task's outcome is
// unclear; a success can still carry the Manager's own error in response.error.
std::pair<std::optional<control::ControlResponse>, Status> WindowsDeviceRequest(
    const Context& ctx, const managerwire::ManagerRequest& request, const DeviceSeams& seams) {
  using Answer = std::pair<std::optional<control::ControlResponse>, Status>;
  if (Status valid = request.Validate(); !valid.ok()) return Answer{std::nullopt, valid};
  // The id is the key for loadTask, so its form is settled before the enrollment is read or
  // anything is sent.
  if (!safeSoftwareTaskID(request.requestId)) {
    return Answer{std::nullopt, Error("canonical Windows device request UUID required")};
  }
  Result<Config> config = seams.enrollment();
  if (!config.ok()) return Answer{std::nullopt, config.status()};
  if (!ForwardedWord(request.operation)) {
    return Answer{std::nullopt, Error("requested device operation is not supported by the Windows service adapter")};
  }
  const control::ControlRequest control = DeviceControlRequest(request);
  Result<control::ControlResponse> sent = seams.remoteControl(ctx, *config, control);
  if (!sent.ok()) return Answer{std::nullopt, sent.status()};
  control::ControlResponse response = std::move(*sent);
  // For other words, or when the Manager reports an error at once, there is no task to wait for
  // and the response is final.
  if (!SoftwareTaskWord(request.operation) || response.error) return Answer{std::move(response), Status()};

  // An absent acknowledgement becomes "null", which parses but has no requestId; StringMember then
  // gives an empty string, which cannot equal the checked id.
  Result<json::Value> ack = json::Parse(response.softwareTask.empty() ? "null" : response.softwareTask.bytes);
  if (!ack.ok() || StringMember(*ack, "requestId") != request.requestId) {
    return Answer{std::move(response),
                  Error("software request acknowledgement has no matching durable task; do not repeat automatically")};
  }

  // Computed from the request as sent. A record with the same id but other content has a different
  // digest and is not taken for this task.
  const std::string digest = control::controlRequestDigest(control);
  SoftwareTaskRecord task;
  while (true) {
    Result<std::optional<SoftwareTaskRecord>> loaded = seams.loadTask(request.requestId, *config);
    if (!loaded.ok() || !*loaded || (*loaded)->digest != digest) return Answer{std::move(response), TaskChanged()};
    task = std::move(**loaded);
    if (task.phase == "complete") break;
    // Sleep fails once the context ends. The last status seen goes back with an uncertain error,
    // because the end of the wait says nothing about the end of the task.
    if (!ctx.Sleep(seams.poll()).ok()) {
      Result<std::string> view = json::EncodeCompact(StatusOf(task));
      if (view.ok()) response.softwareTask = json::RawJson{*view};
      return Answer{std::move(response),
                    OperationError(std::string(kUncertainCode), std::string(kUncertainMessage), ctx.Err())};
    }
  }

  // The completed task is the answer.
  Result<std::string> view = json::EncodeCompact(StatusOf(task));
  if (view.ok()) response.softwareTask = json::RawJson{*view};
  response.softwareResult = task.result;
  response.error = task.failure;
  // The acknowledgement came from the Manager process of that time, which need not be the current
  // one. Zero stays unless the status query below supplies a new id.
  response.managerProcessId = 0;
  if (!task.result.empty()) {
    Result<json::Value> result = json::Parse(task.result.bytes);
    const json::Value* health = result.ok() ? Member(*result, "health") : nullptr;
    if (health != nullptr) {
      response.managerVersion = StringMember(*health, "version");
      response.boot = manager::services::BootStatus{};
      response.boot.state = StringMember(*health, "state");
      response.boot.buildId = StringMember(*health, "buildId");
    }
  }
  if (Result<manager::activation::Journal> journal = seams.readJournal(*config); journal.ok())
    response.journal = *journal;
  // The finished request's id belongs to its task, so the status query needs a new one. The query
  // is an extra: if it fails, the values from the task and the journal file stay.
  Result<std::string> fresh = NewUuidString();
  if (fresh.ok()) {
    control::ControlRequest status;
    status.requestId = *fresh;
    status.command = "software-status";
    Context limited = Context::WithTimeout(ctx, std::chrono::seconds(2));
    Result<control::ControlResponse> current = seams.remoteControl(limited, *config, status);
    if (current.ok() && !current->error) {
      response.software = current->software;
      response.managerVersion = current->managerVersion;
      response.managerProcessId = current->managerProcessId;
      response.boot = current->boot;
      response.journal = current->journal;
    }
  }
  // Success here means that the task finished; whether it worked is told by response.error.
  return Answer{std::move(response), Status()};
}

Result<std::string> WindowsSoftwareTaskStatus(std::string_view id, const DeviceSeams& seams) {
  if (!safeSoftwareTaskID(id)) return Error("canonical software task UUID required");
  PEXO_ASSIGN_OR_RETURN(Config config, seams.enrollment());
  PEXO_ASSIGN_OR_RETURN(std::optional<SoftwareTaskRecord> task, seams.loadTask(id, config));
  if (!task) return Error("software task is not recorded");
  return json::EncodeCompact(StatusOf(*task));
}

// ---------------------------------------------------------------------------
// Proxy

namespace {

// Copies one child stream to `to` until the child closes it.
void Forward(win::PipeEnd& from, std::ostream& to, std::mutex& mu) {
  while (true) {
    Result<std::string> chunk = from.Read();
    if (!chunk.ok() || chunk->empty()) return;
    // Both copiers share the mutex, so chunks stay whole when `out` and `err` lead to the same
    // place. It is not held during Read, where one quiet stream would block the other.
    std::lock_guard<std::mutex> l(mu);
    to.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
    to.flush();
  }
}

Result<std::string> ServiceImage(const InstalledLayout& layout) {
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  PEXO_ASSIGN_OR_RETURN(win::Service service,
                        win::OpenService(scm, kManagerServiceName, win::SERVICE_QUERY_CONFIG));
  PEXO_ASSIGN_OR_RETURN(win::QUERY_SERVICE_CONFIG config, win::QueryServiceConfig(service));
  win::SERVICE_SID_INFO sid;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &sid));
  const std::vector<std::string> words = win::CommandLineToArgv(config.lpBinaryPathName);
  PEXO_ASSIGN_OR_RETURN(std::string image, windowsProxyServiceExecutable(words, layout.releasesDir(),
                                                                         layout.enrollmentPath(),
                                                                         layout.privatePath()));
  // Either dependency shape is accepted; a wrong account, type or start mode fails in both calls.
  if (!windowsManagedServicePolicy(config, sid.dwServiceSidType, false).ok() &&
      !windowsManagedServicePolicy(config, sid.dwServiceSidType, true).ok()) {
    return Error("Windows Manager service policy differs from installed enrollment");
  }
  return image;
}

}  // namespace

Status WindowsDeviceProxy(const Context& ctx, std::string_view request, std::ostream& out, std::ostream& err) {
  if (request.empty() || request.size() > kDeviceRequestLimit || !json::Parse(request).ok()) {
    return Error("bounded JSON Windows device request required");
  }
  PEXO_ASSIGN_OR_RETURN(Config config, windowsDeviceEnrollment());
  PEXO_ASSIGN_OR_RETURN(InstalledLayout layout, installedLayout());
  const Status misplaced = Error("Windows device proxy must run from its protected fixed installer location");
  Result<std::string> self = win::GetModuleFileName();
  // Not knowing its own path counts as being in the wrong place. The path is cleaned and compared
  // without regard to letter case, but only one location passes.
  if (!self.ok() || !winpath::EqualFold(winpath::Clean(*self), layout.proxyPath())) return misplaced;
  PEXO_RETURN_IF_ERROR(manager::access::checkTrustedPath(*self, true));
  PEXO_ASSIGN_OR_RETURN(std::string image, ServiceImage(layout));
  PEXO_RETURN_IF_ERROR(manager::access::checkTrustedPath(image, true));
  PEXO_RETURN_IF_ERROR(installedSoftwarePaths(config, layout));
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> environment, softwareFeatureEnvironment(layout, layout.dataDir()));

  PEXO_ASSIGN_OR_RETURN(win::AnonymousPipe in, win::CreatePipe());
  PEXO_ASSIGN_OR_RETURN(win::AnonymousPipe child_out, win::CreatePipe());
  PEXO_ASSIGN_OR_RETURN(win::AnonymousPipe child_err, win::CreatePipe());
  win::ProcessStartup startup;
  startup.application_name = image;
  // The first word repeats the image by convention; application_name is what selects the program,
  // so spaces in the path cannot change the choice.
  PEXO_ASSIGN_OR_RETURN(startup.command_line, win::BuildCommandLine({image, "device-request-windows"}));
  startup.environment = std::move(environment);
  startup.current_directory = layout.installDir();
  startup.creation_flags = win::kCreateNoWindow;
  startup.std_input = win::StdHandle::Of(in.read);
  startup.std_output = win::StdHandle::Of(child_out.write);
  startup.std_error = win::StdHandle::Of(child_err.write);
  Result<win::ProcessInformation> started = win::CreateProcess(startup);
  (void)in.read.Close();
  (void)child_out.write.Close();
  (void)child_err.write.Close();
  // The child's ends were closed just before, whether or not it started. If this process kept the
  // write ends, the Forward loops would not see the streams end when the child exits.
  if (!started.ok()) return started.status();

  std::mutex mu;
  auto input = std::make_shared<win::PipeEnd>(std::move(in.write));
  // Writing happens on its own thread since a full pipe blocks until the child reads, and the
  // child may itself be blocked on output. Closing the end tells the child that the request is
  // complete.
  std::thread writer([input, bytes = std::string(request)] {
    (void)input->Write(bytes);
    (void)input->Close();
  });
  std::thread out_copy([&] { Forward(child_out.read, out, mu); });
  std::thread err_copy([&] { Forward(child_err.read, err, mu); });

  Status failure;
  while (true) {
    // Waits in steps of 50 ms so that an ended context is noticed soon. The exit is tested before
    // the context, so a child that finished in the same step counts as finished.
    Result<uint32_t> waited = win::WaitForSingleObject(started->process, 50);
    if (!waited.ok()) {
      failure = waited.status();
      (void)win::TerminateProcess(started->process, 1);
      break;
    }
    if (*waited == win::wait::kObject0) break;
    if (Status ended = ctx.Err(); !ended.ok()) {
      failure = Annotate("Manager device request", ended);
      (void)win::TerminateProcess(started->process, 1);
      (void)win::WaitForSingleObject(started->process, 5000);
      break;
    }
  }
  // The copying threads use `mu`, the streams and the pipe ends by reference, so each way out of
  // the loop must pass these joins. They also make sure that the child's output is copied before
  // its status is reported.
  writer.join();
  out_copy.join();
  err_copy.join();
  if (!failure.ok()) return failure;
  PEXO_ASSIGN_OR_RETURN(uint32_t code, win::GetExitCodeProcess(started->process));
  if (code != 0) return Error("Manager device request exited with status " + std::to_string(code));
  return Status();
}

}  // namespace pexo::device
