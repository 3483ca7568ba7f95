/*
 * Describes the control commands as data, one table row per word, so that the rules for a command
 * are looked up and not spread over the code that runs it. Lookups return pointers into that
 * constant table. Whether a request only reads is decided from its row, and for one command also
 * from its payload.
 */
#include "rozoriz/manager/control/commands.h"

#include "rozoriz/manager/control/control.h"

namespace pexo::control {
namespace {

// A flag or field left out of a row takes the default declared in Command, so an omission is a
// statement too. Designated initializers must follow the member order of Command. Flags are set
// independently and one cannot be inferred from another: stop publishes without being fenced,
// while signing-trust is fenced without publishing. Words must be unique, because the lookup stops
// at the first match and a second row with the same word would never be found.
constexpr Command kCommands[] = {
    // Answered at once.
    {.word = "status", .run = Run::kReadOnly, .scopeChecked = true, .forwarded = true, .commandLine = true},
    {.word = "recover-abnormal-plan", .run = Run::kReadOnly, .scopeRequired = true, .scopeChecked = true},
    {.word = "project-status", .run = Run::kReadOnly, .forwarded = true},
    {.word = "rozoriz-endpoint", .run = Run::kReadOnly, .forwarded = true},
    {.word = "project-feature-catalog-v2", .run = Run::kReadOnly, .forwarded = true},
    {.word = "project-feature-catalog-v3", .run = Run::kReadOnly, .forwarded = true},
    {.word = "software-status", .run = Run::kReadOnly, .payload = Payload::kSoftware, .forwarded = true},
    {.word = "software-task-status", .run = Run::kReadOnly, .payload = Payload::kTaskId},
    // Manager software operations: their task is their record.
    {.word = "software-update",
     .run = Run::kLocked,
     .payload = Payload::kSoftware,
     .forwarded = true,
     .softwareTask = true},
    {.word = "software-recover",
     .run = Run::kLocked,
     .payload = Payload::kSoftware,
     .forwarded = true,
     .softwareTask = true},
    {.word = "software-refresh-recovery",
     .run = Run::kLocked,
     .payload = Payload::kSoftware,
     .forwarded = true,
     .softwareTask = true},
    // Recorded in a receipt.
    {.word = "start", .scopeChecked = true, .fenced = true, .publishes = true, .forwarded = true, .commandLine = true},
    {.word = "stop", .scopeChecked = true, .publishes = true, .forwarded = true, .commandLine = true},
    {.word = "recover",
     .scopeChecked = true,
     .fenced = true,
     .publishes = true,
     .keepsRefusedFailure = true,
     .forwarded = true,
     .commandLine = true},
    {.word = "rollback",
     .scopeChecked = true,
     .fenced = true,
     .publishes = true,
     .forwarded = true,
     .commandLine = true},
    {.word = "activate",
     .payload = Payload::kRelease,
     .scopeChecked = true,
     .fenced = true,
     .publishes = true,
     .commandLine = true},
    {.word = "backup-prune", .scopeChecked = true, .fenced = true, .publishes = true, .commandLine = true},
    {.word = "stage",
     .payload = Payload::kInstall,
     .scopeChecked = true,
     .fenced = true,
     .publishes = true,
     .forwarded = true},
    {.word = "install", .payload = Payload::kInstall, .fenced = true, .publishes = true, .forwarded = true},
    {.word = "signing-trust",
     .payload = Payload::kSigningTrust,
     .fenced = true,
     .statusActionReadOnly = true,
     .forwarded = true},
    {.word = "initialize-rozoriz",
     .payload = Payload::kInitialization,
     .scopeChecked = true,
     .fenced = true,
     .publishes = true,
     .forwarded = true},
    {.word = "recover-abnormal",
     .payload = Payload::kAbnormalRecovery,
     .scopeChecked = true,
     .fenced = true,
     .publishes = true},
    {.word = "presentation",
     .payload = Payload::kPresentation,
     .scopeRequired = true,
     .fenced = true,
     .publishes = true},
};

}  // namespace

// A view of the table in its written order, without a copy; it stays valid for the life of the
// program.
std::span<const Command> commands() { return kCommands; }

// Compares the whole word exactly, case included. The pointer needs no release, and an unknown
// word gives null, which callers must test.
const Command* findCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

bool readOnly(const ControlRequest& request) {
  const Command* c = findCommand(request.command);
  // An unknown command is not called read-only, so it gets no treatment reserved for harmless
  // requests.
  if (c == nullptr) return false;
  // The row decides first: "project-status" is true and "start" is false whatever the payload.
  // "signing-trust" is true only when its payload is present and the action is exactly "status";
  // with no payload or another action it counts as a change. The presence test must come before
  // the action is read.
  return c->run == Run::kReadOnly ||
         (c->statusActionReadOnly && request.signingTrust && request.signingTrust->action == "status");
}

}  // namespace pexo::control
