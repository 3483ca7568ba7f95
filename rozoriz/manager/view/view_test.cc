// The desktop viewer through the real executable, run as the operator's
// desktop account on an emulated host with staged releases: the renderer
// stand-in shows what it was started with, and fault switches make it fail,
// crash or ignore WM_CLOSE.
#include "rozoriz/manager/view/view.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/process.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/install.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/staging.h"
#include "rozoriz/manager/view/close_request.h"
#include "rozoriz/manager/viewer/viewer_close.h"
#include "rozoriz/manager/viewer/viewer_path.h"
#include "tools/renderer/faults.h"

namespace pexo::manager::view {
namespace {

using namespace std::chrono_literals;
using testing::BuildBin;
using testing::HostRun;
using testing::Slurp;
using testing::WaitFor;

constexpr char kPolicy[] = "C:\\ProgramData\\Pexo\\viewer.json";

// One line of the renderer log.
struct RendererEvent {
  std::string event, time, program, commandLine, workingDirectory, error;
  int64_t processId = 0, exitCode = 0;
  std::vector<std::string> environment;

  double seconds() const {
    auto at = managerwire::ParseRfc3339(time);
    return at ? static_cast<double>(at->unixSeconds) + at->nanos / 1e9 : 0;
  }
  static constexpr auto kJsonFields = json::Fields(
      json::Field("event", &RendererEvent::event), json::Field("time", &RendererEvent::time),
      json::Field("processId", &RendererEvent::processId), json::Field("program", &RendererEvent::program),
      json::Field("commandLine", &RendererEvent::commandLine),
      json::Field("workingDirectory", &RendererEvent::workingDirectory),
      json::Field("environment", &RendererEvent::environment), json::Field("exitCode", &RendererEvent::exitCode),
      json::Field("error", &RendererEvent::error));
};

class ViewTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    config_.nativeProtocols = {31, 33};
    Result<activation::Manager> m = runtime::New(services_, state_, config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    manager_ = std::move(*m);
    extraFiles_ = {{"bin/pexo-hmi.exe", Slurp(BuildBin("pexo-hmi.exe"))}};
    ASSERT_GT(extraFiles_[0].second.size(), 0u);

    op_ = win::LookupAccountName(host_.operator_name()).value().sid;
    desktop_ = win::UserToken(op_, false, false);
    state_dir_ = "C:\\Users\\" + host_.operator_name() + "\\AppData\\Local\\Pexo Technology\\Pexo Rozoriz Viewer";
    policy_ = Policy();
    ASSERT_TRUE(config::atomicJSON(kPolicy, policy_, 0644).ok());
  }
  void TearDown() override {
    for (HostRun* r : {&viewer_, &second_}) {
      if (r->pid > 0) {
        kill(r->pid, SIGKILL);
        r->Wait();
      }
    }
    (void)win::testing::PowerLoss(false);
    StagingFixture::TearDown();
  }

  viewer::ViewerEnrollment Policy() const {
    viewer::ViewerEnrollment e;
    e.formatVersion = 2;
    e.mode = config_.mode;
    e.platform = config_.platform;
    e.projectId = config_.projectId;
    e.profileId = config_.profileId;
    e.releaseRoot = config_.releaseRoot;
    e.trustedKeys = config_.trustedKeys;
    e.backendProtocols = config_.backendProtocols;
    e.nativeProtocols = config_.nativeProtocols;
    e.nativeSocketDirectory = config_.rozorizDataRoot + "\\data\\native-ui";
    e.webUrl = "http://127.0.0.1:18090";
    e.windows = viewer::WindowsViewerIdentity{op_.ToString(), op_.ToString()};
    return e;
  }

  // A staged native release of `buildId`.
  format::Release Stage(const std::string& buildId) {
    testing::Upload u = Build([&](format::Manifest& m) {
      m.buildId = buildId;
      pkgbuild::NativeRendererContract(m, 31);
    });
    Drop(u);
    Result<format::Release> r =
        install::StageProjectInbox(manager_, Context::Background(), config_.projectId, config_.profileId, u.payload);
    EXPECT_TRUE(r.ok()) << r.status().text();
    return r.ok() ? *r : format::Release{};
  }
  void Select(const format::Release& r, std::string digest = "") {
    ViewerLaunchPointer p{1, r.name, r.manifest.buildId, digest.empty() ? r.manifestSha256 : digest, ""};
    ASSERT_TRUE(config::atomicJSON(config_.releaseRoot + "\\current.json", p, 0644).ok());
  }

  // The private state directory as the viewer makes it, before the viewer.
  void MakeState() {
    const std::string u = op_.ToString();
    auto sd = win::SddlToSecurityDescriptor("O:" + u + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + u + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    std::string path;
    for (const std::string& element : winpath::SplitElements(state_dir_)) {
      path = path.empty() ? "C:\\" + element : path + "\\" + element;
      (void)win::CreateDirectory(path, path.size() == state_dir_.size() ? &sa : nullptr);
    }
  }
  void SetFaults(const renderer::Faults& f) {
    MakeState();
    ASSERT_TRUE(config::atomicJSON(winpath::Join(state_dir_, renderer::kFaultsFile), f, 0644).ok());
  }

  HostRun View(const std::string& name) {
    return testing::StartOnHost(BuildBin("pexo-runtime-manager.exe"),
                                {"view", "--viewer-enrollment", kPolicy, "--viewer-state", state_dir_,
                                 "--development-pilot"},
                                host_.root() + "/" + name, &desktop_);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool WaitStatus(const HostRun& r, const std::string& status, std::chrono::milliseconds limit = 30s) {
    return WaitFor(
        [&] {
          for (const std::string& l : Lines(r.Err())) {
            if (l == status) return true;
          }
          return false;
        },
        limit);
  }
  std::vector<RendererEvent> Events() const {
    std::vector<RendererEvent> out;
    for (const std::string& line : Lines(Slurp(host_.HostPath(winpath::Join(state_dir_, kRendererLog))))) {
      RendererEvent e;
      if (!json::strictJSON(line, e).ok()) continue;
      out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<RendererEvent> Named(const std::string& event) const {
    std::vector<RendererEvent> out;
    for (RendererEvent& e : Events()) {
      if (e.event == event) out.push_back(std::move(e));
    }
    return out;
  }

  win::Sid op_;
  win::Token desktop_;
  std::string state_dir_;
  viewer::ViewerEnrollment policy_;
  HostRun viewer_, second_;
};

TEST_F(ViewTest, ShowsTheSelectionFollowsItAndClosesOnANewRequest) {
  const format::Release a = Stage("build-a");
  const format::Release b = Stage("build-b");
  Select(a);
  // A request that exists before the start does not close the viewer.
  ASSERT_TRUE(requestViewerClose(NewUuidString().value(), config_).ok());
  viewer_ = View("viewer");
  ASSERT_TRUE(WaitStatus(viewer_, "running: build-a")) << viewer_.Err();
  ASSERT_TRUE(WaitFor([&] { return Named("renderer-window").size() == 1; })) << viewer_.Err();

  // The renderer runs as the desktop user with its exact command line,
  // working directory and environment.
  const RendererEvent first = Named("renderer-started").at(0);
  Result<win::Token> token = win::GetProcessToken(static_cast<uint32_t>(first.processId));
  ASSERT_TRUE(token.ok()) << token.status().text();
  EXPECT_EQ(token->user, op_);
  EXPECT_FALSE(token->elevated);
  const std::string dir = config_.releaseRoot + "\\" + a.name;
  Result<std::vector<std::string>> args = viewer::viewerNativeArguments(state_dir_, policy_);
  EXPECT_EQ(first.workingDirectory, dir);
  EXPECT_NE(first.commandLine.find("--backend-pipe \\\\.\\pipe\\PexoTechnology.PexoRozoriz.Native."),
            std::string::npos)
      << first.commandLine;
  EXPECT_NE(first.commandLine.find(dir + "\\bin\\pexo-hmi.exe"), std::string::npos) << first.commandLine;
  EXPECT_EQ(first.commandLine.substr(first.commandLine.size() - 13), " --supervised") << first.commandLine;
  for (const std::string& var : first.environment) {
    const std::string name = var.substr(0, var.find('='));
    const std::vector<std::string> allowed = {"SystemRoot", "windir", "PATH", "USERPROFILE", "LOCALAPPDATA",
                                              "APPDATA", "TEMP", "TMP", "LANG", "LC_ALL",
                                              "PEXO_WINHOST_ROOT"};  // the emulated host's own
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << var;
  }

  // Another selection: the first renderer closes through WM_CLOSE, the next
  // one starts at once.
  Select(b);
  ASSERT_TRUE(WaitStatus(viewer_, "running: build-b")) << viewer_.Err();
  const std::vector<RendererEvent> closed = Named("renderer-closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].processId, first.processId);
  ASSERT_TRUE(WaitFor([&] { return Named("renderer-window").size() == 2; }));

  // A new request closes the viewer, and its renderer with it.
  ASSERT_TRUE(requestViewerClose(NewUuidString().value(), config_).ok());
  EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  EXPECT_EQ(Lines(viewer_.Err()).back(), "closed");
  EXPECT_EQ(Named("renderer-closed").size(), 2u);
}

TEST_F(ViewTest, WaitsForAVerifiedSelectionAndHoldsItsStateAlone) {
  const format::Release a = Stage("build-a");
  Select(a, std::string(64, '0'));
  viewer_ = View("viewer");
  ASSERT_TRUE(WaitStatus(viewer_, std::string("waiting: ") + kChecksumMismatch)) << viewer_.Err();

  // A second viewer on the same state directory stops at once.
  second_ = View("second");
  EXPECT_EQ(second_.Wait(), 1);
  EXPECT_NE(second_.Err().find(kAlreadyRunning), std::string::npos) << second_.Err();

  // The selection made right: the renderer starts; no renderer ran before.
  EXPECT_TRUE(Named("renderer-started").empty());
  Select(a);
  ASSERT_TRUE(WaitStatus(viewer_, "running: build-a")) << viewer_.Err();

  // Any change of the policy ends the viewer.
  viewer::ViewerEnrollment changed = policy_;
  changed.webUrl = "http://127.0.0.1:18091";
  ASSERT_TRUE(config::atomicJSON(kPolicy, changed, 0644).ok());
  EXPECT_EQ(viewer_.Wait(), 1);
  EXPECT_NE(viewer_.Err().find(kPolicyChanged), std::string::npos) << viewer_.Err();
  EXPECT_EQ(Named("renderer-closed").size(), 1u);
}

TEST_F(ViewTest, RestartsAFailingRendererWithAGrowingDelay) {
  Select(Stage("build-a"));
  struct Case {
    const char* name;
    renderer::Faults faults;
    size_t starts;
    std::vector<double> least;  // gaps between starts, seconds
  };
  // A renderer's end is seen at the pass after it; the next start then waits
  // the delay already doubled by its own start: at least 2, 4, 8 ... seconds
  // after the end (a renderer here ends as soon as it has logged its start).
  // Only these floors are judged: a loaded machine makes every gap longer.
  const Case cases[] = {
      {"failing start", {.exitAtStart = 1}, 3, {2.0, 4.0}},
      {"crash", {.crashAtStart = true}, 2, {2.0}},
      // A native renderer asking for a reload starts again at the pass after.
      {"reload", {.exitAtStart = 75}, 3, {0.2, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(c.faults);
    (void)win::DeleteFile(winpath::Join(state_dir_, kRendererLog));
    viewer_ = View(c.name);
    ASSERT_TRUE(WaitFor([&] { return Named("renderer-started").size() >= c.starts; }, 30s)) << viewer_.Err();
    const std::vector<RendererEvent> starts = Named("renderer-started");
    for (size_t i = 0; i + 1 < c.starts; ++i) {
      const double gap = starts[i + 1].seconds() - starts[i].seconds();
      EXPECT_GE(gap, c.least[i]) << i;
    }
    EXPECT_NE(viewer_.Err().find("renderer exited; waiting before restart"), std::string::npos);
    kill(viewer_.pid, SIGTERM);
    EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  }
}

TEST_F(ViewTest, ARendererThatIgnoresCloseIsKilledAndEndsTheViewer) {
  const format::Release a = Stage("build-a");
  const format::Release b = Stage("build-b");
  Select(a);
  SetFaults({.ignoreClose = true});
  viewer_ = View("viewer");
  ASSERT_TRUE(WaitFor([&] { return Named("renderer-window").size() == 1; })) << viewer_.Err();
  Select(b);
  EXPECT_EQ(viewer_.Wait(), 1);
  EXPECT_NE(viewer_.Err().find(kForcedTermination), std::string::npos) << viewer_.Err();
  ASSERT_EQ(Named("renderer-close-ignored").size(), 1u);
  // Killed after the limit, not before.
  Result<win::ProcessHandle> h = win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation,
                                                  static_cast<uint32_t>(Named("renderer-started")[0].processId));
  ASSERT_TRUE(h.ok()) << h.status().text();
  EXPECT_EQ(win::WaitForSingleObject(*h, 0).value(), win::wait::kObject0);
  EXPECT_TRUE(Named("renderer-started").size() == 1);
}

TEST_F(ViewTest, CloseRequestsAreReadThroughOneHandleTheManagerMayReplace) {
  const std::string path = config_.releaseRoot + "\\viewer-close.json";
  Result<std::optional<std::string>> none = readViewerClose(policy_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(requestViewerClose(NewUuidString().value(), config_).ok());
  const std::string first = Slurp(host_.HostPath(path));
  // The Manager replaces the request while the viewer holds it open: the
  // replacement succeeds and the viewer reads what it opened.
  Status replaced = Error("the reader never queried the request");
  {
    win::testing::AtCalls during({{"GetFileInformationByHandle", "viewer-close.json"}},
                                 [&] { replaced = requestViewerClose(NewUuidString().value(), config_); });
    Result<std::optional<std::string>> read = readViewerClose(policy_);
    ASSERT_TRUE(read.ok()) << read.status().text();
    EXPECT_EQ(read->value_or(""), first);
  }
  EXPECT_TRUE(replaced.ok()) << replaced.text();
  EXPECT_NE(Slurp(host_.HostPath(path)), first);

  // Users who may add files to the release root do not make the request
  // untrusted; the same right on the request itself does.
  auto grant = [](const std::string& target, const std::string& sddl) {
    Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor(sddl);
    ASSERT_TRUE(sd.ok());
    ASSERT_TRUE(win::SetNamedSecurityInfo(target, win::secinfo::kDacl, *sd).ok());
  };
  grant(config_.releaseRoot, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)");
  EXPECT_TRUE(readViewerClose(policy_).ok());
  grant(path, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1201bf;;;BU)");
  EXPECT_EQ(readViewerClose(policy_).status().text(), viewer::kViewerReplaceable);

  const std::string id = "\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\"";
  auto request = [&](std::string project, std::string uuid, std::string at, std::string extra = "") {
    return "{\"formatVersion\":1,\"projectId\":\"" + project + "\",\"profileId\":\"panel-1\",\"requestId\":" + uuid +
           ",\"requestedAt\":\"" + at + "\"" + extra + "}";
  };
  EXPECT_TRUE(validateViewerClose(request("demo-project", id, "2026-12-16T10:00:00.123456789Z"), "demo-project",
                                  "panel-1")
                  .ok());
  const std::string refused[] = {
      request("other-project", id, "2026-12-16T10:00:00Z"),
      request("demo-project", "\"not-a-uuid\"", "2026-12-16T10:00:00Z"),
      request("demo-project", id, "0001-01-01T00:00:00Z"),
      request("demo-project", id, "16 December 2026"),
      request("demo-project", id, "2026-12-16T10:00:00Z", ",\"extra\":1"),
  };
  for (const std::string& r : refused) {
    EXPECT_EQ(validateViewerClose(r, "demo-project", "panel-1").text(), kInvalidCloseRequest) << r;
  }
  EXPECT_EQ(requestViewerClose("not-a-uuid", config_).text(), kCloseIdentityRequired);
}

TEST_F(ViewTest, EndsWhenTheOperatorClosesAndLeavesNoLockAfterAKillOrAPowerCut) {
  Select(Stage("build-a"));
  size_t windows = 0;
  // The renderer's window exists: a close now reaches it.
  auto shown = [&](const HostRun& r) {
    ++windows;
    return WaitFor([&] { return Named("renderer-window").size() == windows; }) &&
           r.Err().find("running: build-a") != std::string::npos;
  };
  for (const char* cut : {"kill", "power"}) {
    SCOPED_TRACE(cut);
    viewer_ = View(std::string("viewer-") + cut);
    ASSERT_TRUE(shown(viewer_)) << viewer_.Err();
    if (std::string(cut) == "kill") {
      kill(viewer_.pid, SIGKILL);
    } else {
      ASSERT_TRUE(win::testing::PowerLoss(false).ok());
    }
    viewer_.Wait();
    second_ = View(std::string("again-") + cut);
    ASSERT_TRUE(shown(second_)) << second_.Err();
    kill(second_.pid, SIGTERM);
    EXPECT_EQ(second_.Wait(), 0) << second_.Err();
  }
  // The operator closing the renderer's window ends the viewer as well.
  viewer_ = View("viewer-closed-by-operator");
  ASSERT_TRUE(shown(viewer_)) << viewer_.Err();
  const uint32_t pid = static_cast<uint32_t>(Named("renderer-window").back().processId);
  Result<win::ProcessHandle> renderer = win::OpenProcess(win::kSynchronize, pid);
  ASSERT_TRUE(renderer.ok()) << renderer.status().text();
  EXPECT_EQ(viewer::terminateViewer(*renderer, pid).posted, 1);
  EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  EXPECT_EQ(Lines(viewer_.Err()).back(), "closed");
}

TEST(ViewerSelectionTest, LaunchPointerZeroByteAndPresentationPointer) {
  win::testing::TempHost host;
  const std::string root = "C:\\ProgramData\\Pexo";
  ASSERT_TRUE(win::CreateDirectory(root, nullptr).ok());
  EXPECT_FALSE(viewerSelectionBytes(root).ok());
  ASSERT_TRUE(config::atomicWriteDurable(root + "\\current.json", "{\"launch\":1}\n", 0644).ok());
  Result<std::string> bare = viewerSelectionBytes(root);
  ASSERT_TRUE(bare.ok()) << bare.status().text();
  EXPECT_EQ(*bare, std::string("{\"launch\":1}\n") + std::string(1, '\0'));
  ASSERT_TRUE(config::atomicWriteDurable(root + "\\presentation-current.json", "{\"p\":2}", 0444).ok());
  Result<std::string> both = viewerSelectionBytes(root);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, std::string("{\"launch\":1}\n") + std::string(1, '\0') + "{\"p\":2}");
}

}  // namespace
}  // namespace pexo::manager::view
