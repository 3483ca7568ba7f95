// Test support of the backup tests: a state controller over a seeded SQLite
// project database and a few Rozoriz files, and builders of backup files
// with chosen content.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/archive/io.h"
#include "core/base/sha256.h"
#include "core/database/archive_testing.h"
#include "core/database/container.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/state_tar.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state::testing {

// Builds backup bytes in memory and sets up a real SQLite archive for a state controller to work
// on. TarOf lays members out as a plain state tar, Seal encrypts such bytes under a passphrase,
// and the fixture's Store places the result in the backups directory under a chosen id. SetUp
// seeds the database and files before it creates the controller, so a test starts from finished
// content. Leftovers then shows which files remain once the code under test has run.
struct TarMember {
  std::string name;
  std::string data;
};

// The header takes its size from the data, so the two agree. A failed member is reported by name
// but does not stop the loop, so the bytes mean something only if no check failed.
inline std::string TarOf(const std::vector<TarMember>& members) {
  archive::StringWriter out;
  StateTarWriter tar(out);
  for (const TarMember& m : members) {
    EXPECT_TRUE(tar.WriteHeader(m.name, m.data.size()).ok()) << m.name;
    EXPECT_TRUE(tar.Write(m.data).ok()) << m.name;
  }
  EXPECT_TRUE(tar.Close().ok());
  return out.out;
}

inline std::string Seal(std::string_view plain, std::string_view passphrase) {
  archive::StringWriter out;
  auto w = database::EncryptWriter(&out, passphrase);
  EXPECT_TRUE(w.ok()) << w.status().text();
  if (!w.ok()) return "";
  EXPECT_TRUE((*w)->Write(plain).ok());
  // The output is read only after Close, so whatever the writer still emits on closing is
  // included.
  EXPECT_TRUE((*w)->Close().ok());
  return out.out;
}

inline std::string ReadHostFile(const std::string& path) {
  auto f = win::CreateFile(path, win::kFileReadData, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
  EXPECT_TRUE(f.ok()) << path;
  if (!f.ok()) return "";
  // Reading is capped at 2^31 bytes (2 GiB).
  auto bytes = win::ReadAll(*f, uint64_t{1} << 31);
  (void)f->Close();
  return bytes.ok() ? *bytes : "";
}

// A controller over a migrated, seeded archive.sqlite and Rozoriz files.
class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDatabase(Archive());
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    ASSERT_TRUE(db.ok()) << db.status().text();
    Status seeded = database::testing::Seed(ctx_, *db);
    // Closed before the seeding result is asserted, so a failed seeding does not leave the handle
    // open.
    db->Close();
    ASSERT_TRUE(seeded.ok()) << seeded.text();
    ASSERT_TRUE(config::mkdirAllExact(Data("recipes\\line"), 0700).ok());
    ASSERT_TRUE(config::mkdirAllExact(Data("sub"), 0700).ok());
    WriteFile(Data("recipes\\line\\r1.json"), R"({"speed":3})");
    WriteFile(Data("sub\\app.lock"), "kept below the top");
    // Shares its file name with the one under `sub`, so a test can tell a rule about the top level
    // from one about the name at any depth.
    WriteFile(Data("app.lock"), "volatile");
    auto s = NewSQLiteState(Options(), config_);
    ASSERT_TRUE(s.ok()) << s.status().text();
    state_ = *s;
  }

  std::string Archive() const { return winpath::Join(DataDir(config_), "archive.sqlite"); }
  std::string Data(std::string_view rel) const { return winpath::Join(DataDir(config_), rel); }
  std::string BackupPath(const std::string& id) const {
    return winpath::Join(config::StateBackupsDir(config_), id + std::string(kBackupSuffix));
  }

  // Names in the cache and backups directories.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const std::string& dir : {config::StateCacheDir(config_), config::StateBackupsDir(config_)}) {
      auto entries = win::ReadDirectory(dir);
      EXPECT_TRUE(entries.ok()) << dir;
      if (entries.ok()) {
        for (const win::DirEntry& e : *entries) out.push_back(e.name);
      }
    }
    // Sorted across both directories, so comparisons do not depend on listing order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `bytes` as the backup `id` and returns its digest.
  std::string Store(const std::string& id, const std::string& bytes) {
    WriteFile(BackupPath(id), bytes);
    return Sha256Hex(bytes);
  }

  // Declared first: members are built in this order, so the host exists before PreparedConfig runs
  // and outlives the controller.
  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
  const Context ctx_ = Context::Background();
  std::shared_ptr<SQLiteState> state_;
};

}  // namespace pexo::manager::state::testing
