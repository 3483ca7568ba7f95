// The reader of the private settings (`private.json`): a regular,
// single-link file of 1..65,536 bytes that only the calling account and
// SYSTEM own and reach, holding one strict `PrivateSettings` record. It never
// creates, repairs or rewrites the file; the consumers check the fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::provision {

inline constexpr uint64_t kPrivateSettingsLimit = 65536;
inline constexpr std::string_view kPrivateSettingsBounded = "owner-only private settings required";
inline constexpr std::string_view kPrivateSettingsStrict = "strict bounded private settings required";

// The file is opened once, as itself (a link is never followed), and judged
// and read through that one handle, so what is checked is what is read.
Result<config::PrivateSettings> ReadPrivateSettings(std::string_view path);

}  // namespace pexo::manager::provision
