/*
 * Runs openInboxPackage on a temporary host to check which inboxes and artifacts it refuses, with
 * which message, and what an open artifact keeps others from doing. The fixture gives each test a
 * fresh inbox with one artifact of 20 bytes. Sharing conflicts are provoked from other processes,
 * and the exact refusal text shows which check stopped the call.
 */
#include "rozoriz/manager/release/inbox.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/testing/access.h"

namespace pexo::manager::release {
namespace {

using namespace pexo::win;
using manager::testing::Child;
using manager::testing::InOtherProcess;
using manager::testing::Keep;

constexpr char kInbox[] = "C:\\ProgramData\\Pexo\\inbox";
constexpr char kName[] = "pkg-0123abcd.pexopkg";
const std::string kArtifact = std::string(kInbox) + "\\" + kName;

// The descriptor is passed at creation, so the directory never exists with other rights.
void MakeDir(const std::string& path, const std::string& sddl) {
  SecurityDescriptor sd = SddlToSecurityDescriptor(sddl).value();
  SecurityAttributes sa{&sd, false};
  ASSERT_TRUE(CreateDirectory(path, &sa).ok()) << path;
}

// Fails if the path exists. The handle shares nothing, so it has to be gone before a test opens
// the file; it ends with this function.
void WriteNew(const std::string& path, std::string_view bytes) {
  Result<File> f = CreateFile(path, kGenericWrite, 0, nullptr, kCreateNew, kFileAttributeNormal);
  ASSERT_TRUE(f.ok()) << path << ": " << f.status().text();
  ASSERT_TRUE(WriteFile(*f, bytes.data(), bytes.size()).ok());
}

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Owned by Administrators, with inheritance from above cut off: full control for SYSTEM and
    // Administrators, read access for Users. This is an inbox the path rule accepts.
    const std::string dir = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
    MakeDir("C:\\ProgramData\\Pexo", dir);
    MakeDir(kInbox, dir);
    WriteNew(kArtifact, "signed package bytes");
  }
  win::testing::TempHost host_;
};

TEST_F(InboxTest, OpenArtifactIsPinnedWhileOpen) {
  Result<File> f = openInboxPackage(kInbox, kName);
  ASSERT_TRUE(f.ok()) << f.status().text();
  EXPECT_EQ(ReadAll(*f, 1024).value(), "signed package bytes");
  char buf[64];
  WriteNew("C:\\ProgramData\\Pexo\\other", "planted");

  // Another process can neither delete, overwrite, rename nor replace it.
  auto sharing = [](const Status& st) { return IsWin32(st, win32::kSharingViolation); };
  EXPECT_TRUE(InOtherProcess([&] { return sharing(DeleteFile(kArtifact)); }));
  EXPECT_TRUE(InOtherProcess([&] {
    return sharing(CreateFile(kArtifact, kGenericWrite, kFileShareRead, nullptr, kOpenExisting, 0).status());
  }));
  EXPECT_TRUE(InOtherProcess([&] { return sharing(MoveFileEx(kArtifact, std::string(kInbox) + "\\moved", 0)); }));
  // The planted file lies on the same volume, so this is a plain replacing rename, and it fails
  // because f still holds the target open. Only the failure is checked, not its code.
  Status replaced = MoveFileEx("C:\\ProgramData\\Pexo\\other", kArtifact, kMoveFileReplaceExisting);
  EXPECT_FALSE(replaced.ok());
  // Readers may share it.
  EXPECT_TRUE(openInboxPackage(kInbox, kName).ok());

  // After all the attempts the first handle still reads the 20 original bytes.
  EXPECT_EQ(ReadFileAt(*f, buf, sizeof buf, 0).value(), 20u);
  ASSERT_TRUE(f->Close().ok());
  // Deleting succeeds once the handle is closed, so the handle alone kept the file in place.
  Status removed = DeleteFile(kArtifact);
  EXPECT_TRUE(removed.ok()) << removed.text();
}

TEST_F(InboxTest, UploadStillBeingWrittenIsRefused) {
  // The child shares reading, yet its append access conflicts with an open that allows others to
  // read only. Killing it closes the handle, and the same call then succeeds.
  Child uploader([&] {
    return Keep(CreateFile(kArtifact, kFileAppendData, kFileShareRead, nullptr, kOpenExisting, 0));
  });
  ASSERT_TRUE(uploader.result());
  EXPECT_TRUE(IsWin32(openInboxPackage(kInbox, kName).status(), win32::kSharingViolation));
  uploader.Kill();
  EXPECT_TRUE(openInboxPackage(kInbox, kName).ok());
}

TEST_F(InboxTest, LinkedOrIrregularArtifactsAreRefused) {
  // The hard link raises the count of the one file to two, so the original name is refused below
  // along with "hard".
  ASSERT_TRUE(CreateHardLink(std::string(kInbox) + "\\hard", kArtifact).ok());
  ASSERT_TRUE(CreateSymbolicLink(std::string(kInbox) + "\\symlink", kArtifact, 0).ok());
  WriteNew("C:\\ProgramData\\outside", "x");
  ASSERT_TRUE(CreateSymbolicLink(std::string(kInbox) + "\\outlink", "C:\\ProgramData\\outside", 0).ok());
  ASSERT_TRUE(CreateDirectory(std::string(kInbox) + "\\dir", nullptr).ok());
  ASSERT_TRUE(CreateJunction(std::string(kInbox) + "\\junction", "C:\\ProgramData").ok());
  for (const char* name : {"hard", kName, "symlink", "outlink", "dir", "junction"}) {
    EXPECT_EQ(openInboxPackage(kInbox, name).status().text(), kInboxArtifactShape) << name;
  }
  // A missing artifact keeps its not-found status, so a caller can tell it from a refused one.
  EXPECT_TRUE(IsNotFound(openInboxPackage(kInbox, "missing").status()));
}

TEST_F(InboxTest, InboxMustBeTrustedAndReal) {
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\Pexo\\inbox-link", kInbox).ok());
  EXPECT_EQ(openInboxPackage("C:\\ProgramData\\Pexo\\inbox-link", kName).status().text(), kInboxNotDirectory);
  // An inbox reached through a junction among its ancestors.
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\PexoLink", "C:\\ProgramData\\Pexo").ok());
  // The last component is a real directory here, so the early link check passes and the path rule
  // refuses with its own text.
  EXPECT_EQ(openInboxPackage("C:\\ProgramData\\PexoLink\\inbox", kName).status().text(), access::kTrustedPathLink);
  // Users may add files to the inbox: not trusted.
  MakeDir("C:\\ProgramData\\Pexo\\open", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x6;;;BU)");
  EXPECT_NE(openInboxPackage("C:\\ProgramData\\Pexo\\open", kName).status().text().find(access::kTrustedPathWritable),
            std::string::npos);
  // The account test applies whatever the enrollment's mode.
  ScopedImpersonation as(UserToken(Sid::Parse("S-1-5-21-7-8-9-1001").value(), true, false));
  // The thread acts as an ordinary user until the end of the scope, so this case comes last, after
  // the setup that needs more rights.
  EXPECT_EQ(openInboxPackage(kInbox, kName).status().text(), access::kTrustedPathAccount);
}

TEST_F(InboxTest, ShapesRefusedWithoutTouchingTheDisk) {
  const std::string long_name(202, 'a');
  // The inbox is valid throughout, so the shared message can come only from the name.
  const char* names[] = {"",       "..",      ".hidden", "a\\b", "a/b", "a:b", "C:x", "pkg.", "NUL",
                         "con.txt", "a b",    "_x"};
  for (const char* name : names) {
    EXPECT_EQ(openInboxPackage(kInbox, name).status().text(), kInboxShape) << name;
  }
  EXPECT_EQ(openInboxPackage(kInbox, long_name).status().text(), kInboxShape);
  // The limit from both sides: 202 characters fail on shape, while 201 get as far as the disk and
  // are simply not found.
  EXPECT_TRUE(IsNotFound(openInboxPackage(kInbox, std::string(201, 'a')).status()));
  // In order: a trailing separator, a bare drive root, a drive-relative path, a relative path, a
  // network share, a device prefix, a dot segment and a rooted path without a drive.
  const char* inboxes[] = {"C:\\ProgramData\\Pexo\\inbox\\", "C:\\", "C:inbox", "Pexo\\inbox",
                           "\\\\server\\share\\inbox", "\\\\?\\C:\\inbox", "C:\\ProgramData\\.\\Pexo\\inbox",
                           "\\ProgramData\\inbox"};
  for (const char* inbox : inboxes) {
    EXPECT_EQ(openInboxPackage(inbox, kName).status().text(), kInboxShape) << inbox;
  }
}

}  // namespace
}  // namespace pexo::manager::release
