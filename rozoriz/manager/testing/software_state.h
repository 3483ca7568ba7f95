// Test helper: software states of the sample enrollment, with and without a
// pending operation, written where the fence reads them.
#pragma once

#include <string>

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::testing {

inline software::SoftwareRelease SampleSoftwareRelease(std::string version, char digit) {
  return software::SoftwareRelease{version + "-" + std::string(16, 'a'), version, std::string(64, digit), {}};
}

// A state on 1.2.0 with, when `phase` is given, an update to 1.3.0 in it.
inline software::SoftwareState SampleSoftwareState(const config::Config& config, std::string phase = "") {
  software::SoftwareState s;
  s.formatVersion = 1;
  s.current = SampleSoftwareRelease("1.2.0", 'a');
  if (!phase.empty()) {
    software::SoftwareOperation op;
    op.requestId = "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c";
    op.digest = std::string(64, 'd');
    op.phase = std::move(phase);
    op.before = s.current;
    op.candidate = SampleSoftwareRelease("1.3.0", 'b');
    op.health = {config.projectId, config.profileId, "1.2.0", std::string(64, 'a'), "active", "b-7"};
    s.pending = op;
  }
  return s;
}

// A production enrollment on the fixed Windows roots the software
// operations demand.
inline config::Config FixedSoftwareEnrollment(std::string mode = "production") {
  config::Config c = SampleEnrollment(std::move(mode));
  c.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
  c.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
  c.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
  return c;
}

// The installer's folders above the fixed roots, then the enrollment's
// layout in them: the host the software operations run on.
inline Result<config::Config> PrepareFixedSoftwareLayout() {
  for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager",
                          "C:\\Program Files\\Pexo Technology"}) {
    PEXO_RETURN_IF_ERROR(MakeObject(dir, kInstallerDirSddl, true));
  }
  config::Config c = FixedSoftwareEnrollment();
  PEXO_RETURN_IF_ERROR(config::PrepareLayout(c));
  return c;
}

inline Status WriteSoftwareState(const config::Config& config, const software::SoftwareState& s) {
  return config::atomicJSON(winpath::Join(config::StateDataDir(config), "software-state.json"), s, 0600);
}

}  // namespace pexo::manager::testing
