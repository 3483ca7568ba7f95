/*
 * Runs VerifyPackage over packages that are built in memory, or with command line tools in one
 * test, on a temporary emulated host. The usual path is build(), which signs with one shared key,
 * then verify(), which unpacks into kCache with the matching public key. Refused packages must
 * leave the cache directory empty, which leftovers() shows. After a success the test itself has to
 * remove the returned directory, or that same check fails.
 */
#include "rozoriz/manager/release/package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::release {
namespace {

using pkgbuild::Variant;

constexpr char kCache[] = "C:\\ProgramData\\Pexo\\state\\cache";

// Kept for the whole run, because build() signs with this key and keys() hands out its public
// half. A new key on each call would make every signature fail.
const pkgbuild::SigningKey& companyKey() {
  static const pkgbuild::SigningKey k = *pkgbuild::SigningKey::Generate();
  return k;
}

format::SigningKeys keys() { return {{"company-key-1", companyKey().PublicPem()}}; }

// Gives the same bytes for the same arguments, in a pattern that repeats after 251 bytes. With
// seed 'a' (97) the first three are 97, 128 and 159, and larger sums wrap in the cast to char.
std::string payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31) % 251);
  return s;
}

// `bytes` is the whole package as a reader would receive it. `raw` is the manifest text that
// WritePackage returned, kept so that tests can compare it byte for byte with what verification
// hands back.
struct Built {
  std::string bytes;
  std::string raw;
};

// An empty `arts` selects a default set that suits the format, and a list that is passed in
// replaces it entirely. Any format other than 2, 3 or 4 gets the single compiled JSON artifact.
Built build(int format, bool gzip = false, Variant v = Variant::kNone, std::vector<pkgbuild::ArtifactSource> arts = {}) {
  pkgbuild::PackageSpec spec;
  spec.manifest = pkgbuild::SampleManifest(format);
  spec.gzip = gzip;
  spec.variant = v;
  if (arts.empty()) {
    switch (format) {
      case 2:
        arts = {{"api.tar", payload(3000, 'a')}, {"gateway.tar", payload(10, 'g')}, {"web.tar", payload(70000, 'w')}};
        break;
      case 3:
        arts = {{"native-dist.tar.gz", payload(5000, 'n')}};
        break;
      case 4: {
        Result<pkgbuild::ArtifactSource> p = pkgbuild::ManagedPayloadFromFiles(
            spec.manifest, {{"bin/pexo-rozoriz.exe", payload(9000, 'r')}, {"web/index.html", "<html></html>"}});
        arts = {*p};
        break;
      }
      default:
        arts = {{"compiled-presentation.json", "{\"graph\":[]}"}};
    }
  }
  spec.artifacts = arts;
  archive::StringWriter out;
  Result<std::string> raw = pkgbuild::WritePackage(out, companyKey(), spec);
  EXPECT_TRUE(raw.ok()) << raw.status().text();
  // A failed build is already recorded as a test failure, so an empty `raw` is returned in its
  // place and the test can run on.
  return {out.out, raw.ok() ? *raw : ""};
}

class PackageTest : public ::testing::Test {
 protected:
  // Each call creates a single level, so the parents come first. C:\ProgramData itself has to come
  // from the host.
  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\state", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(kCache, nullptr).ok());
  }

  // The project and profile given here have to match those in the sample manifest, or every
  // package would be refused for its identity before its contents are looked at.
  Result<VerifiedPackage> verify(std::string_view bytes, const Context& ctx = Context::Background()) {
    archive::MemoryReader r(bytes);
    return VerifyPackage(ctx, r, kCache, keys(), "demo-project", "panel-1");
  }

  // Names left in the cache directory.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(kCache);
    EXPECT_TRUE(entries.ok());
    for (const win::DirEntry& e : *entries) names.push_back(e.name);
    return names;
  }

  std::string readFile(const std::string& path) {
    Result<win::File> f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return "";
    // The 16 MiB cap is far above the largest file that these tests read back, which has 200000
    // bytes.
    return *win::ReadAll(*f, 16 << 20);
  }

  // A member and not a static, so each test gets a new host and sees no files or free space
  // settings from another one. It is constructed before SetUp() creates directories on it.
  win::testing::TempHost host_;
};

TEST_F(PackageTest, EveryFormatVerifiesPlainAndCompressed) {
  for (int format : {2, 3, 4, 5}) {
    Built plain = build(format, false);
    Built gz = build(format, true);
    ASSERT_NE(plain.bytes, gz.bytes);
    for (const Built* b : {&plain, &gz}) {
      Result<VerifiedPackage> got = verify(b->bytes);
      ASSERT_TRUE(got.ok()) << format << ": " << got.status().text();
      EXPECT_EQ(got->rawManifest, b->raw);
      // An Ed25519 signature has 64 raw bytes, with no text encoding around it.
      EXPECT_EQ(got->signature.size(), 64u);
      EXPECT_EQ(got->manifest.formatVersion, format);
      EXPECT_TRUE(winpath::HasPrefixFold(got->directory, kCache));
      EXPECT_EQ(winpath::Base(got->directory).rfind(".package-", 0), 0u);
      EXPECT_EQ(readFile(winpath::Join(got->directory, "manifest.json")), b->raw);
      EXPECT_EQ(readFile(winpath::Join(got->directory, "manifest.sig")), got->signature);
      Result<std::vector<win::DirEntry>> files = win::ReadDirectory(got->directory);
      ASSERT_TRUE(files.ok());
      // The two metadata files plus one file for each signed hash; a higher count would mean that
      // something unlisted was written.
      EXPECT_EQ(files->size(), 2 + got->manifest.hashes.size());
      for (const auto& [name, digest] : got->manifest.hashes) {
        EXPECT_EQ(format::manifestDigest(readFile(winpath::Join(got->directory, name))), digest) << name;
      }
      // Removed inside the loop, so the check after all eight runs can demand an empty cache.
      ASSERT_TRUE(RemovePackageDirectory(got->directory).ok());
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

// A package made only with GNU tar, gzip and the openssl command line verifies.
TEST_F(PackageTest, IndependentlyBuiltPackageVerifies) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path().string() + "/pexo-pkg-indep-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // The inner heredoc is unquoted, so the shell fills in the checksum before the manifest is
  // signed, and the signature has to come after that. The same sum also serves as
  // payloadReportSha256, which works here because VerifyPackage does not open the artifact to look
  // for a report.
  const std::string script = "set -e\ncd '" + dir + "'\n" + R"SH(
openssl genpkey -algorithm ed25519 -out key.pem
openssl pkey -in key.pem -pubout -out pub.pem
head -c 200000 /dev/urandom > rozoriz-dist.tar.gz
sum=$(sha256sum rozoriz-dist.tar.gz | cut -d' ' -f1)
cat > manifest.json <<JSON
{
  "formatVersion": 4,
  "product": "r7305_0042",
  "projectId": "demo-project",
  "projectRevision": 7,
  "profileId": "panel-1",
  "buildId": "b-2026.01",
  "target": "web-windows-amd64",
  "createdAt": "2026-01-02T03:04:05.123456789Z",
  "compiler": {"id": "studio", "version": "4.2.0", "digest": "$(printf studio | sha256sum | cut -d' ' -f1)"},
  "protocolVersion": "3.11",
  "signingKeyId": "company-key-1",
  "credentialRefs": ["plc-main", "db"],
  "credentialTypes": {"db": "mysql", "plc-main": "opcua"},
  "artifacts": [{"name": "rozoriz-dist.tar.gz", "component": "rozoriz", "applicationVersion": "2.0.1"}],
  "hashes": {"rozoriz-dist.tar.gz": "$sum"},
  "rozoriz": {"managerProtocol": 1, "requiredManagerFeatures": ["windows-state-root-lock-v1"], "engine": "go",
    "schemaVersion": 3, "readableSchemas": [2, 3], "storageProvider": "mysql", "renderers": ["web"],
    "defaultRenderer": "web", "remoteWeb": true},
  "payloadReportSha256": "$sum"
}
JSON
openssl pkeyutl -sign -rawin -inkey key.pem -in manifest.json -out manifest.sig
tar --format=gnu -cf plain.tar manifest.json manifest.sig rozoriz-dist.tar.gz
tar --format=pax -cf pax.tar manifest.json manifest.sig rozoriz-dist.tar.gz
gzip -9 -c pax.tar > pax.tar.gz
)SH";
  std::ofstream(dir + "/make.sh") << script;
  ASSERT_EQ(std::system(("bash '" + dir + "/make.sh' >/dev/null 2>&1").c_str()), 0);
  auto slurp = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  format::SigningKeys trusted = {{"company-key-1", slurp("pub.pem")}};
  // These two files cover both tar header styles, GNU and pax, and both the plain and the
  // compressed input. The file pax.tar is only the input for gzip.
  for (const char* name : {"plain.tar", "pax.tar.gz"}) {
    std::string bytes = slurp(name);
    archive::MemoryReader r(bytes);
    Result<VerifiedPackage> got = VerifyPackage(Context::Background(), r, kCache, trusted, "demo-project", "panel-1");
    ASSERT_TRUE(got.ok()) << name << ": " << got.status().text();
    EXPECT_EQ(got->rawManifest, slurp("manifest.json"));
    EXPECT_EQ(got->manifest.credentialTypes.at("db"), "mysql");
    EXPECT_EQ(readFile(winpath::Join(got->directory, "rozoriz-dist.tar.gz")), slurp("rozoriz-dist.tar.gz"));
    ASSERT_TRUE(RemovePackageDirectory(got->directory).ok());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(PackageTest, MalformedPackagesAreRefusedAndLeaveNothing) {
  const std::string kArtifact = "unsafe, duplicate or oversized package artifact";
  const std::string kMetadata = "signed package metadata must be first, regular and bounded";
  // `want` is the exact error text, and an empty one means that the package must be accepted, as
  // in the two cases with trailing zeros.
  struct Case {
    Variant variant;
    bool gzip;
    std::string want;
  } cases[] = {
      {Variant::kReserializedManifest, false, "project package signature invalid"},
      {Variant::kFlippedSignature, true, "project package signature invalid"},
      {Variant::kExtraArtifact, false, "package artifact not present in signed inventory"},
      {Variant::kMissingArtifact, true, "package artifact inventory incomplete"},
      {Variant::kDigestMismatch, false, "package artifact checksum mismatch: web.tar"},
      {Variant::kDirectoryEntry, false, kArtifact},
      {Variant::kSymlinkEntry, true, kArtifact},
      {Variant::kHardlinkEntry, false, kArtifact},
      {Variant::kDotSlashManifest, false, kMetadata},
      {Variant::kSignatureFirst, true, kMetadata},
      {Variant::kDuplicateEntry, false, kArtifact},
      {Variant::kZeroByteEntry, true, kArtifact},
      {Variant::kSecondGzipMember, true, "trailing compressed package stream"},
      {Variant::kTrailingGarbage, false, "trailing or excessive tar content"},
      {Variant::kTrailingGarbage, true, "trailing or excessive tar content"},
      {Variant::kTruncated, false, "unexpected EOF"},
      {Variant::kTruncated, true, "unexpected EOF"},
      {Variant::kTrailingZeros, false, ""},
      {Variant::kTrailingZeros, true, ""},
  };
  for (const Case& c : cases) {
    // Format 2 lists three artifacts, so inventory variants leave others in place.
    std::vector<pkgbuild::ArtifactSource> arts = {
        {"web.tar", payload(70000, 'w')}, {"api.tar", payload(3000, 'a')}, {"gateway.tar", payload(10, 'g')}};
    Result<VerifiedPackage> got = verify(build(2, c.gzip, c.variant, arts).bytes);
    // Success is mapped to an empty string, so one comparison covers both outcomes: an unexpected
    // success fails against a message, and an unexpected error fails against the empty text.
    EXPECT_EQ(got.ok() ? "" : got.status().text(), c.want) << static_cast<int>(c.variant) << " gzip " << c.gzip;
    if (got.ok()) {
      // An accepted package leaves its directory behind by design, so it is removed before the
      // check for leftovers.
      ASSERT_TRUE(RemovePackageDirectory(got->directory).ok());
    }
    EXPECT_TRUE(leftovers().empty()) << static_cast<int>(c.variant);
  }
}

// Names that are valid artifact names but not distinct ordinary files on Windows.
TEST_F(PackageTest, ArtifactNamesMustBeDistinctWindowsFiles) {
  const std::string kArtifact = "unsafe, duplicate or oversized package artifact";
  // Each set has three names because format 2 lists three artifacts. The first three sets fail on
  // a single name: a device name, a device name with an extension, and a trailing dot. In the
  // fourth, whichever of a.tar and A.TAR comes second folds to a name already taken, when the
  // first is already on disk. The last one folds to manifest.json, which is reserved from the
  // start.
  std::vector<std::vector<pkgbuild::ArtifactSource>> sets = {
      {{"NUL", "x"}, {"b.tar", "y"}, {"c.tar", "z"}},
      {{"com1.tar", "x"}, {"b.tar", "y"}, {"c.tar", "z"}},
      {{"a.", "x"}, {"b.tar", "y"}, {"c.tar", "z"}},
      {{"a.tar", "x"}, {"A.TAR", "y"}, {"c.tar", "z"}},
      {{"MANIFEST.JSON", "x"}, {"b.tar", "y"}, {"c.tar", "z"}},
  };
  for (const auto& arts : sets) {
    Result<VerifiedPackage> got = verify(build(2, false, Variant::kNone, arts).bytes);
    EXPECT_EQ(got.ok() ? "" : got.status().text(), kArtifact) << arts[0].name << " " << arts[1].name;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(PackageTest, DecompressionBombStopsAtTheBudget) {
  Built bomb = build(5, true, Variant::kBomb);
  // The compressed package stays below 8 MiB, far under the 3 GiB raw limit, so the refusal below
  // can only come from counting the uncompressed bytes.
  EXPECT_LT(bomb.bytes.size(), 8u << 20);
  Result<VerifiedPackage> got = verify(bomb.bytes);
  EXPECT_EQ(got.status().text(), "archive uncompressed size limit exceeded");
  EXPECT_TRUE(leftovers().empty());
}

// Cancels the context once `after` bytes of the package have been read.
class CancellingReader final : public archive::Reader {
 public:
  CancellingReader(std::string_view data, Context ctx, size_t after) : r_(data), ctx_(std::move(ctx)), after_(after) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The read comes before the cancellation, so the bytes that cross the mark are still delivered
    // without an error. The stop therefore has to come from VerifyPackage looking at its context.
    Result<size_t> k = r_.Read(buf, n);
    if (k.ok()) read_ += *k;
    if (read_ >= after_) ctx_.Cancel();
    return k;
  }

 private:
  archive::MemoryReader r_;
  // A copy of the test's context that shares its cancelled state. The test relies on this, since
  // VerifyPackage is given the original.
  Context ctx_;
  size_t after_;
  size_t read_ = 0;
};

TEST_F(PackageTest, CancellationStopsAndRemovesTheDirectory) {
  std::string bytes = build(3, false, Variant::kNone, {{"native-dist.tar.gz", payload(3 << 20, 'n')}}).bytes;
  // The three marks lie in the first tar header, inside the 3 MiB artifact, and in the last bytes
  // of the stream, so cancellation is tried before, during and after the artifact data.
  for (size_t after : {size_t{100}, size_t{1} << 20, bytes.size() - 10}) {
    Context ctx = Context::WithCancel(Context::Background());
    CancellingReader r(bytes, ctx, after);
    Result<VerifiedPackage> got = VerifyPackage(ctx, r, kCache, keys(), "demo-project", "panel-1");
    ASSERT_FALSE(got.ok()) << after;
    // The error must still be the cancellation itself and not a read or checksum error that it led
    // to.
    EXPECT_TRUE(got.status().same(Canceled())) << after << ": " << got.status().text();
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(PackageTest, RefusalsBeforeAndAfterTheManifest) {
  Built ok = build(4);
  archive::MemoryReader r(ok.bytes);
  // The signature is good here and only the project differs, so the refusal comes from the
  // identity check.
  Result<VerifiedPackage> wrongProject = VerifyPackage(Context::Background(), r, kCache, keys(), "other", "panel-1");
  EXPECT_EQ(wrongProject.status().text(), "package project/profile does not match device enrollment");
  EXPECT_EQ(verify("").status().text(), "EOF");
  // 4096 bytes are eight full tar blocks, so the input is long enough to be parsed and fails on
  // its content and not on its length.
  EXPECT_EQ(verify(std::string(4096, 'x')).status().text(), "archive/tar: invalid tar header");
  // Not enough room for the artifact and the reserve.
  ASSERT_TRUE(host_.SetFreeSpace('C', kSpaceReserve + 100).ok());
  // Only 100 bytes are free above the reserve. The space check adds the artifact's size to the
  // reserve, so an artifact of more than 100 bytes is refused before it is written.
  EXPECT_EQ(verify(ok.bytes).status().text(), "insufficient space for verified release and recovery reserve");
  ASSERT_TRUE(host_.ClearFreeSpace('C').ok());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace pexo::manager::release
