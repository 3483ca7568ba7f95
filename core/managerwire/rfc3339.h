// RFC 3339 date-times: "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm)".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pexo::managerwire {

struct Timestamp {
  int64_t unixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;        // 0 .. 999,999,999

  // Go's zero time, 0001-01-01T00:00:00Z.
  bool IsZeroTime() const;
  // Nanoseconds from `earlier` to this time (saturates at the int64 range).
  int64_t NanosSince(const Timestamp& earlier) const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses an RFC 3339 date-time; day, hour, minute, second and offset ranges
// are checked (no leap second, no lower-case "t" or "z").
std::optional<Timestamp> ParseRfc3339(std::string_view s);

}  // namespace pexo::managerwire
