// The durable writers under a lossy power loss cut after each of their
// durable steps: the next start finds the old or the new record, whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/atomic_write.h"
#include "core/platform/configstore.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/files.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"

namespace pexo::win {
namespace {

using testing::TempHost;

const std::string kDir = R"(C:\ProgramData\Pexo)";

std::string Content(const std::string& path) {
  std::string s = testing::ReadBack(path);
  return s.starts_with("<") && s.ends_with(">") ? "<missing>" : s;
}

// Prepares a durable start (`prepare` runs with the write cache off), then
// for every durable step of `op` cuts the power there and hands what the
// next start finds to `check`. Returns the number of crash points tried.
int CutAfterEachDurableStep(TempHost& host, const std::function<void()>& prepare, const std::function<void()>& op,
                            const std::function<void(int)>& check) {
  for (uint32_t n = 1; n < 100; n++) {
    EXPECT_TRUE(testing::SetWriteCache(false).ok());
    prepare();
    EXPECT_TRUE(testing::SetWriteCache(true).ok());
    Result<bool> finished = testing::RunUntilDurableStep(n, op);
    EXPECT_TRUE(finished.ok()) << finished.status().text();
    if (!finished.ok()) return 0;
    EXPECT_TRUE(testing::PowerLoss(true).ok());
    check(static_cast<int>(n));
    if (*finished) return static_cast<int>(n);
  }
  ADD_FAILURE() << "never finished";
  return 0;
}

// Removes a tree the seam left (the tests start from a clean directory).
void Clear(const TempHost& host) { std::filesystem::remove_all(host.HostPath(kDir)); }

void MakeDurableDir(const std::string& dir) {
  ASSERT_TRUE(MkdirAll(dir).ok());
  for (const std::string& d : {winpath::Dir(dir), dir}) {
    auto h = CreateFile(d, kGenericRead | kFileAddFile, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr,
                        kOpenExisting, kFileFlagBackupSemantics);
    ASSERT_TRUE(h.ok() && FlushFileBuffers(*h).ok());
  }
}

// A background writer named as excepted neither stops nor moves the count:
// the first durable step of another process is still the one armed.
TEST(CrashConsistencyTest, TheStepsOfAnExceptedProcessDoNotCount) {
  TempHost host;
  MakeDurableDir(kDir);
  ASSERT_TRUE(testing::SetWriteCache(true).ok());
  ASSERT_TRUE(emulated::StopAtDurableStep(1, {static_cast<uint32_t>(getpid())}).ok());
  ASSERT_TRUE(AtomicWrite(kDir + R"(\heartbeat.json)", "beat", 0600).ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)AtomicWrite(kDir + R"(\record.json)", "new", 0600);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFSTOPPED(status));
  if (WIFSTOPPED(status)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(emulated::StopAtDurableStep(0).ok());
  EXPECT_TRUE(testing::SetWriteCache(false).ok());
}

TEST(CrashConsistencyTest, AtomicWriteLeavesTheOldOrTheNewFile) {
  TempHost host;
  const std::string path = kDir + R"(\record.json)";
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case c : {Case{"replacing", true}, Case{"creating", false}}) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    int points = CutAfterEachDurableStep(
        host,
        [&] {
          Clear(host);
          MakeDurableDir(kDir);
          if (c.existing) {
            ASSERT_TRUE(AtomicWrite(path, "old", 0600).ok());
          }
        },
        [&] { (void)AtomicJSON(path, std::map<std::string, std::string>{{"v", "new"}}); },
        [&](int n) {
          std::string got = Content(path);
          seen.insert(got);
          EXPECT_TRUE(got == (c.existing ? "old" : "<missing>") || got == "{\n  \"v\": \"new\"\n}\n")
              << "cut after durable step " << n << ": " << got;
        });
    EXPECT_GE(points, 2);
    EXPECT_EQ(seen.size(), 2u) << "both the old and the new state were seen";
  }
}

TEST(CrashConsistencyTest, ConfigStoreKeepsItsKeyAndRecordTogether) {
  TempHost host;
  const std::string path = kDir + R"(\config.json)";
  configstore::Config old;
  old.id = "old";
  old.Token = "secret-old";
  configstore::Config fresh;
  fresh.id = "new";
  fresh.Token = "secret-new";
  struct Case {
    const char* name;
    bool existing;  // else the store is initialized from nothing
  };
  for (const Case c : {Case{"saving over a record", true}, Case{"initializing", false}}) {
    SCOPED_TRACE(c.name);
    CutAfterEachDurableStep(
        host,
        [&] {
          Clear(host);
          MakeDurableDir(kDir);
          if (!c.existing) return;
          configstore::Store s(path);
          ASSERT_TRUE(s.Initialize().ok());
          ASSERT_TRUE(s.Save(old).ok());
        },
        [&] {
          configstore::Store s(path);
          if (c.existing) {
            (void)s.Save(fresh);
          } else if (s.Initialize().ok()) {
            (void)s.Save(fresh);
          }
        },
        [&](int n) {
          SCOPED_TRACE("cut after durable step " + std::to_string(n));
          configstore::Store s(path);
          Result<configstore::Config> got = s.Load();
          if (!got.ok()) {
            // Only "nothing yet" is a start the store can come back from.
            EXPECT_FALSE(c.existing) << got.status().text();
            EXPECT_TRUE(IsNotFound(got.status())) << got.status().text();
            EXPECT_TRUE(s.Initialize().ok());
            EXPECT_TRUE(s.Load().ok());
            return;
          }
          const bool is_old = got->id == old.id && got->Token == old.Token;
          const bool is_new = got->id == fresh.id && got->Token == fresh.Token;
          const bool is_initial = !c.existing && got->Token.empty();
          EXPECT_TRUE(is_old || is_new || is_initial) << got->id;
        });
  }
}

}  // namespace
}  // namespace pexo::win
