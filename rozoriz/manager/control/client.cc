/*
 * Carries one request to the Manager over the control pipe and sorts failures by how far the
 * exchange got. Nothing is sent until the request is valid and encoded and the process at the
 * other end is authorized. Once sending has begun the command may have run, so a lost answer gets
 * its own code and a text that warns against automatic repetition. Work without the daemon takes
 * the owner lock instead of the pipe.
 */
#include "rozoriz/manager/control/client.h"

#include "core/lockfile/lockfile.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/control/pipe.h"

namespace pexo::control {
namespace {

// Owns the open lock file behind the general Held interface; destroying it closes the file and so
// gives up the lock.
class HeldFile final : public manager::services::Held {
 public:
  explicit HeldFile(win::File f) : f_(std::move(f)) {}

 private:
  win::File f_;
};

}  // namespace

Result<ControlResponse> remoteControl(const Context& ctx, int64_t expected, const manager::config::Config& config,
                                      const ControlRequest& request) {
  if (!validControl(request)) return Error(std::string(kInvalidRequest));
  PEXO_ASSIGN_OR_RETURN(std::string text, EncodeControlRequest(request));
  text.push_back('\n');
  // Every call below ends when this context does, which closes the exchange.
  Context exchange = Context::WithTimeout(ctx, kControlExchangeLimit);
  Result<win::Pipe> connection = dialControl(exchange, config);
  if (!connection.ok()) {
    return OperationError(std::string(kControlUnavailableCode), std::string(kChannelUnavailable), connection.status());
  }
  // Must stay ahead of the first write, so that an unauthorized process never receives the
  // request.
  PEXO_RETURN_IF_ERROR(authorizeControlProcessPeer(*connection, expected, config));
  auto closed = [](Status cause) {
    return OperationError(std::string(kClosedWithoutAnswerCode), std::string(kClosedWithoutAnswer), std::move(cause));
  };
  // Writing or ending the input finds the other end gone (232, 109): the
  // Manager closed the connection before its answer.
  Status sent = win::WriteFile(*connection, text.data(), text.size(), exchange).status();
  if (sent.ok()) sent = closeControlWrite(*connection, exchange);
  // Only these two codes mean a closed connection. Other send failures, such as an expired
  // context, are returned as they are.
  if (IsWin32(sent, win32::kNoData) || IsWin32(sent, win32::kBrokenPipe)) return closed(sent);
  PEXO_RETURN_IF_ERROR(sent);
  Result<std::string> answer = readControlInput(*connection, kControlMessageLimit, exchange);
  // The request has gone out in full by now, so a failed read says nothing about whether the
  // command ran.
  if (!answer.ok()) {
    return OperationError(std::string(kOutcomeUncertainCode), std::string(kAnswerUnconfirmed), answer.status());
  }
  // A clean end with zero bytes is a successful read; without this test it would surface as a
  // decode error.
  if (answer->empty()) return closed(Error("Manager control connection ended before any answer"));
  return DecodeControlResponse(*answer);
}

Result<ControlResponse> RemoteControlFromProcess(const Context& ctx, int64_t pid, const manager::config::Config& config,
                                                 const ControlRequest& request) {
  // Only a value above 0 binds remoteControl to one process, so passing 0 on would silently drop
  // the restriction this function promises.
  if (pid <= 0) return Error("exact Manager process required");
  return remoteControl(ctx, pid, config, request);
}

std::string ManagerOwnerLockPath(const manager::config::Config& config) {
  return winpath::Join(manager::config::StateDataDir(config), "manager-owner.lock");
}

Result<manager::services::HeldPtr> DirectControlLock(const manager::config::Config& config) {
  Result<win::File> lock = lockfile::CreateLockFile(ManagerOwnerLockPath(config));
  // Every lock failure is reported as a busy channel; the real reason stays attached as the cause.
  if (!lock.ok()) return OperationError(std::string(kControlUnavailableCode), std::string(kChannelBusy), lock.status());
  return manager::services::HeldPtr(std::make_unique<HeldFile>(std::move(*lock)));
}

}  // namespace pexo::control
