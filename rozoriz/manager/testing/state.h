// Test support of the state controller's tests: a development enrollment
// whose Rozoriz data root and data directory exist on the current emulated
// host, releases with a runtime contract, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/testing/calls.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::state::testing {

inline std::string DataDir(const config::Config& c) { return winpath::Join(c.rozorizDataRoot, "data"); }

// The stand-in enrollment with its layout, data root and data directory.
inline config::Config PreparedConfig() {
  config::Config c = manager::testing::StandInConfig();
  EXPECT_TRUE(config::PrepareLayout(c).ok());
  // The data root as a Rozoriz creates it for itself.
  EXPECT_TRUE(config::mkdirAllExact(winpath::Dir(c.rozorizDataRoot), 0700).ok());
  auto guard = lockfile::LockRozorizStateRoot(c.rozorizDataRoot, true);
  EXPECT_TRUE(guard.ok()) << guard.status().text();
  if (guard.ok()) {
    EXPECT_TRUE((*guard)->Close().ok());
  }
  EXPECT_TRUE(config::mkdirAllExact(DataDir(c), 0700).ok());
  return c;
}

inline SQLiteStateOptions Options() {
  SQLiteStateOptions o;
  o.Passphrase = std::string(24, 'p');
  return o;
}

// A release whose runtime contract names `provider` and `schema`; no
// contract at all when `provider` is empty.
inline format::Release ContractRelease(const std::string& provider, int64_t schema = 1) {
  format::Release r;
  r.name = "b1-0000000000000001";
  r.manifest.buildId = "b1";
  if (!provider.empty()) {
    format::RozorizContract contract;
    contract.storageProvider = provider;
    contract.schemaVersion = schema;
    r.manifest.rozoriz = contract;
  }
  return r;
}

// Creates the migrated project database at `path`.
inline void MakeDatabase(const std::string& path) {
  const Context ctx = Context::Background();
  Result<database::Handle> db = database::OpenSQLite(ctx, path, true);
  ASSERT_TRUE(db.ok()) << db.status().text();
  Status migrated = database::Migrate(ctx, *db);
  db->Close();
  ASSERT_TRUE(migrated.ok()) << migrated.text();
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  Status st = config::atomicWriteDurable(path, bytes, 0600);
  ASSERT_TRUE(st.ok()) << path << ": " << st.text();
}

// Runs `op` in a forked child once `arm` has set the hook that may kill it;
// true when SIGKILL ended the child, false when `op` succeeded.
inline bool KilledInChild(const std::function<void()>& arm, const std::function<Status()>& op) {
  const pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    arm();
    _exit(op().ok() ? 0 : 2);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

// The ids of the restores whose leftovers (stage, previous data, environment
// files) are on the host now.
inline std::vector<std::string> RestoreLeftoverIds(const config::Config& config) {
  std::vector<std::string> ids;
  const std::pair<std::string, std::vector<std::string_view>> places[] = {
      {config.rozorizDataRoot, {kRestoreStagePrefix, kPreviousStatePrefix}},
      {config::StateDataDir(config), {kRestoreEnvironmentPrefix, kPreviousEnvironmentPrefix}}};
  for (const auto& [dir, prefixes] : places) {
    Result<std::vector<std::string>> names = win::ReadDirectoryNames(dir);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      for (std::string_view prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0) ids.push_back(name.substr(prefix.size(), 36));
      }
    }
  }
  return ids;
}

// Runs `restore` in a child that SIGKILLs itself right after the `n`th step
// of removing the earlier restores' leftovers: the look at each leftover
// (the first after any schema of theirs is dropped) and each deletion in it.
// True when it was killed.
inline bool KilledAtCleanupRemoval(const config::Config& config, int n, const std::function<Status()>& restore) {
  const std::vector<std::string> earlier = RestoreLeftoverIds(config);
  return KilledInChild(
      [&] {
        // Kept until the child ends.
        new win::testing::CallObserver(
            [earlier, n, seen = 0](std::string_view call, std::string_view path) mutable {
              const std::string_view last = path.substr(path.find_last_of('\\') + 1);
              for (const std::string& id : earlier) {
                const bool removal = (call == "DeleteFile" || call == "RemoveDirectory") &&
                                     path.find(id) != std::string_view::npos;
                const bool look = call == "Lstat" && last.find(id) != std::string_view::npos;
                if ((removal || look) && ++seen == n) kill(getpid(), SIGKILL);
                if (removal || look) return;
              }
            });
      },
      restore);
}

}  // namespace pexo::manager::state::testing
