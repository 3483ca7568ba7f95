// Inspect against the real stand-in backend: running, fenced, maintenance
// and stopped, and the records it must refuse.
#include <gtest/gtest.h>

#include "core/base/uuid.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

using testing::InstallStandInRelease;
using testing::StandIn;

using testing::CodeOf;

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = InstallStandInRelease(config_, "b1-0000000000000001", "b1");
    auto s = NewProcessServices(config_, services::ProcessOptions{}, testing::RootGates());
    ASSERT_TRUE(s.ok()) << s.status().text();
    services_ = std::move(s).value();
  }
  // Lets go of the services' mutex before returning, so the Inspect that follows finds it free.
  void Save(const ProcessRecord& r) {
    std::lock_guard<std::mutex> lock(services_->mutex());
    ASSERT_TRUE(services_->save(r).ok());
  }
  Result<services::BackendState> Inspect() { return services_->Inspect(Context::Background(), release_); }

  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
  format::Release release_;
  std::unique_ptr<ProcessServices> services_;
};

TEST_F(InspectTest, ReportsFencedRunningMaintenanceAndStopped) {
  StandIn standIn(config_, release_);
  ASSERT_TRUE(standIn.started());
  ProcessRecord record = standIn.record();
  // Inspect holds the backend against the saved record, so each change to the record is saved
  // before the next call.
  Save(record);

  Result<services::BackendState> fenced = Inspect();
  ASSERT_TRUE(fenced.ok()) << fenced.status().text();
  EXPECT_FALSE(fenced->stopped);
  EXPECT_EQ(fenced->processId, record.processId);
  EXPECT_FALSE(fenced->admissionEnabled);
  EXPECT_TRUE(fenced->apiAdmissionFenced);

  // The backend lifts its fence first and the record follows. The two must agree, since a record
  // that says admitted for a fenced backend is refused as inconsistent.
  ASSERT_TRUE(services_->channel().activate(Context::Background(), record, release_).ok());
  record.admissionEnabled = true;
  Save(record);
  Result<services::BackendState> running = Inspect();
  ASSERT_TRUE(running.ok()) << running.status().text();
  EXPECT_TRUE(running->admissionEnabled);
  EXPECT_FALSE(running->apiAdmissionFenced);
  EXPECT_FALSE(running->maintenanceSuspended);

  standIn.SetFaults(R"({"maintenance":true})");
  Result<services::BackendState> maintenance = Inspect();
  ASSERT_TRUE(maintenance.ok()) << maintenance.status().text();
  EXPECT_TRUE(maintenance->maintenanceSuspended);
  standIn.SetFaults("");

  // Gone without a verified exit: not proven safe.
  const std::string drain = *NewUuidString();
  ASSERT_TRUE(services_->channel().drainAndShutdown(Context::Background(), record, drain).ok());
  // Waits up to 15000 ms, so that Inspect meets a process that has really gone and not one still
  // shutting down.
  ASSERT_TRUE(standIn.WaitExit(15000).ok());
  // The orderly shutdown is not enough by itself: the record still lacks exitVerified.
  Result<services::BackendState> gone = Inspect();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(CodeOf(gone.status()), kExitUnconfirmed);
  EXPECT_EQ(gone.status().text(), "Backend terminato senza una conferma di arresto sicuro");

  // With the exit proven, nothing is asked of the process or the channel.
  record.exitVerified = true;
  record.admissionEnabled = false;
  // No longer the backend's port, so an answer cannot have come through the channel.
  record.port = 1;
  Save(record);
  Result<services::BackendState> stopped = Inspect();
  ASSERT_TRUE(stopped.ok()) << stopped.status().text();
  EXPECT_TRUE(stopped->stopped);
  // The record still holds the old id; a stopped state reports 0.
  EXPECT_EQ(stopped->processId, 0);
}

TEST_F(InspectTest, LifecycleContradictionsAreRefused) {
  StandIn standIn(config_, release_);
  ASSERT_TRUE(standIn.started());
  struct Case {
    const char* name;
    const char* faults;
    bool recordAdmitted;
  };
  // In the first two cases injected faults make the backend report a state that does not fit
  // together. In the third the backend, never activated, is still fenced while the record claims
  // admission.
  const std::vector<Case> cases = {
      {"prepared for update", R"({"preparedForUpdate":true})", false},
      {"fenced but not paused", R"({"pausedOff":true})", false},
      {"record says admitted", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn.SetFaults(c.faults);
    ProcessRecord r = standIn.record();
    r.admissionEnabled = c.recordAdmitted;
    Save(r);
    EXPECT_EQ(Inspect().status().text(), kLifecycleInconsistent);
  }
}

TEST_F(InspectTest, RecordsOfOtherProcessesAreRefused) {
  // Nothing recorded.
  EXPECT_EQ(Inspect().status().text(), kOwnerRecordMissing);

  // Held by pointer so that this backend can be ended halfway through while the copy of its record
  // lives on.
  auto first = std::make_unique<StandIn>(config_, release_);
  ASSERT_TRUE(first->started());
  const ProcessRecord old = first->record();

  // A record of another release.
  ProcessRecord other = old;
  // Process id, port and secret are still right, so the release name alone causes the refusal.
  other.releaseName = "b2-0000000000000002";
  Save(other);
  EXPECT_EQ(Inspect().status().text(), kOwnerRecordOtherRelease);

  // A record naming a live process that is not the backend it started.
  ProcessRecord foreign = old;
  // The test's own process: certainly alive, but not the backend.
  foreign.processId = static_cast<int64_t>(win::GetCurrentProcessId());
  Save(foreign);
  EXPECT_EQ(Inspect().status().text(), kIdentityMismatch);

  // The recorded process id now belongs to a newer backend: the old secret
  // is refused, and the newer secret with the old startup id does not match.
  first.reset();
  auto second = std::make_unique<StandIn>(config_, release_);
  ASSERT_TRUE(second->started());
  ProcessRecord reused = old;
  // Id and port now point at the second backend, while the secret and startup id are still the
  // first's. The two checks below then catch one leftover each.
  reused.processId = second->record().processId;
  reused.port = second->record().port;
  Save(reused);
  Result<services::BackendState> refused = Inspect();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.status()), kControlRefused);
  reused.secret = second->record().secret;
  Save(reused);
  EXPECT_EQ(Inspect().status().text(), kIdentityMismatch);

  // A process that does not exist at all.
  ProcessRecord missing = old;
  missing.processId = 0x3FFFFFF0;
  Save(missing);
  Result<services::BackendState> unobservable = Inspect();
  ASSERT_FALSE(unobservable.ok());
  // Same code as for a backend that has gone, but another text, because here the process could not
  // be observed at all.
  EXPECT_EQ(CodeOf(unobservable.status()), kExitUnconfirmed);
  EXPECT_EQ(unobservable.status().text(), "Stato del precedente backend non verificato; recupero richiesto");
}

}  // namespace
}  // namespace pexo::manager::process
