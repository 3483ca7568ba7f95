/*
 * Runs the handle check and both modes of the receipt read against files with chosen owners,
 * access lists, links and lengths on a temporary host. The fixture prepares the account and the
 * directory that the cases build on. The two receipt tests mirror each other: the installer's
 * descriptor is refused in development and accepted in production, and the account's own
 * descriptor the other way round.
 */
#include "rozoriz/manager/config/private_record.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/protect.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/testing/access.h"

namespace pexo::manager::config {
namespace {

using namespace pexo::win;
using manager::testing::MakeObject;

constexpr char kDir[] = "C:\\ProgramData\\Pexo\\";

class PrivateRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SID must be known before Private() is called, since it becomes both the owner and an
    // entry of the descriptor.
    me_ = CurrentAccountSid().value().ToString();
    ASSERT_TRUE(MakeObject("C:\\ProgramData\\Pexo", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).ok());
  }
  // The P keeps the list from inheriting. Without it the directory's inheritable Administrators
  // entry could reach the file and break the private rule.
  std::string Private() const { return "O:" + me_ + "D:P(A;;FA;;;SY)(A;;FA;;;" + me_ + ")"; }
  win::testing::TempHost host_;
  std::string me_;
};

TEST_F(PrivateRecordTest, SettingsHandleCheck) {
  const std::string d = kDir;
  ASSERT_TRUE(MakeObject(d + "private.json", Private(), false, "{}").ok());
  ASSERT_TRUE(MakeObject(d + "linked.json", Private(), false, "{}").ok());
  // The second name raises the link count of linked.json to 2, which the check refuses whichever
  // name is opened.
  ASSERT_TRUE(CreateHardLink(d + "second.json", d + "linked.json").ok());
  ASSERT_TRUE(MakeObject(d + "shared.json", Private() + "(A;;FR;;;BA)", false, "{}").ok());
  // A symbolic link leaves the target's link count at 1, so private.json still passes after this.
  ASSERT_TRUE(CreateSymbolicLink(d + "link.json", d + "private.json", 0).ok());
  struct Case {
    const char* name;
    std::string_view want;
  };
  const Case cases[] = {
      {"private.json", ""},
      {"linked.json", kPrivateSettingsShape},
      {"link.json", kPrivateSettingsShape},
      {"shared.json", kPrivateForeignEntry},
  };
  for (const Case& c : cases) {
    // Without the reparse flag the open of link.json would land on private.json and pass.
    // Read-control access is needed to read the owner and the access list from the handle.
    Result<File> f = CreateFile(d + c.name, kFileGenericRead | kReadControl, kFileShareRead, nullptr, kOpenExisting,
                                kFileFlagOpenReparsePoint);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(checkPrivateSettingsHandle(*f).text(), c.want) << c.name;
  }
}

TEST_F(PrivateRecordTest, DevelopmentReceiptIsPrivateAndBounded) {
  Config dev;
  dev.mode = "development";
  const std::string d = kDir;
  // Ten bytes against a limit of 10 is the largest size accepted; the next file is one byte
  // longer.
  ASSERT_TRUE(MakeObject(d + "exact", Private(), false, "0123456789").ok());
  ASSERT_TRUE(MakeObject(d + "over", Private(), false, "0123456789X").ok());
  ASSERT_TRUE(MakeObject(d + "empty", Private(), false).ok());
  ASSERT_TRUE(MakeObject(d + "installer", access::windowsInstallerSddl(false, false), false, "{}").ok());
  ASSERT_TRUE(CreateSymbolicLink(d + "link", d + "exact", 0).ok());
  EXPECT_EQ(readPrivateManagerReceipt(d + "exact", 10, dev).value(), "0123456789");
  EXPECT_EQ(readPrivateManagerReceipt(d + "over", 10, dev).status().text(), kPrivateReceiptBounded);
  EXPECT_EQ(readPrivateManagerReceipt(d + "empty", 10, dev).status().text(), kPrivateReceiptBounded);
  EXPECT_EQ(readPrivateManagerReceipt(d + "link", 10, dev).status().text(), kPrivateSettingsShape);
  // Administrators may read it: not private to this account.
  EXPECT_EQ(readPrivateManagerReceipt(d + "installer", 10, dev).status().text(), kPrivateOwnerRequired);
  // The not-found error must come through recognisable, because bytesIfPresent turns exactly that
  // error into "no record".
  EXPECT_TRUE(IsNotFound(readPrivateManagerReceipt(d + "missing", 10, dev).status()));
}

TEST_F(PrivateRecordTest, ProductionReceiptUsesTheInstallerRule) {
  Config prod;
  prod.mode = "production";
  const std::string d = kDir;
  ASSERT_TRUE(MakeObject(d + "receipt", access::windowsInstallerSddl(false, false), false, "{\"a\":1}").ok());
  ASSERT_TRUE(MakeObject(d + "mine", Private(), false, "{}").ok());
  EXPECT_EQ(readPrivateManagerReceipt(d + "receipt", 64, prod).value(), "{\"a\":1}");
  // The receipt is 7 bytes long, so a limit of 6 is one short.
  EXPECT_EQ(readPrivateManagerReceipt(d + "receipt", 6, prod).status().text(), access::kInstallerBounded);
  // A user owner is never admitted here.
  EXPECT_EQ(readPrivateManagerReceipt(d + "mine", 64, prod).status().text(), access::kInstallerOwner);
  // Read sharing only: a writer that holds the receipt makes the read fail.
  Result<File> writer = CreateFile(d + "receipt", kFileAppendData, kFileShareRead, nullptr, kOpenExisting, 0);
  // The writer itself shares reading, so the violation below comes from the reader's refusal to
  // share writing. The handle has to stay open across that call.
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(IsWin32(readPrivateManagerReceipt(d + "receipt", 64, prod).status(), win32::kSharingViolation));
}

}  // namespace
}  // namespace pexo::manager::config
