// Admission of a release to the preserved history: the store the backend
// uses is opened without being changed, and the release must offer every
// history word its data requires.
#pragma once

#include <memory>
#include <optional>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/neighbours.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::state {

inline constexpr std::string_view kReaderUnconfirmed = "rozoriz_history_reader_unconfirmed";
inline constexpr std::string_view kReaderUpgradeRequired = "rozoriz_history_reader_upgrade_required";
inline constexpr std::string_view kMigrationRequired = "rozoriz_history_migration_required";
inline constexpr std::string_view kAdmissionMySQLUnavailable =
    "preserved MySQL archive unavailable for reader admission";

// The preserved store read-only: none when the SQLite file is absent.
Result<std::optional<database::Handle>> openHistoryAdmissionDatabase(const Context& ctx,
                                                                     const config::BackendEnvironment& environment,
                                                                     const config::Config& config);
// The words the preserved data requires; none without a store.
Result<compat::FeatureList> preservedHistoryRequirements(const Context& ctx, const config::BackendEnvironment& environment,
                                                 const config::Config& config);
// The release offers every word the preserved data requires.
Status requireHistoryReader(const Context& ctx, const config::BackendEnvironment& environment, const config::Config& config,
                            const format::Release& release);
// requireHistoryReader, and a release reading history also finds the
// current schema.
Status requireReadyHistoryReader(const Context& ctx, const config::BackendEnvironment& environment, const config::Config& config,
                                 const format::Release& release);

// The data conversion of this build: the history reader check against the
// store `state` (when it is the SQLite state controller) keeps.
std::shared_ptr<const services::DataConversion> HistoryDataConversion(std::shared_ptr<services::StateController> state);

}  // namespace pexo::manager::state
