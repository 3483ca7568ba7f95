// The signed installation: its private request and the plan derived from
// it, the running installer and the known folders. The plan fixes the two
// installation plans (target and initial), the before and candidate
// releases, the exact bytes of "updates.json" and "software-state.json" and
// the bootstrap record expected on disk. Everything here only computes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/provision/provision_request.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::managed {

inline constexpr size_t kSignedRequestLimit = 1'048'576;
inline constexpr uint32_t kSignedFileMode = 0600;

inline constexpr std::string_view kSignedRequestStrict = "strict bounded signed Windows installation request required";
inline constexpr std::string_view kSignedUpdateRequired =
    "content-addressed signed Manager update and expected current binary required";
inline constexpr std::string_view kSignedKeyRequired = "explicit RSA software key of at least 3072 bits required";
inline constexpr std::string_view kSignedPackageDiffers = "signed Windows package differs from the exact installer executable";
inline constexpr std::string_view kEngineeringReceiptRequired =
    "completed matching engineering enrollment required; no adoption or reset";
inline constexpr std::string_view kEngineeringRequestDiffers =
    "original engineering request, authentication and enrollment must match exactly";
inline constexpr std::string_view kEngineeringNotNewer =
    "engineering adoption requires a verified newer signed Manager release";
inline constexpr std::string_view kEngineeringChangesSettings =
    "engineering adoption must preserve configuration and private settings";
inline constexpr std::string_view kAdoptionPolicyDiffers =
    "signed Windows adoption policy differs from the exact retained baseline";
inline constexpr std::string_view kUnknownBootstrapPhase = "unknown signed Windows bootstrap phase";
inline constexpr std::string_view kBootstrapDiffers = "Windows signed bootstrap differs from this exact request/code/layout";
inline constexpr std::string_view kAdoptionNotSelecting =
    "signed Windows adoption is not selecting or running its verified candidate";
inline constexpr std::string_view kManagerVersionDiffers =
    "authenticated Manager version differs from its recorded SCM selection";

// Bootstrap record phases.
inline constexpr std::string_view kBootstrapPrepared = "prepared";
inline constexpr std::string_view kBootstrapApplying = "applying";
inline constexpr std::string_view kBootstrapComplete = "complete";
inline constexpr std::string_view kBootstrapRecovering = "recovering";
inline constexpr std::string_view kBootstrapRecovered = "recovered";
inline constexpr std::string_view kBootstrapRecoveryRequired = "recovery_required";

bool IsBootstrapPhase(std::string_view phase);

struct WindowsSignedProvisionRequest {
  int64_t formatVersion = 0;
  provision::WindowsProvisionRequest provision;
  std::string publicKey;  // PEM, RSA of at least 3072 bits
  managerwire::ManagerSoftwareUpdate software;

  using R = WindowsSignedProvisionRequest;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &R::formatVersion), json::Field("provision", &R::provision),
                   json::Field("publicKey", &R::publicKey), json::Field("software", &R::software));
};

// 1..kSignedRequestLimit bytes of exactly one strict request, then the
// installation request's rules, the update record, a strict envelope and
// the key, in that order.
Result<WindowsSignedProvisionRequest> DecodeWindowsSignedProvisionRequest(std::string_view bytes);

// Lower-case hex SHA-256 of the request's compact encoding (secrets included).
std::string windowsSignedProvisionDigest(const WindowsSignedProvisionRequest& request);

// The Manager release verifier for `publicKey` admitting releases newer
// than `floor`, on windows-amd64; `paths` only matter for staging.
updates::Manager windowsSignedVerifier(std::string_view publicKey, std::string_view floor = "0.0.0",
                                       updates::Paths paths = {});

struct WindowsSignedProvisionPlan {
  provision::WindowsProvisionPlan target;   // the running installer's
  provision::WindowsProvisionPlan initial;  // the inactive Manager a restore returns to
  software::SoftwareRelease before;         // no envelope
  software::SoftwareRelease candidate;
  software::SoftwarePolicy policy;
  software::SoftwareState state;
  software::SoftwareBootstrapReceipt expected;  // phase "prepared"
  std::string floorVersion = "0.0.0";           // of the staging verifier
  int64_t archiveSize = 0;                      // the signed size of the archive

  std::string codeRoot() const;
  const std::string& initialExecutable() const { return initial.managerExecutable; }
  std::string candidateExecutable() const;
  const std::string& policyPath() const { return expected.files[0].path; }
  const std::string& statePath() const { return expected.files[1].path; }
  std::string recordPath() const;

  // Any known phase; every other member equal to the expected record.
  Status validateReceipt(const software::SoftwareBootstrapReceipt& stored) const;
  // validateReceipt, then "applying" or "complete".
  Status validateStartupReceipt(const software::SoftwareBootstrapReceipt& stored) const;
  // The initial executable with the before version, or the candidate
  // executable with the candidate version (paths without regard to case).
  Status verifyManagerVersion(std::string_view executable, std::string_view version) const;
};

// The plan of a fresh signed installation by the running installer of
// `version` whose executable hashes to `executableSha256`.
Result<WindowsSignedProvisionPlan> windowsSignedProvisionFiles(std::string_view programFiles,
                                                               std::string_view programData,
                                                               std::string_view version,
                                                               std::string_view executableSha256,
                                                               const WindowsSignedProvisionRequest& request);

// The plan adopting the completed engineering installation of `receipt`.
Result<WindowsSignedProvisionPlan> windowsSignedEngineeringPlan(std::string_view programFiles,
                                                                std::string_view programData,
                                                                std::string_view version,
                                                                std::string_view executableSha256,
                                                                const WindowsSignedProvisionRequest& request,
                                                                const provision::WindowsProvisionReceipt& receipt);

// The adoption plan rebuilt at service start from the retained policy.
Result<WindowsSignedProvisionPlan> windowsSignedAdoptionForPolicy(std::string_view programFiles,
                                                                  std::string_view programData,
                                                                  const provision::WindowsProvisionRequest& request,
                                                                  const provision::WindowsProvisionReceipt& receipt,
                                                                  const software::SoftwarePolicy& policy);

}  // namespace pexo::manager::managed
