// The owner record's rules and file, and the supervisor's construction.
#include "rozoriz/manager/process/owner_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/platform/protect.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

// The shared sample: process id 4242, port 40000, a project and no service host, with the start
// not pending and the exit not verified. Tests change a copy of it.
ProcessRecord Valid() { return testing::SampleProcessRecord(); }

// A row's change is the only difference from a valid record, so the error text shows which group
// of rules refused it. An empty text means that the record passes.
TEST(ProcessRecordRules, EachRule) {
  const std::string invalid(kOwnerRecordInvalid), service(kOwnerRecordServiceInvalid);
  struct Case {
    const char* name;
    std::function<void(ProcessRecord&)> change;
    std::string want;
  };
  // Limits are tried at their edges: ports 0 and 65536 lie just outside 1 to 65535, and a secret
  // of 31 characters fails where 32 passes. Process id 0 fails because the sample is neither a
  // pending start nor a verified exit.
  const std::vector<Case> cases = {
      {"valid", [](ProcessRecord&) {}, ""},
      {"no project", [](ProcessRecord& r) { r.projectId.clear(); }, ""},
      {"bad release name", [](ProcessRecord& r) { r.releaseName = "../x"; }, invalid},
      {"bad build id", [](ProcessRecord& r) { r.buildId = ""; }, invalid},
      {"bad project", [](ProcessRecord& r) { r.projectId = "-p"; }, invalid},
      {"process id 0", [](ProcessRecord& r) { r.processId = 0; }, invalid},
      {"port 0", [](ProcessRecord& r) { r.port = 0; }, invalid},
      {"port 65536", [](ProcessRecord& r) { r.port = 65536; }, invalid},
      {"secret of 31", [](ProcessRecord& r) { r.secret = std::string(31, 's'); }, invalid},
      {"secret of 32", [](ProcessRecord& r) { r.secret = std::string(32, 's'); }, ""},
      {"startup id not a uuid", [](ProcessRecord& r) { r.startupOperationId = "x"; }, invalid},
      {"startup id braced", [](ProcessRecord& r) { r.startupOperationId = "{0f0e0d0c-0b0a-4908-8706-050403020100}"; },
       ""},
      {"startup id as urn",
       [](ProcessRecord& r) { r.startupOperationId = "urn:uuid:0F0E0D0C-0B0A-4908-8706-050403020100"; }, ""},
      {"prepared id not a uuid", [](ProcessRecord& r) { r.preparedOperationId = "y"; }, invalid},
      {"service members both set",
       [](ProcessRecord& r) {
         // 17 differs from the sample's 4242, and the request id is a UUID written as 32 hex
         // digits without hyphens, a form that IsUuid accepts.
         r.serviceHostPid = 17;
         r.serviceRequestId = "0f0e0d0c0b0a49088706050403020100";
       },
       ""},
      {"service request without host",
       [](ProcessRecord& r) { r.serviceRequestId = "0f0e0d0c0b0a49088706050403020100"; }, service},
      {"service host without request", [](ProcessRecord& r) { r.serviceHostPid = 17; }, service},
      {"negative service host", [](ProcessRecord& r) { r.serviceHostPid = -1; }, service},
      {"service host is the backend",
       [](ProcessRecord& r) {
         // Both members are set and well formed, which leaves the equal process ids as the one
         // broken condition.
         r.serviceHostPid = r.processId;
         r.serviceRequestId = "0f0e0d0c0b0a49088706050403020100";
       },
       service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each row, so that one row's change can't carry over into the next.
    ProcessRecord r = Valid();
    c.change(r);
    Status st = r.Validate();
    EXPECT_EQ(st.ok() ? std::string() : st.text(), c.want);
  }
}

TEST(ProcessRecordRules, DecodingIsStrictAndWritingKeepsTheOrder) {
  Result<std::string> text = json::EncodeFile(Valid());
  ASSERT_TRUE(text.ok());
  // Compared byte for byte, so the order of kJsonFields is fixed by this text.
  // preparedOperationId, serviceHostPid, serviceRequestId and startPending are absent because they
  // are empty, 0 or false; processId and the two other flags are written whatever their value.
  EXPECT_EQ(*text,
            "{\n  \"releaseName\": \"b1-0000000000000001\",\n  \"buildId\": \"b1\",\n  \"projectId\": \"plant-1\",\n"
            "  \"processId\": 4242,\n  \"port\": 40000,\n  \"secret\": \"" +
                std::string(64, 's') +
                "\",\n  \"startupOperationId\": \"0f0e0d0c-0b0a-4908-8706-050403020100\",\n"
                "  \"admissionEnabled\": false,\n  \"exitVerified\": false\n}\n");
  EXPECT_TRUE(decodeProcessRecord(*text).ok());
  // The first input is the record just decoded with a second object after it, so only the trailing
  // data can make it fail. The others are a repeated key, an unknown key and empty input.
  for (const std::string& bad : {*text + "{}", std::string(R"({"releaseName":"a","releaseName":"b"})"),
                                 std::string(R"({"unknown":1})"), std::string("")}) {
    EXPECT_FALSE(decodeProcessRecord(bad).ok()) << bad;
  }
}

class ProcessServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config::PrepareLayout(config_).ok()); }
  // Declared before config_, so it is constructed first and the configuration is built with the
  // temporary host already in place.
  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
};

TEST_F(ProcessServicesTest, LoadReadsTheFileAndRefusesWhatIsWrong) {
  auto services = NewProcessServices(config_, services::ProcessOptions{}, testing::RootGates());
  ASSERT_TRUE(services.ok()) << services.status().text();
  ProcessServices& s = **services;
  // Held across the loads and saves below. std::mutex isn't recursive, so load and save rely on
  // the caller's lock and must not take it themselves.
  std::lock_guard<std::mutex> lock(s.mutex());
  // With no file yet, load succeeds with an empty optional; absence is not an error.
  Result<std::optional<ProcessRecord>> none = s.load();
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(s.save(Valid()).ok());
  Result<std::optional<ProcessRecord>> back = s.load();
  ASSERT_TRUE(back.ok() && back->has_value()) << back.status().text();
  EXPECT_EQ((*back)->secret, Valid().secret);

  ProcessRecord hostIsBackend = Valid();
  hostIsBackend.serviceHostPid = hostIsBackend.processId;
  hostIsBackend.serviceRequestId = "0f0e0d0c0b0a49088706050403020100";
  // The save succeeds although the record breaks the service host rule. The refusal comes when
  // load reads it back and validates it.
  ASSERT_TRUE(s.save(hostIsBackend).ok());
  EXPECT_EQ(s.load().status().text(), kOwnerRecordServiceInvalid);

  // 65537 spaces, one byte over kOwnerRecordLimit. They are written straight to the record's path
  // because save takes a record, not raw bytes.
  ASSERT_TRUE(
      config::atomicWriteDurable(ProcessRecordPath(config_), std::string(kOwnerRecordLimit + 1, ' '), 0600).ok());
  EXPECT_FALSE(s.load().ok());
}

TEST_F(ProcessServicesTest, ConstructionChecksInOrder) {
  int serviceLookups = 0;
  // The first check refuses whatever it is given, so its text in a result proves that construction
  // got as far as the renderer account. The second only counts its calls.
  ProcessAccountChecks checks{[](std::string_view, const config::Config&) { return Error("renderer refused"); },
                              [&](const config::Config&) {
                                ++serviceLookups;
                                return Status::Ok();
                              }};
  config::Config production = config_;
  production.mode = "production";
  struct Case {
    const char* name;
    config::Config config;
    std::function<void(services::ProcessOptions&)> change;
    // Empty for success, "*" for an error with any text, otherwise the exact error text.
    std::string want;
  };
  config::Config broken = config_;
  broken.formatVersion = 2;
  const std::vector<Case> cases = {
      {"development defaults", config_, [](services::ProcessOptions&) {}, ""},
      {"enrollment", broken, [](services::ProcessOptions&) {}, "*"},
      {"port", config_, [](services::ProcessOptions& o) { o.port = 65536; }, std::string(kInvalidControlPort)},
      {"negative port", config_, [](services::ProcessOptions& o) { o.port = -1; }, std::string(kInvalidControlPort)},
      {"production port 0", production, [](services::ProcessOptions&) {}, std::string(kProductionProcessOptions)},
      {"production pilot", production,
       [](services::ProcessOptions& o) {
         // The port is set because production already refuses the default options; without it this
         // row would not show that allowPilot is refused too.
         o.port = 40000;
         o.allowPilot = true;
       },
       std::string(kProductionProcessOptions)},
      {"production inventory", production,
       [](services::ProcessOptions& o) {
         // Again a nonzero port, so that the inventory is the only option left to refuse.
         o.port = 40000;
         o.developmentInventory = "C:\\inv";
       },
       std::string(kProductionProcessOptions)},
      {"unix uid", config_, [](services::ProcessOptions& o) { o.uid = 1; }, std::string(kUnixAccountOverrides)},
      {"native socket", config_, [](services::ProcessOptions& o) { o.nativeSocketDirectory = "/run/x"; },
       std::string(kUnixAccountOverrides)},
      {"renderer sid", config_, [](services::ProcessOptions& o) { o.windowsRendererSid = "S-1-5-21-1-2-3-1001"; },
       "renderer refused"},
      {"environment key", config_, [](services::ProcessOptions& o) { o.environment["PATH"] = "x"; },
       "unsupported backend environment setting"},
      {"host control key without enrollment", config_,
       [](services::ProcessOptions& o) { o.environment["PEXO_GO_ENABLE_HOST_CONTROL"] = "1"; },
       std::string(config::kHostControlNotEnrolled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services::ProcessOptions options;
    c.change(options);
    auto s = NewProcessServices(c.config, options, testing::RootGates(), checks);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.status().text();
    } else if (c.want == "*") {
      EXPECT_FALSE(s.ok());
    } else {
      EXPECT_EQ(s.ok() ? std::string() : s.status().text(), c.want);
    }
  }
  EXPECT_EQ(serviceLookups, 0) << "production refusals come before any service lookup";
}

TEST_F(ProcessServicesTest, HostControlIsBoundIntoACopy) {
  config::Config enrolled = config_;
  enrolled.hostControl = true;
  services::ProcessOptions options;
  options.environment["FRAME_ALLOWED_ORIGINS"] = "";
  auto s = NewProcessServices(enrolled, options, testing::RootGates());
  ASSERT_TRUE(s.ok()) << s.status().text();
  // The caller's map still holds its one entry, so the host control settings went into the copy
  // that the services keep.
  EXPECT_EQ(options.environment.size(), 1u);
  const auto& env = (*s)->options().environment;
  // None of these three was passed in; they follow from hostControl in the configuration.
  EXPECT_EQ(env.at("PEXO_GO_ENABLE_HOST_CONTROL"), "1");
  EXPECT_EQ(env.at("PEXO_GO_SYSTEM_ACTION_DIR"), "C:\\ProgramData\\Pexo\\rozoriz\\host-control\\system\\requests");
  EXPECT_EQ(env.at("PEXO_GO_NETWORK_CONTROL_DIR"), "C:\\ProgramData\\Pexo\\rozoriz\\host-control\\network");

  // A caller may name a host control path itself, but only the one that the configuration leads
  // to: another directory is refused, and the same one is accepted below.
  options.environment["PEXO_GO_NETWORK_CONTROL_DIR"] = "C:\\elsewhere";
  EXPECT_EQ(NewProcessServices(enrolled, options, testing::RootGates()).status().text(),
            config::kHostControlPathsDiffer);
  options.environment["PEXO_GO_NETWORK_CONTROL_DIR"] = "C:\\ProgramData\\Pexo\\rozoriz\\host-control\\network";
  EXPECT_TRUE(NewProcessServices(enrolled, options, testing::RootGates()).ok());
}

TEST_F(ProcessServicesTest, NativeDesktopIdentityAndItsThreeVariables) {
  Result<win::Sid> me = win::CurrentAccountSid();
  ASSERT_TRUE(me.ok());
  config::Config native = config_;
  EXPECT_EQ(windowsNativeLaunchIdentity(me->ToString(), native).status().text(), kNativeProtocolRequired);
  // Containing 31 is not enough: the list with 33 beside it is refused, and 31 alone is accepted.
  native.nativeProtocols = {31, 33};
  EXPECT_EQ(windowsNativeLaunchIdentity(me->ToString(), native).status().text(), kNativeProtocolRequired);
  native.nativeProtocols = {31};
  // S-1-5-18 is the LocalSystem account. The protocols are acceptable by now, so this refusal is
  // about the account.
  EXPECT_EQ(windowsNativeLaunchIdentity("S-1-5-18", native).status().text(), kNativeViewerAccount);

  // In development the renderer's own account runs the backend too.
  Result<WindowsViewerIdentity> identity = windowsNativeLaunchIdentity(me->ToString(), native);
  ASSERT_TRUE(identity.ok()) << identity.status().text();
  EXPECT_EQ(identity->backendSid, identity->rendererSid);
  Result<std::vector<std::string>> env = windowsNativeEnvironment(*identity, native);
  ASSERT_TRUE(env.ok()) << env.status().text();
  // The whole vector is compared, so the order counts and a fourth variable would fail. The socket
  // directory is derived from rozorizDataRoot.
  EXPECT_EQ(*env, (std::vector<std::string>{
                      "PEXO_GO_NATIVE_SOCKET_DIRECTORY=" + config_.rozorizDataRoot + "\\data\\native-ui",
                      "PEXO_GO_NATIVE_RENDERER_SID=" + me->ToString(), "PEXO_GO_NATIVE_BACKEND_SID=" + me->ToString()}));
}

}  // namespace
}  // namespace pexo::manager::process
