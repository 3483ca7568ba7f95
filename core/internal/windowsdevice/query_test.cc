/*
 * Checks how Query answers for a DOS drive name: from the system for an ordinary process, and from
 * a JSON snapshot on disk for a process inside an AppContainer. The fixture prepares a sandboxed
 * token and the snapshot folder, Plant writes and protects devices.json, and LookupInside runs the
 * query in a child process that carries the token. Answers and refusals both come back as text, so
 * a test plants one variant and compares one string. Plant has to come before LookupInside, since
 * the child reads what is on disk at that moment.
 */
#include "core/internal/windowsdevice/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/drives.h"
#include "core/platform/testing/forked_child.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::windowsdevice {
namespace {

constexpr char kAppContainer[] = "S-1-15-2-1111-2222-3333-4444-5555-6666-7777";
constexpr char kMediumNoWriteUp[] = "S:(ML;;NW;;;ME)";

TEST(DriveLookupTest, OutsideAnAppContainerAsksTheSystem) {
  win::testing::TempHost host;
  ASSERT_TRUE(win::testing::AddSubstDrive('S', "C:\\ProgramData").ok());
  EXPECT_EQ(*Query("C:"), "\\Device\\HarddiskVolume3");
  EXPECT_EQ(*Query("S:"), "\\??\\C:\\ProgramData");
  EXPECT_TRUE(IsWin32(Query("Q:").status(), win32::kFileNotFound));
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<win::AccountInfo> op = win::LookupAccountName(host_.operator_name());
    ASSERT_TRUE(op.ok());
    user_ = op->sid.ToString();
    // The token starts as the user's and is then narrowed to the container and to S-1-16-4096, low
    // integrity, which lies below the medium label on the snapshot.
    token_ = win::UserToken(op->sid, false, false);
    token_.app_container = *win::Sid::Parse(kAppContainer);
    token_.integrity = *win::Sid::Parse("S-1-16-4096");
    dir_ = "C:\\Users\\" + host_.operator_name() + "\\AppData\\Local\\Packages\\" + kAppContainer +
           "\\AC\\PexoCompilerDeviceNamespace";
    std::filesystem::create_directories(host_.HostPath(dir_));
  }

  // Builds a protected DACL of three allow rules: the container with read and execute, the user
  // with full access, and a third trustee with full access, Local System by default.
  std::string Dacl(const std::string& ac_mask = "0x1200a9", const std::string& third = "SY") const {
    return "D:P(A;;" + ac_mask + ";;;" + kAppContainer + ")(A;;FA;;;" + user_ + ")(A;;FA;;;" + third + ")";
  }
  // Writes a fresh snapshot and protects the folder in the standard way and
  // the file with `file_dacl` (standard when empty) and `label`.
  void Plant(const std::string& json, const std::string& file_dacl = "", const std::string& label = kMediumNoWriteUp) {
    const std::string file = host_.HostPath(dir_ + "\\devices.json");
    std::filesystem::remove(file);
    std::ofstream(file) << json;
    // Stays in force until Plant returns, so both calls that set owner, DACL and label run as
    // Local System.
    win::ScopedImpersonation system(win::LocalSystemToken());
    const uint32_t info = win::secinfo::kOwner | win::secinfo::kDacl | win::secinfo::kLabel | win::secinfo::kProtectedDacl;
    for (const auto& [path, sddl] : {std::pair{dir_, Dacl() + kMediumNoWriteUp},
                                     std::pair{dir_ + "\\devices.json", (file_dacl.empty() ? Dacl() : file_dacl) + label}}) {
      Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:" + user_ + sddl);
      ASSERT_TRUE(sd.ok()) << sd.status().text();
      Status set = win::SetNamedSecurityInfo(path, info, *sd);
      ASSERT_TRUE(set.ok()) << set.text();
    }
  }
  static std::string Snapshot(const std::string& app_container, const std::string& devices) {
    return "{\"formatVersion\": 1, \"appContainer\": \"" + app_container + "\", \"devices\": {" + devices +
           "}, \"writtenBy\": \"worker\"}";
  }
  // Runs the lookup of C: in a child process inside the AppContainer.
  std::string LookupInside(bool impersonate = false) {
    // The child is a separate process, so its answer comes back through a file on the host.
    const std::string out = host_.root() + "/lookup.txt";
    win::testing::Child child([&] {
      if (!win::emulated::RecordProcessToken(static_cast<uint32_t>(getpid()), token_).ok()) return false;
      if (impersonate) win::ImpersonateToken(token_);
      Result<std::string> r = Query("C:");
      std::ofstream(out) << (r.ok() ? *r : "error: " + r.status().text());
      return true;
    });
    EXPECT_TRUE(child.result());
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  win::testing::TempHost host_;
  std::string user_;
  win::Token token_;
  std::string dir_;
};

TEST_F(SnapshotTest, AProtectedSnapshotAnswersInsideTheSandbox) {
  // Four backslashes in the source are two in the file and one after JSON decoding. Volume 9
  // differs from the system's HarddiskVolume3, so the answer shows that the snapshot was used.
  Plant(Snapshot(kAppContainer, "\"C:\": \"\\\\Device\\\\HarddiskVolume9\", \"D:\": \"\\\\Device\\\\HarddiskVolume4\""));
  EXPECT_EQ(LookupInside(), "\\Device\\HarddiskVolume9");
  EXPECT_EQ(LookupInside(true), "error: primary process identity required for device snapshot");
}

TEST_F(SnapshotTest, ForeignIncompleteOrOversizedSnapshotsAreRefused) {
  std::string many;
  // Makes 26 entries, A: to Z:. The second case below adds c:, giving 27 entries and a name that
  // differs from C: in letter case alone.
  for (char d = 'A'; d <= 'Z'; ++d) many += std::string("\"") + d + ":\": \"\\\\Device\\\\V\", ";
  const std::string unavailable = "error: worker DOS device snapshot unavailable";
  for (const std::string& json : {Snapshot("S-1-15-2-9", "\"C:\": \"\\\\Device\\\\V\""),
                                  Snapshot(kAppContainer, many + "\"c:\": \"\\\\Device\\\\V\""),
                                  Snapshot(kAppContainer, "\"D:\": \"\\\\Device\\\\V\""),
                                  Snapshot(kAppContainer, "\"C:\": \"\""), std::string("")}) {
    Plant(json);
    EXPECT_EQ(LookupInside(), unavailable) << json;
  }
  Plant(std::string(32769, ' '));
  EXPECT_EQ(LookupInside(), "error: bounded immutable DOS snapshot required");
  Plant(Snapshot(kAppContainer, "\"C:\": \"\\\\Device\\\\V\""));
  // A hard link leaves content and protection alone but gives the file a second name, and that is
  // enough for a refusal.
  ASSERT_EQ(link(host_.HostPath(dir_ + "\\devices.json").c_str(), host_.HostPath(dir_ + "\\copy").c_str()), 0);
  EXPECT_EQ(LookupInside(), "error: bounded immutable DOS snapshot required");
}

TEST_F(SnapshotTest, ProtectionThatTheSandboxCouldDefeatIsRefused) {
  const std::string json = Snapshot(kAppContainer, "\"C:\": \"\\\\Device\\\\V\"");
  // Each row departs from the standard DACL in one way: a container with full access, a fourth
  // rule, Everyone as the third trustee, the user named twice, or a deny rule in a list that still
  // has three rules.
  const std::vector<std::pair<std::string, std::string>> dacls = {
      {Dacl("FA"), "DOS snapshot is writable by its compiler"},
      {Dacl() + "(A;;FR;;;BA)", "closed DOS snapshot DACL required"},
      {Dacl("0x1200a9", "WD"), "foreign DOS snapshot trustee"},
      {Dacl("0x1200a9", user_), "ambiguous DOS snapshot access rule"},
      {"D:P(A;;0x1200a9;;;" + std::string(kAppContainer) + ")(D;;FA;;;BG)(A;;FA;;;" + user_ + ")",
       "invalid DOS snapshot access rule"},
  };
  for (const auto& [dacl, error] : dacls) {
    Plant(json, dacl);
    EXPECT_EQ(LookupInside(), "error: " + error) << dacl;
  }
  // An empty DACL argument selects the standard one, so here the label is the single difference:
  // first low instead of medium, then no-execute-up instead of no-write-up.
  Plant(json, "", "S:(ML;;NW;;;LW)");
  EXPECT_EQ(LookupInside(), "error: medium-integrity DOS snapshot required");
  Plant(json, "", "S:(ML;;NX;;;ME)");
  EXPECT_EQ(LookupInside(), "error: DOS snapshot must prohibit write-up");
}

}  // namespace
}  // namespace pexo::windowsdevice
