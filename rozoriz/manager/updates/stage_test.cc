/*
 * Stages small signed releases on a temporary host and checks what ends up in the cache and
 * releases directories. The fixture holds the host, a trusted signing identity and the three
 * directories; a test builds a release around a candidate executable, passes its envelope through
 * Verify and its archive bytes through StageReader, and compares the returned status and the
 * directory contents with what it expects. Most refusals start from a good release and alter one
 * ingredient. The crash test repeats staging with a power cut at successive durable steps and then
 * stages again on what is left.
 */
#include "rozoriz/manager/updates/stage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/sha256.h"
#include "core/platform/system.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::updates {
namespace {

using pkgbuild::RsaKey;
using win::testing::TestSigning;

// One patch above the 0.47.30 that Verifier() runs as. Report() spells the same version out in its
// text, so the two have to change together.
constexpr const char* kNextVersion = "0.47.31";

using testing::NextBuild;
using testing::ReleaseKey;

// A candidate that is a script: what it prints and how it ends.
std::string Script(std::string_view body) { return "#!/bin/sh\n" + std::string(body) + "\nexit 0\n"; }

// The self-test report printed by script candidates; the defaults form one that staging accepts.
// Both arguments are pasted in as raw JSON, so a case can reorder the features or drop a key. The
// text must hold no single quote, because callers place it between single quotes in a shell
// command.
std::string Report(std::string_view features = R"(["software-update-v1","software-boot-recovery-v1"])",
                   std::string_view services = R"("servicesStarted":false,"plcContacted":false)") {
  return R"({"application":"Pexo Rozoriz Manager","version":"0.47.31","managerProtocol":1,"stateSchema":1,)" +
         std::string(services) + R"(,"features":)" + std::string(features) + "}";
}

// Shared setup for the staging tests. State passes from one staging to the next through the host's
// disk alone, since Stage() builds a new verifier on every call.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signing_ = TestSigning::Make().value();
    // Trust has to be in place before any staging, because a candidate's Authenticode signature is
    // checked on the way to publishing.
    ASSERT_TRUE(signing_.Trust().ok());
    paths_.Data = R"(C:\ProgramData\Pexo\software)";
    paths_.Cache = R"(C:\ProgramData\Pexo\cache)";
    paths_.Releases = R"(C:\Program Files\Pexo\releases)";
    // Staging gets directories that already exist, so whatever a test later finds inside them was
    // put there by staging.
    for (const std::string* d : {&paths_.Data, &paths_.Cache, &paths_.Releases}) {
      ASSERT_TRUE(config::mkdirAllExact(*d, 0700).ok());
    }
  }

  // Plays the running Manager at 0.47.30, so a release of 0.47.31 is an upgrade for the same
  // component and platform.
  Manager Verifier() const {
    Source s;
    s.PublicKey = ReleaseKey().PublicPem();
    s.Component = "rozoriz-manager";
    s.Version = "0.47.30";
    s.Host = HostFromPlatform("windows-amd64");
    return New(s, paths_);
  }

  // Fills in the version and the executable and leaves the other fields at their defaults; cases
  // that need extra entries or another executable name set them on the returned value.
  pkgbuild::ManagerReleaseSpec Spec(std::string executable) const {
    pkgbuild::ManagerReleaseSpec spec;
    spec.version = kNextVersion;
    spec.executable = std::move(executable);
    return spec;
  }

  // Returns the executable with its signature. Digests in a release are taken over this result,
  // not over the unsigned bytes.
  std::string Signed(std::string_view bytes) const { return signing_.Sign(bytes).value(); }

  // The stream is passed apart from the release so that a case can deliver bytes other than the
  // ones that were signed. No held lock is given, so StageReader takes the software lock for the
  // call.
  Result<Staged> Stage(const pkgbuild::SignedRelease& r, std::string_view stream) const {
    Manager v = Verifier();
    PEXO_ASSIGN_OR_RETURN(Release release, v.Verify(r.envelope));
    archive::MemoryReader in(stream);
    return StageReader(v, Context::Background(), in, release);
  }
  Result<Staged> Stage(const pkgbuild::SignedRelease& r) const { return Stage(r, r.archive); }

  // Every name under the cache and the releases, with size and write time.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Snapshot(const std::string& dir) const {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    auto entries = win::ReadDirectory(dir);
    // A directory that cannot be listed adds no names, so in a comparison of two snapshots its
    // contents show up as missing.
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      const std::string p = winpath::Join(dir, e.name);
      out[p] = {e.stat.size, e.stat.last_write_time};
      if (e.stat.IsDir()) {
        auto inner = Snapshot(p);
        out.insert(inner.begin(), inner.end());
      }
    }
    return out;
  }
  // Keys are full paths, so merging the maps of the two separate directories loses no entry.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Everything() const {
    auto a = Snapshot(paths_.Cache), b = Snapshot(paths_.Releases);
    a.insert(b.begin(), b.end());
    return a;
  }
  // Names of the cache and releases directories that staging made for itself.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const std::string* d : {&paths_.Cache, &paths_.Releases}) {
      const std::vector<std::string> names = win::ReadDirectoryNames(*d).value();
      for (const std::string& n : names) {
        // Staging's own names start with a dot (.download-, .manager-self-test-, .new-), while a
        // published directory starts with its version.
        if (!n.empty() && n[0] == '.') out.push_back(n);
      }
    }
    return out;
  }

  // Declared first, so the host is constructed before the signing identity and the paths and
  // destroyed after them.
  win::testing::TempHost host_;
  TestSigning signing_;
  Paths paths_;
};

TEST_F(StageTest, PublishesTheNextBuildOnceAndReusesItWithoutWriting) {
  const std::string exe = Signed(NextBuild());
  pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(Spec(exe), ReleaseKey());
  Result<Staged> first = Stage(r);
  ASSERT_TRUE(first.ok()) << first.status().text();
  // For 0.47.31 the name is 7 characters of version, a hyphen and the first 16 hex digits of the
  // archive digest, 24 in all. Another archive of the same version would therefore normally get
  // another directory.
  EXPECT_EQ(winpath::Base(first->directory), std::string(kNextVersion) + "-" + Sha256Hex(r.archive).substr(0, 16));
  EXPECT_EQ(first->executable, winpath::Join(first->directory, "pexo-runtime-manager.exe"));
  // The envelope is kept byte for byte, which lets a later staging compare it with the one it was
  // given.
  EXPECT_EQ(config::readBoundedFile(winpath::Join(first->directory, "release.json"), 65536).value(), r.envelope);
  BinaryIdentity identity;
  ASSERT_TRUE(json::strictJSON(config::readBoundedFile(winpath::Join(first->directory, "binary.json"), 4096).value(), identity).ok());
  // The digest covers the signed file, its signature block included.
  EXPECT_EQ(identity.sha256, Sha256Hex(exe));
  EXPECT_EQ(binaryHash(first->executable), Sha256Hex(exe));
  EXPECT_EQ(identity.version, kNextVersion);
  EXPECT_TRUE(Temporaries().empty());

  const auto before = Everything();
  Result<Staged> second = Stage(r);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(second->directory, first->directory);
  // The maps hold write times as well as sizes, so even a rewrite with identical content would
  // make them differ.
  EXPECT_EQ(Everything(), before);
  EXPECT_EQ(win::ReadDirectoryNames(paths_.Releases).value().size(), 1u);
}

TEST_F(StageTest, RefusesAPublishedReleaseThatChanged) {
  pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(Spec(Signed(NextBuild())), ReleaseKey());
  Result<Staged> first = Stage(r);
  ASSERT_TRUE(first.ok()) << first.status().text();
  const std::string exe = host_.HostPath(first->executable);
  {
    std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte in place. The length stays the same, so the change has to be found from
    // the content.
    f.seekp(100);
    f.put('\x7f');
  }
  EXPECT_EQ(Stage(r).status().text(), "existing staged release integrity failed");
  // The executable is still damaged here, yet the expected error is now the metadata one: the
  // stored envelope is compared before the executable is hashed.
  std::ofstream(host_.HostPath(winpath::Join(first->directory, "release.json")), std::ios::app) << " ";
  EXPECT_EQ(Stage(r).status().text(), "existing staged release metadata differs");
}

// Refusals before anything is published; none leaves a temporary behind.
TEST_F(StageTest, RefusesBadArchivesAndCandidates) {
  const std::string candidate = Signed(Script("printf '%s' '" + Report() + "'"));
  // Builds a correctly signed release around the given executable, with optional extra ZIP
  // entries, so that a case fails for its content and not for its envelope.
  auto release = [&](std::string exe, std::vector<pkgbuild::ZipEntry> extra = {}) {
    pkgbuild::ManagerReleaseSpec spec = Spec(std::move(exe));
    spec.extra = std::move(extra);
    return pkgbuild::BuildManagerRelease(spec, ReleaseKey());
  };
  const pkgbuild::SignedRelease good = release(candidate);
  // Shows that the unchanged release passes, so a refusal below comes from the change made to it.
  // It also publishes the one directory counted at the end.
  ASSERT_TRUE(Stage(good).ok()) << Stage(good).status().text();
  std::vector<pkgbuild::ZipEntry> many;
  // The archive already carries its executable, so 100 more entries take it past
  // kMaxUpdateEntries.
  for (int i = 0; i < 100; ++i) many.push_back({"lib/f" + std::to_string(i), "x", false});
  std::string flipped = good.archive;
  // One bit changes and the length does not, so the size check passes and the digest has to catch
  // it.
  flipped[40] ^= 1;
  pkgbuild::SignedRelease otherKey = good;
  {
    RsaKey other = RsaKey::Generate(3072).value();
    // The archive signature inside the payload is made with the other key, while the envelope
    // around it is signed with the release key. Verify therefore accepts the envelope, and the
    // failure comes from the archive signature.
    otherKey.payload = pkgbuild::ManagerReleasePayload(Spec(candidate), good.archive, other);
    otherKey.envelope = pkgbuild::SignEnvelope(otherKey.payload, ReleaseKey());
  }
  // The contract names the executable's digest; this archive carries another.
  pkgbuild::SignedRelease swapped = release(candidate);
  {
    // The contract is computed from an executable one byte longer than the one packed below. The
    // archive digest and signature do match the archive, so the mismatch surfaces at the
    // executable's identity.
    pkgbuild::ManagerReleaseSpec spec = Spec(candidate + "x");
    std::string archive = pkgbuild::WriteZip({{"pexo-runtime-manager.exe", candidate, true, 0100755},
                                              {"LICENSES.txt", "notices", true}});
    swapped.archive = archive;
    spec.version = kNextVersion;
    swapped.payload = pkgbuild::ManagerReleasePayload(spec, archive, ReleaseKey());
    swapped.envelope = pkgbuild::SignEnvelope(swapped.payload, ReleaseKey());
  }
  struct Case {
    const char* name;
    pkgbuild::SignedRelease r;
    // Empty stands for the release's own archive, which the loop fills in.
    std::string stream;
    std::string error;  // prefix
  };
  // Some cases rest on exact numbers. The lying entry declares 10 bytes and holds 1000. The
  // overflow script doubles 16 characters ten times, giving 16384, and prints one more dot, so its
  // 16385 bytes are one over kSelfTestOutputLimit. The modes 040755 and 0120777 mark a directory
  // and a symbolic link.
  std::vector<Case> cases = {
      {"short stream", good, good.archive.substr(0, good.archive.size() - 1), "archive size mismatch"},
      {"long stream", good, good.archive + "x", "archive size mismatch"},
      {"changed byte", good, flipped, "archive checksum mismatch"},
      {"signature by another key", otherKey, good.archive, "archive signature invalid"},
      {"101 entries", release(candidate, many), "", "too many update entries"},
      {"directory entry", release(candidate, {{"lib/", "", false, 040755}}), "", "unsafe update archive entry"},
      {"link entry", release(candidate, {{"lib/x", "y", false, 0120777}}), "", "unsafe update archive entry"},
      {"device name", release(candidate, {{"con.txt", "y", false}}), "", "unsafe update archive entry"},
      {"lying entry size", release(candidate, {{"lib/x", std::string(1000, 'y'), true, 0100644, 10}}), "",
       "zip: entry holds more than its declared size"},
      {"two same names", release(candidate, {{"lib/x", "1", false}, {"lib/x", "2", false}}), "", "CreateFile"},
      {"executable missing", [&] {
         pkgbuild::ManagerReleaseSpec spec = Spec(candidate);
         // The executable is packed under another name, so the name that releaseExecutable() gives
         // is absent from the extracted tree.
         spec.executableName = "other.exe";
         return pkgbuild::BuildManagerRelease(spec, ReleaseKey());
       }(), "", "update executable missing"},
      {"executable not the signed one", swapped, "", "Manager executable differs from signed binary identity"},
      {"no Authenticode", release(Script("printf '%s' '" + Report() + "'")), "",
       "Windows Authenticode trust validation failed for pexo-runtime-manager.exe: TRUST_E_NOSIGNATURE"},
      {"expired signer", release(signing_.Sign(Script("true"), TestSigning::Signer::kExpired).value()), "",
       "Windows Authenticode trust validation failed for pexo-runtime-manager.exe: CERT_E_EXPIRED"},
      {"self-test fails", release(Signed(Script("echo broken; exit 3"))), "",
       "new release self-test failed: self-test exit code 3 (broken\n)"},
      {"self-test overflows", release(Signed(Script("s=0123456789abcdef; for i in 1 2 3 4 5 6 7 8 9 10; do s=$s$s; done; printf '%s.' \"$s\""))), "",
       "new release self-test exceeds the bounded16KiB contract"},
      {"services started", release(Signed(Script("printf '%s' '" + Report(R"(["software-update-v1","software-boot-recovery-v1"])", R"("servicesStarted":true,"plcContacted":false)") + "'"))),
       "", "Manager self-test contract mismatch"},
      {"plc key missing", release(Signed(Script("printf '%s' '" + Report(R"(["software-update-v1","software-boot-recovery-v1"])", R"("servicesStarted":false,"x":1)") + "'"))),
       "", "Manager self-test contract mismatch"},
      {"stderr beside the report", release(Signed(Script("echo warn >&2; printf '%s' '" + Report() + "'"))), "",
       "Manager self-test contract mismatch"},
      {"features reordered", release(Signed(Script("printf '%s' '" + Report(R"(["software-boot-recovery-v1","software-update-v1"])") + "'"))),
       "", "Manager self-test software capabilities mismatch"},
  };
  for (Case& c : cases) {
    if (c.stream.empty()) c.stream = c.r.archive;
    Result<Staged> st = Stage(c.r, c.stream);
    ASSERT_FALSE(st.ok()) << c.name;
    // A match at position 0 makes this a prefix test, which leaves room for details that follow
    // the expected text.
    EXPECT_EQ(st.status().text().rfind(c.error, 0), 0u) << c.name << ": " << st.status().text();
    // Checked inside the loop because the next staging begins by removing leftovers and would hide
    // those of this case.
    EXPECT_TRUE(Temporaries().empty()) << c.name;
  }
  // The one good release is all that was ever published.
  EXPECT_EQ(win::ReadDirectoryNames(paths_.Releases).value().size(), 1u);
}

// A 16,384-byte self-test output is within the bound.
TEST_F(StageTest, SelfTestOutputAtTheBoundPasses) {
  std::string report = Report();
  // Pads the JSON with trailing spaces to exactly 16384 bytes. The script's printf adds no
  // newline, so the output sits on the bound.
  report.append(kSelfTestOutputLimit - report.size(), ' ');
  pkgbuild::SignedRelease r =
      pkgbuild::BuildManagerRelease(Spec(Signed(Script("printf '%s' '" + report + "'"))), ReleaseKey());
  Result<Staged> st = Stage(r);
  EXPECT_TRUE(st.ok()) << st.status().text();
}

// Crash at every durable step: until the publish nothing is published and
// the next staging cleans up and publishes; after it, a lossy power cut
// leaves a release that the reuse test accepts.
TEST_F(StageTest, PowerCutAtEveryDurableStepConverges) {
  const std::string candidate = Signed(Script("printf '%s' '" + Report() + "'"));
  pkgbuild::SignedRelease r =
      pkgbuild::BuildManagerRelease(Spec(candidate), ReleaseKey());
  bool finished = false;
  bool sawUnpublished = false, sawPublished = false;
  // Moves the cut one durable step further on each pass, until a run ends without reaching its
  // step. The limit of 60 stops an endless loop, and the check of `finished` after it fails if the
  // limit was what ended it.
  for (uint32_t step = 1; !finished && step <= 60; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> ran = win::testing::RunUntilDurableStep(step, [&] {
      Result<Staged> st = Stage(r);
      // Ends the child without running destructors or exit handlers, so it does not tear down the
      // fixture that the parent goes on using.
      _exit(st.ok() ? 0 : 1);
    });
    ASSERT_TRUE(ran.ok()) << ran.status().text();
    finished = *ran;
    // The cut also follows the run that completes, so a finished staging is tested against lost
    // writes too. The write cache is then turned off for the recovery run.
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    const std::vector<std::string> published = [&] {
      std::vector<std::string> out;
      const std::vector<std::string> names = win::ReadDirectoryNames(paths_.Releases).value();
      for (const std::string& n : names) {
        if (n[0] != '.') out.push_back(n);
      }
      return out;
    }();
    (published.empty() ? sawUnpublished : sawPublished) = true;
    // Taken after the cut and before the second staging, so it shows exactly what that staging
    // found.
    const auto before = Everything();
    Result<Staged> again = Stage(r);
    ASSERT_TRUE(again.ok()) << again.status().text();
    EXPECT_TRUE(Temporaries().empty());
    if (!published.empty()) {
      // Reused as it was: the second staging wrote nothing of its own.
      for (const auto& [name, stat] : before) {
        // Looks at paths of the published release alone, since leftovers from the interrupted run
        // are expected to disappear.
        if (name.find(published[0]) != std::string::npos) {
          EXPECT_EQ(Everything().at(name), stat) << name;
        }
      }
    }
    // Back to a host without the release for the next crash point.
    const std::vector<std::string> left = win::ReadDirectoryNames(paths_.Releases).value();
    // If the release stayed, the next pass would take the reuse path and its step numbers would no
    // longer refer to a full staging.
    for (const std::string& n : left) {
      std::filesystem::remove_all(host_.HostPath(winpath::Join(paths_.Releases, n)));
    }
  }
  EXPECT_TRUE(finished);
  // Both outcomes must have come up, or one branch of the loop went untested.
  EXPECT_TRUE(sawUnpublished);
  EXPECT_TRUE(sawPublished);
}

TEST(StageNames, EntryNamesAndExecutables) {
  // Device words are refused in any letter case, in any part of the path and with any extension:
  // x/prn.a.b fails because its second part is prn up to the first dot.
  for (const char* bad : {"../x", "a//b", "./a", "a/", "dir/.", "con.txt", "Aux", "LPT1.log", "x/COM9", "", "/a",
                          "a b", "a\\b", "nul", "x/prn.a.b"}) {
    EXPECT_FALSE(safeEntry(bad)) << bad;
  }
  // con1 and COM10 pass because a device word has to match the whole text before the dot, not just
  // its beginning.
  for (const char* good : {"pexo-runtime-manager.exe", "lib/a-b_c.d", "con1.txt", "COM10", "a/b/c"}) {
    EXPECT_TRUE(safeEntry(good)) << good;
  }
  EXPECT_EQ(releaseExecutable("rozoriz-manager", "windows-amd64"), "pexo-runtime-manager.exe");
  EXPECT_EQ(releaseExecutable("rozoriz-manager", "linux-amd64"), "pexo-runtime-manager");
  EXPECT_EQ(releaseExecutable("studio", "linux-amd64"), "pexo-studio-desktop");
  EXPECT_EQ(releaseExecutable("connector", "windows-arm64"), "pexo-connector.exe");
}

TEST(StageProbe, EnvironmentIsExactAndWorkspaceCanonical) {
  win::testing::TempHost host;
  Result<std::vector<std::string>> env = managerProbeEnvironment(R"(C:\ProgramData\w)");
  ASSERT_TRUE(env.ok());
  // Comparing whole vectors fixes the order and rules out additional variables, so nothing
  // inherited can slip in unnoticed.
  EXPECT_EQ(*env, (std::vector<std::string>{R"(SystemRoot=C:\Windows)", R"(PATH=C:\Windows\System32)",
                                             R"(USERPROFILE=C:\ProgramData\w)", R"(TEMP=C:\ProgramData\w)",
                                             R"(TMP=C:\ProgramData\w)"}));
  // In order: a trailing separator, a network share, a relative path and a path with a parent
  // step.
  for (const char* bad : {R"(C:\ProgramData\w\)", R"(\\server\share\w)", "relative", R"(C:\a\..\b)"}) {
    EXPECT_EQ(managerProbeEnvironment(bad).status().text(), "local canonical Manager self-test workspace required")
        << bad;
  }
}

}  // namespace
}  // namespace pexo::manager::updates
