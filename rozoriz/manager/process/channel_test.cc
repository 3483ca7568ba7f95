// The control channel against the real stand-in backend (fault switches
// drive every failure), plus the answer rules on crafted bodies.
#include "rozoriz/manager/process/channel.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/base/uuid.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/standin.h"
#include "tools/pexo-rozoriz/backend.h"

namespace pexo::manager::process {
namespace {

using testing::InstallStandInRelease;
using testing::StandIn;
using testing::StandInConfig;

using testing::CodeOf;

// An empty result means that the chain holds no BackendControlDiagnostic. The case tables use this
// to tell a failed exchange, which carries one, from an answer that decoded well but failed a
// later check.
std::string DiagnosticOf(const Status& st) {
  const BackendControlDiagnostic* d = FindBackendControlDiagnostic(st);
  return d ? d->Text() : std::string();
}

// Every text anywhere in the chain.
void Texts(const Status& st, std::vector<std::string>& out) {
  // An ok status ends the recursion. For the others the node's own text goes in first and its
  // causes follow depth first, so a wrapped cause is examined as closely as the outermost message.
  if (st.ok()) return;
  out.push_back(st.node()->Text());
  for (const Status& c : st.node()->Causes()) Texts(c, out);
}

// Nothing the backend sent and nothing of the request's secret appears in
// any error text.
void ExpectNoLeak(const Status& st, const ProcessRecord& record) {
  // The whole chain is searched, not just the top text, because a cause several levels down can
  // still end up in a log or a message.
  std::vector<std::string> texts;
  Texts(st, texts);
  for (const std::string& t : texts) {
    // The record's secret must not be empty here: find() of an empty string returns 0, which would
    // count as a leak in every text.
    for (const std::string& secret :
         {record.secret, std::string("PexoManager"), std::string("stand-in failure body"),
          std::string("refused by the stand-in"), std::string("padding"), std::string("xxxxxxxx")}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << "'" << secret << "' leaked into: " << t;
    }
  }
}

class StandInChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the temporary host comes first, then the configuration, the release
    // installed with it, and last the process that runs on both.
    host_ = new win::testing::TempHost();
    config_ = new config::Config(StandInConfig());
    release_ = new format::Release(InstallStandInRelease(*config_, "b1-0000000000000001", "b1"));
    standIn_ = new StandIn(*config_, *release_);
  }
  static void TearDownTestSuite() {
    delete standIn_;
    delete release_;
    delete config_;
    delete host_;
  }
  void SetUp() override { ASSERT_TRUE(standIn_->started()); }
  // Some tests return with a fault still switched on, for example the pilot test with its closed
  // gate. The process is shared, so the switches are reset after each test to keep that fault from
  // the next one.
  void TearDown() override { standIn_->SetFaults(""); }

  static win::testing::TempHost* host_;
  static config::Config* config_;
  static format::Release* release_;
  static StandIn* standIn_;
};
// Static members need a definition outside the class. They stay null until SetUpTestSuite fills
// them.
win::testing::TempHost* StandInChannelTest::host_ = nullptr;
config::Config* StandInChannelTest::config_ = nullptr;
format::Release* StandInChannelTest::release_ = nullptr;
StandIn* StandInChannelTest::standIn_ = nullptr;

// The channel is built without pilot mode, so the check can pass only when the production gate is
// open. Before any activation the backend must be paused and fenced, with admission off.
TEST_F(StandInChannelTest, FreshStandInPassesTheStatusCheckFenced) {
  BackendChannel channel(false, config_->projectId);
  Result<BackendStatus> s = channel.checkStatus(Context::Background(), standIn_->record(), *release_);
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(s->processId, standIn_->record().processId);
  EXPECT_TRUE(s->paused);
  EXPECT_FALSE(s->admissionEnabled);
  EXPECT_TRUE(s->apiAdmissionFenced);
  EXPECT_TRUE(s->productionReady);
}

TEST_F(StandInChannelTest, EachStatusFaultGivesItsOutcomeAndDiagnostic) {
  struct Case {
    const char* name;
    const char* faults;
    std::string code;        // operation error code, empty for none
    std::string diagnostic;  // empty for none
    std::string text;        // expected error text, empty to skip
  };
  // checkStatus sends GET status in every case, so the expected diagnostics differ only in the
  // HTTP status and code that follow this prefix.
  const std::string get = "backend_control(method=GET,action=status,";
  const std::vector<Case> cases = {
      {"slow", R"({"actions":{"status":{"delayMs":3000}}})", std::string(kControlUnavailable),
       get + "http=0,code=unrecognized)", "Canale locale del backend non disponibile"},
      {"refusal with a known code", R"({"actions":{"status":{"httpStatus":409,"code":"rozoriz_presentation_fenced"}}})",
       std::string(kControlRefused), get + "http=409,code=rozoriz_presentation_fenced)",
       "Operazione backend rifiutata (HTTP 409)"},
      {"refusal with an unknown code", R"({"actions":{"status":{"httpStatus":409,"code":"made_up"}}})",
       std::string(kControlRefused), get + "http=409,code=unrecognized)", ""},
      {"answer 500", R"({"actions":{"status":{"httpStatus":500}}})", std::string(kControlRefused),
       get + "http=500,code=unrecognized)", "Operazione backend rifiutata (HTTP 500)"},
      {"redirect", R"({"actions":{"status":{"redirect":true}}})", std::string(kControlUnavailable),
       get + "http=0,code=unrecognized)", ""},
      {"oversized answer", R"({"actions":{"status":{"oversized":true}}})", std::string(kControlInvalidResponse),
       get + "http=200,code=unrecognized)", "Risposta locale del backend non verificabile"},
      {"oversized refusal",
       R"({"actions":{"status":{"httpStatus":409,"code":"rozoriz_presentation_fenced","oversized":true}}})",
       std::string(kControlRefused), get + "http=409,code=unrecognized)", ""},
      {"bytes after the answer", R"({"actions":{"status":{"trailing":true}}})", "", "", ""},
      {"wrong process id", R"({"actions":{"status":{"wrongProcessId":true}}})", "", "", std::string(kIdentityMismatch)},
      {"wrong operation id", R"({"actions":{"status":{"wrongOperationId":true}}})", "", "",
       std::string(kIdentityMismatch)},
      {"production gate closed", R"({"productionGateClosed":true})", "", "", std::string(kProductionGateClosed)},
  };
  BackendChannel channel(false, config_->projectId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_->SetFaults(c.faults);
    // The slow case delays its answer by 3000 ms, so this 1500 ms limit must stay below that delay
    // for the case to fail. A new context per case keeps the time spent on one from shortening the
    // next.
    const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
    Result<BackendStatus> s = channel.checkStatus(ctx, standIn_->record(), *release_);
    // Both fields must be empty for a case to expect success. An identity mismatch has a text but
    // no code, and the refusal with an unknown code has a code but no text, so neither field is
    // enough alone.
    const bool wantOk = c.code.empty() && c.text.empty();
    ASSERT_EQ(s.ok(), wantOk) << (s.ok() ? "ok" : s.status().text());
    if (wantOk) continue;
    // For the identity and gate cases both expected values are empty, so these two lines also
    // prove that such failures carry no operation code and no diagnostic.
    EXPECT_EQ(CodeOf(s.status()), c.code);
    EXPECT_EQ(DiagnosticOf(s.status()), c.diagnostic);
    if (!c.text.empty()) {
      EXPECT_EQ(s.status().text(), c.text);
    }
    ExpectNoLeak(s.status(), standIn_->record());
  }
  // The redirect is refused, never followed.
  standIn_->SetFaults(R"({"actions":{"status":{"redirect":true}}})");
  // The table sees only the outer error of a redirect, which has the same code and diagnostic as a
  // timeout. This second run looks through the whole chain for the cause that names the redirect.
  Result<BackendStatus> redirected = channel.checkStatus(Context::Background(), standIn_->record(), *release_);
  ASSERT_FALSE(redirected.ok());
  std::vector<std::string> texts;
  Texts(redirected.status(), texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(kRedirectsProhibited)), texts.end());
}

TEST_F(StandInChannelTest, PilotModeAcceptsAClosedProductionGate) {
  // The same fault makes a channel without pilot mode fail with kProductionGateClosed in the table
  // above, so only the constructor flag accounts for the different result.
  standIn_->SetFaults(R"({"productionGateClosed":true})");
  BackendChannel pilot(true, config_->projectId);
  EXPECT_TRUE(pilot.checkStatus(Context::Background(), standIn_->record(), *release_).ok());
}

TEST_F(StandInChannelTest, WrongSecretAndClosedPortAreRefused) {
  BackendChannel channel(false, config_->projectId);
  ProcessRecord wrongSecret = standIn_->record();
  wrongSecret.secret = std::string(64, 'z');
  Result<BackendStatus> refused = channel.checkStatus(Context::Background(), wrongSecret, *release_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.status()), kControlRefused);
  EXPECT_EQ(DiagnosticOf(refused.status()),
            "backend_control(method=GET,action=status,http=401,code=rozoriz_manager_authorization_required)");
  // Two secrets are in play, the real one and the wrong one that was sent, and neither may show up
  // in the error.
  ExpectNoLeak(refused.status(), standIn_->record());
  ExpectNoLeak(refused.status(), wrongSecret);

  ProcessRecord closed = standIn_->record();
  // With no listener on the port the connection fails before any HTTP status exists, hence http=0
  // below. The diagnostic equals that of the slow case, so it cannot tell a refused connection
  // from a timeout.
  closed.port = testing::FreeLoopbackPort();
  Result<BackendStatus> none = channel.checkStatus(Context::Background(), closed, *release_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.status()), kControlUnavailable);
  EXPECT_EQ(DiagnosticOf(none.status()), "backend_control(method=GET,action=status,http=0,code=unrecognized)");
}

// Flows that change the stand-in's state get a stand-in of their own.
class StandInLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = StandInConfig();
    release_ = InstallStandInRelease(config_, "b1-0000000000000001", "b1");
  }
  std::unique_ptr<StandIn> Start(const std::string& faults = "") {
    auto s = std::make_unique<StandIn>(config_, release_, faults);
    EXPECT_TRUE(s->started());
    return s;
  }
  // Each call yields a new operation id. Within one drainAndShutdown call the same id goes into
  // both requests, and the acknowledgements are matched against it.
  std::string Drain() { return *NewUuidString(); }

  // Members are built in this order and destroyed in reverse, so the temporary host exists before
  // the configuration and release and outlasts them.
  win::testing::TempHost host_;
  config::Config config_;
  format::Release release_;
};

TEST_F(StandInLifecycleTest, ActivationOpensAdmissionAndThePanelPage) {
  auto standIn = Start();
  BackendChannel channel(false, config_.projectId);
  httplib::Client web("127.0.0.1", standIn->WebPort());
  auto before = web.Get("/");
  // The httplib result is empty when no answer came, so it has to be tested before its status is
  // read.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503);

  // Activation must move three status flags together: admission on, fence off, pause off.
  // Admission on with the fence still up would be refused by checkStatus as inconsistent.
  ASSERT_TRUE(channel.activate(Context::Background(), standIn->record(), release_).ok());
  Result<BackendStatus> s = channel.checkStatus(Context::Background(), standIn->record(), release_);
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_TRUE(s->admissionEnabled);
  EXPECT_FALSE(s->apiAdmissionFenced);
  EXPECT_FALSE(s->paused);
  auto after = web.Get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "<html>panel</html>\n");
  // The path climbs one level above the page root, and the web server must answer 404 instead of
  // serving a file from there.
  auto escape = web.Get("/../manifest.json");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
}

TEST_F(StandInLifecycleTest, DrainAndShutdownEndsCleanlyAndHandsBackTheData) {
  auto standIn = Start();
  const std::string dataDir = testing::RozorizDataDir(config_);
  const std::string ownerLock = winpath::Join(dataDir, "rozoriz-owner.lock");

  // While it runs, the Manager's exclusive opens fail.
  Result<win::File> owner = win::CreateFile(ownerLock, win::kFileReadData | win::kFileWriteData, 0, nullptr,
                                            win::kOpenAlways, win::kFileAttributeNormal);
  // The open asks for share mode 0, which fails while another handle to the file is open. Checking
  // for the sharing violation itself rules out other reasons, such as a missing directory.
  ASSERT_FALSE(owner.ok());
  EXPECT_TRUE(IsWin32(owner.status(), win32::kSharingViolation)) << owner.status().text();
  EXPECT_FALSE(lockfile::LockRozorizStateRoot(config_.rozorizDataRoot, true).ok());

  BackendChannel channel(false, config_.projectId);
  ASSERT_TRUE(channel.activate(Context::Background(), standIn->record(), release_).ok());
  Status drained = channel.drainAndShutdown(Context::Background(), standIn->record(), Drain());
  ASSERT_TRUE(drained.ok()) << drained.text();
  // drainAndShutdown returns once the shutdown is acknowledged, while the process may still be
  // ending. The wait must come before the opens below, which succeed only after its handles are
  // closed.
  Result<uint32_t> code = standIn->WaitExit(15000);
  ASSERT_TRUE(code.ok()) << code.status().text();
  EXPECT_EQ(*code, 0u);

  // Unlike the first attempt this one uses kOpenExisting, so it also proves that the lock file
  // outlives the process and is not created by the open itself.
  owner = win::CreateFile(ownerLock, win::kFileReadData | win::kFileWriteData, 0, nullptr, win::kOpenExisting,
                          win::kFileAttributeNormal);
  EXPECT_TRUE(owner.ok()) << owner.status().text();
  EXPECT_TRUE(lockfile::LockRozorizStateRoot(config_.rozorizDataRoot, true).ok());

  // No archive is made: the first initialization makes it. The stand-in's
  // own counts are in its events file.
  EXPECT_TRUE(IsNotFound(win::Lstat(winpath::Join(dataDir, "archive.sqlite")).status()));
  Result<std::string> events = manager::config::readBoundedFile(winpath::Join(dataDir, "standin-events.json"), 65536);
  ASSERT_TRUE(events.ok()) << events.status().text();
  standin::Events counted;
  ASSERT_TRUE(json::strictJSON(*events, counted).ok()) << *events;
  // One start, activation, drain and stop match the calls made above. Heartbeats depend on how
  // long the process ran, so only a lower bound is checked for them.
  EXPECT_EQ(counted.starts, 1);
  EXPECT_EQ(counted.activations, 1);
  EXPECT_EQ(counted.drains, 1);
  EXPECT_EQ(counted.stops, 1);
  EXPECT_EQ(counted.lastEvent, "stop");
  EXPECT_GE(counted.heartbeats, 1);
  EXPECT_FALSE(counted.archiveRows);
}

TEST_F(StandInLifecycleTest, AProjectArchiveGetsHeartbeatRowsAndAForeignOneIsLeftAlone) {
  const std::string archive = winpath::Join(testing::RozorizDataDir(config_), "archive.sqlite");
  Start().reset();  // the stand-in makes its data root as it wants it
  {
    Result<database::Handle> db = database::OpenSQLite(Context::Background(), archive, true);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE other_app (x INTEGER)").ok());
    db->Close();
  }
  // The database is opened read-only and closed again on each call, so counting changes nothing. A
  // failed open or query gives -1, which no real count can equal, so the polling loop below treats
  // it as not ready and tries again.
  auto count = [&](const char* sql) -> int64_t {
    Result<database::Handle> db = database::OpenSQLiteReadOnly(Context::Background(), archive);
    if (!db.ok()) return -1;
    Result<int64_t> n = database::QueryCount(Context::Background(), *db, sql);
    db->Close();
    return n.ok() ? *n : -1;
  };
  {
    auto standIn = Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE type='table'"), 1);

  {
    // The same file now becomes a project archive: the foreign table is dropped and Migrate
    // creates the schema.
    Result<database::Handle> db = database::OpenSQLite(Context::Background(), archive, false);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec(Context::Background(), "DROP TABLE other_app").ok());
    ASSERT_TRUE(database::Migrate(Context::Background(), *db).ok());
    db->Close();
  }
  const int64_t tables = count("SELECT COUNT(*) FROM sqlite_schema WHERE type='table'");
  auto standIn = Start();
  // Polls for at most 100 times 50 ms, about 5 seconds, and stops as soon as the row exists. If it
  // never appears the loop just ends and the next check reports the failure.
  for (int i = 0; i < 100 && count("SELECT COUNT(*) FROM rozoriz_maintenance") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rozoriz_maintenance WHERE project_id = 'plant-1' AND "
                  "json_extract(state_json, '$.standin.heartbeats') >= 1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE type='table'"), tables);
}

// Covers both steps of the drain. A failure in prepare-update must keep shutdown from being sent,
// which shows in the process still running afterwards.
TEST_F(StandInLifecycleTest, DrainFaultsGiveTheirOutcomes) {
  struct Case {
    const char* name;
    const char* faults;
    std::string code;
    std::string diagnostic;
    std::string text;
    bool stillRunning;
    // Compared only when stillRunning is false.
    uint32_t exitCode;
  };
  // The last two rows show that the channel's result and the process's end are separate facts.
  // With a wrong process id the call fails although the process exits with 0, and with exit code 1
  // the call succeeds because the acknowledgement itself was in order.
  const std::vector<Case> cases = {
      {"drain refused with 500",
       R"({"actions":{"prepare-update":{"httpStatus":500,"code":"maintenance_drain_unconfirmed"}}})",
       std::string(kControlRefused),
       "backend_control(method=POST,action=prepare-update,http=500,code=maintenance_drain_unconfirmed)",
       "Operazione backend rifiutata (HTTP 500)", true, 0},
      {"not ready to stop: shutdown never sent", R"({"actions":{"prepare-update":{"refuseStop":true}}})", "", "",
       std::string(kDrainIncomplete), true, 0},
      {"drain with a wrong operation id", R"({"actions":{"prepare-update":{"wrongOperationId":true}}})", "", "",
       std::string(kDrainIncomplete), true, 0},
      {"refuses to stop", R"({"actions":{"shutdown":{"refuseStop":true}}})", "", "", std::string(kShutdownMismatch),
       true, 0},
      {"shutdown with a wrong process id", R"({"actions":{"shutdown":{"wrongProcessId":true}}})", "", "",
       std::string(kShutdownMismatch), false, 0},
      {"exits 1", R"({"actions":{"shutdown":{"exitCode":1}}})", "", "", "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new process, since some of them end it, and the faults are given at the
    // start.
    auto standIn = Start(c.faults);
    BackendChannel channel(false, config_.projectId);
    Status st = channel.drainAndShutdown(Context::Background(), standIn->record(), Drain());
    if (c.text.empty() && c.code.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(CodeOf(st), c.code);
      EXPECT_EQ(DiagnosticOf(st), c.diagnostic);
      EXPECT_EQ(st.text(), c.text);
      ExpectNoLeak(st, standIn->record());
    }
    if (c.stillRunning) {
      // Here the wait is expected to run out: no exit within 300 ms counts as still running.
      EXPECT_FALSE(standIn->WaitExit(300).ok());
    } else {
      Result<uint32_t> code = standIn->WaitExit(15000);
      ASSERT_TRUE(code.ok()) << code.status().text() << "\n" << standIn->Output();
      EXPECT_EQ(*code, c.exitCode);
    }
  }
}

TEST_F(StandInLifecycleTest, ActivationAcknowledgementMustMatch) {
  // The reply arrives with a different operation id, so the activation is not accepted on the
  // strength of the HTTP status alone.
  auto standIn = Start(R"({"actions":{"activate":{"wrongOperationId":true}}})");
  BackendChannel channel(false, config_.projectId);
  Status st = channel.activate(Context::Background(), standIn->record(), release_);
  EXPECT_EQ(st.text(), kActivationMismatch);
}

// ---- Answer rules on crafted bodies (no process needed) -----------------

// A transport that answers every request with `status` and `body`.
BackendTransport Answer(int status, std::string body) {
  // Status and body are captured by value because the returned function outlives the parameters.
  // The deadline, path and secret are ignored, so these tests exercise only what the channel does
  // with an answer.
  return [status, body](const Context&, Clock::time_point, int, std::string_view, std::string_view, std::string_view,
                        std::string_view) {
    return BackendExchange{status, body, Status()};
  };
}

format::Release SampleRelease(bool fenceFeature) {
  format::Release r;
  r.name = "b1-0000000000000001";
  r.manifest.projectId = "plant-1";
  r.manifest.buildId = "b1";
  r.manifest.protocolVersion = "pexo-backend-1";
  if (fenceFeature) {
    // The rozoriz section is optional and stays absent without fenceFeature, so a release lacking
    // it must be handled as one that does not demand the fence.
    r.manifest.rozoriz.emplace();
    r.manifest.rozoriz->requiredManagerFeatures = {std::string(kFencedAdmissionFeature)};
  }
  return r;
}

// The baseline that passes every check: its ids agree with SampleRelease and the sample process
// record. admissionEnabled is not set here, so the fence is up while admission is off.
BackendStatus GoodStatus() {
  BackendStatus s;
  s.managerProtocol = 1;
  s.processId = 4242;
  s.identity = {"plant-1", "b1", "pexo-backend-1"};
  s.paused = true;
  s.startupOperationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  s.apiAdmissionFenced = true;
  s.productionReady = true;
  return s;
}

// Each failing case departs from GoodStatus in one field, so the text points to the rule that
// caught it. The exception is the admitted and fenced case, which changes two.
TEST(BackendStatusCheck, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(BackendStatus&)> change;
    bool pilot;
    bool fenceFeature;
    std::string want;  // error text, empty for success
  };
  // The last two rows send the same status, with neither admission nor fence. It fails when the
  // release lists kFencedAdmissionFeature and passes when it does not.
  const std::vector<Case> cases = {
      {"good", [](BackendStatus&) {}, false, true, ""},
      {"protocol", [](BackendStatus& s) { s.managerProtocol = 2; }, false, false, std::string(kIdentityMismatch)},
      {"project", [](BackendStatus& s) { s.identity.projectId = "plant-2"; }, false, false,
       std::string(kIdentityMismatch)},
      {"build", [](BackendStatus& s) { s.identity.buildId = "b2"; }, false, false, std::string(kIdentityMismatch)},
      {"protocol version", [](BackendStatus& s) { s.identity.protocolVersion = "x"; }, false, false,
       std::string(kIdentityMismatch)},
      {"gate closed", [](BackendStatus& s) { s.productionReady = false; }, false, false,
       std::string(kProductionGateClosed)},
      {"gate closed, pilot", [](BackendStatus& s) { s.productionReady = false; }, true, false, ""},
      {"admitted and fenced, even in pilot",
       [](BackendStatus& s) {
         // GoodStatus already has the fence up, so turning admission on creates the contradiction.
         // The closed gate is forgiven by pilot mode, which shows that pilot mode does not excuse
         // the admission rule as well.
         s.admissionEnabled = true;
         s.productionReady = false;
       },
       true, false, std::string(kAdmissionInconsistent)},
      {"unfenced without admission, fence required", [](BackendStatus& s) { s.apiAdmissionFenced = false; }, false,
       true, "Il backend non conferma il blocco API richiesto dal pacchetto firmato"},
      {"unfenced without admission, fence not required", [](BackendStatus& s) { s.apiAdmissionFenced = false; }, false,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendStatus s = GoodStatus();
    c.change(s);
    // The status is encoded and sent back through the transport, so decoding is tested together
    // with the rules.
    BackendChannel channel(c.pilot, "plant-1", Answer(200, *json::EncodeCompact(s)));
    Result<BackendStatus> got =
        channel.checkStatus(Context::Background(), testing::SampleProcessRecord(), SampleRelease(c.fenceFeature));
    // Success is mapped to an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(got.ok() ? std::string() : got.status().text(), c.want);
  }
  // A record naming another project is caught as well.
  ProcessRecord other = testing::SampleProcessRecord();
  // Status and release still agree on plant-1 here, so the mismatch can come only from comparing
  // the record too.
  other.projectId = "plant-9";
  BackendChannel channel(false, "plant-1", Answer(200, *json::EncodeCompact(GoodStatus())));
  EXPECT_EQ(channel.checkStatus(Context::Background(), other, SampleRelease(false)).status().text(), kIdentityMismatch);
}

TEST(BackendAnswers, FirstValueDecodingIgnoresExtrasAndRefusesTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::string good = R"({"processId":7,"operationId":"x","admissionEnabled":true})";
  // The last two rows pad the same valid value with spaces to 65537 and 65536 bytes. Only the
  // first is refused, so the length decides and not the content. The cut value stops at 20 bytes,
  // inside the second member name, and so holds no complete value.
  const std::vector<Case> cases = {
      {"plain", good, true},
      {"unknown members", R"({"processId":7,"extra":{"deep":[1,2]},"admissionEnabled":true})", true},
      {"bytes after the value", good + "garbage{", true},
      {"wrong type", R"({"processId":"7"})", false},
      {"not json", "<html>", false},
      {"empty", "", false},
      {"cut value", good.substr(0, 20), false},
      {"limit reached", good + std::string(kBackendAnswerLimit - good.size(), ' '), false},
      {"just under the limit", good + std::string(kBackendAnswerLimit - 1 - good.size(), ' '), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reply per case keeps members decoded from one body from showing up in the next.
    BackendActivationReply reply;
    Status st = decodeBackendAnswer(c.body, reply);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    if (!st.ok()) {
      // Matters for the body that is not JSON: its text must not be quoted in the refusal.
      EXPECT_EQ(st.text().find("html"), std::string::npos);
    }
  }
}

TEST(BackendAnswers, RefusalCodeIsReadOnlyFromTheExactShape) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const std::string known = R"({"error":{"code":"maintenance_drain_unconfirmed","message":"short"}})";
  // Stricter than the decoding of a 200 answer: an extra member or a stray byte after the object
  // makes the code unrecognized, where decodeBackendAnswer would ignore both. Trailing spaces are
  // still accepted, up to 65536 bytes in total.
  const std::vector<Case> cases = {
      {"known code", known, "maintenance_drain_unconfirmed"},
      {"message of any JSON type", R"({"error":{"code":"rozoriz_update_identity_invalid","message":{"a":[1]}}})",
       "rozoriz_update_identity_invalid"},
      {"extra member", R"({"error":{"code":"maintenance_drain_unconfirmed","message":"m","detail":1}})",
       "unrecognized"},
      {"code outside the list", R"({"error":{"code":"secret_leak","message":"m"}})", "unrecognized"},
      {"duplicate member", R"({"error":{"code":"maintenance_drain_unconfirmed","code":"x","message":"m"}})",
       "unrecognized"},
      {"trailing content", known + "x", "unrecognized"},
      {"65,537 bytes", known + std::string(kBackendAnswerLimit - known.size(), ' '), "unrecognized"},
      {"65,536 bytes", known + std::string(kBackendAnswerLimit - 1 - known.size(), ' '),
       "maintenance_drain_unconfirmed"},
      {"empty", "", "unrecognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBackendControlCode(c.body), c.code);
  }
}

TEST(BackendAnswers, DiagnosticTextKeepsOnlyAllowListedWords) {
  struct Case {
    std::string method, action, code;
    int status;
    std::string want;
  };
  // The constructor stores its arguments as given, so the replacement happens when Text() builds
  // the string. Unknown words become unrecognized, and the statuses 600 and -1 become 0.
  const std::vector<Case> cases = {
      {"POST", "shutdown", "rozoriz_update_stop_unconfirmed", 409,
       "backend_control(method=POST,action=shutdown,http=409,code=rozoriz_update_stop_unconfirmed)"},
      {"PUT", "status", "", 200, "backend_control(method=unrecognized,action=status,http=200,code=unrecognized)"},
      {"GET", "drop-tables", "x y", 600, "backend_control(method=GET,action=unrecognized,http=0,code=unrecognized)"},
      {"GET", "status", "", -1, "backend_control(method=GET,action=status,http=0,code=unrecognized)"},
  };
  for (const Case& c : cases) {
    BackendControlDiagnostic d(c.method, c.action, c.code, c.status, Error("cause text"));
    EXPECT_EQ(d.Text(), c.want);
    // The cause stays reachable through Causes() although its words do not appear in Text(). The
    // count is asserted first because the next line indexes the vector.
    ASSERT_EQ(d.Causes().size(), 1u);
    EXPECT_EQ(d.Causes()[0].text(), "cause text");
  }
}

TEST(BackendAnswers, DrainUsesTheEnrollmentProjectWhenTheRecordHasNone) {
  std::vector<std::string> bodies;
  auto transport = [&](const Context&, Clock::time_point, int, std::string_view, std::string_view path,
                       std::string_view, std::string_view body) {
    // The body is only a view, so it is copied in order to be read after the call has returned.
    bodies.push_back(std::string(body));
    if (path.ends_with("prepare-update")) {
      // The reply has to satisfy the whole drain proof: the record's process id, the drain id and
      // all four flags. Otherwise shutdown would not be sent and only one body would be recorded.
      return BackendExchange{200,
                             R"({"managerProtocol":1,"processId":4242,"operationId":"d","commandsReleased":true,)"
                             R"("sessionsClosed":true,"externalOwnersExited":true,"readyToStop":true})",
                             Status()};
    }
    return BackendExchange{200, R"({"processId":4242,"operationId":"d","shutdownAccepted":true})", Status()};
  };
  ProcessRecord r = testing::SampleProcessRecord();
  // With the project removed from the record, the channel has to fall back on the id given to its
  // constructor.
  r.projectId.clear();
  BackendChannel channel(false, "enrolled-project", transport);
  ASSERT_TRUE(channel.drainAndShutdown(Context::Background(), r, "d").ok());
  ASSERT_EQ(bodies.size(), 2u);
  // The exact text also fixes the member order. The second request must carry the same body, so
  // the fallback applies to shutdown as well as to prepare-update.
  EXPECT_EQ(bodies[0], R"({"buildId":"b1","operationId":"d","projectId":"enrolled-project"})");
  EXPECT_EQ(bodies[1], bodies[0]);
}

}  // namespace
}  // namespace pexo::manager::process
