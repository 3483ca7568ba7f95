// The signed compiled-presentation manifest: its records, validation for a
// project, signature check, the two content-derived identities and the
// classification of a change between two manifests. Pure logic: no files, no
// state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/presentation.h"

namespace pexo::presentation {

inline constexpr std::string_view kFeature = "compiled-presentation-v1";
inline constexpr size_t kMaxManifestBytes = 2097152;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kMaxArtifacts = 8192;
inline constexpr int64_t kMaxArtifactBytes = 536870912;
inline constexpr int64_t kMaxReleaseBytes = 2147483648;
inline constexpr size_t kMaxDependencies = 1024;
inline constexpr size_t kMaxLibraries = 32;
inline constexpr size_t kMaxPathBytes = 1024;

// Role names.
inline constexpr std::string_view kRoleBackend = "backend";
inline constexpr std::string_view kRoleNativeEngine = "native-engine";
inline constexpr std::string_view kRoleNativeLauncher = "native-launcher";
inline constexpr std::string_view kRoleNativeLibrary = "native-library";
inline constexpr std::string_view kRoleNativeModule = "native-module";
inline constexpr std::string_view kRoleNativeMetadata = "native-metadata";
inline constexpr std::string_view kRoleWebEngine = "web-engine";
inline constexpr std::string_view kRoleWebPage = "web-page";
inline constexpr std::string_view kRoleWebEntry = "web-entry";
inline constexpr std::string_view kRoleWebviewHost = "webview-host";
inline constexpr std::string_view kRoleWebviewLibrary = "webview-library";
inline constexpr std::string_view kRoleMedia = "media";
inline constexpr std::string_view kRoleLicense = "license";

struct Identity {
  std::string projectId;
  std::string profileId;
  Status FromJson(const json::Value& v);
  static constexpr auto kJsonFields =
      json::Fields(json::Field("projectId", &Identity::projectId), json::Field("profileId", &Identity::profileId));
  bool operator==(const Identity&) const = default;
};

struct Artifact {
  std::string path;
  std::string role;
  int64_t bytes = 0;
  std::string sha256;
  std::vector<std::string> dependencies;
  Status FromJson(const json::Value& v);
  static constexpr auto kJsonFields = json::Fields(
      json::Field("path", &Artifact::path), json::Field("role", &Artifact::role),
      json::Field("bytes", &Artifact::bytes), json::Field("sha256", &Artifact::sha256),
      json::Field("dependencies", &Artifact::dependencies, json::kOmitEmpty));
  bool operator==(const Artifact&) const = default;
};

struct Native {
  int64_t abi = 0;
  int64_t protocol = 0;
  std::string enginePath;
  std::string launcherPath;
  std::string modulePath;
  std::string metadataPath;
  std::string engineId;
  std::string abiId;
  std::string presentationId;
  std::string controlMapId;
  std::string metadataSha256;
  std::vector<std::string> libraries;
  Status FromJson(const json::Value& v);
  static constexpr auto kJsonFields = json::Fields(
      json::Field("abi", &Native::abi), json::Field("protocol", &Native::protocol),
      json::Field("enginePath", &Native::enginePath), json::Field("launcherPath", &Native::launcherPath),
      json::Field("modulePath", &Native::modulePath), json::Field("metadataPath", &Native::metadataPath),
      json::Field("engineId", &Native::engineId), json::Field("abiId", &Native::abiId),
      json::Field("presentationId", &Native::presentationId), json::Field("controlMapId", &Native::controlMapId),
      json::Field("metadataSha256", &Native::metadataSha256),
      json::Field("libraries", &Native::libraries, json::kOmitEmpty));
};

struct Web {
  int64_t abi = 0;
  std::string engineId;
  std::string presentationId;
  std::string entryPath;
  std::string hostPath;
  Status FromJson(const json::Value& v);
  static constexpr auto kJsonFields = json::Fields(
      json::Field("abi", &Web::abi), json::Field("engineId", &Web::engineId),
      json::Field("presentationId", &Web::presentationId), json::Field("entryPath", &Web::entryPath),
      json::Field("hostPath", &Web::hostPath, json::kOmitEmpty));
};

struct Manifest {
  int64_t formatVersion = 0;
  std::string feature;
  Identity identity;
  std::string platform;
  std::string engineId;
  std::string controlContractId;
  std::string presentationId;
  std::string compilerDigest;
  std::string signingKeyId;
  std::optional<Native> native;
  std::optional<Web> web;
  std::vector<Artifact> artifacts;

  Status FromJson(const json::Value& v);
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Manifest::formatVersion), json::Field("feature", &Manifest::feature),
      json::Field("identity", &Manifest::identity), json::Field("platform", &Manifest::platform),
      json::Field("engineId", &Manifest::engineId), json::Field("controlContractId", &Manifest::controlContractId),
      json::Field("presentationId", &Manifest::presentationId),
      json::Field("compilerDigest", &Manifest::compilerDigest), json::Field("signingKeyId", &Manifest::signingKeyId),
      json::Field("native", &Manifest::native, json::kOmitEmpty), json::Field("web", &Manifest::web, json::kOmitEmpty),
      json::Field("artifacts", &Manifest::artifacts));

  // The rules that make the manifest valid for `expected`; the first
  // failing rule decides.
  Status Validate(const Identity& expected) const;
  // 64 lower-case hex digits each.
  std::string EngineIdentity() const;
  std::string ContentIdentity() const;
};

// The presentation a transfer starts from.
using Base = managerwire::PresentationBase;

enum class Change { kUnchanged, kPresentation, kFullRelease };
// "unchanged", "presentation", "full-release".
std::string_view ChangeName(Change change);

struct TransferPlan {
  Base base;
  Change change = Change::kFullRelease;
  std::string engineId;
  std::string controlContractId;
  std::string presentationId;
  std::vector<Artifact> missing;
  int64_t transferBytes = 0;
};

using PublicKey = std::array<uint8_t, 32>;
// Trusted signing keys by key identifier; a key of another length is kept as
// given so that it is refused at verification.
using TrustedKeys = std::map<std::string, std::string>;

// Decodes and checks the signed manifest bytes: bounds, decoding (unknown
// members refused, names matched without letter case), trailing bytes, the
// Ed25519 signature of the key named by signingKeyId, then Validate.
Result<Manifest> Verify(std::string_view data, std::string_view signature, const TrustedKeys& keys,
                        const Identity& expected);
// Decoding alone (steps of Verify before the signature).
Result<Manifest> DecodeManifest(std::string_view data);

// Validates both (the candidate against the current manifest's identity)
// and says what kind of change leads from `current` to `candidate`.
Result<Change> Classify(const Manifest& current, const Manifest& candidate);

// Whether `path` is an acceptable artifact path.
bool SafePath(std::string_view path);

// 64 lower-case hex digits.
bool IsDigest(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$
bool IsIdentifier(std::string_view s);

// The artifact list in identity form: engine roles only when asked,
// dependencies sorted, artifacts sorted by path.
std::vector<Artifact> normalizedArtifacts(const std::vector<Artifact>& artifacts, bool engine_only);
// SHA-256 (hex) of the tag, a zero byte and the compact JSON of `record_json`.
std::string taggedHash(std::string_view tag, std::string_view record_json);

}  // namespace pexo::presentation
