// The control words through the real executable: the same answers offline
// and through a running development-mode daemon of the same enrollment.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::cli {
namespace {

using namespace std::chrono_literals;

// Runs the control words first with no daemon and then against a running daemon of the same
// enrollment, and requires the same exit code and output for the words that would change
// something. The fixture writes an enrollment and a private settings file to the emulated host,
// and starts every process under the test's own token. The offline outcomes are the baseline, so
// they have to be collected before the daemon starts.
const std::string kEnrollment = "C:\\ProgramData\\enrollment.json";
const std::string kPrivate = "C:\\ProgramData\\private.json";

using manager::testing::BuildBin;
using manager::testing::HostRun;
using manager::testing::Slurp;
using manager::testing::StartOnHost;

class ControlWordsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = manager::testing::SampleEnrollment("development");
    ASSERT_TRUE(manager::config::atomicJSON(kEnrollment, config_, 0644).ok());
    // This token serves twice: its SID goes into the access list of the private settings, and
    // Start runs each child under it, so the children are among those admitted to the file.
    Result<win::Token> own = win::GetCurrentProcessToken();
    ASSERT_TRUE(own.ok());
    own_ = *own;
    const std::string o = own_.user.ToString();
    win::ScopedImpersonation system(win::LocalSystemToken());
    // Owner and group are the test's own user. The protected list takes no inherited entries and
    // gives full access to SYSTEM and that user only.
    auto sd = win::SddlToSecurityDescriptor("O:" + o + "G:" + o + "D:P(A;;FA;;;SY)(A;;FA;;;" + o + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    auto f = win::CreateFile(kPrivate, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    const std::string settings =
        R"({"port":18092,"environment":{"PEXO_GO_AUTH_SECRET":"control words test key, at least 32 bytes"},)"
        R"("backupPassphrase":"correct horse battery staple"})";
    ASSERT_TRUE(win::WriteFile(*f, settings.data(), settings.size()).ok());
  }
  void TearDown() override {
    // The guard matters because kill with pid 0 would signal the test's whole process group.
    if (daemon_.pid > 0) {
      kill(daemon_.pid, SIGKILL);
      daemon_.Wait();
    }
  }

  HostRun Start(const std::vector<std::string>& args) {
    // The counter gives each run its own output prefix, so words run while the daemon is up do not
    // overwrite the daemon's streams.
    return StartOnHost(BuildBin("pexo-runtime-manager.exe"), args, host_.root() + "/" + std::to_string(++runs_),
                       &own_);
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  // Waits for the process to end before reading its streams, so it suits words that finish; serve
  // keeps running and goes through Start.
  Outcome Word(const std::vector<std::string>& args) {
    HostRun r = Start(args);
    int code = r.Wait();
    return {code, Slurp(r.out), Slurp(r.err)};
  }

  // Declared first, so the host is built before the other members and destroyed after them.
  win::testing::TempHost host_;
  manager::config::Config config_;
  win::Token own_;
  HostRun daemon_;
  int runs_ = 0;
};

// The "journal" member of a document, as compact text.
std::string JournalOf(const std::string& document) {
  Result<json::Value> v = json::Parse(document);
  if (!v.ok() || v->Find("journal") == nullptr) return "no journal in " + document;
  // Writing the parsed value again drops differences in spacing.
  json::Writer w(json::Writer::Style::kCompact);
  w.Write(*v->Find("journal"));
  return w.Take();
}

TEST_F(ControlWordsE2ETest, OfflineAndThroughTheDaemonAgree) {
  const std::vector<std::string> common = {"--config", kEnrollment, "--private-settings", kPrivate,
                                           "--development-pilot"};
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), common.begin(), common.end());
    return words;
  };
  const std::vector<std::vector<std::string>> mutations = {
      with({"rollback"}), with({"recover"}), with({"activate", "--release", "no-such-release"})};

  // Offline: no daemon listens.
  Outcome status_offline = Word({"status", "--config", kEnrollment});
  ASSERT_EQ(status_offline.code, 0) << status_offline.err;
  std::vector<Outcome> offline;
  for (const auto& m : mutations) offline.push_back(Word(m));

  daemon_ = Start(with({"serve"}));
  bool up = false;
  // Polls up to 1500 times with 20 ms between, about 30 seconds, until the daemon itself reports
  // its state.
  for (int i = 0; i < 1500 && !up; ++i) {
    up = Slurp(daemon_.out).find("\"state\":\"inactive\"") != std::string::npos;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << Slurp(daemon_.out) << Slurp(daemon_.err);

  Outcome status_online = Word({"status", "--config", kEnrollment});
  ASSERT_EQ(status_online.code, 0) << status_online.err;
  EXPECT_NE(status_online.out, status_offline.out);  // the daemon's own answer
  // The daemon's process id in the answer proves that it replied, not the offline path.
  EXPECT_NE(status_online.out.find("\"managerProcessId\":" + std::to_string(daemon_.pid)), std::string::npos);
  EXPECT_EQ(JournalOf(status_online.out), JournalOf(status_offline.out));

  for (size_t i = 0; i < mutations.size(); ++i) {
    Outcome online = Word(mutations[i]);
    SCOPED_TRACE(mutations[i][0]);
    EXPECT_EQ(online.code, offline[i].code);
    EXPECT_EQ(online.out, offline[i].out);
    EXPECT_EQ(online.err, offline[i].err);
    // On an inactive installation each of them fails with its coded refusal.
    EXPECT_EQ(offline[i].code, 1);
    EXPECT_EQ(offline[i].err.rfind("{\"error\":{\"code\":", 0), 0u) << offline[i].err;
  }
  // Nothing changed the journal.
  EXPECT_EQ(JournalOf(Word({"status", "--config", kEnrollment}).out), JournalOf(status_offline.out));
}

}  // namespace
}  // namespace pexo::cli
