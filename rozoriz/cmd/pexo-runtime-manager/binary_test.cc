// The real executable as a child process: exit status and both streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/cmd/pexo-runtime-manager/testing_support.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/testing/backend_service.h"
#include "rozoriz/manager/testing/run_executable.h"

namespace pexo::cli {
namespace {

using Child = manager::testing::ChildRun;

std::string Executable() {
  // Without PEXO_BUILD_DIR the path is relative, so the executable is then looked up under bin in
  // the test's working directory.
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/pexo-runtime-manager.exe";
}

// Runs the executable with `args` and `input` on standard input.
Child RunChild(const std::vector<std::string>& args, const std::string& input = "") {
  return manager::testing::RunExecutable(Executable(), args, input);
}

// Every run first asks the host whether it is a service, so each child runs
// on a host.
TEST(BinaryTest, VersionAndUsage) {
  win::testing::TempHost host;
  // The word after version is tolerated, unlike in storage-check, where one extra argument is an
  // error.
  Child c = RunChild({"version", "extra"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "Pexo Rozoriz Manager 0.47.30\n");
  EXPECT_EQ(c.err, "");

  // With no word at all the command list comes back as an error document on standard error, and
  // standard output stays empty. The list is not the full set of accepted words: storage-check and
  // software-request, both run below, are not in it.
  c = RunChild({});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"commands: version, "
            "inspect-initial-windows, install-managed-linux, install-managed-windows, install-signed-windows, "
            "repair-recovery-windows, device-request-windows, software-task-status-windows, install-linux, verify, "
            "stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, stop, activate, rollback, "
            "recover, backup-prune\"}}\n");
}

TEST(BinaryTest, OptionDiagnosticThenUsageThenErrorDocument) {
  win::testing::TempHost host;
  // --request comes last, so its value is missing. The diagnostic names the flag with one dash
  // even though two were typed, and the same sentence appears twice: once as plain text before the
  // usage, once inside the closing error document.
  Child c = RunChild({"software-request", "--request"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "flag needs an argument: -request\n"
            "Usage of software-request:\n"
            "  -confirm\n    \tRun only a signed Manager software operation\n"
            "  -request string\n    \tOwner-only scoped software request\n"
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\","
            "\"message\":\"flag needs an argument: -request\"}}\n");
}

// The storage self-test runs in the child's own temporary directory and
// prints its report; arguments are refused.
TEST(BinaryTest, StorageCheckPrintsItsReport) {
  win::testing::TempHost host;
  Child c = RunChild({"storage-check"});
  EXPECT_EQ(c.status, 0) << c.err;
  // Three members are matched as substrings, so other members may be added or moved without
  // breaking this test. The child's output is attached to show what came instead.
  EXPECT_NE(c.out.find("\"scope\":\"current-user-temporary-filesystem\""), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"hard-linked-state-rejected\":true"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\"productionQualified\":false"), std::string::npos) << c.out;

  c = RunChild({"storage-check", "C:\\x"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("storage-check accepts no paths, credentials or service arguments"), std::string::npos);
}

// Builds the whole expected standard error, final newline included. The message is pasted in
// without escaping, so callers pass text that is already JSON-escaped: a single backslash in a
// path must arrive here as two. Where the message itself quotes a path with doubled backslashes,
// as in the repair-recovery-windows row, each separator arrives as four.
std::string ErrorDoc(std::string_view message, std::string_view code = "rozoriz_manager_operation_failed") {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}}\n";
}

// Every word of the command table through the real executable, with good and
// bad options: exit status and both streams exactly. Words whose subsystem is
// not built answer through their seam with the coded "not available" error.
TEST(BinaryTest, EveryWordWithGoodAndBadOptions) {
  // One host serves all rows, so anything a row left on disk would be visible to the rows after
  // it. Every row expects status 1, so a row for a command that succeeds and writes files should
  // be weighed against this sharing.
  win::testing::TempHost host;
  manager::config::Config c = testing::SampleEnrollment("development", 7);
  std::string text = *json::EncodeIndented(c);
  {
    // Share mode 0 keeps others from opening the file while this handle is open, so it is closed
    // before the first child has to read the enrollment. kCreateNew fails if the file already
    // exists, which holds the test to a fresh host.
    auto f = win::CreateFile("C:\\ProgramData\\enrollment.json", win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  const std::string cfg = "C:\\ProgramData\\enrollment.json";
  // The plain hyphenated form. The software-task-status-windows row wraps it in braces and expects
  // a refusal that asks for the canonical form, while a value of "x" gets the general usage
  // message instead.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The base text that the remote-web-enroll rows spoil in one respect each: a trailing "x" after
  // the JSON, a stray positional argument, or padding beyond the size limit. The row with port
  // 1023 spells out its own document, since the port occurs in both address and origin.
  const std::string web = "{\"formatVersion\":1,\"address\":\"10.0.0.5:8443\",\"origins\":[\"https://10.0.0.5:8443\"]}";
  // Used with a trailing "x", to show that text after a complete JSON object makes the whole
  // request invalid.
  const std::string envelope = "{\"formatVersion\":1,\"projectId\":\"plant-1\",\"profileId\":\"line-a\",\"requestId\":\"" +
                               uuid + "\",\"operation\":\"status\"}";
  // One run and its complete outcome. Both streams are compared for equality, so an empty out or
  // err states that nothing at all was printed there.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  // The refusal shared by the rollback and serve rows, which name the development enrollment but
  // do not pass --development-pilot.
  const std::string pilot = "activation is restricted to explicitly enrolled isolated development pilots until production "
                            "parity is validated";
  // Oversized inputs are one byte past a round limit. The padded web document is filled up to
  // exactly 16385 bytes, 16384 + 1, and 1048577 blanks are 1 MiB + 1. Blanks after a JSON document
  // are legal, so in the padded web row only the length can be at fault, and the expected text
  // says "bounded" where malformed content gets "strict". Likewise device-proxy-windows has
  // different messages for empty and for oversized input, so each row pins which check answered.
  const Case cases[] = {
      {{"storage-check", "x"}, "", 1, "", ErrorDoc("storage-check accepts no paths, credentials or service arguments")},
      {{"self-test", "--feature-catalog-version=4"}, "", 1, "",
       ErrorDoc("only explicit Manager feature catalog version 2 is supported")},
      {{"self-test", "--data-root", "rel"}, "", 1, "", ErrorDoc("invalid isolated Manager self-test arguments")},
      // Its own folder is the transfer: a build directory is none.
      {{"inspect-initial-windows"}, "", 1, "",
       ErrorDoc("GetModuleFileName: the running image lies outside the emulated host's drives")},
      {{"inspect-initial-windows", "x"}, "", 1, "", ErrorDoc("inspect-initial-windows uses only its fixed adjacent signed transfer")},
      {{"install-managed-windows", "--request", "C:\\r.json", "--confirm", "--engineering-unsigned"}, "", 1, "",
       ErrorDoc("CreateFile C:\\\\r.json: The system cannot find the file specified.")},
      {{"install-managed-windows", "--request", "C:\\r.json", "--confirm"}, "", 1, "",
       ErrorDoc("install-managed-windows requires absolute --request, --confirm and --engineering-unsigned")},
      // The result record is printed also on failure, with nothing filled.
      {{"install-signed-windows", "--request", "C:\\r.json", "--confirm", "--accept-unqualified-platform", "--recover"},
       "", 1,
       "{\"installed\":false,\"alreadyInstalled\":false,\"recovered\":false,\"managerVersion\":\"\","
       "\"softwareKeyFingerprint\":\"\",\"serviceEnabled\":false,\"recoveryServiceEnabled\":false,"
       "\"backendStarted\":false,\"productionQualified\":false,\"desktopChanged\":false}\n",
       ErrorDoc("CreateFile C:\\\\r.json: The system cannot find the file specified.")},
      {{"install-signed-windows", "--request", "C:\\r.json", "--confirm"}, "", 1, "",
       ErrorDoc("install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform")},
      // The repair loads the installed enrollment first; its result record
      // is printed also on failure, all false.
      {{"repair-recovery-windows", "--request", "C:\\r.json", "--confirm"}, "", 1,
       "{\"controlsAvailable\":false,\"alreadyAvailable\":false,\"alignmentPending\":false,"
       "\"projectStarted\":false}\n",
       ErrorDoc("path \\\"C:\\\\\\\\ProgramData\\\\\\\\Pexo Technology\\\": The system cannot find the path specified.")},
      {{"repair-recovery-windows", "--request", "C:\\r.json"}, "", 1, "",
       ErrorDoc("repair-recovery-windows requires absolute --request and --confirm")},
      {{"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"},
       "{\"formatVersion\":1,\"address\":\"10.0.0.5:1023\",\"origins\":[\"https://10.0.0.5:1023\"]}", 1, "",
       ErrorDoc("strict remote Web enrollment required")},
      {{"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"}, web + "x", 1, "",
       ErrorDoc("strict remote Web enrollment required")},
      {{"remote-web-enroll", "--data-root", "C:\\ProgramData\\web", "x"}, web, 1, "",
       ErrorDoc("explicit private backend root required")},
      {{"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"}, web + std::string(16385 - web.size(), ' '), 1, "",
       ErrorDoc("bounded remote Web enrollment required")},
      {{"device-proxy-windows", "x"}, "{}", 1, "", ErrorDoc("device-proxy-windows accepts only a bounded JSON request on stdin")},
      {{"device-proxy-windows"}, "", 1, "", ErrorDoc("bounded JSON Windows device request required")},
      {{"device-proxy-windows"}, std::string(1048577, ' '), 1, "", ErrorDoc("bounded Windows device request required")},
      {{"device-request-windows", "x"}, "{}", 1, "", ErrorDoc("device-request-windows reads only a bounded JSON request from stdin")},
      {{"device-request-windows"}, "", 1, "", ErrorDoc("bounded device request required")},
      {{"device-request-windows"}, envelope + "x", 1, "", ErrorDoc("invalid device request")},
      {{"software-task-status-windows", "--request-id", "{" + uuid + "}"}, "", 1, "",
       ErrorDoc("canonical software task UUID required")},
      {{"software-task-status-windows", "--request-id", "x"}, "", 1, "",
       ErrorDoc("software-task-status-windows requires only --request-id")},
      {{"software-worker-windows"}, "", 1, "", ErrorDoc("software-worker-windows requires only its --request-id UUID")},
      {{"software-recovery-windows"}, "", 1, "", ErrorDoc("Windows boot recovery must run through its enrolled SCM service")},
      {{"software-recovery-windows", "--x"}, "", 1, "", ErrorDoc("software-recovery-windows accepts only its fixed SCM enrollment")},
      {{"backend-host", "--launch-file", "C:\\l.json"}, "", 1, "", ErrorDoc("backend host requires its enrolled SCM service")},
      {{"backend-host", "--launch-file", "l.json"}, "", 1, "", ErrorDoc("backend-host requires only its protected absolute --launch-file")},
      // The console user's desktop has no enrolled viewer policy.
      {{"view-enrolled-windows"}, "", 1, "",
       ErrorDoc(R"(path \"C:\\\\Program Files\\\\Pexo Technology\": The system cannot find the path specified.)")},
      {{"view-enrolled-windows", "x"}, "", 1, "", ErrorDoc("view-enrolled-windows accepts no account, path or backend overrides")},
      {{"status"}, "", 1, "", ErrorDoc("explicit --config required; unknown positional arguments rejected")},
      {{"start", "--config", cfg}, "", 1, "", ErrorDoc("Manager service not running; start the enrolled service first")},
      {{"stop", "--config", cfg}, "", 1, "", ErrorDoc("Manager service not running; start the enrolled service first")},
      {{"activate", "--config", cfg}, "", 1, "", ErrorDoc("invalid Manager control request")},
      {{"rollback", "--config", cfg}, "", 1, "", ErrorDoc(pilot)},
      {{"recover", "--config", cfg, "x"}, "", 1, "", ErrorDoc("explicit --config required; unknown positional arguments rejected")},
      {{"serve", "--config", cfg}, "", 1, "", ErrorDoc(pilot)},
      {{"verify", "--config", cfg}, "", 1, "", ErrorDoc("--package required")},
      {{"stage", "--config", cfg, "--package", "C:\\ProgramData"}, "", 1, "",
       ErrorDoc("regular signed package of at most 3 GiB required")},
      {{"viewer-config", "--config", cfg}, "", 1, "", ErrorDoc("viewer-config requires enrolled private settings")},
      {{"view", "--viewer-enrollment", "C:\\v.json"}, "", 1, "", ErrorDoc("view requires only --viewer-enrollment and --viewer-state")},
      {{"view", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json"}, "", 1, "",
       ErrorDoc(R"(CreateFile C:\\v.json: The system cannot find the file specified.)")},
      {{"desktop-entry", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json", "--development-pilot"},
       "", 1, "", ErrorDoc("desktop autostart cannot enable development mode")},
      {{"service-unit", "--config", cfg}, "", 1, "", ErrorDoc("production enrollment and --private-settings required for service-unit")},
      {{"recover-abnormal-offline", "--config", cfg}, "", 1, "",
       ErrorDoc("offline abnormal recovery requires exact enrolled paths, a request UUID and no unrelated options")},
      {{"install-linux", "--request", "C:\\r.json", "--confirm"}, "", 1, "",
       ErrorDoc("Linux systemd provisioning is not available on this platform")},
      {{"install-linux", "--request", "C:\\r.json"}, "", 1, "",
       ErrorDoc("install-linux requires an absolute --request and explicit --confirm")},
      {{"install-managed-linux", "--request", "C:\\r.json", "--confirm", "--recover"}, "", 1, "",
       ErrorDoc("signed Linux initial installation is unavailable on this platform")},
      {{"bootstrap-software-linux", "--confirm"}, "", 1, "", ErrorDoc("bootstrap-software-linux requires --request and --confirm")},
      {{"software-request", "--request", "C:\\r.json", "--confirm"}, "", 1, "",
       ErrorDoc("Linux software request controller unavailable")},
      {{"software-check-boot"}, "", 1, "", ErrorDoc("native software service role unavailable")},
      {{"software-recover-boot", "x"}, "", 1, "", ErrorDoc("software boot commands do not accept caller paths or arguments")},
      {{"device-request"}, "", 1, "", ErrorDoc("device helper requires the enrolled privileged account")},
      {{"device-request", "x"}, "", 1, "", ErrorDoc("device-request does not accept arguments")},
      {{"original-backup", "--x"}, "", 1, "",
       ErrorDoc("the conversion of an earlier installation is a one-time operator task; run the separate tool "
                "pexo-runtime-convert")},
  };
  // The checks do not abort the loop, so one run reports every row that differs. The joined
  // arguments are attached to each check because the failing line number is the same for all rows.
  for (const Case& k : cases) {
    Child child = RunChild(k.args, k.input);
    std::string line;
    for (const auto& a : k.args) line += a + " ";
    EXPECT_EQ(child.status, k.status) << line;
    EXPECT_EQ(child.out, k.out) << line;
    EXPECT_EQ(child.err, k.err) << line;
  }
}

TEST(BinaryTest, StatusOfAnEnrollmentOnTheEmulatedHost) {
  win::testing::TempHost host;  // exported to the child
  manager::config::Config c = testing::SampleEnrollment("development", 7);
  std::string text = *json::EncodeIndented(c);
  // The file is written through an exclusive handle and closed before the child starts, since the
  // child has to open it for reading.
  auto f = win::CreateFile("C:\\ProgramData\\enrollment.json", win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(win::WriteFile(*f, text.data(), text.size()).ok());
  ASSERT_TRUE(f->Close().ok());

  // The enrollment loads; no daemon listens; the offline status reads the
  // journal, which is absent: inactive.
  Child child = RunChild({"status", "--config", "C:\\ProgramData\\enrollment.json"});
  EXPECT_EQ(child.status, 0) << child.err;
  // rfind with start position 0 can match only at index 0, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(child.out.rfind("{\"implementation\":\"go\",\"journal\":{\"formatVersion\":1,", 0), 0u) << child.out;
  EXPECT_NE(child.out.find("\"phase\":\"inactive\""), std::string::npos) << child.out;
  // The leading brace closes the journal object and the trailing one, with the newline, ends the
  // document. This pins the order and values of the members after the journal without fixing the
  // journal's remaining content.
  EXPECT_NE(child.out.find("},\"managerVersion\":\"0.47.30\",\"productionReady\":false,\"profileId\":\"line-a\","
                           "\"projectId\":\"plant-1\"}\n"),
            std::string::npos)
      << child.out;

  // The same enrollment that status could answer offline is not enough for start, which needs a
  // running daemon and changes nothing by itself.
  child = RunChild({"start", "--config", "C:\\ProgramData\\enrollment.json"});
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err,
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"Manager service not running; "
            "start the enrolled service first\"}}\n");
}

// Runs the executable inside the test's host holding the given identity's
// token ("system", "user:NAME", ...).
Child RunChildAs(const win::testing::TempHost& host, const std::string& identity,
                 const std::vector<std::string>& args, const std::string& input = "") {
  // The words before "--" belong to pexo-winhost and those after it are the command to run. For
  // identity "system" and the single argument "status" the line becomes: pexo-winhost run-as ROOT
  // system -- DIR/bin/pexo-runtime-manager.exe status. The status and streams returned are those
  // of pexo-winhost, and callers read them as the executable's own.
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  std::vector<std::string> all{"run-as", host.root(), identity, "--", Executable()};
  all.insert(all.end(), args.begin(), args.end());
  return manager::testing::RunExecutable(std::string(dir != nullptr ? dir : ".") + "/bin/pexo-winhost", all, input);
}

// The certificate digest of a remote Web report.
std::string Digest(const std::string& report) {
  // Both failure returns are eleven-character placeholders, so the caller's check for 64
  // characters fails on them and the message tells which case occurred.
  auto v = json::Parse(report);
  if (!v.ok() || !v->is_object()) return "<no report>";
  for (const auto& m : v->members()) {
    if (m.name == "certificateSha256") return m.value.text();
  }
  return "<no digest>";
}

TEST(BinaryTest, RemoteWebEnrollMakesOneIdentity) {
  win::testing::TempHost host;
  const std::string setup =
      "{\"formatVersion\":1,\"address\":\"127.0.0.1:8443\",\"origins\":[\"https://127.0.0.1:8443\"]}";
  // Both runs use the same data root. The second must find the identity made by the first and
  // print the identical report; a newly made certificate would change the digest and with it the
  // output.
  Child first = RunChild({"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"}, setup);
  ASSERT_EQ(first.status, 0) << first.err;
  Child second = RunChild({"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"}, setup);
  ASSERT_EQ(second.status, 0) << second.err;
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal characters.
  EXPECT_EQ(Digest(first.out).size(), 64u) << first.out;
  EXPECT_EQ(second.out, first.out);

  // Refused setups leave nothing on disk.
  for (const std::string bad : {
           "{\"formatVersion\":1,\"address\":\"127.0.0.1:8443\",\"origins\":[\"https://127.0.0.1:8443/app\"]}",
           "{\"formatVersion\":1,\"address\":\"127.0.0.1:1000\",\"origins\":[\"https://127.0.0.1:1000\"]}"}) {
    // The first setup has a path after the origin's port, the second uses port 1000. Both name a
    // data root that no successful run has used, so the directory's absence afterwards shows that
    // the refusal came before anything was created.
    Child refused = RunChild({"remote-web-enroll", "--data-root", "C:\\ProgramData\\other"}, bad);
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_NE(refused.err.find("strict remote Web enrollment required"), std::string::npos) << refused.err;
    EXPECT_FALSE(win::Lstat("C:\\ProgramData\\other").ok()) << bad;
  }
}

TEST(BinaryTest, ViewerConfigAsSystemOnAProductionEnrollment) {
  win::testing::TempHost host;
  const std::string dir = "C:\\Program Files\\Pexo Technology\\config";
  ASSERT_TRUE(win::MkdirAll(dir).ok());
  manager::config::Config c = testing::SampleEnrollment("production", 7);
  c.nativeProtocols = {31};
  ASSERT_TRUE(win::AtomicWrite(dir + "\\enrollment.json", json::EncodeFile(c).value(), 0644).ok());
  // The operator account's SID is looked up on the host, as it differs from the fixed SID that the
  // mismatch run at the end passes in.
  const std::string renderer = win::LookupAccountName(host.operator_name()).value().sid.ToString();
  {
    ASSERT_TRUE(manager::testing::CreateBackendService().ok());
    // The settings file is created under the SYSTEM token. The descriptor makes SYSTEM owner and
    // group, and its protected list (P) takes no inherited entries and grants full access to
    // SYSTEM alone. The enclosing block matters: at its end the handle closes first and the
    // impersonation ends after it, both before the child runs.
    win::ScopedImpersonation system(win::LocalSystemToken());
    auto sd = win::SddlToSecurityDescriptor("O:SYG:SYD:P(A;;FA;;;SY)");
    ASSERT_TRUE(sd.ok());
    // Holds a pointer to sd, so the descriptor has to stay alive until the file has been created.
    win::SecurityAttributes sa{&*sd};
    auto f = win::CreateFile(dir + "\\private.json", win::kGenericWrite, 0, &sa, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    const std::string settings = "{\"port\":18090,\"environment\":{},\"backupPassphrase\":\"correct horse battery "
                                 "staple\",\"windowsRendererSid\":\"" + renderer + "\"}";
    ASSERT_TRUE(win::WriteFile(*f, settings.data(), settings.size()).ok());
  }
  const std::vector<std::string> args = {"viewer-config", "--config", dir + "\\enrollment.json",
                                         "--private-settings", dir + "\\private.json"};
  // The child runs as SYSTEM, the one identity that the access list of private.json admits.
  Child child = RunChildAs(host, "system", args);
  ASSERT_EQ(child.status, 0) << child.err;
  // Computed from the service name rather than taken from the child's output, so the comparison
  // below is an independent check of the backend SID.
  const std::string backend = win::ServiceSid("PexoRozorizBackend").value().ToString();
  EXPECT_EQ(child.out.rfind("{\"formatVersion\":2,\"mode\":\"production\",", 0), 0u) << child.out;
  EXPECT_NE(child.out.find("\"webUrl\":\"http://127.0.0.1:18090\""), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("\"windows\":{\"backendSid\":\"" + backend + "\",\"rendererSid\":\"" + renderer + "\"}}\n"),
            std::string::npos)
      << child.out;

  std::vector<std::string> other = args;
  // Everything else is as in the accepted run, so the refusal can only come from this SID. A
  // renderer SID on the command line does not override the one in the private settings; a
  // different one is an error.
  other.insert(other.end(), {"--viewer-renderer-sid", "S-1-5-21-1-2-3-1001"});
  child = RunChildAs(host, "system", other);
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.err.find("viewer SID differs from protected desktop enrollment"), std::string::npos) << child.err;
}

// A lossy power cut right after each durable step of remote-web-enroll: the
// rerun makes the identity afresh, or prints exactly the report the cut run
// had already printed.
TEST(BinaryTest, RemoteWebEnrollConvergesAfterAPowerCutAtEachDurableStep) {
  const std::string setup =
      "{\"formatVersion\":1,\"address\":\"127.0.0.1:8443\",\"origins\":[\"https://127.0.0.1:8443\"]}";
  const std::vector<std::string> args = {"remote-web-enroll", "--data-root", "C:\\ProgramData\\web"};
  // The loop has no end condition because the number of durable steps is not known here. If the
  // command makes N of them, rounds 1 to N stop the child after that step, and round N + 1 lets it
  // finish and leaves the loop. That last round also cuts the power, so a completed enrollment is
  // checked too.
  for (uint32_t step = 1;; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    // A new host for each round, so that no identity from an earlier cut is found.
    win::testing::TempHost host;
    const std::string in = host.root() + "/setup.json", out = host.root() + "/report.json";
    std::ofstream(in) << setup;
    // The write cache and the stopping point are set before the fork, so they are in force when
    // the child makes its first write.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    ASSERT_TRUE(win::testing::StopAtDurableStep(step).ok());
    // execv takes pointers to writable characters, hence the copies. argv points into exe and
    // argv_text, so neither may be changed or destroyed before the exec. Building the array before
    // the fork also leaves the child with nothing but plain system calls.
    std::string exe = Executable();
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv{exe.data()};
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // Status 127 marks a child that never became the executable. It counts as exited, and the
      // check for status 0 below then fails the test instead of taking it for a finished run.
      // _exit keeps the forked copy from running the test program's exit handlers.
      const int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0) _exit(127);
      dup2(i, 0);
      dup2(o, 1);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    // WUNTRACED makes the wait return for a stopped child as well. Without it the test would hang
    // in every round where the child halts at its durable step.
    ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    const bool finished = WIFEXITED(st);
    if (!finished) {
      ASSERT_TRUE(WIFSTOPPED(st));
      // SIGKILL also ends a stopped process, so the child runs no further code. The second wait
      // reaps it, so it is gone before the power is cut.
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
    } else {
      ASSERT_EQ(WEXITSTATUS(st), 0);
    }
    // The order matters. The stopping point is cleared so that the rerun is not halted, the power
    // is cut while the write cache is still on so that unflushed writes can be lost, and only then
    // is the cache switched off for the rerun.
    ASSERT_TRUE(win::testing::StopAtDurableStep(0).ok());
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    std::ifstream printed_file(out);
    const std::string printed((std::istreambuf_iterator<char>(printed_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(finished, !printed.empty()) << "a report is printed only after the last durable step";

    Child rerun = RunChild(args, setup);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    // A printed report may already be in use, so the rerun has to repeat it exactly. If nothing
    // was printed, the rerun may make a different identity and only its success is required.
    if (!printed.empty()) {
      EXPECT_EQ(rerun.out, printed);
    }
    if (finished) break;
    // Keeps the loop finite: rounds 1 to 39 may stop midway, and round 40 at the latest has to
    // finish.
    ASSERT_LT(step, 40u);
  }
}

}  // namespace
}  // namespace pexo::cli
