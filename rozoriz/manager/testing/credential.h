// Test double of the plain transactional state controller: its state is a
// few real files on the emulated host (the credential pair, the backend
// environment file and a stand-in database file), which Snapshot copies and
// Restore puts back; locks and ownership passes are logged in order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/configstore.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::testing {

// Stands in for a transactional state controller while keeping its state in real files, so a test
// can compare file content before and after a rollback. Snapshot reads the tracked files into
// memory under a fresh id, and Restore writes them back or deletes those that were absent. Steps
// append to one shared log, where a test checks their order, and the `fail` map makes a chosen
// step return an error. Locks and database handles point back into the controller, so they must be
// released before it is destroyed.
inline std::string ReadText(const std::string& path) {
  Result<win::File> f =
      win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
  if (!f.ok()) return "";
  Result<std::string> all = win::ReadAll(*f, 1 << 24);
  return all.ok() ? *all : "";
}

// A path whose status cannot be read for whatever reason counts as absent, not just one that is
// not found.
inline bool Exists(const std::string& path) { return win::Lstat(path).ok(); }

// Creates the device's Rozoriz credential store holding `credentials`.
inline Status SeedCredentialStore(const config::Config& config,
                                  std::map<std::string, win::configstore::Credential> credentials) {
  // The directory has to exist before the store can create its files there, and the store is
  // initialized before it is updated.
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(install::RozorizCredentialDir(config), 0700));
  win::configstore::Store store(install::RozorizCredentialConfigPath(config),
                                std::string(win::configstore::kRozorizLabel));
  PEXO_RETURN_IF_ERROR(store.Initialize());
  // The callback replaces the whole credential map and moves from the captured argument, so it can
  // supply the credentials only once.
  return store.Update([&](win::configstore::Config& c) {
    c.Credentials = std::move(credentials);
    return Status();
  });
}

// Set `log`, `fail` and the other public fields directly. The fake has no locking of its own, so
// concurrent callers would race on the log and the maps.
class FakeSqlState : public services::TransactionalState {
 public:
  // Logs "lock" when built and "unlock" when destroyed, so the log shows how long a caller held
  // it. It excludes nobody: two locks of the same name can be held at once.
  class Lock : public services::Held {
   public:
    Lock(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {
      log_->push_back("lock " + name_);
    }
    ~Lock() override { log_->push_back("unlock " + name_); }

   private:
    std::vector<std::string>* log_;
    std::string name_;
  };

  // A handle without state of its own: its calls go to the owner's log, failure map and database
  // file, so several open handles see the same content.
  class Database : public services::StateDatabase {
   public:
    explicit Database(FakeSqlState* owner) : owner_(owner) {}
    Result<bool> PanelProfileExists(const Context&, std::string_view panelId) override {
      // Logged before the failure check, so an attempt that is made to fail still shows in the
      // order of steps.
      owner_->log.push_back("panel " + std::string(panelId));
      if (auto it = owner_->fail.find("panel"); it != owner_->fail.end()) return it->second;
      return owner_->panelPresent;
    }
    Status ReplaceRozorizProject(const Context&, std::string_view panelId, std::chrono::system_clock::time_point,
                                 const runtimecatalog::Catalog& catalog) override {
      owner_->log.push_back("replace " + std::string(panelId));
      if (auto it = owner_->fail.find("replace"); it != owner_->fail.end()) return it->second;
      // Lines with ids L1 and L2 give the text "project: L1 L2". The file is replaced as a whole,
      // so nothing of the previous project remains; a later Restore brings the old text back.
      std::string text = "project:";
      for (const auto& line : catalog.lines) text += " " + line.id;
      return config::atomicWriteDurable(owner_->DatabasePath(), text, 0600);
    }
    Status Close() override {
      owner_->log.push_back("close");
      return Status();
    }

   private:
    FakeSqlState* owner_;
  };

  FakeSqlState(config::Config config, config::BackendEnvironment environment)
      : config_(std::move(config)), environment_(std::move(environment)) {}

  std::vector<std::string> log;
  // Keys are "panel", "replace", "ownership", "restoreComplete", "open", "ValidateChange",
  // "Prepare", "operationLock" and "ownerLock". An entry applies to every later call until the
  // test erases it. Snapshot, Restore and Close do not look here.
  std::map<std::string, Status> fail;
  bool panelPresent = true;
  // Must hold a value before setStateOwnership runs on a production enrollment, which puts it in
  // the access list; other enrollments do not read it.
  std::optional<win::Sid> backendAccount;  // production ownership target

  std::string DatabasePath() const { return winpath::Join(install::RozorizCredentialDir(config_), "archive.fake"); }
  // The files that Snapshot covers. A file a test wants rolled back has to be in this list.
  std::vector<std::string> Tracked() const {
    return {install::RozorizCredentialConfigPath(config_), install::RozorizCredentialKeyPath(config_),
            config::BackendEnvironmentPath(config_), DatabasePath()};
  }

  const config::Config& enrollment() const override { return config_; }
  const config::BackendEnvironment& privateEnvironment() const override { return environment_; }
  std::chrono::system_clock::time_point Now() const override {
    // A fixed instant, so times derived from it are the same in every run.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1765710000));
  }
  Result<services::HeldPtr> operationLock() override { return take("operation"); }
  Result<services::HeldPtr> ownerLock() override { return take("owner"); }

  Status setStateOwnership(std::string_view path) override {
    log.push_back("ownership " + std::string(path));
    if (auto it = fail.find("ownership"); it != fail.end()) return it->second;
    // Outside production the call is only logged and file ownership stays as it was.
    if (!config_.production()) return Status();
    std::vector<std::string> targets;
    if (path == config_.rozorizDataRoot) {
      // The data root stands for the two credential files; the descriptor of the directory itself
      // is not changed.
      targets = {install::RozorizCredentialConfigPath(config_), install::RozorizCredentialKeyPath(config_)};
    } else {
      targets = {std::string(path)};
    }
    for (const std::string& target : targets) {
      // SYSTEM owns the file, and only SYSTEM and the backend account get access. The protected
      // list keeps entries of the parent directory from being inherited.
      Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:SYD:P(A;;FA;;;SY)(A;;FA;;;" +
                                                          backendAccount->ToString() + ")");
      if (!sd.ok()) return sd.status();
      PEXO_RETURN_IF_ERROR(
          win::SetNamedSecurityInfo(target, win::secinfo::kOwner | win::secinfo::kDacl | win::secinfo::kProtectedDacl, *sd));
    }
    return Status();
  }
  Status stateRestoreComplete() override {
    log.push_back("restore complete?");
    if (auto it = fail.find("restoreComplete"); it != fail.end()) return it->second;
    return Status();
  }
  Result<std::unique_ptr<services::StateDatabase>> openStateDatabase(const Context&,
                                                                     const config::BackendEnvironment&) override {
    log.push_back("open");
    if (auto it = fail.find("open"); it != fail.end()) return it->second;
    return std::unique_ptr<services::StateDatabase>(std::make_unique<Database>(this));
  }

  Status ValidateChange(const Context&, const format::Release*, const format::Release&) override {
    log.push_back("ValidateChange");
    if (auto it = fail.find("ValidateChange"); it != fail.end()) return it->second;
    return Status();
  }
  Result<bool> Prepare(const Context&, const format::Release*, const format::Release&,
                       const manager::services::Snapshot&) override {
    log.push_back("Prepare");
    if (auto it = fail.find("Prepare"); it != fail.end()) return it->second;
    return false;
  }
  Result<manager::services::Snapshot> Snapshot(const Context&, const format::Release*) override {
    log.push_back("Snapshot");
    std::map<std::string, std::optional<std::string>> files;
    for (const std::string& p : Tracked()) {
      // An absent file is recorded as nullopt rather than as empty text, so Restore can tell
      // "delete it" from "make it empty".
      files[p] = Exists(p) ? std::optional<std::string>(ReadText(p)) : std::nullopt;
    }
    manager::services::Snapshot s;
    s.id = NewUuidString().value();
    // Filler of a digest's length, not computed from the files; Restore finds the copy by id
    // alone.
    s.sha256 = std::string(64, 'c');
    s.schemaVersion = 1;
    backups_[s.id] = std::move(files);
    return s;
  }
  Status Restore(const Context&, const manager::services::Snapshot& snapshot) override {
    log.push_back("Restore");
    auto it = backups_.find(snapshot.id);
    if (it == backups_.end()) return Error("unknown snapshot");
    // Stops at the first error, leaving the paths already handled restored. The copy stays in
    // `backups_`, so the same snapshot can be restored again.
    for (const auto& [path, content] : it->second) {
      if (content.has_value()) {
        PEXO_RETURN_IF_ERROR(config::atomicWriteDurable(path, *content, 0600));
      } else if (Exists(path)) {
        PEXO_RETURN_IF_ERROR(win::DeleteFile(path));
      }
    }
    return Status();
  }

 private:
  Result<services::HeldPtr> take(const std::string& name) {
    // "owner" looks up the key "ownerLock". A lock made to fail is never built, so the log gets
    // neither a "lock" nor an "unlock" entry.
    if (auto it = fail.find(name + "Lock"); it != fail.end()) return it->second;
    return services::HeldPtr(std::make_unique<Lock>(&log, name));
  }

  config::Config config_;
  config::BackendEnvironment environment_;
  // Snapshot id, then path, then content, with nullopt for a file that did not exist.
  std::map<std::string, std::map<std::string, std::optional<std::string>>> backups_;
};

}  // namespace pexo::manager::testing
