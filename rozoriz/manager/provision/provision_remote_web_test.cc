/*
 * Runs the initial remote Web setup and the entry scan against a temporary Windows host. The
 * fixture builds a data tree with the state rule's access list, Plan wraps a setup into an
 * installation plan, and Scan feeds a directory's entries to windowsInitialTLSChild. One test
 * installs twice and then scans the result; the other plants files and directories under remote
 * Web names and expects a particular refusal for each.
 */
#include "rozoriz/manager/provision/provision_remote_web.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::provision {
namespace {

// A development enrollment whose Rozoriz data tree already carries the state
// rule for the current account, which stands in for the backend account.
class InitialRemoteWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::SampleEnrollment("development");
    backend_ = win::CurrentAccountSid().value();
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\rozoriz", nullptr).ok());
    // The root comes first because the data directory is created inside it.
    for (const std::string& dir : {config_.rozorizDataRoot, Data()}) MakeStateDirectory(dir);
  }

  std::string Data() const { return winpath::Join(config_.rozorizDataRoot, "data"); }

  void MakeStateDirectory(const std::string& path) const {
    const std::string me = backend_.ToString();
    // P blocks inheritance from the parent, which leaves full access to SYSTEM and the current
    // account alone. OICI passes both entries on to files and directories created inside.
    auto sd = win::SddlToSecurityDescriptor("O:" + me + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    ASSERT_TRUE(win::CreateDirectory(path, &sa).ok()) << path;
  }
  void MakeStateFile(const std::string& path, const std::string& bytes) const {
    const std::string me = backend_.ToString();
    // Same owner and accounts as for a directory, but without the inheritance flags, which have no
    // use on a file.
    auto sd = win::SddlToSecurityDescriptor("O:" + me + "D:P(A;;FA;;;SY)(A;;FA;;;" + me + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    // Creation fails if the path exists, so a test cannot silently replace an entry it made
    // earlier.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }

  // The installation plan of this enrollment, with `setup` as its remote Web.
  WindowsProvisionPlan Plan(const remoteweb::Setup* setup) const {
    WindowsProvisionPlan plan;
    plan.enrollment = config_;
    if (setup != nullptr) plan.remoteWeb = *setup;
    return plan;
  }

  // Every entry of `dir` through windowsInitialTLSChild; the first error.
  Status Scan(const std::string& dir, const remoteweb::Setup* setup, size_t* recognised = nullptr) const {
    const WindowsProvisionPlan plan = Plan(setup);
    auto entries = win::ReadDirectory(dir);
    if (!entries.ok()) return entries.status();
    for (const win::DirEntry& e : *entries) {
      Result<bool> r = windowsInitialTLSChild(dir, e, backend_, plan);
      if (!r.ok()) return r.status();
      // Added to and not reset, so one counter can run over several directories.
      if (*r && recognised != nullptr) ++*recognised;
    }
    return Status();
  }

  win::testing::TempHost host_;
  config::Config config_;
  win::Sid backend_;
  const remoteweb::Setup setup_{1, "0.0.0.0:8443", {"https://10.0.0.5:8443"}};
};

TEST_F(InitialRemoteWebTest, SameSetupTwiceGivesTheSameIdentityAndTheScanAcceptsIt) {
  // Installation runs as SYSTEM, which owns what it creates.
  win::ScopedImpersonation system(win::LocalSystemToken());
  Result<std::optional<remoteweb::Report>> first = ensureWindowsInitialRemoteWeb(backend_, Plan(&setup_));
  ASSERT_TRUE(first.ok()) << first.status().text();
  ASSERT_TRUE(first->has_value());
  Result<std::optional<remoteweb::Report>> second = ensureWindowsInitialRemoteWeb(backend_, Plan(&setup_));
  ASSERT_TRUE(second.ok()) << second.status().text();
  // An equal certificate hash shows that the second run kept the identity instead of making a new
  // one.
  EXPECT_EQ((*second)->certificateSha256, (*first)->certificateSha256);

  size_t recognised = 0;
  // The data directory is itself an entry of the root, but it has no remote Web name and passes
  // uncounted. The root therefore adds 1 and the data directory 3.
  EXPECT_TRUE(Scan(config_.rozorizDataRoot, &setup_, &recognised).ok());
  EXPECT_TRUE(Scan(Data(), &setup_, &recognised).ok());
  EXPECT_EQ(recognised, 4u);  // the guard, the configuration, the owner lock, the key directory

  // Without a setup nothing is planned and nothing recognised.
  Result<std::optional<remoteweb::Report>> none = ensureWindowsInitialRemoteWeb(backend_, Plan(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Scan only adds to the counter, so the 4 from above must be cleared first.
  recognised = 0;
  EXPECT_TRUE(Scan(Data(), nullptr, &recognised).ok());
  EXPECT_EQ(recognised, 0u);

  remoteweb::Setup other = setup_;
  // Only the origin changes. The stored configuration is not rewritten to suit the new setup; the
  // call fails instead.
  other.origins = {"https://10.0.0.6:8443"};
  EXPECT_EQ(ensureWindowsInitialRemoteWeb(backend_, Plan(&other)).status().text(), remoteweb::kConfigDiffers);
}

TEST_F(InitialRemoteWebTest, ScanRefusesForeignEntriesUnderRemoteWebNames) {
  const std::string hex(32, 'a');
  MakeStateFile(Data() + "\\.remote-web-" + hex + ".json", "{}");
  EXPECT_TRUE(Scan(Data(), &setup_).ok()) << "a leftover temporary configuration is accepted";

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  const Case cases[] = {
      {"third member",
       [&] {
         // Two of the three members have permitted names. The count is judged before the names, so
         // the error is kInitialRetained and not kInitialMember.
         MakeStateDirectory(Data() + "\\remote-web-" + hex);
         for (const char* n : {"certificate.pem", "private-key.pem", "extra.pem"}) {
           MakeStateFile(Data() + "\\remote-web-" + hex + "\\" + n, "x");
         }
       },
       kInitialRetained},
      {"file under the key directory's name", [&] { MakeStateFile(Data() + "\\remote-web-" + std::string(32, 'b'), "x"); },
       kInitialNotDirectory},
      {"non-empty guard", [&] { MakeStateFile(config_.rozorizDataRoot + "\\rozoriz-state.lock", "x"); },
       kInitialBounded},
  };
  for (const Case& c : cases) {
    // The host must exist before SetUp is called again, since SetUp builds this case's tree on it,
    // apart from the entries of earlier cases.
    win::testing::TempHost host;
    SetUp();
    c.make();
    Status a = Scan(config_.rozorizDataRoot, &setup_);
    Status b = Scan(Data(), &setup_);
    // The root's error is preferred, and the data directory's is used when the root scans without
    // one. The guard case fails in the root, the other two in the data directory.
    EXPECT_EQ(a.ok() ? b.text() : a.text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pexo::manager::provision
