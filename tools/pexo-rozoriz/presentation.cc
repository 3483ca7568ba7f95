/*
 * Keeps the presentation being shown and moves it through a fenced change: prepare sets the fence,
 * commit adopts the candidate's files, and rollback returns to the change's base. The shown base,
 * the fence, the operation id and the highest generation are guarded by one mutex, held for the
 * whole of an action. Commit and rollback must carry the operation id that prepare stored. The
 * backend's HTTP handler at the end applies the general faults first, then runs the action and
 * carries out an exit or silence that the reply asks for.
 */
#include "tools/pexo-rozoriz/presentation.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "tools/pexo-rozoriz/backend.h"

namespace pexo::standin {
namespace {

// 16 MiB for the graph and, below, 1 MiB for the manifest; both are passed to the read as its
// limit.
constexpr uint64_t kGraphLimit = 16 * 1048576;
constexpr uint64_t kManifestLimit = 1048576;

// Only the member the stand-in needs of a compiled presentation graph.
struct GraphIdentity {
  std::string presentationId;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("presentationId", &GraphIdentity::presentationId)).IgnoreUnknown();
};

Result<std::string> ReadFileBytes(const std::string& path, uint64_t limit) {
  // Full sharing keeps this read from blocking a process that writes, renames or deletes the file
  // meanwhile.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileReadData | win::kFileReadAttributes,
                                                     win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                                     nullptr, win::kOpenExisting, win::kFileAttributeNormal));
  Result<std::string> bytes = win::ReadAll(f, limit);
  (void)f.Close();
  return bytes;
}

// The presentation id of the graph in `dir`, whose bytes must hash to
// `graphSha256` when that is given.
Result<std::string> GraphPresentationId(const std::string& dir, std::string_view graphSha256) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        ReadFileBytes(winpath::Join(dir, "compiled-presentation.json"), kGraphLimit));
  // The hash covers the raw bytes and is checked before parsing, so even a whitespace change in
  // the graph is refused.
  if (!graphSha256.empty() && Sha256Hex(bytes) != graphSha256) return Error("compiled presentation hash differs");
  GraphIdentity g;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, g));
  if (g.presentationId.empty()) return Error("compiled presentation without id");
  return g.presentationId;
}

// A release is identified by the SHA-256 of its manifest's bytes; the manifest is not parsed.
Result<std::string> ReleaseId(const std::string& dir) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, ReadFileBytes(winpath::Join(dir, "manifest.json"), kManifestLimit));
  return Sha256Hex(bytes);
}

// All three members count: the same release and presentation under another generation is a
// different base.
bool SameBase(const managerwire::PresentationBase& a, const managerwire::PresentationBase& b) {
  return a.releaseId == b.releaseId && a.presentationId == b.presentationId && a.generation == b.generation;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Works from three variables that must be all set or all empty. With all set, the ids come from
// the named directory; with none, they come from the release's own manifest at generation 1.
Result<std::unique_ptr<Presentation>> Presentation::FromEnvironment(const std::string& releaseDir,
                                                                    const std::string& dataDir,
                                                                    std::string controlContractId) {
  auto p = std::make_unique<Presentation>();
  p->dataDir_ = dataDir;
  p->controlContractId_ = std::move(controlContractId);
  const std::string dir = Env("PEXO_PRESENTATION_DIRECTORY");
  const std::string graphSha = Env("PEXO_PRESENTATION_MANIFEST_SHA256");
  const std::string generation = Env("PEXO_PRESENTATION_GENERATION");
  if (dir.empty() && graphSha.empty() && generation.empty()) {
    // A legacy release: the presentation its own manifest names.
    PEXO_ASSIGN_OR_RETURN(p->base_.releaseId, ReleaseId(releaseDir));
    p->base_.presentationId = Sha256Hex("legacy:" + p->base_.releaseId);
    p->base_.generation = 1;
  } else {
    if (dir.empty() || graphSha.empty() || generation.empty()) return Error("incomplete presentation environment");
    uint64_t g = 0;
    for (char c : generation) {
      // The bound is tested before multiplying. At its largest accepted value,
      // 1844674407370955160, g * 10 + 9 is 18446744073709551609, which still fits; one more is
      // refused.
      if (c < '0' || c > '9' || g > (UINT64_MAX - 9) / 10) return Error("invalid presentation generation");
      g = g * 10 + static_cast<uint64_t>(c - '0');
    }
    // Gives each generation one spelling: "7" passes, while "0" and "07" are refused.
    if (g == 0 || (generation.size() > 1 && generation[0] == '0')) return Error("invalid presentation generation");
    PEXO_ASSIGN_OR_RETURN(p->base_.releaseId, ReleaseId(dir));
    PEXO_ASSIGN_OR_RETURN(p->base_.presentationId, GraphPresentationId(dir, graphSha));
    p->base_.generation = g;
  }
  // Later generations are counted from here, so a rollback's new number lies above the one shown
  // at start.
  p->highest_ = p->base_.generation;
  return p;
}

// The caller must hold `mu_`, as for the other methods ending in Locked. `busy` and
// `fullActivationRequired` come from the fault switches, not from kept state.
managerwire::PresentationBackendStatus Presentation::statusLocked(const PresentationFaults& faults) const {
  managerwire::PresentationBackendStatus s;
  s.feature = std::string(kPresentationFeature);
  s.state = fenced_ ? "fenced" : "ready";
  s.operationId = operationId_;
  s.controlContractId = controlContractId_;
  s.supported = true;
  s.fenced = fenced_;
  s.base = base_;
  s.fullActivationRequired = faults.fullActivationRequired;
  s.busy = faults.busy;
  return s;
}

// Refusals carry the full current status too, so a caller that gets 409 can see the base and the
// operation it clashed with.
Presentation::Reply Presentation::answerLocked(int status, const PresentationFaults& faults) const {
  Result<std::string> text = json::EncodeCompact(statusLocked(faults));
  return Reply{status, text.ok() ? *text : std::string("{}")};
}

void Presentation::logLocked(std::string_view event) const {
  // Uses default faults, so the log doesn't carry the simulated `busy` or `fullActivationRequired`
  // values.
  Result<std::string> text = json::EncodeCompact(statusLocked(PresentationFaults{}));
  if (!text.ok()) return;
  const std::string path = winpath::Join(dataDir_, kPresentationLog);
  Result<win::File> f = win::CreateFile(path, win::kGenericWrite, win::kFileShareRead, nullptr, win::kOpenAlways,
                                        win::kFileAttributeNormal);
  // Logging is best effort: a failed open, seek or write leaves the change itself in force.
  if (!f.ok()) return;
  // Open-always starts at offset 0 of an existing file, so without this seek each line would
  // overwrite the first ones.
  if (!win::SetFilePointerEx(*f, 0, win::kFileEnd).ok()) return;
  const std::string line = "{\"event\":\"" + std::string(event) + "\",\"status\":" + *text + "}\n";
  (void)win::WriteFile(*f, line.data(), line.size());
  (void)win::FlushFileBuffers(*f);
  (void)f->Close();
}

Presentation::Reply Presentation::Handle(std::string_view action, std::string_view body,
                                         const PresentationFaults& faults) {
  std::unique_lock<std::mutex> lock(mu_);
  // Answered before the body is parsed, so a status request needs no valid change record.
  if (action == "status") return answerLocked(200, faults);
  managerwire::PresentationChange change;
  if (!json::strictJSON(body, change).ok() || change.operationId.empty()) return answerLocked(400, faults);

  if (action == "prepare") {
    // A second prepare is refused while the fence is up, even with the same operation id. The base
    // must equal the shown one, so a change planned against an older state can't start.
    if (fenced_ || faults.busy || faults.fullActivationRequired || !SameBase(change.base, base_)) {
      return answerLocked(409, faults);
    }
    fenced_ = true;
    operationId_ = change.operationId;
    // State and log are updated before the faults act, so an exit or silence here looks like a
    // prepare that took effect but whose answer was lost.
    logLocked("prepared");
    if (faults.exitDuring == "prepare") return Reply{.exit = true};
    if (faults.silentAfterPrepare) return Reply{.silent = true};
    return answerLocked(200, faults);
  }
  if (action == "commit") {
    if (!fenced_ || change.operationId != operationId_ || !SameBase(change.base, base_)) {
      return answerLocked(409, faults);
    }
    // Comes before any state changes, so the process ends with nothing committed or logged.
    if (faults.exitDuring == "commit") return Reply{.exit = true};
    Result<std::string> pid = GraphPresentationId(change.candidate.directory, change.candidate.graphSha256);
    Result<std::string> rid = ReleaseId(change.candidate.directory);
    // On 422 the fence stays up and the base is unchanged; the same operation can retry the commit
    // or roll back.
    if (!pid.ok() || !rid.ok() || *rid != change.candidate.releaseId || base_.generation == UINT64_MAX) {
      return answerLocked(422, faults);
    }
    // The generation goes up by one, for example from 5 to 6. `operationId_` is kept, which is
    // what lets the same operation roll back after its commit.
    base_ = managerwire::PresentationBase{*rid, *pid, base_.generation + 1};
    highest_ = std::max(highest_, base_.generation);
    fenced_ = false;
    logLocked("committed");
    return answerLocked(200, faults);
  }
  if (action == "rollback") {
    // The fence is not required here, so both a prepared and a committed change can be rolled
    // back. Before the first prepare the stored id is empty and, since an empty id was refused
    // above, nothing matches.
    if (change.operationId != operationId_) return answerLocked(409, faults);
    if (faults.exitDuring == "rollback") return Reply{.exit = true};
    // Back on the change's base, under a generation never shown before.
    if (!SameBase(base_, change.base) || fenced_) {
      if (highest_ == UINT64_MAX) return answerLocked(422, faults);
      base_ = managerwire::PresentationBase{change.base.releaseId, change.base.presentationId,
                                            std::max(highest_, change.base.generation) + 1};
      highest_ = base_.generation;
    }
    fenced_ = false;
    logLocked("rolled_back");
    Reply reply = answerLocked(200, faults);
    if (faults.wrongGeneration) {
      // Alters the answer alone; the kept base and the log line already hold the real generation.
      managerwire::PresentationBackendStatus wrong = statusLocked(faults);
      wrong.base.generation = 0;
      Result<std::string> text = json::EncodeCompact(wrong);
      reply.body = text.ok() ? *text : std::string("{}");
    }
    return reply;
  }
  // Reached by an unknown action with a well-formed change; with a bad body it gets 400 above.
  return Reply{404, "{}"};
}

}  // namespace pexo::standin

// ---- The routes of the backend's control listener ---------------------------

namespace pexo::standin {

void Backend::presentationControl(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view kPrefix = "/internal/manager/presentation/";
  // Relies on the path being at least as long as the prefix, since `substr` throws when the start
  // lies past the end.
  const std::string action = req.path.substr(kPrefix.size());
  const Faults all = faults();
  // The generic faults of an action, named "presentation/<action>".
  const ActionFault fault = all.For("presentation/" + action);
  if (fault.delayMs > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // The delay is capped at 120000 ms, and an exit code being set ends it early so that shutdown
    // isn't held up.
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(fault.delayMs, 120000)),
                 [&] { return exitCode_.has_value(); });
  }
  if (answerFault(fault, res)) return;
  Presentation::Reply reply = presentation_->Handle(action, req.body, all.presentation);
  if (reply.exit) {
    std::printf("{\"event\":\"presentation-exit\"}\n");
    // `_Exit` runs no destructors and flushes no streams, so the event line would be lost without
    // this flush.
    std::fflush(stdout);
    std::_Exit(3);
  }
  if (reply.silent) {
    // The switch stays fenced; the answer never comes while the stand-in runs.
    std::unique_lock<std::mutex> lock(mu_);
    // The action has already released the presentation's own mutex, and the wait releases this
    // one, so other requests can be served meanwhile.
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return exitCode_.has_value(); });
    res.status = 503;
    res.set_content("{}", "application/json");
    return;
  }
  answer(fault, res, reply.status, std::move(reply.body));
}

}  // namespace pexo::standin
