/*
 * Turns a control request into a stored record that a later request with the same id can be
 * compared against. privateControlDigest hashes the full request, Pending keeps that digest beside
 * a copy stripped of its secrets, and ReceiptStore files the record under the request id. On a
 * retry the record is read back and Matches decides, by digest whenever one was stored. The digest
 * has to be taken before the secrets are dropped, or a retry with another password would look the
 * same.
 */
#include "rozoriz/manager/daemon/receipt.h"

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/peer_identity.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/frame_policy.h"

namespace pexo::daemon {

using control::ControlRequest;
using control::EncodeControlRequest;
using control::Identity;

namespace {

constexpr uint64_t kReceiptLimit = 1048576;

// Shortest HMAC key accepted, in bytes: a key of 31 is refused, one of 32 is used.
constexpr size_t kReceiptKeyMin = 32;

// Requests whose secrets may enter the digest only through the keyed HMAC:
// an initial administrator, presentation credentials, and install
// credentials (a bare hash of a password would allow offline guessing).
bool CarriesSecrets(const ControlRequest& r) {
  return (r.initialization && r.initialization->administrator) ||
         (r.presentation && !r.presentation->credentials.empty()) || (r.install && !r.install->credentials.empty());
}

}  // namespace

// The digest comes from the caller because it covers the full request, while the copy kept here
// has lost its secrets. `complete` stays false until the answer is recorded.
controlReceipt controlReceipt::Pending(const ControlRequest& request, std::string digest,
                                       const manager::config::Config& config, std::string_view version) {
  controlReceipt r;
  r.formatVersion = 1;
  r.request = WithoutSecrets(request);
  r.requestSha256 = std::move(digest);
  r.response.managerProtocol = 1;
  // A request without a scope is answered for the project and profile of this Manager's own
  // config.
  r.response.identity = request.scope ? *request.scope : Identity{config.projectId, config.profileId};
  r.response.managerVersion = std::string(version);
  r.response.managerProcessId = control::CurrentProcessId();
  return r;
}

bool controlReceipt::Matches(const ControlRequest& incoming, const std::string& digest) const {
  if (formatVersion != 1) return false;
  // A stored digest settles the match alone. Only a receipt without one falls through to comparing
  // the two encodings, where a failed encoding counts as no match.
  if (!requestSha256.empty()) return requestSha256 == digest;
  Result<std::string> stored = EncodeControlRequest(request), now = EncodeControlRequest(incoming);
  return stored.ok() && now.ok() && *stored == *now;
}

ControlRequest WithoutSecrets(const ControlRequest& request) {
  ControlRequest r = request;
  if (r.install) r.install->credentials.clear();
  if (r.presentation) r.presentation->credentials.clear();
  if (r.initialization) r.initialization->administrator.reset();
  return r;
}

Result<std::string> privateControlDigest(const ControlRequest& request,
                                         const std::shared_ptr<manager::services::StateController>& state) {
  if (!CarriesSecrets(request)) {
    std::string digest = controlRequestDigest(request);
    if (digest.empty()) return Error("control request cannot be encoded");
    return digest;
  }
  // From here on each failure is an error, not a fall back to the plain digest, since that would
  // put an unkeyed hash of a password on disk.
  std::shared_ptr<manager::services::TransactionalState> plain = manager::install::transactionalStateOf(state);
  if (plain == nullptr) return Error("private Rozoriz initialization controller required");
  Result<manager::config::BackendEnvironment> env =
      manager::config::loadBackendEnvironment(plain->privateEnvironment(), plain->enrollment());
  if (!env.ok()) return Error("private Rozoriz initialization receipt key unavailable");
  auto key = env->find("PEXO_GO_AUTH_SECRET");
  if (key == env->end() || key->second.size() < kReceiptKeyMin) {
    return Error("private Rozoriz initialization receipt key unavailable");
  }
  // The text still holds the secrets, so the same request with a different password gets a
  // different digest.
  Result<std::string> text = EncodeControlRequest(request);
  if (!text.ok()) return Error("control request cannot be encoded");
  std::string digest = HmacSha256Hex(key->second, *text);
  if (digest.empty()) return Error("control request cannot be encoded");
  return digest;
}

ReceiptStore::ReceiptStore(const manager::config::Config& config)
    : dir_(winpath::Join(manager::config::StateDataDir(config), "control-receipts")) {}

Status ReceiptStore::Prepare() const {
  // An existing directory still goes through mkdirAllExact with mode 0700, but needs no flush of
  // its parent.
  if (win::Lstat(dir_).ok()) return manager::config::mkdirAllExact(dir_, 0700);
  PEXO_RETURN_IF_ERROR(manager::config::mkdirAllExact(dir_, 0700));
  // A new directory's name lasts only once its parent is flushed; without
  // that a power loss could take the receipts in it along.
  return win::atomic::FlushDirectory(winpath::Dir(dir_));
}

// Canonicalizing first gives two spellings of one UUID, such as upper and lower case, the same
// file.
std::string ReceiptStore::PathOf(std::string_view requestId) const {
  Result<std::string> canonical = CanonicalUuid(requestId);
  return winpath::Join(dir_, (canonical.ok() ? *canonical : std::string(requestId)) + ".json");
}

Result<std::optional<controlReceipt>> ReceiptStore::Read(std::string_view requestId) const {
  // A receipt that does not decode reads as an empty one.
  return manager::config::readRecordFile(PathOf(requestId), kReceiptLimit,
                                         [](std::string_view bytes) -> Result<controlReceipt> {
                                           controlReceipt r;
                                           // The record is replaced whole, so no field of a failed
                                           // decode survives. With formatVersion 0 the read
                                           // succeeds, yet Matches returns false for each request.
                                           if (!json::strictJSON(bytes, r).ok()) r = controlReceipt{};
                                           return r;
                                         });
}

Status ReceiptStore::Write(std::string_view requestId, const controlReceipt& receipt) const {
  return manager::config::atomicJSON(PathOf(requestId), receipt, 0600);
}

}  // namespace pexo::daemon
