// The remote HTTPS Web of the Rozoriz: the requested setup (bind address and
// browser origins), the stored configuration and the public report, with the
// rules they must meet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::remoteweb {

inline constexpr char kSchemaRequired[] =
    "remote Web requires schema 1, literal bind IP, unprivileged port and explicit HTTPS origins";
inline constexpr char kExactOriginsRequired[] = "unique exact HTTPS origins on the remote Web listener port required";
inline constexpr char kLowercaseOrigin[] = "canonical lowercase remote Web origin required";
inline constexpr char kReceiptDiffers[] = "remote Web receipt differs from the requested offline setup";
inline constexpr char kPublicCertificateRequired[] = "public remote Web certificate required";
inline constexpr char kOnlyPublicCertificates[] = "only public certificates may be returned";
inline constexpr char kInvalidChain[] = "invalid public certificate chain";
inline constexpr char kFingerprintUnverified[] = "remote Web certificate fingerprint or expiry could not be verified";
inline constexpr char kOriginNotCovered[] = "remote Web certificate does not cover the selected origin";

inline constexpr size_t kMaxOrigins = 16;
inline constexpr size_t kMaxOriginBytes = 512;
inline constexpr size_t kCertificateLimit = 256 * 1024;

// The request.
struct Setup {
  int64_t formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;

  bool operator==(const Setup&) const = default;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &Setup::formatVersion), json::Field("address", &Setup::address),
                   json::Field("origins", &Setup::origins));
};

// The stored configuration, "remote-web.json" in the data directory.
struct Config {
  int64_t formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
  std::string certificateFile;
  std::string privateKeyFile;

  Setup setup() const { return Setup{formatVersion, address, origins}; }

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &Config::formatVersion), json::Field("address", &Config::address),
                   json::Field("origins", &Config::origins),
                   json::Field("certificateFile", &Config::certificateFile),
                   json::Field("privateKeyFile", &Config::privateKeyFile));
};

// The public result of a configuration.
struct Report {
  int64_t formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
  std::string certificateFile;
  std::string certificatePem;
  std::string certificateSha256;
  std::string expiresAt;
  bool selfSigned = false;
  bool browserTrustNeeded = false;
  bool servicesStarted = false;
  bool plcContacted = false;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Report::formatVersion), json::Field("address", &Report::address),
      json::Field("origins", &Report::origins), json::Field("certificateFile", &Report::certificateFile),
      json::Field("certificatePem", &Report::certificatePem),
      json::Field("certificateSha256", &Report::certificateSha256), json::Field("expiresAt", &Report::expiresAt),
      json::Field("selfSigned", &Report::selfSigned), json::Field("browserTrustNeeded", &Report::browserTrustNeeded),
      json::Field("servicesStarted", &Report::servicesStarted), json::Field("plcContacted", &Report::plcContacted));
};

// One origin's host part: the host (without brackets) and the port text.
struct Authority {
  std::string hostPort;  // as written after "https://"
  std::string host;      // an IPv6 address without its brackets
};

// The authorities of a setup, in origin order, or the refusal.
Result<std::vector<Authority>> Authorities(const Setup& setup);
inline Status Validate(const Setup& setup) { return Authorities(setup).status(); }

// One strict setup document (undeclared members and trailing content refused).
Result<Setup> DecodeSetup(std::string_view bytes);

// Checks a report against the setup it was made for, at `now`.
Status ValidateReportAt(const Report& report, const Setup& setup, std::chrono::system_clock::time_point now);
inline Status ValidateReport(const Report& report, const Setup& setup) {
  return ValidateReportAt(report, setup, std::chrono::system_clock::now());
}

// A literal IPv4 address (dotted decimal, no leading zeros) or IPv6 address.
bool IsLiteralIPv4(std::string_view text);
bool IsLiteralIPv6(std::string_view text);

}  // namespace pexo::remoteweb
