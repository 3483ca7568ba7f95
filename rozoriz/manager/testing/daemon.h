// Test and benchmark support: a development enrollment, controllers whose
// backend the caller sets and whose every stop is proven, control requests
// of the signing trust, and runs of the built executables on the current
// emulated host. With PEXO_SERVE_FIXTURE defined, also the fixture that runs
// the real `serve` over the real stand-in backend.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

#ifdef PEXO_SERVE_FIXTURE
#include <signal.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/archive/io.h"
#include "core/base/uuid.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "tools/pexo-pkgbuild/builder.h"
#include "tools/pexo-rozoriz/backend.h"
#endif

namespace pexo::daemon::testing {

// This build's release operations; a step a test sets answers through it.
class ReleaseSteps final : public ManagerReleaseOperations {
 public:
  using Step =
      std::function<Result<manager::services::BootStatus>(const manager::activation::Manager&, const Context&)>;
  // A step left empty falls through to the real operation, so a test replaces only the one it
  // studies. The overrides are const, so whatever a step counts or records has to live in what it
  // captures.
  Step onBoot, onObserve, onStop;

  Result<manager::services::BootStatus> boot(const manager::activation::Manager& m, const Context& ctx) const override {
    // The qualified name calls the base version directly; an unqualified call would dispatch back
    // to this override and recurse. The other step classes below rely on the same form.
    return onBoot ? onBoot(m, ctx) : ManagerReleaseOperations::boot(m, ctx);
  }
  Result<manager::services::BootStatus> observe(const manager::activation::Manager& m,
                                                const Context& ctx) const override {
    return onObserve ? onObserve(m, ctx) : ManagerReleaseOperations::observe(m, ctx);
  }
  Result<manager::services::BootStatus> stop(const manager::activation::Manager& m, const Context& ctx) const override {
    return onStop ? onStop(m, ctx) : ManagerReleaseOperations::stop(m, ctx);
  }
};

// This build's automatic backups; an attempt or a recovery a test sets
// answers through it.
class BackupSteps final : public StoreBackups {
 public:
  // Receives the retry interval the caller passed, so a test can check it as well as the outcome.
  std::function<Status(const Context&, const manager::activation::Manager&, Clock::duration)> onRun;
  std::function<Status(const Context&, const manager::activation::Manager&)> onRecover;

  Status run(const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) const override {
    return onRun ? onRun(ctx, m, retry) : StoreBackups::run(ctx, m, retry);
  }
  Status recover(const Context& ctx, const manager::activation::Manager& m) const override {
    return onRecover ? onRecover(ctx, m) : StoreBackups::recover(ctx, m);
  }
};

// The hooks of one automatic backup attempt; a step a test sets answers
// through it.
class BackupHookSteps final : public BackupStoreHooks {
 public:
  std::function<Result<manager::services::Snapshot>(manager::services::BackupStore&, const Context&,
                                                    const manager::format::Release&)>
      onSnapshotLive;
  // A set step takes over `removed` too: the real pruning does not run, so the list gains only
  // what the step adds.
  std::function<Status(manager::services::BackupStore&, const Context&, std::vector<std::string>*)> onPrune;
  std::function<Result<bool>(const manager::config::Config&)> onSoftwarePending;

  Result<manager::services::Snapshot> snapshotLive(manager::services::BackupStore& store, const Context& ctx,
                                                   const manager::format::Release& release) const override {
    return onSnapshotLive ? onSnapshotLive(store, ctx, release) : BackupStoreHooks::snapshotLive(store, ctx, release);
  }
  Status prune(manager::services::BackupStore& store, const Context& ctx,
               std::vector<std::string>* removed) const override {
    return onPrune ? onPrune(store, ctx, removed) : BackupStoreHooks::prune(store, ctx, removed);
  }
  Result<bool> softwarePending(const manager::config::Config& config) const override {
    return onSoftwarePending ? onSoftwarePending(config) : BackupStoreHooks::softwarePending(config);
  }
};

// The control pipe; a listener or a client check a test sets answers
// through it.
class PipeSteps final : public PipeEndpoint {
 public:
  // Hands over ownership of the listener it returns, so each call needs a new one.
  std::function<Result<std::unique_ptr<control::ControlListener>>(const manager::config::Config&)> onListen;
  std::function<Status(const win::Pipe&, const manager::config::Config&)> onAuthorize;

  Result<std::unique_ptr<control::ControlListener>> listen(const manager::config::Config& config) const override {
    return onListen ? onListen(config) : PipeEndpoint::listen(config);
  }
  Status authorize(const win::Pipe& client, const manager::config::Config& config) const override {
    return onAuthorize ? onAuthorize(client, config) : PipeEndpoint::authorize(client, config);
  }
};

// Project "plant-1", profile "line-a", on the usual ProgramData roots.
inline manager::config::Config Enrollment(std::string mode) {
  return manager::testing::SampleEnrollment(std::move(mode));
}

// A reviewed addition of `key` under request `id`.
inline control::ControlRequest SigningTrust(const std::string& id, const std::string& key,
                                            const std::string& revision) {
  control::ControlRequest r;
  r.requestId = id;
  r.command = "signing-trust";
  managerwire::ManagerSigningTrust t;
  t.action = "add";
  t.publicKey = key;
  // The fingerprint covers the key text exactly as given, line breaks included, so the same key
  // with other line endings gets another one. The key id is the first 24 of its 64 hex digits.
  t.fingerprint = Sha256Hex(key);
  t.keyId = t.fingerprint.substr(0, 24);
  // The revision of the trust list that the caller believes is current. Tests pass an old one to
  // try a stale request.
  t.expectedRevision = revision;
  t.confirmed = true;
  r.signingTrust = t;
  return r;
}

// An application-update RSA key, never a package key.
inline const std::string kRsaPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC5yDSWPc9/FNuzqiWDcHx/M2zq\n"
    "V/SWcvLlYf5VxQSacaXVyakBYFnoRkbHxmdn46dc0t5J6Kka5BrSsei52GK4GAmM\n"
    "jAYdgTqeukJ7slRG9pKZGURYwVlDrnclA3IkdOgJ4MDqXO3ApV6ijjJewJOw+3im\n"
    "Dex2IcvKzpWVkRjvPwIDAQAB\n-----END PUBLIC KEY-----\n";

// The answer's error code, "" without one, "call: ..." when no answer came.
inline std::string CodeOf(const Result<control::ControlResponse>& r) {
  // The prefix keeps a call that got no answer apart from an answer that carries an error code, so
  // a comparison with an expected code cannot pass by mistake.
  if (!r.ok()) return "call: " + r.status().text();
  return r->error ? r->error->code : "";
}

// Plays both service interfaces in one object, so bootServices hands out the object itself and the
// two views share one state. No process is started or stopped: a test sets what Inspect reports
// and whether stops count as proven. The pointer from bootServices lives only as long as this
// object.
class FakeServices final : public manager::services::Services, public manager::services::BootServices {
 public:
  manager::services::BootServices* bootServices() override { return this; }
  Result<manager::services::StopEvidence> FenceAndStop(const Context&, const manager::format::Release* r) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Without a release the name is empty. After LeaveStopsUnproven(true) the call still succeeds;
    // only the last flag of the evidence turns false, so callers have to look at the evidence and
    // not just at the status.
    return manager::services::StopEvidence{r ? r->name : "", true, true, true, !stopsUnproven_};
  }
  Status StartFenced(const Context&, const manager::format::Release&) override { return Status(); }
  Status Ready(const Context&, const manager::format::Release&) override { return Status(); }
  Status Enable(const Context&, const manager::format::Release&) override { return Status(); }
  Result<manager::services::BackendState> Inspect(const Context&, const manager::format::Release&) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A set error wins over the backend state. Set does not clear it, so FailInspect has to be
    // called with success before the state shows again.
    if (!inspectError_.ok()) return inspectError_;
    return backend_;
  }
  void Set(manager::services::BackendState b) {
    std::lock_guard<std::mutex> lock(mu_);
    backend_ = b;
  }
  // Inspection fails with `error` until it is cleared with success.
  void FailInspect(Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    inspectError_ = std::move(error);
  }
  // Stops leave the backend's exit unproven.
  void LeaveStopsUnproven(bool unproven) {
    std::lock_guard<std::mutex> lock(mu_);
    stopsUnproven_ = unproven;
  }

 private:
  // Guards the three fields below, since a test changes them while a controller may be calling
  // from another thread.
  std::mutex mu_;
  manager::services::BackendState backend_;
  Status inspectError_;
  bool stopsUnproven_ = false;
};

// Accepts every change without touching any file. Its snapshots are default values and Restore
// does nothing, so tests using it can check the control flow but not that data was rolled back.
class FakeState final : public manager::services::StateController {
 public:
  Status ValidateChange(const Context&, const manager::format::Release*, const manager::format::Release&) override {
    return Status();
  }
  Result<bool> Prepare(const Context&, const manager::format::Release*, const manager::format::Release&,
                       const manager::services::Snapshot&) override {
    return false;
  }
  Result<manager::services::Snapshot> Snapshot(const Context&, const manager::format::Release*) override {
    return manager::services::Snapshot{};
  }
  Status Restore(const Context&, const manager::services::Snapshot&) override { return Status(); }
};

// ---- Runs of the built executables -------------------------------------------

#ifdef PEXO_BUILD_DIR
using manager::testing::BuildBin;
#endif
using manager::testing::HostRun;
using manager::testing::Slurp;
using manager::testing::StartOnHost;
using manager::testing::WaitFor;

// The event line `serve` writes for a published state.
inline std::string StateLine(std::string_view state) {
  // For "ready" the result is {"event":"rozoriz-state","state":{"state":"ready"}} and a line
  // break. The word is inserted without JSON escaping, so it must contain no quotes or
  // backslashes.
  return "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"" + std::string(state) + "\"}}\n";
}

// Writes `content` to `path`, owned by `owner`, reached only by it and SYSTEM
// (the form `serve` demands of its private settings).
inline void WriteOwnerOnlyFile(const std::string& path, const win::Sid& owner, const std::string& content) {
  // SYSTEM may name any account as owner, which an ordinary caller may not. The impersonation
  // lasts until the function returns, so the file is written under it as well.
  win::ScopedImpersonation system(win::LocalSystemToken());
  const std::string o = owner.ToString();
  // The protected list blocks entries inherited from the directory, which could otherwise let
  // further accounts read the file.
  Result<win::SecurityDescriptor> sd =
      win::SddlToSecurityDescriptor("O:" + o + "G:" + o + "D:P(A;;FA;;;SY)(A;;FA;;;" + o + ")");
  // A failed assertion leaves only this function. Callers that depend on the file wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(sd.ok());
  win::SecurityAttributes sa{&*sd};
  Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
  ASSERT_TRUE(f.ok()) << f.status().text();
  ASSERT_TRUE(win::WriteFile(*f, content.data(), content.size()).ok());
  ASSERT_TRUE(f->Close().ok());
}

#ifdef PEXO_SERVE_FIXTURE
// ---- The real `serve` over the real stand-in -----------------------------------

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manager::format::Release;

inline constexpr std::string_view kDir = "C:\\ProgramData\\PexoTest";
inline const std::string kEnrollment = "C:\\ProgramData\\PexoTest\\enrollment.json";
inline const std::string kPrivate = "C:\\ProgramData\\PexoTest\\private.json";
// Long and distinctive on purpose: ExpectNoSecretLeft searches for it as plain text, and a short
// word could turn up by chance.
inline const std::string kAuthSecret = "serve-backend auth secret, well over thirty-two bytes";
inline const std::string kPassphrase = "correct horse battery staple";
// Sent by Initialization. WriteSettings does not add it to `secrets_`, so a test that sends it
// inserts it there to have it searched for.
inline const std::string kPassword = "una password segreta del primo amministratore";
inline const std::string kUnlisted = "PEXO_SERVE_TEST_UNLISTED";

// One line of `serve`'s output.
struct StateEvent {
  std::string event;
  manager::services::BootStatus state;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("event", &StateEvent::event), json::Field("state", &StateEvent::state));
};

// The states `serve` published, in order.
inline std::vector<manager::services::BootStatus> States(const std::string& out) {
  std::vector<manager::services::BootStatus> states;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without its line break is still being written, so it is left for the next call.
    // With two complete lines and half of a third, the result has two states at most.
    if (end == std::string::npos) break;
    StateEvent e;
    // Lines that do not decode as an event are skipped, so other output between the events does no
    // harm.
    if (json::strictJSON(std::string_view(out).substr(at, end - at), e).ok()) states.push_back(e.state);
    at = end + 1;
  }
  return states;
}

// Opening alone proves nothing, because an exited process can still be opened while somebody holds
// a handle to it. A wait of zero milliseconds settles it: a timeout means it still runs. A process
// that cannot be opened counts as not running.
inline bool ProcessRuns(int64_t pid) {
  Result<win::ProcessHandle> h = win::OpenProcess(win::kSynchronize, static_cast<uint32_t>(pid));
  if (!h.ok()) return false;
  Result<uint32_t> r = win::WaitForSingleObject(*h, 0);
  (void)h->Close();
  return r.ok() && *r == win::wait::kTimeout;
}

inline bool ProcessEnds(int64_t pid) {
  // Polls for up to 15 seconds and returns false if the process is still there.
  return WaitFor([&] { return !ProcessRuns(pid); }, 15s);
}

inline std::string Text(const control::ControlResponse& r) {
  // An answer that cannot be encoded yields the error text instead, so the caller still gets
  // something to print or search.
  Result<std::string> text = control::EncodeControlResponse(r);
  return text.ok() ? *text : text.status().text();
}

// The real `serve` executable on a fresh emulated host with a development
// enrollment trusting one package key, the Rozoriz data root private to this
// account, and the releases it stages running the stand-in backend.
// A signed package of `buildId` for `projectId` on `profileId`, its backend
// the stand-in's bytes `standIn`; a catalog makes it an initializing build.
inline std::string StandInPackage(const pkgbuild::SigningKey& key, const std::string& profileId,
                                  const std::string& standIn, const std::string& buildId, const std::string& projectId,
                                  const std::optional<manager::format::Catalog>& catalog,
                                  const std::string& provider = "sqlite",
                                  const std::vector<std::string>& features = {}) {
  pkgbuild::PackageSpec spec;
  spec.manifest = pkgbuild::SampleManifest(4, projectId, profileId);
  spec.manifest.buildId = buildId;
  spec.manifest.rozoriz->storageProvider = provider;
  // The feature word and the catalog go together: the manifest asks for initialization exactly
  // when the payload carries a catalog, unless the caller passes the word in `features`.
  if (catalog) spec.manifest.rozoriz->requiredManagerFeatures.push_back("rozoriz-initialization-v1");
  for (const std::string& f : features) spec.manifest.rozoriz->requiredManagerFeatures.push_back(f);
  // The payload is built from the manifest, so every change to the manifest has to come before
  // this call.
  Result<pkgbuild::ArtifactSource> payload =
      pkgbuild::ManagedPayloadFromFiles(spec.manifest,
                                        {{std::string(pkgbuild::kBackendImage), standIn},
                                         {"bin/pexo-webview.exe", "webview"},
                                         {"web/index.html", "<html>panel</html>\n"}},
                                        catalog);
  EXPECT_TRUE(payload.ok()) << payload.status().text();
  // The failed check above has already marked the test; returning here avoids using a payload that
  // does not exist.
  if (!payload.ok()) return "";
  spec.artifacts = {*payload};
  archive::StringWriter out;
  EXPECT_TRUE(pkgbuild::WritePackage(out, key, spec).ok());
  return out.out;
}

// Such a package of `buildId` for `config`, verified and extracted into its
// release root; with `initialization` it carries a one-machine catalog.
inline Release StageStandIn(const manager::config::Config& config, const pkgbuild::SigningKey& key,
                            const std::string& standIn, const std::string& buildId, bool initialization = false,
                            const std::string& provider = "sqlite", const std::vector<std::string>& features = {}) {
  std::optional<manager::format::Catalog> catalog;
  if (initialization) {
    manager::format::Catalog c;
    c.formatVersion = 1;
    c.lines = {{"L1", "Linea 1", ""}};
    // The machine refers to its line by the id "L1", so the two entries must be changed together.
    c.machines = {{"M1", "L1", "Pressa", "press", 0, 1, true}};
    catalog = c;
  }
  const std::string bytes = StandInPackage(key, config.profileId, standIn, buildId, config.projectId, catalog, provider,
                                         features);
  archive::MemoryReader reader(bytes);
  const Context ctx = Context::Background();
  // Extraction takes the verified package rather than the raw bytes, so verification has to
  // succeed first. Both steps get the same trusted keys and the same project and profile.
  Result<manager::release::VerifiedPackage> verified =
      manager::release::VerifyPackage(ctx, reader, manager::config::StateCacheDir(config), config.trustedKeys,
                                      config.projectId, config.profileId);
  EXPECT_TRUE(verified.ok()) << verified.status().text();
  if (!verified.ok()) return Release{};
  Result<Release> release = manager::release::ExtractManagedRelease(ctx, *verified, config.releaseRoot,
                                                                    config.trustedKeys, config.projectId,
                                                                    config.profileId);
  EXPECT_TRUE(release.ok()) << release.status().text();
  // On failure the caller gets an empty release and the test continues, already marked as failed.
  return release.ok() ? *release : Release{};
}

// Runs the built `serve` as a separate process and talks to it over its control channel. A test
// usually calls WriteSettings, then Stage and perhaps MakeActive, then Serve with the state it
// expects, then Send. Settings and an active release have to be in place before the start that is
// to find them. Outputs and answers are collected along the way so that ExpectNoSecretLeft can
// search them at the end.
class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Owned by administrators, readable by users: the trusted-path rule holds.
    Result<win::SecurityDescriptor> sd =
        win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd, false};
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok());
    ASSERT_TRUE(win::CreateDirectory(kDir, nullptr).ok());
    Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
    ASSERT_TRUE(key.ok());
    key_ = std::make_unique<pkgbuild::SigningKey>(std::move(*key));
    config_ = testing::Enrollment("development");
    // Trusts the public half of `key_`, the key Package and Stage sign with.
    config_.trustedKeys = {{"company-key-1", key_->PublicPem()}};
    config_.backendProtocols = {"3.11"};
    // Written once the keys and protocols are set, because `serve` reads this file and not
    // `config_`. A test that changes `config_` later has to write the file again for a new `serve`
    // to see it.
    ASSERT_TRUE(manager::config::atomicJSON(kEnrollment, config_, 0644).ok());
    ASSERT_TRUE(manager::config::PrepareLayout(config_).ok());
    // The Rozoriz data root is private to the account the backend runs under.
    ASSERT_TRUE(manager::config::mkdirAllExact(winpath::Dir(config_.rozorizDataRoot), 0755).ok());
    Result<win::Token> own = win::GetCurrentProcessToken();
    ASSERT_TRUE(own.ok());
    // The account is taken from the running process, so the access list fits whichever account
    // runs the tests.
    const std::string me = own->user.ToString();
    Result<win::SecurityDescriptor> mine =
        win::SddlToSecurityDescriptor("O:" + me + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + ")");
    ASSERT_TRUE(mine.ok());
    win::SecurityAttributes privateSa{&*mine, false};
    // The entries are inheritable, so the data directory created next without a descriptor of its
    // own is private as well.
    ASSERT_TRUE(win::CreateDirectory(config_.rozorizDataRoot, &privateSa).ok());
    // Its data directory exists from the installation on.
    ASSERT_TRUE(win::CreateDirectory(winpath::Join(config_.rozorizDataRoot, "data"), nullptr).ok());
    // A path of the real host and not of the emulated one, because the output of the started
    // processes is captured outside the emulation.
    outDir_ = host_.root() + "/test-output";
    fs::create_directories(outDir_);
    standIn_ = Slurp(PEXO_STANDIN_EXE);
    ASSERT_FALSE(standIn_.empty());
    // One listed host variable and one that must never reach the backend.
    setenv("TEMP", "C:\\Windows\\Temp", 1);
    // Carries the authorization secret as its value, so if the variable reached the backend and
    // were printed, the search for secrets would find it.
    setenv(kUnlisted.c_str(), kAuthSecret.c_str(), 1);
  }
  void TearDown() override {
    // Managers go before backends, since a living one could still act on a backend that the second
    // loop is ending.
    for (HostRun& r : daemons_) {
      // The check matters: kill with pid 0 signals the caller's whole process group, and with -1
      // every process it may signal.
      if (r.pid > 0) {
        kill(r.pid, SIGKILL);
        r.Wait();
      }
    }
    // A backend a test left running on purpose ends with it.
    for (int64_t pid : backends_) {
      Result<win::ProcessHandle> h =
          win::OpenProcess(win::kProcessTerminate | win::kSynchronize, static_cast<uint32_t>(pid));
      // A process that can no longer be opened needs no ending. Termination is only requested by
      // the call, so the wait of up to ten seconds lets it take effect before the host goes away.
      if (h.ok()) {
        (void)win::TerminateProcess(*h, 9);
        (void)win::WaitForSingleObject(*h, 10000);
      }
    }
    (void)win::testing::StopAtDurableStep(0);
    unsetenv("TEMP");
    unsetenv(kUnlisted.c_str());
  }

  // Private settings this account owns, with `environment` added to the
  // authorization secret.
  void WriteSettings(std::map<std::string, std::string> environment = {}, std::string adminUrl = "") {
    manager::config::PrivateSettings ps;
    ps.port = 0;
    ps.environment = std::move(environment);
    // Set after the caller's map is taken over, so the fixture's secret wins over an entry of the
    // same name.
    ps.environment["PEXO_GO_AUTH_SECRET"] = kAuthSecret;
    ps.backupPassphrase = kPassphrase;
    ps.mysqlAdminUrl = std::move(adminUrl);
    Result<std::string> text = json::EncodeFile(ps);
    ASSERT_TRUE(text.ok());
    Result<win::Token> own = win::GetCurrentProcessToken();
    ASSERT_TRUE(own.ok());
    ASSERT_NO_FATAL_FAILURE(testing::WriteOwnerOnlyFile(kPrivate, own->user, *text));
    // Registers both values for ExpectNoSecretLeft, which checks nothing that is not in this set.
    secrets_.insert(kAuthSecret);
    secrets_.insert(kPassphrase);
  }

  // Returns the signed bytes without extracting them. The project may differ from the
  // enrollment's, which lets a test offer a package meant for another project; Stage uses the
  // enrollment's own project.
  std::string Package(const std::string& buildId, const std::string& projectId,
                      const std::optional<manager::format::Catalog>& catalog, const std::string& provider = "sqlite") {
    return StandInPackage(*key_, config_.profileId, standIn_, buildId, projectId, catalog, provider);
  }
  Release Stage(const std::string& buildId, bool initialization = false, const std::string& provider = "sqlite") {
    return StageStandIn(config_, *key_, standIn_, buildId, initialization, provider);
  }

  // The archive as a first initialization leaves it (the schema), unless
  // there is one already.
  void MakeArchive() {
    const std::string archive = DataFile(standin::kArchiveName);
    // Only a clear "not found" leads to creation, so an archive that exists keeps its content and
    // repeated calls change nothing.
    if (!IsNotFound(win::Lstat(archive).status())) return;
    Result<database::Handle> db = database::OpenSQLite(Context::Background(), archive, true);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(database::Migrate(Context::Background(), *db).ok());
    db->Close();
  }

  // `release` selected by a committed activation whose backend a previous
  // Manager stopped with proof.
  void MakeActive(const Release& release) {
    ASSERT_NO_FATAL_FAILURE(MakeArchive());
    // The fakes keep this step from starting or stopping a process; the manager is used only to
    // write the selection and the journal.
    Result<manager::activation::Manager> m = manager::runtime::New(std::make_shared<testing::FakeServices>(),
                                                                   std::make_shared<testing::FakeState>(), config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    manager::activation::Journal j;
    j.formatVersion = 1;
    j.operationId = *NewUuidString();
    j.operation = "install";
    j.current = release;
    // The pointer and the journal carry the same operation id, which ties the selected release to
    // the activation that is recorded as finished.
    ASSERT_TRUE(m->point(&release, j.operationId).ok());
    ASSERT_TRUE(m->save(j, manager::activation::phase::kActive).ok());
    manager::process::ProcessRecord stopped;
    stopped.releaseName = release.name;
    stopped.buildId = release.manifest.buildId;
    stopped.projectId = release.manifest.projectId;
    // The process id, port and secret are filler and no such process was started. The release,
    // build and project are the real ones, and `exitVerified` marks the stop as proven.
    stopped.processId = 4242;
    stopped.port = 40000;
    stopped.secret = std::string(64, 'p');
    stopped.startupOperationId = *NewUuidString();
    stopped.exitVerified = true;
    ASSERT_TRUE(manager::config::atomicJSON(manager::process::ProcessRecordPath(config_), stopped, 0600).ok());
  }

  HostRun& StartServe() {
    // Each start gets its own output name, ending in /1, then /2, so a restart within one test
    // does not overwrite what the earlier run printed.
    daemons_.push_back(
        testing::StartOnHost(testing::BuildBin("pexo-runtime-manager.exe"),
                             {"serve", "--config", kEnrollment, "--private-settings", kPrivate, "--development-pilot"},
                             outDir_ + "/" + std::to_string(++runs_)));
    return daemons_.back();
  }
  // Starts `serve` and waits until it has settled on its first state after
  // "starting"; that state is `expected`.
  HostRun& Serve(std::string_view expected) {
    HostRun& d = StartServe();
    // The first state is "starting" and the second is the one it settles on, so two complete
    // events are awaited, for up to 60 seconds.
    EXPECT_TRUE(WaitFor([&] { return States(d.Out()).size() >= 2; }, 60s)) << d.Out() << d.Err();
    std::vector<manager::services::BootStatus> states = States(d.Out());
    // Only the second state is judged; later ones may already be there. If it never came, the
    // empty string is compared and the failure shows the outputs and the backend log.
    EXPECT_EQ(states.size() >= 2 ? states[1].state : "", expected) << d.Out() << d.Err() << BackendLog();
    return d;
  }
  static void Terminate(HostRun& d) {
    // Asks for an orderly stop and expects exit code 0, unlike TearDown, which kills. Use it where
    // the test depends on what a clean shutdown leaves behind.
    ASSERT_EQ(kill(d.pid, SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0) << d.Err();
  }

  control::ControlResponse Send(control::ControlRequest r) {
    // An id given by the test is kept, so a request can be repeated under the same id; an empty
    // one gets a fresh id.
    r.requestId = r.requestId.empty() ? *NewUuidString() : r.requestId;
    Result<control::ControlResponse> answer =
        control::remoteControl(Context::WithTimeout(Context::Background(), 120s), 0, config_, r);
    EXPECT_TRUE(answer.ok()) << r.command << ": " << answer.status().text();
    // Kept so that ExpectNoSecretLeft can search the answers too; requests sent by other means are
    // not covered.
    if (answer.ok()) answers_.push_back(Text(*answer));
    // Without an answer the caller gets an empty response, for which Code returns "" just as for
    // success. The failed check above tells the two apart.
    return answer.ok() ? *answer : control::ControlResponse{};
  }
  control::ControlResponse Send(std::string command, std::string release = "") {
    control::ControlRequest r;
    r.command = std::move(command);
    r.release = std::move(release);
    // Only this command gets a scope, filled with the enrollment's project and profile. For a
    // wrong scope, build the request yourself and use the other overload.
    if (r.command == "rozoriz-endpoint") r.scope = control::Identity{config_.projectId, config_.profileId};
    return Send(std::move(r));
  }
  static std::string Code(const control::ControlResponse& r) { return r.error ? r.error->code : ""; }

  std::optional<manager::process::ProcessRecord> Record() {
    // Read beside the seam: a stopped Manager may hold the file.
    const std::string bytes = Slurp(host_.HostPath(manager::process::ProcessRecordPath(config_)));
    Result<manager::process::ProcessRecord> r = manager::process::decodeProcessRecord(bytes);
    // A missing file and one that cannot be decoded both give nullopt, so a test waiting for the
    // record can simply poll.
    return r.ok() ? std::optional<manager::process::ProcessRecord>(*r) : std::nullopt;
  }
  std::string DataFile(std::string_view name) {
    return winpath::Join(winpath::Join(config_.rozorizDataRoot, "data"), name);
  }
  void SetFaults(const std::string& faults) {
    ASSERT_TRUE(manager::config::atomicWriteDurable(DataFile(standin::kFaultsFile), faults, 0600).ok());
  }
  standin::Events Events() {
    standin::Events e;
    // A missing or malformed event file fails the test, so call this only once the backend has
    // written it.
    EXPECT_TRUE(json::strictJSON(Slurp(host_.HostPath(DataFile(standin::kEventsFile))), e).ok());
    return e;
  }
  std::string BackendLog() {
    return Slurp(host_.HostPath(winpath::Join(manager::config::StateDataDir(config_), "backend-output.log")));
  }

  // Every log, output, receipt and answer this test produced holds none of
  // the secrets.
  void ExpectNoSecretLeft() {
    // Everything is joined into one text first and then searched once per secret. Call it at the
    // end of a test, since later output is not seen.
    std::string seen = BackendLog();
    for (const HostRun& d : daemons_) seen += d.Out() + d.Err();
    for (const std::string& a : answers_) seen += a;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty walk instead of an
    // exception.
    for (const auto& e : fs::recursive_directory_iterator(host_.HostPath(manager::config::StateDataDir(config_)), ec)) {
      const std::string name = e.path().filename();
      // The owner record keeps the per-start secret; the backend environment
      // and the copies a restore keeps beside it hold the auth secret. All
      // are owner-only by design.
      const bool keeps = name == manager::process::kOwnerRecordFile || name == "backend-environment.json" ||
                         name.starts_with(".previous-environment-") || name.starts_with(".restore-environment-");
      if (e.is_regular_file() && !keeps) seen += Slurp(e.path());
    }
    // A failure prints a position and a fixed text, not the secret itself.
    for (const std::string& s : secrets_) EXPECT_EQ(seen.find(s), std::string::npos) << "a secret leaked";
  }

  // Declared first, so it is built before the other members and destroyed after them.
  win::testing::TempHost host_;
  std::unique_ptr<pkgbuild::SigningKey> key_;
  manager::config::Config config_;
  std::string outDir_;
  std::string standIn_;
  int runs_ = 0;
  // A deque keeps references to its elements valid when more are appended, so the HostRun& from an
  // earlier start remains usable after a second one.
  std::deque<HostRun> daemons_;
  // Process ids of backends a test leaves running; the test adds them itself so that TearDown ends
  // them.
  std::vector<int64_t> backends_;
  std::vector<std::string> answers_;
  // The values ExpectNoSecretLeft searches for. A test adds any further secret it brings into
  // play.
  std::set<std::string> secrets_;
};

// `initialize-rozoriz` for `r`: its status, or the first initialization.
inline control::ControlRequest Initialization(const Release& r, bool initialize) {
  control::ControlRequest q;
  q.command = "initialize-rozoriz";
  managerwire::ManagerInitialization i;
  i.action = initialize ? "initialize" : "status";
  // Name, build id and manifest digest all come from the same release, so the request names one
  // exact package. To try a mismatch, change one of them afterwards.
  i.releaseName = r.name;
  i.buildId = r.manifest.buildId;
  i.manifestSha256 = r.manifestSha256;
  // A status request leaves the confirmation, administrator and panel name at their defaults; only
  // the initializing form carries the password.
  if (initialize) {
    i.confirmed = true;
    i.administrator = managerwire::InitialAccount{"Amministratore", "admin", "admin@example.com", kPassword};
    i.panelName = "Pannello di linea";
  }
  q.initialization = i;
  return q;
}
#endif  // PEXO_SERVE_FIXTURE

}  // namespace pexo::daemon::testing
