// The Manager's neighbours that other subsystems serve: release verification,
// the recovery service's admission gate, the compiled presentation store and
// the data conversion. Each subsystem that is not built yet has one
// implementation here that answers as "not available on this system".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::format {
struct Release;
}  // namespace pexo::manager::format

namespace pexo::manager::services {

// Verifies a release of the release root by name against the enrollment.
class ReleaseVerifier {
 public:
  virtual ~ReleaseVerifier() = default;
  virtual Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                                  const config::Config& config) const = 0;
  // The same check for the given identity, admitted or not (another
  // project's release before its replacement admits it). By default the
  // ordinary check with the identity compared.
  virtual Result<format::Release> validateReleaseFor(const Context& ctx, std::string_view name,
                                                     std::string_view projectId, std::string_view profileId,
                                                     const config::Config& config) const;
};

// The recovery service's gate before a release is activated or started.
class RecoveryService {
 public:
  virtual ~RecoveryService() = default;
  virtual Status checkReleaseRecovery(const Context& ctx, const config::Config& config,
                                      const format::Release& release) const = 0;
};

// The compiled presentation store as release changes see it.
class PresentationStore {
 public:
  virtual ~PresentationStore() = default;
  // The phase of the presentation journal; none without one.
  virtual Result<std::optional<std::string>> phase(const config::Config& config) const = 0;
  // Settles an interrupted presentation-only switch.
  virtual Status reconcile(const Context& ctx, const config::Config& config) const = 0;
  // Before `release` (manifest format 5) is started: the presentation it
  // starts with, written as the presentation pointer, as the backend's
  // "PEXO_PRESENTATION_" environment entries.
  virtual Result<std::vector<std::string>> startEnvironment(const Context& ctx, const config::Config& config,
                                                            const format::Release& release) const = 0;
};

// The data conversion's check before data is restored for a release.
class DataConversion {
 public:
  virtual ~DataConversion() = default;
  virtual Status requirePreservedHistoryReader(const Context& ctx, const config::Config& config,
                                               const format::Release& release) const = 0;
};

// The phases of the presentation journal that leave a switch to settle.
bool InterruptedPresentation(const std::optional<std::string>& phase);

// Until the recovery service exists: a production release that needs it is
// refused as unavailable; every other release passes.
std::shared_ptr<const RecoveryService> UnavailableRecoveryService();
// Until the compiled presentation exists: a presentation journal left on the
// device still fences release changes, and no state is reused.
std::shared_ptr<const PresentationStore> UnavailablePresentationStore(std::shared_ptr<const config::PathRules> rules);
// Until the data conversion exists: nothing to require.
std::shared_ptr<const DataConversion> UnavailableDataConversion();

}  // namespace pexo::manager::services
