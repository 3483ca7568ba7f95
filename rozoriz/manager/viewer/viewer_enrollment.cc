/*
 * Builds the desktop viewer's policy on the installing side and checks it again on the renderer's
 * side. viewerEnrollmentFromSettings settles which two accounts are meant and hands them to
 * NewWindowsViewerEnrollment, which checks them against the calling process and fills the record.
 * The decoder judges form and size alone, so a decoded policy still needs validateViewerIdentity,
 * which viewerNativeArguments runs before it gives out a command line. Production wants two
 * separate accounts, development the same one twice.
 */
#include "rozoriz/manager/viewer/viewer_enrollment.h"

#include <algorithm>

#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "core/presentation/pipe_name.h"
#include "rozoriz/manager/config/backend_environment.h"

namespace pexo::manager::viewer {
namespace {

bool ServiceAccount(const win::Sid& sid) {
  return sid == win::sids::LocalSystem() || sid == win::sids::LocalService() || sid == win::sids::NetworkService();
}

// Looked up by name at each call, so an account that cannot be found reaches the caller as an
// error.
Result<win::Sid> BackendVirtualAccount() {
  PEXO_ASSIGN_OR_RETURN(win::AccountInfo account, win::LookupAccountName(config::kBackendServiceAccount));
  return account.sid;
}

Status CheckNamespace(std::string_view directory) {
  // The path rules come first; the pipe name is then derived just to learn whether it can be, and
  // the name itself is dropped.
  if (!viewerWindowsPath(directory)) return Error(kNamespaceRequired);
  return presentation::WindowsPipeName(directory).status();
}

}  // namespace

Result<win::Sid> canonicalViewerSID(std::string_view text) {
  Result<win::Sid> sid = win::Sid::Parse(text);
  // Printing the parsed SID must give back the same text, so an account has a single accepted
  // spelling and stored SIDs can be compared as text.
  if (!sid.ok() || sid->ToString() != text) return Error(kCanonicalSid);
  return sid;
}

Result<win::Sid> windowsDesktopAccount(std::string_view text) {
  PEXO_ASSIGN_OR_RETURN(win::Sid sid, canonicalViewerSID(text));
  Result<win::AccountInfo> account = win::LookupAccountSid(sid);
  // The account type weeds out groups such as S-1-5-32-544; the three service accounts are refused
  // by SID as well, whatever type the lookup gives them.
  if (!account.ok() || account->use != win::SidNameUse::kUser || ServiceAccount(sid)) {
    return Error(kInteractiveUser);
  }
  return sid;
}

Result<ViewerEnrollment> viewerEnrollmentFromSettings(std::string_view rendererSid, const config::Config& config,
                                                      const config::PrivateSettings& settings) {
  // Production needs the enrolled SID in the settings even when the caller passes one; development
  // may rely on the argument alone.
  if (config.production() && settings.windowsRendererSid.empty()) return Error(kDesktopNotEnrolled);
  std::string renderer(rendererSid);
  if (!renderer.empty() && !settings.windowsRendererSid.empty() && renderer != settings.windowsRendererSid) {
    return Error(kSidDiffers);
  }
  if (renderer.empty()) renderer = settings.windowsRendererSid;
  if (renderer.empty() || settings.uid != 0 || settings.gid != 0 || settings.rendererUid != 0 ||
      settings.rendererGid != 0 || !settings.nativeSocketDirectory.empty()) {
    return Error(kNoUnixOverrides);
  }
  win::Sid backend;
  if (config.production()) {
    PEXO_ASSIGN_OR_RETURN(backend, BackendVirtualAccount());
  } else {
    PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
    // In development the backend is the current user, and the renderer must then be that user too.
    backend = token.user;
  }
  const std::string directory = winpath::Join({config.rozorizDataRoot, "data", "native-ui"});
  return NewWindowsViewerEnrollment(backend.ToString(), renderer, directory, settings.port, config);
}

Result<ViewerEnrollment> NewWindowsViewerEnrollment(std::string_view backendSid, std::string_view rendererSid,
                                                    std::string_view nativeDirectory, int64_t backendPort,
                                                    const config::Config& config) {
  PEXO_RETURN_IF_ERROR(config.Validate());
  // 1024 and 65535 both pass; 80 and 65536 are refused.
  if (backendPort < 1024 || backendPort > 65535) return Error(kPortRequired);
  PEXO_RETURN_IF_ERROR(CheckNamespace(nativeDirectory));
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, canonicalViewerSID(backendSid));
  PEXO_ASSIGN_OR_RETURN(win::Sid renderer, windowsDesktopAccount(rendererSid));
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  if (config.production()) {
    if (!token.IsLocalSystem() && !win::CheckTokenMembership(token, win::sids::Administrators())) {
      return Error(kElevatedRequired);
    }
    Result<win::Sid> registered = BackendVirtualAccount();
    // A failed lookup refuses the policy just as a different SID does, so an unregistered service
    // account cannot pass.
    if (!registered.ok() || backend != *registered || backend == renderer) return Error(kSeparateBackend);
  } else if (backend != token.user || renderer != token.user) {
    return Error(kDevelopmentOwnAccount);
  }
  if (std::find(config.nativeProtocols.begin(), config.nativeProtocols.end(), kNativeProtocol) ==
      config.nativeProtocols.end()) {
    return Error(kNativeProtocolRequired);
  }
  // backendUid and rendererUid keep their zero defaults, which validateViewerIdentity requires.
  ViewerEnrollment e;
  e.formatVersion = kViewerFormatVersion;
  e.mode = config.mode;
  e.platform = config.platform;
  e.projectId = config.projectId;
  e.profileId = config.profileId;
  e.releaseRoot = config.releaseRoot;
  e.trustedKeys = config.trustedKeys;
  e.backendProtocols = config.backendProtocols;
  e.nativeProtocols = config.nativeProtocols;
  e.nativeSocketDirectory = std::string(nativeDirectory);
  e.webUrl = "http://127.0.0.1:" + std::to_string(backendPort);
  e.windows = WindowsViewerIdentity{backend.ToString(), renderer.ToString()};
  return e;
}

Status validateViewerIdentity(const ViewerEnrollment& e) {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  // This also establishes that windows is set, which the dereferences below depend on. An elevated
  // token is refused even when its user is the enrolled renderer.
  if (e.formatVersion != kViewerFormatVersion || !e.windows || e.backendUid != 0 || e.rendererUid != 0 ||
      token.elevated) {
    return Error(kUnprivilegedIdentity);
  }
  PEXO_ASSIGN_OR_RETURN(win::Sid backend, canonicalViewerSID(e.windows->backendSid));
  PEXO_ASSIGN_OR_RETURN(win::Sid renderer, canonicalViewerSID(e.windows->rendererSid));
  if (renderer != token.user || ServiceAccount(renderer)) return Error(kActualAccountDiffers);
  if (e.production()) {
    Result<win::Sid> registered = BackendVirtualAccount();
    if (!registered.ok() || backend != *registered || backend == renderer) return Error(kBackendAccountDiffers);
  } else if (backend != renderer) {
    return Error(kDevelopmentSameUser);
  }
  return CheckNamespace(e.nativeSocketDirectory);
}

Result<std::vector<std::string>> viewerNativeArguments(std::string_view stateDirectory, const ViewerEnrollment& e) {
  // Must come first: it guarantees that e.windows, read below without a check, is present.
  PEXO_RETURN_IF_ERROR(validateViewerIdentity(e));
  PEXO_ASSIGN_OR_RETURN(std::string pipe, presentation::WindowsPipeName(e.nativeSocketDirectory));
  return std::vector<std::string>{"--state",       std::string(stateDirectory), "--backend-pipe", pipe,
                                  "--backend-sid", e.windows->backendSid};
}

std::optional<std::vector<std::string>> viewerEnvironment() {
  Result<std::string> system = win::GetKnownFolderPath(win::KnownFolder::kSystem);
  if (!system.ok() || system->empty()) return std::nullopt;
  // The parent of C:\Windows\System32 is C:\Windows. Deriving these values from the system call
  // keeps an inherited SystemRoot or PATH out of the renderer.
  const std::string windows = winpath::Dir(*system);
  std::vector<std::string> env{"SystemRoot=" + windows, "windir=" + windows, "PATH=" + *system};
  for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "LANG", "LC_ALL"}) {
    std::optional<std::string> value = win::GetEnvironmentVariable(name);
    if (value && !value->empty()) env.push_back(std::string(name) + "=" + *value);
  }
  return env;
}

bool viewerWindowsPath(std::string_view path) {
  // The length 3 is given because the set starts with NUL; without it the view would be empty and
  // match nothing.
  if (path.size() > 32700 || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return false;
  }
  if (path.size() < 4 || path[1] != ':' || !winpath::ValidateLocalPath(path).ok()) return false;
  for (const std::string& element : winpath::SplitElements(path)) {
    if (winpath::IsReservedName(element) || element.find(':') != std::string::npos ||
        winpath::HasTrailingDotOrSpace(element)) {
      return false;
    }
  }
  return true;
}

Result<ViewerEnrollment> DecodeViewerEnrollment(std::string_view bytes) {
  ViewerEnrollment e;
  if (bytes.size() > kViewerEnrollmentLimit || !json::strictJSON(bytes, e).ok()) {
    return Error(kStrictViewerEnrollment);
  }
  return e;
}

// Config fields the policy does not carry, such as rozorizDataRoot, keep their defaults.
config::Config viewerReleaseConfig(const ViewerEnrollment& e) {
  config::Config c;
  c.mode = e.mode;
  c.projectId = e.projectId;
  c.profileId = e.profileId;
  c.releaseRoot = e.releaseRoot;
  c.platform = e.platform;
  c.trustedKeys = e.trustedKeys;
  c.backendProtocols = e.backendProtocols;
  c.nativeProtocols = e.nativeProtocols;
  return c;
}

}  // namespace pexo::manager::viewer
