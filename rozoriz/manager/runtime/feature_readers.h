// The record readers of the Manager software update's feature scan, as this
// build has them: the preserved history and migration journal of the state
// controller, the earlier installation's records, the initial-owner receipt
// and the automatic backup's schedule.
#pragma once

#include "rozoriz/manager/software/feature_scan.h"

namespace pexo::manager::runtime {


// Every reader set; a scan with them reads the records on the host.
software::FeatureScanReaders ProductFeatureScanReaders();

}  // namespace pexo::manager::runtime
