#include "rozoriz/manager/runtime/host_control.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::runtime {
namespace {

// The daemon's side as host control sees it.
class HostDaemonSteps final : public daemon::HostDaemon {
 public:
  explicit HostDaemonSteps(const activation::Manager& m) : m_(m) {}
  const activation::Manager& hostManager() const override { return m_; }
  // Neither this nor `stopForHostPower` is reached here, since both calls of `start` return before
  // the worker exists.
  std::function<void()> tryOperation() override { return [] {}; }
  Status stopForHostPower(const Context&) override { return Status(); }

 private:
  // Held by reference, so the Manager must outlive this object and any start made with it.
  const activation::Manager& m_;
};

TEST(WindowsHostControlTest, StartsOnlyWithTheManagersProcessServices) {
  win::testing::TempHost host;
  config::Config config = testing::FakeDeviceConfig();
  // The layout comes first, since the fakes and the Manager are given paths inside it.
  ASSERT_TRUE(config::PrepareLayout(config, *testing::TrustingPathRules()).ok());
  auto services = std::make_shared<testing::FakeServices>(
      winpath::Join(config::StateDataDir(config), "backend-process.json"), false);
  auto state = std::make_shared<testing::FakeState>(winpath::Join(config.rozorizDataRoot, "state.txt"),
                                                    config::StateBackupsDir(config));
  Result<activation::Manager> m = New(services, state, config, testing::TrustingPathRules());
  ASSERT_TRUE(m.ok()) << m.status().text();
  const Context ctx = Context::Background();

  // Without host control in the enrollment nothing starts.
  WindowsHostControl none(nullptr);
  HostDaemonSteps plain(*m);
  auto stop = none.start(ctx, plain);
  ASSERT_TRUE(stop.ok()) << stop.status().text();
  (*stop)();

  // With it, a Manager whose supervisor is not the process services this
  // root built is refused.
  activation::Manager enrolled = testing::Changed(*m, [](activation::ManagerParts& p) { p.config.hostControl = true; });
  HostDaemonSteps daemon(enrolled);
  // The same `none` object succeeded above; only the enrollment flag differs. This fixes the order
  // of the checks: missing process services matter only once host control is enabled.
  EXPECT_EQ(none.start(ctx, daemon).status().text(), "enrolled process services required for host control");
}

}  // namespace
}  // namespace pexo::manager::runtime
