// The real `serve` executable on an emulated host, over the real backend
// supervisor and state controller, running the real stand-in backend out of
// signed, verified releases: boot of the active release, status and the
// endpoint over the pipe, stops with and without proof, a Manager killed and
// restarted, a Manager killed right after its pending-start mark, the
// backend's environment, the first initialization and release activation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "core/archive/io.h"
#include "core/base/uuid.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/database/testing/test_hosts.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/state/mysql_restore.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "tools/pexo-pkgbuild/builder.h"
#include "tools/pexo-rozoriz/backend.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manager::format::Release;
using testing::HostRun;
using testing::Slurp;
using testing::WaitFor;

using testing::Initialization;
using testing::kAuthSecret;
using testing::kEnrollment;
using testing::kPassphrase;
using testing::kPassword;
using testing::ProcessEnds;
using testing::ProcessRuns;
using testing::States;
using testing::Text;

// The stand-in's report of its environment's names.
struct EnvironmentEvent {
  std::string event;
  std::vector<std::string> names;
  static constexpr auto kJsonFields = json::Fields(json::Field("event", &EnvironmentEvent::event),
                                                   json::Field("names", &EnvironmentEvent::names));
};

class ServeBackendTest : public testing::ServeFixture {};

TEST_F(ServeBackendTest, BootsTheActiveReleaseShowsItAndStopsItWithProof) {
  const Release r = Stage("build-1");
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  HostRun& d = Serve("active");

  // The stand-in started fenced, became ready and was admitted.
  std::optional<manager::process::ProcessRecord> record = Record();
  ASSERT_TRUE(record);
  ASSERT_GT(record->processId, 0);
  EXPECT_EQ(record->releaseName, r.name);
  EXPECT_TRUE(record->admissionEnabled);
  EXPECT_FALSE(record->exitVerified || record->startPending);
  backends_.push_back(record->processId);
  secrets_.insert(record->secret);
  const std::vector<manager::services::BootStatus> states = States(d.Out());
  ASSERT_GE(states.size(), 2u) << d.Out() << d.Err();
  const manager::services::BootStatus published = states[1];
  EXPECT_EQ(published.processId, record->processId);
  EXPECT_EQ(published.releaseName, r.name);
  EXPECT_EQ(published.buildId, "build-1");
  EXPECT_TRUE(ProcessRuns(record->processId));
  EXPECT_EQ(Events().activations, 1);

  // status through the command line, which reaches the daemon over the pipe.
  HostRun status = testing::StartOnHost(testing::BuildBin("pexo-runtime-manager.exe"),
                                        {"status", "--config", kEnrollment}, outDir_ + "/status");
  ASSERT_EQ(status.Wait(), 0) << status.Err();
  Result<control::ControlResponse> shown = control::DecodeControlResponse(status.Out());
  ASSERT_TRUE(shown.ok()) << status.Out();
  EXPECT_EQ(shown->managerProcessId, d.pid);
  EXPECT_EQ(shown->boot.state, "active");
  EXPECT_EQ(shown->boot.processId, record->processId);
  EXPECT_EQ(shown->boot.releaseName, r.name);

  // The endpoint report: the loopback port and process of this start.
  control::ControlResponse endpoint = Send("rozoriz-endpoint");
  ASSERT_TRUE(endpoint.rozorizEndpoint) << Text(endpoint);
  EXPECT_EQ(endpoint.rozorizEndpoint->host, "127.0.0.1");
  EXPECT_EQ(endpoint.rozorizEndpoint->port, record->port);
  EXPECT_EQ(endpoint.rozorizEndpoint->processId, record->processId);
  EXPECT_EQ(endpoint.rozorizEndpoint->generation, record->startupOperationId);
  EXPECT_EQ(endpoint.rozorizEndpoint->buildId, "build-1");

  // The backend's environment: the listed host variables that are set, the
  // backend environment and the three of this start; nothing else of the
  // Manager's (the emulated host adds only its own root).
  EnvironmentEvent env;
  const std::string log = BackendLog();
  const size_t at = log.find("{\"event\":\"environment\"");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_TRUE(json::strictJSON(std::string_view(log).substr(at, log.find('\n', at) - at), env).ok()) << log;
  std::vector<std::string> expected = {"PEXO_GO_AUTH_SECRET", "PEXO_GO_MANAGER_OPERATION", "PEXO_GO_MANAGER_SECRET",
                                       "PEXO_GO_START_FENCED", "PEXO_WINHOST_ROOT"};
  for (const char* name : {"SystemRoot", "SystemDrive", "COMSPEC", "USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP",
                           "TMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(env.names, expected);

  // stop drains the backend and proves its exit.
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << Text(stopped);
  EXPECT_EQ(stopped.boot.state, "stopped");
  EXPECT_TRUE(ProcessEnds(record->processId));
  std::optional<manager::process::ProcessRecord> after = Record();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->exitVerified);
  EXPECT_FALSE(after->admissionEnabled);
  EXPECT_EQ(after->processId, record->processId);
  EXPECT_FALSE(after->preparedOperationId.empty());
  const standin::Events events = Events();
  EXPECT_EQ(events.drains, 1);
  EXPECT_EQ(events.stops, 1);
  EXPECT_EQ(Code(Send("rozoriz-endpoint")), "rozoriz_endpoint_unavailable");

  // The daemon's own stop has nothing left to stop.
  Terminate(d);
  EXPECT_EQ(States(d.Out()).back().state, "stopped");
  ExpectNoSecretLeft();
}

TEST_F(ServeBackendTest, AfterTheManagerIsKilledTheNextOneStillProvesTheStop) {
  const Release r = Stage("build-1");
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  HostRun& first = Serve("active");
  const int64_t pid = States(first.Out())[1].processId;
  ASSERT_GT(pid, 0);
  backends_.push_back(pid);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(ProcessRuns(pid)) << "the backend outlives its Manager";

  // The next Manager finds the running backend: nothing is started again.
  HostRun& second = Serve("active");
  EXPECT_EQ(States(second.Out())[1].processId, pid);
  EXPECT_EQ(Events().starts, 1);
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << Text(stopped);
  EXPECT_EQ(stopped.boot.state, "stopped");
  EXPECT_TRUE(ProcessEnds(pid));
  ASSERT_TRUE(Record());
  EXPECT_TRUE(Record()->exitVerified);

  // And a start after it is a new start.
  control::ControlResponse started = Send("start");
  ASSERT_FALSE(started.error) << Text(started);
  EXPECT_EQ(started.boot.state, "active");
  EXPECT_NE(started.boot.processId, pid);
  backends_.push_back(started.boot.processId);
  EXPECT_FALSE(Send("stop").error);
  ExpectNoSecretLeft();
}

// A stop that cannot be proven is reported, never retried and never forced.
struct UnprovenCase {
  const char* name;
  const char* faults;  // "" for a backend killed from outside
  bool runsOn;         // the backend still runs after the refused stop
};

class UnprovenStopTest : public ServeBackendTest, public ::testing::WithParamInterface<UnprovenCase> {};

TEST_P(UnprovenStopTest, IsReportedUnconfirmedAndNothingIsKilled) {
  const UnprovenCase& c = GetParam();
  const Release r = Stage("build-1");
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  HostRun& d = Serve("active");
  const int64_t pid = States(d.Out())[1].processId;
  ASSERT_GT(pid, 0);
  backends_.push_back(pid);
  if (*c.faults != '\0') {
    ASSERT_NO_FATAL_FAILURE(SetFaults(c.faults));
  } else {
    Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessTerminate | win::kSynchronize, pid);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(win::TerminateProcess(*h, 9).ok());
    ASSERT_TRUE(ProcessEnds(pid));
  }

  control::ControlResponse stop = Send("stop");
  EXPECT_EQ(Code(stop), "rozoriz_stop_unconfirmed") << Text(stop);
  ASSERT_TRUE(Record());
  EXPECT_FALSE(Record()->exitVerified);
  if (c.runsOn) {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(ProcessRuns(pid)) << "a backend that refused to stop was killed";
  } else {
    EXPECT_TRUE(ProcessEnds(pid));
    // The daemon's observation names the unconfirmed exit.
    EXPECT_TRUE(WaitFor([&] { return Send("status").boot.failureCode == "rozoriz_exit_unconfirmed"; }, 15s))
        << answers_.back();
  }
  // Nothing starts over an unproven end, and nothing is retried.
  EXPECT_NE(Code(Send("start")), "");
  EXPECT_EQ(Events().starts, 1);
  EXPECT_FALSE(Record()->exitVerified);
  ExpectNoSecretLeft();
}

INSTANTIATE_TEST_SUITE_P(Ends, UnprovenStopTest,
                         ::testing::Values(UnprovenCase{"ExitsOne", R"({"actions":{"shutdown":{"exitCode":1}}})", false},
                                           UnprovenCase{"Killed", "", false},
                                           UnprovenCase{"RefusesShutdown",
                                                        R"({"actions":{"shutdown":{"refuseStop":true}}})", true}),
                         [](const ::testing::TestParamInfo<UnprovenCase>& i) { return std::string(i.param.name); });

TEST_F(ServeBackendTest, AManagerKilledRightAfterItsPendingStartMarkLeavesNothingTrustedUntilAStopProvesIt) {
  const Release r = Stage("build-1");
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  // A first boot and proven stop make the layout, lock files and logs, so
  // every run below makes the same durable steps up to the mark.
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  HostRun& warm = Serve("active");
  backends_.push_back(States(warm.Out())[1].processId);
  ASSERT_FALSE(Send("stop").error);
  Terminate(warm);
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());

  bool marked = false;
  for (uint32_t step = 1; step <= 80 && !marked; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ASSERT_TRUE(win::testing::StopAtDurableStep(step).ok());
    HostRun& d = StartServe();
    bool stopped = false;
    ASSERT_TRUE(WaitFor(
        [&] {
          int st = 0;
          stopped = waitpid(d.pid, &st, WUNTRACED | WNOHANG) == d.pid && WIFSTOPPED(st);
          return stopped || States(d.Out()).size() >= 2;
        },
        60s));
    ASSERT_TRUE(stopped) << "serve settled before its start was marked: " << d.Out();
    std::optional<manager::process::ProcessRecord> record = Record();
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->startPending || record->exitVerified) << "a later step than the mark was reached";
    marked = record->startPending;
    ASSERT_EQ(kill(d.pid, SIGKILL), 0);
    EXPECT_EQ(d.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(win::testing::StopAtDurableStep(0).ok());
  }
  ASSERT_TRUE(marked);
  // The mark was durable: it outlives the power.
  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
  ASSERT_TRUE(Record() && Record()->startPending);

  // The next Manager trusts neither the mark nor the older proven stop.
  HostRun& d = Serve("recovery_required");
  EXPECT_EQ(States(d.Out())[1].failureCode, "rozoriz_exit_unconfirmed");
  EXPECT_EQ(Send("status").boot.failureCode, "rozoriz_exit_unconfirmed");
  // A stop proves from the process table that nothing of the start runs.
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << Text(stopped);
  ASSERT_TRUE(Record());
  EXPECT_TRUE(Record()->exitVerified);
  EXPECT_FALSE(Record()->startPending);
  control::ControlResponse started = Send("start");
  ASSERT_FALSE(started.error) << Text(started);
  EXPECT_EQ(started.boot.state, "active");
  backends_.push_back(started.boot.processId);
  EXPECT_FALSE(Send("stop").error);
}

// ---- first initialization ------------------------------------------------------

class ServeInitializationTest : public ServeBackendTest {
 protected:
  // status, initialize, a refused second initialize and status again, all
  // through the pipe; the password and the activation code are never kept.
  void StatusInitializeRefuse(const Release& r, const std::string& provider) {
    secrets_.insert(kPassword);
    control::ControlResponse before = Send(Initialization(r, false));
    ASSERT_TRUE(before.initialization) << Text(before);
    EXPECT_EQ(before.initialization->state, "uninitialized");
    EXPECT_EQ(before.initialization->storageProvider, provider);

    control::ControlResponse done = Send(Initialization(r, true));
    ASSERT_TRUE(done.initialization && done.initialization->result) << Text(done);
    EXPECT_EQ(done.initialization->state, "initialized");
    EXPECT_FALSE(done.initialization->servicesStarted || done.initialization->plcContacted);
    const managerwire::InitializationResult& result = *done.initialization->result;
    EXPECT_EQ(result.panelId, config_.profileId);
    ASSERT_EQ(result.activationCode.size(), 8u);
    EXPECT_EQ(result.activationCode.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    answers_.pop_back();  // shown once to its caller
    secrets_.insert(result.activationCode);

    control::ControlResponse again = Send(Initialization(r, true));
    ASSERT_TRUE(again.error) << Text(again);
    EXPECT_EQ(again.error->message.rfind("authorization archive is not empty; existing accounts must not be replaced", 0),
              0u)
        << again.error->message;
    control::ControlResponse after = Send(Initialization(r, false));
    ASSERT_TRUE(after.initialization) << Text(after);
    EXPECT_EQ(after.initialization->state, "initialized");
  }
};

TEST_F(ServeInitializationTest, InitializesTheSQLiteArchiveOnceAndTheBackendWritesIntoIt) {
  const Release r = Stage("build-1", true);
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  HostRun& d = Serve("inactive");
  const std::string archive = host_.HostPath(DataFile(standin::kArchiveName));
  ASSERT_NO_FATAL_FAILURE(StatusInitializeRefuse(r, "sqlite"));
  EXPECT_TRUE(fs::exists(archive));
  // Nothing was started.
  EXPECT_EQ(d.Out().find("\"active\""), std::string::npos) << d.Out();
  EXPECT_FALSE(fs::exists(host_.HostPath(DataFile(standin::kEventsFile))));

  // Once selected, the stand-in runs on the initialized archive and writes
  // its rows into it.
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  control::ControlResponse started = Send("start");
  ASSERT_FALSE(started.error) << Text(started);
  backends_.push_back(started.boot.processId);
  auto count = [&](const char* sql) -> int64_t {
    Result<database::Handle> db =
        database::OpenSQLiteReadOnly(Context::Background(), DataFile(standin::kArchiveName));
    if (!db.ok()) return -1;
    Result<int64_t> n = database::QueryCount(Context::Background(), *db, sql);
    db->Close();
    return n.ok() ? *n : -1;
  };
  const char* kHeartbeatRow =
      "SELECT COUNT(*) FROM rozoriz_maintenance WHERE json_extract(state_json, '$.standin.heartbeats') >= 1";
  EXPECT_TRUE(WaitFor([&] { return count(kHeartbeatRow) == 1; }, 10s));
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << Text(stopped);
  EXPECT_TRUE(Events().archiveRows);
  EXPECT_EQ(count(kHeartbeatRow), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_users"), 1);
  ExpectNoSecretLeft();
}

TEST_F(ServeInitializationTest, InitializesTheMySQLArchiveOnce) {
  PEXO_REQUIRE_MYSQL(server);
  database::testing::ScratchSchema schema(server);
  ASSERT_TRUE(schema.admin()
                  .Exec(Context::Background(),
                        "ALTER DATABASE `" + schema.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
                  .ok());
  const Release r = Stage("build-1", true, "mysql");
  ASSERT_NO_FATAL_FAILURE(WriteSettings({{"PEXO_GO_DATABASE_URL", schema.BackendURL()}}, schema.AdminURL()));
  secrets_.insert(server.backend_password);
  secrets_.insert(server.admin_password);
  Serve("inactive");
  ASSERT_NO_FATAL_FAILURE(StatusInitializeRefuse(r, "mysql"));
  ExpectNoSecretLeft();
}

// ---- activation through the daemon ---------------------------------------------

// Whether the state controller offers `operation` (it does not answer
// "not available").
bool StateOffers(const manager::config::Config& config, std::string_view operation) {
  manager::state::SQLiteStateOptions o;
  o.Passphrase = kPassphrase;
  o.PrivateEnvironment = {{"PEXO_GO_AUTH_SECRET", kAuthSecret}};
  Result<std::shared_ptr<manager::state::SQLiteState>> state = manager::state::NewSQLiteState(o, config);
  if (!state.ok()) return false;
  const Status answer = operation == "Snapshot"
                            ? (*state)->Snapshot(Context::Background(), nullptr).status()
                            : (*state)->Restore(Context::Background(), manager::services::Snapshot{});
  return manager::testing::CodeOf(answer) != manager::services::kOperationUnavailableCode;
}

class ServeActivationTest : public ServeBackendTest {
 protected:
  // Two staged releases, the first one activated through the daemon.
  void ActivateFirst() {
    a_ = Stage("build-1");
    b_ = Stage("build-2");
    ASSERT_NO_FATAL_FAILURE(WriteSettings());
    ASSERT_NO_FATAL_FAILURE(MakeArchive());
    Serve("inactive");
    control::ControlResponse first = Send("activate", a_.name);
    ASSERT_FALSE(first.error) << Text(first);
    EXPECT_EQ(first.boot.state, "active");
    pidA_ = first.boot.processId;
    ASSERT_GT(pidA_, 0);
    backends_.push_back(pidA_);
  }
  Release a_, b_;
  int64_t pidA_ = 0;
};

TEST_F(ServeActivationTest, ASecondReleaseReplacesTheFirstAfterItsProvenStop) {
  if (!StateOffers(config_, "Snapshot")) GTEST_SKIP() << "activation needs SQLiteState::Snapshot, not built yet";
  ASSERT_NO_FATAL_FAILURE(ActivateFirst());
  // A name never staged is answered as such, with no path in the message.
  control::ControlResponse missing = Send("activate", "build-9-0123456789abcdef");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, "rozoriz_release_not_installed");
  EXPECT_EQ(missing.error->message, "Release \"build-9-0123456789abcdef\" non installata; nessuna modifica applicata");
  EXPECT_EQ(missing.boot.state, "active");

  control::ControlResponse second = Send("activate", b_.name);
  ASSERT_FALSE(second.error) << Text(second);
  EXPECT_EQ(second.boot.state, "active");
  EXPECT_EQ(second.boot.releaseName, b_.name);
  EXPECT_TRUE(ProcessEnds(pidA_));
  const int64_t pidB = second.boot.processId;
  backends_.push_back(pidB);
  EXPECT_NE(pidB, pidA_);
  control::ControlResponse status = Send("status");
  EXPECT_EQ(status.journal.phase, "active");
  ASSERT_TRUE(status.journal.current && status.journal.previous);
  EXPECT_EQ(status.journal.current->name, b_.name);
  EXPECT_EQ(status.journal.previous->name, a_.name);
  std::optional<manager::process::ProcessRecord> record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->releaseName, b_.name);
  EXPECT_EQ(record->processId, pidB);
  // Each activation took its offline backup while the backend was stopped.
  std::error_code ec;
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(host_.HostPath(manager::config::StateBackupsDir(config_)), ec)) {
    backups += e.path().extension() == ".pexostate";
  }
  EXPECT_EQ(backups, 2u);
  EXPECT_FALSE(Send("stop").error);
  ExpectNoSecretLeft();
}

TEST_F(ServeActivationTest, ACandidateThatNeverBecomesReadyIsCompensatedAndTheFirstRunsAgain) {
  if (!StateOffers(config_, "Snapshot")) GTEST_SKIP() << "activation needs SQLiteState::Snapshot, not built yet";
  if (!StateOffers(config_, "Restore")) GTEST_SKIP() << "compensation needs SQLiteState::Restore, not built yet";
  ASSERT_NO_FATAL_FAILURE(ActivateFirst());
  // A candidate that never reports itself paused is never ready: the
  // activation compensates and the first release runs again.
  ASSERT_NO_FATAL_FAILURE(SetFaults(R"({"pausedOff":true,"buildId":"build-2"})"));
  control::ControlResponse never = Send("activate", b_.name);
  EXPECT_EQ(Code(never), "rozoriz_readiness_failed") << Text(never);
  EXPECT_TRUE(ProcessEnds(pidA_));
  control::ControlResponse status = Send("status");
  EXPECT_EQ(status.boot.state, "active");
  EXPECT_EQ(status.boot.releaseName, a_.name);
  EXPECT_NE(status.boot.processId, pidA_);
  EXPECT_EQ(status.journal.phase, "active");
  backends_.push_back(status.boot.processId);
  EXPECT_FALSE(Send("stop").error);
  ExpectNoSecretLeft();
}

// A compensation whose restore fails answers with the restore's operator
// message alone; the service log holds its cause (here the administration
// account the server refuses) and no password or secret.
TEST_F(ServeActivationTest, AFailedRestoreLeavesItsCauseInTheServiceLogAndNoSecret) {
  if (!StateOffers(config_, "Restore")) GTEST_SKIP() << "compensation needs SQLiteState::Restore, not built yet";
  PEXO_REQUIRE_MYSQL(server);
  database::testing::ScratchSchema schema(server);
  const Context ctx = Context::Background();
  ASSERT_TRUE(schema.admin()
                  .Exec(ctx, "ALTER DATABASE `" + schema.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
                  .ok());
  {
    Result<database::MySQL> db = database::OpenMySQL(ctx, schema.BackendURL(), kAuthSecret);
    ASSERT_TRUE(db.ok()) << db.status().text();
    Status migrated = database::Migrate(ctx, db->db);
    db->db.Close();
    ASSERT_TRUE(migrated.ok()) << migrated.text();
  }
  a_ = Stage("build-1", false, "mysql");
  b_ = Stage("build-2", false, "mysql");
  const std::string wrong = "wrong-admin-password-4711";
  ASSERT_NO_FATAL_FAILURE(WriteSettings({{"PEXO_GO_DATABASE_URL", schema.BackendURL()}},
                                        server.URL(server.admin_user, wrong, "mysql")));
  for (const std::string& s : {wrong, server.backend_password, server.admin_password}) {
    secrets_.insert(s);
  }
  HostRun& d = Serve("inactive");
  control::ControlResponse first = Send("activate", a_.name);
  ASSERT_FALSE(first.error) << Text(first);
  backends_.push_back(first.boot.processId);

  ASSERT_NO_FATAL_FAILURE(SetFaults(R"({"pausedOff":true,"buildId":"build-2"})"));
  control::ControlResponse never = Send("activate", b_.name);
  ASSERT_TRUE(never.error) << Text(never);
  EXPECT_NE(never.error->message.find("Ripristino dei dati non riuscito; backend fermo"), std::string::npos)
      << never.error->message;
  EXPECT_EQ(never.error->message.find(std::string(manager::state::kRestoreAdminUnavailable)), std::string::npos);
  EXPECT_EQ(Send("status").journal.failureCode, "rozoriz_recovery_failed");

  const std::string log = d.Out();
  EXPECT_NE(log.find("{\"event\":\"manager-log\",\"message\":\"state restore of backup "), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(manager::state::kRestoreAdminUnavailable) + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("Access denied"), std::string::npos) << log;
  ExpectNoSecretLeft();
}

}  // namespace
}  // namespace pexo::daemon
