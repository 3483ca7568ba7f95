// UTC calendar text of clock times, computed from the time value alone (no
// time zone database, no operating system call).
#pragma once

#include <chrono>
#include <string>

namespace pexo {

// "YYYY-MM-DDThh:mm:ss[.f]Z": the RFC 3339 form in UTC, with the fraction of
// a second to the nanosecond and its trailing zeros dropped (none when 0).
std::string FormatUtcTime(std::chrono::system_clock::time_point t);

}  // namespace pexo
