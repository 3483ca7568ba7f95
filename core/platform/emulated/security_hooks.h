// Security hooks of the emulated host's file system. The file code calls
// them; the security part of the emulation implements them (security
// descriptors in the "user.winhost.sd" extended attribute, token checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

// An object of the host's file system as the hooks see it.
struct SecurityObject {
  int fd = -1;         // the object itself (O_PATH for a reparse point)
  int parent_fd = -1;  // its directory, or -1 when unknown (a volume root)
  bool directory = false;
  bool reparse_point = false;
  std::string windows_path;  // "C:\dir\name"
  // The Linux path under the host root; when left empty, read from `fd` at
  // the first need (most opens never need it).
  mutable std::string host_path;
  const std::string& HostPath() const;
  // Read by the first hook of one open that needs them and reused by the
  // next: the caller's token and the parent's descriptor do not change
  // between the creation and the access check of the same call.
  mutable std::optional<Token> token;
  mutable std::optional<std::optional<SecurityDescriptor>> parent_sd;
};

// After creating a file, directory or reparse point: give it its security
// descriptor, the explicit one of `sa` or the one inherited from the parent.
Status ApplyCreationSecurity(const SecurityObject& object, const SecurityAttributes* sa);

// Before opening with `desired_access` (generic bits already mapped;
// kMaximumAllowed may be set): the access granted, or Win32 error 5. The
// DELETE right may also be granted through FILE_DELETE_CHILD on the parent.
// `creating` is true when the object was just created by this open.
Result<uint32_t> CheckAccess(const SecurityObject& object, uint32_t desired_access, bool creating);

// After CreateHost has laid out a fresh host at `root` (Linux directory):
// give the well-known folders their owners and access lists.
Status InitializeHostSecurity(const std::string& root);

// The profile folder of the account this process runs as ("C:\Users\Operator";
// LocalSystem: "C:\Windows\System32\config\systemprofile").
Result<std::string> CurrentAccountProfile();

}  // namespace pexo::win::emulated
