// The initial remote Web of a Windows installation: the identity is made in
// the enrolled Rozoriz data directory under the state rule (SYSTEM and the
// backend account only), while the backend is stopped, and the scan of the
// Rozoriz data tree recognises the entries that identity leaves.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/sid.h"
#include "core/remoteweb/setup.h"
#include "core/remoteweb/store.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/provision/provision_plan.h"

namespace pexo::manager::provision {

inline constexpr char kInitialLink[] = "link in initial Windows HTTPS state";
inline constexpr char kInitialBounded[] = "bounded initial HTTPS state required";
inline constexpr char kInitialNotRegular[] = "initial HTTPS file path is not a regular file";
inline constexpr char kInitialRetained[] = "only initial certificate/key files may be retained";
inline constexpr char kInitialMember[] = "unexpected initial HTTPS transaction member";
inline constexpr char kInitialNotDirectory[] = "initial HTTPS key path is not a directory";

// The state rule as the remote Web's access policy: the Windows Rozoriz
// owner lock of the enrollment, and the state list for `backend`.
std::unique_ptr<remoteweb::PrivateDataAccess> windowsRemoteWebAccess(const config::Config& config,
                                                                     const win::Sid& backend);

// The report of the identity in <rozorizDataRoot>\data for the plan's
// remote Web setup, made on the first run and read back on later ones; none
// when the plan has no remote Web.
Result<std::optional<remoteweb::Report>> ensureWindowsInitialRemoteWeb(const win::Sid& backend,
                                                                       const WindowsProvisionPlan& plan);

// Whether the entry `entry` of `directory` belongs to the initial HTTPS
// state of the plan (never without a remote Web); an entry under a remote
// Web name that breaks its rule is an error.
Result<bool> windowsInitialTLSChild(std::string_view directory, const win::DirEntry& entry, const win::Sid& backend,
                                    const WindowsProvisionPlan& plan);

}  // namespace pexo::manager::provision
