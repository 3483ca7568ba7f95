#include "core/base/utc_time.h"

#include <gtest/gtest.h>

namespace pexo {
namespace {

using namespace std::chrono;

TEST(FormatUtcTime, CalendarAndFraction) {
  struct Case {
    sys_time<nanoseconds> at;
    const char* want;
  };
  const Case cases[] = {
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59.999999999Z"},
      {sys_days{2026y / December / 31} + 12h + 30min + 500ms, "2026-12-31T12:30:00.5Z"},
      {sys_days{2000y / March / 1} + 120ns, "2000-03-01T00:00:00.00000012Z"},
      // Before the epoch the fraction still counts forward from the second.
      {sys_days{1970y / January / 1} - 250ms, "1969-12-31T23:59:59.75Z"},
      // Near the ends of a nanosecond clock's range.
      {sys_days{1678y / January / 1}, "1678-01-01T00:00:00Z"},
      {sys_days{2261y / December / 31} + 23h, "2261-12-31T23:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUtcTime(time_point_cast<system_clock::duration>(c.at)), c.want);
  }
}

}  // namespace
}  // namespace pexo
