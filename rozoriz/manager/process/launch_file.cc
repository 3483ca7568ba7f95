/*
 * Hands a start request to the backend service in a JSON file and checks the receipt that answers
 * it. The writer, which must be LocalSystem, validates the launch, opens the parent directories to
 * the backend's account, writes the file and then sets its ACL to SYSTEM plus backend read. The
 * reader checks that ACL before the bytes, then the contents, then that the path is the one the
 * contents name. Both return the SHA-256 of the file, and a receipt repeats that digest under an
 * HMAC keyed with the launch's manager secret, which ties it to that launch.
 */
#include "rozoriz/manager/process/launch_file.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::process {
namespace {

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Unpadded base64url text to bytes; none unless encoding them again gives
// exactly the same text.
std::optional<std::string> DecodeBase64Url(std::string_view text) {
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // Padding and the standard alphabet are refused up front; after the swap above, a + in the
      // text would look the same as a converted -.
      return std::nullopt;
    }
  }
  // One character left over carries 6 bits, less than a byte, so no input encodes to such a
  // length. A 43-character text gets one = and gives 32 bytes.
  if (std.size() % 4 == 1) return std::nullopt;
  while (std.size() % 4 != 0) std += '=';
  Result<std::string> bytes = Base64Decode(std, Base64Rules{.skip_line_breaks = false, .canonical = true});
  if (!bytes.ok()) return std::nullopt;
  std::string again = Base64Encode(*bytes);
  while (!again.empty() && again.back() == '=') again.pop_back();
  for (char& c : again) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (again != text) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// The file name comes from the request id, which validateShape has already required to be a UUID
// when the writer or reader gets here, so it cannot bring in path separators.
std::string LaunchPath(const config::Config& config, std::string_view requestId) {
  return winpath::Join({config.stateRoot, "data", "backend-launch", std::string(requestId) + ".json"});
}

}  // namespace

Status BackendServiceLaunch::validateShape() const {
  const bool strict = formatVersion == 1 && config.production() && config.platform == config::kExecutablePlatform &&
                      config::IsEnrollmentIdentifier(config.projectId) &&
                      config::IsEnrollmentIdentifier(config.profileId) && config::IsEnrollmentIdentifier(releaseName) &&
                      config::IsEnrollmentIdentifier(buildId) && IsUuid(requestId) && IsUuid(startupOperationId) &&
                      IsLowerHex64(manifestSha256);
  if (!strict) return Error(std::string(kLaunchStrictRequired));
  if (port < 1024 || port > 65535 || managerSecret.size() < 32 || managerSecret.size() > 256) {
    return Error(std::string(kLaunchStrictRequired));
  }
  std::optional<std::string> secret = DecodeBase64Url(managerSecret);
  // Both sizes count: 32 characters pass the text limit but hold only 24 bytes and fail here. The
  // shortest secret that passes has 43 characters.
  if (!secret || secret->size() < 32 || secret->size() > 128) return Error(std::string(kLaunchSecretRequired));
  if (windowsNative) {
    // Backend and renderer need different accounts, and the protocol list must be exactly 31, with
    // nothing missing or added.
    if (!access::windowsSIDShape(windowsNative->backendSid) || !access::windowsSIDShape(windowsNative->rendererSid) ||
        windowsNative->backendSid == windowsNative->rendererSid || config.nativeProtocols != std::vector<int64_t>{31}) {
      return Error(std::string(kLaunchNativeIdentities));
    }
  }
  return config::validateBackendEnvironment(environment);
}

Status BackendServiceLaunch::validateNativeRenderer(const std::vector<std::string>& renderers) const {
  const bool native = std::find(renderers.begin(), renderers.end(), "native") != renderers.end();
  // Refuses both ways: a native renderer without its identities, and identities without the
  // renderer.
  if (native != windowsNative.has_value()) return Error(std::string(kLaunchRendererDiffers));
  return validateShape();
}

Result<win::Sid> requireBackendServiceAccount() {
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, config::backendServiceSID());
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || token->user != backend) {
    return Error("backend host must run under its dedicated virtual service account, not Manager/SYSTEM");
  }
  return backend;
}

std::string BackendLaunchDir(const config::Config& config) {
  return winpath::Join({config.stateRoot, "data", "backend-launch"});
}

std::string BackendServiceReceiptPath(const config::Config& config, std::string_view requestId) {
  return winpath::Join({config.rozorizDataRoot, "cache", "service-child-" + std::string(requestId) + ".json"});
}

std::string backendServiceMAC(const BackendServiceLaunch& launch, const BackendServiceReceipt& receipt) {
  // The MAC cannot cover itself, so it is blanked in a copy first. Making and checking a receipt
  // both come through here and so encode the same fields in the same way.
  BackendServiceReceipt unsigned_ = receipt;
  unsigned_.mac.clear();
  Result<std::string> compact = json::EncodeCompact(unsigned_);
  return HmacSha256Hex(launch.managerSecret, compact.ok() ? *compact : std::string());
}

Result<BackendServiceReceipt> newBackendServiceReceipt(std::string_view launchSha256, int64_t hostProcessId,
                                                       int64_t processId, int64_t processCreationTime,
                                                       const BackendServiceLaunch& launch) {
  PEXO_RETURN_IF_ERROR(launch.validateShape());
  if (!IsLowerHex64(launchSha256) || hostProcessId <= 0 || processId <= 0 || hostProcessId == processId ||
      processCreationTime <= 0) {
    return Error(std::string(kReceiptIdentities));
  }
  BackendServiceReceipt r;
  r.projectId = launch.config.projectId;
  r.profileId = launch.config.profileId;
  r.requestId = launch.requestId;
  r.startupOperationId = launch.startupOperationId;
  r.buildId = launch.buildId;
  r.launchSha256 = std::string(launchSha256);
  r.hostProcessId = hostProcessId;
  r.processId = processId;
  r.processCreationTime = processCreationTime;
  r.mac = backendServiceMAC(launch, r);
  return r;
}

Status BackendServiceReceipt::validate(const BackendServiceLaunch& launch, std::string_view expectedSha256,
                                       int64_t expectedHostPid) const {
  PEXO_RETURN_IF_ERROR(launch.validateShape());
  // The digest and host process id are compared with the caller's values, not just checked for
  // shape, so a receipt for another launch or host is turned down before the MAC is computed.
  const bool same = formatVersion == 1 && projectId == launch.config.projectId &&
                    profileId == launch.config.profileId && requestId == launch.requestId &&
                    startupOperationId == launch.startupOperationId && buildId == launch.buildId &&
                    IsLowerHex64(launchSha256) && launchSha256 == expectedSha256 && hostProcessId == expectedHostPid &&
                    hostProcessId > 0 && processId > 0 && processId != hostProcessId && processCreationTime > 0 &&
                    IsLowerHex64(mac);
  if (!same) return Error(std::string(kReceiptMismatch));
  std::optional<std::string> got = DecodeHex(mac);
  std::optional<std::string> want = DecodeHex(backendServiceMAC(launch, *this));
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  // Its running time does not depend on where they differ.
  if (!got || !want || got->size() != want->size() || CRYPTO_memcmp(got->data(), want->data(), got->size()) != 0) {
    return Error(std::string(kReceiptUnauthenticated));
  }
  return Status();
}

Status checkBackendLaunchACL(std::string_view path, const win::Sid& backend) {
  PEXO_RETURN_IF_ERROR(access::checkWindowsProtectedReadPath(path, true));
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::GetNamedSecurityInfo(path, win::secinfo::kOwner | win::secinfo::kDacl));
  if (!sd.owner || *sd.owner != win::sids::LocalSystem()) return Error(std::string(kLaunchOwner));
  // On Windows a missing or null DACL grants everyone access, so it is refused instead of being
  // read as no entries.
  if (!sd.dacl_present() || !sd.dacl || sd.dacl->empty()) return Error(std::string(kLaunchDaclRequired));
  for (const win::Ace& ace : *sd.dacl) {
    // 16 bytes are a 4-byte header, a 4-byte mask and the 8-byte fixed part of a SID. The next
    // test needs the whole SID to fit: SYSTEM's takes 12 bytes, so its entry needs at least 20.
    if (ace.type != win::AceType::kAccessAllowed || ace.size() < 16) return Error(std::string(kLaunchAclUnsupported));
    if (!win::Sid::Parse(ace.sid.ToString()).ok() || ace.sid.Length() + 8 > ace.size()) {
      return Error(std::string(kLaunchAclIdentity));
    }
    if (ace.sid == win::sids::LocalSystem()) continue;
    if (ace.sid == backend && (ace.mask & kLaunchBackendForbidden) == 0) continue;
    // Reached by any other account, even with read access alone, and by the backend when its mask
    // has a forbidden bit.
    return Error(std::string(kLaunchAclGrants));
  }
  return Status();
}

Result<WrittenLaunch> writeWindowsBackendLaunch(const BackendServiceLaunch& launch) {
  PEXO_RETURN_IF_ERROR(launch.validateShape());
  PEXO_RETURN_IF_ERROR(launch.config.Validate());
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || !token->IsLocalSystem()) return Error(std::string(kLaunchOnlySystem));
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, config::backendServiceSID());

  const config::Config& config = launch.config;
  const std::string dir = BackendLaunchDir(config);
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(dir, 0700));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, true));
  for (const std::string& d : {config.stateRoot, config::StateDataDir(config), dir}) {
    PEXO_RETURN_IF_ERROR(backendLaunchTraversal(d, backend));
  }
  const std::string path = LaunchPath(config, launch.requestId);
  Result<uint32_t> existing = win::GetFileAttributes(path);
  // Success means the file is there, and an error other than not-found leaves that open; both stop
  // the write, so an earlier launch is not replaced.
  if (existing.ok() || !IsNotFound(existing.status())) return Error(std::string(kLaunchExists));
  PEXO_RETURN_IF_ERROR(config::atomicJSON(path, launch, 0600));

  // The file is complete before the backend is let in: SYSTEM keeps full access, the backend gets
  // read, and P keeps inherited entries out.
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::SddlToSecurityDescriptor("D:P(A;;FA;;;SY)(A;;FR;;;" + backend.ToString() + ")"));
  win::SecurityDescriptor update;
  update.SetDacl(sd.dacl);
  PEXO_RETURN_IF_ERROR(
      win::SetNamedSecurityInfo(path, win::secinfo::kDacl | win::secinfo::kProtectedDacl, update));
  PEXO_RETURN_IF_ERROR(checkBackendLaunchACL(path, backend));
  // The digest is taken from the bytes read back, as the reader does it, so both arrive at the
  // same value.
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, kLaunchFileLimit));
  return WrittenLaunch{path, Sha256Hex(bytes)};
}

Result<BackendServiceLaunch> decodeBackendServiceLaunch(std::string_view bytes) {
  BackendServiceLaunch launch;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, launch));
  PEXO_RETURN_IF_ERROR(launch.validateShape());
  PEXO_RETURN_IF_ERROR(launch.config.Validate());
  return launch;
}

// Parses only. The fields prove nothing until validate has compared them with the launch and
// checked the MAC.
Result<BackendServiceReceipt> decodeBackendServiceReceipt(std::string_view bytes) {
  BackendServiceReceipt receipt;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, receipt));
  return receipt;
}

Result<ReadLaunch> readWindowsBackendLaunch(std::string_view path, const win::Sid& backend) {
  // The path is later compared as text with the one derived from the contents, so it must already
  // be in cleaned form.
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return Error(std::string(kLaunchPathRequired));
  PEXO_RETURN_IF_ERROR(checkBackendLaunchACL(path, backend));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, kLaunchFileLimit));
  PEXO_ASSIGN_OR_RETURN(BackendServiceLaunch launch, decodeBackendServiceLaunch(bytes));
  if (LaunchPath(launch.config, launch.requestId) != path) return Error(std::string(kLaunchPathDiffers));
  return ReadLaunch{std::move(launch), Sha256Hex(bytes)};
}

Status backendLaunchTraversalChecked(std::string_view dir, const win::Sid& sid, const std::function<Status()>& check) {
  PEXO_RETURN_IF_ERROR(check());
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::GetNamedSecurityInfo(dir, win::secinfo::kDacl));
  if (!sd.dacl_present() || !sd.dacl) return Error(std::string(kLaunchAncestorDacl));
  win::ExplicitAccess entry;
  entry.permissions = kLaunchTraversalRights;
  // kSet replaces what the account was granted before, so repeated runs do not pile up entries.
  entry.mode = win::AccessMode::kSet;
  entry.trustee = sid;
  PEXO_ASSIGN_OR_RETURN(win::Acl merged, win::SetEntriesInAcl({entry}, &*sd.dacl));
  win::SecurityDescriptor update;
  update.SetDacl(std::move(merged));
  // Carries the protected flag over, so a directory cut off from inheritance stays that way.
  if (sd.dacl_protected()) update.control |= win::sd_control::kDaclProtected;
  PEXO_RETURN_IF_ERROR(win::SetNamedSecurityInfo(dir, win::secinfo::kDacl, update));
  // Run again because the list has just changed: the directory must pass the same check with the
  // new entry in it.
  return check();
}

Status backendLaunchTraversal(std::string_view dir, const win::Sid& sid) {
  const std::string d(dir);
  return backendLaunchTraversalChecked(dir, sid, [d] { return access::checkTrustedPath(d, true); });
}

Status backendLaunchNamespaceTraversal(std::string_view dir, const win::Sid& sid) {
  PEXO_ASSIGN_OR_RETURN(std::string programData, win::GetKnownFolderPath(win::KnownFolder::kProgramData));
  // Accepts one fixed directory directly under ProgramData, and checks it with the installer's
  // rule for ancestors instead of the trusted-path one.
  if (dir != winpath::Join(programData, "Pexo Technology")) return Error(std::string(kLaunchNamespace));
  const std::string d(dir);
  return backendLaunchTraversalChecked(dir, sid, [d] { return access::windowsInstallerAncestors(d); });
}

}  // namespace pexo::manager::process
