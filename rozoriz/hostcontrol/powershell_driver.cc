/*
 * Each operation fills a windowsNetworkInput, which call encodes and hands to Call; in a driver
 * from WindowsNetworkDriverFor, that starts one process through RunWindowsHostCommand. The reply
 * text travels back to List or SnapshotCall, which decode and check it before the caller sees a
 * result. Input that the driver can refuse by itself gives a plain error and starts no process,
 * while a failed run gives a coded one. Between calls the driver keeps nothing but its prepared
 * command.
 */
#include "rozoriz/hostcontrol/powershell_driver.h"

#include <memory>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

namespace pexo::hostcontrol {

namespace embedded {
extern const std::string_view network_ps1;
extern const std::string_view bootstrap_ps1;
}  // namespace embedded

std::string_view NetworkScript() { return embedded::network_ps1; }
std::string_view NetworkBootstrapTemplate() { return embedded::bootstrap_ps1; }

using engine::NetworkConfiguration;
using engine::WindowsAdapter;
using engine::WindowsSnapshot;

namespace {

constexpr std::string_view kDefaultFailure = "Operazione IPv4 Windows non riuscita";

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Standard error as the failure's message: trimmed, at most 300 bytes (never
// ending inside a UTF-8 sequence), or the fixed text when nothing remains.
std::string FailureMessage(std::string_view err) {
  while (!err.empty() && IsSpaceByte(err.front())) err.remove_prefix(1);
  while (!err.empty() && IsSpaceByte(err.back())) err.remove_suffix(1);
  // Trimming comes first so that leading blanks don't use up the 300 bytes: two spaces, a newline
  // and 400 letters give the first 300 letters.
  err = CutUtf8(err, kMaxWindowsFailureMessage);
  if (err.empty()) return std::string(kDefaultFailure);
  return std::string(err);
}

Status CommandFailed(std::string_view err, Status cause) {
  return engine::NetworkError("network_command_failed", FailureMessage(err), std::move(cause));
}

// Compose the standard-input object: the script and the request.
Result<std::string> StandardInput(const WindowsHostCommand& command, std::string_view request) {
  // The request is spliced in as JSON, not as a string, so it must already have parsed;
  // RunWindowsHostCommand sees to that. The bound is checked on the finished text because escaping
  // lengthens it: a '<' in the request takes six bytes here.
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("script");
  w.String(command.script);
  w.Key("request");
  w.Raw(request);
  w.EndObject();
  if (!w.status().ok() || w.text().size() > kMaxWindowsInput) return Error("Windows host input exceeds bound");
  return w.Take();
}

}  // namespace

Status windowsHostOutput::Write(std::string_view data) {
  // Compares with the room left, which can't wrap because bytes_ never outgrows bound_. A refused
  // write adds nothing: with a bound of 10 and 8 bytes held, 2 more fit, but 3 are refused whole.
  if (data.size() > bound_ - bytes_.size()) return Error("Windows host result exceeds bound");
  bytes_.append(data);
  return Status::Ok();
}

std::string Utf16LE(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    Rune r = DecodeRune(utf8, i);
    i += r.length;
    uint32_t c = r.value;
    // Code points above U+FFFF need a surrogate pair. For U+1F600, c becomes 0xF600, the units are
    // 0xD83D and 0xDE00, and the bytes are 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// PowerShell takes -EncodedCommand as Base64 of UTF-16LE text, which spares the bootstrap any
// quoting. -NoProfile keeps profile scripts out, and -NonInteractive makes a prompt fail rather
// than wait for input.
std::vector<std::string> WindowsHostCommand::Arguments() const {
  return {executable, "-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded_bootstrap};
}

std::vector<std::string> WindowsHostCommand::Environment() const {
  return {"SystemRoot=" + windows_directory, "WINDIR=" + windows_directory,
          "PATH=" + system_directory + ";" + windows_directory};
}

Result<WindowsHostCommand> NewWindowsHostCommand(std::string_view script) {
  WindowsHostCommand c;
  PEXO_ASSIGN_OR_RETURN(c.system_directory, win::GetKnownFolderPath(win::KnownFolder::kSystem));
  PEXO_ASSIGN_OR_RETURN(c.windows_directory, win::GetKnownFolderPath(win::KnownFolder::kWindows));
  c.executable = winpath::Join({c.system_directory, "WindowsPowerShell", "v1.0", "powershell.exe"});
  std::string bootstrap(NetworkBootstrapTemplate());
  // The digest has to go in before the encoding, while the placeholder can still be found as text.
  // Its 64 hex digits replace 15 characters.
  const size_t at = bootstrap.find(kBootstrapDigestPlaceholder);
  if (at == std::string::npos) return Error("network bootstrap lacks its digest placeholder");
  bootstrap.replace(at, kBootstrapDigestPlaceholder.size(), Sha256Hex(script));
  c.encoded_bootstrap = Base64Encode(Utf16LE(bootstrap));
  // Base64 turns 3 bytes into 4 characters, so 7000 characters hold 5250 bytes, or 2625 UTF-16
  // units of bootstrap. The script isn't counted, as it travels on standard input.
  if (c.encoded_bootstrap.size() > kMaxEncodedBootstrap) return Error("fixed Windows host command exceeds bound");
  c.script = std::string(script);
  return c;
}

Result<std::string> RunWindowsHostCommand(const WindowsHostCommand& command, const Context& ctx,
                                          std::string_view request) {
  if (request.empty() || request.size() > kMaxWindowsRequest || !json::Parse(request).ok()) {
    return Error("bounded private Windows host request required");
  }
  PEXO_ASSIGN_OR_RETURN(std::string input, StandardInput(command, request));
  // The earlier of the caller's deadline and the command's limit applies. A context that has
  // already ended is reported as network_command_failed before any process is started.
  Context run = Context::WithTimeout(ctx, command.time_limit);
  if (Status ended = run.Err(); !ended.ok()) return CommandFailed("", Annotate("Windows host call", ended));

  win::ProcessStartup startup;
  startup.application_name = command.executable;
  PEXO_ASSIGN_OR_RETURN(startup.command_line, win::BuildCommandLine(command.Arguments()));
  startup.environment = command.Environment();
  startup.creation_flags = win::kCreateNoWindow;
  win::BoundedRunResult r = win::RunBounded(
      std::move(startup), std::move(input), run, std::make_unique<windowsHostOutput>(),
      std::make_unique<windowsHostOutput>(), {.label = "Windows host call", .stream_wait = kWindowsStreamWait});
  // Standard error read before the failure still supplies the message, so a script that explains
  // its failure is reported in its own words and a silent one with the fixed text.
  if (!r.failure.ok()) return CommandFailed(r.err, r.failure);
  return std::move(r.out);
}

// ---------------------------------------------------------------------------
// The driver.

Result<WindowsPowerShellDriver> NewWindowsNetworkDriver() {
  PEXO_ASSIGN_OR_RETURN(WindowsHostCommand command, NewWindowsHostCommand(NetworkScript()));
  return WindowsNetworkDriverFor(std::move(command));
}

WindowsPowerShellDriver WindowsNetworkDriverFor(WindowsHostCommand command) {
  WindowsPowerShellDriver d;
  // The closure owns the command, so the driver doesn't depend on the caller's object and reuses
  // the same script and bootstrap for each request.
  d.Call = [command = std::move(command)](const Context& ctx, std::string_view request) {
    return RunWindowsHostCommand(command, ctx, request);
  };
  return d;
}

Result<std::string> WindowsPowerShellDriver::call(const Context& ctx, windowsNetworkInput request) const {
  if (!Call) return Error("fixed Windows IPv4 executor required");
  // Overwrites whatever version the caller set, so that the field can't vary between operations.
  request.version = 1;
  Result<std::string> bytes = json::EncodeCompact(request);
  if (!bytes.ok() || bytes->size() > kMaxWindowsRequest) return Error("bounded Windows IPv4 input required");
  return Call(ctx, *bytes);
}

Result<WindowsSnapshot> WindowsPowerShellDriver::SnapshotCall(const Context& ctx, windowsNetworkInput request,
                                                              const WindowsAdapter* sent) const {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, call(ctx, std::move(request)));
  windowsSnapshotReply reply;
  PEXO_RETURN_IF_ERROR(engine::decodeWindowsReply(bytes, reply));
  if (reply.version != 1 || !reply.snapshot || !reply.snapshot->Validate().ok()) {
    return Error("observed physical Windows IPv4 result required");
  }
  // Only GUID and MAC decide whether this is the same adapter; a different name or index passes
  // this check. Snapshot passes null because it knows just the alias, and compares that itself.
  if (sent != nullptr &&
      (reply.snapshot->adapter.guid != sent->guid || reply.snapshot->adapter.macAddress != sent->macAddress)) {
    return Error("Windows executor returned another physical adapter");
  }
  return std::move(*reply.snapshot);
}

Result<std::vector<WindowsSnapshot>> WindowsPowerShellDriver::List(const Context& ctx) const {
  windowsNetworkInput request;
  request.operation = "list";
  PEXO_ASSIGN_OR_RETURN(std::string bytes, call(ctx, std::move(request)));
  windowsListReply reply;
  PEXO_RETURN_IF_ERROR(engine::decodeWindowsReply(bytes, reply));
  // The optional tells a missing list from an empty one: an empty list is accepted, a missing one
  // isn't. 256 adapters pass and 257 are refused.
  if (reply.version != 1 || !reply.interfaces || reply.interfaces->size() > kMaxWindowsInventory) {
    return Error("complete Windows network inventory required");
  }
  return std::move(*reply.interfaces);
}

Result<WindowsSnapshot> WindowsPowerShellDriver::Snapshot(const Context& ctx, std::string_view interface_name) const {
  if (!engine::ValidNetworkInterfaceName(interface_name, "windows")) return Error("invalid Windows interface name");
  windowsNetworkInput request;
  request.operation = "snapshot";
  request.interfaceName = std::string(interface_name);
  PEXO_ASSIGN_OR_RETURN(WindowsSnapshot s, SnapshotCall(ctx, std::move(request), nullptr));
  if (s.adapter.name != interface_name) return Error("Windows executor returned a different interface alias");
  return s;
}

Result<WindowsSnapshot> WindowsPowerShellDriver::Observe(const Context& ctx, const WindowsAdapter& adapter) const {
  PEXO_RETURN_IF_ERROR(adapter.Validate());
  windowsNetworkInput request;
  request.operation = "observe";
  request.adapter = adapter;
  return SnapshotCall(ctx, std::move(request), &adapter);
}

Result<WindowsSnapshot> WindowsPowerShellDriver::Apply(const Context& ctx, const WindowsAdapter& adapter,
                                                       const NetworkConfiguration& configuration) const {
  PEXO_RETURN_IF_ERROR(adapter.Validate());
  // The script receives the normalized copy, not the caller's text, so an address given with
  // blanks around it still works. A configuration with autoconnect off is refused before any
  // process starts.
  Result<NetworkConfiguration> normalized = engine::normalizeWindowsConfiguration(configuration);
  if (!normalized.ok() || !normalized->autoconnect) return Error("supported Windows IPv4 configuration required");
  windowsNetworkInput request;
  request.operation = "apply";
  request.adapter = adapter;
  request.configuration = std::move(*normalized);
  return SnapshotCall(ctx, std::move(request), &adapter);
}

Result<WindowsSnapshot> WindowsPowerShellDriver::Persist(const Context& ctx, const WindowsAdapter& adapter,
                                                         const NetworkConfiguration& configuration) const {
  // Sends only an observe request; the entries must already be persistent from an earlier Apply,
  // and this call confirms it.
  PEXO_ASSIGN_OR_RETURN(WindowsSnapshot observed, Observe(ctx, adapter));
  if (!engine::windowsCandidate(true, configuration, observed)) {
    return Error("persistent Windows candidate does not match");
  }
  return observed;
}

Result<WindowsSnapshot> WindowsPowerShellDriver::Restore(const Context& ctx, const WindowsSnapshot& before) const {
  PEXO_RETURN_IF_ERROR(before.Validate());
  windowsNetworkInput request;
  // The whole earlier snapshot goes along as the target. The reply is checked for adapter identity
  // but not compared with before, so a caller that needs proof of the rollback has to compare the
  // two.
  request.operation = "restore";
  request.adapter = before.adapter;
  request.before = before;
  return SnapshotCall(ctx, std::move(request), &before.adapter);
}

}  // namespace pexo::hostcontrol
