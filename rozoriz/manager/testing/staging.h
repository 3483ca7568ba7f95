// Test support for staging and installation: a fresh emulated host with a
// protected Pexo tree, a development enrollment, a Manager over fake
// services and state, and signed packages dropped into the inbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/io.h"
#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/staging.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::testing {

inline const pkgbuild::SigningKey& StagingKey() {
  static const pkgbuild::SigningKey k = *pkgbuild::SigningKey::Generate();
  return k;
}

// A package held in memory and the install payload that names it.
struct Upload {
  std::string bytes;
  managerwire::ManagerInstall payload;
};

class StagingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Owned by administrators, readable by users: the trusted-path rule holds.
    const std::string sddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
    Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor(sddl);
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd, false};
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok());
    config_.formatVersion = 1;
    config_.mode = "development";
    config_.projectId = "demo-project";
    config_.profileId = "panel-1";
    config_.stateRoot = "C:\\ProgramData\\Pexo\\state";
    config_.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
    config_.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
    config_.inbox = "C:\\ProgramData\\Pexo\\inbox";
    config_.platform = "windows-amd64";
    config_.trustedKeys = {{"company-key-1", StagingKey().PublicPem()}};
    config_.backendProtocols = {"3.11"};
    config_.nativeProtocols = {33};
    config_.backupDays = 14;
    ASSERT_TRUE(win::CreateDirectory(config_.inbox, &sa).ok());
    ASSERT_TRUE(config::PrepareLayout(config_).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\rozoriz", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(config_.rozorizDataRoot, nullptr).ok());
    services_ =
        std::make_shared<FakeServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    state_ = std::make_shared<FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                         config::StateBackupsDir(config_));
    ASSERT_TRUE(state_->SetData("v0").ok());
    Result<activation::Manager> m = runtime::New(services_, state_, config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    manager_ = std::move(*m);
  }

  // A signed managed package; `shape` may change the manifest first. Signed
  // with StagingKey() unless `key` is given.
  Upload Build(const std::function<void(format::Manifest&)>& shape = nullptr, std::string projectId = "demo-project",
               pkgbuild::Variant variant = pkgbuild::Variant::kNone, const pkgbuild::SigningKey* key = nullptr) {
    pkgbuild::PackageSpec spec;
    spec.variant = variant;
    spec.manifest = pkgbuild::SampleManifest(4, projectId);
    if (shape) shape(spec.manifest);
    std::vector<std::pair<std::string, std::string>> files = {
        {"bin/pexo-rozoriz.exe", std::string(5000, 'r')},
        {"bin/pexo-webview.exe", "webview"},
        {"web/index.html", "<html></html>"}};
    files.insert(files.end(), extraFiles_.begin(), extraFiles_.end());
    Result<pkgbuild::ArtifactSource> payload =
        catalog_ ? PayloadWithCatalog(spec.manifest, files, *catalog_)
                 : pkgbuild::ManagedPayloadFromFiles(spec.manifest, files);
    EXPECT_TRUE(payload.ok()) << payload.status().text();
    spec.artifacts = {*payload};
    archive::StringWriter out;
    Result<std::string> raw = pkgbuild::WritePackage(out, key != nullptr ? *key : StagingKey(), spec);
    EXPECT_TRUE(raw.ok()) << raw.status().text();
    Upload u;
    u.bytes = out.out;
    u.payload.sha256 = Sha256Hex(u.bytes);
    u.payload.package = "pkg-" + u.payload.sha256 + ".pexopkg";
    u.payload.buildId = spec.manifest.buildId;
    return u;
  }

  // The managed payload with the Rozoriz catalog of a new project in its
  // build report (the manifest then requires the initialization feature).
  static Result<pkgbuild::ArtifactSource> PayloadWithCatalog(
      format::Manifest& m, const std::vector<std::pair<std::string, std::string>>& files,
      const format::Catalog& catalog) {
    m.rozoriz->requiredManagerFeatures.push_back("rozoriz-initialization-v1");
    return pkgbuild::ManagedPayloadFromFiles(m, files, catalog);
  }

  std::string InboxPath(const Upload& u) const { return winpath::Join(config_.inbox, u.payload.package); }

  void Drop(const Upload& u) {
    Result<win::File> f =
        win::CreateFile(InboxPath(u), win::kGenericWrite, 0, nullptr, win::kCreateAlways, win::kFileAttributeNormal);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, u.bytes.data(), u.bytes.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }

  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(dir);
    EXPECT_TRUE(entries.ok()) << entries.status().text();
    if (entries.ok()) {
      for (const win::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }
  std::vector<std::string> CacheNames() const { return Names(config::StateCacheDir(config_)); }

  // Set: packages built from now on carry this catalog.
  std::optional<format::Catalog> catalog_;
  // Payload files that packages built from now on carry as well.
  std::vector<std::pair<std::string, std::string>> extraFiles_;
  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<FakeState> state_;
  activation::Manager manager_;
};

}  // namespace pexo::manager::testing
