/*
 * Exercises policy creation, its refusals, the path rules and the renderer's environment. The
 * fixture registers the backend service and keeps the SIDs of the operator and of that service,
 * while its helpers supply a configuration and settings that pass. The refusal table starts from
 * those values, changes what a case needs and compares the error text. The process is expected to
 * run elevated as the operator: production creation and the final identity refusal both rest on
 * that.
 */
#include "rozoriz/manager/viewer/viewer_enrollment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/backend_service.h"

namespace pexo::manager::viewer {
namespace {

class ViewerEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    operator_ = win::LookupAccountName(host_.operator_name()).value().sid.ToString();
    // The service must exist before a production policy is built, because its account is looked up
    // by name.
    Status s = testing::CreateBackendService();
    ASSERT_TRUE(s.ok()) << s.text();
    backend_ = win::ServiceSid("PexoRozorizBackend").value().ToString();
  }

  static config::Config Enrollment(std::string mode) {
    config::Config c = testing::SampleEnrollment(std::move(mode));
    // 31 equals kNativeProtocol; a list without it ends in kNativeProtocolRequired.
    c.nativeProtocols = {31};
    return c;
  }
  config::PrivateSettings Settings() const {
    config::PrivateSettings ps;
    ps.port = 18090;
    ps.windowsRendererSid = operator_;
    return ps;
  }

  win::testing::TempHost host_;
  std::string operator_;
  std::string backend_;
};

TEST_F(ViewerEnrollmentTest, ProductionPolicyNamesBothPeers) {
  // The empty SID makes the code fall back on the one from Settings().
  Result<ViewerEnrollment> e = viewerEnrollmentFromSettings("", Enrollment("production"), Settings());
  ASSERT_TRUE(e.ok()) << e.status().text();
  EXPECT_EQ(e->formatVersion, 2);
  EXPECT_EQ(e->webUrl, "http://127.0.0.1:18090");
  // The data root already ends in data and the code appends data and native-ui, hence the doubled
  // element.
  EXPECT_EQ(e->nativeSocketDirectory, "C:\\ProgramData\\Pexo\\rozoriz\\data\\data\\native-ui");
  ASSERT_TRUE(e->windows.has_value());
  EXPECT_EQ(e->windows->backendSid, backend_);
  EXPECT_EQ(e->windows->rendererSid, operator_);
  // The same SID given explicitly gives the same policy.
  Result<ViewerEnrollment> again = viewerEnrollmentFromSettings(operator_, Enrollment("production"), Settings());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::EncodeCompact(*again).value(), json::EncodeCompact(*e).value());
  // The written policy reads back strictly.
  Result<ViewerEnrollment> decoded = DecodeViewerEnrollment(json::EncodeFile(*e).value());
  ASSERT_TRUE(decoded.ok()) << decoded.status().text();
  EXPECT_EQ(decoded->windows->backendSid, backend_);
  // The version is right, but extra is not a field of the policy, so strict parsing refuses the
  // document.
  EXPECT_EQ(DecodeViewerEnrollment(R"({"formatVersion":2,"extra":1})").status().text(), kStrictViewerEnrollment);
}

TEST_F(ViewerEnrollmentTest, DevelopmentPolicyUsesTheCurrentAccountTwice) {
  Result<ViewerEnrollment> e = viewerEnrollmentFromSettings("", Enrollment("development"), Settings());
  ASSERT_TRUE(e.ok()) << e.status().text();
  // Development takes the backend SID from the process token, so this also shows that the test
  // runs as the operator.
  EXPECT_EQ(e->windows->backendSid, operator_);
  EXPECT_EQ(e->windows->rendererSid, operator_);
}

TEST_F(ViewerEnrollmentTest, Refusals) {
  struct Case {
    const char* name;
    std::string sid;
    std::function<void(config::Config&, config::PrivateSettings&)> change;
    const char* error;
  };
  // Turns a leading S-1 into s-1: the same SID in a spelling that canonicalViewerSID refuses.
  const std::string lower = "s" + operator_.substr(1);
  // Cases that pass an explicit SID and expect a later error put the same SID in the settings,
  // since kSidDiffers would otherwise come first. The backend as renderer ends in kInteractiveUser
  // because the account type is judged before the two SIDs are compared.
  const Case cases[] = {
      {"desktop not enrolled", "", [](config::Config&, config::PrivateSettings& p) { p.windowsRendererSid.clear(); },
       kDesktopNotEnrolled},
      {"other SID than enrolled", "S-1-5-18", [](config::Config&, config::PrivateSettings&) {}, kSidDiffers},
      {"unix uid", "", [](config::Config&, config::PrivateSettings& p) { p.uid = 1000; }, kNoUnixOverrides},
      {"socket directory", "", [](config::Config&, config::PrivateSettings& p) { p.nativeSocketDirectory = "/run/x"; },
       kNoUnixOverrides},
      {"privileged port", "", [](config::Config&, config::PrivateSettings& p) { p.port = 80; }, kPortRequired},
      {"lower-case prefix", lower, [&](config::Config&, config::PrivateSettings& p) { p.windowsRendererSid = lower; },
       kCanonicalSid},
      {"local system renderer", "S-1-5-18",
       [](config::Config&, config::PrivateSettings& p) { p.windowsRendererSid = "S-1-5-18"; }, kInteractiveUser},
      {"group renderer", "S-1-5-32-544",
       [](config::Config&, config::PrivateSettings& p) { p.windowsRendererSid = "S-1-5-32-544"; }, kInteractiveUser},
      {"backend as renderer", backend_,
       [&](config::Config&, config::PrivateSettings& p) { p.windowsRendererSid = backend_; }, kInteractiveUser},
      {"no native protocol", "", [](config::Config& c, config::PrivateSettings&) { c.nativeProtocols = {30}; },
       kNativeProtocolRequired},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    config::Config config = Enrollment("production");
    config::PrivateSettings ps = Settings();
    c.change(config, ps);
    EXPECT_EQ(viewerEnrollmentFromSettings(c.sid, config, ps).status().text(), c.error) << c.name;
  }
  // Development: another account than the caller's.
  EXPECT_EQ(NewWindowsViewerEnrollment(backend_, operator_, "C:\\ProgramData\\native-ui", 18090,
                                       Enrollment("development"))
                .status()
                .text(),
            kDevelopmentOwnAccount);
  // The operator is a real user but not the registered service account, so it is refused as the
  // backend.
  EXPECT_EQ(NewWindowsViewerEnrollment(operator_, operator_, "C:\\ProgramData\\native-ui", 18090,
                                       Enrollment("production"))
                .status()
                .text(),
            kSeparateBackend);
  // An elevated process never accepts a policy.
  Result<ViewerEnrollment> e = viewerEnrollmentFromSettings("", Enrollment("production"), Settings());
  ASSERT_TRUE(e.ok());
  // The policy itself is good; the elevated token refuses it, ahead of the SID comparisons.
  EXPECT_EQ(validateViewerIdentity(*e).text(), kUnprivilegedIdentity);
}

TEST(ViewerPath, CanonicalLocalPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\ProgramData\\Pexo\\native-ui", true},
      {"C:\\", false},
      {"C:", false},
      {"\\\\server\\share\\x", false},
      {"C:\\ProgramData\\..\\x", false},
      {"C:\\ProgramData\\x:stream", false},
      {"C:\\ProgramData\\dot.", false},
      {"C:\\ProgramData\\blank ", false},
      {"C:\\ProgramData\\NUL.txt", false},
      {"C:\\ProgramData\\com1", false},
      {"relative\\x", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(viewerWindowsPath(path), ok) << path;
  // 3 + 32,700 gives 32,703 characters, over the limit of 32,700.
  EXPECT_FALSE(viewerWindowsPath("C:\\" + std::string(32700, 'a')));
}

TEST(ViewerEnvironment, OnlyTheListedVariables) {
  win::testing::TempHost host;
  ::setenv("LANG", "it_IT.UTF-8", 1);
  ::unsetenv("USERPROFILE");
  ::setenv("SECRET_TOKEN", "x", 1);
  // LANG is listed and set, USERPROFILE is listed but unset, and SECRET_TOKEN is set but not
  // listed, so LANG alone of the three may appear.
  auto env = viewerEnvironment();
  ASSERT_TRUE(env.has_value());
  ASSERT_GE(env->size(), 3u);
  EXPECT_EQ((*env)[0], "SystemRoot=C:\\Windows");
  EXPECT_EQ((*env)[1], "windir=C:\\Windows");
  EXPECT_EQ((*env)[2], "PATH=C:\\Windows\\System32");
  bool lang = false;
  for (const std::string& v : *env) {
    EXPECT_NE(v.rfind("USERPROFILE=", 0), 0u);
    EXPECT_NE(v.rfind("SECRET_TOKEN=", 0), 0u);
    lang = lang || v == "LANG=it_IT.UTF-8";
  }
  EXPECT_TRUE(lang);
}

}  // namespace
}  // namespace pexo::manager::viewer
