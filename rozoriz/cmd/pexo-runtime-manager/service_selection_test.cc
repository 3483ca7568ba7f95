// Rewriting a service's whole configuration on the emulated service control
// manager, and the judgement of a host-control enrollment change.
#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_selection.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::cli {
namespace {

using manager::testing::SampleEnrollment;

// Starts each test with a service that already has two dependencies, so that an update which
// merely kept the old list would show.
class ServiceSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    // The two services named as dependencies are created first, so they exist when the main
    // service refers to them.
    for (const char* name : {"PexoRozorizManagerRecovery", "OtherService"}) {
      win::CreateServiceArgs a;
      a.service_name = name;
      a.binary_path_name = "C:\\x\\r.exe";
      ASSERT_TRUE(win::CreateService(*scm, a).ok());
    }
    win::CreateServiceArgs a;
    a.service_name = "PexoRozorizManager";
    a.binary_path_name = "C:\\old\\pexo-runtime-manager.exe serve";
    a.dependencies = {"PexoRozorizManagerRecovery", "OtherService"};
    auto s = win::CreateService(*scm, a);
    ASSERT_TRUE(s.ok()) << s.status().text();
    service_ = std::move(*s);
  }

  // Every value set here differs from the defaults of WantedServiceConfig or from what SetUp
  // created, so a setting that was not written is noticed when it is read back. The account and
  // password stay empty.
  WantedServiceConfig Wanted(std::vector<std::string> dependencies) {
    WantedServiceConfig w;
    w.startType = win::SERVICE_AUTO_START;
    w.imagePath = "\"C:\\new dir\\pexo-runtime-manager.exe\" serve --config C:\\c\\e.json";
    w.dependencies = std::move(dependencies);
    w.displayName = "Pexo Rozoriz Manager";
    w.description = "Manager";
    w.sidType = win::SERVICE_SID_TYPE_UNRESTRICTED;
    w.delayedAutoStart = true;
    return w;
  }

  // Declared before the service handle: members are destroyed in reverse order, so the handle is
  // closed while the emulated host still exists.
  win::testing::TempHost host_;
  win::Service service_;
};

TEST_F(ServiceSelectionTest, DependenciesBecomeExactlyTheWantedOnes) {
  // To none: every old dependency goes.
  ASSERT_TRUE(updateWindowsServiceSelection(service_, Wanted({})).ok());
  auto q = win::QueryServiceConfig(service_);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->lpDependencies.empty());
  EXPECT_EQ(q->lpBinaryPathName, "\"C:\\new dir\\pexo-runtime-manager.exe\" serve --config C:\\c\\e.json");
  EXPECT_EQ(q->dwStartType, win::SERVICE_AUTO_START);
  EXPECT_EQ(q->lpDisplayName, "Pexo Rozoriz Manager");
  win::SERVICE_SID_INFO sid;
  ASSERT_TRUE(win::QueryServiceConfig2(service_, &sid).ok());
  EXPECT_EQ(sid.dwServiceSidType, win::SERVICE_SID_TYPE_UNRESTRICTED);
  win::SERVICE_DELAYED_AUTO_START_INFO delayed;
  ASSERT_TRUE(win::QueryServiceConfig2(service_, &delayed).ok());
  EXPECT_TRUE(delayed.fDelayedAutostart);
  win::SERVICE_DESCRIPTION description;
  ASSERT_TRUE(win::QueryServiceConfig2(service_, &description).ok());
  EXPECT_EQ(description.lpDescription, "Manager");

  // To one: the list replaces whatever was there; again to none.
  ASSERT_TRUE(updateWindowsServiceSelection(service_, Wanted({"PexoRozorizManagerRecovery"})).ok());
  // The list is compared whole, so a leftover OtherService from the first configuration would fail
  // here as well as a missing entry.
  EXPECT_EQ(win::QueryServiceConfig(service_)->lpDependencies, std::vector<std::string>{"PexoRozorizManagerRecovery"});
  ASSERT_TRUE(updateWindowsServiceSelection(service_, Wanted({})).ok());
  EXPECT_TRUE(win::QueryServiceConfig(service_)->lpDependencies.empty());
}

TEST_F(ServiceSelectionTest, RefusedChangeIsThePlatformsError) {
  // A non-empty list skips the clearing call, so the first request the platform sees is the full
  // update.
  WantedServiceConfig w = Wanted({"NoSuchService"});
  w.serviceType = 0x7;  // not a service type
  EXPECT_FALSE(updateWindowsServiceSelection(service_, w).ok());
}

std::string EnrollmentBytes(const manager::config::Config& c) { return *json::EncodeCompact(c); }

// Each row spoils one otherwise well-formed change and names the refusal expected. The sample
// enrollment is not a Linux one, so even the unedited change ends in a refusal.
TEST(HostControlServiceChangeTest, OnlyBoundedLinuxChangesPass) {
  const manager::config::Config current = SampleEnrollment("production");
  manager::config::Config after = current;
  after.hostControl = true;
  const std::string digest(64, 'a');
  HostControlServiceChange good{Base64Encode(EnrollmentBytes(current)), Base64Encode(EnrollmentBytes(after)), digest};

  struct Case {
    const char* name;
    std::function<void(HostControlServiceChange&)> edit;
    std::string_view want;
  };
  // The rows follow the order of the checks in configs: the ones expecting the bounded error stop
  // at the digest, the decoding, the size or the parsing, while the ones expecting the Linux error
  // have passed all of these.
  const Case cases[] = {
      {"upper-case digest", [](HostControlServiceChange& c) { c.privateSha256[3] = 'A'; }, kHostEnrollmentBounded},
      {"short digest", [](HostControlServiceChange& c) { c.privateSha256.pop_back(); }, kHostEnrollmentBounded},
      {"empty before", [](HostControlServiceChange& c) { c.before.clear(); }, kHostEnrollmentBounded},
      {"not base64", [](HostControlServiceChange& c) { c.after = "%%%"; }, kHostEnrollmentBounded},
      {"before too long",
       [](HostControlServiceChange& c) { c.before = Base64Encode(std::string(65537, ' ')); },
       kHostEnrollmentBounded},
      {"not an enrollment", [](HostControlServiceChange& c) { c.after = Base64Encode("{\"x\":1}"); },
       kHostEnrollmentBounded},
      // A bounded, decodable change of a Windows enrollment: never permitted.
      {"windows enrollment", [](HostControlServiceChange&) {}, kHostEnrollmentLinuxOnly},
      // The size test alone: 65,536 bytes of padding pass it and fail later.
      {"before of exactly the limit",
       [&](HostControlServiceChange& c) {
         std::string bytes = EnrollmentBytes(current);
         // Trailing spaces are still valid JSON, so the padding alters the size alone. An
         // enrollment of 1000 bytes would get 64536 spaces and reach exactly 65536.
         bytes.append(kHostEnrollmentLimit - bytes.size(), ' ');
         c.before = Base64Encode(bytes);
       },
       kHostEnrollmentLinuxOnly},
  };
  for (const Case& k : cases) {
    // Every row edits its own copy, so one row's damage does not carry over into the next.
    HostControlServiceChange change = good;
    k.edit(change);
    EXPECT_EQ(HostControlServiceChange::configs(&change, current).status().text(), k.want) << k.name;
  }
  // An absent change gets the same answer as a malformed one and is not dereferenced.
  EXPECT_EQ(HostControlServiceChange::configs(nullptr, current).status().text(), kHostEnrollmentBounded);
}

}  // namespace
}  // namespace pexo::cli
