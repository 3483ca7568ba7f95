// The enrollment the tests share: project "plant-1", profile "line-a", on the
// usual ProgramData roots, trusting one Ed25519 company key.
#pragma once

#include <cstdint>
#include <string>

#include "rozoriz/manager/config/config.h"

namespace pexo::manager::testing {

inline config::Config SampleEnrollment(std::string mode, int64_t backupDays = 7) {
  config::Config c;
  c.formatVersion = 1;
  c.mode = std::move(mode);
  c.projectId = "plant-1";
  c.profileId = "line-a";
  c.stateRoot = "C:\\ProgramData\\Pexo\\state";
  c.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  c.inbox = "C:\\ProgramData\\Pexo\\inbox";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"company",
                    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAyBdy/LfGLiiiwBCCnwgcihyXvKqYV6aLHvf9nnRVuHA=\n"
                    "-----END PUBLIC KEY-----\n"}};
  c.backendProtocols = {"1"};
  c.backupDays = backupDays;
  return c;
}

}  // namespace pexo::manager::testing
