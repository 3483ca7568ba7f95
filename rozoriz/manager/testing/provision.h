// Test support of the installation: a valid request and the placing of a
// Manager executable at its fixed release directory of the emulated host.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/provision/provision_request.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::testing {

inline provision::WindowsProvisionRequest SampleProvisionRequest() {
  provision::WindowsProvisionRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-1";
  r.profileId = "line-a";
  r.port = 18091;
  r.trustedKeys = SampleEnrollment("production").trustedKeys;
  r.backendProtocols = {"1"};
  r.authSecret = "backend authentication secret of 40 bytes";
  r.backupPassphrase = "correct horse battery staple, 36 bytes";
  return r;
}

// The descriptor of an installed product directory or file: SYSTEM and
// Administrators in full, Users read.
inline constexpr char kInstalledSddl[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

// Creates `path` (a directory, or a file of `bytes`) as LocalSystem with
// `sddl`; an existing directory is kept. A file becomes executable on the
// machine underneath, so that the host can run it.
inline Status PlaceObject(const win::testing::TempHost& host, const std::string& path, const std::string& sddl,
                          bool directory, std::string_view bytes = {}) {
  win::ScopedImpersonation as(win::LocalSystemToken());
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(sddl));
  win::SecurityAttributes sa{&sd, false};
  if (directory) {
    Status made = win::CreateDirectory(path, &sa);
    return made.ok() || IsWin32(made, win32::kAlreadyExists) ? Status() : made;
  }
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateNew,
                                                     win::kFileAttributeNormal));
  PEXO_ASSIGN_OR_RETURN(size_t n, win::WriteFile(f, bytes.data(), bytes.size()));
  if (n != bytes.size()) return Error("short write: " + path);
  PEXO_RETURN_IF_ERROR(f.Close());
  if (chmod(host.HostPath(path).c_str(), 0755) != 0) return Error("chmod " + path);
  return Status();
}

// Places `bytes` as the Manager executable of `release` ("<version>-<16
// hex>") below the Manager install directory of `programFiles`, every
// missing directory on the way and the file itself with `sddl`. Returns the
// executable's Windows path.
inline Result<std::string> PlaceManagerExecutable(const win::testing::TempHost& host, std::string_view programFiles,
                                                  std::string_view release, std::string_view bytes,
                                                  const std::string& sddl = kInstalledSddl) {
  std::string dir(programFiles);
  for (std::string_view name : {"Pexo Technology", "Pexo Rozoriz Manager", "releases"}) {
    dir = winpath::Join(dir, name);
    PEXO_RETURN_IF_ERROR(PlaceObject(host, dir, sddl, true));
  }
  dir = winpath::Join(dir, release);
  PEXO_RETURN_IF_ERROR(PlaceObject(host, dir, sddl, true));
  const std::string exe = winpath::Join(dir, "pexo-runtime-manager.exe");
  PEXO_RETURN_IF_ERROR(PlaceObject(host, exe, sddl, false, bytes));
  return exe;
}

}  // namespace pexo::manager::testing
