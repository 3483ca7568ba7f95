/*
 * Decodes an installation request from bounded strict JSON, checks it rule by rule and computes
 * its digest. Decoding ends in Validate, so a request returned by the decoder has passed the
 * rules; one filled in by hand has not until Validate is called. The rules run in a fixed order
 * and the first failure decides the error text, so moving a rule changes what callers see.
 */
#include "rozoriz/manager/provision/provision_request.h"

#include <string>

#include "core/base/sha256.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::provision {
namespace {

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// Private text that travels in environment lines and files: no NUL, CR or LF.
bool SingleLine(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) == text.npos; }

// Both limits are inclusive and count bytes, not characters.
bool BoundedLine(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max && SingleLine(text);
}

// One PEM block holding an Ed25519 public key, with nothing but white space
// around it (publicKey itself skips any text before the block).
bool SingleEd25519Block(std::string_view pem) {
  // The first BEGIN must also be the first character that is not white space, so "note" before the
  // block is refused here. What follows the block is left to publicKey.
  const size_t begin = pem.find("-----BEGIN ");
  return begin != pem.npos && pem.find_first_not_of(" \t\r\n") == begin && format::publicKey(pem).ok();
}

}  // namespace

Status validateInitialRemoteWeb(const remoteweb::Setup& setup, int64_t port) {
  PEXO_RETURN_IF_ERROR(remoteweb::Validate(setup));
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[2001:db8::1]:8443" gives "8443".
  const size_t colon = setup.address.rfind(':');
  // The view is taken over setup.address itself; a substr of the string would be a temporary that
  // is gone before the comparison.
  const std::string_view listener =
      colon == std::string::npos ? std::string_view() : std::string_view(setup.address).substr(colon + 1);
  if (listener == std::to_string(port)) return Refuse(kProvisionPortsDistinct);
  return Status();
}

Status WindowsProvisionRequest::Validate() const {
  if (formatVersion != 1 || !config::IsEnrollmentIdentifier(projectId) || !config::IsEnrollmentIdentifier(profileId) ||
      port < 1024 || port > 65535) {
    return Refuse(kProvisionIdentity);
  }
  if (!BoundedLine(authSecret, 32, 4096) || !BoundedLine(backupPassphrase, 32, 4096)) {
    return Refuse(kProvisionSecrets);
  }
  // Checked before the loops, which therefore run over at most 32 keys and 16 protocols.
  if (trustedKeys.empty() || trustedKeys.size() > 32 || backendProtocols.empty() || backendProtocols.size() > 16) {
    return Refuse(kProvisionEnrollment);
  }
  for (const auto& [name, pem] : trustedKeys) {
    if (!config::IsEnrollmentIdentifier(name)) return Refuse(kProvisionKeyName);
    if (!SingleEd25519Block(pem)) return Refuse(kProvisionKeyValue);
  }
  for (const std::string& protocol : backendProtocols) {
    if (!BoundedLine(protocol, 1, 64)) return Refuse(kProvisionProtocol);
  }
  // The size is tested before the element is read. Either no entry or the single entry 31 passes.
  if (!nativeProtocols.empty() && (nativeProtocols.size() != 1 || nativeProtocols[0] != 31)) {
    return Refuse(kProvisionNative);
  }
  // Comparing the two empty() results refuses a request with just one of the pair: [31] without a
  // SID gives true against false.
  if (rendererSid.empty() != nativeProtocols.empty() ||
      (!rendererSid.empty() && !access::windowsSIDShape(rendererSid))) {
    return Refuse(kProvisionRenderer);
  }
  if (remoteWeb) PEXO_RETURN_IF_ERROR(validateInitialRemoteWeb(*remoteWeb, port));
  if (mysql) {
    // mysqlURLs takes the backend's URL from an environment, so the request's value is wrapped in
    // one. Only the status is used.
    const config::BackendEnvironment environment{{"PEXO_GO_DATABASE_URL", mysql->rozorizUrl}};
    PEXO_RETURN_IF_ERROR(state::mysqlURLs(environment, mysql->adminUrl).status());
  }
  return Status();
}

Result<WindowsProvisionRequest> DecodeWindowsProvisionRequest(std::string_view bytes) {
  WindowsProvisionRequest request;
  // The size is tested before parsing, and an empty, oversized or malformed input gets the same
  // error.
  if (bytes.empty() || bytes.size() > kProvisionRequestLimit || !json::strictJSON(bytes, request).ok()) {
    return Refuse(kProvisionRequestStrict);
  }
  PEXO_RETURN_IF_ERROR(request.Validate());
  return request;
}

std::string windowsProvisionRequestDigest(const WindowsProvisionRequest& request) {
  // The request holds neither doubles nor raw JSON: the encoding cannot fail.
  return Sha256Hex(json::EncodeCompact(request).value());
}

}  // namespace pexo::manager::provision
