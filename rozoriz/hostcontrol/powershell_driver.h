// The Windows network driver: every read or change of IPv4 settings runs the
// embedded network script in a fresh Windows PowerShell process, with a
// fixed command line and environment, the script and its request on
// standard input, every stream bounded, a time limit, and strict checks of
// the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/engine/network.h"
#include "core/json/json.h"
#include "core/platform/bounded_run.h"

namespace pexo::hostcontrol {

inline constexpr size_t kMaxWindowsRequest = 65536;      // request bytes
inline constexpr size_t kMaxWindowsInput = 131072;       // standard input
inline constexpr size_t kMaxWindowsOutput = 1 << 20;     // each output stream
inline constexpr size_t kMaxEncodedBootstrap = 7000;     // -EncodedCommand text
inline constexpr size_t kMaxWindowsInventory = 256;      // adapters in a list
inline constexpr size_t kMaxWindowsFailureMessage = 300;  // standard error kept
inline constexpr std::chrono::seconds kWindowsCallLimit{35};
inline constexpr std::chrono::seconds kWindowsStreamWait{1};

// The embedded network script and the bootstrap that checks and runs it
// (its digest placeholder still in place).
std::string_view NetworkScript();
std::string_view NetworkBootstrapTemplate();
inline constexpr std::string_view kBootstrapDigestPlaceholder = "@SCRIPT_SHA256@";

// A byte buffer that refuses a write that would make it hold more than its
// bound ("Windows host result exceeds bound").
class windowsHostOutput final : public win::OutputBuffer {
 public:
  explicit windowsHostOutput(size_t bound = kMaxWindowsOutput) : bound_(bound) {}
  Status Write(std::string_view data) override;
  const std::string& bytes() const override { return bytes_; }

 private:
  size_t bound_;
  std::string bytes_;
};

// How one PowerShell process is started.
struct WindowsHostCommand {
  std::string windows_directory;
  std::string system_directory;
  std::string executable;         // <system>\WindowsPowerShell\v1.0\powershell.exe
  std::string encoded_bootstrap;  // Base64 of the UTF-16LE bootstrap
  std::string script;             // sent with every request
  std::chrono::milliseconds time_limit = kWindowsCallLimit;

  std::vector<std::string> Arguments() const;  // program name first
  std::vector<std::string> Environment() const;
};

// The command for `script`: its digest goes into the bootstrap.
Result<WindowsHostCommand> NewWindowsHostCommand(std::string_view script);
// The UTF-16LE bytes of UTF-8 text (invalid sequences become U+FFFD).
std::string Utf16LE(std::string_view utf8);

// Runs one request through `command`. A failed run is the coded error
// network_command_failed carrying the start of standard error.
Result<std::string> RunWindowsHostCommand(const WindowsHostCommand& command, const Context& ctx,
                                          std::string_view request);

// The request the script reads.
struct windowsNetworkInput {
  int64_t version = 1;
  std::string operation;
  std::string interfaceName;
  std::optional<engine::WindowsAdapter> adapter;
  std::optional<engine::NetworkConfiguration> configuration;
  std::optional<engine::WindowsSnapshot> before;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &windowsNetworkInput::version),
      json::Field("operation", &windowsNetworkInput::operation),
      json::Field("interfaceName", &windowsNetworkInput::interfaceName, json::kOmitEmpty),
      json::Field("adapter", &windowsNetworkInput::adapter, json::kOmitEmpty),
      json::Field("configuration", &windowsNetworkInput::configuration, json::kOmitEmpty),
      json::Field("before", &windowsNetworkInput::before, json::kOmitEmpty));
};

// The replies of the script.
struct windowsSnapshotReply {
  int64_t version = 0;
  std::optional<engine::WindowsSnapshot> snapshot;
  static constexpr auto kJsonFields = json::Fields(json::Field("version", &windowsSnapshotReply::version),
                                                   json::Field("snapshot", &windowsSnapshotReply::snapshot));
};
struct windowsListReply {
  int64_t version = 0;
  std::optional<std::vector<engine::WindowsSnapshot>> interfaces;
  static constexpr auto kJsonFields = json::Fields(json::Field("version", &windowsListReply::version),
                                                   json::Field("interfaces", &windowsListReply::interfaces));
};

// What the host network transaction needs of Windows.
class WindowsNetworkDriver {
 public:
  virtual ~WindowsNetworkDriver() = default;
  virtual Result<std::vector<engine::WindowsSnapshot>> List(const Context& ctx) const = 0;
  virtual Result<engine::WindowsSnapshot> Snapshot(const Context& ctx, std::string_view interface_name) const = 0;
  virtual Result<engine::WindowsSnapshot> Observe(const Context& ctx, const engine::WindowsAdapter& adapter) const = 0;
  virtual Result<engine::WindowsSnapshot> Apply(const Context& ctx, const engine::WindowsAdapter& adapter,
                                                const engine::NetworkConfiguration& configuration) const = 0;
  // Observes and demands the configuration with persistent entries.
  virtual Result<engine::WindowsSnapshot> Persist(const Context& ctx, const engine::WindowsAdapter& adapter,
                                                  const engine::NetworkConfiguration& configuration) const = 0;
  virtual Result<engine::WindowsSnapshot> Restore(const Context& ctx, const engine::WindowsSnapshot& before) const = 0;
};

class WindowsPowerShellDriver final : public WindowsNetworkDriver {
 public:
  using CallFunc = std::function<Result<std::string>(const Context&, std::string_view)>;
  // Runs the script with the request bytes and returns the reply bytes.
  CallFunc Call;

  // Sends one request (version 1) through Call.
  Result<std::string> call(const Context& ctx, windowsNetworkInput request) const;

  Result<std::vector<engine::WindowsSnapshot>> List(const Context& ctx) const override;
  Result<engine::WindowsSnapshot> Snapshot(const Context& ctx, std::string_view interface_name) const override;
  Result<engine::WindowsSnapshot> Observe(const Context& ctx, const engine::WindowsAdapter& adapter) const override;
  Result<engine::WindowsSnapshot> Apply(const Context& ctx, const engine::WindowsAdapter& adapter,
                                        const engine::NetworkConfiguration& configuration) const override;
  Result<engine::WindowsSnapshot> Persist(const Context& ctx, const engine::WindowsAdapter& adapter,
                                          const engine::NetworkConfiguration& configuration) const override;
  Result<engine::WindowsSnapshot> Restore(const Context& ctx, const engine::WindowsSnapshot& before) const override;

 private:
  Result<engine::WindowsSnapshot> SnapshotCall(const Context& ctx, windowsNetworkInput request,
                                               const engine::WindowsAdapter* sent) const;
};

// The driver running the embedded script through Windows PowerShell.
Result<WindowsPowerShellDriver> NewWindowsNetworkDriver();
// The same over a prepared command (tests shorten its limit or alter its script).
WindowsPowerShellDriver WindowsNetworkDriverFor(WindowsHostCommand command);

}  // namespace pexo::hostcontrol
