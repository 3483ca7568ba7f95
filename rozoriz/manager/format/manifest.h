// The signed project manifest (formats 2 to 5), its runtime contract and the
// build report of a payload: the records of the package format, and the text
// forms their rules use. The checks live with release verification.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/runtimecatalog/catalog.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::format {

using runtimecatalog::Catalog;

// 1,048,576 bytes. The shift is done in int before the conversion to size_t, so a limit of 1 << 31
// or more needs a size_t left operand.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::string_view kPackageProduct = "r7305_0042";

struct Compiler {
  std::string id;
  std::string version;
  std::string digest;

  // Compares member by member, so a member added to the struct joins the comparison without a
  // change here.
  bool operator==(const Compiler&) const = default;
  // Ties JSON keys to members through pointers to member. The list is separate from the
  // declarations above, so a new member has no JSON key until it is added here too.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &Compiler::id), json::Field("version", &Compiler::version),
                   json::Field("digest", &Compiler::digest));
};

struct Artifact {
  std::string name;
  std::string component;
  std::string applicationVersion;
  std::string image;
  std::string imageId;

  bool operator==(const Artifact&) const = default;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("name", &Artifact::name), json::Field("component", &Artifact::component),
      json::Field("applicationVersion", &Artifact::applicationVersion, json::kOmitEmpty),
      json::Field("image", &Artifact::image, json::kOmitEmpty),
      json::Field("imageId", &Artifact::imageId, json::kOmitEmpty));
};

// What a build needs from the Manager and the device.
struct RozorizContract {
  // The integers and flags need their initializers, or a default-constructed contract would hold
  // indeterminate values; strings and vectors start empty on their own.
  int64_t managerProtocol = 0;
  std::vector<std::string> requiredManagerFeatures;
  int64_t managerFeatureCatalogVersion = 0;
  std::string providerQualificationId;
  std::string providerRozorizVersion;
  std::string engine;
  int64_t schemaVersion = 0;
  // Held independently of schemaVersion, as renderers is of defaultRenderer: setting one leaves
  // the other as it was, so code that fills a contract has to set both.
  std::vector<int64_t> readableSchemas;
  std::string storageProvider;
  std::vector<std::string> renderers;
  std::string defaultRenderer;
  bool remoteWeb = false;
  int64_t nativeProtocol = 0;
  bool nativeFullscreen = false;

  // Vectors compare in order, so readableSchemas {1, 2} and {2, 1} make two contracts unequal
  // although they hold the same numbers.
  bool operator==(const RozorizContract&) const = default;
  // The key strings are the JSON names: renaming a member leaves the format alone, editing a
  // string changes it.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("managerProtocol", &RozorizContract::managerProtocol),
      json::Field("requiredManagerFeatures", &RozorizContract::requiredManagerFeatures, json::kOmitEmpty),
      json::Field("managerFeatureCatalogVersion", &RozorizContract::managerFeatureCatalogVersion, json::kOmitEmpty),
      json::Field("providerQualificationId", &RozorizContract::providerQualificationId, json::kOmitEmpty),
      json::Field("providerRozorizVersion", &RozorizContract::providerRozorizVersion, json::kOmitEmpty),
      json::Field("engine", &RozorizContract::engine),
      json::Field("schemaVersion", &RozorizContract::schemaVersion),
      json::Field("readableSchemas", &RozorizContract::readableSchemas),
      json::Field("storageProvider", &RozorizContract::storageProvider),
      json::Field("renderers", &RozorizContract::renderers),
      json::Field("defaultRenderer", &RozorizContract::defaultRenderer),
      json::Field("remoteWeb", &RozorizContract::remoteWeb),
      json::Field("nativeProtocol", &RozorizContract::nativeProtocol, json::kOmitEmpty),
      json::Field("nativeFullscreen", &RozorizContract::nativeFullscreen, json::kOmitEmpty));
};

struct Manifest {
  int64_t formatVersion = 0;
  std::string product;
  std::string projectId;
  int64_t projectRevision = 0;
  std::string profileId;
  std::string buildId;
  std::string target;
  std::string createdAt;
  Compiler compiler;
  std::string protocolVersion;
  std::string signingKeyId;
  std::vector<std::string> credentialRefs;
  // Holds one value per key and iterates in key order, whatever the insertion order;
  // credentialRefs, a vector, keeps its order and can hold the same string twice.
  std::map<std::string, std::string> credentialTypes;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> hashes;
  // Optional, so that having no contract stays distinct from a contract with all defaults.
  // RozorizFeatures() gives an empty list in both cases, so only this member tells them apart.
  // Test it before using * or ->, which are undefined on an empty optional.
  std::optional<RozorizContract> rozoriz;
  std::string payloadReportSha256;
  std::optional<Catalog> initialization;

  // The contract's required Manager features; empty without a contract.
  std::vector<std::string> RozorizFeatures() const;

  // compiler, artifacts and rozoriz hold records with their own kJsonFields; RozorizContract's
  // list also serves BuildReport, so an edit there concerns both documents.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Manifest::formatVersion), json::Field("product", &Manifest::product),
      json::Field("projectId", &Manifest::projectId), json::Field("projectRevision", &Manifest::projectRevision),
      json::Field("profileId", &Manifest::profileId), json::Field("buildId", &Manifest::buildId),
      json::Field("target", &Manifest::target), json::Field("createdAt", &Manifest::createdAt),
      json::Field("compiler", &Manifest::compiler), json::Field("protocolVersion", &Manifest::protocolVersion),
      json::Field("signingKeyId", &Manifest::signingKeyId),
      json::Field("credentialRefs", &Manifest::credentialRefs),
      json::Field("credentialTypes", &Manifest::credentialTypes, json::kOmitEmpty),
      json::Field("artifacts", &Manifest::artifacts), json::Field("hashes", &Manifest::hashes),
      json::Field("rozoriz", &Manifest::rozoriz, json::kOmitEmpty),
      json::Field("payloadReportSha256", &Manifest::payloadReportSha256, json::kOmitEmpty),
      json::Field("initialization", &Manifest::initialization, json::kOmitEmpty));
};

struct BuildHost {
  std::string os;
  std::string arch;

  bool operator==(const BuildHost&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("os", &BuildHost::os), json::Field("arch", &BuildHost::arch));
};

// One payload file as the build report lists it ("/" separators).
struct PayloadArtifact {
  std::string file;
  int64_t bytes = 0;
  std::string sha256;

  bool operator==(const PayloadArtifact&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("file", &PayloadArtifact::file), json::Field("bytes", &PayloadArtifact::bytes),
                   json::Field("sha256", &PayloadArtifact::sha256));
};

// build-report.json of a payload.
struct BuildReport {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string toolchainDigest;
  std::string protocolVersion;
  BuildHost host;
  // Held by value, unlike the optional in Manifest, so a report object always has a contract, if
  // only one with zeros and empty lists. Comparing it by == with an empty optional gives false.
  RozorizContract rozoriz;
  // Shares its key with the manifest's artifacts but not its element type: entries here carry
  // file, bytes and sha256.
  std::vector<PayloadArtifact> artifacts;
  std::optional<Catalog> initialization;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &BuildReport::formatVersion), json::Field("projectId", &BuildReport::projectId),
      json::Field("profileId", &BuildReport::profileId), json::Field("buildId", &BuildReport::buildId),
      json::Field("toolchainDigest", &BuildReport::toolchainDigest),
      json::Field("protocolVersion", &BuildReport::protocolVersion), json::Field("host", &BuildReport::host),
      json::Field("rozoriz", &BuildReport::rozoriz), json::Field("artifacts", &BuildReport::artifacts),
      json::Field("initialization", &BuildReport::initialization, json::kOmitEmpty));
};

// Key id -> PEM text of an Ed25519 public key.
using SigningKeys = std::map<std::string, std::string>;

// Text forms the manifest rules use.
bool PackageIdentifier(std::string_view s);  // ^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$
// Hex with A to F fails, so a digest must be in lower case before it gets here.
bool DigestHex(std::string_view s);          // ^[0-9a-f]{64}$
// Digits are scanned and not converted to numbers, so long parts cannot overflow. "01.2.3" passes,
// since leading zeros are not looked at; "1.2" ends with two parts and "1..2" has an empty one, so
// both fail.
bool VersionText(std::string_view s);        // ^[0-9]+\.[0-9]+\.[0-9]+$

}  // namespace pexo::manager::format
