// The project's packages over the control pipe: staging one from the inbox,
// and installing one (staging, activation and the project's replacement).
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/install/install.h"

namespace pexo::daemon {
namespace {

using control::ControlRequest;
using control::ControlResponse;

// The project the request means: its scope, else the enrollment's.
std::pair<std::string, std::string> ProjectOf(const manager::activation::Manager& m, const ControlRequest& r) {
  if (r.scope) return {r.scope->projectId, r.scope->profileId};
  return {m.config().projectId, m.config().profileId};
}

}  // namespace

void AddInstallHandlers(Handlers& h) {
  // Both handlers dereference r.install, so the request must carry it when it gets here.
  h.Change("stage", [](Daemon& d, const Context& ctx, const ControlRequest& r, ControlResponse& answer) {
    const auto [projectId, profileId] = ProjectOf(d.manager(), r);
    Result<manager::format::Release> staged =
        manager::install::StageProjectInbox(d.manager(), ctx, projectId, profileId, *r.install);
    // On failure answer.staged stays unset, and the error travels in the returned status instead.
    if (staged.ok()) {
      managerwire::StagedPackage s;
      s.releaseName = staged->name;
      s.buildId = staged->manifest.buildId;
      s.target = staged->manifest.target;
      s.manifestSha256 = staged->manifestSha256;
      // The package digest is the one the request named, while the manifest digest above comes
      // from the staged release.
      s.packageSha256 = r.install->sha256;
      // A manifest may lack this part; the provider and schema version then keep their defaults.
      if (staged->manifest.rozoriz) {
        s.storageProvider = staged->manifest.rozoriz->storageProvider;
        s.schemaVersion = staged->manifest.rozoriz->schemaVersion;
      }
      answer.staged = s;
    }
    // With a failed status this returns the failure without observing; Daemon::Record then
    // observes the state itself.
    return d.observed(ctx, staged.status());
  });
  h.Change("install", [](Daemon& d, const Context& ctx, const ControlRequest& r, ControlResponse& answer) {
    const auto [projectId, profileId] = ProjectOf(d.manager(), r);
    manager::activation::JournalOutcome out =
        manager::install::InstallProject(d.manager(), ctx, projectId, profileId, *r.install);
    // Set before the outcome is returned, because Record sends `answer` back on failure too: a
    // refused install reports false beside its error.
    answer.installed = out.status.ok();
    return d.observed(ctx, out.status);
  });
}

}  // namespace pexo::daemon
