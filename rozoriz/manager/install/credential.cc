/*
 * Guards and updates the encrypted credential store, a config file and a key file that are only
 * usable as a pair. A fresh store is created or verified by prepareFreshRozorizStore; later
 * changes go through planCredentials, which wraps the plain state controller in a CredentialState.
 * That layer lets the wrapped controller act first, then checks the incoming credentials against
 * the signed manifest and the stored ones, and writes only if something differs. Snapshot and
 * Restore are passed straight through, so undoing a credential write rests on the wrapped
 * controller's snapshot.
 */
#include "rozoriz/manager/install/credential.h"

#include <openssl/x509.h>

#include <charconv>
#include <map>
#include <set>

#include "core/managerwire/pem.h"
#include "core/platform/protect.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/access/trusted_path.h"

namespace pexo::manager::install {

namespace configstore = win::configstore;

namespace {

// Lstat of one file of the pair: absent, or a regular file of bounded size
// (the key of exactly 32 bytes). `refusal` names the caller's sentence.
Result<bool> pairFilePresent(const std::string& path, bool key, std::string_view refusal) {
  // Lstat does not follow links, so a link is refused as not regular. Only "not found" counts as
  // absent; another error is a refusal, because treating an unreadable file as absent could lead
  // to a new store being created in its place.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok() && IsNotFound(st.status())) return false;
  if (!st.ok() || !st->IsRegular() || st->size > kCredentialFileLimit ||
      (key && st->size != configstore::kKeyBytes)) {
    return Error(std::string(refusal));
  }
  return true;
}

// Whether `text` holds at least one PEM certificate that parses.
bool holdsCertificate(std::string_view text) {
  std::optional<managerwire::PemBlock> block;
  // Walks the text block by block, skipping other block types and blocks with headers, and stops
  // at the first certificate that parses. Empty text or text without such a block gives false.
  while ((block = managerwire::DecodePem(text)).has_value()) {
    if (block->type == "CERTIFICATE" && !block->headers) {
      // d2i_X509 advances the pointer it is given, so it works on a copy.
      const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
      if (cert != nullptr) {
        X509_free(cert);
        return true;
      }
    }
    text = block->rest;
  }
  return false;
}

// Shared by the comparison in plan and the write in Prepare, so both see the same value. The
// reference is left out because it is the map key, and the type because it is only checked against
// the manifest.
configstore::CredentialValue incomingValue(const managerwire::RozorizCredential& c) {
  configstore::CredentialValue v;
  v.username = c.username;
  v.password = c.password;
  v.ca = c.ca;
  return v;
}

// Accepts the text only if it is consumed whole: "12a" stops at the letter and fails, as do an
// empty string and a number too large for 64 bits.
bool parseNumber(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Requires exactly three groups of digits: "0.8.1" passes, while "0.8" has too few groups, "0..1"
// has an empty one and "1.2.3-rc1" contains other characters.
bool semanticVersion(std::string_view v) {
  int parts = 1;
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit) return false;
      ++parts;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit && parts == 3;
}

}  // namespace

std::string RozorizCredentialDir(const config::Config& config) { return winpath::Join(config.rozorizDataRoot, "data"); }
std::string RozorizCredentialConfigPath(const config::Config& config) {
  return winpath::Join(RozorizCredentialDir(config), kCredentialConfigName);
}
std::string RozorizCredentialKeyPath(const config::Config& config) {
  return winpath::Join(RozorizCredentialDir(config), kCredentialKeyName);
}

Result<win::Sid> rozorizCredentialAccount(const config::Config& config) {
  if (!config.production()) return win::CurrentAccountSid();
  Result<win::AccountInfo> account = win::LookupAccountName(config::kBackendServiceAccount);
  // An account whose SID has no sub-authorities is refused like one that cannot be looked up, so
  // the ownership checks never run against such an incomplete identity.
  if (!account.ok() || account->sid.sub_authorities().empty()) return Error(std::string(kBackendAccountRequired));
  return account->sid;
}

Status checkRozorizCredentialFile(std::string_view path, const config::Config& config) {
  // Opens a link itself rather than its target, asks for read-control so the security descriptor
  // can be read, and shares reading only, which keeps writers out while the handle is open. The
  // check then works on this handle, so the path cannot be switched to another file in between.
  PEXO_ASSIGN_OR_RETURN(win::File file,
                        win::CreateFile(path, win::kGenericRead | win::kReadControl, win::kFileShareRead, nullptr,
                                        win::kOpenExisting, win::kFileFlagOpenReparsePoint));
  Result<win::Sid> account = rozorizCredentialAccount(config);
  Status checked =
      account.ok() ? access::checkWindowsStateObject(file, *account, false, config.production()) : account.status();
  // Closes the file whatever the check said; a failed check takes precedence over a failed close
  // in the returned status.
  Status closed = file.Close();
  return checked.ok() ? closed : checked;
}

// Outside production this does nothing and succeeds. In production it can be repeated: an intact
// pair is verified and given to the backend account again, not replaced.
Status prepareFreshRozorizStore(const config::Config& config, services::TransactionalState& state) {
  if (!config.production()) return Status();
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr owner, state.ownerLock());
  const std::string configPath = RozorizCredentialConfigPath(config);
  const std::string keyPath = RozorizCredentialKeyPath(config);
  int present = 0;
  for (const std::string* path : {&configPath, &keyPath}) {
    PEXO_ASSIGN_OR_RETURN(bool here, pairFilePresent(*path, path == &keyPath, kCheckpointNotExact));
    if (!here) continue;
    PEXO_RETURN_IF_ERROR(checkRozorizCredentialFile(*path, config));
    ++present;
  }
  // One file without its partner is an error because neither can be recreated: a new key would not
  // open the old config, and an old key does not bring back the lost credentials.
  if (present == 1) return Error(std::string(kCheckpointPartial));
  configstore::Store store(configPath, std::string(configstore::kRozorizLabel));
  if (present == 0) PEXO_RETURN_IF_ERROR(store.Initialize());
  // Runs for a newly created pair too, proving that key and config belong together before
  // ownership is handed over.
  if (!store.Load().ok()) return Error(std::string(kCheckpointAuthentication));
  for (const std::string* path : {&configPath, &keyPath}) {
    // Ownership is set first and checked second, since files just created here need not belong to
    // the backend account yet.
    PEXO_RETURN_IF_ERROR(state.setStateOwnership(*path));
    PEXO_RETURN_IF_ERROR(checkRozorizCredentialFile(*path, config));
  }
  owner.reset();
  return Status();
}

// The first "rozoriz" artifact with a well-formed version decides; artifacts with other version
// texts are skipped, and without a match the answer is false.
bool backendSupportsCredentialCA(const format::Manifest& manifest) {
  for (const format::Artifact& a : manifest.artifacts) {
    if (a.component != "rozoriz" || !semanticVersion(a.applicationVersion)) continue;
    std::string_view v = a.applicationVersion;
    // Both dots are certain to be found because semanticVersion has already accepted the text.
    size_t d1 = v.find('.');
    size_t d2 = v.find('.', d1 + 1);
    uint64_t major = 0, minor = 0, patch = 0;
    if (!parseNumber(v.substr(0, d1), major) || !parseNumber(v.substr(d1 + 1, d2 - d1 - 1), minor) ||
        !parseNumber(v.substr(d2 + 1), patch)) {
      return false;
    }
    // True for anything above 0.8.0: 0.8.1 passes on the patch, 0.9.0 on the minor and 1.0.0 on
    // the major number, while 0.8.0 itself fails.
    return major > 0 || minor > 8 || (minor == 8 && patch > 0);
  }
  return false;
}

CredentialState::CredentialState(std::shared_ptr<services::TransactionalState> state,
                                 std::vector<managerwire::RozorizCredential> incoming)
    : state_(std::move(state)), incoming_(std::move(incoming)) {}

// Unlike the fresh-store preparation, an absent file is an error here and nothing is created. The
// directory is checked before the files in it, and the returned store has not been loaded yet, so
// the caller still has to find out whether it authenticates.
Result<std::unique_ptr<configstore::Store>> CredentialState::store() {
  const config::Config& config = state_->enrollment();
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(RozorizCredentialDir(config), false));
  const std::string configPath = RozorizCredentialConfigPath(config);
  const std::string keyPath = RozorizCredentialKeyPath(config);
  for (const std::string* path : {&configPath, &keyPath}) {
    PEXO_ASSIGN_OR_RETURN(bool here, pairFilePresent(*path, path == &keyPath, kCredentialsRequired));
    if (!here) return Error(std::string(kCredentialsRequired));
    PEXO_RETURN_IF_ERROR(checkRozorizCredentialFile(*path, config));
  }
  return std::make_unique<configstore::Store>(configPath, std::string(configstore::kRozorizLabel));
}

Result<CredentialPlan> planCredentials(const std::shared_ptr<services::StateController>& managerState,
                                       const format::Release& candidate,
                                       std::vector<managerwire::RozorizCredential> incoming) {
  // Only the plain controller itself takes the credentials layer.
  std::shared_ptr<services::TransactionalState> plain = transactionalStateOf(managerState);
  // A layered controller returns the one it wraps, so the pointers differ and it is refused. This
  // also keeps one CredentialState from being stacked on another.
  if (!plain || plain.get() != managerState.get()) return Error(std::string(kCredentialControllerRequired));
  CredentialPlan p;
  p.state = std::make_shared<CredentialState>(std::move(plain), std::move(incoming));
  PEXO_ASSIGN_OR_RETURN(p.changed, p.state->plan(candidate));
  return p;
}

// Writes nothing. It lays the incoming credentials over the stored ones in `working`, so a
// manifest reference may be satisfied by either source, and reports whether an incoming value
// differs from what is on disk.
Result<bool> CredentialState::plan(const format::Release& candidate) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<configstore::Store> s, store());
  Result<configstore::Config> loaded = s->Load();
  if (!loaded.ok()) return Error(std::string(kCredentialStoreAuthentication));
  const format::Manifest& m = candidate.manifest;
  std::map<std::string, configstore::CredentialValue> working;
  for (const auto& [name, c] : loaded->Credentials) working[name] = c.value;
  std::set<std::string> provided;
  bool changed = false;
  for (const managerwire::RozorizCredential& c : incoming_) {
    // An undeclared reference and a declared one of another type get the same refusal, so a
    // request can only supply what the signed manifest lists.
    auto typed = m.credentialTypes.find(c.ref);
    if (typed == m.credentialTypes.end() || typed->second != c.type) {
      return Error(std::string(kCredentialTypeDiffers));
    }
    if (!c.ca.empty() && !holdsCertificate(c.ca)) return Error(std::string(kInvalidCredentialCA));
    provided.insert(c.ref);
    configstore::CredentialValue value = incomingValue(c);
    working[c.ref] = value;
    // Compares with the loaded store and not with `working`, which already holds the new value and
    // would always look equal.
    auto stored = loaded->Credentials.find(c.ref);
    if (stored == loaded->Credentials.end() || !(stored->second.value == value)) changed = true;
  }
  for (const std::string& ref : m.credentialRefs) {
    auto it = working.find(ref);
    if (it == working.end()) return Error(std::string(kCredentialNotProvisioned));
    // Looks at the merged value, so a stored CA counts as well: moving to a 0.8.0 backend is
    // refused even when the request brings no credentials.
    if (!it->second.ca.empty() && !backendSupportsCredentialCA(m)) {
      return Error(std::string(kCredentialCAUnsupported));
    }
  }
  return changed;
}

// This plan is a preview made without taking the locks; Prepare plans again because the store may
// change in between.
Status CredentialState::ValidateChange(const Context& ctx, const format::Release* current,
                                       const format::Release& candidate) {
  PEXO_RETURN_IF_ERROR(state_->ValidateChange(ctx, current, candidate));
  return plan(candidate).status();
}

// Returns true if either the wrapped controller or the credential write changed something. The
// locks are taken only after the wrapped Prepare has returned, and they cover both the renewed
// plan and the write, so the comparison still holds when the store is updated.
Result<bool> CredentialState::Prepare(const Context& ctx, const format::Release* current,
                                      const format::Release& candidate, const manager::services::Snapshot& snapshot) {
  Result<bool> inner = state_->Prepare(ctx, current, candidate, snapshot);
  if (!inner.ok()) return inner;
  const bool innerChanged = *inner;
  Result<services::HeldPtr> operation = state_->operationLock();
  if (!operation.ok()) return operation.status();
  Result<services::HeldPtr> owner = state_->ownerLock();
  if (!owner.ok()) return owner.status();
  // Releases the owner lock, then the operation lock.
  auto release = [&] {
    owner->reset();
    operation->reset();
  };
  Result<bool> planned = plan(candidate);
  // Without a difference the store is left untouched and the wrapped controller's answer stands.
  if (!planned.ok() || !*planned) {
    release();
    if (!planned.ok()) return planned.status();
    return innerChanged;
  }
  Status written;
  Result<std::unique_ptr<configstore::Store>> s = store();
  if (!s.ok()) {
    written = s.status();
  } else {
    // Replaces only the references in the request; other stored credentials remain. If a reference
    // occurs twice, the later entry wins, as it does in plan.
    written = (*s)->Update([&](configstore::Config& config) {
      for (const managerwire::RozorizCredential& c : incoming_) {
        config.Credentials[c.ref] = configstore::Credential{c.ref, incomingValue(c)};
      }
      return Status();
    });
    // Ownership is set again after a successful write, over the whole data root, so that the
    // backend account can still use the files the update wrote.
    if (written.ok()) written = state_->setStateOwnership(state_->enrollment().rozorizDataRoot);
  }
  release();
  // The store may have changed from here on: compensation restores it.
  if (!written.ok()) return written;
  // The write alone is a change, even if the wrapped controller reported none.
  return true;
}

std::shared_ptr<services::TransactionalState> transactionalStateOf(
    const std::shared_ptr<services::StateController>& state) {
  return state ? state->transactionalState() : nullptr;
}

Result<manager::services::Snapshot> CredentialState::Snapshot(const Context& ctx, const format::Release* current) {
  return state_->Snapshot(ctx, current);
}

Status CredentialState::Restore(const Context& ctx, const manager::services::Snapshot& snapshot) {
  return state_->Restore(ctx, snapshot);
}

}  // namespace pexo::manager::install
