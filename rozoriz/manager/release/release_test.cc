/*
 * Builds signed packages in memory, extracts them into a release root on a temporary host, and
 * checks which releases extraction and re-validation accept and with what text the others are
 * refused. The fixture runs a fixed path: a Shape alters the manifest, report or tar entries,
 * package() signs and verifies the result into the cache, extract() installs it, and validate()
 * reads it back from disk. Tests then tamper between two of these steps, so the step that should
 * notice is the one that reports. config_ is shared state: trusted keys, release root and enrolled
 * identity are read from it at call time, and some tests change it midway.
 */
#include "rozoriz/manager/release/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/gzip.h"
#include "core/archive/tar.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::release {
namespace {

// Both directories sit under C:\Pexo, which also gives the swapping tests a place outside the
// release root to park a moved bin directory.
constexpr char kRoot[] = "C:\\Pexo\\releases";
constexpr char kCache[] = "C:\\Pexo\\cache";

// The key is generated on first use and kept for the whole process, so packages signed at
// different times verify against the one public key that SetUp enrolls.
const pkgbuild::SigningKey& companyKey() {
  static const pkgbuild::SigningKey k = *pkgbuild::SigningKey::Generate();
  return k;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The smallest payload a Windows web-only release accepts.
Files minimalFiles() {
  // The sizes matter to later tests: 5000 bytes of 'r' can be rewritten with one byte changed and
  // the length kept, and "webview" can be swapped for another seven-byte string.
  return {{"bin/pexo-rozoriz.exe", std::string(5000, 'r')},
          {"bin/pexo-webview.exe", "webview"},
          {"web/index.html", "<html></html>"}};
}

// One tar entry of a hand-made payload.
struct Entry {
  // The name goes into the tar header as given, with no cleaning, so a test can write names such
  // as "lib/../lib/a" that an ordinary packer would not produce.
  std::string name;
  std::string data;
  char type = archive::kTypeRegular;
  std::string link;
};

// Writes the entries in the order given and keeps repeats, which the duplicate cases depend on. A
// failed write marks the test as failed but still returns the bytes produced so far.
std::string tarOf(const std::vector<Entry>& entries) {
  archive::StringWriter out;
  archive::TarWriter tw(out);
  for (const Entry& e : entries) {
    archive::TarHeader h;
    h.name = e.name;
    h.typeflag = e.type;
    h.linkName = e.link;
    // Links and directories declare size 0, because a tar header must announce exactly the number
    // of data bytes that follow it.
    h.size = e.type == archive::kTypeRegular ? static_cast<int64_t>(e.data.size()) : 0;
    EXPECT_TRUE(tw.WriteHeader(h).ok());
    if (h.size > 0) {
      EXPECT_TRUE(tw.Write(e.data).ok());
    }
  }
  // Close has to come before the bytes are taken, since it finishes the archive.
  EXPECT_TRUE(tw.Close().ok());
  return out.out;
}

// How a test shapes a package: the manifest, the report and the entries.
struct Shape {
  // A null function leaves the generated manifest or report as it is. Cases initialise Shape by
  // position, as in Shape{nullptr, nullptr, files}, so the order of the members must not change.
  std::function<void(format::Manifest&)> manifest;
  std::function<void(format::BuildReport&)> report;
  // Entries after the build report; the report is written from `files`.
  Files files = minimalFiles();
  // These entries reach the tar but not the report, so an entry added here is also one the report
  // does not know.
  std::vector<Entry> extra;
};

// Holds one enrollment and the helpers that carry a package from a Shape to an installed release.
// GoogleTest builds a new fixture object for each test, so changes to config_ or to the
// directories do not carry over through it.
class ReleaseTest : public ::testing::Test {

 public:
  void SetUp() override {
    // The parent comes first because CreateDirectory makes a single level. The assertion also
    // requires that none of the three exists yet.
    for (const char* d : {"C:\\Pexo", kRoot, kCache}) ASSERT_TRUE(win::CreateDirectory(d, nullptr).ok()) << d;
    config_.formatVersion = 1;
    config_.mode = "development";
    config_.projectId = "demo-project";
    config_.profileId = "panel-1";
    config_.releaseRoot = kRoot;
    // validate() passes config_ to compat::Compatible, so the platform and protocol lists here
    // have to suit what the sample manifest asks for.
    config_.platform = "windows-amd64";
    config_.backendProtocols = {"3.11"};
    config_.nativeProtocols = {33};
    config_.trustedKeys = {{"company-key-1", companyKey().PublicPem()}};
  }

  // A verified package in the cache.
  VerifiedPackage package(const Shape& s = {}, std::string projectId = "demo-project") {
    // The order of the steps is fixed by what feeds what: the report is generated from the shaped
    // manifest, and the manifest then receives the digest of the finished report.
    format::Manifest m = pkgbuild::SampleManifest(4, projectId);
    if (s.manifest) s.manifest(m);
    format::BuildReport report = pkgbuild::ManagedReport(m, s.files);
    if (s.report) s.report(report);
    std::string reportBytes = *json::EncodeFile(report);
    // The digest is taken after the report was altered and over the exact bytes that go into the
    // tar. A falsified report therefore still matches its signed digest, and the refusal comes
    // from comparing its contents with the payload.
    m.payloadReportSha256 = format::manifestDigest(reportBytes);
    std::vector<Entry> entries = {{"build-report.json", reportBytes}};
    for (const auto& [p, d] : s.files) entries.push_back({p, d});
    for (const Entry& e : s.extra) entries.push_back(e);
    pkgbuild::PackageSpec spec;
    spec.manifest = m;
    spec.artifacts = {{std::string(kManagedPayloadName), tarOf(entries), ""}};
    archive::StringWriter out;
    EXPECT_TRUE(pkgbuild::WritePackage(out, companyKey(), spec).ok());
    archive::MemoryReader r(out.out);
    // Verification is given the same project id the manifest was built with, so a package for
    // another project passes here too and its identity is judged later, by validation.
    Result<VerifiedPackage> v = VerifyPackage(Context::Background(), r, kCache, config_.trustedKeys, projectId, "panel-1");
    EXPECT_TRUE(v.ok()) << v.status().text();
    return *v;
  }

  // Takes the expected identity from the package's own manifest, so an identity mismatch is not
  // what makes an extraction fail in these tests.
  Result<format::Release> extract(const VerifiedPackage& p, const Context& ctx = Context::Background()) {
    return ExtractManagedRelease(ctx, p, kRoot, config_.trustedKeys, p.manifest.projectId, p.manifest.profileId);
  }

  // Leaves the path rule out but keeps the real compatibility test, so a refusal points to the
  // release's content, name or identity. The lambda reads config_ when it is called and sees
  // changes made after extraction.
  Result<format::Release> validate(std::string_view name) {
    return validateReleaseWithPolicy(
        Context::Background(), name, allowAll,
        [this](const format::Manifest& m) { return compat::Compatible(config_, m); }, config_);
  }

  static Status allowAll(std::string_view, bool) { return Status(); }

  // Validates `name` under the release path rule. Once bin has been proved
  // for its first artifact, bin is moved aside to C:\Pexo\bin and
  // `replace` puts something else at its name.
  Result<format::Release> validateSwappingBin(const std::string& name,
                                              const std::function<void(const std::string& bin)>& replace) {
    // The trigger below compares complete path strings, so this has to be joined the same way as
    // the path that validation hands to its path check.
    const std::string bin = winpath::Join({kRoot, name, "bin"});
    auto swapping = [&](std::string_view path, bool production) {
      if (path == winpath::Join(bin, "pexo-webview.exe")) {
        // The swap happens inside the path check, between the proof of the first artifact and that
        // of the second. It is meant to run once: a second call with this path would find
        // C:\Pexo\bin already there and the move would fail.
        EXPECT_TRUE(win::MoveFileEx(bin, "C:\\Pexo\\bin", 0).ok());
        replace(bin);
      }
      // The real rule runs after the swap, so for the second artifact it judges what now stands at
      // the name.
      return releaseTrustedPath(path, production);
    };
    return validateReleaseWithPolicy(
        Context::Background(), name, swapping,
        [this](const format::Manifest& m) { return compat::Compatible(config_, m); }, config_);
  }

  // Lists whatever is directly under the release root, so a leftover working directory from an
  // extraction would show up beside the release, or in place of an empty list.
  std::vector<std::string> rootNames() {
    std::vector<std::string> names;
    Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(kRoot);
    EXPECT_TRUE(entries.ok());
    if (entries.ok()) {
      for (const win::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  std::string read(const std::string& path) {
    Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
    EXPECT_TRUE(f.ok()) << path;
    // Reads at most 1 MiB. A file that cannot be opened records a failure and gives an empty
    // string, so the caller's comparison still runs.
    return f.ok() ? *win::ReadAll(*f, 1 << 20) : "";
  }

  // The disposition decides the effect: kOpenExisting appends, kCreateAlways replaces the content,
  // and kCreateNew requires that the file is not there yet. A failed assertion here ends this
  // helper, not the calling test.
  void write(const std::string& path, std::string_view bytes, uint32_t disposition) {
    Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, disposition, 0);
    ASSERT_TRUE(f.ok()) << path << ": " << f.status().text();
    if (disposition == win::kOpenExisting) {
      // Without this seek the write would start at offset 0 and overwrite. With it, adding "x" to
      // the 5000-byte backend gives 5001 bytes.
      ASSERT_TRUE(win::SetFilePointerEx(*f, 0, win::kFileEnd).ok());
    }
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }

  // Declared first, so it is constructed before config_ and destroyed after it.
  win::testing::TempHost host_;
  config::Config config_;
};

// Follows one package from extraction to validation, then checks that a release is written once
// and not replaced.
TEST_F(ReleaseTest, ExtractsOnceAndValidates) {
  VerifiedPackage p = package();
  Result<format::Release> r = extract(p);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->name, "build-1-" + format::manifestDigest(p.rawManifest).substr(0, 16));
  EXPECT_EQ(r->manifestSha256, format::manifestDigest(p.rawManifest));
  // Comparing with a one-element list also proves that extraction left no other name in the root.
  EXPECT_EQ(rootNames(), std::vector<std::string>{r->name});
  const std::string dir = winpath::Join(kRoot, r->name);
  // The manifest and signature must be installed byte for byte, because the release name and the
  // signature both depend on the exact manifest bytes.
  EXPECT_EQ(read(winpath::Join(dir, "manifest.json")), p.rawManifest);
  EXPECT_EQ(read(winpath::Join(dir, "manifest.sig")), p.signature);
  EXPECT_EQ(read(winpath::Join(dir, "bin\\pexo-rozoriz.exe")), std::string(5000, 'r'));

  Result<format::Release> v = validate(r->name);
  ASSERT_TRUE(v.ok()) << v.status().text();
  EXPECT_EQ(v->name, r->name);
  EXPECT_EQ(v->manifestSha256, r->manifestSha256);

  // The same package again: refused, the first release left as it was.
  Result<format::Release> again = extract(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().text(), "immutable release destination already exists or is inaccessible");
  EXPECT_EQ(rootNames(), std::vector<std::string>{r->name});
  EXPECT_TRUE(validate(r->name).ok());
}

// The packages here pass VerifyPackage, so their signature and digests are in order and the
// refusal has to come from extraction. The root must be empty after each refusal, even when the
// fault is found late in the payload.
TEST_F(ReleaseTest, RefusedPayloadsLeaveNothingBehind) {
  const std::string unsafe = "unsafe, unexpected or excessive managed payload entry";
  const std::string dup = "duplicate managed payload entry";
  // Keeps the minimal files, so the added entries are the one departure from an acceptable
  // payload.
  auto withExtra = [](std::vector<Entry> e) { Shape s; s.extra = std::move(e); return s; };
  format::Catalog catalog{1, {{"l1", "Line", ""}}, {{"m1", "l1", "Machine", "", 1, 1, true}}};
  struct Case {
    std::string name;
    Shape shape;
    std::string want;
  };
  // The extra entries are missing from the report as well, yet the expected text is the name or
  // duplicate error, so those checks must speak before the inventory comparison. Duplicates are
  // judged without regard to case and include directories: "lib/Foo/a" then "lib/foo/b" is refused
  // although the two files differ.
  std::vector<Case> cases = {
      {"dot-dot", withExtra({{"lib/../lib/a", "x"}}), unsafe},
      {"empty segment", withExtra({{"lib//a", "x"}}), unsafe},
      {"backslash", withExtra({{"lib\\a", "x"}}), unsafe},
      {"other top", withExtra({{"src/a", "x"}}), unsafe},
      {"top level", withExtra({{"readme.txt", "x"}}), unsafe},
      {"source map", withExtra({{"web/app.js.map", "x"}}), unsafe},
      {"project.json", withExtra({{"web/project.json", "x"}}), unsafe},
      {"directory entry", withExtra({{"lib/", "", archive::kTypeDirectory}}), unsafe},
      {"symlink", withExtra({{"lib/a", "", archive::kTypeSymlink, "/etc/passwd"}}), unsafe},
      {"device name", withExtra({{"bin/NUL", "x"}}), unsafe},
      {"device name with extension", withExtra({{"lib/aux.txt", "x"}}), unsafe},
      {"COM port directory", withExtra({{"lib/COM1/a", "x"}}), unsafe},
      {"trailing dot", withExtra({{"lib/a.", "x"}}), unsafe},
      {"exact repeat", withExtra({{"web/index.html", "y"}}), dup},
      {"case repeat", withExtra({{"web/INDEX.html", "y"}}), dup},
      {"directory case", withExtra({{"lib/Foo/a", "x"}, {"lib/foo/b", "y"}}), dup},
      {"file and directory", withExtra({{"lib/x", "x"}, {"lib/X/y", "y"}}), dup},
      {"linux backend",
       Shape{nullptr, nullptr, {{"bin/pexo-rozoriz", "r"}, {"bin/pexo-webview.exe", "w"}, {"web/index.html", "i"}}},
       "managed backend/native renderer missing"},
      {"no web host", Shape{nullptr, nullptr, {{"bin/pexo-rozoriz.exe", "r"}, {"web/index.html", "i"}}},
       "selected internal Web host missing"},
      {"second engine",
       Shape{nullptr, nullptr,
             [] {
               // Adds a file to a complete payload, so the refusal is due to the presence of the
               // extra engine and not to something missing.
               Files f = minimalFiles();
               f.push_back({"bin/pexo-auth.exe", "a"});
               return f;
             }()},
       "second PLC/authentication engine forbidden in managed release"},
      {"report omits a file", Shape{nullptr, [](format::BuildReport& r) { r.artifacts.pop_back(); }},
       "managed report artifact inventory mismatch"},
      {"report size wrong", Shape{nullptr, [](format::BuildReport& r) { r.artifacts[0].bytes += 1; }},
       "managed report artifact checksum/size mismatch"},
      {"report arch", Shape{nullptr, [](format::BuildReport& r) { r.host.arch = "arm64"; }},
       "managed report identity/platform/contracts mismatch"},
      {"unrequired initialization", Shape{nullptr, [&](format::BuildReport& r) { r.initialization = catalog; }},
       "rozoriz_manager_upgrade_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<format::Release> r = extract(package(c.shape));
    ASSERT_FALSE(r.ok());
    const OperationErrorNode* op = FindOperationError(r.status());
    // Some refusals carry an operation error with a stable code and others are plain text. The
    // code is compared when there is one, so the wording around it may change.
    EXPECT_EQ(op ? op->code() : r.status().text(), c.want) << r.status().text();
    EXPECT_TRUE(rootNames().empty());
  }
}

// Counterpart of the "unrequired initialization" case: the same catalog is accepted once the
// manifest lists the feature that a Manager needs to handle it.
TEST_F(ReleaseTest, InitializationRequiresTheFeatureWord) {
  format::Catalog catalog{1, {{"l1", "Line", ""}}, {{"m1", "l1", "Machine", "", 1, 1, true}}};
  Shape s;
  s.manifest = [](format::Manifest& m) { m.rozoriz->requiredManagerFeatures.push_back("rozoriz-initialization-v1"); };
  s.report = [&](format::BuildReport& r) { r.initialization = catalog; };
  Result<format::Release> r = extract(package(s));
  ASSERT_TRUE(r.ok()) << r.status().text();
}

TEST_F(ReleaseTest, PayloadChangedAfterVerificationOrCancelled) {
  VerifiedPackage p = package();
  // Appends a byte to the cached payload after package() has verified it, so only a check made
  // again during extraction can notice.
  write(winpath::Join(p.directory, kManagedPayloadName), "x", win::kOpenExisting);
  Result<format::Release> r = extract(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "managed payload changed after verification");

  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before extraction starts. The package itself is verified under a background context,
  // so the cancellation reaches extract() alone.
  ctx.Cancel();
  r = extract(package(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status(), Canceled())) << r.status().text();
  // Covers both attempts, the changed payload and the cancelled one.
  EXPECT_TRUE(rootNames().empty());
}

// Changes one thing in a freshly installed release per case and expects the matching refusal. The
// empty directory is the case that stays valid: directories without files are tolerated, while a
// file or link outside the report is not.
TEST_F(ReleaseTest, ValidationCatchesEveryChange) {
  struct Case {
    std::string name;
    std::function<void(ReleaseTest&, const std::string& dir)> change;
    std::string want;  // empty: still valid
    // Empty keeps the directory name.
    std::string renameTo;
  };
  const std::string backend = "bin\\pexo-rozoriz.exe";
  std::vector<Case> cases = {
      {"appended byte", [&](ReleaseTest& t, const std::string& d) { t.write(winpath::Join(d, backend), "x", win::kOpenExisting); },
       "installed artifact type/size mismatch"},
      {"flipped byte", [&](ReleaseTest& t, const std::string& d) {
         // The length stays 5000, so the size test passes and the checksum has to find the
         // difference.
         std::string b(5000, 'r');
         b[100] = 's';
         t.write(winpath::Join(d, backend), b, win::kCreateAlways);
       },
       "installed artifact checksum mismatch"},
      {"missing file", [&](ReleaseTest&, const std::string& d) { ASSERT_TRUE(win::DeleteFile(winpath::Join(d, backend)).ok()); },
       "installed artifact type/size mismatch"},
      {"extra file", [](ReleaseTest& t, const std::string& d) { t.write(winpath::Join(d, "web\\extra.js"), "x", win::kCreateNew); },
       "unexpected installed release file"},
      {"empty directory", [](ReleaseTest&, const std::string& d) { ASSERT_TRUE(win::CreateDirectory(winpath::Join(d, "lib"), nullptr).ok()); },
       ""},
      {"payload file made a link", [&](ReleaseTest&, const std::string& d) {
         // A link at an artifact's own path is reported as a wrong type, whereas the next two
         // cases put links at names the report does not list and get the symlink error.
         ASSERT_TRUE(win::DeleteFile(winpath::Join(d, backend)).ok());
         ASSERT_TRUE(win::CreateSymbolicLink(winpath::Join(d, backend), winpath::Join(d, "web\\index.html"), 0).ok());
       },
       "installed artifact type/size mismatch"},
      {"link elsewhere", [](ReleaseTest&, const std::string& d) {
         ASSERT_TRUE(win::CreateSymbolicLink(winpath::Join(d, "web\\link"), winpath::Join(d, "web\\index.html"), 0).ok());
       },
       "symlink in installed release"},
      {"junction elsewhere", [](ReleaseTest&, const std::string& d) {
         ASSERT_TRUE(win::CreateJunction(winpath::Join(d, "web\\j"), winpath::Join(d, "bin")).ok());
       },
       "symlink in installed release"},
      {"extra file in a new directory", [](ReleaseTest& t, const std::string& d) {
         ASSERT_TRUE(win::CreateDirectory(winpath::Join(d, "web\\more"), nullptr).ok());
         t.write(winpath::Join(d, "web\\more\\extra.js"), "x", win::kCreateNew);
       },
       "unexpected installed release file"},
      {"renamed directory", nullptr, "immutable release name/content mismatch", "build-1-0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<format::Release> r = extract(package());
    ASSERT_TRUE(r.ok()) << r.status().text();
    std::string name = r->name;
    const std::string dir = winpath::Join(kRoot, name);
    if (c.change) c.change(*this, dir);
    if (!c.renameTo.empty()) {
      // The content is untouched. The new name keeps the build id but has zeros where the manifest
      // digest prefix belongs, so the name alone is wrong.
      ASSERT_TRUE(win::MoveFileEx(dir, winpath::Join(kRoot, c.renameTo), 0).ok());
      name = c.renameTo;
    }
    Result<format::Release> v = validate(name);
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok()) << v.status().text();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().text(), c.want);
    }
    // Needed between cases: the release name follows from the manifest bytes, so an equal package
    // would get the same name and extraction would refuse the existing destination.
    ASSERT_TRUE(RemovePackageDirectory(winpath::Join(kRoot, name)).ok());
  }
  // Joined to the release root, these would lead to the root itself, its parent or a nested path
  // instead of a direct child.
  for (std::string_view bad : {".", "..", "a/b", ""}) {
    Result<format::Release> v = validate(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().text(), "invalid immutable release name") << bad;
  }
  // Purpose 2 is neither kValidateOrdinary nor kValidateCollection. No release "x" exists and the
  // compatibility function is null, so this error also shows that the purpose is tested before
  // either is used.
  Result<format::Release> v =
      validateReleaseExpectedForPurpose(Context::Background(), "x", allowAll, nullptr, std::nullopt, 2, config_);
  EXPECT_EQ(v.status().text(), "invalid release validation purpose");
}

TEST_F(ReleaseTest, OrdinaryValidationUsesTheTrustedPathRule) {
  Result<format::Release> r = extract(package());
  ASSERT_TRUE(r.ok()) << r.status().text();
  Result<format::Release> v = ValidateRelease(Context::Background(), r->name, config_);
  EXPECT_TRUE(v.ok()) << v.status().text();
  // A junction in the way of the release root is refused.
  ASSERT_TRUE(win::CreateJunction("C:\\Linked", "C:\\Pexo").ok());
  config_.releaseRoot = "C:\\Linked\\releases";
  // The release and its bytes are the ones just accepted. Only the route to them differs, because
  // C:\Linked is a junction to C:\Pexo.
  v = ValidateRelease(Context::Background(), r->name, config_);
  EXPECT_FALSE(v.ok());
}

TEST_F(ReleaseTest, ValidationCatchesADirectorySwappedMidway) {
  Result<format::Release> r = extract(package());
  ASSERT_TRUE(r.ok()) << r.status().text();
  // A junction to the moved bin takes its place.
  Result<format::Release> v = validateSwappingBin(
      r->name, [](const std::string& bin) { EXPECT_TRUE(win::CreateJunction(bin, "C:\\Pexo\\bin").ok()); });
  // The junction leads to the original files, so sizes and checksums would still match. The path
  // rule, run again for the second artifact, is what detects the swap.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().text(), access::kTrustedPathLink);
}

TEST_F(ReleaseTest, ValidationReadsTheDirectoryFoundAtTheName) {
  Result<format::Release> r = extract(package());
  ASSERT_TRUE(r.ok()) << r.status().text();
  // A plain directory with the same names, one of them of other bytes of the
  // same size, takes bin's place: the artifacts after the swap are read from it.
  Result<format::Release> v = validateSwappingBin(r->name, [this](const std::string& bin) {
    EXPECT_TRUE(win::CreateDirectory(bin, nullptr).ok());
    write(winpath::Join(bin, "pexo-rozoriz.exe"), std::string(5000, 'r'), win::kCreateNew);
    // "webviex" has seven bytes like "webview", so the size test passes. Reading through a handle
    // kept on the moved directory would find the good bytes and wrongly succeed, so the checksum
    // error proves that the new directory was read.
    write(winpath::Join(bin, "pexo-webview.exe"), "webviex", win::kCreateNew);
  });
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().text(), "installed artifact checksum mismatch");
}

// Large releases are checked on several threads; the outcome is still that
// of the first failing artifact in report order.
TEST_F(ReleaseTest, ManyArtifactsFailAsInReportOrder) {
  Shape shape;
  // File i goes to directory i / 50 and holds 64 copies of the letter 'a' + i % 26. File 390, for
  // example, is lib/d7/f390.bin, filled with 'a'. With the three minimal files this makes 403
  // artifacts, below kMaxInstalledArtifacts.
  for (int i = 0; i < 400; ++i) {
    shape.files.push_back({"lib/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".bin", std::string(64, 'a' + i % 26)});
  }
  Result<format::Release> r = extract(package(shape));
  ASSERT_TRUE(r.ok()) << r.status().text();
  const std::string dir = winpath::Join(kRoot, r->name);
  auto fileOf = [&](int i) {
    return winpath::Join(dir, "lib\\d" + std::to_string(i / 50) + "\\f" + std::to_string(i) + ".bin");
  };
  const std::string checksum = "installed artifact checksum mismatch", size = "installed artifact type/size mismatch";
  // Where two files are bad, the lower-numbered one must decide: a size fault in 20 wins over a
  // checksum fault in 300, a refused path at 10 wins over changed bytes in 300, and changed bytes
  // in 10 win over a refused path at 300.
  struct Case {
    std::vector<std::pair<int, std::string>> changed;  // file, new bytes
    int refused;                                       // path refused, -1 none
    std::string want;
  } cases[] = {
      {{}, -1, ""},
      {{{390, std::string(64, '!')}}, -1, checksum},
      {{{20, std::string(65, 'x')}, {300, std::string(64, '!')}}, -1, size},
      {{{300, std::string(64, '!')}}, 10, "untrusted"},
      {{{10, std::string(64, '!')}}, 300, checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + std::to_string(c.refused));
    for (const auto& [i, bytes] : c.changed) write(fileOf(i), bytes, win::kCreateAlways);
    const std::string refused = c.refused < 0 ? "" : fileOf(c.refused);
    Result<format::Release> v = validateReleaseWithPolicy(
        Context::Background(), r->name,
        [&](std::string_view path, bool) { return path == refused ? Error("untrusted") : Status(); },
        [](const format::Manifest&) { return Status(); }, config_);
    // A successful status has empty text, so the unchanged first case fits the same comparison.
    EXPECT_EQ(v.status().text(), c.want);
    // Restores the original letters, so the next case starts from a valid release. kCreateAlways
    // also cuts the 65-byte file back to 64.
    for (const auto& [i, bytes] : c.changed) write(fileOf(i), std::string(64, 'a' + i % 26), win::kCreateAlways);
  }

  // Every thread reads under the caller's impersonation: files spread over
  // the release that only Local Service may read are read as Local Service,
  // whichever thread reaches them, and refused to this process's own token.
  const win::SecurityDescriptor serviceOnly = win::SddlToSecurityDescriptor("O:SYD:P(A;;FA;;;LS)").value();
  {
    // The descriptor names Local System as owner and grants access to Local Service alone, with
    // inheritance blocked so that no parent entry adds more. The enclosing block ends this
    // impersonation before the next validation, which must run under the process's own token.
    win::ScopedImpersonation as(win::LocalSystemToken());
    // Takes 43 files, from 105 to 399 in steps of 7, across directories d2 to d7, so the
    // restricted files are not confined to one stretch of the work.
    for (int i = 105; i < 400; i += 7) {
      ASSERT_TRUE(win::SetNamedSecurityInfo(fileOf(i), win::secinfo::kOwner | win::secinfo::kDacl |
                                                           win::secinfo::kProtectedDacl, serviceOnly)
                      .ok());
    }
  }
  Result<format::Release> refused = validate(r->name);
  ASSERT_FALSE(refused.ok());
  // File 105 is the first restricted one in report order, so it must be the one named, whichever
  // thread meets a restricted file first.
  EXPECT_NE(refused.status().text().find("f105.bin"), std::string::npos) << refused.status().text();
  // Stays in force until the test returns, so the validation below runs entirely under Local
  // Service.
  win::ScopedImpersonation as(win::LocalServiceToken());
  Result<format::Release> v = validate(r->name);
  EXPECT_TRUE(v.ok()) << v.status().text();
}

// The enrollment is for demo-project, while the release is correctly signed for other-project. It
// is refused by default and accepted in two ways, an explicit expected identity or a recorded
// admission.
TEST_F(ReleaseTest, OtherProjectNeedsAdmissionUnlessExpected) {
  Result<format::Release> r = extract(package({}, "other-project"));
  ASSERT_TRUE(r.ok()) << r.status().text();
  Result<format::Release> v = validate(r->name);
  ASSERT_FALSE(v.ok());
  const OperationErrorNode* op = FindOperationError(v.status());
  ASSERT_NE(op, nullptr) << v.status().text();
  EXPECT_EQ(op->code(), "rozoriz_project_replacement_required");

  // Staging names the identity it expects; no admission is consulted.
  v = validateReleaseExpectedForPurpose(
      Context::Background(), r->name, allowAll, [](const format::Manifest&) { return Status(); },
      ExpectedIdentity{"other-project", "panel-1"}, kValidateOrdinary, config_);
  EXPECT_TRUE(v.ok()) << v.status().text();

  // Admission comes after the expected-identity check on purpose: made earlier, it could be what
  // lets that check succeed. The last validation names no expected identity and so relies on the
  // admission.
  ASSERT_TRUE(admitProjectIdentity("other-project", "panel-1", allowAll, config_).ok());
  v = validateReleaseWithPolicy(
      Context::Background(), r->name, allowAll, [](const format::Manifest&) { return Status(); }, config_);
  EXPECT_TRUE(v.ok()) << v.status().text();
}

TEST_F(ReleaseTest, PolicyAndKeysAreConsulted) {
  Result<format::Release> r = extract(package());
  ASSERT_TRUE(r.ok()) << r.status().text();
  // The path test's refusal comes back unchanged.
  Result<format::Release> v = validateReleaseWithPolicy(
      Context::Background(), r->name, [](std::string_view, bool) { return Error("untrusted"); },
      [](const format::Manifest&) { return Status(); }, config_);
  EXPECT_EQ(v.status().text(), "untrusted");
  // A key no longer trusted fails every release it signed.
  config_.trustedKeys = {{"company-key-2", companyKey().PublicPem()}};
  // The enrolled key material is unchanged and only its id differs, so the refusal shows that the
  // signing key is looked up by id.
  v = validate(r->name);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().text(), "unknown signing key; explicit company key enrollment required");
  // Collection is for compiled releases only.
  v = validateReleaseCollection(Context::Background(), config_, *r);
  // config_ still lacks the id that signed this release, yet the error is about the candidate, so
  // that condition is reported ahead of the signature.
  EXPECT_EQ(v.status().text(), "compiled collection candidate required");
}

TEST(PayloadName, Rule) {
  for (std::string_view ok : {"build-report.json", "bin/pexo-rozoriz.exe", "lib/a/b.so", "licenses/LICENSE", "web/index.html"}) {
    EXPECT_TRUE(validPayloadName(ok)) << ok;
  }
  // The device names "con" and "Lpt1.dll" are refused whatever their case or extension. "bin"
  // alone fails because it names a top directory with no file under it.
  for (const char* bad : {"bin", "/bin/a", "bin/./a", "bin/a/", "etc/a", "bin/.hidden", "lib/x.ts", "lib/toolchain.lock",
                               "web/rozoriz-inventory.json", "lib/con", "lib/Lpt1.dll", "bin/a b", ""}) {
    EXPECT_FALSE(validPayloadName(bad)) << bad;
  }
  // The name has 4 + 237 = 241 characters, all of them allowed ones, so its length is the reason
  // for the refusal.
  EXPECT_FALSE(validPayloadName("lib/" + std::string(237, 'a')));
}

}  // namespace
}  // namespace pexo::manager::release
