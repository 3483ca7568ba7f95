// Test helper: runs a step in a separate process, which reports whether it
// succeeded and then keeps whatever it opened until it is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/forked_child.h"

namespace pexo::manager::testing {

// The installer's directories: SYSTEM's, full access for SYSTEM and
// Administrators only.
inline constexpr char kInstallerDirSddl[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates a directory, or a file holding `content`, as LocalSystem with the
// descriptor `sddl` (any owner may be named).
inline Status MakeObject(const std::string& path, const std::string& sddl, bool directory,
                         std::string_view content = {}) {
  win::ScopedImpersonation as(win::LocalSystemToken());
  Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor(sddl);
  if (!sd.ok()) return sd.status();
  win::SecurityAttributes sa{&*sd, false};
  if (directory) return win::CreateDirectory(path, &sa);
  Result<win::File> f =
      win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateNew, win::kFileAttributeNormal);
  if (!f.ok()) return f.status();
  if (!content.empty()) {
    Result<size_t> n = win::WriteFile(*f, content.data(), content.size());
    if (!n.ok()) return n.status();
  }
  return f->Close();
}

// The owner and list of `path` as SDDL text.
inline std::string NamedSddl(const std::string& path) {
  Result<win::SecurityDescriptor> sd = win::GetNamedSecurityInfo(path, win::secinfo::kOwner | win::secinfo::kDacl);
  return sd.ok() ? win::SecurityDescriptorToSddl(*sd, win::secinfo::kOwner | win::secinfo::kDacl) : sd.status().text();
}

using win::testing::Keep;

// Runs `step` in a separate process that then exits; its outcome.
inline bool InOtherProcess(const std::function<bool()>& step) {
  const pid_t pid = fork();
  if (pid == 0) _exit(step() ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using win::testing::Child;

}  // namespace pexo::manager::testing
