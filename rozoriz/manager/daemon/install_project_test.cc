// Installing another project through the real `serve`: project A runs on its
// initialized archive, and an `install` of project B's signed package over the
// pipe replaces the project's content in the database (users, panels and
// history kept, the catalog synchronised) and runs B; without a valid
// confirmation nothing changes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/database/fingerprint.h"
#include "core/database/open.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/replacement.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
using manager::format::Release;
using testing::Initialization;
using testing::kPassword;
using testing::ProcessEnds;
using testing::ProcessRuns;
using testing::Text;
using testing::WaitFor;

const std::string kOtherProject = "plant-2";
const std::string kOtherBuild = "plant2-build-1";

class InstallProjectTest : public testing::ServeFixture {
 protected:
  // Project A initialized through the pipe, one alarm recorded in its
  // archive, then activated: its backend runs.
  void DeployFirst() {
    a_ = Stage("build-1", true);
    ASSERT_NO_FATAL_FAILURE(WriteSettings());
    Serve("inactive");
    secrets_.insert(kPassword);
    control::ControlResponse done = Send(Initialization(a_, true));
    ASSERT_TRUE(done.initialization && done.initialization->result) << Text(done);
    secrets_.insert(done.initialization->result->activationCode);
    answers_.pop_back();  // shown once to its caller
    // One alarm of the old project, which goes with it. (A history mapping
    // would bind every later release to a reader of it.)
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO alarm_catalog(machine_id,alarm_id,alarm_index,label,translations_json) "
                                 "VALUES ('M1','A1',0,'Pressione','{}')",
                                 {}));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO history_alarms(id,machine_id,alarm_id,label_snapshot,type_snapshot,time_on) "
                                 "VALUES ('h-1','M1','A1','Pressione','alarm','2026-01-01 00:00:00')",
                                 {}));
    control::ControlResponse first = Send("activate", a_.name);
    ASSERT_FALSE(first.error) << Text(first);
    ASSERT_EQ(first.boot.state, "active");
    pidA_ = first.boot.processId;
    backends_.push_back(pidA_);
  }

  // Project B's package, with its own catalog, in the inbox; the install
  // payload naming it.
  managerwire::ManagerInstall DropOther() {
    manager::format::Catalog c;
    c.formatVersion = 1;
    c.lines = {{"L2", "Linea 2", ""}};
    c.machines = {{"M2", "L2", "Piegatrice", "bender", 0, 1, true}};
    const std::string bytes = Package(kOtherBuild, kOtherProject, c);
    managerwire::ManagerInstall p;
    p.sha256 = Sha256Hex(bytes);
    p.package = "pkg-" + p.sha256 + ".pexopkg";
    p.buildId = kOtherBuild;
    p.projectName = "Stabilimento 2";
    // The installer's inbox, under the administrators' tree.
    if (IsNotFound(win::Lstat(config_.inbox).status())) {
      EXPECT_TRUE(win::CreateDirectory(config_.inbox, nullptr).ok());
    }
    Result<win::File> f = win::CreateFile(winpath::Join(config_.inbox, p.package), win::kGenericWrite, 0, nullptr,
                                          win::kCreateAlways, win::kFileAttributeNormal);
    EXPECT_TRUE(f.ok()) << f.status().text();
    if (f.ok()) {
      EXPECT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
      EXPECT_TRUE(f->Close().ok());
    }
    return p;
  }

  control::ControlRequest Install(managerwire::ManagerInstall payload) {
    control::ControlRequest q;
    q.command = "install";
    q.scope = control::Identity{kOtherProject, config_.profileId};
    q.install = std::move(payload);
    return q;
  }

  // The confirmation of the deployment `project-status` shows.
  managerwire::ProjectReplacement Confirmation() {
    control::ControlResponse shown = Send("project-status");
    EXPECT_TRUE(shown.projectDeployment) << Text(shown);
    return shown.projectDeployment ? manager::testing::ConfirmedReplacement(*shown.projectDeployment)
                                   : managerwire::ProjectReplacement{};
  }

  void Exec(const std::string& sql, const database::Params& params) {
    Result<database::Handle> db = database::OpenSQLite(Context::Background(), Archive(), false);
    ASSERT_TRUE(db.ok()) << db.status().text();
    Status st = db->Exec(Context::Background(), sql, params).status();
    db->Close();
    ASSERT_TRUE(st.ok()) << st.text();
  }
  std::string Archive() { return DataFile(standin::kArchiveName); }

  // The archive's table fingerprints, by table.
  std::map<std::string, database::TableDigest> Prints() {
    std::map<std::string, database::TableDigest> by;
    Result<database::Handle> db = database::OpenSQLiteReadOnly(Context::Background(), Archive());
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return by;
    Result<std::vector<database::TableDigest>> prints = database::Fingerprint(Context::Background(), *db);
    db->Close();
    EXPECT_TRUE(prints.ok()) << prints.status().text();
    if (prints.ok()) {
      for (const database::TableDigest& d : *prints) by[d.table] = d;
    }
    return by;
  }
  // The first column of `sql`'s rows.
  std::set<std::string> Column(const std::string& sql, const database::Params& params = {}) {
    std::set<std::string> values;
    Result<database::Handle> db = database::OpenSQLiteReadOnly(Context::Background(), Archive());
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return values;
    Result<database::Rows> rows = db->Query(Context::Background(), sql, params);
    EXPECT_TRUE(rows.ok()) << rows.status().text();
    if (rows.ok()) {
      while (rows->Next()) values.insert(rows->row()[0].str());
      EXPECT_TRUE(rows->Close().ok());
    }
    db->Close();
    return values;
  }

  Release a_;
  int64_t pidA_ = 0;
};

TEST_F(InstallProjectTest, AnotherProjectReplacesTheProjectDataKeepsAccessAndHistoryAndRuns) {
  ASSERT_NO_FATAL_FAILURE(DeployFirst());
  ASSERT_EQ(Column("SELECT id FROM production_lines"), std::set<std::string>{"L1"});
  // The stand-in keeps writing its heartbeat; everything else holds still
  // while it is stopped.
  ASSERT_FALSE(Send("stop").error);
  ASSERT_TRUE(ProcessEnds(pidA_));
  const auto before = Prints();
  ASSERT_FALSE(before.empty());

  managerwire::ManagerInstall payload = DropOther();
  payload.replacement = Confirmation();
  control::ControlResponse installed = Send(Install(payload));
  ASSERT_FALSE(installed.error) << Text(installed);
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.boot.state, "active");
  const int64_t pidB = installed.boot.processId;
  backends_.push_back(pidB);
  EXPECT_TRUE(ProcessRuns(pidB));

  // status shows project B's release running.
  control::ControlResponse status = Send("status");
  EXPECT_EQ(status.boot.state, "active");
  EXPECT_EQ(status.boot.buildId, kOtherBuild);
  EXPECT_EQ(status.boot.processId, pidB);
  ASSERT_TRUE(status.journal.current);
  EXPECT_EQ(status.journal.current->manifest.projectId, kOtherProject);
  EXPECT_EQ(status.boot.releaseName, status.journal.current->name);
  EXPECT_EQ(status.journal.phase, "active");
  ASSERT_TRUE(status.journal.previous);
  EXPECT_EQ(status.journal.previous->name, a_.name);

  // The database: A's lines and machines gone, B's catalog in their place
  // with the panel granted to it; users, panels, authorization and history
  // exactly as they were.
  EXPECT_EQ(Column("SELECT id FROM production_lines"), std::set<std::string>{"L2"});
  EXPECT_EQ(Column("SELECT id FROM machines"), std::set<std::string>{"M2"});
  EXPECT_EQ(Column("SELECT line_id FROM panel_line_access WHERE panel_id=?", {database::Value::Text(config_.profileId)}),
            std::set<std::string>{"L2"});
  const auto after = Prints();
  for (const char* kept : {"users", "panel_profiles", "auth_groups", "auth_users", "auth_users_details",
                           "auth_permissions", "auth_group_permissions", "history_mappings_v1",
                           "telemetry_history_v2", "logger_samples_v2"}) {
    ASSERT_TRUE(before.contains(kept) && after.contains(kept)) << kept;
    EXPECT_EQ(before.at(kept), after.at(kept)) << kept;
  }
  EXPECT_EQ(after.at("auth_users").rows, 1);
  EXPECT_EQ(after.at("panel_profiles").rows, 1);
  EXPECT_EQ(before.at("history_alarms").rows, 1);
  EXPECT_EQ(after.at("history_alarms").rows, 0);
  EXPECT_EQ(after.at("alarm_catalog").rows, 0);

  // B's backend works on the replaced archive.
  const char* kHeartbeat =
      "SELECT 'beat' FROM rozoriz_maintenance WHERE json_extract(state_json, '$.standin.heartbeats') >= 1";
  EXPECT_TRUE(WaitFor([&] { return Column(kHeartbeat).size() == 1; }, 10s));
  EXPECT_FALSE(Send("stop").error);
  EXPECT_TRUE(ProcessEnds(pidB));
  ExpectNoSecretLeft();
}

// A confirmation that is missing or no longer names the deployment refuses
// before anything is touched.
TEST_F(InstallProjectTest, WithoutAValidConfirmationNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(DeployFirst());
  managerwire::ManagerInstall payload = DropOther();

  // Refused while A runs: A keeps running.
  control::ControlResponse running = Send(Install(payload));
  EXPECT_EQ(Code(running), std::string(manager::activation::code::kProjectReplacementRequired)) << Text(running);
  EXPECT_FALSE(running.installed);
  EXPECT_EQ(running.boot.processId, pidA_);
  EXPECT_TRUE(ProcessRuns(pidA_));

  ASSERT_FALSE(Send("stop").error);
  ASSERT_TRUE(ProcessEnds(pidA_));
  const auto before = Prints();
  ASSERT_FALSE(before.empty());
  const int starts = Events().starts;

  managerwire::ProjectReplacement stale = Confirmation();
  stale.expectedRevision = std::string(64, '0');
  for (const std::optional<managerwire::ProjectReplacement>& confirmation :
       {std::optional<managerwire::ProjectReplacement>(), std::optional(stale)}) {
    SCOPED_TRACE(confirmation ? "stale" : "missing");
    payload.replacement = confirmation;
    control::ControlResponse refused = Send(Install(payload));
    EXPECT_EQ(Code(refused), std::string(manager::activation::code::kProjectReplacementRequired)) << Text(refused);
    EXPECT_FALSE(refused.installed);
  }
  EXPECT_EQ(Prints(), before);
  EXPECT_EQ(Events().starts, starts);
  control::ControlResponse status = Send("status");
  EXPECT_EQ(status.boot.state, "stopped");
  ASSERT_TRUE(status.journal.current);
  EXPECT_EQ(status.journal.current->name, a_.name);
  ExpectNoSecretLeft();
}

}  // namespace
}  // namespace pexo::daemon
