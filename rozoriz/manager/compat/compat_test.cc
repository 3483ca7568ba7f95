/*
 * Runs compatibleManifestWithSupport over tables of enrollment and manifest pairs and pins each
 * outcome down to the exact code and text. Builders return a fresh base, Change and WithConfig
 * wrap a builder in an edit, and RunCases calls them when a row's turn comes. A row differs from
 * its base by a few fields, so a refusal can be put down to that edit. The last test calls
 * Compatible instead, to show which settings it fills in.
 */
#include "rozoriz/manager/compat/compat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rozoriz/manager/compat/feature_catalog.h"

namespace pexo::manager::compat {
namespace {

constexpr char kQualification[] = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
constexpr char kUnsupported[] = "backend/native protocol unsupported by this Manager";

// Accepts backend 3.11 and native 33 and nothing else, so a row reaches the protocol refusals by
// naming 3.12 or 32.
config::Config Windows() {
  config::Config c;
  c.formatVersion = 1;
  c.mode = "development";
  c.platform = "windows-amd64";
  c.backendProtocols = {"3.11"};
  c.nativeProtocols = {33};
  return c;
}

// A Linux enrollment: never valid in this build, but the refusals that only
// it can reach are judged on its fields alone.
config::Config Linux() {
  config::Config c = Windows();
  c.platform = "linux-amd64";
  c.nativeProtocols = {34};
  return c;
}

// The accepted base for a Windows enrollment: format 4, a target ending in the enrolled platform
// and one required word. It names no native protocol and no catalog version, so those rules stay
// out of the way until a row sets them.
format::Manifest Managed() {
  format::Manifest m;
  m.formatVersion = 4;
  m.target = "web-windows-amd64";
  m.protocolVersion = "3.11";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "1.0.0"}};
  format::RozorizContract c;
  c.managerProtocol = 1;
  c.requiredManagerFeatures = {"windows-state-root-lock-v1"};
  m.rozoriz = c;
  return m;
}

// The reviewed Native34 provider release with every required word.
format::Manifest Native34() {
  format::Manifest m = Managed();
  m.target = "native-linux-amd64";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "0.11.13"}};
  format::RozorizContract& c = *m.rozoriz;
  // The last two words are demanded by catalog version 3, and native 34 in turn demands that
  // version. Dropping either word makes validateProjectFeatureCatalogVersion refuse the contract.
  c.requiredManagerFeatures = {"native-protocol-34-v1",
                               "native-protocol-33-v1",
                               "compiled-presentation-abi2-v1",
                               "manager-native-state-compatibility-v1",
                               "manager-project-feature-catalog-v2",
                               "manager-project-feature-catalog-v3"};
  c.managerFeatureCatalogVersion = 3;
  c.nativeProtocol = 34;
  c.providerQualificationId = kQualification;
  c.providerRozorizVersion = "0.11.13";
  return m;
}

struct Case {
  const char* name;
  std::function<config::Config()> config;
  std::function<format::Manifest()> manifest;
  bool enforce;
  // A row's {} gives nullopt, which selects the Manager's own list. That is not the same as an
  // empty list, which supports no word at all.
  std::optional<FeatureList> supported;
  const char* code;     // null: a plain error or success
  const char* message;  // null: success
};

// Returns a builder that makes a new base manifest and lets f edit it before handing it out. Both
// callables are captured by copy, so the result outlives the arguments and can itself serve as the
// base of another Change.
template <class F>
std::function<format::Manifest()> Change(std::function<format::Manifest()> base, F f) {
  return [base, f] {
    format::Manifest m = base();
    f(m);
    return m;
  };
}

std::function<config::Config()> WithConfig(std::function<config::Config()> base,
                                           std::function<void(config::Config&)> f) {
  return [base, f] {
    config::Config c = base();
    f(c);
    return c;
  };
}

// Sorts a row by its two pointers: a null message expects success, a null code with a message
// expects a plain error, and both set expect an operation error. An unexpected success also fails
// a refusal row, because no operation error is found or the text differs.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = compatibleManifestWithSupport(c.config(), c.manifest(), c.enforce, c.supported);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
      continue;
    }
    const OperationErrorNode* op = FindOperationError(st);
    if (c.code == nullptr) {
      EXPECT_EQ(op, nullptr) << st.text();
      EXPECT_EQ(st.text(), c.message);
    } else {
      // Stops at a null node before it is read; the ASSERT returns from RunCases, so later rows of
      // the table do not run.
      ASSERT_NE(op, nullptr) << st.text();
      EXPECT_EQ(op->code(), c.code);
      EXPECT_EQ(op->message(), c.message);
    }
  }
}

TEST(CompatibleTest, WindowsEnrollmentRefusals) {
  // Rows hold the pointer from c_str(), so this string has to live until RunCases returns.
  const std::string kKind = "managed Rozoriz package for the enrolled platform windows-amd64 required";
  // Handed to the native 34 row on Windows so that its native words count as supported and the
  // refusal comes from the provider rule, not from a missing word.
  const FeatureList linuxV3 = projectFeaturesV3ForPlatform("linux", "amd64");
  RunCases({
      {"managed web release", Windows, Managed, true, {}, nullptr, nullptr},
      {"compiled release",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.formatVersion = 5; }),
       true,
       {},
       nullptr,
       nullptr},
      {"legacy native format",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.formatVersion = 3; }),
       true,
       {},
       nullptr,
       kKind.c_str()},
      {"no runtime section",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.rozoriz.reset(); }),
       true,
       {},
       nullptr,
       kKind.c_str()},
      {"other platform",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.target = "web-windows-arm64"; }),
       true,
       {},
       nullptr,
       kKind.c_str()},
      {"platform only as a prefix",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.target = "web-windows-amd64x"; }),
       true,
       {},
       nullptr,
       kKind.c_str()},
      {"word this Manager lacks",
       Windows,
       Change(Managed,
              [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("compiled-presentation-v1"); }),
       true,
       {},
       "rozoriz_manager_upgrade_required",
       "Pexo Rozoriz Manager non compatibile: manca compiled-presentation-v1. Aggiornare il Manager prima del "
       "progetto."},
      {"guarded word without catalog",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("history-mapping-v1"); }),
       true,
       {},
       nullptr,
       "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 contract"},
      {"provider named on Windows",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.rozoriz->providerQualificationId = kQualification; }),
       true,
       {},
       nullptr,
       "exact signed Rozoriz provider qualification, App version and platform required"},
      {"native 33 without its words",
       Windows,
       Change(Managed,
              [](format::Manifest& m) {
                // The required words stay those of the base, so 33 is declared without its two
                // words. The enrollment accepts 33, yet the row is refused.
                m.target = "native-windows-amd64";
                m.rozoriz->nativeProtocol = 33;
              }),
       true,
       {},
       "rozoriz_compiler_upgrade_required",
       "Il progetto nativo33 deve dichiarare i requisiti firmati del Manager numerico. Ricompilare con il compilatore "
       "compatibile."},
      {"native 33 declared and enrolled", Windows,
       Change(
           Managed,
           [](format::Manifest& m) {
             m.rozoriz->nativeProtocol = 33;
             // Replaces the base's word as well, because the row's supported list holds just these
             // two, given there in byte order.
             m.rozoriz->requiredManagerFeatures = {"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"};
           }),
       true, FeatureList{"manager-native-numeric-compatibility-v1", "native-protocol-33-v1"}, nullptr, nullptr},
      {"host control not declared",
       WithConfig(Windows, [](config::Config& c) { c.hostControl = true; }),
       Managed,
       true,
       {},
       "rozoriz_compiler_upgrade_required",
       "Il dispositivo richiede un progetto compilato con il controllo host gestito. Aggiornare il compilatore del "
       "progetto."},
      {"host control declared, not set up",
       Windows,
       Change(Managed,
              [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("managed-host-control-v1"); }),
       true,
       {},
       "rozoriz_host_setup_required",
       "Predisporre il controllo host gestito nel Manager prima di installare questo progetto."},
      {"host control declared and set up",
       WithConfig(Windows, [](config::Config& c) { c.hostControl = true; }),
       Change(Managed,
              [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("managed-host-control-v1"); }),
       true,
       {},
       nullptr,
       nullptr},
      {"host control not enforced",
       WithConfig(Windows, [](config::Config& c) { c.hostControl = true; }),
       Managed,
       false,
       {},
       nullptr,
       nullptr},
      {"backend protocol refused",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.protocolVersion = "3.12"; }),
       true,
       {},
       nullptr,
       kUnsupported},
      {"native protocol refused",
       Windows,
       Change(Managed, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 32; }),
       true,
       {},
       nullptr,
       kUnsupported},
      {"native 34 on Windows", Windows,
       Change(Native34, [](format::Manifest& m) { m.target = "native-windows-amd64"; }), true, linuxV3, nullptr,
       "exact signed Rozoriz provider qualification, App version and platform required"},
  });
}

TEST(CompatibleTest, RefusalsOnlyTheLinuxProviderPlatformReaches) {
  const FeatureList linuxV3 = projectFeaturesV3ForPlatform("linux", "amd64");
  const FeatureList linuxBase = projectFeaturesForPlatform("linux", "amd64");
  // Builds a web package for the Linux enrollment that declares the given native protocol and
  // requires no words, so the feature gate finds nothing missing.
  auto refusedNative = [](int64_t native) {
    return Change(Managed, [native](format::Manifest& m) {
      m.target = "web-linux-amd64";
      m.rozoriz->requiredManagerFeatures = {};
      m.rozoriz->nativeProtocol = native;
    });
  };
  // The unaccepted native protocol picks the error: 34, 33 and 32 each have a code of their own,
  // while 31 falls back to the plain text. The last row pairs 32 with backend 9.9 and gets the
  // plain text too, so a refused backend takes away the offer to refresh.
  RunCases({
      {"reviewed provider release", Linux, Native34, true, linuxV3, nullptr, nullptr},
      {"native 34 without its words", Linux,
       Change(Native34,
              [](format::Manifest& m) {
                // Keeps both catalog words, which version 3 demands, and drops the native ones, so
                // the error is about the native declaration.
                m.rozoriz->requiredManagerFeatures = {"manager-project-feature-catalog-v2",
                                                      "manager-project-feature-catalog-v3"};
              }),
       true, linuxV3, "rozoriz_compiler_upgrade_required",
       "Il progetto nativo34 deve dichiarare i requisiti firmati protocollo34, protocollo33 e ABI2 del Manager. "
       "Ricompilare con il compilatore compatibile."},
      {"native 34 not enrolled", WithConfig(Linux, [](config::Config& c) { c.nativeProtocols = {33}; }), Native34, true,
       linuxV3, "rozoriz_native_state_compatibility_refresh_required",
       "Il progetto richiede protocollo nativo34 e ABI2. Qualificare Manager, recupero e Viewer e autorizzare "
       "esplicitamente la migrazione33 -> 34. Nessun progetto modificato."},
      {"native 33 not enrolled", Linux,
       Change(
           refusedNative(33),
           [](format::Manifest& m) {
             // With its two words declared, 33 passes the declaration rule and is stopped by the
             // enrollment, which accepts 34 alone.
             m.rozoriz->requiredManagerFeatures = {"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"};
           }),
       true, linuxBase, "rozoriz_native_numeric_compatibility_refresh_required",
       "Il progetto richiede protocollo nativo33 e ABI2. Aggiornare Manager, recupero e Viewer e autorizzare "
       "esplicitamente la compatibilita numerica. Nessun progetto modificato."},
      {"native 32 not enrolled", Linux, refusedNative(32), true, linuxBase,
       "rozoriz_native_compatibility_refresh_required",
       "Il dispositivo accetta il protocollo nativo31. Aggiornare Manager e recupero, riaprire Pexo Rozoriz dal "
       "desktop e autorizzare la migrazione compatibilita31 -> 32. Nessun progetto modificato."},
      {"native 31 not enrolled", Linux, refusedNative(31), true, linuxBase, nullptr, kUnsupported},
      {"both protocols refused", Linux,
       Change(refusedNative(32), [](format::Manifest& m) { m.protocolVersion = "9.9"; }), true, linuxBase, nullptr,
       kUnsupported},
  });
}

TEST(CompatibleTest, CompatibleEnforcesHostControlWithOwnLists) {
  config::Config config = Windows();
  config.hostControl = true;
  // Managed lacks managed-host-control-v1 while the enrollment has host control on, so this code
  // shows that Compatible enforces it.
  EXPECT_EQ(FindOperationError(Compatible(config, Managed()))->code(), "rozoriz_compiler_upgrade_required");
  format::Manifest v3 = Managed();
  // Version 3 selects the own V3 list. That list gains rozoriz-frame-origin-policy-v1 in
  // projectFeaturesV3ForPlatform, so accepting the word below shows that the V3 list was used and
  // not the base one.
  v3.rozoriz->managerFeatureCatalogVersion = 3;
  v3.rozoriz->requiredManagerFeatures = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                                         "rozoriz-frame-origin-policy-v1", "managed-host-control-v1"};
  EXPECT_TRUE(Compatible(config, v3).ok());
}

}  // namespace
}  // namespace pexo::manager::compat
