// The project feature catalogs (versions 2 and 3) of the running Manager.
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/install/deployment.h"

namespace pexo::daemon {
namespace {

using control::ControlRequest;
using control::ControlResponse;

// Serves both catalog versions, as it needs only a platform member and a JSON encoding. The bytes
// are set last, so a platform mismatch or a failed encoding leaves them untouched.
template <class Catalog>
Status CatalogInto(ControlResponse& r, const Catalog& catalog, const manager::config::Config& config) {
  if (catalog.platform != config.platform)
    return Error("running Manager platform differs from enrolled catalog v2 platform");
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(catalog));
  r.projectFeatureCatalog.bytes = std::move(text);
  return Status();
}

// The catalog `build` makes, for the explicit enrolled scope only.
template <class Build>
ControlResponse Catalog(Daemon& d, const Context& ctx, const ControlRequest& request, Build build) {
  // Answered before the Manager is consulted or a catalog is built.
  if (!request.scope) {
    return OnlyCode(control::kOperationFailedCode, "explicit enrolled project scope required for catalog v2");
  }
  const manager::activation::Manager& m = d.manager();
  Status scope = manager::install::requireProjectScope(m, request.scope->projectId, request.scope->profileId);
  if (!scope.ok()) return OnlyError(scope);
  ControlResponse r;
  r.managerProtocol = 1;
  r.managerVersion = d.options().Version;
  // The catalog is read only when err is ok; a build error goes straight into the answer.
  auto [catalog, err] = build(ctx, d.options().Version);
  Status st = err.ok() ? CatalogInto(r, catalog, m.config()) : err;
  // An answer with an error carries no catalog bytes, while the protocol and version set above
  // stay in it.
  if (!st.ok()) r.projectFeatureCatalog.bytes.clear();
  r.error = control::controlFailure(st);
  return r;
}

}  // namespace

// Both commands share Catalog and differ only in the builder they pass. validControl lists the
// same two names and refuses unlisted commands, so a further version needs an entry there too.
void AddCatalogHandlers(Handlers& h) {
  h.Answer("project-feature-catalog-v2", [](Daemon& d, const Context& ctx, const ControlRequest& r) {
    return Catalog(d, ctx, r,
                   [](const Context& c, const std::string& v) { return manager::compat::ProjectFeatureCatalog(c, v); });
  });
  h.Answer("project-feature-catalog-v3", [](Daemon& d, const Context& ctx, const ControlRequest& r) {
    return Catalog(d, ctx, r, [](const Context& c, const std::string& v) {
      return manager::compat::BuildProjectFeatureCatalogV3(c, v);
    });
  });
}

}  // namespace pexo::daemon
