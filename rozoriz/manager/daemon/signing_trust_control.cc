/*
 * Reports the effective signing keys with a revision derived from their content, and adds one key
 * on a request that quotes the revision it was based on. Both paths compute the revision through
 * signingTrustStatus, so a client's copy is comparable with the current one. An addition holds the
 * activation lock from its first read to its read-back. The handlers return the deployment
 * together with the trust, so a client gets both from one answer.
 */
#include "rozoriz/manager/daemon/signing_trust_control.h"

#include "core/base/sha256.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/release/signing_trust.h"

namespace pexo::daemon {

Result<managerwire::SigningTrustStatus> signingTrustStatus(const manager::config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(manager::format::SigningKeys keys,
                        manager::release::effectiveSigningKeys(manager::access::checkTrustedPath, config));
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(keys));
  managerwire::SigningTrustStatus status;
  status.feature = std::string(kSigningTrustFeature);
  // The digest covers identifiers and key values, so adding, removing or altering a key gives a
  // new revision, while repeated reads of the same set agree.
  status.revision = Sha256Hex(text);
  for (const auto& [id, key] : keys)
    status.keys.push_back(managerwire::SigningKeyStatus{id, manager::release::keyFingerprint(key)});
  return status;
}

Result<managerwire::SigningTrustStatus> addSigningKey(const manager::activation::Manager& m,
                                                      const managerwire::ManagerSigningTrust& request) {
  PEXO_RETURN_IF_ERROR(request.Validate());
  // Held until return: the revision compared below, the write and the read-back must all see the
  // same state.
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock lock, m.locked());
  const manager::config::Config& config = m.config();
  PEXO_ASSIGN_OR_RETURN(managerwire::SigningTrustStatus current, signingTrustStatus(config));
  PEXO_ASSIGN_OR_RETURN(manager::format::SigningKeys keys,
                        manager::release::effectiveSigningKeys(manager::access::checkTrustedPath, config));
  // Comes before the revision check so that a retry succeeds. A first call made with revision R1
  // moves the set to R2; the same request sent again still carries R1, but finds its key here and
  // returns the current status.
  if (auto it = keys.find(request.keyId); it != keys.end()) {
    if (it->second == request.publicKey) return current;
    return Error("existing signing key cannot be replaced");
  }
  if (request.expectedRevision != current.revision) {
    return OperationError("signing_trust_revision_changed",
                          "Le chiavi del dispositivo sono cambiate. Aggiornare e confermare nuovamente.");
  }
  PEXO_RETURN_IF_ERROR(manager::format::publicKey(request.publicKey).status());
  // Counts the effective set, not just the keys that go into the record.
  if (keys.size() >= manager::release::kMaxSigningKeys) return Error("signing key capacity reached");
  keys[request.keyId] = request.publicKey;
  manager::release::signingTrustRecord record;
  record.formatVersion = 1;
  record.projectId = config.projectId;
  record.profileId = config.profileId;
  // The record holds the whole list of keys that the configuration lacks, not just the new one.
  // With a configured, a and b effective and c requested, it holds b and c.
  for (const auto& [id, key] : keys) {
    if (!config.trustedKeys.contains(id)) record.keys[id] = key;
  }
  PEXO_RETURN_IF_ERROR(manager::access::checkTrustedPath(config.releaseRoot, config.production()));
  PEXO_RETURN_IF_ERROR(manager::config::atomicJSON(
      winpath::Join(config.releaseRoot, manager::release::kSigningTrustFile), record, 0644));
  // Reads the keys back through the same path as a status request, so success means the new key is
  // effective, not merely written.
  PEXO_ASSIGN_OR_RETURN(managerwire::SigningTrustStatus after, signingTrustStatus(config));
  const std::string fingerprint = manager::release::keyFingerprint(request.publicKey);
  for (const managerwire::SigningKeyStatus& k : after.keys) {
    if (k.keyId == request.keyId && k.fingerprint == fingerprint) return after;
  }
  // The file is already written at this point, so this error does not mean that nothing changed.
  return OperationError("signing_trust_readback_failed",
                        "Chiave pubblicata ma verifica non confermata; controllare lo stato prima di ripetere.");
}

namespace {

// The deployment and the signing trust; the first failure is the error.
control::ControlResponse DeploymentAndTrust(Daemon& d, const Context&, const control::ControlRequest&) {
  control::ControlResponse r = d.Status();
  Status st;
  Result<managerwire::ProjectDeployment> deployment = manager::install::projectDeployment(d.manager());
  if (deployment.ok()) {
    r.projectDeployment = *deployment;
    // Trust is read once the deployment is known. If it fails, the answer carries the deployment
    // as well as the error.
    Result<managerwire::SigningTrustStatus> trust = signingTrustStatus(d.manager().config());
    if (trust.ok()) {
      r.signingTrust = *trust;
    } else {
      st = trust.status();
    }
  } else {
    st = deployment.status();
  }
  r.error = control::controlFailure(st);
  return r;
}

}  // namespace

void AddSigningTrustHandlers(Handlers& h) {
  h.Answer("project-status", DeploymentAndTrust);
  h.Answer("signing-trust", DeploymentAndTrust);  // its "status" action
  h.Change("signing-trust",
           [](Daemon& d, const Context&, const control::ControlRequest& r,
              control::ControlResponse& answer) -> Result<manager::services::BootStatus> {
             const manager::activation::Manager& m = d.manager();
             Result<managerwire::SigningTrustStatus> added = addSigningKey(m, *r.signingTrust);
             if (!added.ok()) return added.status();
             // Runs after the key is stored, so a failure here leaves the key in place; repeating
             // the request then takes the same-key path. The answer is filled only when both
             // results are there.
             Result<managerwire::ProjectDeployment> deployment = manager::install::projectDeployment(m);
             if (!deployment.ok()) return deployment.status();
             answer.signingTrust = *added;
             answer.projectDeployment = *deployment;
             return manager::services::BootStatus{};
           });
}

}  // namespace pexo::daemon
