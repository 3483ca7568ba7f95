// The desktop task and the viewer policy on an emulated host, with the real
// PowerShell stand-in started for every script run.
#include "rozoriz/manager/desktop/native_desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/base/sha256.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/desktop/desktop_task.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"
#include "tools/powershell/model.h"
#include "tools/powershell/tasks.h"

namespace pexo::manager::desktop {
namespace {

using powershell::Task;
using powershell::TaskFaults;
using powershell::TaskRegistry;

constexpr char kProgramFiles[] = "C:\\Program Files";
constexpr char kProgramData[] = "C:\\ProgramData";
// Inheritable access for the directories the fixture places: full control for SYSTEM and
// administrators, read and execute for authenticated users.
constexpr char kInstallSddl[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";

// The line of the desktop task script holding `code`.
size_t ScriptLine(std::string_view code) {
  // Counts the newlines in front of the first occurrence and adds one, so code on the script's
  // third line gives 3. `code` has to occur in the script, because its position is the loop's
  // bound. Expected error texts built this way survive lines being added to the script.
  std::string_view script = DesktopTaskScript();
  size_t line = 1;
  for (size_t i = 0; i < script.find(code); ++i) line += script[i] == '\n';
  return line;
}

class NativeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    // The Manager service runs as SYSTEM.
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    ASSERT_TRUE(win::emulated::RegisterServiceAccount("PexoRozorizBackend").ok());
    user_ = win::LookupAccountName(host_.operator_name())->sid.ToString();
    plan_ = PlanFor("1.0.0", "manager image 1");
    for (const std::string& dir : {plan_.layout.rozorizInstall, winpath::Dir(windowsViewerPolicyPath(plan_))}) {
      ASSERT_TRUE(testing::PlaceObject(host_, dir, kInstallSddl, true).ok());
    }
  }

  // The plan of a Manager release holding `image`, placed on the host.
  provision::WindowsProvisionPlan PlanFor(const std::string& version, const std::string& image) {
    // The release folder carries the version and the first 16 hex digits of the image hash, so a
    // second release lands in its own folder and leaves the earlier one in place.
    const std::string sha = Sha256Hex(image);
    provision::WindowsProvisionRequest request = testing::SampleProvisionRequest();
    request.rendererSid = user_;
    request.nativeProtocols = {31};
    auto plan = provision::WindowsProvisionFiles(kProgramFiles, kProgramData, version, sha, request);
    EXPECT_TRUE(plan.ok()) << plan.status().text();
    auto exe = testing::PlaceManagerExecutable(host_, kProgramFiles, version + "-" + sha.substr(0, 16), image);
    EXPECT_TRUE(exe.ok()) << exe.status().text();
    EXPECT_EQ(*exe, plan->managerExecutable);
    return *plan;
  }

  static Status Ensure(const provision::WindowsProvisionPlan& plan,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    // Calls the inner step directly with the plan's own executable, which leaves out the check
    // that the caller is the Manager service.
    return ensureWindowsDesktopTask(plan, plan.managerExecutable, deadline);
  }

  std::string TaskName() const {
    // The name depends on project and profile, not on version or image, so releases of one
    // enrollment share a task. The update test can therefore find the new release's task through
    // the old plan.
    return windowsViewerTaskIdentity(plan_.enrollment.projectId, plan_.enrollment.profileId)->name;
  }
  static TaskRegistry Registry() { return powershell::LoadTasks().value(); }
  Task Registered() {
    TaskRegistry r = Registry();
    Task* t = r.Find(TaskName());
    EXPECT_NE(t, nullptr);
    return t ? *t : Task{};
  }
  void Edit(const std::function<void(Task&)>& edit) {
    TaskRegistry r = Registry();
    Task* t = r.Find(TaskName());
    ASSERT_NE(t, nullptr);
    edit(*t);
    ASSERT_TRUE(powershell::SaveTasks(r).ok());
  }
  static void SetFaults(const TaskFaults& f) {
    // Keeps the tasks already registered, unlike the tests that store a new TaskRegistry and
    // thereby drop them.
    TaskRegistry r = Registry();
    r.faults = f;
    ASSERT_TRUE(powershell::SaveTasks(r).ok());
  }
  static size_t Starts() { return powershell::Invocations().value().size(); }

  win::testing::TempHost host_;
  std::string user_;
  provision::WindowsProvisionPlan plan_;
};

TEST_F(NativeDesktopTest, FirstEnsureRegistersTheTaskAndPolicyThenAnotherChangesNothing) {
  // The streamed Ensure is evaluated only when the assertion fails, so a passing test has made one
  // call by this point and the registration count below can be 1.
  ASSERT_TRUE(Ensure(plan_).ok()) << Ensure(plan_).text();
  const Task t = Registered();
  EXPECT_EQ(t.registrationFlags, 50);
  EXPECT_EQ(t.uri, "\\" + TaskName());
  // The task stores the hash of the image it starts; the refusal of a changed image rests on this
  // value.
  EXPECT_EQ(t.source, Sha256Hex("manager image 1"));
  EXPECT_EQ(t.principal.userId, user_);
  EXPECT_EQ(t.principal.logonType, 3);
  ASSERT_EQ(t.actions.size(), 1u);
  EXPECT_EQ(t.actions[0].path, plan_.managerExecutable);
  EXPECT_EQ(t.actions[0].arguments, "view-enrolled-windows");
  EXPECT_EQ(t.actions[0].workingDirectory, winpath::Dir(plan_.managerExecutable));
  ASSERT_EQ(t.triggers.size(), 1u);
  EXPECT_EQ(t.triggers[0].delay, "PT3S");
  EXPECT_EQ(t.triggers[0].userId, user_);
  // The operator may read and run the task but not change it; full access stays with SYSTEM and
  // administrators.
  EXPECT_EQ(t.security, "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + user_ + ")");

  const std::string policy = windowsViewerPolicyPath(plan_);
  auto bytes = config::readBoundedFile(policy, 1 << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.status().text();
  auto decoded = viewer::DecodeViewerEnrollment(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.status().text();
  EXPECT_EQ(decoded->windows->rendererSid, user_);
  EXPECT_EQ(bytes->back(), '\n');
  auto sd = win::GetNamedSecurityInfo(policy, win::secinfo::kOwner | win::secinfo::kDacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(*sd, *win::SddlToSecurityDescriptor(kViewerPolicySddl));

  // A current task costs one inspection and is not registered again.
  const size_t starts = Starts();
  ASSERT_TRUE(Ensure(plan_).ok());
  EXPECT_EQ(Starts(), starts + 1);
  EXPECT_EQ(Registered().registrations, 1);
  EXPECT_EQ(*config::readBoundedFile(policy, 1 << 20), *bytes);
}

TEST_F(NativeDesktopTest, ANewReleaseUpdatesTheTaskOfTheIntactOldOne) {
  ASSERT_TRUE(Ensure(plan_).ok());
  // The second plan keeps project, profile and user, so it addresses the same task. The first
  // release's file is still on disk with the hash recorded in the task, which is what lets the old
  // task be replaced.
  const provision::WindowsProvisionPlan next = PlanFor("1.1.0", "manager image 2");
  Status st = Ensure(next);
  ASSERT_TRUE(st.ok()) << st.text();
  const Task t = Registered();
  // An update of an existing task is recorded with 52, where the first registration in the test
  // above has 50.
  EXPECT_EQ(t.registrationFlags, 52);
  EXPECT_EQ(t.registrations, 2);
  EXPECT_EQ(t.actions[0].path, next.managerExecutable);
  EXPECT_EQ(t.source, Sha256Hex("manager image 2"));
}

// An existing task that does not follow the policy, or starts anything but an
// intact protected Manager release, stops the start and stays as it is.
TEST_F(NativeDesktopTest, AForeignOrChangedTaskIsRefusedAndKept) {
  // Has the Manager's file name but lies outside its releases, so a match on the name alone would
  // let it through.
  const std::string foreign = "C:\\Program Files\\Other\\pexo-runtime-manager.exe";
  struct Case {
    const char* what;
    std::function<void(Task&)> edit;
    std::string want;
  } cases[] = {
      {"delay", [](Task& t) { t.triggers[0].delay = "PT10S"; }, std::string(kTaskDiffers)},
      {"elevated", [](Task& t) { t.principal.runLevel = 1; }, std::string(kTaskDiffers)},
      {"other user", [](Task& t) { t.principal.userId = "S-1-5-21-9-9-9-1001"; }, std::string(kTaskDiffers)},
      {"users may read",
       [this](Task& t) { t.security = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + user_ + ")(A;;FR;;;BU)"; },
       std::string(kAclShape)},
      {"user may write",
       [this](Task& t) { t.security = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user_ + ")"; },
       std::string(kAclForeign)},
      {"foreign executable",
       [&](Task& t) {
         // Path and working directory move together, so the task stays consistent in itself and
         // the refusal comes from where the executable lies.
         t.actions[0].path = foreign;
         t.actions[0].workingDirectory = winpath::Dir(foreign);
       },
       std::string(kForeignExecutable)},
      {"changed image", [](Task& t) { t.source = std::string(64, '0'); }, std::string(kImageDiffers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty registry makes the next Ensure register a new task, so edits do not pile up from
    // case to case. The policy file of the previous round remains and compares equal.
    ASSERT_TRUE(powershell::SaveTasks(TaskRegistry{}).ok());
    ASSERT_TRUE(Ensure(plan_).ok());
    Edit(c.edit);
    const Task edited = Registered();
    EXPECT_EQ(Ensure(plan_).text(), c.want);
    const Task after = Registered();
    EXPECT_EQ(powershell::TaskXml(after), powershell::TaskXml(edited));
    EXPECT_EQ(after.security, edited.security);
    EXPECT_EQ(after.registrations, 1);
  }
}

TEST_F(NativeDesktopTest, ATaskChangedAfterInspectionIsNotOverwritten) {
  ASSERT_TRUE(Ensure(plan_).ok());
  const provision::WindowsProvisionPlan next = PlanFor("1.1.0", "manager image 2");
  SetFaults({.editBeforeApply = true});
  // A failure of the apply run is reported behind the unconfirmed-outcome text. A failed
  // inspection is reported without it, as nothing has been registered by then.
  EXPECT_EQ(Ensure(next).text(),
            std::string(kOutcomeUnconfirmed) + ": Windows desktop task apply: PexoDesktopTask error: line " +
                std::to_string(ScriptLine("'desktop task changed since inspection'")) +
                "; HRESULT 80131509; no automatic retry");
  const Task t = Registered();
  EXPECT_EQ(t.registrations, 1);
  // PT10S is the delay written by the injected edit; with the old path still in place it shows
  // that the other writer's version was kept.
  EXPECT_EQ(t.triggers[0].delay, "PT10S");
  EXPECT_EQ(t.actions[0].path, plan_.managerExecutable);
}

TEST_F(NativeDesktopTest, ScriptFailuresAndAnswers) {
  // This fixed text stands for script failures that give no single well-formed error line: two
  // lines, output one byte over kTaskOutputLimit, or a crash. A lone error line is passed on with
  // its line number and HRESULT instead.
  const std::string fixed = "Windows desktop task inspect: PowerShell registration/inspection failed; no automatic retry";
  struct Case {
    const char* what;
    TaskFaults faults;
    std::string want;  // empty: the ensure passes
  } cases[] = {
      {"two lines", {.fail = "PexoDesktopTask error: line 4; HRESULT 80070005\nat line 4"}, fixed},
      {"stopped scheduler",
       {.schedulerStopped = true},
       "Windows desktop task inspect: PexoDesktopTask error: line " + std::to_string(ScriptLine("$svc.Connect()")) +
           "; HRESULT 80070422; no automatic retry"},
      {"flooded output", {.stdoutBytes = int64_t{kTaskOutputLimit} + 1}, fixed},
      {"crash", {.crash = true}, fixed},
      {"answer with a byte-order mark", {.reply = "bom"}, ""},
      {"two answers", {.reply = "two-objects"}, std::string(kInvalidResult)},
      {"registration denied",
       {.registerHresult = "80070005"},
       std::string(kOutcomeUnconfirmed) + ": Windows desktop task apply: PexoDesktopTask error: line " +
           std::to_string(ScriptLine("$root.RegisterTaskDefinition(")) + "; HRESULT 80070005; no automatic retry"},
      {"registered for another executable",
       {.reply = "other-executable"},
       std::string(kOutcomeUnconfirmed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without a task, so a run that passes inspection goes on to apply. That is
    // how the faults in registration and in the apply answer are reached.
    TaskRegistry empty;
    empty.faults = c.faults;
    ASSERT_TRUE(powershell::SaveTasks(empty).ok());
    EXPECT_EQ(Ensure(plan_).text(), c.want);
  }
}

// The request bound is kept before any process starts; an "apply" that
// expects a task the registry no longer holds changes nothing.
TEST_F(NativeDesktopTest, TheScriptRunRefusesOversizedRequestsAndVanishedExpectations) {
  windowsViewerTask request;
  request.Name = TaskName();
  request.URI = "\\" + TaskName();
  request.SID = user_;
  request.Executable = plan_.managerExecutable;
  request.SHA256 = Sha256Hex("manager image 1");
  request.Operation = "apply";
  // This field alone fills kTaskInputLimit, so together with the other fields the request exceeds
  // it.
  request.ExpectedXML = std::string(kTaskInputLimit, 'x');
  const Context ctx = Context::Background();
  EXPECT_EQ(invokeWindowsViewerTask(ctx, request).status().text(), kInputRequired);
  EXPECT_EQ(Starts(), 0u);

  // Small enough to be sent. It claims an inspected task while the registry is empty, so the
  // script must stop instead of creating one.
  request.ExpectedXML = "<Task/>";
  EXPECT_EQ(invokeWindowsViewerTask(ctx, request).status().text(),
            "Windows desktop task apply: PexoDesktopTask error: line " +
                std::to_string(ScriptLine("'inspected desktop task vanished'")) + "; HRESULT 80131509; no automatic retry");
  request.Operation = "remove";
  EXPECT_EQ(invokeWindowsViewerTask(ctx, request).status().text(),
            "Windows desktop task remove: PexoDesktopTask error: line " +
                std::to_string(ScriptLine("'fixed desktop task operation required'")) +
                "; HRESULT 80070057; no automatic retry");
  EXPECT_TRUE(Registry().tasks.empty());
}

TEST_F(NativeDesktopTest, TheDeadlineKillsAHungScript) {
  SetFaults({.hang = true});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Ensure(plan_, std::chrono::milliseconds(500)).text(),
            "Windows desktop task inspect: PowerShell registration/inspection failed; no automatic retry");
  // The bound lies far above the 500 ms passed in, to allow for a slow machine, and below the 20 s
  // default, so an ignored deadline would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  const std::vector<uint32_t> starts = powershell::Invocations().value();
  for (uint32_t pid : starts) {
    auto h = win::OpenProcess(win::kSynchronize, pid);
    // A process that can no longer be opened is gone. One that still opens must already be
    // signalled, which a wait of zero milliseconds tells without blocking.
    if (h.ok()) {
      EXPECT_EQ(*win::WaitForSingleObject(*h, 0), win::wait::kObject0) << pid;
    }
  }
}

TEST_F(NativeDesktopTest, ADifferentPolicyFileIsKeptAndStopsTheStep) {
  const std::string policy = windowsViewerPolicyPath(plan_);
  ASSERT_TRUE(Ensure(plan_).ok());
  std::string bytes = *config::readBoundedFile(policy, 1 << 20);
  // Changes the last character before the closing newline and keeps the length: in a file of 10
  // bytes that would be index 8, with the newline at 9.
  bytes[bytes.size() - 2] = ' ';
  ASSERT_TRUE(provision::writeWindowsProvisionBytes(policy, bytes).ok());
  ASSERT_TRUE(powershell::SaveTasks(TaskRegistry{}).ok());
  EXPECT_EQ(Ensure(plan_).text(), kPolicyDiffers);
  EXPECT_EQ(*config::readBoundedFile(policy, 1 << 20), bytes);
  EXPECT_TRUE(Registry().tasks.empty());
}

TEST_F(NativeDesktopTest, NothingWithoutAnEnrolledDesktop) {
  provision::WindowsProvisionPlan plain = plan_;
  // An empty renderer SID is what marks a plan without an enrolled desktop user.
  plain.privateSettings.windowsRendererSid.clear();
  ASSERT_TRUE(Ensure(plain).ok());
  // The test process is SYSTEM here but not the Manager service, so success shows that the missing
  // user is looked at before the caller is.
  ASSERT_TRUE(ensureWindowsNativeDesktop(plain).ok());
  EXPECT_TRUE(Registry().tasks.empty());
  EXPECT_EQ(Starts(), 0u);
  // The whole step refuses a caller that is not SYSTEM.
  ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kElevated).ok());
  EXPECT_EQ(ensureWindowsNativeDesktop(plan_).text(), kOnlySystem);
}

}  // namespace
}  // namespace pexo::manager::desktop
