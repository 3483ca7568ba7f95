// Word selection and the words with option sets of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "rozoriz/cmd/pexo-runtime-manager/testing_support.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace pexo::cli {
namespace {

using testing::RunResult;

// The whole text is compared, so adding, removing or reordering a word in the program's usage
// message needs the same edit here.
constexpr char kUsage[] =
    "commands: version, inspect-initial-windows, install-managed-linux, install-managed-windows, "
    "install-signed-windows, repair-recovery-windows, device-request-windows, software-task-status-windows, "
    "install-linux, verify, stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, stop, "
    "activate, rollback, recover, backup-prune";

// A well-formed UUID for the words that take a request id; the refusal rows use "nope" as its
// malformed counterpart.
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The program's own name is looked at before any word. Under the device helper's name even
// "version" is refused as an argument, while under other names an empty command line gives the
// usage text.
TEST(SelectionTest, ProgramNameAndWord) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  // Directories are stripped at both kinds of separator, and the remaining name is compared with
  // its case and extension intact.
  const Case cases[] = {
      {"pexo-runtime-control", {}, "device helper requires the enrolled privileged account"},
      {"C:\\Program Files\\Pexo\\bin\\pexo-runtime-control", {}, "device helper requires the enrolled privileged account"},
      {"/opt/x/pexo-runtime-control", {"version"}, "device helper does not accept arguments"},
      // Only the exact name without extension is the device helper.
      {"pexo-runtime-control.exe", {}, kUsage},
      {"PEXO-RUNTIME-CONTROL", {}, kUsage},
      {"pexo-runtime-manager.exe", {}, kUsage},
  };
  for (const auto& c : cases) {
    testing::Runner r;
    r.program = c.program;
    RunResult res = r.Run(c.args);
    EXPECT_EQ(res.message(), c.message) << c.program;
    // A refusal without a code of its own is reported under this general code.
    EXPECT_EQ(res.code(), "rozoriz_manager_operation_failed");
    EXPECT_EQ(res.out, "");
  }
}

TEST(SelectionTest, ConversionWordsRefusedWhateverFollows) {
  for (std::string word : {"original-backup", "audit-legacy-backup", "legacy-request-linux", "candidate-check-linux",
                           "original-export-linux", "original-source-linux", "migration-export-linux",
                           "original-capture-linux", "source-preflight-linux", "migration-request-linux",
                           "original-source-auto-linux", "original-key-challenge-linux"}) {
    testing::Runner r;
    // The second form carries an undefined option. The answer must still point to the converter,
    // which shows that the word is refused before its options are parsed.
    for (auto args : {std::vector<std::string>{word}, std::vector<std::string>{word, "--config", "x", "--bogus"}}) {
      RunResult res = r.Run(args);
      EXPECT_NE(res.message().find("pexo-runtime-convert"), std::string::npos) << word;
    }
  }
}

TEST(TableWordsTest, VersionIgnoresFurtherArguments) {
  testing::Runner r;
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "--what", "x"}}) {
    RunResult res = r.Run(args);
    ASSERT_TRUE(res.status.ok());
    EXPECT_EQ(res.out, "Pexo Rozoriz Manager 0.47.30\n");
  }
}

// A command that did its work but could not deliver the result has failed. This is tried with a
// word that prints fixed text and with one that prints a record from an operation.
TEST(TableWordsTest, FailedResultWriteIsTheCommandsFailure) {
  testing::Runner r;
  r.brokenOutput = true;
  RunResult res = r.Run({"version"});
  EXPECT_FALSE(res.status.ok());
  class CompleteTask final : public manager::runtime::PlatformDeviceProxy {
   public:
    // The operation itself succeeds, so the broken output is the one thing left that can make the
    // second run fail.
    Result<Json> windowsSoftwareTaskStatus(std::string_view) const override { return Json("{\"phase\":\"complete\"}"); }
  };
  r.n.device = std::make_shared<CompleteTask>();
  res = r.Run({"software-task-status-windows", "--request-id", kUuid});
  EXPECT_FALSE(res.status.ok());
}

// Each word's own argument check, before anything runs.
TEST(TableWordsTest, ArgumentRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Absolute here means a drive and a root together: "C:\r.json" passes, while "r.json",
  // "\r.json", "C:r.json" and "/etc/r.json" are refused. Where a word appears both with faulty and
  // with complete arguments, the second message comes from behind the argument check. Catalog
  // versions 1 and 4 lie just outside the versions 2 and 3 that SelfTestDescriptionAndCatalogs
  // gets through.
  const Case cases[] = {
      {{"self-test", "x"}, "invalid isolated Manager self-test arguments"},
      {{"self-test", "--data-root", "relative\\dir"}, "invalid isolated Manager self-test arguments"},
      {{"self-test", "--data-root="}, "invalid isolated Manager self-test arguments"},
      {{"self-test", "--feature-catalog-version=1"}, "only explicit Manager feature catalog version 2 is supported"},
      {{"self-test", "--feature-catalog-version=4"}, "only explicit Manager feature catalog version 2 is supported"},
      {{"storage-check", "C:\\x"}, "storage-check accepts no paths, credentials or service arguments"},
      {{"inspect-initial-windows", "--x"}, "inspect-initial-windows uses only its fixed adjacent signed transfer"},
      {{"install-managed-windows", "--request", "C:\\r.json", "--confirm"},
       "install-managed-windows requires absolute --request, --confirm and --engineering-unsigned"},
      {{"install-managed-windows", "--request", "r.json", "--confirm", "--engineering-unsigned"},
       "install-managed-windows requires absolute --request, --confirm and --engineering-unsigned"},
      {{"install-managed-windows", "--request", "C:\\r.json", "--confirm", "--engineering-unsigned", "extra"},
       "install-managed-windows requires absolute --request, --confirm and --engineering-unsigned"},
      {{"install-signed-windows", "--request", "C:\\r.json", "--confirm"},
       "install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform"},
      {{"install-signed-windows", "--request", "\\r.json", "--confirm", "--accept-unqualified-platform"},
       "install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform"},
      {{"repair-recovery-windows", "--request", "C:\\r.json"},
       "repair-recovery-windows requires absolute --request and --confirm"},
      {{"repair-recovery-windows", "--request", "C:r.json", "--confirm"},
       "repair-recovery-windows requires absolute --request and --confirm"},
      {{"device-proxy-windows", "x"}, "device-proxy-windows accepts only a bounded JSON request on stdin"},
      {{"device-request-windows", "x"}, "device-request-windows reads only a bounded JSON request from stdin"},
      {{"software-task-status-windows"}, "software-task-status-windows requires only --request-id"},
      {{"software-task-status-windows", "--request-id", "nope"}, "software-task-status-windows requires only --request-id"},
      {{"software-task-status-windows", "--request-id", kUuid, "x"},
       "software-task-status-windows requires only --request-id"},
      {{"software-worker-windows", "--request-id", "nope"}, "software-worker-windows requires only its --request-id UUID"},
      {{"software-recovery-windows", "x"}, "software-recovery-windows accepts only its fixed SCM enrollment"},
      {{"backend-host"}, "backend-host requires only its protected absolute --launch-file"},
      {{"backend-host", "--launch-file", "l.json"}, "backend-host requires only its protected absolute --launch-file"},
      {{"view-enrolled-windows", "--x"}, "view-enrolled-windows accepts no account, path or backend overrides"},
      {{"remote-web-enroll"}, "explicit private backend root required"},
      {{"remote-web-enroll", "--data-root", "C:\\d", "x"}, "explicit private backend root required"},
      // Linux form: argument check first, then the fixed refusal.
      {{"install-linux", "--request", "/etc/r.json", "--confirm"},
       "install-linux requires an absolute --request and explicit --confirm"},
      {{"install-linux", "--request", "C:\\r.json", "--confirm"},
       "Linux systemd provisioning is not available on this platform"},
      {{"install-managed-linux", "--request", "C:\\r.json"},
       "install-managed-linux requires an absolute --request and explicit --confirm"},
      {{"install-managed-linux", "--request", "C:\\r.json", "--confirm", "--recover"},
       "signed Linux initial installation is unavailable on this platform"},
      {{"bootstrap-software-linux", "--confirm"}, "bootstrap-software-linux requires --request and --confirm"},
      {{"bootstrap-software-linux", "--request", "C:\\r", "--confirm"}, "Linux inactive software bootstrap unavailable"},
      {{"software-request", "--request", "C:\\r", "--confirm", "x"}, "software-request requires --request and --confirm"},
      {{"software-request", "--request", "C:\\r", "--confirm"}, "Linux software request controller unavailable"},
      {{"software-check-boot"}, "native software service role unavailable"},
      {{"software-recover-boot"}, "native software service role unavailable"},
      {{"software-check-boot", "x"}, "software boot commands do not accept caller paths or arguments"},
      {{"device-request"}, "device helper requires the enrolled privileged account"},
      {{"device-request", "x"}, "device-request does not accept arguments"},
  };
  for (const auto& c : cases) {
    // A new runner for every row keeps input, replaced operations and service arguments from
    // leaking between rows.
    testing::Runner r;
    RunResult res = r.Run(c.args);
    // Several rows share a word, so the argument count is printed too, to tell which of them
    // failed.
    EXPECT_EQ(res.message(), c.message) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(res.code(), "rozoriz_manager_operation_failed");
    EXPECT_EQ(res.out, "");
  }
}

TEST(TableWordsTest, ParseFailureWritesDiagnosticAndUsage) {
  testing::Runner r;
  RunResult res = r.Run({"install-managed-windows", "--nope"});
  // The option was typed with two dashes, but the diagnostic names it with one.
  EXPECT_EQ(res.message(), "flag provided but not defined: -nope");
  // The returned message holds the diagnostic alone; the error stream has it again, followed by
  // the usage. The options are listed by name, and only the one that takes a value shows a type.
  EXPECT_EQ(res.err,
            "flag provided but not defined: -nope\n"
            "Usage of install-managed-windows:\n"
            "  -confirm\n    \tInstall the inactive Manager services only\n"
            "  -engineering-unsigned\n    \tExplicitly accept the unsigned unqualified Windows engineering build\n"
            "  -request string\n    \tPrivate Windows initial enrollment\n");
  res = r.Run({"self-test", "--feature-catalog-version", "two"});
  // A value that is no number fails while the options are parsed, so it gets this text and not the
  // refusal of an unsupported catalog version.
  EXPECT_EQ(res.message(), "invalid value \"two\" for flag -feature-catalog-version: parse error");
}

// Words whose work belongs to subsystems not in this build reach their
// operation and answer with the coded "not available" error.
TEST(TableWordsTest, UnbuiltOperationsAnswerNotAvailable) {
  // The offline recovery repair is built too: the same refusal, with its
  // all-false result record.
  {
    testing::Runner r;
    RunResult res = r.Run({"repair-recovery-windows", "--request", "C:\\r.json", "--confirm"});
    // The request path is absolute and confirmed, so the argument check is passed and the refusal
    // comes from the operation. The test therefore expects to run without elevation.
    EXPECT_EQ(res.message(), "elevated administrator required for Windows Rozoriz installation");
    EXPECT_EQ(res.out,
              "{\"controlsAvailable\":false,\"alreadyAvailable\":false,\"alignmentPending\":false,"
              "\"projectStarted\":false}\n");
  }
  // The signed installation is built: from a process that is no elevated
  // administrator it refuses, and its result record says nothing happened.
  {
    testing::Runner r;
    RunResult res =
        r.Run({"install-signed-windows", "--request", "C:\\r.json", "--confirm", "--accept-unqualified-platform"});
    EXPECT_EQ(res.message(), "elevated administrator required for Windows Rozoriz installation");
    // Only this one field is checked, so the rest of the record may grow without touching the
    // test.
    EXPECT_NE(res.out.find("\"installed\":false"), std::string::npos) << res.out;
  }
  // The software worker is built: without the fixed enrollment it stops
  // before any task is touched.
  {
    testing::Runner r;
    r.input = "{}";
    RunResult worker = r.Run({"software-worker-windows", "--request-id", kUuid});
    EXPECT_EQ(worker.code(), "rozoriz_manager_operation_failed");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix depends on why the enrollment could not be loaded and is left open.
    EXPECT_EQ(worker.message().rfind("load software worker enrollment: ", 0), 0u) << worker.message();
  }
  // The recovery service is built: from a console it refuses before reading.
  {
    testing::Runner r;
    RunResult recovery = r.Run({"software-recovery-windows"});
    EXPECT_EQ(recovery.code(), "rozoriz_manager_operation_failed");
    // The arguments were accepted, as this word takes none; what is refused is the way the process
    // was started.
    EXPECT_EQ(recovery.message(), "Windows boot recovery must run through its enrolled SCM service");
  }
  // The backend host is built: from a console it refuses before reading.
  testing::Runner r;
  r.input = "{}";
  RunResult host = r.Run({"backend-host", "--launch-file", "C:\\l.json"});
  EXPECT_EQ(host.code(), "rozoriz_manager_operation_failed");
  // The text is searched for anywhere in the message, so other errors may be joined to it or
  // wrapped around it.
  EXPECT_NE(host.message().find("backend host requires its enrolled SCM service"), std::string::npos)
      << host.message();
}

// The setup rules of the listener and its origins; a valid setup reaches the
// remote Web configuration, which this build does not have.
TEST(TableWordsTest, RemoteWebSetupRules) {
  // Version and origins are pasted in as raw JSON, not as strings: the caller brings the quotes
  // and commas of the origins, and an empty argument yields an empty list.
  auto setup = [](std::string address, std::string origins, std::string version = "1") {
    return "{\"formatVersion\":" + version + ",\"address\":\"" + address + "\",\"origins\":[" + origins + "]}";
  };
  const std::string strict = "strict remote Web enrollment required";
  struct Case {
    std::string input;
    std::string message;  // empty: valid, handed to the configuration
  };
  std::string sixteen, seventeen;
  // Builds both sides of the limit on origins in one pass. The index runs from 0 to 16; the first
  // list takes 0 to 15 and the second takes all seventeen, with a comma before each entry but the
  // first.
  for (int i = 0; i < 17; ++i) {
    std::string o = "\"https://panel" + std::to_string(i) + ".local:8443\"";
    if (i < 16) sixteen += (i ? "," : "") + o;
    seventeen += (i ? "," : "") + o;
  }
  // The accepted rows use ports 1024 and 65535, the refused ones 80 and 65536. The address must be
  // a literal IP, bracketed if IPv6, and leading zeros are refused in both port and octet. An
  // origin may name another host, but it must be lower-case https with the listener's port written
  // out, without a trailing slash and without a duplicate. The last row repeats a JSON key.
  const Case cases[] = {
      {setup("10.0.0.5:8443", "\"https://10.0.0.5:8443\""), ""},
      {setup("0.0.0.0:1024", "\"https://panel.plant.local:1024\""), ""},
      {setup("[::1]:65535", "\"https://[::1]:65535\""), ""},
      {setup("[fe80::1:2]:8443", "\"https://[fe80::1:2]:8443\",\"https://hmi:8443\""), ""},
      {setup("10.0.0.5:8443", sixteen), ""},
      {setup("10.0.0.5:8443", seventeen), strict},
      {setup("10.0.0.5:8443", ""), strict},
      {setup("10.0.0.5:8443", "\"https://10.0.0.5:8443\"", "2"), strict},
      {setup("panel.local:8443", "\"https://panel.local:8443\""), strict},
      {setup("10.0.0.5:80", "\"https://10.0.0.5:80\""), strict},
      {setup("10.0.0.5:08443", "\"https://10.0.0.5:8443\""), strict},
      {setup("10.0.0.05:8443", "\"https://10.0.0.5:8443\""), strict},
      {setup("10.0.0.5:65536", "\"https://10.0.0.5:65536\""), strict},
      {setup("::1:8443", "\"https://[::1]:8443\""), strict},
      {setup("10.0.0.5:8443", "\"https://Panel.local:8443\""), strict},
      {setup("10.0.0.5:8443", "\"http://panel.local:8443\""), strict},
      {setup("10.0.0.5:8443", "\"https://panel.local:9443\""), strict},
      {setup("10.0.0.5:8443", "\"https://panel.local:8443/\""), strict},
      {setup("10.0.0.5:8443", "\"https://panel.local\""), strict},
      {setup("10.0.0.5:8443", "\"https://a.local:8443\",\"https://a.local:8443\""), strict},
      {"{\"formatVersion\":1,\"formatVersion\":1}", strict},
  };
  for (const Case& c : cases) {
    testing::Runner r;
    r.input = c.input;
    bool configured = false;
    // Replaces the configuration step alone. The other operations, remoteWebAuthorities among
    // them, stay those of the base class, so the real rules judge each setup before this step is
    // reached.
    class Configure final : public manager::runtime::StoreRemoteWeb {
     public:
      explicit Configure(bool& configured) : configured_(configured) {}
      Result<Json> remoteWebConfigure(std::string_view, const RemoteWebSetup&, bool, bool) const override {
        configured_ = true;
        // Ending in an error with a known text makes a setup that got this far recognisable by its
        // message, and leaves the output empty for valid and refused rows alike.
        return Error("configured");
      }

     private:
      bool& configured_;
    };
    r.n.remoteWeb = std::make_shared<Configure>(configured);
    RunResult res = r.Run({"remote-web-enroll", "--data-root", "C:\\ProgramData\\Pexo\\rozoriz\\data"});
    // Checks both directions: a valid setup must reach the configuration, and a refused one must
    // not.
    EXPECT_EQ(configured, c.message.empty()) << c.input;
    if (c.message.empty()) {
      EXPECT_EQ(res.message(), "configured") << c.input;
    } else {
      EXPECT_EQ(res.message(), c.message) << c.input;
      EXPECT_EQ(res.code(), "rozoriz_manager_operation_failed");
    }
    EXPECT_EQ(res.out, "");
  }
}

// Without a catalog version the word prints a description of the program; with one it prints the
// catalog obtained for that version. The fake notes the version it was asked for.
TEST(TableWordsTest, SelfTestDescriptionAndCatalogs) {
  testing::Runner r;
  int64_t asked = 0;
  class Catalogs final : public manager::runtime::PlatformFeatureCatalogs {
   public:
    explicit Catalogs(int64_t& asked) : asked_(asked) {}
    Result<std::vector<std::string>> projectFeatures() const override {
      return std::vector<std::string>{"a-v1", "b<v1"};
    }
    Result<Json> featureCatalog(const Context&, int64_t version, std::string_view manager) const override {
      asked_ = version;
      EXPECT_EQ(manager, "0.47.30");
      // The odd spacing is deliberate: the command is expected to print the record compacted, as
      // {"catalog":3}.
      return Json("{ \"catalog\" : 3 }");
    }

   private:
    int64_t& asked_;
  };
  r.n.features = std::make_shared<Catalogs>(asked);
  RunResult res = r.Run({"self-test", "--data-root", "C:\\isolated"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // The description is compared byte for byte, including the alphabetical order of its keys and
  // the closing newline.
  EXPECT_EQ(res.out,
            "{\"application\":\"Pexo Rozoriz Manager\",\"features\":[\"software-update-v1\","
            "\"software-boot-recovery-v1\"],\"managerProtocol\":1,\"plcContacted\":false,"
            "\"projectFeatures\":[\"a-v1\",\"b\\u003cv1\"],\"servicesStarted\":false,\"stateSchema\":1,"
            "\"version\":\"0.47.30\"}\n");
  // One dash works like two, and the value may follow an equals sign or, as in the last run below,
  // stand as the next argument.
  res = r.Run({"self-test", "-feature-catalog-version=3"});
  ASSERT_TRUE(res.status.ok());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(res.out, "{\"catalog\":3}\n");
  // The value is read with its base prefix, so 0x2 arrives as 2. The catalog asked for before was
  // 3, so a stale number would be noticed.
  r.Run({"self-test", "-feature-catalog-version", "0x2"});
  EXPECT_EQ(asked, 2);
}

// An operation can return a record and an error together. The record must then still be printed,
// so that the caller learns how far the work got, and the error must still be the command's
// result.
TEST(TableWordsTest, RecordWrittenAlsoOnFailure) {
  testing::Runner r;
  std::string seen;
  bool recover = false;
  class Signed final : public manager::runtime::PlatformProvisioning {
   public:
    Signed(std::string& seen, bool& recover) : seen_(seen), recover_(recover) {}
    RecordOutcome provisionSignedWindows(const Context& ctx, std::string_view request, std::string_view, bool accept,
                                         bool rec, bool adopt) const override {
      seen_ = std::string(request);
      recover_ = rec;
      // Acceptance and recovery come from options on the command line. Adoption was not asked for
      // and has to arrive as false.
      EXPECT_TRUE(accept);
      EXPECT_FALSE(adopt);
      // The installation must be given a time limit; a context without a deadline would let it run
      // without end.
      EXPECT_TRUE(ctx.Deadline().has_value());
      // The error brings its own code, which must come through in place of the general one. The
      // phase in the record belongs to the same outcome.
      return RecordOutcome{Json("{\"phase\":\"staged\"}"),
                           OperationError("install_failed", "Installazione fallita")};
    }

   private:
    std::string& seen_;
    bool& recover_;
  };
  r.n.provisioning = std::make_shared<Signed>(seen, recover);
  RunResult res = r.Run({"install-signed-windows", "--request=C:\\req.json", "--confirm",
                         "--accept-unqualified-platform", "--recover"});
  EXPECT_EQ(seen, "C:\\req.json");
  EXPECT_TRUE(recover);
  EXPECT_EQ(res.out, "{\"phase\":\"staged\"}\n");
  EXPECT_EQ(res.code(), "install_failed");

  // The counterpart with an OK status: the record is printed in the same way and the command
  // succeeds.
  class Repair final : public manager::runtime::UnavailableRecoveryRepair {
   public:
    RecordOutcome repairWindowsRecovery(const Context&, std::string_view, std::string_view,
                                        bool confirm) const override {
      EXPECT_TRUE(confirm);
      return RecordOutcome{Json("{\"repaired\":true}"), Status()};
    }
  };
  r.n.recovery = std::make_shared<Repair>();
  res = r.Run({"repair-recovery-windows", "--request", "C:\\r.json", "--confirm"});
  EXPECT_TRUE(res.status.ok());
  EXPECT_EQ(res.out, "{\"repaired\":true}\n");
}

// Covers the size limit on a request and the answer that is delivered properly but itself reports
// an error.
TEST(TableWordsTest, DeviceRequestBoundsAndResponseError) {
  testing::Runner r;
  size_t decoded_size = 0;
  class Device final : public manager::runtime::PlatformDeviceProxy {
   public:
    explicit Device(size_t& decoded_size) : decoded_size_(decoded_size) {}
    Result<managerwire::ManagerRequest> decodeDeviceRequest(std::string_view bytes) const override {
      // Noting the size shows two things: that the whole input reached the decoder, and, when it
      // stays 0, that the decoder was not called.
      decoded_size_ = bytes.size();
      return managerwire::ManagerRequest{};
    }
    std::pair<std::optional<control::AnswerDocument>, Status> windowsDeviceRequest(
        const Context&, const managerwire::ManagerRequest&) const override {
      // The status is OK because the exchange worked; the refusal is inside the answer. The
      // command must print the document unchanged and also fail with the code and message of the
      // answer's error.
      control::AnswerDocument resp;
      resp.document = "{\"error\":{\"code\":\"scope_refused\",\"message\":\"Ambito rifiutato\"}}";
      resp.error = control::ControlError{"scope_refused", "Ambito rifiutato"};
      return std::pair<std::optional<control::AnswerDocument>, Status>{resp, Status()};
    }

   private:
    size_t& decoded_size_;
  };
  r.n.device = std::make_shared<Device>(decoded_size);
  // Exactly 1 MiB, 1024 times 1024 bytes, is still accepted. The content does not matter, since
  // the fake decoder takes anything.
  r.input = std::string(1048576, ' ');
  RunResult res = r.Run({"device-request-windows"});
  EXPECT_EQ(decoded_size, 1048576u);
  EXPECT_EQ(res.out, "{\"error\":{\"code\":\"scope_refused\",\"message\":\"Ambito rifiutato\"}}\n");
  EXPECT_EQ(res.code(), "scope_refused");
  EXPECT_EQ(res.message(), "Ambito rifiutato");

  // One byte more, 1048577, must be refused before decoding, so the size reset here has to remain
  // 0.
  r.input.push_back(' ');
  decoded_size = 0;
  res = r.Run({"device-request-windows"});
  EXPECT_EQ(res.message(), "bounded Windows device request required");
  EXPECT_EQ(decoded_size, 0u);
  // The runner keeps its input, so this word is given the same oversized request and must apply
  // the same limit.
  res = r.Run({"device-proxy-windows"});
  EXPECT_EQ(res.message(), "bounded Windows device request required");
}

// Started as a service, the process has only the word on its command line, and the launch file
// comes with the service's start arguments. The host must receive that path and be able to report
// readiness.
TEST(TableWordsTest, BackendHostTakesServiceStartArguments) {
  testing::Runner r;
  std::string launch;
  int ready = 0;
  r.serviceReady = [&] { ++ready; };
  r.serviceArguments = std::vector<std::string>{"--launch-file", "C:\\ProgramData\\launch.json"};
  class Host final : public manager::runtime::DaemonSupervision {
   public:
    explicit Host(std::string& launch) : launch_(launch) {}
    Status runWindowsBackendHost(const Context&, const std::string& file,
                                 std::function<void()> signal) const override {
      launch_ = file;
      // Called unconditionally, so the command must pass a callable function even when nobody
      // listens for readiness; calling an empty std::function throws.
      signal();
      return Status();
    }

   private:
    std::string& launch_;
  };
  r.n.supervision = std::make_shared<Host>(launch);
  RunResult res = r.Run({"backend-host"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  EXPECT_EQ(launch, "C:\\ProgramData\\launch.json");
  EXPECT_EQ(ready, 1);
  // A console run without a readiness function: the callback does nothing.
  r.serviceReady = nullptr;
  // With the service arguments gone, the launch file has to come from the command line.
  r.serviceArguments.reset();
  EXPECT_TRUE(r.Run({"backend-host", "--launch-file", "C:\\l.json"}).status.ok());
}

TEST(TableWordsTest, RemoteWebEnrollReadsOneStrictSetup) {
  testing::Runner r;
  RemoteWebSetup got;
  int configured = 0;
  class Web final : public manager::runtime::StoreRemoteWeb {
   public:
    Web(RemoteWebSetup& got, int& configured) : got_(got), configured_(configured) {}
    Status remoteWebAuthorities(const RemoteWebSetup& s) const override {
      return s.formatVersion == 1 ? Status() : Error("format version 1 required");
    }
    Result<Json> remoteWebConfigure(std::string_view root, const RemoteWebSetup& s, bool replace,
                                    bool initial) const override {
      ++configured_;
      got_ = s;
      EXPECT_EQ(root, "C:\\data");
      // This word performs the first enrollment, so it must not ask for an existing one to be
      // replaced.
      EXPECT_FALSE(replace);
      EXPECT_TRUE(initial);
      return Json("{\"formatVersion\":1}");
    }

   private:
    RemoteWebSetup& got_;
    int& configured_;
  };
  r.n.remoteWeb = std::make_shared<Web>(got, configured);
  const std::string setup =
      "{\"formatVersion\":1,\"address\":\"10.0.0.5:8443\",\"origins\":[\"https://10.0.0.5:8443\"]}";
  struct Case {
    std::string input;
    std::string message;  // empty: accepted
  };
  // The limit covers the whole input, padding included: 16384 bytes pass and 16385 get the bounded
  // message, so size is judged before content. White space may follow the setup, but a second
  // value or a stray character may not. The remaining rows are an unknown key, wrong number types,
  // a refused version, a value that is no object, and empty input.
  const Case cases[] = {
      {setup + "\n\n", ""},
      {setup + std::string(16384 - setup.size(), ' '), ""},
      {setup + std::string(16385 - setup.size(), ' '), "bounded remote Web enrollment required"},
      {setup + "{}", "strict remote Web enrollment required"},
      {setup + "x", "strict remote Web enrollment required"},
      {"{\"formatVersion\":1,\"certificateFile\":\"c\"}", "strict remote Web enrollment required"},
      {"{\"formatVersion\":\"1\"}", "strict remote Web enrollment required"},
      {"{\"formatVersion\":1.5}", "strict remote Web enrollment required"},
      {"{\"formatVersion\":2}", "strict remote Web enrollment required"},
      {"[]", "strict remote Web enrollment required"},
      {"", "strict remote Web enrollment required"},
  };
  for (const auto& c : cases) {
    r.input = c.input;
    // The runner and the fake serve all rows, so the count starts again for each one.
    configured = 0;
    RunResult res = r.Run({"remote-web-enroll", "--data-root", "C:\\data"});
    if (c.message.empty()) {
      ASSERT_TRUE(res.status.ok()) << res.message();
      EXPECT_EQ(configured, 1);
      EXPECT_EQ(res.out, "{\"formatVersion\":1}\n");
    } else {
      // Only the first 60 characters are shown on failure, as some inputs are over 16000
      // characters long.
      EXPECT_EQ(res.message(), c.message) << c.input.substr(0, 60);
      EXPECT_EQ(configured, 0);
      EXPECT_EQ(res.out, "");
    }
  }
  // Refused rows do not reach the configuration, so this still holds the setup of the last
  // accepted row, the one padded to the limit.
  EXPECT_EQ(got.address, "10.0.0.5:8443");
  EXPECT_EQ(got.origins, std::vector<std::string>{"https://10.0.0.5:8443"});
}

// The viewer runs until its context is cancelled, and either signal has to cause that cancellation
// instead of ending the process.
TEST(TableWordsTest, ViewEnrolledWindowsEndsOnConsoleInterruptOrTermination) {
  for (int signal : {SIGINT, SIGTERM}) {
    testing::Runner r;
    // Atomic because the viewer sets it on the test's thread while the interrupting thread polls
    // it.
    std::atomic<bool> running{false};
    class Viewer final : public manager::runtime::SupervisingViewer {
     public:
      explicit Viewer(std::atomic<bool>& running) : running_(running) {}
      Status runEnrolledWindowsViewer(const Context& ctx, std::function<void(std::string_view)>) const override {
        running_ = true;
        while (!ctx.Done()) (void)ctx.Sleep(std::chrono::milliseconds(10));
        return ctx.Err();
      }

     private:
      std::atomic<bool>& running_;
    };
    r.n.viewer = std::make_shared<Viewer>(running);
    // The signal is held back until the viewer is running. Raised before the command has taken
    // over signal handling, it would meet the default action and end the whole test program.
    std::thread interrupter([&] {
      while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::raise(signal);
    });
    RunResult res = r.Run({"view-enrolled-windows"});
    // Joined before the checks; destroying a thread that is still joinable would terminate the
    // program.
    interrupter.join();
    // The viewer returns the context's own error, so this text shows that it left its loop through
    // cancellation.
    EXPECT_EQ(res.message(), "context canceled") << signal;
  }
}

TEST(ErrorDocumentTest, CodeFromChainAndEscapes) {
  EXPECT_EQ(ErrorDocument(Error("a <b> & c")),
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}}");
  // The first error has no code and the second carries one beneath a wrapper, so the search must
  // go through both the join and the wrap. The texts are joined by a newline, which JSON shows as
  // \n, and the wrapper's text takes the place of the inner one, so the inner message is not
  // repeated.
  Status joined = Join(Error("first"), Wrap(OperationError("rozoriz_manager_already_running", "Manager gia avviato"),
                                            "daemon: Manager gia avviato"));
  EXPECT_EQ(ErrorDocument(joined),
            "{\"error\":{\"code\":\"rozoriz_manager_already_running\","
            "\"message\":\"first\\ndaemon: Manager gia avviato\"}}");
}

}  // namespace
}  // namespace pexo::cli
