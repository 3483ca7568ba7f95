// Shared by the tests of signed releases: one release key per test program
// and the bytes of the next Manager build.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "core/base/sha256.h"
#include "rozoriz/manager/software/records.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::updates::testing {

inline const pkgbuild::RsaKey& ReleaseKey() {
  static const pkgbuild::RsaKey k = pkgbuild::RsaKey::Generate(3072).value();
  return k;
}

// The Manager one version on (0.47.31), as built for these tests.
inline const std::string& NextBuild() {
  static const std::string bytes = [] {
    std::ifstream in(std::string(PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager-next.exe", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return bytes;
}

// The Manager release of `version` whose executable is `executable`, signed
// with the release key, as the software state records it.
inline software::SoftwareRelease SignedManagerRelease(const std::string& version, const std::string& executable) {
  pkgbuild::ManagerReleaseSpec spec;
  spec.version = version;
  spec.executable = executable;
  pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(spec, ReleaseKey());
  return {version + "-" + Sha256Hex(r.archive).substr(0, 16), version, Sha256Hex(executable), {r.envelope}};
}

}  // namespace pexo::manager::updates::testing
