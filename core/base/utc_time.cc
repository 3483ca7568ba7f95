/*
 * Splits a clock time into a calendar day and a time of day and prints both as UTC text.
 */
#include "core/base/utc_time.h"

#include <cstdio>

namespace pexo {

std::string FormatUtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at = time_point_cast<nanoseconds>(t);
  // Rounds down, also before 1970, so `at - day` is never negative: 250 ms before the epoch is
  // 23:59:59.75 on 1969-12-31.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(at - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = buf;
  if (const long long nanos = clock.subseconds().count(); nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    // Nine padded digits keep the place value: 500 ms gives ".500000000", stripped to ".5". The
    // value is not 0, so stripping stops at a digit.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace pexo
