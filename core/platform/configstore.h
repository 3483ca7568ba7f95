// A small configuration kept as one JSON file: the public part in the clear,
// the secrets (credentials and a token) sealed with AES-256-GCM under the
// 32-byte key in "machine.key" beside it. Also the per-user application
// directory layout of a component.
//
//   configstore::Store store(path, configstore::kRozorizLabel);
//   PEXO_RETURN_IF_ERROR(store.Initialize());
//   PEXO_RETURN_IF_ERROR(store.Update([](configstore::Config& c) { ...; return Status(); }));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::win::configstore {

// Associated-data labels: the default one and the Rozoriz credential store's.
inline constexpr std::string_view kDefaultLabel = "pexo-config-v1:";
inline constexpr std::string_view kRozorizLabel = "pexo-rozoriz:";

inline constexpr std::string_view kKeyFileName = "machine.key";
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

inline constexpr std::string_view kInvalidNonce = "invalid encrypted config nonce";
inline constexpr std::string_view kAuthenticationFailed = "encrypted config authentication failed";
inline constexpr std::string_view kInvalidComponent = "invalid component";
inline constexpr std::string_view kNoLocalAppData = "LOCALAPPDATA not available";
inline constexpr std::string_view kVolumeRootRefused = "filesystem root is not an application data directory";
inline constexpr std::string_view kHomeRefused = "home itself is not an application data directory";
inline constexpr std::string_view kTempRefused = "shared temporary root is not an application data directory";

struct Target {
  std::string id;
  std::string host;
  int64_t sshPort = 0;  // 0: the default
  std::string sshUser;
  std::string hostFingerprint;
  std::string credentialRef;
  std::string transport;
  std::string rozorizPlatform;

  // sshPort, or 22 when it is 0.
  int64_t EffectivePort() const { return sshPort == 0 ? 22 : sshPort; }
  // Same host, effective port, user and fingerprint (exact text).
  bool Matches(const Target& other) const;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &Target::id, json::kOmitEmpty), json::Field("host", &Target::host),
                   json::Field("sshPort", &Target::sshPort), json::Field("sshUser", &Target::sshUser),
                   json::Field("hostFingerprint", &Target::hostFingerprint),
                   json::Field("credentialRef", &Target::credentialRef, json::kOmitEmpty),
                   json::Field("transport", &Target::transport, json::kOmitEmpty),
                   json::Field("rozorizPlatform", &Target::rozorizPlatform, json::kOmitEmpty))
          .IgnoreUnknown();
};

struct CredentialValue {
  std::string username;
  std::string password;
  std::string privateKey;
  std::string passphrase;
  std::string ca;

  bool operator==(const CredentialValue&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("username", &CredentialValue::username, json::kOmitEmpty),
                   json::Field("password", &CredentialValue::password, json::kOmitEmpty),
                   json::Field("privateKey", &CredentialValue::privateKey, json::kOmitEmpty),
                   json::Field("passphrase", &CredentialValue::passphrase, json::kOmitEmpty),
                   json::Field("ca", &CredentialValue::ca, json::kOmitEmpty))
          .IgnoreUnknown();
};

struct Credential {
  std::string name;
  CredentialValue value;

  bool operator==(const Credential&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("name", &Credential::name), json::Field("value", &Credential::value)).IgnoreUnknown();
};

// The configuration. Credentials and Token are never written in the clear.
struct Config {
  std::string id;
  std::string name;
  std::string studio;
  bool trustedLan = false;
  std::vector<std::string> allowedOrigins;
  std::vector<Target> targets;
  bool autoUpdate = false;
  std::string updateStudio;
  std::string updateFeed;
  std::string releaseKey;
  std::map<std::string, std::string> managerInstallerKeys;
  std::map<std::string, Credential> Credentials;
  std::string Token;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &Config::id), json::Field("name", &Config::name),
                   json::Field("studio", &Config::studio, json::kOmitEmpty),
                   json::Field("trustedLan", &Config::trustedLan, json::kOmitEmpty),
                   json::Field("allowedOrigins", &Config::allowedOrigins), json::Field("targets", &Config::targets),
                   json::Field("autoUpdate", &Config::autoUpdate),
                   json::Field("updateStudio", &Config::updateStudio, json::kOmitEmpty),
                   json::Field("updateFeed", &Config::updateFeed, json::kOmitEmpty),
                   json::Field("releaseKey", &Config::releaseKey, json::kOmitEmpty),
                   json::Field("managerInstallerKeys", &Config::managerInstallerKeys, json::kOmitEmpty))
          .IgnoreUnknown();
};

class Store {
 public:
  // `label` empty: the default label.
  explicit Store(std::string path, std::string label = {}) : path_(std::move(path)), label_(std::move(label)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }
  // The key file beside the configuration.
  std::string KeyPath() const;

  // The configuration with its secrets opened. Missing files give the
  // platform's not-found error; on any error the record is empty.
  Result<Config> Load();
  Status Save(const Config& config);
  // Load, change, save under one hold of the store's mutex; nothing is saved
  // when the load or the change fails.
  Status Update(const std::function<Status(Config&)>& change);
  // Creates the configuration (and the key) when the file does not exist.
  Status Initialize();

 private:
  Result<Config> LoadLocked();
  Status SaveLocked(const Config& config);
  std::string Aad(std::string_view id) const;

  std::string path_;
  std::string label_;
  std::mutex mu_;
};

// The per-user application layout of a component.
struct Paths {
  std::string Root;
  std::string Data;
  std::string Logs;
  std::string Cache;
  std::string Releases;
  std::string Backups;

  // Creates the six directories (0700) and protects the root as private.
  Status Initialize() const;
};

// component: "Connector", "Rozoriz" or "Studio". A non-empty override is the
// root; otherwise %LOCALAPPDATA%\Pexo Technology\Pexo Studio[ <component>].
Result<Paths> UserPaths(std::string_view component, std::string_view rootOverride);

// The configuration of a file's bytes, opened with `key` and `label` (empty:
// the default label), as Load does it.
Result<Config> OpenConfig(std::string_view fileBytes, std::string_view key, std::string_view label);

// Standard Base64 with padding, as the envelope holds it.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace pexo::win::configstore
