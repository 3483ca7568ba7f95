/*
 * Starts the worker that carries out host requests, and supplies the checks it works under.
 * `start` fills a controller with functions for network changes, owner authorization and system
 * actions, and then hands it to the worker. Authorization compares the caller's owner id with the
 * running Rozoriz launch, and the network is given the recovery service check as its guard. The
 * functions borrow the daemon and its Manager by reference, so the returned stop function has to
 * be used before either is destroyed.
 */
#include "rozoriz/manager/runtime/host_control.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/host_control/host_requests.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/host_control/system_actions.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/view/close_request.h"

namespace pexo::manager::runtime {
namespace {

using host_control::hostController;

constexpr std::string_view kProcessServicesRequired = "enrolled process services required for host control";
constexpr std::string_view kActiveRequired = "active enrolled Rozoriz required for host request";
constexpr std::string_view kOtherLaunch = "host request belongs to a different Rozoriz launch";
constexpr std::string_view kStoppedOrFenced = "Rozoriz owner is stopped or fenced";
constexpr uint64_t kMaxRecoveryImage = uint64_t{1} << 30;

// Reads in pieces of 64 KiB, so memory use does not grow with the file. Sharing is limited to
// reading, which keeps other processes from opening the file for writing while it is hashed.
Result<std::string> FileSha256(const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr,
                                                     win::kOpenExisting, 0));
  Sha256 hash;
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = win::ReadFile(f, buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    total += *n;
    // The bound is 1 GiB, or 1,073,741,824 bytes: a file of exactly that size is hashed, and one
    // byte more is an error.
    if (total > kMaxRecoveryImage) return Error("recovery executable exceeds bound");
    hash.Update(std::string_view(buf.data(), *n));
  }
  PEXO_RETURN_IF_ERROR(f.Close());
  return hash.HexDigest();
}

// The owner check on the Manager's own process services.
Status CheckOwner(const Context& ctx, const activation::Manager& m, process::ProcessServices& processes,
                  bool mutation, std::string_view owner) {
  activation::Journal journal;
  // The journal is read anew on each call, so a release that stopped being active after the worker
  // started is noticed.
  PEXO_RETURN_IF_ERROR(m.readJournal(journal));
  if (journal.phase != activation::phase::kActive || !journal.current) return Error(std::string(kActiveRequired));
  PEXO_ASSIGN_OR_RETURN(services::BackendState state, processes.Inspect(ctx, *journal.current));
  {
    // The mutex is held for the record load alone and is released before the state is judged.
    std::lock_guard<std::mutex> lock(processes.mutex());
    Result<std::optional<process::ProcessRecord>> record = processes.load();
    // A failed load, a missing record and another launch's id all give the same refusal, so a
    // request passes only with a positive match.
    if (!record.ok() || !*record || (*record)->startupOperationId != owner) return Error(std::string(kOtherLaunch));
  }
  // A stopped backend refuses everything; closed admission or a fenced API refuses only mutations.
  // With `stopped` false and `admissionEnabled` false, a read passes and a mutation does not.
  if (state.stopped || (mutation && (!state.admissionEnabled || state.apiAdmissionFenced))) {
    return Error(std::string(kStoppedOrFenced));
  }
  return Status();
}

}  // namespace

Status verifyWindowsHostRecovery(const Context& ctx, const config::Config& config) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  PEXO_ASSIGN_OR_RETURN(win::Service service, win::OpenService(scm, host_control::kRecoveryServiceName,
                                                               win::SERVICE_QUERY_CONFIG));
  PEXO_ASSIGN_OR_RETURN(win::QUERY_SERVICE_CONFIG configured, win::QueryServiceConfig(service));
  // Splitting by the Windows argument rules keeps a quoted path with spaces whole: "C:\Program
  // Files\a.exe" followed by -x gives the path as the first word and -x as the second.
  const std::vector<std::string> words = win::CommandLineToArgv(configured.lpBinaryPathName);
  if (words.empty()) return Error(std::string(host_control::kHeartbeatStale));
  // The hash is taken from the file as it is now, so an executable replaced since the receipt was
  // written no longer matches.
  PEXO_ASSIGN_OR_RETURN(std::string sha256, FileSha256(words[0]));
  return host_control::verifyWindowsHostRecoveryReceipt(ctx, config, sha256);
}

Result<daemon::HostControl::StopFn> WindowsHostControl::start(const Context& ctx, daemon::HostDaemon& daemon) const {
  const activation::Manager& m = daemon.hostManager();
  const config::Config& config = m.config();
  // The caller gets a stop function that does nothing, so it can call the result without asking
  // whether host control is enabled.
  if (!config.hostControl) return StopFn([] {});
  if (!processes_) return Error(std::string(kProcessServicesRequired));
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, config::backendServiceSID());
  PEXO_RETURN_IF_ERROR(host_control::prepareWindowsHostControl(backend, config));
  // The guard holds its own copy of the configuration, as the network can call it long after this
  // method has returned.
  PEXO_ASSIGN_OR_RETURN(std::shared_ptr<hostcontrol::WindowsNetwork> network,
                        host_control::newWindowsHostNetwork(config, [config](const Context& c) {
                          return verifyWindowsHostRecovery(c, config);
                        }));

  auto controller = std::make_shared<hostController>();
  controller->config = config;
  controller->backendSID = backend;
  controller->network = [network](const Context& c, std::string_view op, std::string_view payload) {
    return network->Execute(c, op, payload);
  };
  std::shared_ptr<process::ProcessServices> processes = processes_;
  // The process services are held by shared ownership, but the Manager only by reference.
  controller->authorize = [&m, processes](const Context& c, bool mutation, std::string_view owner) {
    return CheckOwner(c, m, *processes, mutation, owner);
  };
  host_control::SystemController system;
  // Takes the function assigned above, so system actions and direct network requests go through
  // the same network object. This line has to stay after that assignment.
  system.network = controller->network;
  system.execute = [&daemon, config](const Context& c, std::string_view action, std::string_view requestId,
                                     const host_control::Runner& run) -> Status {
    if (action == host_control::kActionClose) return view::requestViewerClose(requestId, config);
    // Unknown actions are refused before the daemon is stopped, so a bad request leaves it
    // running.
    if (action != host_control::kActionShutdown && action != host_control::kActionReboot) {
      return Error(std::string(host_control::kUnsupportedHostAction));
    }
    // The daemon must stop before the power command runs; if stopping fails, the command is not
    // issued and the error is returned.
    PEXO_RETURN_IF_ERROR(daemon.stopForHostPower(c));
    return run(c, "shutdown.exe", host_control::powerArguments(action)).status();
  };
  // The lambda copies `system`, so its network and execute functions must be set before this
  // point.
  controller->system = [system](const Context& c, std::string_view action, std::string_view requestId) {
    return system.system(c, action, requestId);
  };
  // Started last, when every function of the controller is in place. The worker asks the daemon
  // for an operation through the callback, not once here.
  return StopFn(host_control::startHostRequestWorker(ctx, controller, [&daemon] { return daemon.tryOperation(); }));
}

}  // namespace pexo::manager::runtime
