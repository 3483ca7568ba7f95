// Reading records that only the Manager writes through handles checked for
// type, links and access before any byte is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::config {

inline constexpr std::string_view kPrivateSettingsShape = "private settings must be a regular non-linked NTFS file";
inline constexpr std::string_view kPrivateReceiptBounded = "bounded private Manager receipt required";

// An open file that is regular, has one link and passes the private rule
// (owner and every entry the current account or SYSTEM).
Status checkPrivateSettingsHandle(const win::File& file);

// The bytes (1..limit) of a private Manager record. Production: the
// installer's protected read with read sharing only. Otherwise: the private
// settings check on the open file.
Result<std::string> readPrivateManagerReceipt(std::string_view path, uint64_t limit, const Config& config);

}  // namespace pexo::manager::config
