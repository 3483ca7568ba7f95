// The desktop viewer through the real executable, run as the operator's
// desktop account on an emulated host with staged releases: the renderer
// stand-in shows what it was started with, and fault switches make it fail,
// crash or ignore WM_CLOSE.
#include "rozoriz/manager/view/view.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/process.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/presentation/pipe_name.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/install/install.h"
#include "rozoriz/manager/runtime/compiled_presentation.h"
#include "rozoriz/manager/testing/compiled_release.h"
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

// SetUp writes the enrollment here and View hands this path to the viewer. The Linux copy that
// Launch makes goes to another file, so it leaves a running viewer's policy alone.
constexpr char kPolicy[] = "C:\\ProgramData\\Pexo\\viewer.json";

// One line of the renderer log.
struct RendererEvent {
  std::string event, time, program, commandLine, workingDirectory, error;
  int64_t processId = 0, exitCode = 0;
  std::vector<std::string> environment;

  // Unix time with the nanoseconds as a fraction: 10 s and 250000000 ns give 10.25. A time that
  // does not parse gives 0, so a gap computed from it means nothing.
  double seconds() const {
    auto at = managerwire::ParseRfc3339(time);
    return at ? static_cast<double>(at->unixSeconds) + at->nanos / 1e9 : 0;
  }
  // Unlike LauncherReport below, this table does not ask for unknown keys to be ignored. Events
  // and Started drop a line that strictJSON refuses, so a new key in the renderer's log needs a
  // field here as well.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("event", &RendererEvent::event), json::Field("time", &RendererEvent::time),
      json::Field("processId", &RendererEvent::processId), json::Field("program", &RendererEvent::program),
      json::Field("commandLine", &RendererEvent::commandLine),
      json::Field("workingDirectory", &RendererEvent::workingDirectory),
      json::Field("environment", &RendererEvent::environment), json::Field("exitCode", &RendererEvent::exitCode),
      json::Field("error", &RendererEvent::error));
};

// Drives the viewer through files and processes. Stage or Installed puts a release in place,
// Select names it in current.json, and View starts the viewer as the desktop account. Results come
// back through the viewer's error output and the renderer log in state_dir_, which the helpers
// poll because both are written by other processes.
class ViewTest : public testing::StagingFixture {
 protected:
  // The order matters. The base class prepares host_, services_ and config_; the protocols are set
  // before the manager and the policy are made from config_; op_ is looked up before Policy reads
  // it.
  void SetUp() override {
    StagingFixture::SetUp();
    // Stage builds releases for protocol 31, and the ABI 2 launcher case uses 33. Policy copies
    // this list into the enrollment, so the manager and the viewer accept the same two.
    config_.nativeProtocols = {31, 33};
    Result<activation::Manager> m = runtime::New(services_, state_, config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    manager_ = std::move(*m);
    // The renderer executable that staged releases carry. The size check below stops the test here
    // when nothing could be read, rather than later with a renderer that cannot start.
    extraFiles_ = {{"bin/pexo-hmi.exe", Slurp(BuildBin("pexo-hmi.exe"))}};
    ASSERT_GT(extraFiles_[0].second.size(), 0u);

    op_ = win::LookupAccountName(host_.operator_name()).value().sid;
    desktop_ = win::UserToken(op_, false, false);
    state_dir_ = "C:\\Users\\" + host_.operator_name() + "\\AppData\\Local\\Pexo Technology\\Pexo Rozoriz Viewer";
    policy_ = Policy();
    ASSERT_TRUE(config::atomicJSON(kPolicy, policy_, 0644).ok());
  }
  // Runs after a failed ASSERT too, so viewers may still be running. The pid test matters: kill
  // with pid 0 would signal the test's own process group. PowerLoss then ends what still runs on
  // the emulated host, before the base class takes the host down.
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

  // Builds the enrollment from config_, so that it agrees with what the manager stages. It also
  // reads op_, which must be set first.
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
    // The backend pipe's name is derived from this directory: the launcher test passes it to
    // WindowsPipeName and expects the result on the command line.
    e.nativeSocketDirectory = config_.rozorizDataRoot + "\\data\\native-ui";
    e.webUrl = "http://127.0.0.1:18090";
    // One account fills both SID fields, the operator's. Its backendSid is what the launcher test
    // expects after --backend-sid.
    e.windows = viewer::WindowsViewerIdentity{op_.ToString(), op_.ToString()};
    return e;
  }

  // A staged native release of `buildId`.
  format::Release Stage(const std::string& buildId) {
    // The build id and the native contract are set inside the callback, so they are part of the
    // manifest before the upload is made and its digest taken.
    testing::Upload u = Build([&](format::Manifest& m) {
      m.buildId = buildId;
      pkgbuild::NativeRendererContract(m, 31);
    });
    Drop(u);
    Result<format::Release> r =
        install::StageProjectInbox(manager_, Context::Background(), config_.projectId, config_.profileId, u.payload);
    EXPECT_TRUE(r.ok()) << r.status().text();
    // An ASSERT cannot be used in a function that returns a value, so a failed staging is recorded
    // by the EXPECT above and an empty Release goes back to the test.
    return r.ok() ? *r : format::Release{};
  }
  // Writes the launch pointer that a running viewer follows. Without a digest the pointer carries
  // the release's own manifest digest; a test passes another one to get a selection that fails the
  // viewer's check.
  void Select(const format::Release& r, std::string digest = "") {
    ViewerLaunchPointer p{1, r.name, r.manifest.buildId, digest.empty() ? r.manifestSha256 : digest, ""};
    ASSERT_TRUE(config::atomicJSON(config_.releaseRoot + "\\current.json", p, 0644).ok());
  }

  // The private state directory as the viewer makes it, before the viewer.
  void MakeState() {
    // The operator owns the directory. The DACL is protected, so nothing is inherited from the
    // parents, and it gives full access to SYSTEM and the operator, passed on to the files and
    // directories made inside.
    const std::string u = op_.ToString();
    auto sd = win::SddlToSecurityDescriptor("O:" + u + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + u + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    std::string path;
    // Makes the path one element at a time: C:\Users, then the operator's directory, and so on.
    // Just the last step has the full length of state_dir_ and gets the private descriptor; the
    // parents get the default. Results are ignored because the directories may exist already, as
    // when SetFaults runs once per case.
    for (const std::string& element : winpath::SplitElements(state_dir_)) {
      path = path.empty() ? "C:\\" + element : path + "\\" + element;
      (void)win::CreateDirectory(path, path.size() == state_dir_.size() ? &sa : nullptr);
    }
  }
  // Call this before View, so that the renderer finds its faults at its first start. The state
  // directory is made first because the file lies in it and no viewer may have run yet.
  void SetFaults(const renderer::Faults& f) {
    MakeState();
    ASSERT_TRUE(config::atomicJSON(winpath::Join(state_dir_, renderer::kFaultsFile), f, 0644).ok());
  }

  // Starts the viewer and returns without waiting for it. The name forms the path under the host
  // root that belongs to this run, so each viewer started in one test is given its own.
  HostRun View(const std::string& name) {
    return testing::StartOnHost(BuildBin("pexo-runtime-manager.exe"),
                                {"view", "--viewer-enrollment", kPolicy, "--viewer-state", state_dir_,
                                 "--development-pilot"},
                                host_.root() + "/" + name, &desktop_);
  }
  // Empty text gives no lines at all, so back() and at() on the result need output to be there. A
  // last line without its newline is still returned, even if it is half written.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Looks for a whole line equal to the status anywhere in the output so far. A status printed
  // earlier in the same run therefore matches at once, and this cannot be used to wait for its
  // second appearance.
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
  // Reads the whole log again at each call. A line that does not parse is skipped, such as one
  // caught in the middle of being written, and a polling caller sees it in the next round. The log
  // gathers the events of successive renderers and viewers until a test deletes it.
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
    // The loop keeps the temporary vector alive until it ends, so moving events out of it is
    // sound.
    for (RendererEvent& e : Events()) {
      if (e.event == event) out.push_back(std::move(e));
    }
    return out;
  }

  // A compiled release whose graph carries `bytes` as its artifact `path`.
  static testing::CompiledRelease Compiled(const std::string& path, const std::string& bytes,
                                           const std::function<void(presentation::testing::Sample&)>& shapeGraph,
                                           const std::function<void(format::Manifest&)>& shapeManifest) {
    return testing::CompiledRelease::Make(
        [&](presentation::testing::Sample& s) {
          // The caller's changes come first. The entry for `path` is then set from `bytes`, so its
          // size and SHA-256 match the content stored below, whatever shapeGraph did to it. Other
          // artifacts a caller changes need their size and digest set by the caller.
          if (shapeGraph) shapeGraph(s);
          for (presentation::Artifact& a : s.manifest.artifacts) {
            if (a.path != path) continue;
            a.bytes = static_cast<int64_t>(bytes.size());
            a.sha256 = Sha256Hex(bytes);
          }
          s.contents[path] = bytes;
        },
        shapeManifest);
  }
  // Installs directly into the release root, without the inbox that Stage goes through. The
  // Release is put together by hand, with the digest taken over the exact manifest bytes, because
  // Select and the probe pass that digest on.
  format::Release Installed(const testing::CompiledRelease& r) {
    EXPECT_TRUE(r.Install(config_.releaseRoot).ok());
    return format::Release{r.name, r.manifest, Sha256Hex(r.manifestBytes)};
  }

  // Runs the probe as the desktop user for a Linux copy of the policy: it
  // starts the renderer of `r` with its output to `log` in the state
  // directory.
  struct Probe {
    int code = -1;
    std::string out;
  };
  // Differs from the viewer's policy in the platform alone and goes to a separate file. MakeState
  // comes first because the log is created in the state directory. This waits for the probe, not
  // for the renderer's first log line, so callers go on with Started.
  Probe Launch(const format::Release& r, const std::string& log) {
    MakeState();
    viewer::ViewerEnrollment onLinux = policy_;
    onLinux.platform = "linux-amd64";
    const std::string path = "C:\\ProgramData\\Pexo\\linux-viewer.json";
    EXPECT_TRUE(config::atomicJSON(path, onLinux, 0644).ok());
    HostRun run = testing::StartOnHost(BuildBin("pexo-viewer-launch-probe"),
                                       {path, state_dir_, r.name, r.manifestSha256, log},
                                       host_.root() + "/probe-" + winpath::Base(log), &desktop_);
    Probe p;
    p.code = run.Wait();
    p.out = run.Out();
    return p;
  }
  // The renderer's start in `log`, once it is there.
  std::optional<RendererEvent> Started(const std::string& log) const {
    // Stays empty when the wait runs out, so callers check it before use. If the log held several
    // starts the last one would win, which is why each launch gets its own log.
    std::optional<RendererEvent> found;
    WaitFor([&] {
      for (const std::string& line : Lines(Slurp(host_.HostPath(log)))) {
        RendererEvent e;
        if (json::strictJSON(line, e).ok() && e.event == "renderer-started") found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // The renderer's environment less the emulated host's own variable.
  static std::vector<std::string> Environment(std::vector<std::string> env) {
    // rfind with position 0 can match at the start alone, so this is a prefix test. The variable
    // has to go before the list can be compared with viewerEnvironment, which does not hold it.
    std::erase_if(env, [](const std::string& v) { return v.rfind("PEXO_WINHOST_ROOT=", 0) == 0; });
    return env;
  }

  win::Sid op_;
  win::Token desktop_;
  std::string state_dir_;
  // The enrollment as SetUp wrote it. Tests that need another one change a copy, so expected
  // values can still be taken from here.
  viewer::ViewerEnrollment policy_;
  // Members rather than locals, so that TearDown can end them when an ASSERT leaves the test
  // early.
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
  // The status line does not prove that the window is there yet. The next selection closes this
  // renderer with WM_CLOSE, which needs a window to arrive at.
  ASSERT_TRUE(WaitFor([&] { return Named("renderer-window").size() == 1; })) << viewer_.Err();

  // The renderer runs as the desktop user with its exact command line,
  // working directory and environment.
  const RendererEvent first = Named("renderer-started").at(0);
  // Asks the running process for its token, so this has to come before the next selection closes
  // it. The user and elevation are those the process really has, not what the log says.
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
  // " --supervised" is 13 characters with its space, so this takes the tail of the line and
  // requires the flag to be the last argument.
  EXPECT_EQ(first.commandLine.substr(first.commandLine.size() - 13), " --supervised") << first.commandLine;
  // A closed list of names, cut at the first '='. A variable that leaks from the viewer's own
  // environment into the renderer's fails here, whatever its value.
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
  // Read without polling: the viewer starts the next renderer after the old one has ended, so by
  // the time build-b is reported the close is in the log.
  const std::vector<RendererEvent> closed = Named("renderer-closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].processId, first.processId);
  ASSERT_TRUE(WaitFor([&] { return Named("renderer-window").size() == 2; }));

  // A new request closes the viewer, and its renderer with it.
  ASSERT_TRUE(requestViewerClose(NewUuidString().value(), config_).ok());
  // Exit code 0 marks an end that was asked for; a policy change and a forced termination give 1.
  // Once the viewer has ended its renderer has too, so the count below needs no wait.
  EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  EXPECT_EQ(Lines(viewer_.Err()).back(), "closed");
  EXPECT_EQ(Named("renderer-closed").size(), 2u);
}

TEST_F(ViewTest, WaitsForAVerifiedSelectionAndHoldsItsStateAlone) {
  const format::Release a = Stage("build-a");
  // The digest has the 64 characters of a SHA-256 in hex but is not the manifest's. The pointer
  // can thus be read, and the viewer stops at the comparison, as the status below shows.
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
  // The viewer ends with an error instead of taking up the new policy, but it still closes its
  // renderer in the normal way, as the single renderer-closed event shows.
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
    // Holds one entry fewer than `starts`: three starts have two gaps. The loop below indexes it
    // by gap, so a case with more starts needs more floors.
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
    // Each case begins with its own faults and an empty log, so that starts are counted from zero.
    // The delete may find no file in the first round, and its result is ignored.
    SetFaults(c.faults);
    (void)win::DeleteFile(winpath::Join(state_dir_, kRendererLog));
    viewer_ = View(c.name);
    // At least, not exactly: the viewer goes on restarting while the test polls, and later starts
    // are left out of the comparison.
    ASSERT_TRUE(WaitFor([&] { return Named("renderer-started").size() >= c.starts; }, 30s)) << viewer_.Err();
    const std::vector<RendererEvent> starts = Named("renderer-started");
    for (size_t i = 0; i + 1 < c.starts; ++i) {
      // For starts at 10.0, 12.3 and 16.9 seconds the gaps are 2.3 and 4.6, which pass the floors
      // 2.0 and 4.0 of the first case.
      const double gap = starts[i + 1].seconds() - starts[i].seconds();
      EXPECT_GE(gap, c.least[i]) << i;
    }
    EXPECT_NE(viewer_.Err().find("renderer exited; waiting before restart"), std::string::npos);
    // The viewer may be between two renderers here. Asked to stop, it still ends with 0, although
    // its renderer has been failing.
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
  // A renderer that had to be killed ends the viewer too: it does not go on to build-b, so a
  // single start is counted at the end of the test.
  EXPECT_EQ(viewer_.Wait(), 1);
  EXPECT_NE(viewer_.Err().find(kForcedTermination), std::string::npos) << viewer_.Err();
  ASSERT_EQ(Named("renderer-close-ignored").size(), 1u);
  // Killed after the limit, not before.
  Result<win::ProcessHandle> h = win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation,
                                                  static_cast<uint32_t>(Named("renderer-started")[0].processId));
  ASSERT_TRUE(h.ok()) << h.status().text();
  // With a timeout of 0 this asks for the state now. The object is signalled once the process has
  // ended, so the renderer is really gone and not just left behind by the viewer.
  EXPECT_EQ(win::WaitForSingleObject(*h, 0).value(), win::wait::kObject0);
  EXPECT_TRUE(Named("renderer-started").size() == 1);
}

TEST_F(ViewTest, CloseRequestsAreReadThroughOneHandleTheManagerMayReplace) {
  const std::string path = config_.releaseRoot + "\\viewer-close.json";
  // No request file is a normal state: the read succeeds and holds no value, which callers must
  // tell apart from a failed read.
  Result<std::optional<std::string>> none = readViewerClose(policy_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(requestViewerClose(NewUuidString().value(), config_).ok());
  const std::string first = Slurp(host_.HostPath(path));
  // The Manager replaces the request while the viewer holds it open: the
  // replacement succeeds and the viewer reads what it opened.
  Status replaced = Error("the reader never queried the request");
  {
    // The hooked call takes a handle, so the reader has the old request open when the replacement
    // happens. The hook lasts to the end of this block.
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
  // The last entry is inherited by directories alone (CI without OI). It lets Users add files in
  // the root without giving them that right on viewer-close.json.
  grant(config_.releaseRoot, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)");
  EXPECT_TRUE(readViewerClose(policy_).ok());
  // The file gets a protected DACL of its own, so the result depends on this entry for Users and
  // no longer on what the root passes down.
  grant(path, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1201bf;;;BU)");
  EXPECT_EQ(readViewerClose(policy_).status().text(), viewer::kViewerReplaceable);

  // Braces and capital letters are an accepted spelling of a request id. The quotes belong to the
  // string because `request` inserts the value as raw JSON.
  const std::string id = "\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\"";
  auto request = [&](std::string project, std::string uuid, std::string at, std::string extra = "") {
    return "{\"formatVersion\":1,\"projectId\":\"" + project + "\",\"profileId\":\"panel-1\",\"requestId\":" + uuid +
           ",\"requestedAt\":\"" + at + "\"" + extra + "}";
  };
  EXPECT_TRUE(validateViewerClose(request("demo-project", id, "2026-12-16T10:00:00.123456789Z"), "demo-project",
                                  "panel-1")
                  .ok());
  // Each entry breaks one rule: the project, the id, the time twice, and the set of keys. The year
  // 1 time is well formed and still refused, so parsing alone is not enough. They share one error
  // text, which does not tell which rule failed.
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
  // The log is never cleared in this test, so window events add up over the viewers: 1 and 2 for
  // the kill round, 3 and 4 for the power round, 5 for the last viewer. Call `shown` exactly once
  // for each viewer started.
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
      // SIGKILL leaves the viewer no chance to release anything. The next viewer on the same state
      // directory must still start, and not stop as a second one would.
      kill(viewer_.pid, SIGKILL);
    } else {
      // The power cut ends the viewer's process itself, so the Wait below returns without a kill.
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
  // `shown` has just seen this viewer's window, so the newest window event belongs to its
  // renderer.
  const uint32_t pid = static_cast<uint32_t>(Named("renderer-window").back().processId);
  Result<win::ProcessHandle> renderer = win::OpenProcess(win::kSynchronize, pid);
  ASSERT_TRUE(renderer.ok()) << renderer.status().text();
  // The test plays the operator and closes the window from outside the viewer. The viewer takes
  // such an end as final and exits with 0, where a failing renderer would be started again.
  EXPECT_EQ(viewer::terminateViewer(*renderer, pid).posted, 1);
  EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  EXPECT_EQ(Lines(viewer_.Err()).back(), "closed");
}

// Compiled releases serve a Linux enrollment: the Windows viewer refuses
// them before any renderer starts. For a Linux copy of the policy the probe
// starts them as the viewer would: the Web host from the payload, the
// presentation pointer's release once the pointer names the selected
// release as its backend.
TEST_F(ViewTest, ShowsACompiledReleaseThroughItsWebHostAndFollowsThePresentationPointer) {
  const std::string host = Slurp(BuildBin("pexo-webview.exe"));
  auto make = [&](const std::string& page) {
    return Compiled("bin/host", host,
                    [&](presentation::testing::Sample& s) {
                      // Compiled sets the size and digest for bin/host alone, so the changed page
                      // needs its own entry updated here.
                      s.contents["web/page.html"] = page;
                      for (presentation::Artifact& a : s.manifest.artifacts) {
                        if (a.path != "web/page.html") continue;
                        a.sha256 = Sha256Hex(page);
                        a.bytes = static_cast<int64_t>(page.size());
                      }
                    },
                    nullptr);
  };
  const testing::CompiledRelease first = make("<p>first</p>");
  const testing::CompiledRelease second = make("<p>second</p>");
  // The cases below tell the two releases apart by name, so equal names would make their results
  // meaningless.
  ASSERT_NE(first.name, second.name);
  const format::Release a = Installed(first);
  const format::Release b = Installed(second);
  Select(a);
  viewer_ = View("viewer");
  ASSERT_TRUE(WaitStatus(viewer_, "waiting: managed Rozoriz package for the enrolled platform windows-amd64 required"))
      << viewer_.Err();
  kill(viewer_.pid, SIGTERM);
  EXPECT_EQ(viewer_.Wait(), 0) << viewer_.Err();
  EXPECT_TRUE(Events().empty());

  const std::string pointerPath = config_.releaseRoot + "\\presentation-current.json";
  // The digest is passed apart from the release shown, so that a case can name one release with
  // the digest of the other.
  auto point = [&](const format::Release& shown, const format::Release& backend, std::string digest) {
    const compiled::PresentationPointer p{1, shown.name, backend.name, digest,
                                          compiled::Base{digest, second.graph.presentationId, 2}};
    ASSERT_TRUE(config::atomicJSON(pointerPath, p, 0444).ok());
  };
  struct Case {
    std::string what;
    std::function<void()> pointer;
    const format::Release* shown;  // null: refused
  };
  // The order matters: nothing removes the pointer file, so the case without one has to come
  // first, and each later case replaces the pointer before it. The launch is of `a` each time; b
  // is shown when the pointer names a as its backend and carries b's digest.
  const Case cases[] = {
      {"no pointer", [] {}, &a},
      {"the pointer shows another release on this backend", [&] { point(b, a, b.manifestSha256); }, &b},
      {"a pointer of another backend release", [&] { point(a, b, a.manifestSha256); }, &a},
      {"a pointer whose release differs from its digest", [&] { point(b, a, a.manifestSha256); }, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.pointer();
    const std::string log = winpath::Join(state_dir_, "web-" + std::to_string(n++) + ".log");
    Probe p = Launch(a, log);
    if (c.shown == nullptr) {
      EXPECT_EQ(p.code, 1);
      EXPECT_EQ(p.out, "error compiled selection manifest changed\n");
      continue;
    }
    ASSERT_EQ(p.code, 0) << p.out;
    EXPECT_EQ(Lines(p.out).at(0), "shown " + c.shown->name);
    // The Web host is given no descriptors, unlike the native launcher, which inherits two.
    EXPECT_EQ(Lines(p.out).at(2), "inherited 0 kept 0");
    std::optional<RendererEvent> started = Started(log);
    ASSERT_TRUE(started.has_value());
    const std::string dir = config_.releaseRoot + "\\" + c.shown->name;
    EXPECT_EQ(started->workingDirectory, dir);
    // Built with the viewer's own quoting rules and compared as a whole, so an extra, missing or
    // moved argument fails.
    EXPECT_EQ(started->commandLine, win::BuildCommandLine({dir + "\\payload\\bin\\host", "--state", state_dir_,
                                                           "--url", policy_.webUrl})
                                        .value());
    EXPECT_EQ(Environment(started->environment), viewer::viewerEnvironment().value());
  }
}

// What the native launcher reports of its start.
struct LauncherReport {
  std::string event;
  std::string admissionSha256;
  std::vector<std::string> moduleDirectory;
  std::vector<int64_t> descriptors;
  std::string error;
  // The launcher's log also holds lines of other shapes, such as the renderer's start, so unknown
  // keys are let through. Such a line can then parse as a report too, and the reader must check
  // `event` before using it.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("event", &LauncherReport::event),
                   json::Field("admissionSha256", &LauncherReport::admissionSha256, json::kOmitEmpty),
                   json::Field("moduleDirectory", &LauncherReport::moduleDirectory, json::kOmitEmpty),
                   json::Field("descriptors", &LauncherReport::descriptors, json::kOmitEmpty),
                   json::Field("error", &LauncherReport::error, json::kOmitEmpty))
          .IgnoreUnknown();
};

// The native launcher of a compiled release, started by the probe for a
// Linux copy of the policy: its exact arguments, and the admission record
// and module directory as its only inherited descriptors 3 and 4.
TEST_F(ViewTest, TheNativeLauncherInheritsItsAdmissionRecordAndModuleDirectory) {
  const std::string launcher = Slurp(BuildBin("pexo-native-launcher.exe"));
  ASSERT_GT(launcher.size(), 0u);
  struct Case {
    std::string what;
    bool fullscreen;
    int64_t abi;
  };
  // Makes the texts of each round differ, and is raised when the log is named. The first round
  // uses "module 0", "manager admission 0" and launcher-0.log, and then launcher-none-1.log.
  int n = 0;
  for (const Case& c : {Case{"ABI 1, windowed", false, 1}, Case{"ABI 1, full screen", true, 1},
                        Case{"ABI 2 reads the viewer's admission record", false, 2}}) {
    SCOPED_TRACE(c.what);
    const testing::CompiledRelease r = Compiled(
        "native/lib/launcher", launcher,
        [&](presentation::testing::Sample& s) {
          // Comes first because the lines after it change the native part of the graph.
          s.AddNative();
          s.manifest.native->abi = c.abi;
          if (c.abi == 2) s.manifest.native->protocol = 33;
          s.contents["native/module.so"] = "module " + std::to_string(n);
          for (presentation::Artifact& a : s.manifest.artifacts) {
            if (a.path == "native/module.so") {
              a.sha256 = Sha256Hex(s.contents[a.path]);
              a.bytes = static_cast<int64_t>(s.contents[a.path].size());
            }
          }
        },
        [&](format::Manifest& m) {
          m.target = "both-linux-amd64";
          m.rozoriz->renderers = {"web", "native"};
          m.rozoriz->defaultRenderer = "native";
          // The graph and the release manifest state the protocol separately and must be changed
          // together: 33 for ABI 2, and 31 in the manifest for ABI 1.
          m.rozoriz->nativeProtocol = c.abi == 2 ? 33 : 31;
          if (c.abi == 2) {
            m.rozoriz->requiredManagerFeatures.push_back("native-protocol-33-v1");
            m.rozoriz->requiredManagerFeatures.push_back("compiled-presentation-abi2-v1");
          }
          m.rozoriz->nativeFullscreen = c.fullscreen;
        });
    const format::Release release = Installed(r);
    const std::string dir = config_.releaseRoot + "\\" + r.name;
    // Both records lie beside each other; the graph's ABI picks one.
    const std::string manager = "manager admission " + std::to_string(n);
    const std::string viewerRecord = "viewer admission " + std::to_string(n);
    ASSERT_TRUE(testing::PutFile(dir + "\\admission.bin", manager).ok());
    ASSERT_TRUE(testing::PutFile(dir + "\\viewer-admission.bin", viewerRecord).ok());
    // The two records differ in content, so the digest the launcher reports tells which file it
    // was given.
    const std::string admission = c.abi == 2 ? viewerRecord : manager;

    const std::string log = winpath::Join(state_dir_, "launcher-" + std::to_string(n++) + ".log");
    Probe p = Launch(release, log);
    ASSERT_EQ(p.code, 0) << p.out;
    // The viewer's copies of both files are closed once the launcher runs.
    EXPECT_EQ(Lines(p.out).at(2), "inherited 2 kept 0");
    std::optional<LauncherReport> report;
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& line : Lines(Slurp(host_.HostPath(log)))) {
        LauncherReport l;
        // An error event ends the wait as well, so that a launcher that failed shows its own
        // message at once instead of a timeout.
        if (json::strictJSON(line, l).ok() && (l.event == "launcher-inherited" || l.event == "renderer-error")) {
          report = l;
        }
      }
      return report.has_value();
    })) << Slurp(host_.HostPath(log));
    std::optional<RendererEvent> start = Started(log);
    ASSERT_EQ(report->event, "launcher-inherited") << report->error;
    EXPECT_EQ(report->admissionSha256, Sha256Hex(admission));
    // The names found through the inherited directory descriptor. They include the module.so whose
    // content this test replaced.
    EXPECT_EQ(report->moduleDirectory, (std::vector<std::string>{"engine.so", "lib", "metadata.bin", "module.so"}));
    EXPECT_EQ(report->descriptors, (std::vector<int64_t>{3, 4}));
    ASSERT_TRUE(start.has_value());
    Result<std::string> pipe = presentation::WindowsPipeName(policy_.nativeSocketDirectory);
    ASSERT_TRUE(pipe.ok()) << pipe.status().text();
    std::vector<std::string> words = {dir + "\\payload\\native\\lib\\launcher",
                                      "--state",
                                      state_dir_,
                                      "--backend-pipe",
                                      *pipe,
                                      "--backend-sid",
                                      policy_.windows->backendSid};
    // The position counts, since the whole command line is compared: the full screen flag stands
    // between the backend SID and the descriptor arguments.
    if (c.fullscreen) words.push_back("--fullscreen");
    words.insert(words.end(), {"--admission-fd", "3", "--module-directory-fd", "4"});
    EXPECT_EQ(start->commandLine, win::BuildCommandLine(words).value());
    EXPECT_EQ(start->workingDirectory, dir);

    // Without its admission record the launcher does not start.
    ASSERT_TRUE(win::DeleteFile(dir + (c.abi == 2 ? "\\viewer-admission.bin" : "\\admission.bin")).ok());
    const std::string none = winpath::Join(state_dir_, "launcher-none-" + std::to_string(n) + ".log");
    p = Launch(release, none);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out.rfind("error ", 0), 0u) << p.out;
    EXPECT_FALSE(std::filesystem::exists(host_.HostPath(none)));
  }
}

// Checks the bytes that stand for the current selection, built from the two pointer files. It
// needs an emulated host and a directory but no viewer, so it does without the fixture.
TEST(ViewerSelectionTest, LaunchPointerZeroByteAndPresentationPointer) {
  win::testing::TempHost host;
  const std::string root = "C:\\ProgramData\\Pexo";
  ASSERT_TRUE(win::CreateDirectory(root, nullptr).ok());
  // The launch pointer is required: an empty release root is an error and not an empty selection.
  // The presentation pointer, by contrast, may be absent, as the next read shows.
  EXPECT_FALSE(viewerSelectionBytes(root).ok());
  ASSERT_TRUE(config::atomicWriteDurable(root + "\\current.json", "{\"launch\":1}\n", 0644).ok());
  Result<std::string> bare = viewerSelectionBytes(root);
  ASSERT_TRUE(bare.ok()) << bare.status().text();
  // The zero byte is there even when no presentation pointer follows. It keeps the parts apart:
  // "ab" with nothing after it and "a" followed by "b" would otherwise give the same bytes. It is
  // built by count because a "\0" literal would be taken as an empty string.
  EXPECT_EQ(*bare, std::string("{\"launch\":1}\n") + std::string(1, '\0'));
  ASSERT_TRUE(config::atomicWriteDurable(root + "\\presentation-current.json", "{\"p\":2}", 0444).ok());
  Result<std::string> both = viewerSelectionBytes(root);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, std::string("{\"launch\":1}\n") + std::string(1, '\0') + "{\"p\":2}");
}

}  // namespace
}  // namespace pexo::manager::view
