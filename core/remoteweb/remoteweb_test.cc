#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include "core/json/json.h"
#include "core/platform/dirhandle.h"
#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/remoteweb/setup.h"
#include "core/remoteweb/store.h"
#include "core/remoteweb/tls.h"

namespace pexo::remoteweb {
namespace {

using Clock = std::chrono::system_clock;
// The test fixtures' own Setup hides the record's name.
using WebSetup = pexo::remoteweb::Setup;

constexpr char kRoot[] = "C:\\Users\\Operator\\AppData\\Local\\Rozoriz";
constexpr char kData[] = "C:\\Users\\Operator\\AppData\\Local\\Rozoriz\\data";

WebSetup LoopbackSetup() { return WebSetup{1, "127.0.0.1:8443", {"https://127.0.0.1:8443", "https://panel.plant:8443"}}; }

TEST(RemoteWebSetup, AuthoritiesTable) {
  struct Case {
    const char* name;
    WebSetup setup;
    const char* error;  // nullptr: accepted
  };
  const std::vector<std::string> sixteen = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 16; ++i) v.push_back("https://h" + std::to_string(i) + ".plant:8443");
    return v;
  }();
  std::vector<std::string> seventeen = sixteen;
  seventeen.push_back("https://h16.plant:8443");
  const Case cases[] = {
      {"loopback and name", LoopbackSetup(), nullptr},
      {"ipv6 listener", {1, "[::1]:8443", {"https://[::1]:8443"}}, nullptr},
      {"sixteen origins", {1, "10.0.0.5:8443", sixteen}, nullptr},
      {"schema 2", {2, "127.0.0.1:8443", {"https://a.plant:8443"}}, kSchemaRequired},
      {"host name bind", {1, "panel:8443", {"https://panel:8443"}}, kSchemaRequired},
      {"port 1023", {1, "127.0.0.1:1023", {"https://a:1023"}}, kSchemaRequired},
      {"port 65536", {1, "127.0.0.1:65536", {"https://a:65536"}}, kSchemaRequired},
      {"leading zero port", {1, "127.0.0.1:08443", {"https://a:08443"}}, kSchemaRequired},
      {"no origins", {1, "127.0.0.1:8443", {}}, kSchemaRequired},
      {"seventeen origins", {1, "10.0.0.5:8443", seventeen}, kSchemaRequired},
      {"origin with path", {1, "127.0.0.1:8443", {"https://a.plant:8443/"}}, kExactOriginsRequired},
      {"origin with query", {1, "127.0.0.1:8443", {"https://a.plant:8443?"}}, kExactOriginsRequired},
      {"default port omitted", {1, "127.0.0.1:443", {"https://a.plant"}}, kSchemaRequired},
      {"port omitted", {1, "127.0.0.1:8443", {"https://a.plant"}}, kExactOriginsRequired},
      {"other port", {1, "127.0.0.1:8443", {"https://a.plant:9443"}}, kExactOriginsRequired},
      {"plain http", {1, "127.0.0.1:8443", {"http://a.plant:8443"}}, kExactOriginsRequired},
      {"user info", {1, "127.0.0.1:8443", {"https://u@a.plant:8443"}}, kExactOriginsRequired},
      {"wildcard", {1, "127.0.0.1:8443", {"https://*.plant:8443"}}, kExactOriginsRequired},
      {"twice", {1, "127.0.0.1:8443", {"https://a.plant:8443", "https://a.plant:8443"}}, kExactOriginsRequired},
      {"upper case", {1, "127.0.0.1:8443", {"https://Panel.plant:8443"}}, kLowercaseOrigin},
  };
  for (const Case& c : cases) {
    Result<std::vector<Authority>> got = Authorities(c.setup);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.status().text();
    } else {
      EXPECT_EQ(got.status().text(), c.error) << c.name;
    }
  }
  Result<std::vector<Authority>> v6 = Authorities({1, "[::1]:8443", {"https://[::1]:8443"}});
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)[0].host, "::1");
  EXPECT_EQ((*v6)[0].hostPort, "[::1]:8443");
}

TEST(RemoteWebSetup, StrictDecoding) {
  EXPECT_TRUE(DecodeSetup(R"({"formatVersion":1,"address":"127.0.0.1:8443","origins":[]})").ok());
  EXPECT_FALSE(DecodeSetup(R"({"formatVersion":1,"extra":true})").ok());
  EXPECT_FALSE(DecodeSetup(R"({"formatVersion":1} {})").ok());
  EXPECT_FALSE(DecodeSetup(R"({"formatVersion":1,"formatVersion":1})").ok());
}

TEST(RemoteWebPem, SplitsBlocksAndFlagsStrayText) {
  bool stray = false;
  auto blocks = SplitPem("-----BEGIN A-----\nAAEC\n-----END A-----\n\n-----BEGIN B-----\nAw==\n-----END B-----\n", stray);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(stray);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].der, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(blocks[1].der, "\x03");
  blocks = SplitPem("-----BEGIN A-----\nAAEC\n-----END A-----\ntrailing", stray);
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(stray);
}

class RemoteWebStore : public ::testing::Test {
 protected:
  // The report after a configuration, or a failure.
  Result<Report> Configure(const WebSetup& setup) { return configure(kRoot, setup); }
  std::string Host(std::string_view path) const { return host_.HostPath(path); }

  win::testing::TempHost host_;
};

TEST_F(RemoteWebStore, ConfiguresOnceAndRepeatsTheSameReport) {
  Result<Report> first = Configure(LoopbackSetup());
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(first->formatVersion, 1);
  EXPECT_TRUE(first->selfSigned && first->browserTrustNeeded);
  EXPECT_FALSE(first->servicesStarted || first->plcContacted);
  EXPECT_EQ(first->certificateSha256.size(), 64u);
  EXPECT_EQ(first->certificateFile.rfind(std::string(kData) + "\\remote-web-", 0), 0u) << first->certificateFile;
  EXPECT_TRUE(ValidateReport(*first, LoopbackSetup()).ok());

  Result<Report> second = Configure(LoopbackSetup());
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(json::EncodeCompact(*second).value(), json::EncodeCompact(*first).value());

  WebSetup other = LoopbackSetup();
  other.origins.pop_back();
  EXPECT_EQ(Configure(other).status().text(), kConfigDiffers);

  // No temporary file is left; one key directory with its two files.
  auto names = win::testing::Names(kData);
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  EXPECT_EQ(names[0].rfind("remote-web-", 0), 0u);
  EXPECT_EQ(names[1], "remote-web.json");
  EXPECT_EQ(names[2], "rozoriz-owner.lock");
}

TEST_F(RemoteWebStore, KeyFileIsPrivateToTheUserAndSystem) {
  Result<Report> report = Configure(LoopbackSetup());
  ASSERT_TRUE(report.ok()) << report.status().text();
  const std::string dir = report->certificateFile.substr(0, report->certificateFile.rfind('\\'));
  auto sd = win::GetNamedSecurityInfo(dir + "\\private-key.pem", win::secinfo::kOwner | win::secinfo::kDacl);
  ASSERT_TRUE(sd.ok()) << sd.status().text();
  win::Sid user = win::CurrentAccountSid().value();
  EXPECT_TRUE(sd->dacl_protected());
  ASSERT_TRUE(sd->dacl.has_value());
  std::set<std::string> principals;
  for (const win::Ace& ace : *sd->dacl) {
    EXPECT_EQ(ace.type, win::AceType::kAccessAllowed);
    principals.insert(ace.sid.ToString());
  }
  EXPECT_EQ(principals, (std::set<std::string>{user.ToString(), win::sids::LocalSystem().ToString()}));
  EXPECT_EQ(*sd->owner, user);
}

TEST_F(RemoteWebStore, ReportCheck) {
  Result<Report> report = Configure(LoopbackSetup());
  ASSERT_TRUE(report.ok()) << report.status().text();
  const WebSetup setup = LoopbackSetup();
  EXPECT_TRUE(ValidateReportAt(*report, setup, Clock::now()).ok());
  EXPECT_EQ(ValidateReportAt(*report, setup, Clock::now() + std::chrono::hours(24 * 367)).text(),
            kFingerprintUnverified);

  WebSetup reordered = setup;
  std::swap(reordered.origins[0], reordered.origins[1]);
  EXPECT_EQ(ValidateReport(*report, reordered).text(), kReceiptDiffers);

  Report leaked = *report;
  leaked.certificatePem += "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(ValidateReport(leaked, setup).text(), kOnlyPublicCertificates);
  Report trailing = *report;
  trailing.certificatePem += "junk";
  EXPECT_EQ(ValidateReport(trailing, setup).text(), kOnlyPublicCertificates);
  Report empty = *report;
  empty.certificatePem = "";
  EXPECT_EQ(ValidateReport(empty, setup).text(), kPublicCertificateRequired);
  Report digest = *report;
  digest.certificateSha256[0] = digest.certificateSha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(ValidateReport(digest, setup).text(), kFingerprintUnverified);

  // The same certificate does not cover an origin it was not made for.
  WebSetup wider{1, "127.0.0.1:8443", {"https://127.0.0.1:8443", "https://other.plant:8443"}};
  Report widened = *report;
  widened.origins = wider.origins;
  EXPECT_EQ(ValidateReport(widened, wider).text(), kOriginNotCovered);
}

TEST_F(RemoteWebStore, CertificateProfile) {
  Result<std::vector<Authority>> a = Authorities(LoopbackSetup());
  ASSERT_TRUE(a.ok());
  const Clock::time_point now = Clock::now();
  Result<GeneratedIdentity> id = GenerateIdentity(*a, now);
  ASSERT_TRUE(id.ok()) << id.status().text();
  bool stray = false;
  auto blocks = SplitPem(id->certificatePem, stray);
  ASSERT_EQ(blocks.size(), 1u);
  Result<Certificate> cert = Certificate::FromDer(blocks[0].der);
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(cert->Covers("127.0.0.1"));
  EXPECT_TRUE(cert->Covers("panel.plant"));
  EXPECT_FALSE(cert->Covers("other.plant"));
  EXPECT_TRUE(cert->SelfSigned());
  EXPECT_TRUE(cert->PermitsServerAuth());
  const auto start = std::chrono::floor<std::chrono::seconds>(now);
  EXPECT_EQ(cert->NotBefore(), start - std::chrono::minutes(5));
  EXPECT_GE(cert->NotAfter() - start, std::chrono::hours(24 * 365));
  EXPECT_LE(cert->NotAfter() - start, std::chrono::hours(24 * 366));
  EXPECT_EQ(SplitPem(id->privateKeyPem, stray).front().type, "PRIVATE KEY");
  std::string key = id->privateKeyPem;
  EXPECT_TRUE(LoadKeyPair(id->certificatePem, key).ok());
  EXPECT_EQ(key.find_first_not_of('\0'), std::string::npos) << "key bytes are wiped";
}

TEST_F(RemoteWebStore, StatePathsStayInsideTheDataDirectory) {
  ASSERT_TRUE(Configure(LoopbackSetup()).ok());
  auto access = UserDataAccess(kData, true);
  Result<win::File> dir = checkSetupDirectory(kData, *access);
  ASSERT_TRUE(dir.ok()) << dir.status().text();
  const FileCheck check = [&](const win::File& f) { return access->CheckFile(f); };
  struct Case {
    const char* path;
    const char* error;
  };
  ASSERT_TRUE(win::CreateSymbolicLink(std::string(kData) + "\\alias.json", std::string(kData) + "\\remote-web.json", 0).ok());
  const Case cases[] = {
      {"", kRelativePathRequired},          {"/remote-web.json", kRelativePathRequired},
      {"a\\b", kRelativePathRequired},      {"a//b", kRelativePathRequired},
      {"a/../remote-web.json", kRelativePathRequired},
      {"../data/remote-web.json", kHiddenPathRefused},
      {".remote-web.json", kHiddenPathRefused},
      {"alias.json", kLinkRefused},         {"remote-web.json/x", kLinkRefused},
      {"rozoriz-owner.lock", kBoundedFileRequired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readStateFile(*dir, c.path, true, kConfigLimit, check).status().text(), c.error) << c.path;
  }
  EXPECT_EQ(readStateFile(*dir, "remote-web.json", true, 10, check).status().text(), kBoundedFileRequired);
  EXPECT_TRUE(readStateFile(*dir, "remote-web.json", true, kConfigLimit, check).ok());
}

TEST_F(RemoteWebStore, RefusesWhileTheRozorizHoldsItsOwnerLock) {
  ASSERT_TRUE(Configure(LoopbackSetup()).ok());
  auto held = win::CreateFile(std::string(kData) + "\\rozoriz-owner.lock", win::kFileGenericRead | win::kFileGenericWrite,
                              0, nullptr, win::kOpenExisting, 0);
  ASSERT_TRUE(held.ok()) << held.status().text();
  Result<Report> r = Configure(LoopbackSetup());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text().rfind(kStopRozoriz, 0), 0u) << r.status().text();
}

// The stored pair as the openssl tool sees it: the loopback address and TLS
// server authentication in the certificate, and a handshake that verifies it.
TEST_F(RemoteWebStore, OpensslAcceptsTheStoredPair) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool absent";
  Result<Report> report = Configure(LoopbackSetup());
  ASSERT_TRUE(report.ok()) << report.status().text();
  const std::string cert = Host(report->certificateFile);
  const std::string key = cert.substr(0, cert.rfind('/')) + "/private-key.pem";
  const std::string text = host_.root() + "/x509.txt";
  ASSERT_EQ(std::system(("openssl x509 -in '" + cert + "' -noout -text > '" + text + "'").c_str()), 0);
  std::ifstream in(text);
  const std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(shown.find("IP Address:127.0.0.1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("DNS:panel.plant"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TLS Web Server Authentication"), std::string::npos) << shown;

  const int port = 20000 + (getpid() % 20000);
  const std::string server = "openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                             " -cert '" + cert + "' -key '" + key + "' >/dev/null 2>&1 & echo $! > '" +
                             host_.root() + "/server.pid'";
  ASSERT_EQ(std::system(server.c_str()), 0);
  int rc = -1;
  for (int attempt = 0; attempt < 50 && rc != 0; ++attempt) {
    const std::string client = "echo | openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) +
                               " -CAfile '" + cert + "' -verify_ip 127.0.0.1 -verify_return_error >/dev/null 2>&1";
    rc = std::system(client.c_str());
    if (rc != 0) std::system("sleep 0.1");
  }
  std::system(("kill $(cat '" + host_.root() + "/server.pid') 2>/dev/null").c_str());
  EXPECT_EQ(rc, 0) << "s_client could not verify a handshake with the stored pair";
}

// A lossy power cut after each durable step leaves no configuration (a rerun
// makes one) or one whose rerun prints the report already made.
TEST(RemoteWebPowerLoss, EveryDurableStepConverges) {
  for (uint32_t n = 1;; ++n) {
    win::testing::TempHost host;
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    const std::string out = host.root() + "/report.json";
    Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] {
      Result<Report> r = configure(kRoot, LoopbackSetup());
      if (r.ok()) std::ofstream(out) << json::EncodeCompact(*r).value();
    });
    ASSERT_TRUE(finished.ok()) << finished.status().text();
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    std::ifstream in(out);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<Report> again = configure(kRoot, LoopbackSetup());
    ASSERT_TRUE(again.ok()) << "step " << n << ": " << again.status().text();
    if (!printed.empty()) {
      EXPECT_EQ(json::EncodeCompact(*again).value(), printed) << "step " << n;
    }
    if (*finished) break;
    ASSERT_LT(n, 30u);
  }
}

}  // namespace
}  // namespace pexo::remoteweb
