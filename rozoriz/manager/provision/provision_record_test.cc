/*
 * Tests the record writer, the receipt reader, the create-once files, the first directories and
 * the check of the running executable, on emulated Windows hosts that live in temporary
 * directories. Objects are placed with explicit SDDL, the code under test is called with ordinary
 * Windows paths, and the results are checked as bytes, descriptors and leftover names. The
 * fixtures build on each other: the directory fixture supplies known folders and a plan, and the
 * executable fixture adds a placed Manager image. Two tests go further, one cutting the power
 * after successive durable steps and one starting this program again as a child.
 */
#include "rozoriz/manager/provision/provision_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/provision.h"

namespace pexo::manager::provision {
namespace {

// When this variable is set, RunningExecutable acts as the child; its value is the version to
// check.
constexpr char kKnownChild[] = "PEXO_PROVISION_KNOWN_CHILD";

using manager::testing::InOtherProcess;
using manager::testing::NamedSddl;
using manager::testing::PlaceObject;
using manager::testing::SampleProvisionRequest;

// The Users read entry is inheritable (OICI), so a file created here without its own protected
// descriptor would become readable by Users. That is what makes the descriptor checks below
// meaningful.
constexpr char kUserReadable[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
// What the writer gives a file when it runs as an administrator: a protected DACL (P) with two
// entries and no inheritance flags.
constexpr char kAdminFile[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr char kDir[] = "C:\\ProgramData\\Pexo Technology";

struct Note {
  int64_t formatVersion = 0;
  std::string text;
  // The order of the fields is the order in the encoded file, which the literal text in the first
  // writer test relies on.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &Note::formatVersion), json::Field("text", &Note::text));
};

std::string NoteBytes(const Note& n) { return json::EncodeFile(n).value(); }

// A record whose encoding fails.
struct Unencodable {
  // A lone opening brace is not a complete JSON value, so EncodeFile fails and the writer below it
  // is never reached.
  json::RawJson raw{"{"};
  static constexpr auto kJsonFields = json::Fields(json::Field("raw", &Unencodable::raw));
};

class ProvisionRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlaceObject(host_, kDir, kUserReadable, true).ok());
    path_ = std::string(kDir) + "\\note.json";
  }
  // Entries of `dir` other than `keep`.
  std::vector<std::string> Others(const std::string& dir, const std::string& keep) {
    // An empty result means that the writer left no temporary beside the record. The kept name is
    // filtered out whether it is a file or a directory.
    std::vector<std::string> out;
    for (const std::string& name : win::testing::Names(host_.HostPath(dir))) {
      if (name != keep) out.push_back(name);
    }
    return out;
  }
  win::testing::TempHost host_;
  std::string path_;
};

TEST_F(ProvisionRecordTest, WriterProtectsAndReplacesTheRecord) {
  ASSERT_TRUE(writeWindowsProvisionJSON(path_, Note{1, "first"}).ok());
  // Spelled out once as literal text to pin the indentation and the final line feed; later checks
  // compare with NoteBytes instead.
  EXPECT_EQ(win::testing::ReadBack(path_), "{\n  \"formatVersion\": 1,\n  \"text\": \"first\"\n}\n");
  // Nothing of the directory's Users grant reaches the record.
  EXPECT_EQ(NamedSddl(path_), kAdminFile);
  EXPECT_TRUE(Others(kDir, "note.json").empty());

  // Written again from a LocalSystem process: replaced whole, owned by SYSTEM.
  EXPECT_TRUE(InOtherProcess([&] {
    // The token is recorded under the child's own process id, so the test process keeps its
    // administrator identity. The owner changes from BA to SY because the descriptor is built anew
    // for each write.
    return win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok() &&
           writeWindowsProvisionJSON(path_, Note{1, "second"}).ok();
  }));
  EXPECT_EQ(win::testing::ReadBack(path_), NoteBytes(Note{1, "second"}));
  EXPECT_EQ(NamedSddl(path_), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_TRUE(Others(kDir, "note.json").empty());
}

TEST_F(ProvisionRecordTest, WriterFailuresLeaveNothing) {
  // A missing directory: nothing is created.
  EXPECT_TRUE(IsNotFound(writeWindowsProvisionJSON(std::string(kDir) + "\\missing\\note.json", Note{1, "x"})));
  // The move over a directory fails; the temporary file goes away.
  ASSERT_TRUE(PlaceObject(host_, path_, kUserReadable, true).ok());
  // The temporary has already been written and flushed when the move fails, so it is the guard's
  // destructor that has to remove it.
  EXPECT_FALSE(writeWindowsProvisionJSON(path_, Note{1, "x"}).ok());
  EXPECT_TRUE(Others(kDir, "note.json").empty());
  // An encoding failure creates nothing either.
  EXPECT_FALSE(writeWindowsProvisionJSON(std::string(kDir) + "\\bad.json", Unencodable{}).ok());
  EXPECT_TRUE(Others(kDir, "note.json").empty());
}

// Power lost after any durable step of a first write or of a replacement:
// the record is absent (first write) or the old one, or the whole new one;
// a rerun then leaves the new record.
TEST_F(ProvisionRecordTest, PowerLossLeavesNoneOldOrNew) {
  for (bool replacing : {false, true}) {
    // The loop has no fixed end because the number of durable steps is not known here. If a write
    // had four, n from 1 to 4 would each cut it short and n = 5 would let it finish.
    for (uint32_t n = 1;; ++n) {
      // A new host for each step keeps the outcome of one power cut from becoming the starting
      // state of the next.
      win::testing::TempHost host;
      ASSERT_TRUE(PlaceObject(host, kDir, kUserReadable, true).ok());
      if (replacing) {
        // Written before the write cache is switched on, so the old record counts as stored and
        // the power cut can't take it away.
        ASSERT_TRUE(writeWindowsProvisionJSON(path_, Note{1, "old"}).ok());
      }
      ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
      // The writer's own status is dropped, since an interrupted write has none to judge; only the
      // state of the disk afterwards counts.
      Result<bool> finished =
          win::testing::RunUntilDurableStep(n, [&] { (void)writeWindowsProvisionJSON(path_, Note{1, "new"}); });
      ASSERT_TRUE(finished.ok()) << finished.status().text();
      ASSERT_TRUE(win::testing::PowerLoss(true).ok());
      // The rerun below is an ordinary write, so the cache is turned off again first.
      ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

      Result<std::string> after = config::readBoundedFile(path_, 4096);
      if (after.ok()) {
        // The old text is allowed only when there was an old record. Half-written bytes match
        // neither side and fail.
        EXPECT_TRUE(*after == NoteBytes(Note{1, "new"}) || (replacing && *after == NoteBytes(Note{1, "old"})))
            << "step " << n << ": " << *after;
      } else {
        // During a replacement the name must exist at every moment, so a missing file is accepted
        // only for a first write.
        EXPECT_TRUE(!replacing && IsNotFound(after.status())) << "step " << n << ": " << after.status().text();
      }
      ASSERT_TRUE(writeWindowsProvisionJSON(path_, Note{1, "new"}).ok()) << "step " << n;
      EXPECT_EQ(config::readBoundedFile(path_, 4096).value(), NoteBytes(Note{1, "new"})) << "step " << n;
      // The write ran to its end before step n was reached, so larger values of n would test
      // nothing new.
      if (*finished) break;
      // Stops a run that never reports completion: n = 20 is the last value tried, and it fails
      // unless the write finished.
      ASSERT_LT(n, 20u);
    }
  }
}

TEST_F(ProvisionRecordTest, ReceiptReader) {
  const std::string receipt = std::string(kDir) + "\\provision.json";
  Result<std::optional<WindowsProvisionReceipt>> none = windowsReadProvisionReceipt(receipt);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());

  WindowsProvisionReceipt r;
  // Two fields are enough here, because the reader checks the form of the receipt and leaves its
  // values to matches().
  r.formatVersion = 1;
  r.phase = "prepared";
  ASSERT_TRUE(writeWindowsProvisionJSON(receipt, r).ok());
  Result<std::optional<WindowsProvisionReceipt>> got = windowsReadProvisionReceipt(receipt);
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().text();
  EXPECT_EQ((*got)->phase, "prepared");

  // The SID is looked up because it belongs to the account of this host and can't be written as a
  // constant.
  const std::string user = win::LookupAccountName(host_.operator_name()).value().sid.ToString();
  const std::string body = NoteBytes(Note{1, "x"});
  struct Case {
    const char* name;
    std::string sddl;
    std::string bytes;
    std::string_view want;
  };
  // Each row fails at a different stage. The user-owned file is stopped by the path check before
  // it is opened, the one readable by Users by the installer read, and the first row, whose
  // descriptor is right, only by the JSON parser. The size rows sit just outside the limits: 65536
  // + 1 bytes, and 0 where at least 1 is needed.
  const Case cases[] = {
      {"not a receipt", kAdminFile, body, kProvisionReceiptInvalid},
      {"owned by a user", "O:" + user + "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")", body, access::kTrustedPathOwner},
      {"readable by Users", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", body, access::kInstallerForeign},
      {"65537 bytes", kAdminFile, std::string(kProvisionReceiptLimit + 1, ' '), access::kInstallerBounded},
      {"empty", kAdminFile, "", access::kInstallerBounded},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(kDir) + "\\" + c.name + ".json";
    ASSERT_TRUE(PlaceObject(host_, path, c.sddl, false, c.bytes).ok()) << c.name;
    const std::string got = windowsReadProvisionReceipt(path).status().text();
    // Only the end of the message is compared, which leaves room for a check to put context such
    // as a path before it.
    EXPECT_TRUE(got.ends_with(c.want)) << c.name << ": " << got;
  }
  // A link at the name is judged, not followed.
  ASSERT_TRUE(win::CreateSymbolicLink(std::string(kDir) + "\\linked.json", receipt, 0).ok());
  // The target is the valid receipt written above, so following the link would have succeeded.
  EXPECT_EQ(windowsReadProvisionReceipt(std::string(kDir) + "\\linked.json").status().text(), access::kTrustedPathLink);
}

TEST_F(ProvisionRecordTest, CreateOnceNeverOverwrites) {
  const Note note{1, "enrollment"};
  // The digest covers the encoded file, including its indentation and final line feed, not the
  // field values alone.
  const std::string sha = Sha256Hex(NoteBytes(note));
  // Missing: written, then verified.
  ASSERT_TRUE(ensureWindowsProvisionFile(path_, note, sha).ok());
  EXPECT_EQ(NamedSddl(path_), kAdminFile);
  // Present with the expected bytes: accepted as it is.
  ASSERT_TRUE(ensureWindowsProvisionFile(path_, note, sha).ok());
  // Other bytes on disk: refused and left alone.
  const Note other{1, "enrollmenT"};
  // The digest passed in does fit the new value, so the refusal comes from hashing what is on
  // disk. One changed letter is enough.
  EXPECT_EQ(ensureWindowsProvisionFile(path_, other, Sha256Hex(NoteBytes(other))).text(), kProvisionFileDiffers);
  EXPECT_EQ(win::testing::ReadBack(path_), NoteBytes(note));
  // A value without the expected digest is refused and not written.
  const std::string fresh = std::string(kDir) + "\\fresh.json";
  // No file exists at this path, so the refusal comes from the comparison made before the write.
  EXPECT_EQ(ensureWindowsProvisionFile(fresh, note, std::string(64, '0')).text(), kProvisionFileDiffers);
  EXPECT_TRUE(IsNotFound(win::Lstat(fresh).status()));
  // A file that is not installer-owned is refused before its digest.
  const std::string open = std::string(kDir) + "\\open.json";
  ASSERT_TRUE(PlaceObject(host_, open, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, NoteBytes(note)).ok());
  // Bytes and digest agree here; the read grant to Users is the only thing wrong with the file.
  EXPECT_EQ(ensureWindowsProvisionFile(open, note, sha).text(), access::kInstallerForeign);
}

class ProvisionDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folders = windowsProvisionKnownFolders();
    ASSERT_TRUE(folders.ok()) << folders.status().text();
    folders_ = *folders;
    // A made-up digest will do, because preparing directories uses only the plan's paths and never
    // opens an executable.
    plan_ = WindowsProvisionFiles(folders_.first, folders_.second, "1.4.2", std::string(64, 'a'),
                                  SampleProvisionRequest())
                .value();
  }
  win::testing::TempHost host_;
  std::pair<std::string, std::string> folders_;
  WindowsProvisionPlan plan_;
};

TEST_F(ProvisionDirectoriesTest, FreshInstallationDirectories) {
  // An empty Rozoriz install directory is no earlier installation.
  for (const std::string& dir : {winpath::Dir(plan_.layout.rozorizInstall), plan_.layout.rozorizInstall}) {
    // The parent is placed first, then the directory itself.
    ASSERT_TRUE(PlaceObject(host_, dir, kUserReadable, true).ok());
  }
  ASSERT_TRUE(prepareWindowsProvisionDirectories(plan_).ok());
  // Unlike the records, the directories carry inheritable entries (OICI), so the protection also
  // reaches objects created in them without a descriptor of their own.
  const std::string dirSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  EXPECT_EQ(NamedSddl(plan_.layout.managerData), dirSddl);
  EXPECT_EQ(NamedSddl(plan_.configDirectory()), dirSddl);
}

// A run stopped between its first directories and its receipt leaves the
// config directory, perhaps with a temporary of the record writer: the next
// run goes on. Anything more, or a config directory of another rule, is
// earlier data.
TEST_F(ProvisionDirectoriesTest, OnlyWhatAStoppedFirstRunLeavesIsAccepted) {
  ASSERT_TRUE(prepareWindowsProvisionDirectories(plan_).ok());
  // The second call finds the Manager data directory holding just an empty config directory, which
  // takes it through interruptedFirstRun.
  ASSERT_TRUE(prepareWindowsProvisionDirectories(plan_).ok());
  const std::string temp = winpath::Join(plan_.configDirectory(), ".provision-0f1e2d3c.json");
  // The content is cut off on purpose: a leftover temporary is judged by its name and type, and
  // its bytes are not read.
  ASSERT_TRUE(PlaceObject(host_, temp, kAdminFile, false, "{").ok());
  EXPECT_TRUE(prepareWindowsProvisionDirectories(plan_).ok());

  // In the installation order used further down, the enrollment is written after the receipt, so
  // finding it without one is not the trace of a run stopped earlier.
  const std::string left = winpath::Join(plan_.configDirectory(), "enrollment.json");
  ASSERT_TRUE(PlaceObject(host_, left, kAdminFile, false, "{}").ok());
  EXPECT_EQ(prepareWindowsProvisionDirectories(plan_).text(), kProvisionUnexpectedData);

  win::testing::TempHost other;
  for (const std::string& d : {winpath::Dir(plan_.layout.managerData), plan_.layout.managerData}) {
    ASSERT_TRUE(PlaceObject(other, d, kUserReadable, true).ok());
  }
  // The config directory is empty and has the right name, so only its Users grant can cause the
  // refusal.
  ASSERT_TRUE(PlaceObject(other, plan_.configDirectory(), kUserReadable, true).ok());
  EXPECT_EQ(prepareWindowsProvisionDirectories(plan_).text(), kProvisionUnexpectedData);
}

TEST_F(ProvisionDirectoriesTest, EarlierDataOrCodeBlocks) {
  // Each directory gets its own host, so the other two are absent and the one under test must
  // block alone.
  for (const std::string* dir : {&plan_.layout.managerData, &plan_.layout.rozorizData, &plan_.layout.rozorizInstall}) {
    win::testing::TempHost host;
    for (const std::string& d : {winpath::Dir(*dir), *dir}) ASSERT_TRUE(PlaceObject(host, d, kUserReadable, true).ok());
    ASSERT_TRUE(PlaceObject(host, winpath::Join(*dir, "left.txt"), kUserReadable, false, "x").ok());
    EXPECT_EQ(prepareWindowsProvisionDirectories(plan_).text(), kProvisionUnexpectedData) << *dir;
    // Shows that the refusal came before the first directory was created.
    EXPECT_TRUE(IsNotFound(win::Lstat(plan_.configDirectory()).status())) << *dir;
  }
}

TEST_F(ProvisionDirectoriesTest, UnprotectedCompanyNamespaceRefused) {
  // Users have full access here, inheritable by everything below, so they could replace whatever
  // is put inside.
  ASSERT_TRUE(PlaceObject(host_, plan_.layout.companyData(), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true).ok());
  EXPECT_FALSE(prepareWindowsProvisionDirectories(plan_).ok());
  // The namespace is checked before the directories under it are made, so the refusal leaves no
  // Manager data directory.
  EXPECT_TRUE(IsNotFound(win::Lstat(plan_.layout.managerData).status()));
}

class KnownProvisionTest : public ProvisionDirectoriesTest {
 protected:
  // Places `bytes` as the Manager of version 1.4.2 for their own digest.
  std::string Place(const std::string& bytes) {
    // The release folder is named by the version, a dash and the first 16 hex digits of the
    // digest, which has to agree with the path the plan derives.
    Result<std::string> exe = testing::PlaceManagerExecutable(
        host_, folders_.first, "1.4.2-" + Sha256Hex(bytes).substr(0, 16), bytes);
    // ASSERT macros need a function returning void, so a failure is recorded here and an empty
    // path is returned.
    EXPECT_TRUE(exe.ok()) << exe.status().text();
    return exe.ok() ? *exe : "";
  }
};

TEST_F(KnownProvisionTest, OnlyTheFixedReleaseOfItsOwnDigest) {
  const std::string bytes = "reviewed Manager image";
  const std::string exe = Place(bytes);
  Result<KnownProvision> known = windowsKnownProvision(exe, "1.4.2", SampleProvisionRequest());
  ASSERT_TRUE(known.ok()) << known.status().text();
  EXPECT_EQ(known->executableSha256, Sha256Hex(bytes));
  EXPECT_EQ(known->plan.managerExecutable, exe);
  // Letter case does not count.
  std::string upper = exe;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(windowsKnownProvision(upper, "1.4.2", SampleProvisionRequest()).ok());

  // Another version, or a byte-identical copy elsewhere, is not the release.
  EXPECT_EQ(windowsKnownProvision(exe, "1.4.3", SampleProvisionRequest()).status().text(), kProvisionWrongExecutable);
  const std::string elsewhere = "C:\\Elsewhere";
  // The installed descriptor lets the copy pass the path check, so that its location alone is what
  // gets refused.
  ASSERT_TRUE(PlaceObject(host_, elsewhere, testing::kInstalledSddl, true).ok());
  ASSERT_TRUE(PlaceObject(host_, elsewhere + "\\pexo-runtime-manager.exe", testing::kInstalledSddl, false, bytes).ok());
  EXPECT_EQ(
      windowsKnownProvision(elsewhere + "\\pexo-runtime-manager.exe", "1.4.2", SampleProvisionRequest())
          .status()
          .text(),
      kProvisionWrongExecutable);
  // An image others could replace is refused before it is hashed.
  const std::string open = "C:\\Open";
  ASSERT_TRUE(PlaceObject(host_, open, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true).ok());
  // The file itself is protected; the Users grant on its directory is what makes the image
  // replaceable.
  ASSERT_TRUE(PlaceObject(host_, open + "\\pexo-runtime-manager.exe", testing::kInstalledSddl, false, bytes).ok());
  EXPECT_TRUE(windowsKnownProvision(open + "\\pexo-runtime-manager.exe", "1.4.2", SampleProvisionRequest())
                  .status()
                  .text()
                  .ends_with(access::kTrustedPathWritable));
}

// The records of a first installation, from the request's bytes to a
// receipt that the next run reads back and matches; a request that is
// refused or changed leaves the disk as it was.
TEST_F(KnownProvisionTest, FirstInstallationRecords) {
  const std::string exe = Place("reviewed Manager image");
  WindowsProvisionRequest request = SampleProvisionRequest();
  // Set so that the check on the loaded enrollment further down has a value to find.
  request.hostControl = true;
  const std::string text = json::EncodeIndented(request).value();

  std::string bad = text;
  // The text must contain 18091, since replace throws if find returns npos. The result still
  // parses as JSON but carries a number that the decoder refuses.
  bad.replace(bad.find("18091"), 5, "1023");
  EXPECT_EQ(DecodeWindowsProvisionRequest(bad).status().text(), kProvisionIdentity);
  EXPECT_TRUE(IsNotFound(win::Lstat(windowsProductLayout(folders_.first, folders_.second).managerData).status()));

  // Runs the installation steps in their required order: decode, tie to the executable, look for a
  // receipt, and write only when there is none.
  auto install = [&](const std::string& bytes) -> Status {
    PEXO_ASSIGN_OR_RETURN(WindowsProvisionRequest r, DecodeWindowsProvisionRequest(bytes));
    PEXO_ASSIGN_OR_RETURN(KnownProvision known, windowsKnownProvision(exe, "1.4.2", r));
    const WindowsProvisionPlan& plan = known.plan;
    PEXO_ASSIGN_OR_RETURN(WindowsProvisionReceipt expected,
                          newWindowsProvisionReceipt("1.4.2", known.executableSha256, r, plan));
    PEXO_ASSIGN_OR_RETURN(std::optional<WindowsProvisionReceipt> stored,
                          windowsReadProvisionReceipt(plan.receiptPath));
    // A stored receipt ends the run either way, so a repeated or changed request never reaches the
    // writes below.
    if (stored) return matches(*stored, expected) ? Status() : Error("receipt differs");
    PEXO_RETURN_IF_ERROR(prepareWindowsProvisionDirectories(plan));
    // The receipt goes first and carries the digests of the two files that follow, so each file is
    // checked against a value already recorded.
    PEXO_RETURN_IF_ERROR(writeWindowsProvisionJSON(plan.receiptPath, expected));
    PEXO_RETURN_IF_ERROR(ensureWindowsProvisionFile(plan.enrollmentPath, plan.enrollment, expected.enrollmentSha256));
    PEXO_RETURN_IF_ERROR(
        ensureWindowsProvisionFile(plan.privateSettingsPath, plan.privateSettings, expected.privateSettingsSha256));
    // The prepared phase is recorded only once both files are in place and verified; this second
    // write replaces the whole receipt.
    expected.phase = std::string(kProvisionPrepared);
    return writeWindowsProvisionJSON(plan.receiptPath, expected);
  };
  // The message after << is evaluated only on failure, so a passing run installs once.
  ASSERT_TRUE(install(text).ok()) << install(text).text();
  // Built again from the inputs, independently of the lambda, to compare the disk with a plan that
  // the installation did not hand out.
  const WindowsProvisionPlan plan = WindowsProvisionFiles(folders_.first, folders_.second, "1.4.2",
                                                          Sha256Hex("reviewed Manager image"), request)
                                        .value();
  EXPECT_EQ(win::testing::ReadBack(plan.enrollmentPath), json::EncodeFile(plan.enrollment).value());
  // The enrollment as written loads as the enrollment it was derived from.
  config::Config loaded;
  ASSERT_TRUE(json::strictJSON(win::testing::ReadBack(plan.enrollmentPath), loaded).ok());
  EXPECT_TRUE(loaded.hostControl);
  EXPECT_EQ(windowsReadProvisionReceipt(plan.receiptPath).value()->phase, kProvisionPrepared);

  // The same request in other words finds its receipt; another one does not.
  ASSERT_TRUE(install(json::EncodeCompact(request).value()).ok());
  // Any change that alters the expected receipt will do; the request itself stays valid, so the
  // refusal comes from matches().
  request.backupPassphrase += " and more";
  EXPECT_EQ(install(json::EncodeCompact(request).value()).text(), "receipt differs");
  EXPECT_EQ(win::testing::ReadBack(plan.enrollmentPath), json::EncodeFile(plan.enrollment).value());
}

// The running executable: this test program copied to its fixed release
// directory and run from there (only this test, which then just prints what
// windowsKnownProvision answers), and the same bytes run from elsewhere.
TEST(KnownProvisionRunTest, RunningExecutable) {
  // Run from the copy, on the host of the test that started it.
  if (const char* version = std::getenv(kKnownChild); version != nullptr) {
    Result<KnownProvision> known = windowsKnownProvision(version, SampleProvisionRequest());
    // The fixed prefix lets the parent find this line among the test framework's own output.
    std::printf("known: %s\n", known.ok() ? ("sha256 " + known->executableSha256).c_str() : known.status().text().c_str());
    return;
  }
  win::testing::TempHost host;
  const std::string programFiles = windowsProvisionKnownFolders().value().first;
  // On Linux this path names the running program, so the copies have its exact bytes and can be
  // started.
  const std::string self = testing::Slurp("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  const std::string exe =
      testing::PlaceManagerExecutable(host, programFiles, "1.4.2-" + Sha256Hex(self).substr(0, 16), self).value();
  const std::string elsewhere = "C:\\Elsewhere";
  ASSERT_TRUE(PlaceObject(host, elsewhere, testing::kInstalledSddl, true).ok());
  ASSERT_TRUE(PlaceObject(host, elsewhere + "\\pexo-runtime-manager.exe", testing::kInstalledSddl, false, self).ok());
  // Set before the children start, so that they inherit it and take the branch above instead of
  // starting children of their own.
  setenv(kKnownChild, "1.4.2", 1);
  // Both places hold identical bytes, so the differing answers can come only from the path that
  // the process was started from.
  for (const auto& [at, want] : {std::pair<std::string, std::string>{exe, "sha256 " + Sha256Hex(self)},
                                 {elsewhere + "\\pexo-runtime-manager.exe", std::string(kProvisionWrongExecutable)}}) {
    // The filter limits the child to this one test; without it the whole suite would run again
    // inside the child.
    testing::HostRun run = testing::StartOnHost(
        host.HostPath(at), {"--gtest_filter=KnownProvisionRunTest.RunningExecutable", "--gtest_brief=1"},
        host.root() + "/known");
    // The child exits with 0 even when its executable is refused, because it prints the answer and
    // asserts nothing. The printed line is what decides.
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    const std::string out = run.Out();
    // The line feed in the searched text makes the end match too, so a longer message that merely
    // begins the same way fails.
    EXPECT_NE(out.find("known: " + want + "\n"), std::string::npos) << at << ": " << out;
  }
  // Cleared so that a repeated run of this test in the same process acts as the parent again.
  unsetenv(kKnownChild);
}

}  // namespace
}  // namespace pexo::manager::provision
