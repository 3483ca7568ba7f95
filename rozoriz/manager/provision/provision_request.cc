#include "rozoriz/manager/provision/provision_request.h"

#include <string>

#include "core/base/sha256.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager {
namespace {

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// Private text that travels in environment lines and files: no NUL, CR or LF.
bool SingleLine(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) == text.npos; }

bool BoundedLine(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max && SingleLine(text);
}

// One PEM block holding an Ed25519 public key, with nothing but white space
// around it (publicKey itself skips any text before the block).
bool SingleEd25519Block(std::string_view pem) {
  const size_t begin = pem.find("-----BEGIN ");
  return begin != pem.npos && pem.find_first_not_of(" \t\r\n") == begin && publicKey(pem).ok();
}

Status Unavailable() { return Refuse(kProvisionRuleMissing); }

}  // namespace

Status validateInitialRemoteWeb(const RemoteWebSetup& setup, int64_t port, const ProvisionRules& rules) {
  if (!rules.remoteWebSetup) return Unavailable();
  PEXO_RETURN_IF_ERROR(rules.remoteWebSetup(setup));
  const size_t colon = setup.address.rfind(':');
  const std::string_view listener =
      colon == std::string::npos ? std::string_view() : std::string_view(setup.address).substr(colon + 1);
  if (listener == std::to_string(port)) return Refuse(kProvisionPortsDistinct);
  return Status();
}

Status WindowsProvisionRequest::Validate(const ProvisionRules& rules) const {
  if (formatVersion != 1 || !IsEnrollmentIdentifier(projectId) || !IsEnrollmentIdentifier(profileId) ||
      port < 1024 || port > 65535) {
    return Refuse(kProvisionIdentity);
  }
  if (!BoundedLine(authSecret, 32, 4096) || !BoundedLine(backupPassphrase, 32, 4096)) {
    return Refuse(kProvisionSecrets);
  }
  if (trustedKeys.empty() || trustedKeys.size() > 32 || backendProtocols.empty() || backendProtocols.size() > 16) {
    return Refuse(kProvisionEnrollment);
  }
  for (const auto& [name, pem] : trustedKeys) {
    if (!IsEnrollmentIdentifier(name)) return Refuse(kProvisionKeyName);
    if (!SingleEd25519Block(pem)) return Refuse(kProvisionKeyValue);
  }
  for (const std::string& protocol : backendProtocols) {
    if (!BoundedLine(protocol, 1, 64)) return Refuse(kProvisionProtocol);
  }
  if (!nativeProtocols.empty() && (nativeProtocols.size() != 1 || nativeProtocols[0] != 31)) {
    return Refuse(kProvisionNative);
  }
  if (rendererSid.empty() != nativeProtocols.empty() || (!rendererSid.empty() && !windowsSIDShape(rendererSid))) {
    return Refuse(kProvisionRenderer);
  }
  if (remoteWeb) PEXO_RETURN_IF_ERROR(validateInitialRemoteWeb(*remoteWeb, port, rules));
  if (mysql) {
    if (!rules.mysqlURLs) return Unavailable();
    PEXO_RETURN_IF_ERROR(rules.mysqlURLs(mysql->rozorizUrl, mysql->adminUrl));
  }
  return Status();
}

Result<WindowsProvisionRequest> DecodeWindowsProvisionRequest(std::string_view bytes, const ProvisionRules& rules) {
  WindowsProvisionRequest request;
  if (bytes.empty() || bytes.size() > kProvisionRequestLimit || !json::strictJSON(bytes, request).ok()) {
    return Refuse(kProvisionRequestStrict);
  }
  PEXO_RETURN_IF_ERROR(request.Validate(rules));
  return request;
}

std::string windowsProvisionRequestDigest(const WindowsProvisionRequest& request) {
  // The request holds neither doubles nor raw JSON: the encoding cannot fail.
  return Sha256Hex(json::EncodeCompact(request).value());
}

}  // namespace pexo::manager
