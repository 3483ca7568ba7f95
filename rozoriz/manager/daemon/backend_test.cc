// The daemon over the real backend supervisor and the real stand-in backend:
// activation, boot, the endpoint report, compensation of a backend that never
// becomes ready, a Manager restart, and stops that cannot be proven.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "core/base/uuid.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
using manager::format::Release;
using manager::testing::InstallStandInRelease;


// Waits up to 10000 ms for the process to exit. A pid that can no longer be opened counts as
// ended, and a wait that runs out gives false because its result is not kObject0.
bool ProcessEnded(int64_t pid) {
  Result<win::ProcessHandle> h = win::OpenProcess(win::kSynchronize, static_cast<uint32_t>(pid));
  if (!h.ok()) return true;
  Result<uint32_t> r = win::WaitForSingleObject(*h, 10000);
  return r.ok() && *r == win::wait::kObject0;
}

// Each test drives a daemon running on its own thread inside the test process, while the backend
// is a separate process. Requests go through the control client, and some checks read the process
// record from disk or call the Manager directly.
class DaemonBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, build] : {std::pair{"b1-0000000000000001", "b1"}, std::pair{"b2-0000000000000002", "b2"},
                               std::pair{"b3-0000000000000003", "b3"}}) {
      // The full name is the key that Lookup resolves. The short build, such as "b3", is what a
      // fault file can name in its buildId to single out one release.
      releases_[name] = InstallStandInRelease(config_, name, build);
    }
    options_.PollInterval = 200ms;
  }
  // The daemon thread is joined first, so it no longer uses the services when they are fenced. The
  // second step also covers a backend that a daemon started with StartDaemon(false) left running.
  void TearDown() override {
    (void)StopDaemon();
    (void)services_->FenceAndStop(Context::Background(), nullptr);
  }

  // Called back from the start gates and the Manager. It takes no lock: releases_ is filled in
  // SetUp, before a daemon thread exists, and is not changed afterwards.
  Result<Release> Lookup(std::string_view name) {
    auto it = releases_.find(std::string(name));
    if (it == releases_.end()) return Error("no such release");
    return it->second;
  }

  // A fresh Manager process: new supervisor, new Manager, new daemon.
  void StartDaemon(bool stopsBackendOnExit = true) {
    // The gates and the Manager below both resolve releases through Lookup, so a name means the
    // same release in both places.
    auto gates = std::make_shared<manager::process::DefaultStartGates>(manager::testing::ReleasesFrom(
        [this](const Context&, std::string_view name, const manager::config::Config&) { return Lookup(name); }));
    auto s = manager::process::NewProcessServices(config_, manager::services::ProcessOptions{}, gates);
    ASSERT_TRUE(s.ok()) << s.status().text();
    services_ = std::shared_ptr<manager::process::ProcessServices>(std::move(*s));
    auto state = std::make_shared<manager::testing::FakeState>(
        winpath::Join(manager::config::StateDataDir(config_), "fake-state.txt"),
        manager::config::StateBackupsDir(config_));
    auto m = manager::runtime::New(services_, state, config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    manager_ = std::make_shared<manager::activation::Manager>(manager::testing::WithReleases(
        *m, [this](const Context&, std::string_view name, const manager::config::Config&) { return Lookup(name); }));
    DaemonNeighbours n = DefaultDaemonNeighbours();
    if (!stopsBackendOnExit) {
      // As if the Manager were killed: its end leaves the backend running.
      auto steps = std::make_shared<testing::ReleaseSteps>();
      // Reports a successful stop with a default BootStatus and touches no process, so Serve can
      // return while the backend lives on.
      steps->onStop = [](const manager::activation::Manager&, const Context&) {
        return Result<BootStatus>(BootStatus{});
      };
      n.releases = steps;
    }
    // Reset for a restart, or the wait below would pass at once on the previous daemon's signal.
    // No lock is needed because no daemon thread is running yet.
    ready_ = false;
    // The callback is set on a copy, so options_ keeps just the settings shared by successive
    // daemons.
    manager::services::DaemonOptions o = options_;
    o.ControlReady = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
      cv_.notify_all();
    };
    ctx_ = Context::WithCancel(Context::Background());
    daemon_ = std::make_unique<Daemon>(manager_, o, n);
    thread_ = std::thread([this] { result_ = daemon_->Serve(ctx_); });
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a daemon that signals before this wait begins. After 60 s without a
    // signal the test fails, and TearDown still cancels and joins the thread.
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [this] { return ready_; }));
  }
  // May be called again: once the thread is joined, it returns the stored result. That lets
  // TearDown call it after a test has already stopped the daemon.
  Status StopDaemon() {
    if (!thread_.joinable()) return result_;
    ctx_.Cancel();
    // The join must come before result_ is read, as the daemon thread writes it, and before the
    // daemon is destroyed, as Serve runs on it.
    thread_.join();
    daemon_.reset();
    return result_;
  }

  control::ControlResponse Send(std::string command, std::string release = "") {
    control::ControlRequest r;
    r.requestId = *NewUuidString();
    r.command = std::move(command);
    r.release = std::move(release);
    // The endpoint request alone carries a scope, naming the project and profile of this config.
    if (r.command == "rozoriz-endpoint") r.scope = control::Identity{config_.projectId, config_.profileId};
    Result<control::ControlResponse> answer = control::remoteControl(Context::Background(), 0, config_, r);
    EXPECT_TRUE(answer.ok()) << answer.status().text();
    return answer.ok() ? *answer : control::ControlResponse{};
  }
  control::ControlResponse StatusNow() {
    control::ControlRequest r;
    r.requestId = *NewUuidString();
    r.command = "status";
    Result<control::ControlResponse> answer = control::remoteControl(Context::Background(), 0, config_, r);
    EXPECT_TRUE(answer.ok()) << answer.status().text();
    return answer.ok() ? *answer : control::ControlResponse{};
  }
  // The status once the daemon has left "starting" (at most 20 s).
  control::ControlResponse Settled() {
    control::ControlResponse r = StatusNow();
    for (int i = 0; i < 200 && r.boot.state == "starting"; ++i) {
      std::this_thread::sleep_for(100ms);
      r = StatusNow();
    }
    return r;
  }
  // An empty string stands for a response without an error, so comparing with "" tests for success
  // or failure.
  static std::string Code(const control::ControlResponse& r) { return r.error ? r.error->code : ""; }

  // Reads the record from disk instead of asking the daemon, which gives the tests a second source
  // to compare with its answers. A file that cannot be read within the 65536 byte bound or decoded
  // gives nullopt.
  std::optional<manager::process::ProcessRecord> Record() {
    Result<std::string> bytes = manager::config::readBoundedFile(manager::process::ProcessRecordPath(config_), 65536);
    if (!bytes.ok()) return std::nullopt;
    Result<manager::process::ProcessRecord> r = manager::process::decodeProcessRecord(*bytes);
    return r.ok() ? std::optional<manager::process::ProcessRecord>(*r) : std::nullopt;
  }
  // The backend is another process, so its faults are passed through a file in its data directory.
  // The file stays until it is overwritten, and so also applies to later starts.
  void SetFaults(const std::string& faults) {
    ASSERT_TRUE(manager::config::atomicWriteDurable(
                    winpath::Join(manager::testing::RozorizDataDir(config_), "standin-faults.json"), faults, 0600)
                    .ok());
  }

  win::testing::TempHost host_;
  manager::config::Config config_ = manager::testing::StandInConfig();
  std::map<std::string, Release> releases_;
  std::shared_ptr<manager::process::ProcessServices> services_;
  std::shared_ptr<manager::activation::Manager> manager_;
  manager::services::DaemonOptions options_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
  // Written by the daemon thread and read after the join, so it needs no lock.
  pexo::Status result_;
  // Guards ready_, which the daemon's callback sets and StartDaemon waits for.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

TEST_F(DaemonBackendTest, ActivatesReplacesCompensatesStopsAndBoots) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Settled().boot.state, "inactive");
  // Nothing has been activated yet, so there is no backend whose endpoint could be given.
  EXPECT_EQ(Code(Send("rozoriz-endpoint")), "rozoriz_endpoint_unavailable");

  control::ControlResponse first = Send("activate", "b1-0000000000000001");
  ASSERT_FALSE(first.error) << first.error->code << ": " << first.error->message;
  EXPECT_EQ(first.boot.state, "active");
  const int64_t pid1 = first.boot.processId;
  ASSERT_GT(pid1, 0);
  control::ControlResponse status = StatusNow();
  EXPECT_EQ(status.boot.state, "active");
  EXPECT_EQ(status.boot.releaseName, "b1-0000000000000001");
  EXPECT_EQ(status.boot.processId, pid1);

  // The endpoint names the loopback port and the process of this start.
  control::ControlResponse endpoint = Send("rozoriz-endpoint");
  ASSERT_FALSE(endpoint.error) << endpoint.error->message;
  ASSERT_TRUE(endpoint.rozorizEndpoint);
  EXPECT_EQ(endpoint.rozorizEndpoint->host, "127.0.0.1");
  EXPECT_EQ(endpoint.rozorizEndpoint->port, Record()->port);
  EXPECT_EQ(endpoint.rozorizEndpoint->processId, pid1);
  EXPECT_EQ(endpoint.rozorizEndpoint->generation, Record()->startupOperationId);
  EXPECT_EQ(endpoint.rozorizEndpoint->validForMs, 5000);
  EXPECT_EQ(endpoint.rozorizEndpoint->observedAt.back(), 'Z');

  // A second release replaces the first, whose exit is proven.
  control::ControlResponse second = Send("activate", "b2-0000000000000002");
  ASSERT_FALSE(second.error) << second.error->code << ": " << second.error->message;
  EXPECT_EQ(StatusNow().boot.releaseName, "b2-0000000000000002");
  const int64_t pid2 = StatusNow().boot.processId;
  EXPECT_NE(pid2, pid1);
  EXPECT_TRUE(ProcessEnded(pid1));

  // A candidate that never becomes ready (never reports itself paused): the
  // activation compensates and the previous release runs again.
  SetFaults(R"({"pausedOff":true,"buildId":"b3"})");
  control::ControlResponse never = Send("activate", "b3-0000000000000003");
  ASSERT_TRUE(never.error);
  EXPECT_EQ(never.error->code, "rozoriz_readiness_failed");
  status = StatusNow();
  EXPECT_EQ(status.boot.state, "active");
  EXPECT_EQ(status.boot.releaseName, "b2-0000000000000002");
  // b2 was stopped to make room for b3, so its return is a new process with a new pid, not the old
  // one kept alive.
  EXPECT_NE(status.boot.processId, pid2);
  EXPECT_EQ(status.journal.phase, "active");

  SetFaults("");

  // stop drains with proof; start boots the selected release again.
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << stopped.error->message;
  EXPECT_EQ(stopped.boot.state, "stopped");
  EXPECT_TRUE(Record()->exitVerified);
  // This status was taken after the compensation, so the pid is that of the restarted b2.
  EXPECT_TRUE(ProcessEnded(status.boot.processId));
  EXPECT_EQ(Code(Send("rozoriz-endpoint")), "rozoriz_endpoint_unavailable");
  control::ControlResponse started = Send("start");
  ASSERT_FALSE(started.error) << started.error->message;
  EXPECT_EQ(StatusNow().boot.state, "active");
  // The record now describes the new run, whose exit has not happened, so the proof from the
  // previous stop no longer shows.
  EXPECT_FALSE(Record()->exitVerified);
  // A new start is a new generation.
  control::ControlResponse again = Send("rozoriz-endpoint");
  ASSERT_TRUE(again.rozorizEndpoint);
  // Compares with the endpoint taken during the first b1 run; several starts lie between the two.
  EXPECT_NE(again.rozorizEndpoint->generation, endpoint.rozorizEndpoint->generation);
  EXPECT_EQ(again.rozorizEndpoint->generation, Record()->startupOperationId);
}

TEST_F(DaemonBackendTest, RestartedManagerProvesTheStopAndUnprovenEndsStayUnconfirmed) {
  // Passing false lets this first daemon end without stopping the backend, so the second one finds
  // it running.
  ASSERT_NO_FATAL_FAILURE(StartDaemon(false));
  ASSERT_FALSE(Send("activate", "b1-0000000000000001").error);
  const int64_t pid = StatusNow().boot.processId;
  ASSERT_TRUE(StopDaemon().ok());

  // The new Manager boots onto the running backend and stops it without
  // the tracker of the start.
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  control::ControlResponse status = Settled();
  EXPECT_EQ(status.boot.state, "active");
  // The same pid shows that the new Manager took over the running process and did not start
  // another.
  EXPECT_EQ(status.boot.processId, pid);
  control::ControlResponse stopped = Send("stop");
  ASSERT_FALSE(stopped.error) << stopped.error->message;
  EXPECT_TRUE(Record()->exitVerified);
  EXPECT_TRUE(ProcessEnded(pid));

  // A backend that exits 1 after its shutdown: not proven, not retried.
  ASSERT_FALSE(Send("start").error);
  // Set after the start has succeeded, so the fault affects the shutdown and not the boot.
  SetFaults(R"({"actions":{"shutdown":{"exitCode":1}}})");
  control::ControlResponse unclean = Send("stop");
  EXPECT_EQ(Code(unclean), "rozoriz_stop_unconfirmed");
  EXPECT_FALSE(Record()->exitVerified);
  // Asks the Manager directly, and the message is compared word for word, so a change to its
  // wording must be made here too.
  EXPECT_EQ(Observe(*manager_, Context::Background()).status().text(),
            "Backend terminato senza una conferma di arresto sicuro");
}

TEST_F(DaemonBackendTest, KilledBackendIsReportedUnconfirmedAndLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_FALSE(Send("activate", "b1-0000000000000001").error);
  const int64_t pid = StatusNow().boot.processId;
  // The handle stays open until the test ends. Windows does not reuse a pid while a handle to its
  // process is open, so ProcessEnded below looks at this same process.
  Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessTerminate | win::kSynchronize, pid);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(win::TerminateProcess(*h, 9).ok());
  ASSERT_TRUE(ProcessEnded(pid));

  control::ControlResponse stop = Send("stop");
  EXPECT_EQ(Code(stop), "rozoriz_stop_unconfirmed");
  // The process is certainly gone, but an exit without a confirmed shutdown is not recorded as
  // verified.
  EXPECT_FALSE(Record()->exitVerified);
  EXPECT_EQ(manager::testing::CodeOf(Observe(*manager_, Context::Background()).status()),
            "rozoriz_exit_unconfirmed");
  // Nothing starts over an unproven end.
  EXPECT_NE(Code(Send("start")), "");
}

}  // namespace
}  // namespace pexo::daemon
