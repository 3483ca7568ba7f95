/*
 * Runs Windows' shutdown.exe with one of two fixed argument lists, and puts the roll-back of a
 * pending network change ahead of a power action. The controller asks the network executor for its
 * status, rolls back if needed, and then hands the action and the runner to the daemon's executor.
 * An error on the way returns before that executor is called. Closing the application skips the
 * network steps.
 */
#include "rozoriz/manager/host_control/system_actions.h"

#include <optional>

#include "core/json/json.h"
#include "core/platform/bounded_run.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/hostcontrol/network_transaction.h"

namespace pexo::manager::host_control {
namespace {

// Output nobody reads: kept to a few bytes.
class Discard final : public win::OutputBuffer {
 public:
  // Reports success for each write, so unread output cannot fail the run.
  Status Write(std::string_view) override { return Status(); }
  const std::string& bytes() const override { return empty_; }

 private:
  // Exists because bytes() returns a reference, which needs a string that outlives the call.
  std::string empty_;
};

struct StatusResult {
  std::optional<hostcontrol::PublicTransaction> transaction;
  static constexpr auto kJsonFields = json::Fields(json::Field("transaction", &StatusResult::transaction));
};

struct RollbackPayload {
  std::string transactionId;
  static constexpr auto kJsonFields = json::Fields(json::Field("transactionId", &RollbackPayload::transactionId));
};

}  // namespace

// An unknown word gives an empty list, which runWindowsHostPower refuses.
std::vector<std::string> powerArguments(std::string_view action) {
  if (action == kActionShutdown) return {"/s", "/t", "0"};
  if (action == kActionReboot) return {"/r", "/t", "0"};
  return {};
}

Result<std::string> runWindowsHostPower(const Context& ctx, std::string_view program,
                                        const std::vector<std::string>& args) {
  // Whole lists are compared, so an extra, missing or reordered argument is refused before
  // anything starts.
  if (program != "shutdown.exe" ||
      (args != powerArguments(kActionShutdown) && args != powerArguments(kActionReboot))) {
    return Error(std::string(kFixedPowerAction));
  }
  Result<win::Token> token = win::GetCurrentProcessToken();
  // A token that cannot be read counts as not being SYSTEM.
  if (!token.ok() || !token->IsLocalSystem()) return Error(std::string(kPowerNeedsSystem));
  PEXO_ASSIGN_OR_RETURN(std::string system, win::GetKnownFolderPath(win::KnownFolder::kSystem));
  PEXO_ASSIGN_OR_RETURN(std::string windows, win::GetKnownFolderPath(win::KnownFolder::kWindows));
  // The full path from the system folder keeps the search path and the current directory out of
  // the choice of program.
  const std::string image = winpath::Join(system, "shutdown.exe");
  // The program is the first word of its own command line, then come the arguments, as in
  // "shutdown.exe /s /t 0" with its full path.
  std::vector<std::string> words{image};
  words.insert(words.end(), args.begin(), args.end());
  PEXO_ASSIGN_OR_RETURN(std::string command_line, win::BuildCommandLine(words));
  win::ProcessStartup startup;
  startup.application_name = image;
  startup.command_line = command_line;
  startup.environment =
      std::vector<std::string>{"SystemRoot=" + windows, "WINDIR=" + windows, "PATH=" + system + ";" + windows};
  startup.creation_flags = win::kCreateNoWindow;
  win::BoundedRunOptions options;
  options.label = "shutdown.exe";
  options.stream_wait = std::chrono::seconds(1);
  win::BoundedRunResult run =
      win::RunBounded(std::move(startup), "", ctx, std::make_unique<Discard>(), std::make_unique<Discard>(), options);
  if (!run.failure.ok()) return run.failure;
  return std::string();
}

Status SystemController::system(const Context& ctx, std::string_view action, std::string_view requestId) const {
  if (!execute) return Error("host system executor required");
  if (action != kActionClose) {
    if (!network) return Error("host network executor required");
    PEXO_ASSIGN_OR_RETURN(std::string status, network(ctx, "status", "{}"));
    PEXO_ASSIGN_OR_RETURN(StatusResult current, json::strictJSON<StatusResult>(status));
    // Only a pending transaction is rolled back; one in another state, such as already rolled
    // back, lets the action go on.
    if (current.transaction && current.transaction->state == hostcontrol::kPhasePending) {
      // The id comes from the status just read, so the request names exactly the transaction that
      // was seen.
      PEXO_ASSIGN_OR_RETURN(std::string payload, json::EncodeCompact(RollbackPayload{current.transaction->id}));
      PEXO_RETURN_IF_ERROR(network(ctx, "rollback", payload).status());
    }
  }
  return execute(ctx, action, requestId, run);
}

}  // namespace pexo::manager::host_control
