// The daemon's handlers of the command words. The pipeline (validation,
// fence, receipt, lock, publication) lives in the daemon; what one word does
// is its handler, registered by the concern it belongs to from that concern's
// own file. Every word of the command table has exactly one handler of the
// kind its row asks for, checked when the daemon is made.
//
//   void AddBackupHandlers(Handlers& h) {
//     h.Change("backup-prune", [](Daemon& d, const Context& ctx, const ControlRequest& r, ControlResponse& a) {...});
//   }
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

class Daemon;

// A word answered as it is: read-only words, the status action of a word
// that has one, and words run under the lock only.
using AnswerHandler = std::function<control::ControlResponse(Daemon&, const Context&, const control::ControlRequest&)>;
// A recorded word: fills its part of `answer` and returns the state to
// publish (its failure: the state is observed again).
using ChangeHandler = std::function<Result<manager::services::BootStatus>(
    Daemon&, const Context&, const control::ControlRequest&, control::ControlResponse& answer)>;

class Handlers {
 public:
  void Answer(std::string_view word, AnswerHandler handler);
  void Change(std::string_view word, ChangeHandler handler);
  // Every word of the table has exactly one handler of each kind its row
  // needs, and no handler serves a word outside the table.
  Status Check() const;

  const AnswerHandler* answer(std::string_view word) const;
  const ChangeHandler* change(std::string_view word) const;

 private:
  std::map<std::string, AnswerHandler, std::less<>> answer_;
  std::map<std::string, ChangeHandler, std::less<>> change_;
  std::vector<std::string> twice_;  // registered more than once
  std::vector<std::string> words_;  // every registration
};

// The handlers of each concern, in its own file.
void AddReleaseHandlers(Handlers& h);       // release_control.cc
void AddInstallHandlers(Handlers& h);       // install_control.cc
void AddSigningTrustHandlers(Handlers& h);  // signing_trust_control.cc
void AddInitializeHandlers(Handlers& h);    // initialize_control.cc
void AddCatalogHandlers(Handlers& h);       // catalog_control.cc
void AddBackupHandlers(Handlers& h);        // backup_control.cc
void AddSoftwareHandlers(Handlers& h);      // software_control.cc
void AddPresentationHandlers(Handlers& h);  // presentation_control.cc

// Every handler of this build.
Handlers DaemonHandlers();

// An answer that holds only the coded form of `error`.
control::ControlResponse OnlyError(const Status& error);
control::ControlResponse OnlyCode(std::string_view code, std::string_view message);

}  // namespace pexo::daemon
