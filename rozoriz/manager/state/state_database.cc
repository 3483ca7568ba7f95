#include "rozoriz/manager/state/state_database.h"

#include "core/database/project.h"

namespace pexo::manager::state {
namespace {

class SQLStateDatabase final : public services::StateDatabase {
 public:
  explicit SQLStateDatabase(database::Handle db) : db_(std::move(db)) {}
  ~SQLStateDatabase() override { (void)Close(); }

  Result<bool> PanelProfileExists(const Context& ctx, std::string_view panelId) override {
    if (!db_.valid()) return Error("state database is closed");
    PEXO_ASSIGN_OR_RETURN(auto row, db_.QueryRow(ctx, "SELECT id FROM panel_profiles WHERE id=?",
                                                  {database::Value::Text(std::string(panelId))}));
    return row.has_value();
  }

  Status ReplaceRozorizProject(const Context& ctx, std::string_view panelId, std::chrono::system_clock::time_point at,
                               const runtimecatalog::Catalog& catalog) override {
    if (!db_.valid()) return Error("state database is closed");
    return database::ReplaceRozorizProject(ctx, db_, panelId, database::ToDateTime(at), catalog);
  }

  Status Close() override {
    if (db_.valid()) db_.Close();
    db_ = database::Handle();
    return Status();
  }

  database::Handle* sqlHandle() override { return db_.valid() ? &db_ : nullptr; }

 private:
  database::Handle db_;
};

}  // namespace

std::unique_ptr<services::StateDatabase> NewSQLStateDatabase(database::Handle db) {
  return std::make_unique<SQLStateDatabase>(std::move(db));
}

}  // namespace pexo::manager::state
