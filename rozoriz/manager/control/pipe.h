// The control pipe: a local message-mode named pipe per state root and
// project, one request and one answer per connection, with the peer checked
// by process token on both ends.
//
// Framing: the client writes the request (compact JSON and a newline) as one
// message, then an empty message that ends its input; the server reads up to
// that end, answers with one message and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/pipe.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/peer_identity.h"

namespace pexo::control {

inline constexpr std::string_view kControlPipePrefix = "\\\\.\\pipe\\PexoTechnology.PexoRozorizManager.";
inline constexpr uint32_t kControlPipeBuffer = 65536;

inline constexpr std::string_view kProductionPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Refusals of the peer checks.
inline constexpr std::string_view kListenerNotSystem = "production Manager pipe requires the enrolled SYSTEM service";
inline constexpr std::string_view kClientNotAdmin = "elevated administrator or SYSTEM required for Manager control";
inline constexpr std::string_view kClientOtherAccount = "Manager pipe client account not authorized";
inline constexpr std::string_view kServerOtherProcess = "Manager pipe process differs from its OS service";
inline constexpr std::string_view kServerNotSystem = "Manager pipe server is not the SYSTEM service";
inline constexpr std::string_view kServerOtherAccount = "Manager pipe server account differs from development owner";

// The prefix and 32 lower-case hex digits of the SHA-256 of the lower-cased
// state root, NUL, the project id, NUL and the profile id.
std::string controlPipe(const manager::config::Config& config);

// How a listener makes an instance of its pipe and waits on it for a client;
// an empty member takes the platform's call. Tests replace one to inject a
// failure.
struct PipeInstanceCalls {
  std::function<Result<win::Pipe>(std::string_view name, std::string_view sddl)> make;
  std::function<Status(const win::Pipe&, const Context&)> connect;
};

inline constexpr std::string_view kListenerClosed = "Manager control listener closed";

// Server side: instances of the enrollment's pipe, handed out one connected
// client at a time. The instance for the next client is made by MakeNext
// once a connected one is handed on (or by the next Accept), and before a
// failed one is closed, so the name stays held.
class ControlListener {
 public:
  ControlListener(std::string name, std::string sddl, win::Pipe first, PipeInstanceCalls calls = {});
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Waits for the next client. Once the listener is closed it fails with
  // kListenerClosed and closed() is true; any other failure concerns one
  // client or one instance, and the next call tries again.
  Result<win::Pipe> Accept();
  // Makes the instance for the next client unless there is one; a failure
  // is left for the next Accept to report. A server calls it once the
  // connected client is in other hands, so the next client never waits
  // for an instance.
  void MakeNext();
  // Takes back a connection that was served: when the listener has no
  // instance for the next client (none could be made) it becomes that
  // instance, else it is closed. The pipe thus keeps serving while no new
  // instance can be made.
  void Release(win::Pipe connection);
  // Ends a waiting Accept and every later one. Safe from any thread, twice too.
  void Close();
  bool closed();

 private:
  void MakeNextLocked();  // mu_ held

  std::string name_;
  std::string sddl_;
  PipeInstanceCalls calls_;
  Context accepting_;
  std::mutex mu_;
  win::Pipe free_;        // the instance for the next client
  bool waiting_ = false;  // Accept waits for a client on an instance
  bool closed_ = false;
};

// The listener with the descriptor of the mode: production admits SYSTEM and
// Administrators and needs the service to run as LocalSystem; development
// admits SYSTEM and the serving account.
Result<std::unique_ptr<ControlListener>> listenControl(const manager::config::Config& config,
                                                       PipeInstanceCalls calls = {});

// Connects to the enrollment's pipe, waiting while every instance is busy.
// A pipe that does not exist gives the platform's not-exist error.
Result<win::Pipe> dialControl(const Context& ctx, const manager::config::Config& config);

// Ends the client's input: waits until the server has read what was written,
// then writes the empty message.
Status closeControlWrite(const win::Pipe& connection, const Context& ctx);

// The process id of the server (`server` true, asked by a client) or of the
// client (asked by the server).
Result<uint32_t> pipePeerProcess(const win::Pipe& connection, bool server);

// The daemon's check of a connected client, by the token it connected with.
Status authorizeControlPeer(const win::Pipe& connection, const manager::config::Config& config);
// A client's check of the server; `expected` > 0 names the one process.
Status authorizeControlProcessPeer(const win::Pipe& connection, int64_t expected,
                                   const manager::config::Config& config);

// Messages up to the empty message or the other end's close, at most
// `limit` bytes together; more gives kControlInputTooLong.
inline constexpr std::string_view kControlInputTooLong = "Manager control message exceeds its bound";
Result<std::string> readControlInput(const win::Pipe& connection, size_t limit, const Context& ctx);

}  // namespace pexo::control
