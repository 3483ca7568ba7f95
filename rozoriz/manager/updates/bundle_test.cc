/*
 * Tests the member name rule and the refusal of Connector and Studio bundles at three points:
 * verification, staging and the bundle verifiers. Contract builds a well-formed contract that a
 * case can bend in one place, Bundle puts it into a signed release, and VerifierFor makes a
 * Manager that checks with the same key. Because the signatures are good, the expected errors come
 * from the admission rules. The last part needs a bundle that a connector verifier accepts, to
 * show that staging refuses it all the same.
 */
#include "rozoriz/manager/updates/bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/value.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/updates/stage.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::updates {
namespace {

using pkgbuild::RsaKey;

// One key for the whole run, since generating RSA keys is slow and signer and verifier must agree.
// 3072 bits is above the 2048 that PublicKey demands.
const RsaKey& Key() {
  static const RsaKey k = RsaKey::Generate(3072).value();
  return k;
}

// The defaults pass validConnectorContract. The digests are repeated letters, which is enough
// because the contract check looks at their form only. With host false the result has the Studio
// shape, which has no host digest.
json::Value Contract(std::string directory = "Application", std::string digest = std::string(64, 'a'),
                     int64_t size = 10, bool host = true) {
  json::Value c = json::Value::Object();
  c.Set("protocol", json::Value::Int(1));
  c.Set("directory", json::Value::String(directory));
  c.Set("inventorySha256", json::Value::String(digest));
  if (host) c.Set("hostSha256", json::Value::String(std::string(64, 'b')));
  c.Set("binarySha256", json::Value::String(std::string(64, 'c')));
  c.Set("binarySize", json::Value::Int(size));
  return c;
}

struct Signed {
  std::string archive, envelope;
};

// A release of `component` carrying `contract` under `key` in place of the
// Manager contract.
Signed Bundle(const std::string& component, const char* key, json::Value contract) {
  pkgbuild::ManagerReleaseSpec spec;
  spec.version = "2.0.0";
  spec.executable = "bundle";
  std::string archive = pkgbuild::WriteZip({{"Application/x", "x"}});
  json::Value v = json::Parse(pkgbuild::ManagerReleasePayload(spec, archive, Key())).value();
  v.Set("component", json::Value::String(component));
  v.Set("artifact", json::Value::String(component + ".zip"));
  // The Manager contract has to go: Admit refuses it on another component before it looks at the
  // Connector or Studio contract, which would hide the errors expected below.
  auto& members = v.members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == "manager") members.erase(members.begin() + static_cast<long>(i));
  }
  // A null key leaves the release without a contract, as the case "studio without contract" needs.
  if (key != nullptr) v.Set(key, std::move(contract));
  json::Writer w(json::Writer::Style::kCompact);
  w.Write(v);
  // Signing comes after the edits, so the signature covers the changed payload.
  return {archive, pkgbuild::SignEnvelope(w.Take(), Key())};
}

// The running version 1.0.0 is below the 2.0.0 that Bundle writes, so the version rule does not
// stop an otherwise good release.
Manager VerifierFor(std::string component, Paths paths = {}) {
  Source s;
  s.PublicKey = Key().PublicPem();
  s.Component = std::move(component);
  s.Version = "1.0.0";
  s.Host = HostFromPlatform("windows-amd64");
  return New(s, std::move(paths));
}

TEST(Bundles, InstallerArchiveMemberNames) {
  for (const char* bad : {"", ".", "./a", "a//b", "../a", "/a", "a/", "a/b.", "a/b ", "CON", "lpt1", "con.txt",
                          "Aux.tar.gz", "x/COM9", "a\\b", "a:b", "a\rb"}) {
    EXPECT_FALSE(archiveName(bad)) << bad;
  }
  for (const char* good : {"con1.txt", "release-inventory.json", "CompilerHost/bin/node.exe", "COM10", "a b/c"}) {
    EXPECT_TRUE(archiveName(good)) << good;
  }
}

// Every verifier of this system is the Manager's: bundle releases never get
// through it, and a bundle that another verifier accepted is not staged.
TEST(Bundles, RefusedByThisSystem) {
  // The component is compared at the start of Admit, so valid contracts still end in the scope
  // error here.
  const Manager manager = VerifierFor("rozoriz-manager");
  EXPECT_EQ(manager.Verify(Bundle("connector", "connector", Contract()).envelope).status().text(),
            "release scope/platform mismatch");
  EXPECT_EQ(manager.Verify(Bundle("studio", "studio", Contract("Application", std::string(64, 'a'), 10, false)).envelope)
                .status()
                .text(),
            "release scope/platform mismatch");

  struct Case {
    const char* name;
    std::string component;
    const char* key;
    json::Value contract;
    const char* error;
  } cases[] = {
      {"other directory", "connector", "connector", Contract("App"), "unsupported Connector application/Host bundle contract"},
      {"digest in capitals", "connector", "connector", Contract("Application", std::string(64, 'A')),
       "unsupported Connector application/Host bundle contract"},
      {"binary size 0", "connector", "connector", Contract("Application", std::string(64, 'a'), 0),
       "unsupported Connector application/Host bundle contract"},
      {"studio without contract", "studio", nullptr, json::Value(), "complete Studio application bundle contract required"},
      {"studio contract on a connector", "connector", "studio", Contract("Application", std::string(64, 'a'), 10, false),
       "complete Studio application bundle contract required"},
  };
  // The verifier takes the component of the case, which gets the release past the scope check and
  // on to its contract.
  for (const Case& c : cases) {
    EXPECT_EQ(VerifierFor(c.component).Verify(Bundle(c.component, c.key, c.contract).envelope).status().text(), c.error)
        << c.name;
  }

  win::testing::TempHost host;
  Paths paths;
  paths.Data = R"(C:\ProgramData\Pexo\software)";
  paths.Cache = R"(C:\ProgramData\Pexo\cache)";
  paths.Releases = R"(C:\ProgramData\Pexo\releases)";
  for (const std::string* d : {&paths.Data, &paths.Cache, &paths.Releases}) ASSERT_TRUE(config::mkdirAllExact(*d, 0700).ok());
  const Manager connector = VerifierFor("connector", paths);
  Signed bundle = Bundle("connector", "connector", Contract());
  // This has to succeed, or the staging refusal below would prove nothing about an accepted
  // bundle.
  Result<Release> r = connector.Verify(bundle.envelope);
  ASSERT_TRUE(r.ok()) << r.status().text();
  archive::MemoryReader in(bundle.archive);
  EXPECT_EQ(StageReader(connector, Context::Background(), in, *r).status().text(),
            "only Manager releases are staged by the Manager");
  // The refusal must come before anything is written to the releases directory.
  EXPECT_TRUE(win::ReadDirectoryNames(paths.Releases).value().empty());
  EXPECT_EQ(verifyConnectorBundle(R"(C:\ProgramData\Pexo\releases\x)", *r).text().rfind("Connector and Studio bundles", 0), 0u);
  Release broken = *r;
  broken.connector->binarySize = 0;
  EXPECT_EQ(verifyConnectorBundle(R"(C:\x)", broken).text(), "Connector bundle inventory differs from signed identity");
  // The release is a Connector's and carries no Studio contract, so the empty optional is what
  // fails here.
  EXPECT_EQ(verifyStudioBundle(R"(C:\x)", broken).text(), "Studio inventory differs from signed identity");
}

}  // namespace
}  // namespace pexo::manager::updates
