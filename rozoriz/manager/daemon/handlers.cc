/*
 * Keeps two tables from control word to handler, one for answers and one for changes, and compares
 * them with the command table. Registration reports no error itself: a repeated word is only
 * noted, and Check turns it into a failure later. Daemon::execute dereferences what the lookups
 * return, so it relies on Check having passed first.
 */
#include "rozoriz/manager/daemon/handlers.h"

#include "rozoriz/manager/control/commands.h"

namespace pexo::daemon {
namespace {

template <class Map, class Handler>
void Put(Map& map, std::vector<std::string>& twice, std::vector<std::string>& words, std::string_view word,
         Handler handler) {
  // emplace leaves an existing entry alone, so the first handler stays and the repeated word goes
  // to `twice`.
  if (!map.emplace(std::string(word), std::move(handler)).second) twice.emplace_back(word);
  words.emplace_back(word);
}

template <class Map>
auto* Find(const Map& map, std::string_view word) {
  // The maps compare with std::less<>, so a string_view is looked up without building a string.
  // The pointer returned refers into the map and must not outlive it.
  auto it = map.find(word);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void Handlers::Answer(std::string_view word, AnswerHandler handler) {
  Put(answer_, twice_, words_, word, std::move(handler));
}

void Handlers::Change(std::string_view word, ChangeHandler handler) {
  Put(change_, twice_, words_, word, std::move(handler));
}

const AnswerHandler* Handlers::answer(std::string_view word) const { return Find(answer_, word); }

const ChangeHandler* Handlers::change(std::string_view word) const { return Find(change_, word); }

Status Handlers::Check() const {
  if (!twice_.empty()) return Error("control word handled twice: " + twice_.front());
  for (const control::Command& c : control::commands()) {
    const bool wantsChange = c.run == control::Run::kRecorded;
    // A recorded word with a read-only status action needs both kinds: a change for its run and an
    // answer for its status. A locked word needs the answer alone.
    const bool wantsAnswer = !wantsChange || c.statusActionReadOnly;
    const bool hasChange = change(c.word) != nullptr, hasAnswer = answer(c.word) != nullptr;
    if ((wantsChange && !hasChange) || (wantsAnswer && !hasAnswer)) {
      return Error("control word without its handler: " + std::string(c.word));
    }
    // Nothing needed is missing by now, so a difference here means a surplus handler, such as a
    // change for a locked word.
    if (hasChange != wantsChange || hasAnswer != wantsAnswer) {
      return Error("control word handler of the wrong kind: " + std::string(c.word));
    }
  }
  // The loop above starts from the table and cannot see a word registered outside it.
  for (const std::string& word : words_) {
    if (control::findCommand(word) == nullptr) return Error("handler of an unknown control word: " + word);
  }
  return Status();
}

Handlers DaemonHandlers() {
  Handlers h;
  AddReleaseHandlers(h);
  AddInstallHandlers(h);
  AddSigningTrustHandlers(h);
  AddInitializeHandlers(h);
  AddCatalogHandlers(h);
  AddBackupHandlers(h);
  AddSoftwareHandlers(h);
  AddPresentationHandlers(h);
  return h;
}

control::ControlResponse OnlyError(const Status& error) {
  control::ControlResponse r;
  r.error = control::controlFailure(error);
  return r;
}

control::ControlResponse OnlyCode(std::string_view code, std::string_view message) {
  return OnlyError(OperationError(std::string(code), std::string(message)));
}

}  // namespace pexo::daemon
