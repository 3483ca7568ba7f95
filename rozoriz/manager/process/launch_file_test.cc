// The one-start launch file and the service-child receipt on an emulated
// host: the writer's access list and traversal grants, the reader's path and
// access rules, and the receipt's binding to the launch bytes.
#include "rozoriz/manager/process/launch_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/access_rights.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/backend_service.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::process {
namespace {

// Checks the launch writer, its reader and access check, the traversal grants and the service
// receipt against each other. The fixture tests run as SYSTEM on an emulated host, with the
// backend service and directory layout created first, because the writer needs them; one test then
// swaps the token. A launch goes from the sample through the writer to a file, whose path and
// digest feed the reader. The shape and receipt tests need no host and work on launches in memory.
// Most refusals are pinned to their exact text, so the order of the checks matters as well as the
// outcome.
BackendServiceLaunch SampleLaunch() {
  BackendServiceLaunch l;
  l.config = testing::SampleEnrollment("production");
  l.requestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  l.releaseName = "r1-0000000000000001";
  l.buildId = "b1";
  l.manifestSha256 = std::string(64, 'a');
  l.port = 40000;
  l.startupOperationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  l.managerSecret = std::string(63, 'A') + "Q";
  return l;
}

class LaunchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded for this process id before anything else, since the writer issues launches only
    // under the SYSTEM token.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Status s = testing::CreateBackendService();
    ASSERT_TRUE(s.ok()) << s.text();
    // The service is created first; its SID is then kept in backend_ for the access lists and
    // reader calls in the tests.
    auto sid = config::backendServiceSID();
    ASSERT_TRUE(sid.ok()) << sid.status().text();
    backend_ = *sid;
    // The installation's company directory: administrators and SYSTEM only.
    auto sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    ASSERT_TRUE(sd.ok());
    // The attributes only point at the descriptor, so `sd` has to stay alive until CreateDirectory
    // has returned.
    win::SecurityAttributes sa{&*sd};
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok());
    Status layout = config::PrepareLayout(launch_.config);
    ASSERT_TRUE(layout.ok()) << layout.text();
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On
  // failure the path comes back empty, so callers must test for that before going on.
  std::string Written() {
    auto w = writeWindowsBackendLaunch(launch_);
    EXPECT_TRUE(w.ok()) << w.status().text();
    return w.ok() ? w->path : std::string();
  }

  // Replaces the whole access list and leaves the owner alone. The protected flag keeps entries of
  // the parent directory from being inherited, so the file ends up with exactly the entries in
  // `sddl`. A failed ASSERT here leaves only this helper, not the calling test.
  void SetDacl(const std::string& path, const std::string& sddl) {
    auto sd = win::SddlToSecurityDescriptor(sddl);
    ASSERT_TRUE(sd.ok()) << sddl;
    win::SecurityDescriptor update;
    update.SetDacl(sd->dacl);
    ASSERT_TRUE(win::SetNamedSecurityInfo(path, win::secinfo::kDacl | win::secinfo::kProtectedDacl, update).ok());
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  win::testing::TempHost host_;
  // Each test gets a new fixture object, so a test may edit this launch without affecting the next
  // one.
  BackendServiceLaunch launch_ = SampleLaunch();
  win::Sid backend_;
};

TEST_F(LaunchFileTest, WrittenLaunchIsPrivateReadableByTheBackendAndReadsBack) {
  auto w = writeWindowsBackendLaunch(launch_);
  ASSERT_TRUE(w.ok()) << w.status().text();
  EXPECT_EQ(w->path, "C:\\ProgramData\\Pexo\\state\\data\\backend-launch\\" + launch_.requestId + ".json");
  auto bytes = config::readBoundedFile(w->path, kLaunchFileLimit);
  ASSERT_TRUE(bytes.ok());
  // The digest must cover the exact bytes on disk, because the receipt is later bound to that
  // value.
  EXPECT_EQ(w->sha256, Sha256Hex(*bytes));

  auto sd = win::GetNamedSecurityInfo(w->path, win::secinfo::kOwner | win::secinfo::kDacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(*sd->owner, win::sids::LocalSystem());
  EXPECT_TRUE(sd->dacl_protected());
  ASSERT_EQ(sd->dacl->size(), 2u);
  // The entries are checked by position: SYSTEM first, the backend second. The masks are compared
  // for equality, so even one additional right for the backend would fail.
  EXPECT_EQ((*sd->dacl)[0].sid, win::sids::LocalSystem());
  EXPECT_EQ((*sd->dacl)[0].mask, win::kFileAllAccess);
  EXPECT_EQ((*sd->dacl)[1].sid, backend_);
  EXPECT_EQ((*sd->dacl)[1].mask, win::kFileGenericRead);

  // Every directory above the file lets the backend account walk through.
  for (const std::string& dir :
       {launch_.config.stateRoot, config::StateDataDir(launch_.config), BackendLaunchDir(launch_.config)}) {
    auto dsd = win::GetNamedSecurityInfo(dir, win::secinfo::kDacl);
    ASSERT_TRUE(dsd.ok());
    int grants = 0;
    for (const win::Ace& a : *dsd->dacl) {
      // Inherited entries are skipped, so only a grant set on the directory itself counts. One per
      // directory is expected: none would block the walk to the file, and two would mean that
      // grants pile up.
      if (a.sid == backend_ && !a.inherited()) {
        ++grants;
        EXPECT_EQ(a.mask, kLaunchTraversalRights) << dir;
      }
    }
    EXPECT_EQ(grants, 1) << dir;
  }

  // The process still runs under the SYSTEM token from SetUp; the reader judges the access list by
  // the SID passed in.
  auto read = readWindowsBackendLaunch(w->path, backend_);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(read->sha256, w->sha256);
  EXPECT_EQ(read->launch.managerSecret, launch_.managerSecret);
  EXPECT_EQ(read->launch.requestId, launch_.requestId);

  // The same request id is never written twice, and the file stays.
  launch_.port = 40001;
  // Only the port differs from the first launch. The refusal therefore depends on the request id,
  // and an overwrite would show up as changed bytes in the comparison below.
  auto again = writeWindowsBackendLaunch(launch_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().text(), kLaunchExists);
  EXPECT_EQ(*config::readBoundedFile(w->path, kLaunchFileLimit), *bytes);
}

TEST_F(LaunchFileTest, OnlyLocalSystemIssuesLaunches) {
  auto user = win::LookupAccountName(host_.operator_name());
  ASSERT_TRUE(user.ok());
  // Replaces the SYSTEM token from SetUp. Directories and service are already in place, so the
  // caller's identity is the only thing that can cause the refusal.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::UserToken(user->sid, true, true)).ok());
  auto w = writeWindowsBackendLaunch(launch_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().text(), kLaunchOnlySystem);
}

TEST(LaunchShape, RefusesLoosenedLaunches) {
  struct Case {
    const char* name;
    std::function<void(BackendServiceLaunch&)> edit;
    std::string_view want;
  };
  // Each case makes one aspect wrong. The secrets show two stages: 31 characters get the general
  // text, while the longer ones get the secret text. In the non-canonical case, 43 base64url
  // characters carry 258 bits for 32 bytes, which leaves two spare bits; the final "B" has value 1
  // and sets one of them, so the text is not the canonical form.
  const std::vector<Case> cases = {
      {"development", [](auto& l) { l.config.mode = "development"; }, kLaunchStrictRequired},
      {"request id", [](auto& l) { l.requestId = "not-a-uuid"; }, kLaunchStrictRequired},
      {"upper-case digest", [](auto& l) { l.manifestSha256 = std::string(64, 'A'); }, kLaunchStrictRequired},
      {"release name", [](auto& l) { l.releaseName = "..\\x"; }, kLaunchStrictRequired},
      {"port below 1024", [](auto& l) { l.port = 1023; }, kLaunchStrictRequired},
      {"short secret", [](auto& l) { l.managerSecret = std::string(31, 'A'); }, kLaunchStrictRequired},
      {"padded secret", [](auto& l) { l.managerSecret = std::string(42, 'A') + "=="; }, kLaunchSecretRequired},
      {"standard alphabet", [](auto& l) { l.managerSecret = std::string(63, 'A') + "+"; }, kLaunchSecretRequired},
      {"non-canonical secret", [](auto& l) { l.managerSecret = std::string(42, 'A') + "B"; }, kLaunchSecretRequired},
      {"same native SIDs",
       [](auto& l) {
         // Protocol 31 alone is acceptable, which leaves the two equal SIDs as the reason for the
         // refusal.
         l.config.nativeProtocols = {31};
         l.windowsNative = WindowsViewerIdentity{"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"};
       },
       kLaunchNativeIdentities},
      {"protocols 31 and 32",
       [](auto& l) {
         // The SIDs differ here, so the refusal comes from the protocol list: containing 31 is not
         // enough when 32 stands beside it.
         l.config.nativeProtocols = {31, 32};
         l.windowsNative = WindowsViewerIdentity{"S-1-5-80-1-2-3-4-5", "S-1-5-21-1-2-3-1001"};
       },
       kLaunchNativeIdentities},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case keeps one edit from hiding behind another.
    BackendServiceLaunch l = SampleLaunch();
    c.edit(l);
    EXPECT_EQ(l.validateShape().text(), c.want) << c.name;
  }
  BackendServiceLaunch ok = SampleLaunch();
  EXPECT_TRUE(ok.validateShape().ok()) << ok.validateShape().text();
  // The sample has no windowsNative, so a renderer list with "native" disagrees with it, while
  // "web" alone agrees.
  EXPECT_EQ(ok.validateNativeRenderer({"web", "native"}).text(), kLaunchRendererDiffers);
  EXPECT_TRUE(ok.validateNativeRenderer({"web"}).ok());
}

TEST_F(LaunchFileTest, ChangedAccessListsAreRefused) {
  const std::string path = Written();
  ASSERT_FALSE(path.empty());
  const std::string b = backend_.ToString();
  struct Case {
    const char* name;
    std::string dacl;
    std::string_view want;
  };
  // The two write cases each overlap the forbidden mask in a single bit: 0x120189 & 0x500D0116 is
  // 0x100, write attributes, and 0x120085 & 0x500D0116 is 0x4, append.
  const std::vector<Case> cases = {
      {"Users read", "D:P(A;;FA;;;SY)(A;;FR;;;" + b + ")(A;;FR;;;BU)", kLaunchAclGrants},
      // Write rights fail the protected-path walk already.
      {"backend write attributes", "D:P(A;;FA;;;SY)(A;;0x120189;;;" + b + ")", ""},
      {"backend append", "D:P(A;;FA;;;SY)(A;;0x120085;;;" + b + ")", ""},
      {"deny entry", "D:P(D;;FW;;;BU)(A;;FA;;;SY)(A;;FR;;;" + b + ")", kLaunchAclUnsupported},
      {"empty list", "D:P", kLaunchDaclRequired},
  };
  for (const Case& c : cases) {
    // Sets the full list each time, so nothing from the previous case remains.
    SetDacl(path, c.dacl);
    Status checked = checkBackendLaunchACL(path, backend_);
    Status read = readWindowsBackendLaunch(path, backend_).status();
    EXPECT_FALSE(checked.ok()) << c.name;
    EXPECT_FALSE(read.ok()) << c.name;
    // Cases without an expected text only have to be refused by both calls; their message is not
    // pinned.
    if (!c.want.empty()) {
      EXPECT_EQ(checked.text(), c.want) << c.name;
      EXPECT_EQ(read.text(), c.want) << c.name;
    }
  }
  // Back to an acceptable list, which must pass. The owner change that follows is then the only
  // difference, so the last refusal can come only from the owner.
  SetDacl(path, "D:P(A;;FA;;;SY)(A;;FR;;;" + b + ")");
  EXPECT_TRUE(checkBackendLaunchACL(path, backend_).ok());
  // Another owner.
  win::SecurityDescriptor owner;
  owner.owner = win::sids::Administrators();
  ASSERT_TRUE(win::SetNamedSecurityInfo(path, win::secinfo::kOwner, owner).ok());
  EXPECT_EQ(checkBackendLaunchACL(path, backend_).text(), kLaunchOwner);
}

TEST_F(LaunchFileTest, ReaderWantsTheCleanEnrolledPathByteForByte) {
  const std::string path = Written();
  ASSERT_FALSE(path.empty());
  // A lower-case drive letter names the same file on Windows, yet the reader refuses it because it
  // compares the path exactly, without folding case.
  EXPECT_EQ(readWindowsBackendLaunch("c" + path.substr(1), backend_).status().text(), kLaunchPathDiffers);
  // A trailing separator, a "." component and a relative path get a different text from the drive
  // letter case: they fail on the form of the path, not on the comparison with the enrolled one.
  EXPECT_EQ(readWindowsBackendLaunch(path + "\\", backend_).status().text(), kLaunchPathRequired);
  EXPECT_EQ(readWindowsBackendLaunch("C:\\ProgramData\\Pexo\\state\\.\\data\\backend-launch\\" + launch_.requestId +
                                         ".json",
                                     backend_)
                .status()
                .text(),
            kLaunchPathRequired);
  EXPECT_EQ(readWindowsBackendLaunch("ProgramData\\x.json", backend_).status().text(), kLaunchPathRequired);
}

TEST_F(LaunchFileTest, TraversalSetsOneEntryAndKeepsTheOthers) {
  const std::string dir = "C:\\ProgramData\\Pexo\\state";
  auto before = win::GetNamedSecurityInfo(dir, win::secinfo::kDacl);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(backendLaunchTraversal(dir, backend_).ok());
  // The second call must find the grant already there and still leave the other entries as they
  // were.
  ASSERT_TRUE(backendLaunchTraversal(dir, backend_).ok());
  auto after = win::GetNamedSecurityInfo(dir, win::secinfo::kDacl);
  ASSERT_TRUE(after.ok());
  win::Acl others;
  for (const win::Ace& a : *after->dacl) {
    if (a.sid == backend_) {
      EXPECT_EQ(a.mask, kLaunchTraversalRights);
    } else {
      others.push_back(a);
    }
  }
  // Backend entries were left out above, so the count equals the earlier one only if the grant
  // neither dropped nor added an entry for another account.
  EXPECT_EQ(others.size(), before->dacl->size());
  // The state directory lies below the company directory, so the namespace variant must refuse it
  // even though the plain variant just accepted it.
  EXPECT_EQ(backendLaunchNamespaceTraversal(dir, backend_).text(), kLaunchNamespace);
  int checks = 0;
  // The check fails on its first run and would pass on a second. Getting "first" back with a count
  // of 1 shows that the failure ends the call at once.
  EXPECT_EQ(backendLaunchTraversalChecked(dir, backend_, [&checks] { return ++checks == 1 ? Error("first") : Status(); })
                .text(),
            "first");
  EXPECT_EQ(checks, 1);
}

TEST(ServiceReceipt, BindsTheLaunchBytesBothProcessesAndTheSecret) {
  const BackendServiceLaunch launch = SampleLaunch();
  // Any text will do, because the receipt functions take the digest as a value and never open a
  // file.
  const std::string digest = Sha256Hex("launch bytes");
  auto made = newBackendServiceReceipt(digest, 100, 200, 1234, launch);
  ASSERT_TRUE(made.ok()) << made.status().text();
  EXPECT_TRUE(made->validate(launch, digest, 100).ok());

  // Formatting does not matter: indented and compact files both validate.
  for (auto encode : {json::EncodeIndented<BackendServiceReceipt>, json::EncodeCompact<BackendServiceReceipt>}) {
    auto text = encode(*made);
    ASSERT_TRUE(text.ok());
    // Whitespace around the record is accepted too, since the code is computed over a compact
    // re-encoding and not over the bytes read.
    auto decoded = decodeBackendServiceReceipt("\n  " + *text + "\n\n");
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->validate(launch, digest, 100).ok());
  }

  struct Case {
    const char* name;
    std::function<void(BackendServiceReceipt&)> edit;
    std::string_view want;
  };
  // Fields that can be compared with the launch or the arguments, and malformed values, give the
  // mismatch text before the code is looked at. The Manager has no expected value for the child's
  // process id or creation time, so 201 for 200, or 1235 for 1234, is caught only by the code. The
  // altered mac digit stays lower-case hex, so it passes the form check and fails authentication.
  const std::vector<Case> cases = {
      {"project", [](auto& r) { r.projectId = "plant-2"; }, kReceiptMismatch},
      {"request", [](auto& r) { r.requestId = "7f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"; }, kReceiptMismatch},
      {"digest", [](auto& r) { r.launchSha256 = Sha256Hex("other bytes"); }, kReceiptMismatch},
      {"host pid", [](auto& r) { r.hostProcessId = 101; }, kReceiptMismatch},
      {"child is the host", [](auto& r) { r.processId = 100; }, kReceiptMismatch},
      {"upper-case mac", [](auto& r) { r.mac = AsciiUpper(r.mac); }, kReceiptMismatch},
      {"child pid", [](auto& r) { r.processId = 201; }, kReceiptUnauthenticated},
      {"child creation time", [](auto& r) { r.processCreationTime = 1235; }, kReceiptUnauthenticated},
      {"no creation time", [](auto& r) { r.processCreationTime = 0; }, kReceiptMismatch},
      {"mac bit", [](auto& r) { r.mac[0] = r.mac[0] == '0' ? '1' : '0'; }, kReceiptUnauthenticated},
  };
  for (const Case& c : cases) {
    BackendServiceReceipt r = *made;
    c.edit(r);
    EXPECT_EQ(r.validate(launch, digest, 100).text(), c.want) << c.name;
  }
  // A launch file changed by one byte has another digest.
  EXPECT_EQ(made->validate(launch, Sha256Hex("launch bytez"), 100).text(), kReceiptMismatch);
  // Another secret: the code no longer matches.
  BackendServiceLaunch other = launch;
  // Again 64 characters of the right alphabet. The identity fields still match, so the failure can
  // come only from the key.
  other.managerSecret = std::string(63, 'B') + "A";
  EXPECT_EQ(made->validate(other, digest, 100).text(), kReceiptUnauthenticated);

  // The builder refuses what validate would refuse later: a child equal to its host, a zero host
  // id, a malformed digest and a missing creation time.
  EXPECT_EQ(newBackendServiceReceipt(digest, 100, 100, 1234, launch).status().text(), kReceiptIdentities);
  EXPECT_EQ(newBackendServiceReceipt(digest, 0, 200, 1234, launch).status().text(), kReceiptIdentities);
  EXPECT_EQ(newBackendServiceReceipt("ABC", 100, 200, 1234, launch).status().text(), kReceiptIdentities);
  EXPECT_EQ(newBackendServiceReceipt(digest, 100, 200, 0, launch).status().text(), kReceiptIdentities);
}

}  // namespace
}  // namespace pexo::manager::process
