// The device request's own rules, its software-task follow-up, and the
// device proxy as the real executable installed in the bin directory of an
// emulated installation, in front of a running daemon.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/device/device.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::device {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Canonical form: lower case, hyphenated, no braces. The tests below respell this same UUID in
// upper case, without hyphens and in braces to prove those forms are refused, and the fixture
// compares against it to recognise a request that is not the caller's own.
constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Splices its arguments in raw, without JSON escaping. `extra` lands just before the closing
// brace, so it has to start with a comma, as in `,"extra":1`; that is how the tests add an unknown
// or a repeated key.
std::string Envelope(std::string_view operation, std::string_view id = kId, std::string_view extra = "") {
  return R"({"formatVersion":1,"projectId":"plant-1","profileId":"line-a","requestId":")" + std::string(id) +
         R"(","operation":")" + std::string(operation) + "\"" + std::string(extra) + "}";
}

TEST(ServiceExecutableTest, SixWordsAndAVersionedReleaseImage) {
  const std::string releases = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
  const std::string enrollment = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config\\enrollment.json";
  const std::string priv = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config\\private.json";
  // The release directory name is a version, a hyphen and a lower-case hexadecimal digest. The
  // cases below drop or alter one part at a time, and the image is then refused.
  const std::string image = releases + "\\0.47.30-0123456789abcdef\\pexo-runtime-manager.exe";
  // Builds the six words in their fixed order. The positions matter to the edits below: 1 is
  // `serve`, 3 the enrollment path and 5 the private settings path.
  auto words = [&](std::string img) {
    return std::vector<std::string>{img, "serve", "--config", enrollment, "--private-settings", priv};
  };
  const std::string args = "Windows Manager service arguments differ from fixed enrollment";
  const std::string outside = "Windows Manager service image is outside protected versioned releases";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string want;  // empty: the image
  };
  // The first six words stay correct, so the refusal can come only from the extra one. The switch
  // itself is real: the fixture's development daemon is started with it.
  std::vector<std::string> seventh = words(image);
  seventh.push_back("--development-pilot");
  std::vector<std::string> folded = words(image);
  // One path is folded by the library and the other is upper-cased by hand in places, so the
  // comparison has to ignore case in general and not merely accept one folded spelling.
  folded[3] = winpath::FoldCase(enrollment);
  folded[5] = "C:\\PROGRAMDATA\\Pexo Technology\\Pexo Rozoriz Manager\\config\\PRIVATE.json";
  std::vector<std::string> word_case = words(image);
  word_case[1] = "Serve";
  // Two refusals are told apart: `args` for a wrong count or a wrong word or switch, `outside` for
  // an image path that is not a release image. The "not clean" path would resolve to the valid
  // image once `x\..` is removed, and is refused all the same: the path must arrive already clean.
  const Case cases[] = {
      {"installed", words(image), ""},
      {"paths ignore letter case", folded, ""},
      {"image name ignores case", words(releases + "\\0.47.30-0123456789abcdef\\PEXO-RUNTIME-MANAGER.EXE"), ""},
      {"seventh word", seventh, args},
      {"fixed word case", word_case, args},
      {"five words", {image, "serve", "--config", enrollment, "--private-settings"}, args},
      {"image directly in the installation",
       words("C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\pexo-runtime-manager.exe"), outside},
      {"image directly in releases", words(releases + "\\pexo-runtime-manager.exe"), outside},
      {"upper-case release digest", words(releases + "\\0.47.30-0123456789ABCDEF\\pexo-runtime-manager.exe"), outside},
      {"release without digest", words(releases + "\\0.47.30\\pexo-runtime-manager.exe"), outside},
      {"other image name", words(releases + "\\0.47.30-0123456789abcdef\\other.exe"), outside},
      {"not clean", words(releases + "\\x\\..\\0.47.30-0123456789abcdef\\pexo-runtime-manager.exe"), outside},
      {"relative", words("releases\\0.47.30-0123456789abcdef\\pexo-runtime-manager.exe"), outside},
  };
  for (const Case& c : cases) {
    Result<std::string> got = windowsProxyServiceExecutable(c.words, releases, enrollment, priv);
    if (c.want.empty()) {
      // Compared with the case's own first word and not with `image`, so an accepted image must
      // come back exactly as the service spelled it, including the upper-case file name.
      EXPECT_TRUE(got.ok() && *got == c.words[0]) << c.name << ": " << got.status().text();
    } else {
      EXPECT_EQ(got.status().text(), c.want) << c.name;
    }
  }
}

// One `q` is edited step by step, so each expectation depends on the edits above it. Before a new
// field is spoiled, the previous one is put back, which leaves a single reason for each refusal;
// keep that order when adding a step.
TEST(ServicePolicyTest, ManagerServiceForms) {
  win::QUERY_SERVICE_CONFIG q;
  q.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  q.dwStartType = win::SERVICE_AUTO_START;
  // Written in lower case on purpose of the check: the account name is accepted without regard to
  // letter case.
  q.lpServiceStartName = "localsystem";
  EXPECT_TRUE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, false).ok());
  // The flag and the dependency list must agree in both directions. Asking for the recovery
  // dependency fails while the list is empty, and further down a list that has it fails when the
  // flag is false.
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, true).ok());
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_NONE, false).ok());
  q.lpDependencies = {"PexoRozorizManagerRecovery"};
  EXPECT_TRUE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, true).ok());
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, false).ok());
  // The expected dependency is still present here, so this shows that the list must match exactly
  // and that merely containing the recovery service is not enough.
  q.lpDependencies.push_back("Other");
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, true).ok());
  q.lpDependencies.clear();
  q.dwStartType = win::SERVICE_DEMAND_START;
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, false).ok());
  q.dwStartType = win::SERVICE_AUTO_START;
  q.lpServiceStartName = "NT SERVICE\\PexoRozorizBackend";
  EXPECT_FALSE(windowsManagedServicePolicy(q, win::SERVICE_SID_TYPE_UNRESTRICTED, false).ok());
}

TEST(DecodeDeviceRequestTest, BoundsStrictnessAndEnvelopeRules) {
  EXPECT_EQ(DecodeDeviceRequest("").status().text(), "bounded device request required");
  std::string big = Envelope("status");
  // Pads with trailing spaces, which JSON permits, so size is the sole reason for refusal. The
  // count works out to 1,048,577 bytes in total, one above the limit; the `pop_back` below then
  // lands on 1,048,576.
  big.append(kDeviceRequestLimit + 1 - big.size(), ' ');
  EXPECT_EQ(DecodeDeviceRequest(big).status().text(), "bounded device request required");
  big.pop_back();  // exactly the limit: read, then judged by the envelope's own size rule
  EXPECT_TRUE(DecodeDeviceRequest(big).ok()) << DecodeDeviceRequest(big).status().text();
  // Five ways to break strict decoding: a second value after the first, an unknown key, a repeated
  // key, a top level that is not an object, and a string where a number belongs. They share one
  // message, so callers can't tell them apart by text.
  for (std::string bad : {Envelope("status") + "{}", Envelope("status", kId, ",\"extra\":1"),
                          Envelope("status", kId, ",\"operation\":\"stop\""), std::string("[]"),
                          std::string("{\"formatVersion\":\"1\"}")}) {
    EXPECT_EQ(DecodeDeviceRequest(bad).status().text(), "invalid device request") << bad;
  }
  // Decoded, then refused by the envelope's validation with its own text.
  Result<managerwire::ManagerRequest> unknown = DecodeDeviceRequest(Envelope("reboot"));
  EXPECT_FALSE(unknown.ok());
  EXPECT_NE(unknown.status().text(), "invalid device request");
  Result<managerwire::ManagerRequest> ok = DecodeDeviceRequest(Envelope("status"));
  ASSERT_TRUE(ok.ok());
  control::ControlRequest c = DeviceControlRequest(*ok);
  // Shows the mapping into a control request: `operation` becomes `command`, the project and
  // profile move into `scope`, and the envelope's format version is not carried over. Unset
  // members are left out of the text altogether, so this comparison also fails if a new member is
  // encoded while empty.
  EXPECT_EQ(*control::EncodeControlRequest(c),
            std::string(R"({"requestId":")") + kId +
                R"(","command":"status","scope":{"projectId":"plant-1","profileId":"line-a"}})");
}

// The device request with the daemon's side of a software task standing in:
// the Manager software update is not built, so the daemon never queues one.
class DeviceRequestTest : public ::testing::Test {
 protected:
  // The device as this fixture stands it in.
  class Seams final : public DeviceSeams {
   public:
    // Keeps a reference to the fixture, not a copy, so a test can change the fixture's fields
    // between two requests and the next call sees the change.
    explicit Seams(DeviceRequestTest& t) : t_(t) {}
    Result<Config> enrollment() const override {
      // A default `Status` is ok, so enrollment succeeds unless a test stores a refusal first.
      if (!t_.enrollmentRefusal_.ok()) return t_.enrollmentRefusal_;
      return manager::testing::SampleEnrollment("production");
    }
    Result<control::ControlResponse> remoteControl(const Context& ctx, const Config&,
                                                   const control::ControlRequest& r) const override {
      return t_.Answer(ctx, r);
    }
    Result<std::optional<SoftwareTaskRecord>> loadTask(std::string_view id, const Config&) const override {
      return t_.Load(id);
    }
    // There is never a journal here, so the successful requests below also prove that an answer
    // can be formed without one.
    Result<manager::activation::Journal> readJournal(const Config&) const override { return Error("no journal"); }
    // Much shorter than the default of 250 ms. The 200 ms limit used below would otherwise expire
    // before a second look at the task.
    std::chrono::milliseconds poll() const override { return 10ms; }

   private:
    DeviceRequestTest& t_;
  };

  // Plays the daemon. Each call is recorded before it is answered, even one that then fails, so
  // `sent_` gives the full order of what reached the pipe.
  Result<control::ControlResponse> Answer(const Context& ctx, const control::ControlRequest& r) {
    sent_.push_back(r);
    // The id is what separates the two uses of this word: a caller's own `software-status` carries
    // `kId` and gets the ordinary answer, while the follow-up after a completed task uses a fresh
    // id and gets `statusAnswer_`.
    if (r.command == "software-status" && r.requestId != kId) {  // the follow-up's own status call
      if (!statusAnswer_) return Error("pipe closed");
      return *statusAnswer_;
    }
    (void)ctx;
    control::ControlResponse answer;
    answer.managerProtocol = 1;
    // A recognisable value: seeing 77 in a response means it came from this acknowledgement and
    // not from a later status answer.
    answer.managerProcessId = 77;
    // The acknowledgement must name the same request id, or the device request does not go on to
    // follow the task. It is attached for other words too, where it must not start a follow-up.
    if (ack_)
      answer.softwareTask = json::RawJson{R"({"requestId":")" + std::string(kId) + R"(","phase":"prepared"})"};
    return answer;
  }

  // Plays the task store, with time measured in looks. With `completeAfter_` at 3, looks one and
  // two return the task as stored and the third returns it complete.
  Result<std::optional<SoftwareTaskRecord>> Load(std::string_view id) {
    ++loads_;
    if (!task_) return std::optional<SoftwareTaskRecord>();
    // Works on a copy, so `task_` itself stays "running" and a test can replay the whole course by
    // setting `loads_` back to zero.
    SoftwareTaskRecord t = *task_;
    t.request.requestId = std::string(id);
    if (loads_ >= completeAfter_) {
      t.phase = "complete";
      t.processId = 9;
      t.createdAt = 1;
      // The `health` members matter: when the status call fails, the version, state and build id
      // of the response are taken from here.
      t.result = json::RawJson{R"({"health":{"version":"0.48.0","state":"running","buildId":"b-7"}})"};
      t.failure = failure_;
    }
    return std::optional<SoftwareTaskRecord>(t);
  }

  void SetUp() override {
    Result<managerwire::ManagerRequest> r = DecodeDeviceRequest(Envelope("software-recover"));
    ASSERT_TRUE(r.ok()) << r.status().text();
    request_ = *r;
    SoftwareTaskRecord t;
    t.formatVersion = 1;
    // Built by the same conversion the device request uses, so the digest on the next line matches
    // what it computes for itself. A test that changes `request_` must refresh both, or the task
    // counts as changed.
    t.request = DeviceControlRequest(request_);
    t.digest = control::controlRequestDigest(t.request);
    t.phase = "running";
    task_ = t;
  }

  Status enrollmentRefusal_;
  // The fixture is still being constructed at this point and the fields below don't exist yet.
  // That is fine as long as the constructor merely binds the reference and reads nothing through
  // it.
  Seams seams_{*this};
  managerwire::ManagerRequest request_;
  std::vector<control::ControlRequest> sent_;
  bool ack_ = true;
  std::optional<SoftwareTaskRecord> task_;
  int loads_ = 0;
  // Large enough that no test reaches it: the task stays unfinished unless a test lowers this.
  int completeAfter_ = 1 << 30;
  // Copied into the task only at the look that completes it; empty means the task finished without
  // an error.
  std::optional<control::ControlError> failure_;
  // Empty makes the follow-up status call fail as if the pipe had closed.
  std::optional<control::ControlResponse> statusAnswer_;
};

TEST_F(DeviceRequestTest, RefusalsBeforeThePipe) {
  struct Case {
    std::string envelope;
    std::string want;
  };
  // Three spellings of one UUID that are not canonical, then two words that are valid envelope
  // operations but are not forwarded.
  const Case cases[] = {
      {Envelope("status", "0F8FAD5B-D9CB-469F-A165-70867728950E"), "canonical Windows device request UUID required"},
      {Envelope("status", "0f8fad5bd9cb469fa16570867728950e"), "canonical Windows device request UUID required"},
      {Envelope("status", "{0f8fad5b-d9cb-469f-a165-70867728950e}"), "canonical Windows device request UUID required"},
      {Envelope("recover-abnormal-plan"), "requested device operation is not supported by the Windows service adapter"},
      {Envelope("software-native-compatibility-status"),
       "requested device operation is not supported by the Windows service adapter"},
  };
  for (const Case& c : cases) {
    Result<managerwire::ManagerRequest> r = DecodeDeviceRequest(c.envelope);
    // Decoding has to succeed for these envelopes. The refusals belong to `WindowsDeviceRequest`,
    // so a stricter decoder would hide the rule under test.
    ASSERT_TRUE(r.ok()) << c.envelope << ": " << r.status().text();
    auto [response, st] = WindowsDeviceRequest(Context::Background(), *r, seams_);
    EXPECT_FALSE(response.has_value());
    EXPECT_EQ(st.text(), c.want) << c.envelope;
  }
  // Checked before the enrollment case below, and covers the five refusals above: none of them
  // sent anything to the daemon.
  EXPECT_TRUE(sent_.empty());
  enrollmentRefusal_ = Error("elevated administrator required for Windows Rozoriz installation");
  auto [response, st] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  EXPECT_EQ(st.text(), "elevated administrator required for Windows Rozoriz installation");
}

TEST_F(DeviceRequestTest, ForwardedWordsCarryScopeAndPayloadOnly) {
  // `software-status` is in this list because, despite its name, it is a plain question: it is
  // forwarded once and no task is followed.
  for (std::string word : {"stop", "start", "status", "recover", "rollback", "project-status", "rozoriz-endpoint",
                           "project-feature-catalog-v2", "project-feature-catalog-v3", "software-status"}) {
    Result<managerwire::ManagerRequest> r = DecodeDeviceRequest(Envelope(word));
    ASSERT_TRUE(r.ok()) << word;
    auto [response, st] = WindowsDeviceRequest(Context::Background(), *r, seams_);
    EXPECT_TRUE(st.ok()) << word << ": " << st.text();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->managerProcessId, 77);
  }
  // Ten words and ten calls, so no word caused a second request behind the caller's back.
  ASSERT_EQ(sent_.size(), 10u);
  for (const auto& c : sent_) {
    ASSERT_TRUE(c.scope.has_value());
    EXPECT_EQ(c.scope->projectId, "plant-1");
    EXPECT_TRUE(c.release.empty() && c.taskId.empty() && !c.abnormalRecovery && !c.presentation);
  }
  EXPECT_EQ(loads_, 0);  // only the three software words follow a task
}

TEST_F(DeviceRequestTest, SoftwareTaskThatOutlivesTheLimitIsUncertain) {
  // At 10 ms between looks, 200 ms leaves room for about twenty, while the task never completes.
  // The request therefore ends by its context and not by an outcome.
  Context limited = Context::WithTimeout(Context::Background(), 200ms);
  auto [response, st] = WindowsDeviceRequest(limited, request_, seams_);
  const auto* op = FindOperationError(st);
  ASSERT_NE(op, nullptr) << st.text();
  // Running out of time is neither success nor a plain failure: the task is still recorded and may
  // yet finish. The separate code lets a caller ask for the status instead of repeating the
  // request.
  EXPECT_EQ(op->code(), kUncertainCode);
  EXPECT_EQ(st.text(), kUncertainMessage);
  ASSERT_TRUE(response.has_value());
  // The response is returned along with the failure, and its task view has moved from the
  // acknowledgement's "prepared" to the "running" last read from the record.
  EXPECT_EQ(response->softwareTask.bytes,
            std::string(R"({"requestId":")") + kId + R"(","command":"software-recover","phase":"running"})");
  // Rules out an implementation that looks once and then waits for the limit.
  EXPECT_GT(loads_, 3);
}

TEST_F(DeviceRequestTest, CompletedTaskBecomesTheAnswer) {
  completeAfter_ = 3;
  failure_ = control::ControlError{"manager_software_update_failed", "Aggiornamento non riuscito"};
  auto [response, st] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  // A task that completed with an error still gives an ok status. Callers must therefore inspect
  // `response->error` as well as the status, or they will take a failed update for a success.
  ASSERT_TRUE(st.ok()) << st.text();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(loads_, 3);
  // The task's failure travels in the answer; the status call failed and is ignored.
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, "manager_software_update_failed");
  // The acknowledgement's 77 is not kept. With no status answer there is no known current process,
  // and zero says so.
  EXPECT_EQ(response->managerProcessId, 0);
  EXPECT_EQ(response->managerVersion, "0.48.0");
  EXPECT_EQ(response->boot.state, "running");
  EXPECT_EQ(response->boot.buildId, "b-7");
  EXPECT_NE(response->softwareTask.bytes.find("\"phase\":\"complete\""), std::string::npos);
  EXPECT_NE(response->softwareTask.bytes.find("\"error\":{\"code\":\"manager_software_update_failed\""),
            std::string::npos);
  // The task's result is passed on byte for byte, apart from the fields that were also read out of
  // its `health`.
  EXPECT_EQ(response->softwareResult.bytes, R"({"health":{"version":"0.48.0","state":"running","buildId":"b-7"}})");
  // Exactly two calls: the request itself, then one status question after completion. Looking at
  // the task goes through the store and not through the pipe.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].command, "software-status");
  EXPECT_TRUE(safeSoftwareTaskID(sent_[1].requestId));
  EXPECT_NE(sent_[1].requestId, kId);

  // A status answer, when there is one, gives the current Manager.
  control::ControlResponse current;
  current.managerVersion = "0.48.0";
  current.managerProcessId = 4242;
  current.boot.state = "active";
  statusAnswer_ = current;
  // Without this reset the count would go on from 3 and the task would be complete at the first
  // look.
  loads_ = 0;
  auto [again, st2] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(again->managerProcessId, 4242);
  // The status answer wins over the task's recorded health: "active" here, where the health still
  // says "running".
  EXPECT_EQ(again->boot.state, "active");
  // The status answer carried no error, and it must not wipe out the task's own failure.
  EXPECT_EQ(again->error->code, "manager_software_update_failed");
}

// The three stops share one rule: once the request may have reached the daemon, a doubt about the
// task ends in a message against repeating it, never in a second attempt.
TEST_F(DeviceRequestTest, MissingAcknowledgementOrChangedTaskStops) {
  ack_ = false;
  auto [r1, st1] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  EXPECT_EQ(st1.text(), "software request acknowledgement has no matching durable task; do not repeat automatically");
  EXPECT_TRUE(r1.has_value());
  // Without a matching acknowledgement there is nothing to follow, so the store is not even
  // consulted; the daemon's answer is still handed back.
  EXPECT_EQ(loads_, 0);

  ack_ = true;
  // Right length but a different value, so the record no longer describes the request that was
  // sent.
  task_->digest = std::string(64, 'a');
  auto [r2, st2] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  EXPECT_EQ(st2.text(), "software task status is missing or changed; do not repeat automatically");

  task_.reset();
  auto [r3, st3] = WindowsDeviceRequest(Context::Background(), request_, seams_);
  EXPECT_EQ(st3.text(), "software task status is missing or changed; do not repeat automatically");
  // Asked for directly, a missing task has its own message, unlike the follow-up above, where a
  // missing and a changed record are reported alike.
  EXPECT_EQ(WindowsSoftwareTaskStatus(kId, seams_).status().text(), "software task is not recorded");
  EXPECT_EQ(WindowsSoftwareTaskStatus("0F8FAD5B-D9CB-469F-A165-70867728950E", seams_).status().text(),
            "canonical software task UUID required");
}

TEST(SoftwareTaskRecordTest, PhaseAndOutcomeRules) {
  const Config config = manager::testing::SampleEnrollment("production");
  SoftwareTaskRecord t;
  t.formatVersion = 1;
  t.identity = {"plant-1", "line-a"};
  t.request.requestId = kId;
  t.request.command = "software-recover";
  t.request.scope = control::Identity{"plant-1", "line-a"};
  // Has to come after the request's id, command and scope are set, since the digest covers the
  // request; a later edit to those fields needs a new digest.
  t.digest = control::controlRequestDigest(t.request);
  t.executor = json::RawJson{R"({"name":"manager-0.48.0","version":"0.48.0","sha256":")" + std::string(64, 'b') + "\"}"};
  t.phase = "prepared";
  // The unedited record must be valid. Each case below starts from it, so its refusal is due to
  // the edit alone.
  ASSERT_TRUE(t.Validate(config).ok()) << t.Validate(config).text();
  const std::string scoped = "scoped immutable Manager software task required";
  const std::string phase = "invalid Manager software task phase/outcome";
  struct Case {
    const char* name;
    std::function<void(SoftwareTaskRecord&)> edit;
    std::string want;
  };
  // Identity, digest, command and executor faults give `scoped`; the rest give `phase`. The phase
  // rules seen here: "prepared" has no process, "running" needs one, "complete" needs an outcome,
  // and an outcome before completion is refused.
  const Case cases[] = {
      {"other project", [](SoftwareTaskRecord& r) { r.identity.projectId = "plant-2"; }, scoped},
      {"digest differs", [](SoftwareTaskRecord& r) { r.digest = std::string(64, 'c'); }, scoped},
      {"not a software word",
       [](SoftwareTaskRecord& r) {
         r.request.command = "status";
         // Recomputed so that the digest is right again and the command word is the one thing
         // wrong.
         r.digest = control::controlRequestDigest(r.request);
       },
       scoped},
      {"bad executor version",
       [](SoftwareTaskRecord& r) { r.executor.bytes = R"({"name":"m","version":"1.x","sha256":""})"; }, scoped},
      {"running without process", [](SoftwareTaskRecord& r) { r.phase = "running"; }, phase},
      {"prepared with process",
       [](SoftwareTaskRecord& r) {
         // Process id and creation time are set together, a consistent pair, so what is refused is
         // having a process at all while "prepared". The next case sets the id without the time.
         r.processId = 5;
         r.createdAt = 6;
       },
       phase},
      {"only a process id", [](SoftwareTaskRecord& r) { r.processId = 5; }, phase},
      {"complete without outcome", [](SoftwareTaskRecord& r) { r.phase = "complete"; }, phase},
      {"outcome before completion", [](SoftwareTaskRecord& r) { r.result = json::RawJson{"{}"}; }, phase},
      {"unknown phase", [](SoftwareTaskRecord& r) { r.phase = "done"; }, phase},
  };
  for (const Case& c : cases) {
    SoftwareTaskRecord r = t;
    c.edit(r);
    EXPECT_EQ(r.Validate(config).text(), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The installed proxy in front of a running development-mode daemon. A
// production daemon needs provisioning, which this build lacks; the daemon
// here serves the installation's state root under LocalSystem, so its pipe
// is the one the installed enrollment names and it admits SYSTEM only.

using manager::testing::BuildBin;
using manager::testing::HostRun;
using manager::testing::Slurp;
using manager::testing::StartOnHost;

// SYSTEM owns the object; SYSTEM and Administrators have full access, Users may read. The `P`
// keeps inherited entries out, and `OICI` passes these entries on to files and directories created
// inside.
const std::string kSafe = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

class DeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<InstalledLayout> l = installedLayout();
    ASSERT_TRUE(l.ok());
    layout_ = *l;
    // Parents come before their children, because `CreateDirectory` makes one level at a time.
    // Keep that order when adding a directory.
    for (const std::string& dir :
         {winpath::Join(layout_.programFiles, "Pexo Technology"), layout_.installDir(), layout_.binDir(),
          layout_.releasesDir(), release_dir(), winpath::Join(layout_.programData, "Pexo Technology"),
          layout_.dataDir(), winpath::Join(layout_.dataDir(), "config"), std::string("C:\\Elsewhere")}) {
      Make(dir, kSafe, true);
    }
    // The same executable is installed under three paths. What it does depends on its arguments
    // and on where it stands, which is what the location test relies on.
    const std::string exe = Slurp(BuildBin("pexo-runtime-manager.exe"));
    ASSERT_FALSE(exe.empty());
    Install(layout_.proxyPath(), exe);
    Install(image(), exe);
    Install("C:\\Elsewhere\\pexo-runtime-control.exe", exe);

    config_ = manager::testing::SampleEnrollment("production");
    // The sample's own paths are replaced with those of this host, because an installed enrollment
    // is accepted only with the installation's fixed layout.
    config_.stateRoot = layout_.stateRoot();
    config_.releaseRoot = layout_.releaseRoot();
    config_.rozorizDataRoot = layout_.rozorizDataRoot();
    config_.inbox = layout_.inbox();
    Install(layout_.enrollmentPath(), *json::EncodeIndented(config_));
    // Differs from the installed enrollment in its mode alone. The shared project, profile and
    // state root let the proxy, reading the one, reach the daemon started with the other.
    manager::config::Config dev = config_;
    dev.mode = "development";
    Install(dev_enrollment_, *json::EncodeIndented(dev));
    // Private settings owned by SYSTEM, the daemon's account.
    Install(dev_private_, R"({"port":18091,"environment":{"PEXO_GO_AUTH_SECRET":"device proxy test key, at least 32 bytes"},)"
                          R"("backupPassphrase":"correct horse battery staple"})",
            "O:SYG:SYD:P(A;;FA;;;SY)");
    // The registration is there for the proxy to read; nothing here starts the service. The
    // running daemon comes from `Serve`, so a test can change the service without touching the
    // daemon.
    CreateManagerService(DefaultCommand(), {});

    out_dir_ = host_.root() + "/test-output";
    fs::create_directories(out_dir_);
  }
  void TearDown() override {
    for (HostRun& r : daemons_) {
      // A process id of zero or below must not reach `kill`, which would then signal a whole group
      // of processes instead of one daemon.
      if (r.pid > 0) {
        kill(r.pid, SIGTERM);
        r.Wait();
      }
    }
  }

  std::string release_dir() const { return winpath::Join(layout_.releasesDir(), "0.47.30-0123456789abcdef"); }
  std::string image() const { return winpath::Join(release_dir(), "pexo-runtime-manager.exe"); }
  std::vector<std::string> DefaultCommand() const {
    return {image(), "serve", "--config", layout_.enrollmentPath(), "--private-settings", layout_.privatePath()};
  }

  static void Make(const std::string& path, const std::string& sddl, bool dir) {
    // Created as SYSTEM, so that the new object can be given SYSTEM as its owner.
    win::ScopedImpersonation as(win::LocalSystemToken());
    auto sd = win::SddlToSecurityDescriptor(sddl);
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd, false};
    if (dir) {
      Status st = win::CreateDirectory(path, &sa);
      // 183 is the Windows error for a path that already exists. It is accepted so that shared
      // parents can be listed again; such a directory keeps the security it had.
      ASSERT_TRUE(st.ok() || IsWin32(st, 183)) << path << ": " << st.text();
    }
  }
  void Install(const std::string& path, const std::string& bytes, const std::string& sddl = kSafe) {
    {
      win::ScopedImpersonation as(win::LocalSystemToken());
      auto sd = win::SddlToSecurityDescriptor(sddl);
      ASSERT_TRUE(sd.ok());
      win::SecurityAttributes sa{&*sd, false};
      auto f = win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
      ASSERT_TRUE(f.ok()) << path << ": " << f.status().text();
      ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
      // The file was opened with no sharing, so it must be closed before another process can read
      // or run it.
      ASSERT_TRUE(f->Close().ok());
    }
    // Done after the impersonation ends, on the host's view of the file: the installed images need
    // the execute bit to be started as real processes.
    chmod(host_.HostPath(path).c_str(), 0755);
  }

  void CreateManagerService(const std::vector<std::string>& words, std::vector<std::string> dependencies,
                            uint32_t start = win::SERVICE_AUTO_START) {
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok());
    // Replaces an earlier registration. Windows removes a deleted service when its last handle
    // closes, so `old` is closed before the same name is created again.
    if (auto old = win::OpenService(*scm, kManagerServiceName, win::SERVICE_ALL_ACCESS); old.ok()) {
      ASSERT_TRUE(win::DeleteService(*old).ok());
      ASSERT_TRUE(old->Close().ok());
    }
    win::CreateServiceArgs a;
    a.service_name = std::string(kManagerServiceName);
    a.start_type = start;
    // The service manager stores one command line, not a list. The words are joined with quoting,
    // because the paths contain spaces, and the proxy has to split them back into the same words.
    a.binary_path_name = *win::BuildCommandLine(words);
    a.dependencies = std::move(dependencies);
    auto s = win::CreateService(*scm, a);
    ASSERT_TRUE(s.ok()) << s.status().text();
    // The SID type is not part of creating a service and needs this second call; without it the
    // policy check would refuse even the default service.
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
  }

  // Runs a host image with `args` under `token`, `input` on standard input.
  HostRun Start(const std::string& windows_image, const std::vector<std::string>& args, const win::Token& token,
                const std::string& input = "") {
    // The counter gives each run an output location of its own, so the output of a running daemon
    // is not mixed with that of a proxy started later.
    return StartOnHost(host_.HostPath(windows_image), args, out_dir_ + "/" + std::to_string(++runs_), &token, input);
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  // Runs the proxy to its end before returning, so both outputs are complete when read. An empty
  // `at` means the installed location.
  Outcome Proxy(const std::string& input, const win::Token& token = win::LocalSystemToken(),
                const std::string& at = "") {
    HostRun r = Start(at.empty() ? layout_.proxyPath() : at, {"device-proxy-windows"}, token, input);
    int code = r.Wait();
    return {code, Slurp(r.out), Slurp(r.err)};
  }
  void Serve() {
    daemons_.push_back(Start(image(),
                             {"serve", "--config", dev_enrollment_, "--private-settings", dev_private_,
                              "--development-pilot"},
                             win::LocalSystemToken()));
    HostRun& d = daemons_.back();
    bool up = false;
    // Waits up to 1500 times 20 ms, about 30 seconds, for the daemon to print its inactive state.
    // Requests sent earlier could find no pipe.
    for (int i = 0; i < 1500 && !up; ++i) {
      up = Slurp(d.out).find("\"state\":\"inactive\"") != std::string::npos;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << Slurp(d.out) << Slurp(d.err);
  }

  // Declared first, so it exists before the other members and outlives them; `SetUp` asks for the
  // layout only once this host is in place.
  win::testing::TempHost host_;
  InstalledLayout layout_;
  Config config_;
  const std::string dev_enrollment_ = "C:\\Elsewhere\\development.json";
  const std::string dev_private_ = "C:\\Elsewhere\\private.json";
  std::string out_dir_;
  int runs_ = 0;
  // A deque, so the reference `Serve` takes to its newest entry stays valid if another daemon is
  // appended.
  std::deque<HostRun> daemons_;
};

// The exact error line on standard error, newline included. The message is inserted without
// escaping, so it can't contain quotes or backslashes. The default code is the one expected for
// failures that bring no code of their own.
std::string ErrorOf(std::string_view message, std::string_view code = "rozoriz_manager_operation_failed") {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}}\n";
}

TEST_F(DeviceProxyTest, ForwardsFromTheInstalledBinToTheRunningManager) {
  Serve();
  const win::Token system = win::LocalSystemToken();
  Outcome status = Proxy(Envelope("status"));
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  Result<control::ControlResponse> answer = control::DecodeControlResponse(status.out);
  ASSERT_TRUE(answer.ok()) << status.out;
  // Proves that the answer came from the daemon itself: the process id in it is that of the
  // process `Serve` started.
  EXPECT_EQ(answer->managerProcessId, daemons_.back().pid);
  EXPECT_EQ(answer->boot.state, "inactive");
  EXPECT_EQ(answer->identity.projectId, "plant-1");
  // The same answer as the command line's own word against the daemon.
  HostRun direct = Start(image(), {"status", "--config", dev_enrollment_}, system);
  ASSERT_EQ(direct.Wait(), 0) << Slurp(direct.err);
  // Byte for byte, so the proxy and its child add nothing to the daemon's answer, not even white
  // space.
  EXPECT_EQ(Slurp(direct.out), status.out);

  // A word the device request does not forward: the child's refusal, then the proxy's.
  Outcome refused = Proxy(Envelope("recover-abnormal-plan"));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  // `rfind` at position 0 is a prefix test: the child's error line comes first and the proxy's own
  // line follows it on the same stream.
  EXPECT_EQ(refused.err.rfind(ErrorOf("requested device operation is not supported by the Windows service adapter"), 0),
            0u)
      << refused.err;
  EXPECT_NE(refused.err.find("Manager device request exited with status 1"), std::string::npos) << refused.err;

  // A daemon answer carrying an error: printed, then the command fails with its code.
  Outcome rollback = Proxy(Envelope("rollback"));
  // Exit code 1 does not mean empty output here. The answer is printed in full before the command
  // fails, so a caller should still read it.
  EXPECT_EQ(rollback.code, 1);
  Result<control::ControlResponse> failed = control::DecodeControlResponse(rollback.out);
  ASSERT_TRUE(failed.ok()) << rollback.out << rollback.err;
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(rollback.err.rfind(ErrorOf(failed->error->message, failed->error->code), 0), 0u) << rollback.err;

  // An elevated administrator passes the proxy's own checks, but the running
  // Manager's pipe admits only SYSTEM.
  const win::Sid admin = win::Sid::Parse("S-1-5-21-7-8-9-1500").value();
  Outcome other = Proxy(Envelope("status"), win::UserToken(admin, true, true));
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("Manager device request exited with status 1"), std::string::npos) << other.err;
}

TEST_F(DeviceProxyTest, RefusesOtherPlacesServicesAndAccounts) {
  const std::string place = "Windows device proxy must run from its protected fixed installer location";
  Outcome moved = Proxy(Envelope("status"), win::LocalSystemToken(), "C:\\Elsewhere\\pexo-runtime-control.exe");
  EXPECT_EQ(moved.code, 1);
  // Equality, not a prefix: the proxy refuses by itself, and no line from a child comes before its
  // own.
  EXPECT_EQ(moved.err, ErrorOf(place));

  const win::Sid user = win::Sid::Parse("S-1-5-21-7-8-9-1600").value();
  Outcome plain = Proxy(Envelope("status"), win::UserToken(user, false, false));
  EXPECT_EQ(plain.err, ErrorOf("elevated administrator required for Windows Rozoriz installation"));

  EXPECT_EQ(Proxy("").err, ErrorOf("bounded JSON Windows device request required"));
  // Cut off in the middle of an object. The proxy checks that its input is complete JSON and gives
  // the same message as for no input.
  EXPECT_EQ(Proxy("{\"x\":").err, ErrorOf("bounded JSON Windows device request required"));

  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> dependencies;
    uint32_t start;
    std::string want;
  };
  std::vector<std::string> seventh = DefaultCommand();
  seventh.push_back("--development-pilot");
  std::vector<std::string> flat = DefaultCommand();
  // No file is installed at this path, yet the refusal names the location: the path is judged
  // before the image is needed.
  flat[0] = winpath::Join(layout_.installDir(), "pexo-runtime-manager.exe");
  const Case cases[] = {
      {"seventh word", seventh, {}, win::SERVICE_AUTO_START,
       "Windows Manager service arguments differ from fixed enrollment"},
      {"image directly in the installation", flat, {}, win::SERVICE_AUTO_START,
       "Windows Manager service image is outside protected versioned releases"},
      {"demand start", DefaultCommand(), {}, win::SERVICE_DEMAND_START,
       "Windows Manager service policy differs from installed enrollment"},
      {"foreign dependency", DefaultCommand(), {"PexoRozorizBackend"}, win::SERVICE_AUTO_START,
       "Windows Manager service policy differs from installed enrollment"},
  };
  {
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    win::CreateServiceArgs a;
    // The service that the foreign dependency case names, registered before the table runs.
    a.service_name = "PexoRozorizBackend";
    a.binary_path_name = "C:\\x.exe backend-host";
    ASSERT_TRUE(win::CreateService(*scm, a).ok());
  }
  for (const Case& c : cases) {
    // Replaces the registration left by the previous case, so each one is judged alone and their
    // order doesn't matter.
    CreateManagerService(c.words, c.dependencies, c.start);
    Outcome o = Proxy(Envelope("status"));
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.err, ErrorOf(c.want)) << c.name;
  }
  // No service at all: the platform's own error.
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  auto s = win::OpenService(*scm, kManagerServiceName, win::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(win::DeleteService(*s).ok());
  ASSERT_TRUE(s->Close().ok());
  Outcome none = Proxy(Envelope("status"));
  // The error's text belongs to the platform, so only the exit code and the empty output are fixed
  // here.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
}

TEST_F(DeviceProxyTest, ExactlyOneMebibyteReachesTheProxy) {
  // No daemon: the request travels through the proxy into the device request,
  // which finds no pipe.
  std::string big = Envelope("status");
  big.append(kDeviceRequestLimit - big.size(), ' ');
  Outcome at_limit = Proxy(big);
  EXPECT_EQ(at_limit.code, 1);
  // At exactly 1,048,576 bytes the size message must not appear; the line checked next shows that
  // the proxy went on to start its child.
  EXPECT_EQ(at_limit.err.find("bounded Windows device request required"), std::string::npos) << at_limit.err;
  EXPECT_NE(at_limit.err.find("Manager device request exited"), std::string::npos) << at_limit.err.substr(0, 400);
  big.push_back(' ');
  // One byte more, and the proxy's own refusal is the whole of the error output: no child was
  // started.
  EXPECT_EQ(Proxy(big).err, ErrorOf("bounded Windows device request required"));
}

// A recorded task read back by the real executable's task status word, then
// refused once its record no longer matches its digest.
TEST_F(DeviceProxyTest, TaskStatusReadsTheProtectedTaskRecord) {
  const std::string tasks = winpath::Join(manager::config::StateDataDir(config_), "software-tasks");
  // Again parents first: the state root, the data directory inside it, then the task directory.
  for (const std::string& dir : {layout_.stateRoot(), manager::config::StateDataDir(config_), tasks})
    Make(dir, kSafe, true);
  SoftwareTaskRecord t;
  t.formatVersion = 1;
  t.identity = {"plant-1", "line-a"};
  t.request.requestId = kId;
  t.request.command = "software-recover";
  t.request.scope = control::Identity{"plant-1", "line-a"};
  t.digest = control::controlRequestDigest(t.request);
  t.executor = json::RawJson{R"({"name":"manager-0.48.0","version":"0.48.0","sha256":")" + std::string(64, 'b') + "\"}"};
  t.phase = "running";
  // A "running" record is valid only with both a process id and a creation time, so these two go
  // together.
  t.processId = 4321;
  t.createdAt = 133000000000000001ull;
  // The file is named after the request id, which is how the status word finds the record from
  // `--request-id` alone.
  const std::string path = winpath::Join(tasks, std::string(kId) + ".json");
  // Tighter than `kSafe`: full access for SYSTEM and Administrators, and nothing for Users.
  const std::string installer = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  Install(path, *json::EncodeIndented(t), installer);

  const win::Token system = win::LocalSystemToken();
  HostRun run = Start(image(), {"software-task-status-windows", "--request-id", kId}, system);
  ASSERT_EQ(run.Wait(), 0) << Slurp(run.err);
  // The view shows three members. The digest, executor and process of the record stay out of it,
  // and the absent result and error are omitted.
  EXPECT_EQ(Slurp(run.out),
            std::string(R"({"requestId":")") + kId + R"(","command":"software-recover","phase":"running"})" + "\n");

  // A canonical UUID with no record behind it, so the id passes the format check and the lookup is
  // what fails.
  HostRun unknown = Start(image(), {"software-task-status-windows", "--request-id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                          system);
  EXPECT_EQ(unknown.Wait(), 1);
  EXPECT_EQ(Slurp(unknown.err), ErrorOf("software task is not recorded"));

  // The request itself is unchanged; only the stored digest differs. The record is then refused as
  // invalid, not reported as missing.
  t.digest = std::string(64, 'c');
  {
    win::ScopedImpersonation as(system);
    // With the old record gone, `Install` creates a new file, and the descriptor it passes applies
    // to that file.
    ASSERT_TRUE(win::DeleteFile(path).ok());
  }
  Install(path, *json::EncodeIndented(t), installer);
  HostRun changed = Start(image(), {"software-task-status-windows", "--request-id", kId}, system);
  EXPECT_EQ(changed.Wait(), 1);
  EXPECT_EQ(Slurp(changed.err), ErrorOf("invalid protected Manager software task"));
}

}  // namespace
}  // namespace pexo::device
