// Signed Manager release metadata: the envelope (a release record and the
// publisher's RSA signature over its exact bytes), the release key and its
// fingerprint, the host compatibility record, and the verifier that decides
// whether one envelope describes an acceptable new release for this host.
//
//   updates::Source src;
//   src.PublicKey = pem; src.Component = "rozoriz-manager"; src.Version = "1.2.3";
//   src.Host = updates::HostFromPlatform("windows-amd64");
//   updates::Manager verifier = updates::New(src, paths);
//   PEXO_ASSIGN_OR_RETURN(updates::Release r, verifier.Verify(envelopeBytes));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pexo::manager::updates {

inline constexpr std::string_view kManagerComponent = "rozoriz-manager";
inline constexpr std::string_view kProduct = "Q58203";
inline constexpr int64_t kMaxBinarySize = 134217728;
inline constexpr int64_t kMaxArchiveSize = 209715200;

// Fixed errors that callers tell apart by identity.
const Status& NoNewerRelease();
const Status& CompatibilityRequired();
const Status& IncompatibleHost();

// Bytes written in JSON as standard padded Base64.
struct Base64Bytes {
  std::string bytes;
  Status FromJson(const json::Value& v);
  json::Value ToJson() const;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Base64Bytes&) const = default;
};

struct LibcRequirement {
  std::string family, version;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("family", &LibcRequirement::family), json::Field("version", &LibcRequirement::version))
          .IgnoreUnknown();
};

// On which hosts a release may run.
struct Compatibility {
  int64_t schema = 0;
  std::string os, arch, variant;
  std::optional<LibcRequirement> libc;
  std::string minimumOsVersion;
  int64_t updateGuardProtocol = 0;
  std::vector<std::string> features;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("schema", &Compatibility::schema),
                   json::Field("os", &Compatibility::os, json::kOmitEmpty),
                   json::Field("arch", &Compatibility::arch, json::kOmitEmpty),
                   json::Field("variant", &Compatibility::variant, json::kOmitEmpty),
                   json::Field("libc", &Compatibility::libc, json::kOmitEmpty),
                   json::Field("minimumOsVersion", &Compatibility::minimumOsVersion, json::kOmitEmpty),
                   json::Field("updateGuardProtocol", &Compatibility::updateGuardProtocol, json::kOmitEmpty),
                   json::Field("features", &Compatibility::features, json::kOmitEmpty))
          .IgnoreUnknown();
};

// What the verifying host offers.
struct HostCapabilities {
  std::string os, arch, variant, libcFamily, libcVersion, osVersion;
  int64_t updateGuardProtocol = 0;
};

struct CompatibilityPolicy {
  HostCapabilities Host;
  bool RequireMetadata = false;
};

// The record against the host; every failure wraps IncompatibleHost().
Status Check(const Compatibility& c, const HostCapabilities& host);
// Digit runs compared pairwise from the left: -1, 0 or +1.
int compareNumericVersion(std::string_view a, std::string_view b);
// Whether `candidate` is strictly newer than `running` (major.minor.patch).
bool newer(std::string_view candidate, std::string_view running);

struct Info {
  std::string version, path;
  Base64Bytes sha256, signature;
  int64_t size = 0;
  std::string modTime;
  std::optional<Compatibility> compatibility;
  // With no policy the release passes.
  Status CheckCompatibility(const CompatibilityPolicy* policy) const;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("version", &Info::version), json::Field("path", &Info::path),
                   json::Field("sha256", &Info::sha256), json::Field("signature", &Info::signature),
                   json::Field("size", &Info::size), json::Field("modTime", &Info::modTime),
                   json::Field("compatibility", &Info::compatibility, json::kOmitEmpty))
          .IgnoreUnknown();
};

struct ManagerContract {
  int64_t protocol = 0, stateSchema = 0;
  std::vector<int64_t> readableStateSchemas;
  std::string binarySha256;
  int64_t binarySize = 0;
  std::vector<std::string> features;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("protocol", &ManagerContract::protocol),
                   json::Field("stateSchema", &ManagerContract::stateSchema),
                   json::Field("readableStateSchemas", &ManagerContract::readableStateSchemas),
                   json::Field("binarySha256", &ManagerContract::binarySha256),
                   json::Field("binarySize", &ManagerContract::binarySize),
                   json::Field("features", &ManagerContract::features))
          .IgnoreUnknown();
};

// Bundle contracts of the desktop components (Connector, Studio).
struct ConnectorContract {
  int64_t protocol = 0;
  std::string directory, inventorySha256, hostSha256, binarySha256;
  int64_t binarySize = 0;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("protocol", &ConnectorContract::protocol),
                   json::Field("directory", &ConnectorContract::directory),
                   json::Field("inventorySha256", &ConnectorContract::inventorySha256),
                   json::Field("hostSha256", &ConnectorContract::hostSha256),
                   json::Field("binarySha256", &ConnectorContract::binarySha256),
                   json::Field("binarySize", &ConnectorContract::binarySize))
          .IgnoreUnknown();
};

struct StudioContract {
  int64_t protocol = 0;
  std::string directory, inventorySha256, binarySha256;
  int64_t binarySize = 0;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("protocol", &StudioContract::protocol),
                   json::Field("directory", &StudioContract::directory),
                   json::Field("inventorySha256", &StudioContract::inventorySha256),
                   json::Field("binarySha256", &StudioContract::binarySha256),
                   json::Field("binarySize", &StudioContract::binarySize))
          .IgnoreUnknown();
};

bool validConnectorContract(const std::optional<ConnectorContract>& c);
bool validStudioContract(const std::optional<StudioContract>& c);

// The payload of an envelope.
struct Release {
  int64_t schema = 0;
  std::string product, component, platform, artifact;
  bool authenticode = false;
  Info info;
  std::optional<ManagerContract> manager;
  std::optional<ConnectorContract> connector;
  std::optional<StudioContract> studio;
  // In memory only: the whole envelope this release was verified from.
  std::string envelope;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("schema", &Release::schema), json::Field("product", &Release::product),
                   json::Field("component", &Release::component), json::Field("platform", &Release::platform),
                   json::Field("artifact", &Release::artifact), json::Field("authenticode", &Release::authenticode),
                   json::Field("info", &Release::info), json::Field("manager", &Release::manager, json::kOmitEmpty),
                   json::Field("connector", &Release::connector, json::kOmitEmpty),
                   json::Field("studio", &Release::studio, json::kOmitEmpty))
          .IgnoreUnknown();
};

struct Envelope {
  json::RawJson payload;
  std::string signature;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("payload", &Envelope::payload), json::Field("signature", &Envelope::signature))
          .IgnoreUnknown();
};

// An RSA public key.
class PublicKeyHandle {
 public:
  PublicKeyHandle() = default;
  explicit PublicKeyHandle(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  int bits() const;
  EVP_PKEY* get() const { return key_.get(); }
  // RSA PKCS#1 v1.5 over SHA-256 of `data`.
  bool VerifySignature(std::string_view data, std::string_view signature) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The first PEM block of `pem`: a SubjectPublicKeyInfo holding RSA of at
// least 2048 bits, followed by white space only.
Result<PublicKeyHandle> PublicKey(std::string_view pem);
// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's DER form.
Result<std::string> Fingerprint(std::string_view pem);

// An RSA PKCS#1 v1.5 SHA-256 verifier fed in pieces (archives are hashed once
// as they stream).
class StreamVerifier {
 public:
  explicit StreamVerifier(const PublicKeyHandle& key);
  ~StreamVerifier();
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;
  void Update(std::string_view data);
  bool Finish(std::string_view signature);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The two Manager software lifecycle capability words, in order.
const std::vector<std::string>& ManagerFeatures();

// Per-component directories of the verifier. Staging uses Data (the
// software lock), Cache (download and self-test area) and Releases (where
// staged releases are published).
struct Paths {
  std::string Root, Data, Logs, Cache, Releases, Backups;
};

struct Source {
  std::string Studio;
  std::string PublicKey;
  std::string Component;
  std::string Version;
  std::string FeedBaseURL;
  HostCapabilities Host;
  bool AllowUnsignedWindowsTest = false;
};

// Host capabilities from a platform ("windows-amd64"): variant "go", update
// guard protocol 1, no libc and no OS version.
HostCapabilities HostFromPlatform(std::string_view platform);

// The verifier of signed releases of one component.
class Manager {
 public:
  const Source& source() const { return source_; }
  const Paths& paths() const { return paths_; }
  // The release of the envelope, or the first failure.
  Result<Release> Verify(std::string_view envelope) const;
  // The rules after the signature: scope, contracts, description,
  // compatibility, version and Authenticode.
  Status Admit(const Release& r) const;

 private:
  friend Manager New(Source source, Paths paths);
  Source source_;
  Paths paths_;
};

// A host record with an empty os is replaced by the program's own
// (windows/amd64, variant "go", guard protocol 1). Releases arrive as files:
// no feed client is built.
Manager New(Source source, Paths paths);

// The release record alone, decoded leniently (its signature unproven).
Result<Release> DecodeRelease(std::string_view payload);
// The compact JSON form of a release (the in-memory envelope left out).
Result<std::string> ReleaseJSON(const Release& r);

}  // namespace pexo::manager::updates
