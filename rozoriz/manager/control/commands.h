// The command words of the control pipe and what each one is: how the daemon
// runs it, what it carries, how its scope is judged, and who else sends it.
// Validation, the daemon, the device proxy and the command line all read this
// one table; a new word is one row here and one handler in the daemon.
//
//   const Command* c = findCommand(request.command);
//   if (c != nullptr && c->forwarded) ...
#pragma once

#include <span>
#include <string_view>

namespace pexo::control {

struct ControlRequest;

// How the daemon runs a word.
enum class Run {
  kReadOnly,  // answered at once, without the operation lock
  kLocked,    // under the operation lock only: its own subsystem records it
  kRecorded,  // under the lock, in a receipt written before it runs and after
};

// The payload member a word carries besides its id and scope; every other
// payload member is refused.
enum class Payload {
  kNone,
  kRelease,           // `release`, an identifier
  kInstall,           // `install`, by the envelope's rules
  kSoftware,          // `software`, `recovery` or `install`, by the envelope's rules; canonical id
  kTaskId,            // `taskId`, canonical, and a canonical id
  kSigningTrust,      // `signingTrust`
  kInitialization,    // `initialization`
  kAbnormalRecovery,  // `abnormalRecovery`
  kPresentation,      // `presentation`; its scope is the presentation's own
};

struct Command {
  std::string_view word;
  Run run = Run::kRecorded;
  Payload payload = Payload::kNone;
  // A request without a scope is invalid.
  bool scopeRequired = false;
  // A given scope is checked against the enrollment before the handler runs.
  bool scopeChecked = false;
  // A recorded word that waits while a Manager software operation is under way.
  bool fenced = false;
  // The daemon publishes "working" while it runs and its outcome after; else
  // the published state stays as it was.
  bool publishes = false;
  // A failure that left the journal as it was keeps a published
  // recovery_required in place.
  bool keepsRefusedFailure = false;
  // The request whose action is "status" is read-only.
  bool statusActionReadOnly = false;
  // The device request forwards it.
  bool forwarded = false;
  // The device request follows the software task it starts.
  bool softwareTask = false;
  // The command line sends it to the running daemon first.
  bool commandLine = false;
};

// Every word, once.
std::span<const Command> commands();
// The row of `word`; null for a word the pipe does not know.
const Command* findCommand(std::string_view word);
// Whether the request is answered without the operation lock.
bool readOnly(const ControlRequest& request);

}  // namespace pexo::control
