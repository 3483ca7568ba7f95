/*
 * Runs both ends of the local control pipe: naming it, listening, dialling, checking who is on the
 * other end, and marking the end of input. The listener keeps one instance free for the next
 * client: Accept takes it and waits on it, and MakeNext or Release puts another in its place. A
 * mutex guards the free instance and the closed and waiting flags, but is not held during the wait
 * for a client. Both ends derive the name from the configuration, so they meet only if state root,
 * project and profile agree.
 */
#include "rozoriz/manager/control/pipe.h"

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/security_api.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/control/peer_identity.h"

namespace pexo::control {
namespace {

constexpr uint32_t kOpenMode = win::kPipeAccessDuplex;
// Message mode is what lets an empty message mark the end of input; on a byte pipe
// closeControlWrite and readControlInput could not work together.
constexpr uint32_t kPipeMode =
    win::kPipeTypeMessage | win::kPipeReadmodeMessage | win::kPipeWait | win::kPipeRejectRemoteClients;
// How long a client waits for a free instance before it tries again.
constexpr uint32_t kBusyWaitMs = 250;

Result<win::Pipe> NewInstance(std::string_view name, std::string_view sddl, uint32_t extra_flags) {
  return win::CreateNamedPipeWithSddl(name, kOpenMode | extra_flags, kPipeMode, win::kPipeUnlimitedInstances,
                                      kControlPipeBuffer, kControlPipeBuffer, 0, sddl);
}

// The user of this process's token; an unreadable token matches nobody.
std::optional<win::Sid> OwnUser() {
  Result<win::Token> own = win::GetCurrentProcessToken();
  if (!own.ok()) return std::nullopt;
  return own->user;
}

}  // namespace

// The zero bytes keep the parts apart, so project "ab" with profile "c" differs from "a" with
// "bc". Only the state root is lower-cased, so its ASCII case does not matter while that of the
// ids does. Changing anything here cuts off clients that still compute the old name.
std::string controlPipe(const manager::config::Config& config) {
  std::string material = AsciiLower(config.stateRoot);
  material.push_back('\0');
  material += config.projectId;
  material.push_back('\0');
  material += config.profileId;
  Sha256 h;
  h.Update(material);
  return std::string(kControlPipePrefix) + HexLower(h.Digest().substr(0, 16));
}

ControlListener::ControlListener(std::string name, std::string sddl, win::Pipe first, PipeInstanceCalls calls)
    : name_(std::move(name)),
      sddl_(std::move(sddl)),
      calls_(std::move(calls)),
      accepting_(Context::WithCancel(Context::Background())),
      free_(std::move(first)) {
  // Instances made later go without the first-instance flag, since the name exists by then and the
  // flag would make them fail.
  if (!calls_.make)
    calls_.make = [](std::string_view name, std::string_view sddl) { return NewInstance(name, sddl, 0); };
  if (!calls_.connect) calls_.connect = win::ConnectNamedPipe;
}

ControlListener::~ControlListener() { Close(); }

// Takes the free instance, or makes one if there is none, and waits for a client with the lock
// released so that Close and Release can run meanwhile. `waiting_` tells them that an unconnected
// instance is already out.
Result<win::Pipe> ControlListener::Accept() {
  win::Pipe instance;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error(std::string(kListenerClosed));
    if (!free_.valid()) {
      Result<win::Pipe> made = calls_.make(name_, sddl_);
      if (!made.ok()) return Annotate("making a Manager control pipe instance", made.status());
      free_ = std::move(*made);
    }
    instance = std::move(free_);
    waiting_ = true;
  }
  Status connected = calls_.connect(instance, accepting_);
  // A client may connect between the making of the instance and this call; Windows reports that as
  // an error although the connection stands.
  if (IsWin32(connected, win32::kPipeConnected)) connected = Status();
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_ = false;
    closed = closed_;
    if (connected.ok()) return instance;
    // The name stays held: a failed instance goes once the next one exists.
    MakeNextLocked();
  }
  (void)instance.Close();
  // Uses the copy read under the lock, so a wait ended by Close is reported as closed and not as a
  // connect failure.
  if (closed) return Error(std::string(kListenerClosed));
  return Annotate("waiting for a Manager control pipe client", connected);
}

void ControlListener::MakeNext() {
  std::lock_guard<std::mutex> lock(mu_);
  MakeNextLocked();
}

void ControlListener::MakeNextLocked() {
  // Keeps at most one instance without a client: nothing is made while one is free or Accept is
  // waiting on one.
  if (closed_ || free_.valid() || waiting_) return;
  Result<win::Pipe> next = calls_.make(name_, sddl_);
  if (next.ok()) free_ = std::move(*next);  // else the next Accept tries again and reports
}

void ControlListener::Release(win::Pipe connection) {
  std::lock_guard<std::mutex> lock(mu_);
  // Never a second instance without a client: a client would wait on it
  // unserved while Accept waits on the other.
  if (!closed_ && !free_.valid() && !waiting_ && win::DisconnectNamedPipe(connection).ok()) {
    free_ = std::move(connection);
    return;
  }
  (void)connection.Close();
}

void ControlListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  // Set before the cancel and under the lock, so an Accept woken by the cancel finds the flag
  // already true.
  closed_ = true;
  accepting_.Cancel();
  if (free_.valid()) (void)free_.Close();
}

bool ControlListener::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Result<std::unique_ptr<ControlListener>> listenControl(const manager::config::Config& config, PipeInstanceCalls calls) {
  PEXO_ASSIGN_OR_RETURN(win::Token own, win::GetCurrentProcessToken());
  std::string sddl;
  if (config.production()) {
    if (!own.IsLocalSystem()) return Error(std::string(kListenerNotSystem));
    sddl = std::string(kProductionPipeSddl);
  } else {
    // A protected access list: full access for the system account and for the user running this
    // process, with nothing inherited.
    sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + own.user.ToString() + ")";
  }
  const std::string name = controlPipe(config);
  // The first-instance flag makes creation fail if the name already exists, so a second listener
  // cannot join a pipe that another process serves.
  PEXO_ASSIGN_OR_RETURN(win::Pipe first, NewInstance(name, sddl, win::kFileFlagFirstPipeInstance));
  return std::make_unique<ControlListener>(name, std::move(sddl), std::move(first), std::move(calls));
}

// Only a busy pipe is tried again. The loop is needed because another client can take the freed
// instance between the wait and the next open; a wait that runs out after 250 ms also just leads
// to another attempt, until the context ends.
Result<win::Pipe> dialControl(const Context& ctx, const manager::config::Config& config) {
  const std::string name = controlPipe(config);
  while (true) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    Result<win::Pipe> pipe = win::OpenPipe(name, win::kGenericRead | win::kGenericWrite, ctx);
    if (pipe.ok() || !IsWin32(pipe.status(), win32::kPipeBusy)) return pipe;
    Status waited = win::WaitNamedPipe(name, kBusyWaitMs, ctx);
    if (!waited.ok() && !IsWin32(waited, win32::kSemTimeout)) return waited;
  }
}

// For the client end only. The flush waits until the server has read what was written; the
// zero-length message then tells readControlInput that the input is complete, while the pipe stays
// open for the answer.
Status closeControlWrite(const win::Pipe& connection, const Context& ctx) {
  if (!connection.valid() || connection.server()) return Error("message-mode Manager pipe required");
  PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(connection, ctx));
  return win::WriteFile(connection, "", 0, ctx).status();
}

Result<uint32_t> pipePeerProcess(const win::Pipe& connection, bool server) {
  if (!connection.valid()) return Error("native Manager pipe handle required");
  Result<uint32_t> pid =
      server ? win::GetNamedPipeServerProcessId(connection) : win::GetNamedPipeClientProcessId(connection);
  if (!pid.ok()) return Wrap(pid.status(), "Manager pipe peer process unavailable");
  if (*pid == 0) return Error("Manager pipe peer process unavailable");
  return *pid;
}

Status authorizeControlPeer(const win::Pipe& connection, const manager::config::Config& config) {
  // The token the client connected with: bound to this connection, so a
  // process id that a later process reuses cannot stand in for it.
  if (!connection.valid()) return Error("native Manager pipe handle required");
  Result<win::Token> client = win::GetNamedPipeClientToken(connection);
  if (!client.ok()) return Wrap(client.status(), "Manager pipe client token unavailable");
  const win::Token& token = *client;
  if (token.IsLocalSystem()) return Status();
  if (config.production()) {
    const win::Sid admins = win::sids::Administrators();
    for (const win::TokenGroup& g : token.groups) {
      // Membership alone is not enough: a filtered administrator token still lists the group, but
      // not as enabled.
      if (g.sid == admins && g.enabled()) return Status();
    }
    return Error(std::string(kClientNotAdmin));
  }
  std::optional<win::Sid> own = OwnUser();
  if (own && *own == token.user) return Status();
  return Error(std::string(kClientOtherAccount));
}

// The client's check of the server. It goes by the server's process id and that process's token;
// an `expected` of 0 or less skips the comparison of ids but not the account check.
Status authorizeControlProcessPeer(const win::Pipe& connection, int64_t expected,
                                   const manager::config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(uint32_t pid, pipePeerProcess(connection, true));
  if (expected > 0 && static_cast<int64_t>(pid) != expected) return Error(std::string(kServerOtherProcess));
  PEXO_ASSIGN_OR_RETURN(win::Token token, controlPeerToken(pid));
  if (config.production()) {
    if (!token.IsLocalSystem()) return Error(std::string(kServerNotSystem));
    return Status();
  }
  std::optional<win::Sid> own = OwnUser();
  if (!own || !(*own == token.user)) return Error(std::string(kServerOtherAccount));
  return Status();
}

Result<std::string> readControlInput(const win::Pipe& connection, size_t limit, const Context& ctx) {
  std::string text;
  while (true) {
    // The limit covers all messages together: with a limit of 1,048,576 and 1,000 bytes read, the
    // next message may hold 1,047,576.
    Result<std::string> message = win::ReadMessage(connection, limit - text.size(), ctx);
    if (!message.ok()) {
      if (IsWin32(message.status(), win32::kBrokenPipe)) return text;  // the other end closed: the end of its input
      if (IsWin32(message.status(), win32::kMoreData)) return Error(std::string(kControlInputTooLong));
      return message.status();
    }
    if (message->empty()) return text;
    text += *message;
  }
}

}  // namespace pexo::control
