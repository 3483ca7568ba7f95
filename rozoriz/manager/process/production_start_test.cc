// The production start end to end on an emulated host: the supervisor runs as
// LocalSystem, the backend service is installed as its policy expects, and
// the real executable's backend-host role starts the stand-in backend of a
// signed, extracted release under the service's virtual account.
#include "rozoriz/manager/process/production_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/archive/io.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/socket.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/install/initial_owner.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/process/backend_host.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/error_chain.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One path serves as the copy target in SetUp, as the service's command line and as the answer of
// the host's managerImage hook. Keep these on this constant: a service that names another binary
// is refused with kScmPolicyDiffers, as the "other binary" case shows.
constexpr std::string_view kManagerImage = "C:\\Program Files\\Pexo\\pexo-runtime-manager.exe";

// The environment variable wins over the directory compiled in as a macro of the same name. With
// the directory "/b" and the name "x" the result is "/b/bin/x".
std::string BuildBin(std::string_view name) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/" + std::string(name);
}

// A status without an operation error gives an empty string, so comparing it with an expected code
// fails the check and needs no null test in the caller.
std::string CodeOf(const Status& st) {
  const OperationErrorNode* op = FindOperationError(st);
  return op != nullptr ? op->code() : std::string();
}

// A stop counts as proven only when the four pieces of evidence hold together; a stopped backend
// alone is not enough.
bool AllTrue(const services::StopEvidence& e) {
  return e.commandsReleased && e.sessionsClosed && e.externalOwnersExited && e.backendStopped;
}

// Built on first use and kept for the rest of the program, so the returned reference stays valid
// for every caller.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The SDDL strings passed here carry D:P, a protected access list, so a directory takes no entries
// from its parent and has exactly the access written. OICI passes that access on to files and
// directories created inside. The assertions leave only this helper, not the calling test.
void MakeDir(const std::string& path, const std::string& sddl) {
  auto sd = win::SddlToSecurityDescriptor(sddl);
  ASSERT_TRUE(sd.ok()) << sddl;
  win::SecurityAttributes sa{&*sd};
  Status st = win::CreateDirectory(path, &sa);
  ASSERT_TRUE(st.ok()) << path << ": " << st.text();
}

// Each test gets a fresh emulated host with an installed Manager, an enrolled configuration and
// one extracted release. Tests build the supervisor themselves with Make(), because some must
// change host_override_ or plant files first.
class ProductionStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PEXO_SCM_MONITOR", BuildBin("pexo-scm-monitor").c_str(), 1);
    // The emulated host looks up a process's identity in its token table, so this test process
    // must be entered as LocalSystem. Tests that restart the host enter it again.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;

    // The Manager's image where the installation puts it.
    MakeDir("C:\\Program Files\\Pexo", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    // The file is copied with the ordinary file system calls, which need the real path behind the
    // emulated one. Its directory has to exist already.
    const std::string image = host_.HostPath(kManagerImage);
    fs::copy_file(BuildBin("pexo-runtime-manager.exe"), image);
    chmod(image.c_str(), 0755);

    CreateBackendService();
    // The account's SID is needed before the directories below, whose access lists name it, and
    // the tests later compare it with the token of the running child.
    auto sid = config::backendServiceSID();
    ASSERT_TRUE(sid.ok()) << sid.status().text();
    backend_ = *sid;

    // The installation's directories: the company directory and state for
    // SYSTEM and administrators, releases readable by everyone, the Rozoriz
    // data root private to the backend account.
    config_ = testing::SampleEnrollment("production");
    config_.projectId = "demo-project";
    config_.profileId = "panel-1";
    config_.backendProtocols = {"3.11"};
    // Only the public half goes into the configuration. The private half is needed once more, to
    // sign the package in BuildRelease, and is gone when SetUp returns.
    auto key = pkgbuild::SigningKey::Generate();
    ASSERT_TRUE(key.ok());
    config_.trustedKeys = {{"company-key-1", key->PublicPem()}};
    MakeDir("C:\\ProgramData\\Pexo", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    ASSERT_TRUE(backendLaunchTraversal("C:\\ProgramData\\Pexo", backend_).ok());
    MakeDir(config_.releaseRoot, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    MakeDir("C:\\ProgramData\\Pexo\\rozoriz", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    // The parent lets ordinary users read, but the protected list here cuts that off: only SYSTEM
    // and the backend's own account have entries, and administrators have none.
    MakeDir(config_.rozorizDataRoot, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + backend_.ToString() + ")");
    MakeDir(winpath::Join(config_.rozorizDataRoot, "data"),
            "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + backend_.ToString() + ")");
    Status layout = config::PrepareLayout(config_);
    ASSERT_TRUE(layout.ok()) << layout.text();
    // The installation records the initial owner of the fresh device.
    Status owner = install::provisionInitialOwner(config_);
    ASSERT_TRUE(owner.ok()) << testing::ErrorChain(owner);
    // Comes last because it needs the trusted key, the project and profile ids, the release root
    // and the cache directory from the steps above.
    release_ = BuildRelease(*key);

    // Make() and Gates() copy this host, so a test that changes it, for example its receipt
    // timeout, must do so before it calls Make().
    host_override_.managerImage = []() -> Result<std::string> { return std::string(kManagerImage); };
  }

  // Also has to clean up after a test that failed halfway. The supervisor goes first, then the
  // service is told to stop, then backends that are still running are ended.
  void TearDown() override {
    services_.reset();
    // Opened by name instead of using service_, because a test may have deleted and closed that
    // handle.
    auto s = win::OpenService(scm_, kBackendService, win::SERVICE_ALL_ACCESS);
    if (s.ok()) {
      auto st = win::QueryServiceStatusEx(*s);
      if (st.ok() && st->dwCurrentState != win::SERVICE_STOPPED) (void)win::ControlService(*s, win::SERVICE_CONTROL_STOP);
      (void)s->Close();
    }
    // A child the host keeps waiting for is ended here, by its id.
    for (uint32_t pid : Backends()) {
      auto h = win::OpenProcess(win::kProcessTerminate, pid);
      if (h.ok()) (void)win::TerminateProcess(*h, 1);
    }
  }

  // Installs the service in the form the policy accepts. The table in
  // ServicesThatDifferFromThePolicyAreRefusedBeforeAnyLaunch departs from this form in one point
  // per case, so a change here must keep that table meaningful.
  void CreateBackendService() {
    win::CreateServiceArgs args;
    args.service_name = std::string(kBackendService);
    // The image path contains a space and therefore needs quotes. The command line ends after the
    // role word; the launch file is handed over as an argument of each single start.
    args.binary_path_name = "\"" + std::string(kManagerImage) + "\" backend-host";
    args.service_start_name = "NT SERVICE\\PexoRozorizBackend";
    auto s = win::CreateService(scm_, args);
    ASSERT_TRUE(s.ok()) << s.status().text();
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    service_ = *s;
  }

  // Takes the same way as a real delivery: sign and pack, verify against the trusted keys and ids,
  // then extract under the release root. A failure is recorded as a test failure and an empty
  // release is returned, so SetUp runs on to its end.
  format::Release BuildRelease(const pkgbuild::SigningKey& key) {
    const fs::path payload = fs::path(host_.root()) / "payload";
    fs::create_directories(payload / "bin");
    fs::create_directories(payload / "web");
    std::ofstream(payload / "web" / "index.html") << "<html>panel</html>\n";
    // Plain text under a program's name fills this place in the payload; the backend executable is
    // the real built one, since the service host has to run it.
    std::ofstream(payload / "bin" / "pexo-webview.exe") << "webview";
    pkgbuild::PackageSpec spec;
    spec.manifest = pkgbuild::SampleManifest(4);
    auto artifact = pkgbuild::ManagedPayload(spec.manifest, payload.string(), BuildBin("pexo-rozoriz.exe"));
    EXPECT_TRUE(artifact.ok()) << artifact.status().text();
    spec.artifacts = {*artifact};
    // The package exists only in memory: the writer collects it in a string, and the reader below
    // verifies it from there.
    archive::StringWriter out;
    EXPECT_TRUE(pkgbuild::WritePackage(out, key, spec).ok());
    archive::MemoryReader reader(out.out);
    auto verified = release::VerifyPackage(Bg(), reader, config::StateCacheDir(config_), config_.trustedKeys,
                                           config_.projectId, config_.profileId);
    EXPECT_TRUE(verified.ok()) << verified.status().text();
    auto release = release::ExtractManagedRelease(Bg(), *verified, config_.releaseRoot, config_.trustedKeys,
                                                  config_.projectId, config_.profileId);
    EXPECT_TRUE(release.ok()) << release.status().text();
    return release.ok() ? *release : format::Release{};
  }

  // The default gates with the production start through this test's host.
  class HostGates final : public DefaultStartGates {
   public:
    // The host is kept by value. Changing host_override_ after the gates were made does not reach
    // them.
    explicit HostGates(ProductionStartHost host) : DefaultStartGates(release::ReleaseRootVerifier()), host_(host) {}
    // The start and the exit check below receive the same host_, so the proof of an exit is judged
    // with the same image path and timeouts as the start that it belongs to.
    Status productionStart(const Context& ctx, ProcessServices& s, ProcessRecord record,
                           const std::map<std::string, std::string>& env, const format::Release& release,
                           bool initialOwnerStart) const override {
      return startPlatformBackend(ctx, s, std::move(record), env, release, initialOwnerStart, host_);
    }
    Status verifyPlatformExit(const Context& ctx, const config::Config& config,
                              const ProcessRecord& record) const override {
      return verifyPlatformBackendExit(ctx, config, record, host_);
    }

   private:
    ProductionStartHost host_;
  };

  // Copies host_override_ as it is at this moment into new gates.
  std::shared_ptr<const StartGates> Gates() { return std::make_shared<HostGates>(host_override_); }

  // Builds a new supervisor over the same configuration, which is how the tests play a Manager
  // restart: what it knows about earlier runs comes from the files on the host. It returns null
  // after recording a failure, so callers check the pointer before using it.
  std::unique_ptr<ProcessServices> Make() {
    services::ProcessOptions options;
    options.port = FreePort();
    ProcessAccountChecks checks = DefaultProcessAccountChecks();
    // The lambda below takes its own copy of the host, so the check needs nothing from the fixture
    // when it runs later.
    const ProductionStartHost host = host_override_;
    // Opening the service is the whole check: the open fails when the service does not match the
    // enrollment, and the handle is not needed afterwards.
    checks.enrolledBackendService = [host](const config::Config& config) -> Status {
      PEXO_ASSIGN_OR_RETURN(win::Service s, openEnrolledWindowsBackendService(config, host));
      return s.Close();
    };
    auto s = NewProcessServices(config_, options, Gates(), checks);
    EXPECT_TRUE(s.ok()) << testing::ErrorChain(s.status());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  static int FreePort() {
    auto p = win::FreeLoopbackPort();
    // The fixed port is only a fallback for when the platform names no free one.
    return p.ok() ? *p : 41234;
  }

  // Polls up to 1500 times with 20 ms between, about 30 seconds. A failed query ends the wait
  // early. In both cases the failure is recorded and the last known status returned, so the test
  // goes on to its own checks of the exit codes.
  win::SERVICE_STATUS_PROCESS WaitStopped(const win::Service& s) {
    win::SERVICE_STATUS_PROCESS last;
    for (int i = 0; i < 1500; ++i) {
      auto st = win::QueryServiceStatusEx(s);
      if (!st.ok()) break;
      last = *st;
      if (last.dwCurrentState == win::SERVICE_STOPPED) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "service did not stop: state " << last.dwCurrentState;
    return last;
  }

  // Reads the file anew on each call, so tests see what is on disk and not what a supervisor holds
  // in memory. A missing file and one that cannot be decoded both give nullopt.
  std::optional<ProcessRecord> Record() {
    auto bytes = config::readBoundedFile(ProcessRecordPath(config_), kOwnerRecordLimit);
    if (!bytes.ok()) return std::nullopt;
    auto r = decodeProcessRecord(*bytes);
    return r.ok() ? std::optional<ProcessRecord>(*r) : std::nullopt;
  }

  // Process ids of stand-in backends running on the host.
  std::vector<uint32_t> Backends() {
    std::vector<uint32_t> out;
    auto entries = win::CreateProcessSnapshot();
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      // Matches by image name without regard to ASCII case, over the whole emulated host, so a
      // child that no record mentions is found too.
      if (AsciiLower(e.exe_file) == "pexo-rozoriz.exe") out.push_back(e.pid);
    }
    return out;
  }

  // A directory that cannot be read counts as holding no launch files, which lets tests ask before
  // any launch was written.
  std::vector<std::string> LaunchFiles() {
    std::vector<std::string> names;
    auto entries = win::ReadDirectory(BackendLaunchDir(config_));
    if (!entries.ok()) return names;
    for (const auto& e : *entries) {
      // A Win32 directory listing also contains these two entries, which would spoil the exact
      // comparisons in the tests.
      if (e.name != "." && e.name != "..") names.push_back(e.name);
    }
    return names;
  }

  // If the log has no host path, the error text is returned in its place and so shows up in the
  // failure message.
  std::string OutputLog() {
    auto log = win::emulated::HostPathOf(winpath::Join({config_.rozorizDataRoot, "logs", "backend-output.log"}), true);
    return log.ok() ? win::testing::ReadBack(*log) : log.status().text();
  }

  // Declared first and therefore destroyed last: the handles and the supervisor below must be gone
  // before the host they live on.
  win::testing::TempHost host_;
  win::ServiceManager scm_;
  win::Service service_;
  win::Sid backend_;
  config::Config config_;
  format::Release release_;
  ProductionStartHost host_override_ = DefaultProductionStartHost();
  std::unique_ptr<ProcessServices> services_;
};

TEST_F(ProductionStartTest, StartsThroughTheServiceAdoptsTheChildAndStopsItThroughTheHost) {
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  Status started = services_->StartFenced(Bg(), release_);
  ASSERT_TRUE(started.ok()) << testing::ErrorChain(started);

  auto record = Record();
  ASSERT_TRUE(record.has_value());
  // The mark is cleared once the child is confirmed. The test with the late receipt shows the
  // other outcome, where it stays set.
  EXPECT_FALSE(record->startPending);
  EXPECT_GT(record->serviceHostPid, 0);
  EXPECT_TRUE(IsUuid(record->serviceRequestId));
  auto status = win::QueryServiceStatusEx(service_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->dwCurrentState, win::SERVICE_RUNNING);
  // The record holds two process ids: the service's own process, compared here, and the backend
  // child below it, whose token is checked next.
  EXPECT_EQ(static_cast<int64_t>(status->dwProcessId), record->serviceHostPid);
  // The child runs under the backend account, not as the Manager.
  auto token = win::GetProcessToken(static_cast<uint32_t>(record->processId));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->user, backend_);
  // The file is named after the request id and remains after a successful start; the replay
  // further down depends on that.
  EXPECT_EQ(LaunchFiles(), std::vector<std::string>{record->serviceRequestId + ".json"});

  Status ready = services_->Ready(Bg(), release_);
  ASSERT_TRUE(ready.ok()) << testing::ErrorChain(ready);
  auto state = services_->Inspect(Bg(), release_);
  ASSERT_TRUE(state.ok()) << testing::ErrorChain(state.status());
  EXPECT_FALSE(state->stopped);
  EXPECT_EQ(state->processId, record->processId);

  // A second start while the service runs is refused before any launch file.
  Status again = startPlatformBackend(Bg(), *services_, *record, {}, release_, false, host_override_);
  EXPECT_EQ(again.text(), kScmExistingOwner);
  EXPECT_EQ(LaunchFiles().size(), 1u);

  auto stopped = services_->FenceAndStop(Bg(), &release_);
  ASSERT_TRUE(stopped.ok()) << testing::ErrorChain(stopped.status());
  EXPECT_TRUE(AllTrue(*stopped));
  // The stop is proven before the service itself may have finished, so its end is awaited
  // separately. Both exit codes being zero marks an orderly end, unlike the crash test below.
  auto end = WaitStopped(service_);
  EXPECT_EQ(end.dwWin32ExitCode, 0u);
  EXPECT_EQ(end.dwServiceSpecificExitCode, 0u);
  // The proof is written to the record, which is why the new supervisor at the end of this test
  // can still report a stop.
  EXPECT_TRUE(Record()->exitVerified);
  EXPECT_TRUE(Backends().empty());

  // The same launch file again: the host refuses it without a child.
  const std::string launch = winpath::Join(BackendLaunchDir(config_), record->serviceRequestId + ".json");
  // Starts the service directly, past the supervisor, so that only the host's own check can refuse
  // the used request.
  ASSERT_TRUE(win::StartService(service_, {"--launch-file", launch}).ok());
  auto refused = WaitStopped(service_);
  EXPECT_NE(refused.dwWin32ExitCode, 0u);
  EXPECT_TRUE(Backends().empty());

  // After a Manager restart the proven stop stays proven.
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  auto inspected = services_->Inspect(Bg(), release_);
  ASSERT_TRUE(inspected.ok()) << testing::ErrorChain(inspected.status());
  EXPECT_TRUE(inspected->stopped);
}

TEST_F(ProductionStartTest, TheFirstStartClaimsTheInitialOwnerWhoseLossLaterNeedsRecovery) {
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  // Nothing started yet: the receipt stands for the stop evidence.
  auto fresh = services_->FenceAndStop(Bg(), nullptr);
  ASSERT_TRUE(fresh.ok()) << testing::ErrorChain(fresh.status());
  EXPECT_TRUE(AllTrue(*fresh));
  // No release has run yet, so the evidence names none.
  EXPECT_EQ(fresh->releaseName, "");

  Status started = services_->StartFenced(Bg(), release_);
  ASSERT_TRUE(started.ok()) << testing::ErrorChain(started);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  auto receipt = readInitialOwner(config_);
  ASSERT_TRUE(receipt.ok() && receipt->has_value()) << testing::ErrorChain(receipt.status());
  ASSERT_TRUE((*receipt)->claim.has_value());
  // The claim binds the receipt to one operation, one release name and one manifest hash. From
  // then on it no longer stands for a device on which nothing was started.
  EXPECT_EQ((*receipt)->claim->operationId, record->startupOperationId);
  EXPECT_EQ((*receipt)->claim->releaseName, release_.name);
  EXPECT_EQ((*receipt)->claim->manifestSha256, release_.manifestSha256);
  Status ready = services_->Ready(Bg(), release_);
  ASSERT_TRUE(ready.ok()) << testing::ErrorChain(ready);
  auto stopped = services_->FenceAndStop(Bg(), &release_);
  ASSERT_TRUE(stopped.ok()) << testing::ErrorChain(stopped.status());
  WaitStopped(service_);

  // The owner record lost: neither a start nor a stop takes the used
  // receipt for proof.
  services_.reset();
  // Only the owner record goes; the claimed receipt stays. That pair means a backend was once
  // started and its fate is unknown, so both calls below must refuse.
  ASSERT_TRUE(win::DeleteFile(ProcessRecordPath(config_)).ok());
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  EXPECT_EQ(services_->StartFenced(Bg(), release_).text(), kInitialOwnerUsed);
  EXPECT_EQ(services_->FenceAndStop(Bg(), nullptr).status().text(), kInitialOwnerUsed);
  // The one file comes from the first start, so the refused start wrote none.
  EXPECT_EQ(LaunchFiles().size(), 1u);
  EXPECT_TRUE(Backends().empty());
}

TEST_F(ProductionStartTest, LateReceiptLeavesTheStartUnconfirmedAndTheChildNotStopped) {
  // Far shorter than the host needs to start and answer, so the supervisor gives up waiting while
  // the launch goes on.
  host_override_.receiptTimeout = 1ms;
  // The child listens late, so the stop below reaches a backend still starting.
  const std::string data = winpath::Join(config_.rozorizDataRoot, "data");
  ASSERT_TRUE(
      config::atomicWriteDurable(winpath::Join(data, "standin-faults.json"), R"({"startDelayMs":3000})", 0600).ok());
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  Status started = services_->StartFenced(Bg(), release_);
  EXPECT_EQ(CodeOf(started), kScmStartUnconfirmedCode) << testing::ErrorChain(started);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  // The pending mark is written before the outcome is known and kept when it stays unknown.
  // Without it a later Manager would have no sign that a child may still appear.
  EXPECT_TRUE(record->startPending);

  // The late child comes up anyway: nothing reports it stopped.
  for (int i = 0; i < 500 && Backends().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(Backends().empty());
  auto state = services_->Inspect(Bg(), release_);
  // The answer has to be an error, since a child exists that was never adopted: neither running
  // nor stopped could be proven.
  EXPECT_FALSE(state.ok());
  EXPECT_EQ(CodeOf(state.status()), kExitUnconfirmed);
  auto stop = services_->FenceAndStop(Bg(), &release_);
  EXPECT_FALSE(stop.ok());
  EXPECT_EQ(Record()->startPending, true);

  // Stopping the service drains the child; then the mark can be resolved.
  for (int i = 0; i < 1500; ++i) {
    auto st = win::QueryServiceStatusEx(service_);
    if (st.ok() && st->dwCurrentState == win::SERVICE_RUNNING) break;
    std::this_thread::sleep_for(20ms);
  }
  auto control = win::ControlService(service_, win::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(control.ok()) << control.status().text();
  WaitStopped(service_);
  // This text in the log would mean that the host ended without having seen its child go.
  EXPECT_EQ(OutputLog().find(kHostDrainUnconfirmed), std::string::npos) << OutputLog();
  for (int i = 0; i < 1500 && !Backends().empty(); ++i) std::this_thread::sleep_for(20ms);
  // The same call that failed above succeeds now, because the service is idle and no backend
  // process is left.
  auto proven = services_->FenceAndStop(Bg(), &release_);
  ASSERT_TRUE(proven.ok()) << testing::ErrorChain(proven.status());
  EXPECT_TRUE(AllTrue(*proven));
}

TEST_F(ProductionStartTest, ServicesThatDifferFromThePolicyAreRefusedBeforeAnyLaunch) {
  struct Case {
    const char* name;
    // Changes the freshly created service in one point. An assertion inside leaves only the
    // lambda, so the case still runs on to its checks.
    std::function<void(const win::Service&)> change;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"account",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs a;
         a.service_start_name = "LocalSystem";
         ASSERT_TRUE(win::ChangeServiceConfig(s, a).ok());
       },
       kScmPolicyDiffers},
      {"SID type",
       [](const win::Service& s) {
         ASSERT_TRUE(win::ChangeServiceConfig2(s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_RESTRICTED}).ok());
       },
       kScmPolicyDiffers},
      {"automatic start",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs a;
         a.start_type = win::SERVICE_AUTO_START;
         ASSERT_TRUE(win::ChangeServiceConfig(s, a).ok());
       },
       kScmPolicyDiffers},
      {"fixed third word",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs a;
         // Even the option that a real start uses is refused when it is part of the installed
         // command line, because the launch file may come only with the single start.
         a.binary_path_name = "\"" + std::string(kManagerImage) + "\" backend-host --launch-file";
         ASSERT_TRUE(win::ChangeServiceConfig(s, a).ok());
       },
       kScmPolicyDiffers},
      {"other binary",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs a;
         a.binary_path_name = "\"C:\\Program Files\\Pexo\\other.exe\" backend-host";
         ASSERT_TRUE(win::ChangeServiceConfig(s, a).ok());
       },
       kScmPolicyDiffers},
      {"restart action",
       [](const win::Service& s) {
         // Has its own error text. With this action the service manager would restart a failed
         // host by itself, without a launch from the supervisor.
         win::SERVICE_FAILURE_ACTIONS fa;
         fa.dwResetPeriod = 60;
         fa.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_RESTART, 1000}};
         ASSERT_TRUE(win::ChangeServiceConfig2(s, fa).ok());
       },
       kScmFailureActions},
  };
  // Made once, while the installed service still matches the policy. The changes come later, so it
  // is StartFenced that has to notice them.
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  for (const Case& c : cases) {
    // Windows removes a deleted service only when its last handle is closed. The handle must
    // therefore be closed before a service of the same name is created again.
    ASSERT_TRUE(win::DeleteService(service_).ok());
    (void)service_.Close();
    CreateBackendService();
    c.change(service_);
    Status started = services_->StartFenced(Bg(), release_);
    EXPECT_EQ(started.text(), c.want) << c.name << ": " << testing::ErrorChain(started);
    // The policy is checked before anything is written, so a refused service never gets a file
    // that holds the launch secret.
    EXPECT_TRUE(LaunchFiles().empty()) << c.name;
    auto st = win::QueryServiceStatusEx(service_);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->dwCurrentState, win::SERVICE_STOPPED) << c.name;
  }
}

TEST_F(ProductionStartTest, HostRefusesTamperedLaunchFilesWithoutAChild) {
  // The launch agrees with the extracted release in name, build and manifest hash, so the widened
  // access further down is the only thing left to refuse.
  BackendServiceLaunch launch;
  launch.config = config_;
  launch.requestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  launch.releaseName = release_.name;
  launch.buildId = release_.manifest.buildId;
  launch.manifestSha256 = release_.manifestSha256;
  launch.port = FreePort();
  launch.startupOperationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // 63 letters and a last one make 64 characters.
  launch.managerSecret = std::string(63, 'A') + "Q";
  auto written = writeWindowsBackendLaunch(launch);
  ASSERT_TRUE(written.ok()) << testing::ErrorChain(written.status());
  // SYSTEM keeps full access and the backend may read; the added read entry for ordinary users is
  // the tampering.
  auto sd = win::SddlToSecurityDescriptor("D:P(A;;FA;;;SY)(A;;FR;;;" + backend_.ToString() + ")(A;;FR;;;BU)");
  ASSERT_TRUE(sd.ok());
  win::SecurityDescriptor update;
  // Only the access list goes into the update, and the flags below name only that list and its
  // protection, so the owner stays as written.
  update.SetDacl(sd->dacl);
  ASSERT_TRUE(win::SetNamedSecurityInfo(written->path, win::secinfo::kDacl | win::secinfo::kProtectedDacl, update).ok());

  ASSERT_TRUE(win::StartService(service_, {"--launch-file", written->path}).ok());
  auto end = WaitStopped(service_);
  EXPECT_NE(end.dwWin32ExitCode, 0u);
  EXPECT_TRUE(Backends().empty());
  // No receipt may exist for the request, so the refusal came before the host acknowledged the
  // launch. IsNotFound tells true absence from another error in reading the path.
  EXPECT_TRUE(IsNotFound(win::GetFileAttributes(BackendServiceReceiptPath(config_, launch.requestId)).status()));
}

TEST_F(ProductionStartTest, ACrashedBackendLeavesARedactedRecordThatTheStopReports) {
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  Status started = services_->StartFenced(Bg(), release_);
  ASSERT_TRUE(started.ok()) << testing::ErrorChain(started);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  const std::string secret = record->secret;
  // A very short secret could turn up in the record by chance and make the search below
  // meaningless.
  ASSERT_GE(secret.size(), 8u);

  // The child dies under the host, which ends the service with the failure.
  auto child = win::OpenProcess(win::kProcessTerminate, static_cast<uint32_t>(record->processId));
  ASSERT_TRUE(child.ok());
  // The exit code 9 is chosen to be recognised again: the failure message must contain "exited
  // with code 9".
  ASSERT_TRUE(win::TerminateProcess(*child, 9).ok());
  auto end = WaitStopped(service_);
  EXPECT_NE(end.dwWin32ExitCode, 0u);

  // Reads at most 1 << 20 bytes, which is 1 MiB.
  auto text = config::readBoundedFile(BackendServiceFailurePath(config_), 1 << 20);
  ASSERT_TRUE(text.ok()) << testing::ErrorChain(text.status());
  EXPECT_EQ(text->find(secret), std::string::npos) << *text;
  EXPECT_NE(text->find("\"service\": \"PexoRozorizBackend\""), std::string::npos) << *text;
  const std::optional<std::string> message = ReadBackendServiceFailure(config_);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("exited with code 9"), std::string::npos) << *message;

  // The Manager's inspection does not pass the end as clean and names the
  // host's record.
  const std::string named = "backend service failure record: " + *message;
  auto state = services_->Inspect(Bg(), release_);
  // Repeats for about 5 seconds while the inspection fails without naming the record. A successful
  // inspection ends the loop at once, and the assertion after it then fails the test.
  for (int i = 0; i < 250 && !state.ok() && testing::ErrorChain(state.status()).find(named) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    state = services_->Inspect(Bg(), release_);
  }
  ASSERT_FALSE(state.ok());
  EXPECT_NE(testing::ErrorChain(state.status()).find(named), std::string::npos) << testing::ErrorChain(state.status());
}

TEST_F(ProductionStartTest, AHostFailureBeforeItsChildIsReportedByTheStartWithTheFreshRecord) {
  // An earlier run's record is not this start's.
  ASSERT_TRUE(config::mkdirAllExact(winpath::Join(config_.rozorizDataRoot, "logs"), 0700).ok());
  // Planted before the start with a message that is easy to find. The start must tell this record
  // from the one its own host writes, or it would report the wrong cause.
  ASSERT_TRUE(config::atomicWriteDurable(BackendServiceFailurePath(config_),
                                         R"({"errorType":"x","formatVersion":1,"message":"stale run",)"
                                         R"("service":"PexoRozorizBackend","timestamp":"2026-01-01T00:00:00Z"})",
                                         0600)
                  .ok());
  // The output log cannot be opened: the host fails after reading its launch.
  ASSERT_TRUE(config::mkdirAllExact(winpath::Join({config_.rozorizDataRoot, "logs", "backend-output.log"}), 0700).ok());
  services_ = Make();
  ASSERT_NE(services_, nullptr);
  Status started = services_->StartFenced(Bg(), release_);
  // The code differs from the unconfirmed one in the late receipt test: here the host is known to
  // have failed, so the outcome is not in doubt.
  EXPECT_EQ(CodeOf(started), kScmStartFailedCode) << testing::ErrorChain(started);
  const std::string chain = testing::ErrorChain(started);
  EXPECT_NE(chain.find("backend service failure record: "), std::string::npos) << chain;
  EXPECT_EQ(chain.find("stale run"), std::string::npos) << chain;
  // The path that could not be opened appears in the error, which shows that the fresh record was
  // read.
  EXPECT_NE(chain.find("backend-output.log"), std::string::npos) << chain;
  EXPECT_TRUE(Backends().empty());
}

TEST_F(ProductionStartTest, AfterARebootBootStartsTheSelectedReleaseAgainThroughTheService) {
  // One Manager process: its supervisor, its Manager over the enrollment.
  auto manager = [this]() -> std::pair<std::shared_ptr<ProcessServices>, std::shared_ptr<activation::Manager>> {
    // The supervisor is shared because both the Manager and the test hold it. On failure the
    // lambda returns two null pointers, which callers detect by testing m.
    std::shared_ptr<ProcessServices> services = Make();
    if (!services) return {};
    // Both calls of this lambda name the same file, so the second Manager works on the state the
    // first one left.
    auto state = std::make_shared<testing::FakeState>(winpath::Join(config::StateDataDir(config_), "fake-state.txt"),
                                                      config::StateBackupsDir(config_));
    auto m = runtime::New(services, state, config_);
    EXPECT_TRUE(m.ok()) << testing::ErrorChain(m.status());
    if (!m.ok()) return {};
    const format::Release release = release_;
    // Replaces only the release lookup, which answers for this test's release and gives an error
    // for any other name.
    auto out = std::make_shared<activation::Manager>(testing::WithReleases(
        *m, [release](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          if (name != release.name) return Error("no such release");
          return release;
        }));
    return {services, out};
  };

  auto [services, m] = manager();
  ASSERT_NE(m, nullptr);
  activation::JournalOutcome activated = m->Activate(Bg(), release_.name);
  ASSERT_TRUE(activated.status.ok()) << testing::ErrorChain(activated.status);
  auto before = Record();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->admissionEnabled);

  // The PC restarts: the Manager service's orderly shutdown proves the stop
  // of the Rozoriz first, then every process ends.
  auto shutdown = daemon::Stop(*m, Bg());
  ASSERT_TRUE(shutdown.ok()) << testing::ErrorChain(shutdown.status());
  EXPECT_EQ(shutdown->state, "stopped");
  ASSERT_TRUE(Record()->exitVerified);
  // The Manager and its supervisor are dropped before the restart, so nothing held in memory can
  // carry over; what follows must come from the disk.
  m.reset();
  services.reset();
  ASSERT_TRUE(win::emulated::RebootHost().ok());
  // The test process itself lives on through the emulated restart, but its identity has to be
  // entered again before it may act as LocalSystem.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  EXPECT_TRUE(Backends().empty());

  std::tie(services, m) = manager();
  ASSERT_NE(m, nullptr);
  // Looking comes before booting: the observation must report the proven stop and not start
  // anything by itself.
  auto observed = daemon::Observe(*m, Bg());
  ASSERT_TRUE(observed.ok()) << testing::ErrorChain(observed.status());
  EXPECT_EQ(observed->state, "stopped");
  auto booted = daemon::Boot(*m, Bg());
  ASSERT_TRUE(booted.ok()) << testing::ErrorChain(booted.status());
  EXPECT_EQ(booted->state, "active");
  EXPECT_EQ(booted->releaseName, release_.name);

  auto after = Record();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(booted->processId, after->processId);
  EXPECT_NE(after->processId, before->processId);
  // A request id serves one launch, so the start after the restart needs a new one; the first test
  // shows that a used launch file is refused.
  EXPECT_NE(after->serviceRequestId, before->serviceRequestId);
  EXPECT_TRUE(win::GetFileAttributes(BackendServiceReceiptPath(config_, after->serviceRequestId)).ok());
  // Exactly one backend runs and it is the recorded one, so the boot started no second child.
  EXPECT_EQ(Backends(), std::vector<uint32_t>{static_cast<uint32_t>(after->processId)});
  auto status = win::QueryServiceStatusEx(service_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_EQ(static_cast<int64_t>(status->dwProcessId), after->serviceHostPid);
  auto token = win::GetProcessToken(static_cast<uint32_t>(after->processId));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->user, backend_);

  auto stopped = daemon::Stop(*m, Bg());
  EXPECT_TRUE(stopped.ok()) << testing::ErrorChain(stopped.status());
}

// Needs no fixture, because the refusal comes before a service, a release or a configuration
// matters.
TEST(BackendHost, StartedFromAConsoleRefusesBeforeReadingAnything) {
  win::testing::TempHost host;
  int readies = 0;
  // The launch path does not exist. If the host tried to read it first, the error would be about
  // the file and not kHostNotService.
  Status st = RunWindowsBackendHost(
      Bg(), "C:\\missing\\launch.json", [&readies] { ++readies; }, *release::ProtectedReleaseVerifier());
  EXPECT_EQ(st.text(), kHostNotService);
  EXPECT_EQ(readies, 0);
}

// Each round cuts the start off one durable step later than the round before, cuts the power,
// boots, and checks what a new supervisor makes of the remains. The installation is then made
// fresh for the next round.
TEST_F(ProductionStartTest, PowerLossAfterEachDurableStepNeverLeavesAFalseStopAndConverges) {
  host_override_.receiptTimeout = 10s;
  // With the cache on, a write that was not made durable can be lost in the power cut, so a
  // missing flush shows up as a wrong state after the boot.
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  bool finished = false;
  uint32_t n = 1;
  for (; !finished && n < 40; ++n) {
    // The result is true when the start ran to its end before step n was reached. That round still
    // gets its power cut and is the last one.
    auto run = win::testing::RunUntilDurableStep(n, [this] {
      auto s = Make();
      if (s) (void)s->StartFenced(Bg(), release_);
    });
    ASSERT_TRUE(run.ok()) << run.status().text();
    finished = *run;
    // Power loss, then the machine boots again: nothing of the start runs.
    ASSERT_TRUE(win::emulated::ShutdownHost({.power_loss = true, .lossy = true}).ok());
    ASSERT_TRUE(win::emulated::BootHost().ok());
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    EXPECT_TRUE(Backends().empty()) << n;

    auto s = Make();
    ASSERT_NE(s, nullptr) << n;
    auto state = s->Inspect(Bg(), release_);
    // An error is an acceptable answer after a crash, and so is a stop; a backend reported as
    // running is not, since nothing survived the power loss.
    EXPECT_TRUE(!state.ok() || state->stopped) << n;
    // Taken before any recovery call below, since those calls rewrite the record and would change
    // which branch applies.
    const auto before = Record();
    auto receipt = readInitialOwner(config_);
    ASSERT_TRUE(receipt.ok() && receipt->has_value()) << n << ": " << testing::ErrorChain(receipt.status());
    if (!before && (*receipt)->claim) {
      // The claim is durable, the start's record is not: the used receipt
      // proves nothing any more, and recovery is needed.
      EXPECT_EQ(s->StartFenced(Bg(), release_).text(), kInitialOwnerUsed) << n;
      EXPECT_EQ(s->FenceAndStop(Bg(), nullptr).status().text(), kInitialOwnerUsed) << n;
    } else if (!before || before->startPending || before->exitVerified) {
      // No start recorded, or one whose process was never recorded: the
      // stop is proven by the empty process table and the idle service.
      // Then the backend starts again.
      if (before && before->startPending) {
        // A pending mark has to be resolved by a proven stop before the new start.
        auto stop = s->FenceAndStop(Bg(), &release_);
        ASSERT_TRUE(stop.ok()) << n << ": " << testing::ErrorChain(stop.status());
      }
      Status again = s->StartFenced(Bg(), release_);
      ASSERT_TRUE(again.ok()) << n << ": " << testing::ErrorChain(again);
      Status ready = s->Ready(Bg(), release_);
      ASSERT_TRUE(ready.ok()) << n << ": " << testing::ErrorChain(ready);
      auto stopped = s->FenceAndStop(Bg(), &release_);
      ASSERT_TRUE(stopped.ok()) << n << ": " << testing::ErrorChain(stopped.status());
      // The service must be idle again before the next round starts it.
      WaitStopped(service_);
    } else {
      // An adopted child died with the machine: its exit is never proven.
      EXPECT_FALSE(s->FenceAndStop(Bg(), &release_).ok()) << n;
      EXPECT_FALSE(Record()->exitVerified) << n;
    }
    s.reset();
    // The next round starts from a fresh installation again.
    (void)win::DeleteFile(ProcessRecordPath(config_));
    (void)win::DeleteFile(InitialOwnerPath(config_));
    Status owner = install::provisionInitialOwner(config_);
    ASSERT_TRUE(owner.ok()) << n << ": " << testing::ErrorChain(owner);
  }
  // If 39 rounds were not enough, the loop ends with this still false and the test fails.
  EXPECT_TRUE(finished);
  // The loop raises n once more after the finished round. A start that finishes in round 4 leaves
  // n at 5, so the check asks for at least three interrupted rounds before it.
  EXPECT_GT(n, 4u) << "every durable step of the start was a crash point";
}

}  // namespace
}  // namespace pexo::manager::process
