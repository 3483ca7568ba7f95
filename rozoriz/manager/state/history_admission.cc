/*
 * Decides whether a release may start on the history already stored. Each check opens the store
 * named by the environment, derives the required feature words from it and closes it again.
 * requireHistoryReader tests only that the release offers those words, while
 * requireReadyHistoryReader runs it first and then also demands an existing store with a current
 * schema if the release reads history. HistoryDataConversion wraps the first check for callers
 * that hold only a state controller.
 */
#include "rozoriz/manager/state/history_admission.h"

#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/platform/files.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/state/history.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr std::string_view kUnconfirmedText = "Impossibile verificare la compatibilita dello storico; nessun dato modificato.";
constexpr std::string_view kUpgradeText =
    "Lo storico conservato richiede un Rozoriz compatibile con i mapping delle unita. Avvio o rollback rifiutato: dati "
    "e backup conservati.";
constexpr std::string_view kSchemaText = "Migrazione dello storico con backup richiesta; avvio rifiutato, dati conservati.";
constexpr std::string_view kNoStoreText =
    "Preparare esplicitamente l'archivio con backup prima di avviare il Rozoriz con mapping dello storico.";

// Closes the handle on every way out.
struct Closing {
  // Holds a reference, so it must be declared after the optional it closes; it is then destroyed
  // first. An optional without a handle is left alone.
  std::optional<database::Handle>& h;
  ~Closing() {
    if (h) h->Close();
  }
};

// A release without a Rozoriz section offers nothing, so it passes only where the database
// requires no words.
compat::FeatureList offeredFeatures(const format::Release& release) {
  return release.manifest.rozoriz ? release.manifest.rozoriz->requiredManagerFeatures : compat::FeatureList{};
}

// Any one of the three words is enough, because each stands for data kept in the history tables.
bool readsHistory(const format::Release& release) {
  const compat::FeatureList offered = offeredFeatures(release);
  return compat::HasFeature(offered, compat::kHistoryMappingFeature) || compat::HasFeature(offered, compat::kInternalVariablesFeature) ||
         compat::HasFeature(offered, compat::kInternalCompositesFeature);
}

// Keeps the private environment it was built with, but loads the backend environment anew on every
// call, so each check uses the configuration it is given.
class StoreConversion final : public services::DataConversion {
 public:
  explicit StoreConversion(config::BackendEnvironment privateEnvironment)
      : privateEnvironment_(std::move(privateEnvironment)) {}
  Status requirePreservedHistoryReader(const Context& ctx, const config::Config& config,
                                       const format::Release& release) const override {
    PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env, config::loadBackendEnvironment(privateEnvironment_, config));
    return requireHistoryReader(ctx, env, config, release);
  }

 private:
  config::BackendEnvironment privateEnvironment_;
};

}  // namespace

// An empty optional means one thing only: the SQLite file does not exist. A MySQL store that
// cannot be reached is an error, never an absent store.
Result<std::optional<database::Handle>> openHistoryAdmissionDatabase(const Context& ctx,
                                                                     const config::BackendEnvironment& environment,
                                                                     const config::Config& config) {
  if (stateProvider(environment) == "mysql") {
    const std::string& url = environment.at("PEXO_GO_DATABASE_URL");
    // The URL is checked before any connection is opened with it.
    PEXO_RETURN_IF_ERROR(checkStateMySQLURL(url));
    auto secret = environment.find("PEXO_GO_AUTH_SECRET");
    Result<database::MySQL> my =
        database::OpenMySQL(ctx, url, secret == environment.end() ? "" : secret->second);
    if (!my.ok()) return Wrap(my.status(), std::string(kAdmissionMySQLUnavailable));
    return std::optional<database::Handle>(std::move(my->db));
  }
  // The file the environment names, as it stands: where it may lie is the
  // state database's own check, after this one.
  const std::string path = namedSQLitePath(config, environment);
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) {
    // Only "not found" becomes an empty result. Other failures, such as denied access, are
    // returned, or an existing history would be treated as none.
    if (IsNotFound(st.status())) return std::optional<database::Handle>();
    return st.status();
  }
  // Opened read-only, since admission must not alter the data it is judging.
  PEXO_ASSIGN_OR_RETURN(database::Handle db, database::OpenSQLiteReadOnly(ctx, path));
  return std::optional<database::Handle>(std::move(db));
}

// An absent store gives an empty list, the same answer as a store with no history rows.
Result<compat::FeatureList> preservedHistoryRequirements(const Context& ctx, const config::BackendEnvironment& environment,
                                                 const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<database::Handle> db, openHistoryAdmissionDatabase(ctx, environment, config));
  Closing closing{db};
  if (!db) return compat::FeatureList{};
  return RequiredRozorizFeatures(ctx, &*db);
}

// A store that cannot be opened refuses the release as unconfirmed instead of letting it pass.
// With no store there is nothing to preserve, so any release is accepted, even one that offers no
// words.
Status requireHistoryReader(const Context& ctx, const config::BackendEnvironment& environment, const config::Config& config,
                            const format::Release& release) {
  Result<std::optional<database::Handle>> db = openHistoryAdmissionDatabase(ctx, environment, config);
  if (!db.ok()) return OperationError(std::string(kReaderUnconfirmed), std::string(kUnconfirmedText), db.status());
  // Must come after the status check above, as it binds to the optional inside the result.
  Closing closing{*db};
  if (!db->has_value()) return Status();
  if (release.manifest.rozoriz) {
    PEXO_RETURN_IF_ERROR(compat::validateProjectFeatureCatalogVersion(&*release.manifest.rozoriz));
  }
  if (Status st = CheckRozorizFeatures(ctx, &**db, offeredFeatures(release)); !st.ok()) {
    return OperationError(std::string(kReaderUpgradeRequired), std::string(kUpgradeText), st);
  }
  return Status();
}

// Stricter than requireHistoryReader: for a release that reads history, an absent store is refused
// here although it passed there. A release that reads none is done after the first check.
Status requireReadyHistoryReader(const Context& ctx, const config::BackendEnvironment& environment, const config::Config& config,
                                 const format::Release& release) {
  PEXO_RETURN_IF_ERROR(requireHistoryReader(ctx, environment, config, release));
  if (!readsHistory(release)) return Status();
  // The first check has already closed its own handle, so the store is opened again for the schema
  // check.
  PEXO_ASSIGN_OR_RETURN(std::optional<database::Handle> db, openHistoryAdmissionDatabase(ctx, environment, config));
  Closing closing{db};
  if (!db) return OperationError(std::string(kMigrationRequired), std::string(kNoStoreText));
  // Offering the right words is not enough: the schema must also be current, and this path only
  // reports that a migration is needed without running it.
  if (Status st = database::Check(ctx, *db); !st.ok()) {
    return OperationError(std::string(kMigrationRequired), std::string(kSchemaText), st);
  }
  return Status();
}

// A null controller, or one with no transactional state, still gives a usable object, built on an
// empty private environment.
std::shared_ptr<const services::DataConversion> HistoryDataConversion(std::shared_ptr<services::StateController> state) {
  // The controller itself, or the plain controller a wrapper holds.
  std::shared_ptr<services::TransactionalState> transactional = state ? state->transactionalState() : nullptr;
  return std::make_shared<StoreConversion>(transactional ? transactional->privateEnvironment() : config::BackendEnvironment{});
}

}  // namespace pexo::manager::state
