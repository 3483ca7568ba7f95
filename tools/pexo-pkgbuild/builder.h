// Writes signed project packages for development and tests: valid packages of
// every manifest format, and deliberately malformed variants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"
#include "core/base/status.h"
#include "rozoriz/manager/format/manifest.h"

typedef struct bio_st BIO;

namespace pexo::pkgbuild {

// The text a memory BIO holds; the BIO is freed.
std::string TakeBioText(BIO* bio);

// An Ed25519 private key.
class SigningKey {
 public:
  static Result<SigningKey> Generate();
  // A PKCS#8 "PRIVATE KEY" PEM text.
  static Result<SigningKey> FromPem(std::string_view pem);

  std::string PrivatePem() const;
  // The "PUBLIC KEY" (SubjectPublicKeyInfo) PEM text the Manager trusts.
  std::string PublicPem() const;
  // The 64-byte pure Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One artifact: its bytes in memory, or a file on this machine read as the
// package is written.
struct ArtifactSource {
  std::string name;
  std::string data;
  std::string path;  // used when not empty
};

// A valid manifest of `format` (2 to 5) for the given identity, without
// artifacts and hashes (the builder fills those in).
manager::format::Manifest SampleManifest(int format, std::string projectId = "demo-project",
                                         std::string profileId = "panel-1", std::string signingKeyId = "company-key-1");

// Ways a package can be wrong; kNone writes a valid package.
enum class Variant {
  kNone,
  kReserializedManifest,  // manifest.json re-encoded after signing
  kFlippedSignature,      // one bit of manifest.sig flipped
  kExtraArtifact,         // an artifact entry the manifest does not list
  kMissingArtifact,       // a listed artifact left out
  kDigestMismatch,        // one artifact byte changed after hashing
  kDirectoryEntry,        // a directory entry among the artifacts
  kSymlinkEntry,          // a symbolic link entry
  kHardlinkEntry,         // a hard link entry
  kDotSlashManifest,      // the manifest entry named "./manifest.json"
  kSignatureFirst,        // manifest.sig before manifest.json
  kDuplicateEntry,        // the first artifact twice
  kZeroByteEntry,         // an empty entry
  kSecondGzipMember,      // another gzip member after the package (forces gzip)
  kTrailingGarbage,       // a non-zero byte after the end-of-archive marker
  kTrailingZeros,         // 10 KiB of zeros after the marker (still valid)
  kBomb,                  // long-name entries inflating past the package budget (forces gzip)
  kTruncated,             // the archive cut inside the first artifact
};
// "reserialized-manifest" and so on; nullopt for an unknown name.
std::optional<Variant> ParseVariant(std::string_view name);
std::vector<std::string> VariantNames();

struct PackageSpec {
  manager::format::Manifest manifest;  // artifacts are added when it lists none
  std::vector<ArtifactSource> artifacts;
  bool gzip = false;
  Variant variant = Variant::kNone;
};

// Fills in the artifacts (components by format) and their SHA-256 hashes,
// signs the manifest and writes the package to `out`. Returns the exact
// manifest bytes that were signed.
Result<std::string> WritePackage(archive::Writer& out, const SigningKey& key, PackageSpec spec);

// Where a managed payload keeps the backend program and the two renderers.
inline constexpr std::string_view kBackendImage = "bin/pexo-rozoriz.exe";
inline constexpr std::string_view kNativeRendererImage = "bin/pexo-hmi.exe";
inline constexpr std::string_view kWebRendererImage = "bin/pexo-webview.exe";

// The managed payload of a format-4 package: writes build-report.json from
// the manifest's identity and contract, then the files of `payloadDir` (a
// directory on this machine, walked in name order), as rozoriz-dist.tar.gz.
// With `backendImage` (a program on this machine, such as the stand-in
// build/bin/pexo-rozoriz.exe) that file becomes kBackendImage.
// With `initialization` the report carries a new project's catalog.
// Sets the manifest's payloadReportSha256 and returns the artifact.
Result<ArtifactSource> ManagedPayload(manager::format::Manifest& manifest, const std::string& payloadDir,
                                      const std::string& backendImage = "",
                                      std::optional<manager::format::Catalog> initialization = std::nullopt);

// The same with programs of this machine placed in the payload: (payload
// path, program) pairs, each replacing a file of `payloadDir` of that path.
Result<ArtifactSource> ManagedPayloadWithPrograms(
    manager::format::Manifest& manifest, const std::string& payloadDir,
    const std::vector<std::pair<std::string, std::string>>& programs,
    std::optional<manager::format::Catalog> initialization = std::nullopt);

// A contract whose default renderer is the native one beside the Web one,
// for the Windows viewer: protocol `nativeProtocol`, supervised reloads.
void NativeRendererContract(manager::format::Manifest& manifest, int64_t nativeProtocol);

// The same from files held in memory (path with "/" separators -> bytes),
// with a new project's initialization catalog in the report when given.
Result<ArtifactSource> ManagedPayloadFromFiles(manager::format::Manifest& manifest,
                                               const std::vector<std::pair<std::string, std::string>>& files,
                                               std::optional<manager::format::Catalog> initialization = std::nullopt);

// The build report such a payload carries: the manifest's identity, host and
// runtime contract, and the size and digest of each file.
manager::format::BuildReport ManagedReport(const manager::format::Manifest& manifest,
                                           const std::vector<std::pair<std::string, std::string>>& files);

// The manifest bytes the builder signs: indented JSON and a line feed.
Result<std::string> ManifestBytes(const manager::format::Manifest& m);

}  // namespace pexo::pkgbuild
