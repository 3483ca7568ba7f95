/*
 * Builds original policy sets in memory and checks the exact message the validators give once a
 * part is changed. Managed fills the three policies in the order their digests need, and Unmanaged
 * derives its set from that one; both carry the project and profile that Enrollment configures.
 * Because messages are compared word for word, the cases also fix which check answers first when
 * several could fail. Linux path rules are passed explicitly wherever a set should be accepted,
 * while calls without them expect a Windows host. The last test works on real files below a
 * prepared state root and depends on the order in which it creates and deletes them.
 */
#include "rozoriz/manager/original/original_source.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/platform/files.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::original {
namespace {

// Shared by every container in the fixtures: validation requires distinct container ids but
// accepts one image used several times.
const std::string kImage = "sha256:" + std::string(64, 'c');

// Success becomes the empty string, so one comparison covers both outcomes and an empty expected
// text means "accepted".
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }

// The two ids must equal those in the fixtures, or the scope checks would fail before the part
// under test. Only the mode varies, since some tool locations are refused in production alone.
config::Config Enrollment(bool production = false) {
  config::Config c;
  c.projectId = "plant-1";
  c.profileId = "line.a";
  c.mode = std::string(production ? config::kModeProduction : config::kModeDevelopment);
  return c;
}

// A set that passes under the Linux rules in both modes. Each policy is completed before its
// digest is taken, so the order of the blocks matters: legacy, then source, then capture. A test
// that later edits the legacy or source policy leaves the stored digests stale unless it
// recomputes them; edits to the capture leave both digests valid.
OriginalSourcePolicies Managed() {
  OriginalSourcePolicies p;
  p.legacy.formatVersion = 1;
  p.legacy.projectId = "plant-1";
  p.legacy.profileId = "line.a";
  p.legacy.buildId = "b1";
  p.legacy.composeProject = "rozoriz";
  p.legacy.apiPort = 8080;
  p.legacy.containers = {{"api", {std::string(64, 'a'), kImage}}, {"gateway", {std::string(64, 'b'), kImage}}};
  p.source.formatVersion = 1;
  p.source.projectId = "plant-1";
  p.source.profileId = "line.a";
  // Taken only now that the legacy policy is complete; a field set after this line would no longer
  // match the digest.
  p.source.legacyPolicySha256 = *recordDigest(p.legacy);
  p.source.mysqlContainer = {std::string(64, 'd'), kImage};
  OriginalInstallationPolicy& c = p.capture;
  c.formatVersion = 1;
  c.projectId = "plant-1";
  c.profileId = "line.a";
  c.legacyPolicySha256 = p.source.legacyPolicySha256;
  // The source policy already contains the legacy digest, so this value indirectly covers the
  // legacy policy as well.
  c.sourcePolicySha256 = *recordDigest(p.source);
  c.package = "/srv/original/rozoriz-b1.pexopkg";
  c.packageSha256 = std::string(64, '1');
  c.protocolVersion = "1.4";
  // The capture must repeat the pins of the other two policies exactly: api and gateway come from
  // legacy, mysql from source. Only web is pinned here for the first time, with an id not used by
  // the others.
  c.containers = p.legacy.containers;
  c.containers["mysql"] = p.source.mysqlContainer;
  c.containers["web"] = {std::string(64, 'e'), kImage};
  c.hostPaths = {"/srv/rozoriz/data", "/srv/rozoriz/config"};
  c.tools = {{"/usr/local/libexec/pexo-runtime", std::string(64, '2')},
             {"/usr/local/libexec/pexo-runtime-maintenance", std::string(64, '3')},
             {"/usr/local/libexec/pexo-runtime-recovery.py", std::string(64, '4')}};
  return p;
}

// The same installation without a signed package. Only the capture is changed, and neither stored
// digest covers it, so both stay valid without being recomputed.
OriginalSourcePolicies Unmanaged() {
  OriginalSourcePolicies p = Managed();
  OriginalInstallationPolicy& c = p.capture;
  // Package and provenance exclude each other: a set that has an unmanaged source and still names
  // a package is refused.
  c.package.clear();
  c.packageSha256.clear();
  UnmanagedComposeSource s;
  s.formatVersion = 1;
  s.kind = "pexo-unmanaged-compose-source";
  s.projectId = "plant-1";
  s.profileId = "line.a";
  s.buildId = "b1";
  s.protocolVersion = "1.4";
  s.composeProject = "rozoriz";
  s.rozorizRoot = "/srv/rozoriz";
  // Scope, build, protocol, compose project and pins repeat what the other policies say, because
  // the provenance is compared with them; a protocol of 1.5 against 1.4 here is refused.
  s.containers = c.containers;
  // Gives each pinned container one reference, for example api becomes "pexo/api:1", so both maps
  // have the same four keys.
  for (const auto& [name, pin] : c.containers) s.imageReferences[name] = "pexo/" + name + ":1";
  s.deploymentFiles = {{".env", std::string(64, '5')}, {"compose.yaml", std::string(64, '6')}};
  c.unmanaged = s;
  // Replaces the three libexec tools, as an unmanaged source is expected to list its update tool
  // instead.
  c.tools = {{"/usr/local/bin/r7305-update", std::string(64, '7')}};
  return p;
}

// Each case starts from a fresh fixture, so no change leaks into the next one. Pairs that differ
// only in the production flag show which rules depend on the mode.
TEST(OriginalSourcePolicies, CrossChecksTable) {
  // One message covers an invalid legacy policy, a stale digest and a differing pin, so the case
  // name printed on failure is what tells them apart.
  const std::string bindings = "original source policy set has inconsistent scope or bindings";
  struct Case {
    std::string name;
    std::function<OriginalSourcePolicies()> make;
    bool production;
    std::string want;
  };
  const Case cases[] = {
      {"managed", Managed, false, ""},
      {"managed in production", Managed, true, ""},
      {"unmanaged", Unmanaged, false, ""},
      {"unmanaged in production", Unmanaged, true, ""},
      {"legacy policy invalid", [] { auto p = Managed(); p.legacy.apiPort = 80; return p; }, false, bindings},
      {"source bound to another legacy policy",
       [] { auto p = Managed(); p.source.legacyPolicySha256 = std::string(64, '0'); return p; }, false, bindings},
      {"capture bound to another source",
       [] { auto p = Managed(); p.capture.sourcePolicySha256 = std::string(64, '0'); return p; }, false, bindings},
      {"capture api pin differs",
       [] { auto p = Managed(); p.capture.containers["api"].image = "sha256:" + std::string(64, 'f'); return p; },
       false, bindings},
      {"capture mysql pin differs",
       [] { auto p = Managed(); p.capture.containers["mysql"].id = std::string(64, '9'); return p; }, false,
       bindings},
      {"relative package", [] { auto p = Managed(); p.capture.package = "rozoriz.pexopkg"; return p; }, false,
       "exact signed original package and protocol required"},
      {"unmanaged with a package",
       [] { auto p = Unmanaged(); p.capture.package = "/srv/x.pexopkg"; return p; }, false,
       "unmanaged source provenance differs from reviewed owner/deployment selection"},
      {"unmanaged of another protocol",
       [] { auto p = Unmanaged(); p.capture.protocolVersion = "1.5"; return p; }, false,
       "unmanaged source provenance differs from reviewed owner/deployment selection"},
      {"one camera",
       [] {
         // The new container has an id of its own, so the distinct-id rule is met and only the
         // missing second camera can be the reason for refusal.
         auto p = Managed();
         p.capture.containers["camera-app"] = {std::string(64, '8'), kImage};
         return p;
       },
       false, "complete original core and optional camera pair required"},
      {"shared container id",
       [] { auto p = Managed(); p.capture.containers["web"].id = std::string(64, 'a'); return p; }, false,
       "exact distinct original container/image inventory required"},
      {"override of another image",
       [] { auto p = Managed(); p.capture.approvedWebOverride = "sha256:" + std::string(64, 'f'); return p; },
       false, "original camera pair or approved Web override differs"},
      {"override of the web image", [] { auto p = Managed(); p.capture.approvedWebOverride = kImage; return p; },
       false, ""},
      {"overlapping host paths",
       [] { auto p = Managed(); p.capture.hostPaths.push_back("/srv/rozoriz/data/db"); return p; }, false,
       "selected original paths must be distinct and nonoverlapping"},
      {"two managed tools", [] { auto p = Managed(); p.capture.tools.erase(p.capture.tools.begin()); return p; },
       false, "complete original tool inventory required"},
      {"managed tool outside libexec in production",
       [] {
         // A fourth tool is allowed as such; its directory is what production refuses, as the same
         // set passes in development.
         auto p = Managed();
         p.capture.tools["/usr/local/bin/pexo-runtime-extra"] = std::string(64, '8');
         return p;
       },
       true, "protected exact original tool/hash required"},
      {"managed tool outside libexec in development",
       [] {
         auto p = Managed();
         p.capture.tools["/usr/local/bin/pexo-runtime-extra"] = std::string(64, '8');
         return p;
       },
       false, ""},
      {"managed tool missing",
       [] {
         // One tool is swapped for another to keep the count at three. With two tools the
         // inventory message would come first and the mandatory name would not be reached.
         auto p = Managed();
         p.capture.tools.erase("/usr/local/libexec/pexo-runtime-recovery.py");
         p.capture.tools["/usr/local/libexec/pexo-runtime-other"] = std::string(64, '8');
         return p;
       },
       false, "mandatory original tool missing"},
      {"unmanaged tool of another name",
       [] {
         // There is still exactly one tool with a well-formed hash, so the refusal rests on its
         // path.
         auto p = Unmanaged();
         p.capture.tools = {{"/usr/local/sbin/r7305-restore", std::string(64, '7')}};
         return p;
       },
       false, "reviewed unmanaged update tool required for original recovery"},
      {"unmanaged tool in /opt",
       [] {
         // The file name is the expected one, which leaves the /opt location as the reason for the
         // refusal in production.
         auto p = Unmanaged();
         p.capture.tools = {{"/opt/r7305-update", std::string(64, '7')}};
         return p;
       },
       true, "protected exact original tool/hash required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.make().validate(Enrollment(c.production), PathRules::kLinux)), c.want) << c.name;
  }
  // Under this host's own rules no "/"-rooted path is absolute.
  EXPECT_EQ(Text(Managed().validate(Enrollment())), "exact selected original path required");
  // A drive path satisfies the host path inventory, so the refusal moves on to the tools, which
  // are still rooted at "/". This shows that host paths are judged before tools.
  OriginalSourcePolicies windows = Managed();
  windows.capture.hostPaths = {"D:\\rozoriz\\data"};
  EXPECT_EQ(Text(windows.validate(Enrollment())), "protected exact original tool/hash required");
}

// Covers order, count, form and overlap. In byte order "-" comes before "/", so "/a", "/a-b",
// "/a/c" is already sorted and "/a-b" stands between a parent and its child; comparing neighbours
// alone would miss that overlap.
TEST(OriginalSourcePolicies, PathInventory) {
  using Paths = std::vector<std::string>;
  const std::pair<Paths, std::string> cases[] = {
      {{"/b", "/a-b", "/a"}, ""},
      {{}, "bounded reviewed original path inventory required"},
      {{"/a", "/a-b", "/a/c"}, "selected original paths must be distinct and nonoverlapping"},
      {{"/a", "/a"}, "selected original paths must be distinct and nonoverlapping"},
      {{"/"}, "exact selected original path required"},
      {{"/a/"}, "exact selected original path required"},
      {{"/a/./b"}, "exact selected original path required"},
      {{"a/b"}, "exact selected original path required"},
      {{"/" + std::string(4096, 'x')}, "exact selected original path required"},
  };
  for (const auto& [paths, want] : cases) {
    auto r = validateOriginalPathInventory(paths, 512, PathRules::kLinux);
    EXPECT_EQ(Text(r.status()), want) << (paths.empty() ? "" : paths[0]);
    // Only the first case succeeds, so one expected list is enough; it proves that the result is
    // sorted although the input was not.
    if (r.ok()) {
      EXPECT_EQ(*r, (Paths{"/a", "/a-b", "/b"}));
    }
  }
  // The 513 paths are also duplicates, yet the bound is reported, so the count is checked before
  // the entries.
  EXPECT_EQ(Text(validateOriginalPathInventory(Paths(513, "/a"), 512, PathRules::kLinux).status()),
            "bounded reviewed original path inventory required");
  EXPECT_EQ(Text(validateOriginalPathInventory({"C:\\a", "C:\\a\\b"}, 512).status()),
            "selected original paths must be distinct and nonoverlapping");
  // A common text prefix is not an overlap: "C:\ab" lies beside "C:\a", not below it.
  EXPECT_EQ(Text(validateOriginalPathInventory({"C:\\a", "C:\\ab"}, 512).status()), "");
  EXPECT_EQ(Text(validateOriginalPathInventory({"C:\\"}, 512).status()), "exact selected original path required");
}

TEST(OriginalSourceEnrollment, DecodeAndChecksum) {
  OriginalSourceEnrollment e;
  e.formatVersion = 1;
  e.projectId = "plant-1";
  e.profileId = "line.a";
  e.reviewSha256 = std::string(64, '9');
  e.policies = Managed();
  // Must follow the assignment of the policies, since it covers their final content.
  e.policiesSha256 = *recordDigest(e.policies);
  // The file text is indented while the digest was taken over compact JSON. That this decodes
  // shows that the checksum is recomputed from the parsed policies and does not depend on the
  // file's layout.
  const std::string good = *json::EncodeIndented(e);
  EXPECT_TRUE(decodeOriginalSourceEnrollment(good, Enrollment(), PathRules::kLinux).ok());
  // This host's rules refuse the Linux paths: never a record here.
  EXPECT_EQ(Text(decodeOriginalSourceEnrollment(good, Enrollment()).status()), kEnrollmentDamaged);

  // The policies are valid here, but the digest is taken over their indented text, so only the
  // checksum can differ.
  OriginalSourceEnrollment indented = e;
  std::string text = *json::EncodeIndented(e.policies);
  indented.policiesSha256 = format::manifestDigest(text);
  EXPECT_EQ(Text(decodeOriginalSourceEnrollment(*json::EncodeIndented(indented), Enrollment(), PathRules::kLinux)
                     .status()),
            kEnrollmentChecksum);
  // The stored digest is stale too, yet "damaged" is reported: policy validation comes before the
  // checksum comparison.
  OriginalSourceEnrollment port = e;
  port.policies.legacy.apiPort = 1023;
  EXPECT_EQ(Text(decodeOriginalSourceEnrollment(*json::EncodeIndented(port), Enrollment(), PathRules::kLinux)
                     .status()),
            kEnrollmentDamaged);
  std::string extra = good;
  // Position 1 is just after the opening brace, so the text stays valid JSON and is refused only
  // for its unknown member.
  extra.insert(1, "\"extra\":1,");
  EXPECT_EQ(Text(decodeOriginalSourceEnrollment(extra, Enrollment(), PathRules::kLinux).status()), kEnrollmentDamaged);
  EXPECT_EQ(Text(decodeOriginalSourceEnrollment("", Enrollment(), PathRules::kLinux).status()), kEnrollmentDamaged);
}

TEST(OriginalSourceEnrollment, ReadersOnWindows) {
  win::testing::TempHost host;
  config::Config config = state::testing::PreparedConfig();
  const std::string configDir = winpath::Join(config.stateRoot, "config");
  const std::string enrollment = winpath::Join(configDir, "original-source.json");

  // A missing enrollment is a success with an empty optional, not an error; callers must test
  // both.
  auto none = loadOriginalSourceEnrollment(config);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(requireNoSplitOriginalPolicies(config).ok());
  // Without an enrollment the fixed Linux path is read itself, and no
  // Windows path it could be.
  EXPECT_EQ(Text(readOriginalSourcePolicy(kLegacyPolicyPath, 65536, config).status()), kMigrationFileAbsolute);
  EXPECT_EQ(Text(loadLegacyControllerForStatus(config).status()), kMigrationFileAbsolute);
  EXPECT_FALSE(privateMigrationFile(winpath::Join(configDir, "..\\config\\legacy.json"), 10).ok());

  // A separate policy file cannot be shadowed.
  ASSERT_TRUE(config::mkdirAllExact(configDir, 0700).ok());
  state::testing::WriteFile(winpath::Join(configDir, "legacy.json"), "");
  EXPECT_EQ(Text(requireNoSplitOriginalPolicies(config)), kSplitPolicies);
  EXPECT_FALSE(privateMigrationFile(winpath::Join(configDir, "legacy.json"), 10).ok());
  // Removed so that the checks below meet the enrollment alone.
  ASSERT_TRUE(win::DeleteFile(winpath::Join(configDir, "legacy.json")).ok());

  // Any present enrollment, or a directory in its place, is refused.
  state::testing::WriteFile(enrollment, "{}");
  EXPECT_EQ(Text(loadOriginalSourceEnrollment(config).status()), kEnrollmentProtected);
  // A refused enrollment stops the controller too. It does not fall back to the separate policy
  // file, whose message would be the one seen earlier.
  EXPECT_EQ(Text(loadLegacyControllerForStatus(config).status()), kEnrollmentProtected);
  ASSERT_TRUE(win::DeleteFile(enrollment).ok());
  // The file had to be deleted first, as a directory cannot take the name of an existing file.
  ASSERT_TRUE(win::CreateDirectory(enrollment, nullptr).ok());
  EXPECT_EQ(Text(loadOriginalSourceEnrollment(config).status()), kEnrollmentProtected);
}

}  // namespace
}  // namespace pexo::manager::original
