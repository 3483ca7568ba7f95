// Test support of host control: its enrollment, the installer's folders
// above the host-control root and the emulated wired adapter.
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "tools/powershell/model.h"

namespace pexo::manager::testing {

inline constexpr char kAdapterGuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline const std::string kHostControlRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\host-control";

inline config::Config HostControlEnrollment() {
  config::Config c = SampleEnrollment("production");
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
  c.hostControl = true;
  return c;
}

// The installer's folders down to the product's; with `root`, also the
// host-control root and its private folder.
inline Status MakeInstallerDirs(bool root) {
  std::vector<std::string> dirs = {"C:\\ProgramData\\Pexo Technology", "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz"};
  if (root) {
    dirs.push_back(kHostControlRoot);
    dirs.push_back(kHostControlRoot + "\\private");
  }
  for (const std::string& dir : dirs) {
    if (Status st = MakeObject(dir, kInstallerDirSddl, true); !st.ok()) return Annotate(dir, st);
  }
  return Status();
}

// "Ethernet" with the manual address 10.0.0.9/24; `routed` adds the gateway
// 10.0.0.1 and the name server 10.0.0.53.
inline powershell::ModelAdapter WiredAdapter(bool routed) {
  powershell::ModelAdapter a;
  a.guid = kAdapterGuid;
  a.mac = "00-15-5D-01-02-03";
  a.name = "Ethernet";
  a.index = 7;
  a.dhcp = false;
  a.active.addresses = {{"10.0.0.9", 24, "Manual", false, "Preferred"}};
  a.persistent.addresses = {{"10.0.0.9", 24, "Manual", false, ""}};
  a.nameServer.bytes = R"("")";
  if (routed) {
    a.active.routes = {{"10.0.0.1", 25, "NetMgmt"}};
    a.persistent.routes = {{"10.0.0.1", 25, "NetMgmt"}};
    a.nameServer.bytes = R"("10.0.0.53")";
  }
  return a;
}

}  // namespace pexo::manager::testing
