// The real executable, installed on an emulated host, describes itself: its
// catalogs carry the digest sha256sum gives for the very file that ran.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/compat/feature_catalog.h"

namespace pexo::manager::compat {
namespace {

// A status of -1 means the child was ended by a signal, and 127 means execv itself failed, so
// neither can pass for the exit codes 0 and 1 that the tests expect.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// The environment variable wins over the compile-time directory; with neither, the path is
// relative to the working directory, "./bin/...".
std::string BuiltExecutable() {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
#ifdef PEXO_BUILD_DIR
  if (dir == nullptr) dir = PEXO_BUILD_DIR;
#endif
  // Without debug information: the catalog hashes at most 256 MiB.
  return std::string(dir != nullptr ? dir : ".") + "/bin/pexo-runtime-manager-small.exe";
}

// Runs `exe` with `args`; standard error is discarded, standard output kept.
ProgramRun RunProgram(const std::string& exe, const std::vector<std::string>& args) {
  // Both ends are close-on-exec, but the copy dup2 makes on descriptor 1 is not, so the executed
  // program keeps just its standard output.
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  // execv wants writable, null-terminated strings. argv points into `copy` and `name`, so neither
  // may change between here and the fork.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string name = exe;
  argv.push_back(name.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which exit
    // would run and flush a second time in the child.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see end of file.
  close(out[1]);
  ProgramRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  // Reaped only after the pipe is drained: waiting first would hang once the child filled the pipe
  // and blocked in write.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The first field of `sha256sum <path>`.
std::string Sha256sum(const std::string& path) {
  // The quotes keep a path with spaces one argument for the shell.
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  std::string line = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  return line.substr(0, line.find(' '));
}

// Each test gets its own emulated host with a fresh copy of the executable under its Windows
// install path, since the catalogs hash the image that is running.
class SelfTestBinaryTest : public ::testing::Test {
 protected:
  static constexpr char kInstalled[] = "C:\\Program Files\\Pexo Rozoriz\\bin\\pexo-runtime-manager.exe";

  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectory("C:\\Program Files\\Pexo Rozoriz", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\Program Files\\Pexo Rozoriz\\bin", nullptr).ok());
    installed_ = host_.HostPath(kInstalled);
    std::ifstream in(BuiltExecutable(), std::ios::binary);
    ASSERT_TRUE(in.good()) << "build the executable first: " << BuiltExecutable();
    std::ofstream out(installed_, std::ios::binary);
    out << in.rdbuf();
    // Closed before anything runs it: this flushes the last bytes, and Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    ASSERT_EQ(chmod(installed_.c_str(), 0755), 0);
  }

  win::testing::TempHost host_;  // exported to the child
  // The host's own path for kInstalled, as execv and sha256sum need it.
  std::string installed_;
};

TEST_F(SelfTestBinaryTest, CatalogsCarryTheDigestOfTheRunningFile) {
  const std::string digest = Sha256sum(installed_);
  // Sha256sum returns an empty string when the command cannot run, so this stops the test before
  // catalogs are compared with no digest.
  ASSERT_EQ(digest.size(), 64u);

  ProgramRun v2 = RunProgram(installed_, {"self-test", "--feature-catalog-version=2"});
  ASSERT_EQ(v2.status, 0);
  ASSERT_FALSE(v2.out.empty());
  EXPECT_EQ(v2.out.back(), '\n');
  ProjectFeatureCatalogV2 c2;
  ASSERT_TRUE(json::strictJSON(v2.out, c2).ok()) << v2.out;
  EXPECT_EQ(c2.managerSha256, digest);
  EXPECT_TRUE(c2.Validate("windows-amd64", digest).ok());
  EXPECT_EQ(c2.features.size(), 20u);
  EXPECT_EQ(c2.managerVersion, "0.47.30");

  // The flag is spelled here with one hyphen and a separate value, where the version 2 run uses
  // two hyphens and "="; both forms must parse.
  ProgramRun v3 =
      RunProgram(installed_, {"self-test", "-feature-catalog-version", "3", "--data-root", "C:\\isolated"});
  ASSERT_EQ(v3.status, 0);
  ProjectFeatureCatalogV3 c3;
  ASSERT_TRUE(json::strictJSON(v3.out, c3).ok()) << v3.out;
  EXPECT_EQ(c3.managerSha256, digest);
  EXPECT_TRUE(c3.Validate("windows-amd64", digest).ok());
  EXPECT_EQ(c3.features.size(), 22u);
  EXPECT_EQ(c3.legacyCatalogSha256, c2.legacyCatalogSha256);
  // Searched in the raw text, because a decoded record may not tell an absent key from an empty
  // one.
  EXPECT_EQ(v3.out.find("providerProfile"), std::string::npos);
}

TEST_F(SelfTestBinaryTest, SelfDescriptionAndRefusals) {
  ProgramRun plain = RunProgram(installed_, {"self-test"});
  ASSERT_EQ(plain.status, 0);
  // Compared byte for byte, so key order, word order and the final newline are fixed too. The
  // project words are the 18 that projectFeaturesForOS("windows") returns.
  EXPECT_EQ(plain.out,
            "{\"application\":\"Pexo Rozoriz Manager\",\"features\":[\"software-update-v1\","
            "\"software-boot-recovery-v1\"],\"managerProtocol\":1,\"plcContacted\":false,\"projectFeatures\":["
            "\"fenced-runtime-admission-v1\",\"immutable-staging-v1\",\"initial-owner-receipt-v1\","
            "\"managed-host-control-v1\",\"mysql-shadow-state-v1\",\"online-automatic-backup-v1\","
            "\"project-replacement-v1\",\"project-signing-trust-v1\",\"recovery-bootstrap-v1\","
            "\"rozoriz-initialization-v1\",\"sql-archive-sequences-v2\",\"windows-host-recovery-v1\","
            "\"windows-initial-install-v1\",\"windows-initial-remote-web-v1\",\"windows-native-enrollment-v1\","
            "\"windows-native-supervision-v1\",\"windows-recovery-refresh-v1\",\"windows-state-root-lock-v1\"],"
            "\"servicesStarted\":false,\"stateSchema\":1,\"version\":\"0.47.30\"}\n");
  // 1 and 4 lie just outside the accepted 2 and 3. A refusal prints nothing, so a reader of
  // standard output never gets part of a catalog.
  for (const char* version : {"1", "4"}) {
    ProgramRun r = RunProgram(installed_, {"self-test", std::string("--feature-catalog-version=") + version});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  // An image outside the host's drives has no Windows path to hash.
  ProgramRun outside = RunProgram(BuiltExecutable(), {"self-test", "--feature-catalog-version=2"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
}

}  // namespace
}  // namespace pexo::manager::compat
