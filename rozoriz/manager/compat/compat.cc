/*
 * Decides whether an enrolled device can take a package, given its manifest. The checks run in a
 * fixed order and the first refusal is returned: package format and platform, required features,
 * provider contract and profile, extra demands of native protocols 33 and 34, host control, and
 * last the protocol lists of the enrollment. Only that last step uses protocolRefusal, which picks
 * the operator's message.
 */
#include "rozoriz/manager/compat/compat.h"

#include <algorithm>

#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/compat/native34_profile.h"
#include "rozoriz/manager/compat/provider_contract.h"

namespace pexo::manager::compat {
namespace {

// The size test must come first: for "amd64" and the suffix "-linux-amd64" the subtraction 5 - 12
// would wrap around and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The reviewed provider, when it serves the enrolled platform.
std::optional<Native34ProviderProfile> providerForEnrollment(const config::Config& config) {
  // The lookup is fixed to linux and amd64, so an enrollment whose platform differs from the
  // profile's gets no provider.
  std::optional<Native34ProviderProfile> profile = reviewedNative34ProviderForPlatform("linux", "amd64");
  if (!profile || profile->platform != config.platform) return std::nullopt;
  return profile;
}

Status protocolRefusal(const config::Config& config, bool backendAccepted, int64_t nativeProtocol) {
  // The specific messages speak only of the native protocol, so they apply only when the backend
  // protocol was accepted. A refused backend, another platform or a native protocol such as 35
  // falls through to the general error.
  if (config.platform == "linux-amd64" && backendAccepted) {
    switch (nativeProtocol) {
      case 32:
        return OperationError("rozoriz_native_compatibility_refresh_required",
                              "Il dispositivo accetta il protocollo nativo31. Aggiornare Manager e recupero, riaprire "
                              "Pexo Rozoriz dal desktop e autorizzare la migrazione compatibilita31 -> 32. Nessun "
                              "progetto modificato.");
      case 33:
        return OperationError("rozoriz_native_numeric_compatibility_refresh_required",
                              "Il progetto richiede protocollo nativo33 e ABI2. Aggiornare Manager, recupero e Viewer "
                              "e autorizzare esplicitamente la compatibilita numerica. Nessun progetto modificato.");
      case 34:
        return OperationError("rozoriz_native_state_compatibility_refresh_required",
                              "Il progetto richiede protocollo nativo34 e ABI2. Qualificare Manager, recupero e "
                              "Viewer e autorizzare esplicitamente la migrazione33 -> 34. Nessun progetto "
                              "modificato.");
      default:
        break;
    }
  }
  return Error("backend/native protocol unsupported by this Manager");
}

}  // namespace

Status compatibleManifestWithSupport(const config::Config& config, const format::Manifest& m, bool enforceHostControl,
                                     const std::optional<FeatureList>& supported) {
  // The joining dash is part of the suffix: for platform "linux-amd64" the target "x-linux-amd64"
  // passes and a bare "linux-amd64" does not. The test for a present contract must stay ahead of
  // the dereference below.
  if ((m.formatVersion != 4 && m.formatVersion != 5) || !m.rozoriz || !endsWith(m.target, "-" + config.platform)) {
    return Error("managed Rozoriz package for the enrolled platform " + config.platform + " required");
  }
  const format::RozorizContract& c = *m.rozoriz;
  const FeatureList& req = c.requiredManagerFeatures;
  PEXO_RETURN_IF_ERROR(requireRozorizContractFeaturesWithSupport(&c, supported));
  PEXO_RETURN_IF_ERROR(validateRozorizProviderContract(m));

  // Applies only to a contract that names a qualification; one with an empty id skips this check.
  if (!c.providerQualificationId.empty() && !providerForEnrollment(config)) {
    return OperationError(std::string(kManagerUpgradeRequired),
                          "Il progetto richiede il profilo provider Manager V3 verificato per questa piattaforma.");
  }
  // Being listed in the enrollment is not enough for protocol 33: the project's own required
  // features must also satisfy this list. The enrollment's list is consulted only at the end.
  if (c.nativeProtocol == 33 &&
      !requireProjectFeatures({"native-protocol-33-v1", "manager-native-numeric-compatibility-v1"}, req).ok()) {
    return OperationError(std::string(kCompilerUpgradeRequired),
                          "Il progetto nativo33 deve dichiarare i requisiti firmati del Manager numerico. Ricompilare "
                          "con il compilatore compatibile.");
  }
  if (c.nativeProtocol == 34) {
    const FeatureList needed = {"native-protocol-34-v1",
                                "native-protocol-33-v1",
                                "compiled-presentation-abi2-v1",
                                "manager-native-state-compatibility-v1",
                                std::string(kCatalogV2Word),
                                std::string(kCatalogV3Word)};
    if (!requireProjectFeatures(needed, req).ok()) {
      return OperationError(std::string(kCompilerUpgradeRequired),
                            "Il progetto nativo34 deve dichiarare i requisiti firmati protocollo34, protocollo33 e "
                            "ABI2 del Manager. Ricompilare con il compilatore compatibile.");
    }
    std::optional<Native34ProviderProfile> profile = providerForEnrollment(config);
    // The order matters: the profile and the artifact count are tested before either is read. A
    // protocol 34 package needs the provider profile even if its qualification id is empty, so the
    // earlier check does not replace this one.
    if (!profile || m.artifacts.size() != 1 || m.artifacts[0].component != "rozoriz" ||
        m.artifacts[0].applicationVersion != profile->rozorizVersion) {
      return OperationError(std::string(kCompilerUpgradeRequired),
                            "Il progetto Native34 deve usare l'App del profilo provider verificato e il catalogo V3 "
                            "firmato.");
    }
  }
  // Device and project must agree. A device with host control and a project that does not declare
  // it asks for a newer compiler; the reverse asks for host setup; both on or both off passes.
  if (enforceHostControl) {
    const bool declared = HasFeature(req, "managed-host-control-v1");
    if (config.hostControl && !declared) {
      return OperationError(std::string(kCompilerUpgradeRequired),
                            "Il dispositivo richiede un progetto compilato con il controllo host gestito. Aggiornare "
                            "il compilatore del progetto.");
    }
    if (!config.hostControl && declared) {
      return OperationError(std::string(kHostSetupRequired),
                            "Predisporre il controllo host gestito nel Manager prima di installare questo progetto.");
    }
  }
  const bool backend = std::find(config.backendProtocols.begin(), config.backendProtocols.end(), m.protocolVersion) !=
                       config.backendProtocols.end();
  // A native protocol of 0 passes without being listed. With enrolled protocols 32 and 33, a
  // contract for 34 makes this false, and on linux-amd64 with an accepted backend the refusal is
  // the native state compatibility one.
  const bool native = c.nativeProtocol == 0 || std::find(config.nativeProtocols.begin(), config.nativeProtocols.end(),
                                                         c.nativeProtocol) != config.nativeProtocols.end();
  if (backend && native) return Status::Ok();
  return protocolRefusal(config, backend, c.nativeProtocol);
}

Status Compatible(const config::Config& config, const format::Manifest& manifest) {
  // The nullopt reaches only the contract feature check; the true turns on the host control
  // comparison.
  return compatibleManifestWithSupport(config, manifest, true, std::nullopt);
}

}  // namespace pexo::manager::compat
