// Test helper: software states of the sample enrollment, with and without a
// pending operation, written where the fence reads them.
#pragma once

#include <string>

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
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

// A recovery alignment from 1.2.0 to 1.3.0 in `phase` (its envelopes are
// not signatures).
inline software::WindowsRecoveryRefresh SampleRecoveryCheckpoint(const config::Config& config, std::string phase) {
  software::WindowsRecoveryRefresh c;
  c.formatVersion = 1;
  c.projectId = config.projectId;
  c.profileId = config.profileId;
  c.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.workerRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  c.before = SampleSoftwareRelease("1.2.0", 'a');
  c.before.envelope.data = "signed 1.2.0";
  c.candidate = SampleSoftwareRelease("1.3.0", 'b');
  c.candidate.envelope.data = "signed 1.3.0";
  c.input = {c.candidate.sha256, c.before.sha256};
  c.health = {c.projectId, c.profileId, "1.3.0", c.candidate.sha256, "active", "b-7"};
  c.phase = std::move(phase);
  c.updatedAt = "2026-12-17T06:00:00.5Z";
  return c;
}

// The boot guard on disk, read plainly; none when absent or undecodable.
inline std::optional<software::WindowsSoftwareBootGuard> ReadBootGuard(const config::Config& config) {
  Result<std::string> bytes = config::readBoundedFile(software::WindowsSoftwareBootGuardPath(config),
                                                      software::kBootGuardLimit);
  software::WindowsSoftwareBootGuard g;
  if (!bytes.ok() || !json::strictJSON(*bytes, g).ok()) return std::nullopt;
  return g;
}

inline Status WriteSoftwareState(const config::Config& config, const software::SoftwareState& s) {
  return config::atomicJSON(winpath::Join(config::StateDataDir(config), "software-state.json"), s, 0600);
}

}  // namespace pexo::manager::testing
