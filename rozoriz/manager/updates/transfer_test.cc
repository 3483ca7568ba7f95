/*
 * Runs the transfer checks on a temporary host against transfer folders built and signed by the
 * tests. Each case goes through the same path: a list of named files is built around a signed
 * executable, optionally altered in memory, written to the fixed folder, and then checked. The
 * check is made either in process through VerifyManagerTransfer or by starting the placed
 * executable with its inspection command. Signing must be trusted on the host before the
 * executable inspects its folder, and the folder must be placed before either check. Refusals are
 * matched by their message text, so rewording an error means changing these cases too.
 */
#include "rozoriz/manager/updates/transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/archive/io.h"
#include "core/base/sha256.h"
#include "core/json/value.h"
#include "core/platform/bounded_run.h"
#include "core/platform/process.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "core/platform/atomic_write.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::updates {
namespace {

using pkgbuild::RsaKey;
using win::testing::TestSigning;

constexpr const char* kDir = R"(C:\Transfer)";

using testing::NextBuild;
using testing::ReleaseKey;

using Files = std::vector<std::pair<std::string, std::string>>;

// Returns a reference into the list, so a caller edits a file's bytes in place. An absent name is
// appended with empty bytes instead of failing, which means a misspelt name adds a file; the
// append can also reallocate the vector and leave earlier references stale.
std::string& File(Files& files, std::string_view name) {
  for (auto& [n, bytes] : files) {
    if (n == name) return bytes;
  }
  files.emplace_back(std::string(name), "");
  return files.back().second;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signing_ = TestSigning::Make().value();
    ASSERT_TRUE(signing_.Trust().ok());
    exe_ = signing_.Sign(NextBuild()).value();
  }

  Files Build(std::string exe, const RsaKey& key = ReleaseKey()) const {
    pkgbuild::TransferSpec spec;
    spec.release.version = "0.47.31";
    spec.release.executable = std::move(exe);
    return pkgbuild::BuildTransfer(spec, key);
  }

  // The folder as an installer finds it: private to its owner, every file
  // made through the platform layer.
  void Place(const Files& files) const {
    // The D:P list blocks inherited entries and grants full access only to SYSTEM and the current
    // user, and OICI passes that on to the files created below. CreateDirectory fails if the
    // folder exists, so Place works once per host. An ASSERT here leaves Place only; the calling
    // test carries on.
    const std::string me = win::GetCurrentProcessToken().value().user.ToString();
    Result<win::SecurityDescriptor> mine =
        win::SddlToSecurityDescriptor("O:" + me + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + ")");
    ASSERT_TRUE(mine.ok());
    win::SecurityAttributes sa{&*mine, false};
    ASSERT_TRUE(win::CreateDirectory(kDir, &sa).ok());
    for (const auto& [name, bytes] : files) {
      ASSERT_TRUE(win::AtomicWrite(winpath::Join(kDir, name), bytes, 0700).ok()) << name;
    }
  }

  // The selection comes from the metadata and key alone, so altering the receipt, script or
  // notices leaves it unchanged and the mismatch is left for verification to find. The copy is
  // needed because File takes a mutable list.
  ManagerTransferSelection Selection(const Files& files) const {
    Files copy = files;
    return InspectManagerTransfer(File(copy, "release.json"), File(copy, "release-public.pem"), "windows-amd64")
        .value()
        .selection;
  }

  // The key is passed from the in-memory list, while the other files are read from the folder, so
  // the same list must have been given to Place first.
  Result<PreparedManagerTransfer> Verify(const Files& files) const {
    Files copy = files;
    return VerifyManagerTransfer(Context::Background(), kDir, File(copy, "release-public.pem"), Selection(files));
  }

  struct Run {
    Status failure;
    std::string out;
  };
  // inspect-initial-windows of the executable in the folder, as a process.
  Run Inspect(std::string_view exeName = "pexo-runtime-manager.exe") const {
    const std::string exe = winpath::Join(kDir, exeName);
    win::ProcessStartup s;
    s.application_name = exe;
    s.command_line = win::BuildCommandLine({exe, "inspect-initial-windows"}).value();
    struct Buffer final : win::OutputBuffer {
      std::string data;
      Status Write(std::string_view d) override {
        data.append(d);
        return Status();
      }
      const std::string& bytes() const override { return data; }
    };
    // The deadline of 90 seconds keeps a hung child process from blocking the test run.
    win::BoundedRunResult r = win::RunBounded(std::move(s), "", Context::WithTimeout(Context::Background(), std::chrono::seconds(90)),
                                              std::make_unique<Buffer>(), std::make_unique<Buffer>());
    // Standard output and standard error are joined, so a test finds the expected message
    // whichever stream carried it.
    return {r.failure, r.out + r.err};
  }

  win::testing::TempHost host_;
  TestSigning signing_;
  std::string exe_;
};

TEST_F(TransferTest, InspectionReportsTheSignedInstaller) {
  Files files = Build(exe_);
  Place(files);
  Run r = Inspect();
  ASSERT_TRUE(r.failure.ok()) << r.failure.text() << r.out;
  json::Value doc = json::Parse(r.out).value();
  EXPECT_EQ(doc.Find("version")->text(), "0.47.31");
  EXPECT_TRUE(doc.Find("authenticode")->bool_value());
  EXPECT_FALSE(doc.Find("servicesStarted")->bool_value());
  EXPECT_FALSE(doc.Find("plcContacted")->bool_value());
  EXPECT_EQ(doc.Find("softwareKeyFingerprint")->text(), Fingerprint(ReleaseKey().PublicPem()).value());
  // Two digests are easy to confuse here: sha256 covers the signed executable, while
  // installerSha256 covers the PowerShell script.
  EXPECT_EQ(doc.Find("sha256")->text(), Sha256Hex(exe_));
  EXPECT_EQ(doc.Find("installerSha256")->text(), Sha256Hex(File(files, "install-manager.ps1")));
  EXPECT_NE(doc.Find("keyFingerprintNotice")->text().find("pinned"), std::string::npos);
}

// The command refuses what the folder's signed metadata does not describe.
TEST_F(TransferTest, InspectionRefusesAChangedFolder) {
  // A case sets either change, which edits the files before they are placed, or host, which alters
  // the host's state; the other stays null and is skipped.
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    std::function<void()> host;  // a change of the host instead
    std::string error;
  } cases[] = {
      {"extra file", [](Files& f) { f.emplace_back("second.ps1", "x"); }, nullptr,
       "complete scoped Manager transfer required"},
      {"changed installer script", [](Files& f) { File(f, "install-manager.ps1")[0] ^= 1; }, nullptr,
       "extracted Manager transfer file changed"},
      {"revoked signer", nullptr, [this] { ASSERT_TRUE(signing_.RevokeSigner().ok()); },
       "Windows Authenticode trust validation failed for pexo-runtime-manager.exe: CERT_E_REVOKED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case lets Place create the same folder again, and trust is then set up anew
    // for it. The revoking case stands last because signing_ is shared by the whole loop.
    win::testing::TempHost host;
    ASSERT_TRUE(signing_.Trust().ok());
    Files files = Build(exe_);
    if (c.change) c.change(files);
    if (c.host) c.host();
    Place(files);
    Run r = Inspect();
    ASSERT_FALSE(r.failure.ok()) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

TEST_F(TransferTest, InstallerNameIsFixedButNotItsCase) {
  Files files = Build(exe_);
  // Relies on the executable being the first entry that Build returns.
  files[0].first = "PEXO-Runtime-Manager.exe";
  Place(files);
  EXPECT_TRUE(Inspect("PEXO-Runtime-Manager.exe").failure.ok());
  // The rename also leaves the folder without its expected executable, so the message below shows
  // that the name is checked before the set of files.
  ASSERT_TRUE(win::MoveFileEx(R"(C:\Transfer\PEXO-Runtime-Manager.exe)", R"(C:\Transfer\setup.exe)", 0).ok());
  Run r = Inspect("setup.exe");
  EXPECT_NE(r.out.find("fixed Windows installer executable name required"), std::string::npos) << r.out;
}

TEST_F(TransferTest, DirectoryVerificationRefusals) {
  Files good = Build(exe_);
  Place(good);
  Result<PreparedManagerTransfer> ok = Verify(good);
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  EXPECT_EQ(json::EncodeCompact(*ok).value(), File(good, "transfer.json"));

  // The build record must name this Manager for this platform, with no
  // foreign native code; the digest is signed all the same.
  auto patched = [&](std::string_view from, std::string_view to) {
    // The text is replaced before signing, so the signature covers the patched bytes. Each
    // replacement keeps the length, as with "windows" and "linuxxx" at seven characters each, so
    // nothing after it in the executable moves. If the text were not found, replace would throw
    // std::out_of_range.
    std::string exe = NextBuild();
    size_t at = exe.find(from);
    exe.replace(at, from.size(), to);
    return signing_.Sign(exe).value();
  };
  struct Case {
    const char* name;
    Files files;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::function<void(Files&)> change, std::string error) {
    // Each change starts from its own copy of the good set, so cases do not build on one another.
    Files f = good;
    change(f);
    cases.push_back({name, std::move(f), std::move(error)});
  };
  add("indented receipt", [](Files& f) { File(f, "transfer.json") += "\n"; }, "Manager transfer receipt changed or incomplete");
  add("missing script", [](Files& f) { f.pop_back(); }, "complete scoped Manager transfer required");
  add("loose notices differ", [](Files& f) { File(f, "LICENSES.txt") += "x"; }, "extracted Manager transfer file changed");
  // Build runs on the patched executable, so metadata and receipt match its bytes and only the
  // build record is left to refuse.
  cases.push_back({"other platform", Build(patched("os=windows\narch=", "os=linuxxx\narch=")),
                   "Manager executable package/architecture/static ABI mismatch"});
  cases.push_back({"foreign native code", Build(patched("foreign-native=0\n", "foreign-native=1\n")),
                   "Manager executable package/architecture/static ABI mismatch"});
  cases.push_back({"no build record", Build(patched("pexo-buildinfo-v1\nmain=", "pexo-buildinfo-v0\nmain=")),
                   "Manager executable build metadata required"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::testing::TempHost host;
    Place(c.files);
    Result<PreparedManagerTransfer> r = Verify(c.files);
    ASSERT_FALSE(r.ok());
    // Matches the start of the message only, so further detail may follow it.
    EXPECT_EQ(r.status().text().rfind(c.error, 0), 0u) << r.status().text();
  }
}

TEST_F(TransferTest, KeyAndMetadataBounds) {
  RsaKey small = RsaKey::Generate(2048).value();
  Files files = Build(exe_, small);
  // Ordinary verification takes the key; the transfer does not.
  Source src;
  src.PublicKey = small.PublicPem();
  src.Component = "rozoriz-manager";
  src.Version = "0.0.0";
  src.Host = HostFromPlatform("windows-amd64");
  EXPECT_TRUE(New(src, {}).Verify(File(files, "release.json")).ok());
  EXPECT_EQ(InspectManagerTransfer(File(files, "release.json"), small.PublicPem(), "windows-amd64").status().text(),
            "Manager transfer requires a verified RSA key of at least 3072 bits");
  // One byte over kTransferMetadataLimit, which is 32768.
  EXPECT_EQ(InspectManagerTransfer(std::string(32769, ' '), small.PublicPem(), "windows-amd64").status().text(),
            "bounded supported Manager offer required");
  Files good = Build(exe_);
  ManagerTransferSelection s = Selection(good);
  // The files stay correctly signed by the release key; only the selected fingerprint belongs to
  // another key.
  s.keyFingerprint = Fingerprint(small.PublicPem()).value();
  EXPECT_EQ(managerTransferRelease(File(good, "release.json"), File(good, "release-public.pem"), s).status().text(),
            "Manager signing key differs from the selected fingerprint");
  // Pads with spaces to exactly 32769 bytes: a file of 5000 bytes would gain 27769. The
  // subtraction is unsigned, so the metadata must start out no larger than that.
  File(good, "release.json").append(32769 - File(good, "release.json").size(), ' ');
  Place(good);
  EXPECT_EQ(readTransferFile(kDir, "release.json", kTransferMetadataLimit).status().text(),
            "Manager transfer metadata exceeds its bound");
}

}  // namespace
}  // namespace pexo::manager::updates
