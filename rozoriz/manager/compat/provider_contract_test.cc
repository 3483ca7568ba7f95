/*
 * Runs the provider contract check over a table of manifests derived from two bases: an ordinary
 * managed release that needs no qualification, and a fully qualified one that passes. Cases on the
 * first base add a sign of the provider and expect the missing declaration to be refused. Cases on
 * the second mostly spoil one part of the declaration and expect the exact error for it, so each
 * required part is shown to matter by itself.
 */
#include "rozoriz/manager/compat/provider_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pexo::manager::compat {
namespace {

constexpr char kQualification[] = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
constexpr char kExact[] = "exact signed Rozoriz provider qualification, App version and platform required";
constexpr char kMarkers[] = "qualified Rozoriz provider requires signed Manager catalog V2 and V3 markers";

// The passing base without any sign of the reviewed provider: its App version is 1.0.0, the native
// protocol is not set, and the one required word is not an internal one.
format::Manifest Managed() {
  format::Manifest m;
  m.formatVersion = 4;
  m.target = "web-windows-amd64";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "1.0.0"}};
  format::RozorizContract c;
  c.managerProtocol = 1;
  c.requiredManagerFeatures = {"windows-state-root-lock-v1"};
  m.rozoriz = c;
  return m;
}

// The reviewed provider combination, declared without native protocol 34
// through an internal word.
format::Manifest Qualified() {
  format::Manifest m = Managed();
  m.target = "native-linux-amd64";
  m.artifacts = {{"rozoriz-dist.tar.gz", "rozoriz", "0.11.13"}};
  // Managed has already set the contract, so it can be dereferenced; changes through this
  // reference land in the returned manifest.
  format::RozorizContract& c = *m.rozoriz;
  // Cases below rely on this order: erasing the first word removes the v2 marker, and popping the
  // last removes the internal word that permits native protocol 0.
  c.requiredManagerFeatures = {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3",
                               "rozoriz-internal-variables-v1"};
  c.managerFeatureCatalogVersion = 3;
  c.providerQualificationId = kQualification;
  c.providerRozorizVersion = "0.11.13";
  return m;
}

// The table covers both stages: what makes a release qualified, and what a qualified release must
// then declare.
TEST(ProviderContractTest, QualificationAndItsExactDeclaration) {
  struct Case {
    const char* name;
    std::function<format::Manifest()> make;
    const char* error;  // null: passes
  };
  // Captures both functions by value, since the returned maker runs later, when the arguments of
  // this call are gone. Each run builds a new manifest from the base, so no case sees another's
  // changes.
  auto change = [](std::function<format::Manifest()> base, std::function<void(format::Manifest&)> f) {
    return [base, f] {
      format::Manifest m = base();
      f(m);
      return m;
    };
  };
  const Case cases[] = {
      {"plain managed release", Managed, nullptr},
      {"internal variables with another App",
       change(
           Managed,
           [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-variables-v1"); }),
       nullptr},
      {"internal variables with the reviewed App",
       change(Managed,
              [](format::Manifest& m) {
                // The same word passes in the case above with App 1.0.0; with 0.11.13 the pair
                // qualifies the release, which then lacks the declaration.
                m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-variables-v1");
                m.artifacts[0].applicationVersion = "0.11.13";
              }),
       kExact},
      {"composites alone",
       change(
           Managed,
           [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("rozoriz-internal-composites-v1"); }),
       kExact},
      {"native 34 alone", change(Managed, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 34; }), kExact},
      {"App version named alone",
       change(Managed, [](format::Manifest& m) { m.rozoriz->providerRozorizVersion = "0.11.13"; }), kExact},
      {"qualified, native 0 with internal word", Qualified, nullptr},
      {"qualified, native 34", change(Qualified, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 34; }), nullptr},
      {"qualified, native 0 without internal word",
       change(Qualified, [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.pop_back(); }), kExact},
      {"qualified, native 33", change(Qualified, [](format::Manifest& m) { m.rozoriz->nativeProtocol = 33; }), kExact},
      {"qualified, other qualification",
       change(Qualified, [](format::Manifest& m) { m.rozoriz->providerQualificationId += "-2"; }), kExact},
      {"qualified, other App version",
       change(Qualified, [](format::Manifest& m) { m.rozoriz->providerRozorizVersion = "0.11.12"; }), kExact},
      {"qualified, catalog 2",
       change(Qualified, [](format::Manifest& m) { m.rozoriz->managerFeatureCatalogVersion = 2; }), kExact},
      {"qualified, Windows target", change(Qualified, [](format::Manifest& m) { m.target = "native-windows-amd64"; }),
       kExact},
      {"qualified, second artifact",
       change(Qualified,
              [](format::Manifest& m) {
                // The added artifact carries the reviewed version number, so the refusal comes
                // from there being two artifacts and not from a version mismatch.
                m.artifacts.push_back({"extra.tar.gz", "extra", "0.11.13"});
              }),
       kExact},
      {"qualified, artifact App differs",
       change(Qualified, [](format::Manifest& m) { m.artifacts[0].applicationVersion = "0.11.14"; }), kExact},
      {"qualified without v2 marker",
       change(Qualified,
              [](format::Manifest& m) {
                // The remaining declaration is still exact, so the check gets past the kExact
                // refusal and fails on the missing marker.
                m.rozoriz->requiredManagerFeatures.erase(m.rozoriz->requiredManagerFeatures.begin());
              }),
       kMarkers},
      {"no contract", change(Managed, [](format::Manifest& m) { m.rozoriz.reset(); }),
       "explicit Rozoriz contract required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateRozorizProviderContract(c.make());
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pexo::manager::compat
