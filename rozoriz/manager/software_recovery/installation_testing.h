// Test support of the recovery service's operations on the emulated host:
// the fixed installation with the test running as SYSTEM, three signed
// Manager releases placed under the code root (the bootstrap B, the
// previous P and the current M, as the software state names them), and the
// services, processes and task records the tests set up. Built with
// PEXO_PASSIVE_CHILD.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/wait.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/testing/held_processes.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"

namespace pexo::manager::software_recovery {

// Its members are public: tests hand the fixture to tables of cases.
class RecoveryInstallationTest : public ::testing::Test {
 public:
  static constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
  static constexpr char kConfigDir[] = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";

  // The executable of the release `version`: by default a program that
  // runs until its standard input closes, the version appended so that
  // each release has a digest of its own.
  virtual std::string ExecutableBytes(const std::string& version) {
    return manager::testing::Slurp(PEXO_PASSIVE_CHILD) + version;
  }

  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = manager::testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    updater_.Config = *layout;
    updater_.CodeRoot = kCodeRoot;
    for (auto [release, version] : {std::pair{&b_, "1.1.0"}, {&p_, "1.2.0"}, {&m_, "1.3.0"}}) {
      const std::string bytes = ExecutableBytes(version);
      *release = updates::testing::SignedManagerRelease(version, bytes);
      ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(Exe(*release)), 0755).ok());
      ASSERT_TRUE(config::atomicWriteDurable(Exe(*release), bytes, 0755).ok());
    }
    updater_.Policy.formatVersion = 1;
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = b_;
    software::SoftwareUpdater copy = updater_;
    updater_.Host = std::make_shared<software_host::windowsSoftwareHost>(std::move(copy), nullptr);
    software::SoftwareState state;
    state.formatVersion = 1;
    state.current = m_;
    state.previous = p_;
    ASSERT_TRUE(manager::testing::WriteSoftwareState(updater_.Config, state).ok());
  }

  void TearDown() override { held_.EndAll(); }

  static std::string Exe(const software::SoftwareRelease& r) {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }
  static std::string Line(const std::vector<std::string>& args) { return win::BuildCommandLine(args).value(); }

  static void Create(const win::ServiceManager& scm, std::string name, const std::vector<std::string>& args,
                     std::string account, std::vector<std::string> dependencies, uint32_t start) {
    win::CreateServiceArgs a;
    a.service_name = std::move(name);
    a.binary_path_name = Line(args);
    a.start_type = start;
    a.service_start_name = std::move(account);
    a.dependencies = std::move(dependencies);
    Result<win::Service> s = win::CreateService(scm, a);
    ASSERT_TRUE(s.ok()) << s.status().text();
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
  }

  std::string Data(std::string_view name) const {
    return winpath::Join(config::StateDataDir(updater_.Config), std::string(name));
  }

  using Running = manager::testing::HeldProcesses::Running;
  // Starts `image` with `args` after it, as `token`; it runs until its
  // standard input closes, at the latest when the test ends.
  Running& Start(const std::string& image, const std::vector<std::string>& args, const win::Token& token) {
    std::vector<std::string> all{image};
    all.insert(all.end(), args.begin(), args.end());
    return held_.Start(image, all, token);
  }

  // The task recorded under its own id, the pointer naming it.
  void RecordTask(software::SoftwareTaskRecord t) {
    t.digest = control::controlRequestDigest(t.request);
    (void)win::CreateDirectory(Data("software-tasks"), nullptr);
    Status st = provision::writeWindowsProvisionJSON(Data("software-tasks\\" + t.request.requestId + ".json"), t);
    ASSERT_TRUE(st.ok()) << st.text();
    software::SoftwareTaskPointer pointer{1, t.identity, t.request.requestId, t.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(Data("software-task-current.json"), pointer).ok());
  }

  // A running "software-refresh-recovery" task of `requestId` for `review`,
  // executed by M.
  software::SoftwareTaskRecord RefreshTask(const std::string& requestId,
                                           const managerwire::ManagerRecoveryRefresh& review) const {
    software::SoftwareTaskRecord t;
    t.formatVersion = 1;
    t.identity = {updater_.Config.projectId, updater_.Config.profileId};
    t.request.requestId = requestId;
    t.request.command = "software-refresh-recovery";
    t.request.scope = t.identity;
    t.request.recovery = review;
    t.executor = json::RawJson{json::EncodeCompact(m_).value()};
    t.phase = "running";
    return t;
  }

  win::testing::TempHost host_;
  software::SoftwareUpdater updater_;
  software::SoftwareRelease b_, p_, m_;
  manager::testing::HeldProcesses held_{30'000};
};

}  // namespace pexo::manager::software_recovery
