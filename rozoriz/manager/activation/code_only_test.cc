/*
 * Runs the activation manager against in-memory service and state doubles, with the journal kept
 * in real files below a temporary host. The fixture wraps the state double in a pass-through
 * controller, so that the manager regards it as plain, and records each journal text on its way to
 * disk. The tests then check the outcome from three sides: the journal read back, the texts saved
 * along the way and the calls that reached the state double. They cover a switch between two
 * builds, a forced re-activation, the conditions for reuse, and failures before and after the
 * stop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::activation {
namespace {

using testing::CodeOf;
using testing::FakeServices;
using testing::FakeState;

constexpr char kC1[] = "c1-0000000000000001";
constexpr char kC2[] = "c2-0000000000000002";

// The plain controller as the code-only test sees it: a transactional state
// whose state calls go to the file double.
class PlainState final : public services::TransactionalState {
 public:
  // The double is shared with the fixture, so calls made through this wrapper show up in
  // fake_->calls, where the tests look for them.
  explicit PlainState(std::shared_ptr<FakeState> inner) : inner_(std::move(inner)) {}
  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override {
    return inner_->ValidateChange(ctx, current, candidate);
  }
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const services::Snapshot& snapshot) override {
    return inner_->Prepare(ctx, current, candidate, snapshot);
  }
  Result<services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override {
    return inner_->Snapshot(ctx, current);
  }
  Status Restore(const Context& ctx, const services::Snapshot& snapshot) override {
    return inner_->Restore(ctx, snapshot);
  }
  const config::Config& enrollment() const override { return config_; }
  const config::BackendEnvironment& privateEnvironment() const override { return environment_; }
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  Result<services::HeldPtr> operationLock() override { return Error("not used here"); }
  Result<services::HeldPtr> ownerLock() override { return Error("not used here"); }
  Status setStateOwnership(std::string_view) override { return Status(); }
  Status stateRestoreComplete() override { return Status(); }
  Result<std::unique_ptr<services::StateDatabase>> openStateDatabase(const Context&,
                                                                     const config::BackendEnvironment&) override {
    return Error("not used here");
  }

 private:
  std::shared_ptr<FakeState> inner_;
  config::Config config_;
  config::BackendEnvironment environment_;
};

// Builds releases that differ only in the name and digest passed in. Two of them therefore qualify
// for state reuse, and a test can spoil one manifest field at a time.
format::Release Compiled(const std::string& name, char digest) {
  format::Release r = testing::FakeRelease(name, "plant-1", "line.a", digest);
  format::Manifest& m = r.manifest;
  m.formatVersion = 5;
  m.compiler.digest = std::string(64, 'd');
  m.protocolVersion = "3.11";
  // Exactly one artifact with a non-empty version; with none, or with two, the reuse check would
  // refuse every pair.
  m.artifacts = {format::Artifact{"compiled-presentation.json", "rozoriz", "1.4.0", "", ""}};
  format::RozorizContract c;
  c.schemaVersion = 1;
  c.readableSchemas = {1, 2};
  c.storageProvider = "sqlite";
  m.rozoriz = c;
  return r;
}

class CodeOnlyTest : public ::testing::Test {
 public:
  // The layout and the data root must exist before the doubles are given paths in them. The
  // manager is built last because Build uses the services, the configuration and the release map.
  void SetUp() override {
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    ASSERT_TRUE(config::mkdirAllExact(config_.rozorizDataRoot, 0700).ok());
    services_ =
        std::make_shared<FakeServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    fake_ = std::make_shared<FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                        config::StateBackupsDir(config_));
    ASSERT_TRUE(fake_->SetData("v0").ok());
    releases_ = {{kC1, Compiled(kC1, 'a')}, {kC2, Compiled(kC2, 'b')}};
    m_ = Build(std::make_shared<PlainState>(fake_));
  }

  // The hooks installed here capture the fixture, so a manager from Build must not outlive it.
  // Managers built in one test share its services, configuration and release map, whatever state
  // controller they get.
  Manager Build(std::shared_ptr<services::StateController> state) {
    Result<Manager> m = runtime::New(services_, state, config_, testing::TrustingPathRules());
    EXPECT_TRUE(m.ok()) << m.status().text();
    return testing::Changed(*m, [this](ManagerParts& p) {
      p.releases = testing::ReleasesFrom(
          [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
            // Looked up at each call, so a release changed in the map is seen by managers that are
            // already built. An unknown name gives an error, not an empty release.
            auto it = releases_.find(std::string(name));
            if (it == releases_.end()) return Error("invalid immutable release name");
            return it->second;
          });
      // The original writer is copied out before p.write is replaced; calling p.write from inside
      // the new function would lead back into the recorder.
      ManagerParts::WriteFn inner = p.write;
      p.write = [this, inner](std::string_view path, std::string_view text, uint32_t mode) -> Status {
        // Matches on part of the path and records the text before the write is tried, so a save
        // that then fails is recorded too.
        if (std::string(path).find("journal.json") != std::string::npos) saved_.emplace_back(text);
        return inner(path, text, mode);
      };
    });
  }

  // Reads through the manager's own reader, so decoding is exercised as well. The expectation is
  // not fatal: after a failed read the caller still gets whatever j holds.
  Journal OnDisk() {
    Journal j;
    Status st = m_.readJournal(j);
    EXPECT_TRUE(st.ok()) << st.text();
    return j;
  }

  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<FakeState> fake_;
  std::map<std::string, format::Release> releases_;
  // Journal texts in the order they were saved, from every manager the fixture builds.
  std::vector<std::string> saved_;
  Manager m_;
};

TEST_F(CodeOnlyTest, TwoBuildsDifferingInCodeSwitchWithoutBackup) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kC1).status.ok());
  // The first activation has no current release and so cannot reuse state; its calls and saves are
  // dropped to leave only those of the switch.
  fake_->calls.clear();
  saved_.clear();
  // The empty project name leaves the journal's name alone. The transfer id together with the base
  // is what makes compiledCommitConfirmed true below.
  JournalOutcome out = m_.Activate(Context::Background(), kC2, {"", "0f8fad5b-d9cb-469f-a165-70867728950e", PresentationBase{std::string(64, '1'), std::string(64, '2'), 2}});
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  Journal j = OnDisk();
  EXPECT_EQ(j.operation, "compiled-code");
  EXPECT_EQ(j.phase, "active");
  EXPECT_FALSE(j.codeStateReuse);
  EXPECT_EQ(j.current->name, kC2);
  EXPECT_EQ(j.previous->name, kC1);
  EXPECT_FALSE(j.snapshot.has_value());
  EXPECT_TRUE(j.compiledCommitConfirmed);
  // rfind with position 0 can match only at the start, so a result other than 0 means the call
  // does not begin with that name.
  for (const std::string& c : fake_->calls) {
    EXPECT_TRUE(c.rfind("Snapshot", 0) != 0 && c.rfind("Prepare", 0) != 0 && c.rfind("Restore", 0) != 0) << c;
  }
  // Every save before the commit says the state is reused.
  ASSERT_GE(saved_.size(), 5u);
  // Leaves out the last text, the commit, which clears the flag. Writing i + 1 < size avoids the
  // wrap-around that size - 1 would give on an empty vector. With five saves, i runs from 0 to 3.
  for (size_t i = 0; i + 1 < saved_.size(); ++i) {
    EXPECT_NE(saved_[i].find("\"codeStateReuse\": true"), std::string::npos) << saved_[i];
    EXPECT_EQ(saved_[i].find("committing"), std::string::npos);
  }
  // The field is omitted when false, so the committed text must lack the key altogether.
  EXPECT_EQ(saved_.back().find("codeStateReuse"), std::string::npos);
}

TEST_F(CodeOnlyTest, AForcedReactivationKeepsTheTruePrevious) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kC1).status.ok());
  ASSERT_TRUE(m_.Activate(Context::Background(), kC2).status.ok());
  Result<ActivationLock> lock = m_.locked();
  ASSERT_TRUE(lock.ok());
  // Asks for c2 while c2 is in force. The journal names the operation compiled-code although
  // "install" is passed in, which shows that the code-only path was taken.
  JournalOutcome out = m_.activate(*lock, Context::Background(), kC2, "install", true);
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  Journal j = OnDisk();
  EXPECT_EQ(j.operation, "compiled-code");
  EXPECT_EQ(j.current->name, kC2);
  // Without the special case for equal names this would be c2, the release in force before the
  // call, and c1 would be lost as the way back.
  EXPECT_EQ(j.previous->name, kC1);
}

TEST_F(CodeOnlyTest, WhatTheCodeOnlyPathNeeds) {
  struct Case {
    std::string what;
    std::function<void(format::Manifest&)> change;
  };
  // Each entry spoils one condition of an otherwise reusable pair, so a case that fails points at
  // the one check that no longer works.
  const std::vector<Case> fullPath = {
      {"fewer readable schemas", [](format::Manifest& m) { m.rozoriz->readableSchemas = {1}; }},
      {"another compiler", [](format::Manifest& m) { m.compiler.digest = std::string(64, 'e'); }},
      {"another application version", [](format::Manifest& m) { m.artifacts[0].applicationVersion = "1.5.0"; }},
      {"another storage", [](format::Manifest& m) { m.rozoriz->storageProvider = "mysql"; }},
      {"a credential", [](format::Manifest& m) { m.credentialRefs = {"db"}; }},
      {"another profile", [](format::Manifest& m) { m.profileId = "line.b"; }},
      {"a managed build", [](format::Manifest& m) { m.formatVersion = 4; }},
  };
  const format::Release c1 = Compiled(kC1, 'a');
  EXPECT_TRUE(compiledStateReusable(&c1, Compiled(kC2, 'b')));
  EXPECT_FALSE(compiledStateReusable(nullptr, Compiled(kC2, 'b')));
  for (const Case& c : fullPath) {
    SCOPED_TRACE(c.what);
    // A fresh candidate for each case, so that changes do not add up and hide a missing check
    // behind an earlier one.
    format::Release c2 = Compiled(kC2, 'b');
    c.change(c2.manifest);
    EXPECT_FALSE(compiledStateReusable(&c1, c2));
  }
  // A layer over the plain controller (here: the file double alone) takes
  // the full path with its backup.
  Manager layered = Build(fake_);
  EXPECT_FALSE(layered.canReuseCompiledState(&c1, Compiled(kC2, 'b')));
  EXPECT_TRUE(m_.canReuseCompiledState(&c1, Compiled(kC2, 'b')));
  ASSERT_TRUE(layered.Activate(Context::Background(), kC1).status.ok());
  ASSERT_TRUE(layered.Activate(Context::Background(), kC2).status.ok());
  Journal j;
  ASSERT_TRUE(layered.readJournal(j).ok());
  // The same two releases go through the other path here, so the state controller alone made the
  // difference.
  EXPECT_EQ(j.operation, "install");
}

// Covers both ways out of a failed switch: a failure after the start is compensated back to c1,
// while an unconfirmed stop returns at once.
TEST_F(CodeOnlyTest, FailuresOnTheCodeOnlyPathNeverRestore) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kC1).status.ok());
  fake_->calls.clear();
  services_->fail["Ready"] = Error("not ready");
  // Limits the failure to one call. The first Ready is for c2; recovery calls Ready again for c1,
  // and that one has to succeed for the old release to come back.
  services_->failTimes["Ready"] = 1;
  JournalOutcome out = m_.Activate(Context::Background(), kC2);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_readiness_failed");
  Journal j = OnDisk();
  EXPECT_EQ(j.phase, "active");
  EXPECT_EQ(j.current->name, kC1);
  // Recovery leaves the code set by compensate in place when it succeeds, so an active journal can
  // still tell why the last switch was undone.
  EXPECT_EQ(j.failureCode, "rozoriz_readiness_failed");
  EXPECT_FALSE(j.codeStateReuse);
  for (const std::string& c : fake_->calls) EXPECT_EQ(c.rfind("Restore", 0), std::string::npos) << c;
  EXPECT_EQ(services_->Running(), std::optional<std::string>(kC1));

  // Both maps are cleared, since a leftover count for Ready would carry over into the second half.
  services_->fail.clear();
  services_->failTimes.clear();
  services_->fail["FenceAndStop"] = Error("stop refused");
  out = m_.Activate(Context::Background(), kC2);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_stop_unconfirmed");
  EXPECT_EQ(FindOperationError(out.status)->message(), "Arresto e rilascio comandi non confermati; release invariata");
}

}  // namespace
}  // namespace pexo::manager::activation
