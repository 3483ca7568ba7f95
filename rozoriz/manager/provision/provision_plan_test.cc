/*
 * Runs the plan, the host-control paths and the receipt on sample requests with fixed folders, and
 * compares the results with literal paths and texts. Refusals come from changing one input of a
 * good set; derived files are looked at with SQLite and no host control, then with MySQL and host
 * control. The receipt tests derive an expected receipt, alter a copy as a stored one might
 * differ, and ask whether both still belong together. The certificate report they need is made
 * fresh, so it relates to the current clock.
 */
#include "rozoriz/manager/provision/provision_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/base/sha256.h"
#include "core/base/utc_time.h"
#include "core/remoteweb/tls.h"
#include "rozoriz/manager/testing/provision.h"

namespace pexo::manager::provision {
namespace {

using testing::SampleProvisionRequest;

constexpr char kPF[] = "C:\\Program Files";
constexpr char kPD[] = "C:\\ProgramData";
// Has 64 digits, 16 plus 48, and the first 16 are distinct from the rest so that a release
// directory name shows which part of the digest it took.
const std::string kSha = "0123456789abcdef" + std::string(48, 'e');

// A failed derivation is recorded without stopping the test, and an empty plan is returned so that
// the caller's own checks can go on.
WindowsProvisionPlan Plan(const WindowsProvisionRequest& r) {
  Result<WindowsProvisionPlan> plan = WindowsProvisionFiles(kPF, kPD, "1.4.2", kSha, r);
  EXPECT_TRUE(plan.ok()) << plan.status().text();
  return plan.ok() ? *plan : WindowsProvisionPlan();
}

// A report of a fresh self-signed identity for `setup`, as the remote Web
// configuration makes it.
remoteweb::Report ReportFor(const remoteweb::Setup& setup) {
  // The identity is made for the present moment; the receipt test relies on that when it pairs the
  // report with a time long past and expects a refusal.
  const auto identity = remoteweb::GenerateIdentity(remoteweb::Authorities(setup).value(),
                                                    std::chrono::system_clock::now());
  EXPECT_TRUE(identity.ok()) << identity.status().text();
  bool stray = false;
  // The digest and the expiry are read back from the encoded certificate rather than assumed, so
  // they agree with the PEM text stored in the report.
  const remoteweb::Certificate leaf =
      remoteweb::Certificate::FromDer(remoteweb::SplitPem(identity->certificatePem, stray).at(0).der).value();
  remoteweb::Report r;
  r.formatVersion = 1;
  r.address = setup.address;
  r.origins = setup.origins;
  r.certificateFile = "certificate.pem";
  r.certificatePem = identity->certificatePem;
  r.certificateSha256 = leaf.Sha256();
  r.expiresAt = leaf.ExpiresAt();
  r.selfSigned = true;
  r.browserTrustNeeded = true;
  return r;
}

// "...Z" written as the same instant at +01:00.
std::string OneHourAhead(const std::string& utc) {
  // Cuts off the "Z" and adds the offset, then raises the hour at positions 11 and 12 to keep the
  // instant: 08:15:00Z becomes 09:15:00+01:00. An hour below 10 is padded by hand, since
  // `to_string` gives "9".
  std::string t = utc.substr(0, utc.size() - 1) + "+01:00";
  const int hour = std::stoi(t.substr(11, 2)) + 1;
  if (hour == 24) return utc;  // near midnight the plain form serves
  t.replace(11, 2, (hour < 10 ? "0" : "") + std::to_string(hour));
  return t;
}

TEST(ProvisionPlanTest, RefusedInputs) {
  struct Case {
    const char* name;
    std::string programFiles, programData, version, sha;
    std::string_view want;
  };
  // Each refused row departs from a valid set in one input, so the message can be laid to that
  // input alone. The short digest has 63 digits, and the last row has parts of two and three
  // digits to show that a part may be longer than one.
  const Case cases[] = {
      {"two-part version", kPF, kPD, "1.4", kSha, kProvisionVersion},
      {"four-part version", kPF, kPD, "1.4.2.0", kSha, kProvisionVersion},
      {"version suffix", kPF, kPD, "1.4.2-rc1", kSha, kProvisionVersion},
      {"empty part", kPF, kPD, "1..2", kSha, kProvisionVersion},
      {"upper-case digest", kPF, kPD, "1.4.2", "0123456789ABCDEF" + std::string(48, 'e'), kProvisionVersion},
      {"short digest", kPF, kPD, "1.4.2", kSha.substr(1), kProvisionVersion},
      {"volume root", "C:\\", kPD, "1.4.2", kSha, kProvisionKnownFolders},
      {"trailing separator", "C:\\Program Files\\", kPD, "1.4.2", kSha, kProvisionKnownFolders},
      {"relative", kPF, "ProgramData", "1.4.2", kSha, kProvisionKnownFolders},
      {"dot element", kPF, "C:\\ProgramData\\.\\x", "1.4.2", kSha, kProvisionKnownFolders},
      {"line feed", kPF, "C:\\Program\nData", "1.4.2", kSha, kProvisionKnownFolders},
      {"accepted", kPF, kPD, "10.0.123", kSha, ""},
  };
  for (const Case& c : cases) {
    Result<WindowsProvisionPlan> plan = WindowsProvisionFiles(c.programFiles, c.programData, c.version, c.sha,
                                                              SampleProvisionRequest());
    EXPECT_EQ(plan.status().text(), c.want) << c.name;
  }
  // The request is validated first.
  WindowsProvisionRequest bad = SampleProvisionRequest();
  // The other arguments below are empty as well, so getting the request's message rather than the
  // version's shows which check ran first.
  bad.port = 80;
  EXPECT_EQ(WindowsProvisionFiles("", "", "", "", bad).status().text(), kProvisionIdentity);
}

TEST(ProvisionPlanTest, LayoutAndDerivedFiles) {
  WindowsProvisionRequest r = SampleProvisionRequest();
  r.nativeProtocols = {31};
  r.rendererSid = "S-1-5-21-1-2-3-1001";
  WindowsProvisionPlan plan = Plan(r);
  const std::string manager = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager";
  EXPECT_EQ(plan.layout.managerInstall, "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager");
  EXPECT_EQ(plan.layout.managerData, manager);
  EXPECT_EQ(plan.layout.rozorizInstall, "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz");
  EXPECT_EQ(plan.layout.rozorizData, "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz");
  EXPECT_EQ(plan.layout.companyData(), "C:\\ProgramData\\Pexo Technology");
  EXPECT_EQ(plan.managerExecutable, "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases\\"
                                    "1.4.2-0123456789abcdef\\pexo-runtime-manager.exe");
  EXPECT_EQ(plan.enrollmentPath, manager + "\\config\\enrollment.json");
  EXPECT_EQ(plan.privateSettingsPath, manager + "\\config\\private.json");
  EXPECT_EQ(plan.receiptPath, manager + "\\config\\provision.json");

  const config::Config& e = plan.enrollment;
  EXPECT_EQ(e.mode, "production");
  EXPECT_EQ(e.stateRoot, manager + "\\state");
  EXPECT_EQ(e.inbox, manager + "\\inbox");
  EXPECT_EQ(e.releaseRoot, "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases");
  EXPECT_EQ(e.rozorizDataRoot, "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project");
  EXPECT_EQ(e.nativeProtocols, std::vector<int64_t>{31});
  EXPECT_EQ(e.backupDays, 7);
  EXPECT_FALSE(e.hostControl);
  // The derived enrollment also has to pass the configuration's own validation, not only look
  // right field by field.
  EXPECT_TRUE(e.Validate().ok()) << e.Validate().text();

  const config::PrivateSettings& p = plan.privateSettings;
  EXPECT_EQ(p.port, 18091);
  EXPECT_EQ(p.windowsRendererSid, r.rendererSid);
  EXPECT_EQ(p.backupPassphrase, r.backupPassphrase);
  // Comparing the whole map also shows that no MySQL or host-control variable slipped in.
  EXPECT_EQ(p.environment, (std::map<std::string, std::string>{
                               {"PEXO_GO_AUTH_SECRET", r.authSecret},
                               {"PEXO_GO_SQLITE_FILE",
                                "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project\\data\\archive.sqlite"}}));
  EXPECT_TRUE(p.mysqlAdminUrl.empty());
  EXPECT_TRUE(windowsHostProvisionPaths(e).empty());
}

TEST(ProvisionPlanTest, MySQLAndHostControl) {
  WindowsProvisionRequest r = SampleProvisionRequest();
  r.mysql = MySQLProvision{"mysql://rozoriz@db/plant", "mysql://admin@db/plant"};
  r.hostControl = true;
  WindowsProvisionPlan plan = Plan(r);
  EXPECT_TRUE(plan.enrollment.hostControl);
  EXPECT_TRUE(plan.enrollment.Validate().ok());
  const std::string root = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\host-control";
  // The host-control variables come on top of the secret and the database URL, and no SQLite file
  // is named once MySQL is chosen.
  EXPECT_EQ(plan.privateSettings.environment,
            (std::map<std::string, std::string>{{"PEXO_GO_AUTH_SECRET", r.authSecret},
                                                {"PEXO_GO_DATABASE_URL", "mysql://rozoriz@db/plant"},
                                                {"PEXO_GO_ENABLE_HOST_CONTROL", "1"},
                                                {"PEXO_GO_NETWORK_CONTROL_DIR", root + "\\network"},
                                                {"PEXO_GO_SYSTEM_ACTION_DIR", root + "\\system\\requests"}}));
  EXPECT_EQ(plan.privateSettings.mysqlAdminUrl, "mysql://admin@db/plant");

  const std::vector<std::string> paths = windowsHostProvisionPaths(plan.enrollment);
  // The order counts: the queue check takes the last three of these seven, and parents stand
  // before what lies below them, as creating them in turn would need.
  EXPECT_EQ(paths, (std::vector<std::string>{root, root + "\\system", root + "\\network", root + "\\private",
                                             root + "\\system\\requests", root + "\\network\\requests",
                                             root + "\\network\\responses"}));
  for (size_t i = 0; i < paths.size(); ++i) {
    // Indexes 4, 5 and 6 are the queues; the root and the three directories after it must be
    // refused.
    EXPECT_EQ(windowsHostQueuePath(paths[i], plan.enrollment), i >= 4) << paths[i];
  }
  EXPECT_FALSE(windowsHostQueuePath(root + "\\network\\responses\\x", plan.enrollment));
  // Turning host control off empties the list, so a path that was a queue a moment ago no longer
  // counts.
  plan.enrollment.hostControl = false;
  EXPECT_FALSE(windowsHostQueuePath(root + "\\network\\requests", plan.enrollment));
}

TEST(ProvisionPlanTest, ExpectedReceipt) {
  WindowsProvisionRequest r = SampleProvisionRequest();
  r.remoteWeb = remoteweb::Setup{1, "192.0.2.10:8443", {"https://192.0.2.10:8443"}};
  WindowsProvisionPlan plan = Plan(r);
  Result<WindowsProvisionReceipt> got = newWindowsProvisionReceipt("1.4.2", kSha, r, plan);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->phase, "preparing");
  EXPECT_EQ(got->requestSha256, windowsProvisionRequestDigest(r));
  // The digests are of the bytes the files are written with.
  EXPECT_EQ(got->enrollmentSha256, Sha256Hex(json::EncodeFile(plan.enrollment).value()));
  EXPECT_EQ(got->privateSettingsSha256, Sha256Hex(json::EncodeFile(plan.privateSettings).value()));
  // Fixes member names and their order. The report and its time are absent because they are empty,
  // while the owner version appears because it is 1.
  EXPECT_EQ(json::EncodeCompact(*got).value(),
            R"({"formatVersion":1,"projectId":"plant-1","profileId":"line-a","phase":"preparing",)"
            R"("managerVersion":"1.4.2","binarySha256":")" + kSha + R"(","requestSha256":")" + got->requestSha256 +
                R"(","enrollmentSha256":")" + got->enrollmentSha256 + R"(","privateSettingsSha256":")" +
                got->privateSettingsSha256 +
                R"(","engineering":true,"remoteWebSetup":{"formatVersion":1,"address":"192.0.2.10:8443",)"
                R"("origins":["https://192.0.2.10:8443"]},"initialOwnerVersion":1})");
}

TEST(ProvisionPlanTest, StoredReceiptMatches) {
  WindowsProvisionRequest plain = SampleProvisionRequest();
  WindowsProvisionRequest web = plain;
  web.remoteWeb = remoteweb::Setup{1, "192.0.2.10:8443", {"https://192.0.2.10:8443"}};
  // Two baselines, one without a remote Web setup and one with it, since a report is refused under
  // the first and needed for "complete" under the second.
  const WindowsProvisionReceipt expectPlain = newWindowsProvisionReceipt("1.4.2", kSha, plain, Plan(plain)).value();
  const WindowsProvisionReceipt expectWeb = newWindowsProvisionReceipt("1.4.2", kSha, web, Plan(web)).value();
  const remoteweb::Report report = ReportFor(*web.remoteWeb);
  // Serves as the recorded time in the rows below; its trailing "Z" is what `OneHourAhead` cuts
  // off.
  const std::string at = FormatUtcTime(std::chrono::system_clock::now());
  remoteweb::Report refused = report;
  // Flipping one bit of the first digit makes the digest differ from that of the certificate in
  // the same report, while the rest stays as it was.
  refused.certificateSha256[0] ^= 1;

  struct Case {
    const char* name;
    // Serves both as the start of the stored copy and as the receipt it is compared with, so an
    // unchanged row must match.
    const WindowsProvisionReceipt* expected;
    std::function<void(WindowsProvisionReceipt&)> change;
    bool want;
  };
  // A first digit changed by `^= 1` is different whatever it was; the binary digest can be set to
  // '1' because `kSha` starts with '0'. A report is stored along with its time, because an empty
  // time does not parse and would be refused for that reason instead. The row at an offset names
  // the same instant in another form, so it must be accepted like the plain one.
  const Case cases[] = {
      {"as expected", &expectPlain, [](auto&) {}, true},
      {"prepared", &expectPlain, [](auto& s) { s.phase = "prepared"; }, true},
      {"complete", &expectPlain, [](auto& s) { s.phase = "complete"; }, true},
      {"unknown phase", &expectPlain, [](auto& s) { s.phase = "done"; }, false},
      {"owner version 0", &expectPlain, [](auto& s) { s.initialOwnerVersion = 0; }, true},
      {"owner version 2", &expectPlain, [](auto& s) { s.initialOwnerVersion = 2; }, false},
      {"other version", &expectPlain, [](auto& s) { s.managerVersion = "1.4.3"; }, false},
      {"other binary", &expectPlain, [](auto& s) { s.binarySha256[0] = '1'; }, false},
      {"other request", &expectPlain, [](auto& s) { s.requestSha256[0] ^= 1; }, false},
      {"other enrollment", &expectPlain, [](auto& s) { s.enrollmentSha256[0] ^= 1; }, false},
      {"other private settings", &expectPlain, [](auto& s) { s.privateSettingsSha256[0] ^= 1; }, false},
      {"other project", &expectPlain, [](auto& s) { s.projectId = "plant-2"; }, false},
      {"not engineering", &expectPlain, [](auto& s) { s.engineering = false; }, false},
      {"format 2", &expectPlain, [](auto& s) { s.formatVersion = 2; }, false},
      {"report without setup", &expectPlain, [&](auto& s) { s.remoteWeb = report, s.remoteWebConfiguredAt = at; },
       false},
      {"time without setup", &expectPlain, [&](auto& s) { s.remoteWebConfiguredAt = at; }, false},
      {"setup not expected", &expectPlain, [&](auto& s) { s.remoteWebSetup = expectWeb.remoteWebSetup; }, false},
      {"web prepared, no report yet", &expectWeb, [](auto& s) { s.phase = "prepared"; }, true},
      {"web complete without report", &expectWeb, [](auto& s) { s.phase = "complete"; }, false},
      {"web time without report", &expectWeb, [&](auto& s) { s.remoteWebConfiguredAt = at; }, false},
      {"web complete with report", &expectWeb,
       [&](auto& s) { s.phase = "complete", s.remoteWeb = report, s.remoteWebConfiguredAt = at; }, true},
      {"web report refused", &expectWeb,
       [&](auto& s) { s.phase = "complete", s.remoteWeb = refused, s.remoteWebConfiguredAt = at; },
       false},
      {"web report bad time", &expectWeb,
       [&](auto& s) { s.phase = "complete", s.remoteWeb = report, s.remoteWebConfiguredAt = "yesterday"; }, false},
      {"web report before its certificate", &expectWeb,
       [&](auto& s) { s.remoteWeb = report, s.remoteWebConfiguredAt = "2001-01-01T00:00:00Z"; }, false},
      {"web report at an offset", &expectWeb,
       [&](auto& s) { s.remoteWeb = report, s.remoteWebConfiguredAt = OneHourAhead(at); }, true},
      {"web setup with another origin", &expectWeb,
       [](auto& s) { s.remoteWebSetup->origins.push_back("https://192.0.2.11:8443"); }, false},
      {"web setup missing", &expectWeb, [](auto& s) { s.remoteWebSetup.reset(); }, false},
  };
  for (const Case& c : cases) {
    // Each row alters its own copy, so no change carries over to the next.
    WindowsProvisionReceipt stored = *c.expected;
    c.change(stored);
    EXPECT_EQ(matches(stored, *c.expected), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pexo::manager::provision
