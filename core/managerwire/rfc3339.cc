/*
 * Turns a fixed-layout date-time string into seconds since 1970 UTC plus nanoseconds, and measures
 * the distance between two such values. ParseRfc3339 reads the 19-character date and time with
 * Digits, checks the ranges, then moves one position through the optional fraction and the offset.
 * DaysFromCivil supplies the day count both there and in IsZeroTime, so the two agree on the
 * calendar.
 */
#include "core/managerwire/rfc3339.h"

#include <limits>

namespace pexo::managerwire {
namespace {

// Writes out only on success; a short string or a non-digit leaves it untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1..12, since it indexes the table directly.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, so a leap day falls at the end of its year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // 1 March gives 0 and 29 February gives (153 * 11 + 2) / 5 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool Timestamp::IsZeroTime() const { return unixSeconds == DaysFromCivil(1, 1, 1) * 86400 && nanos == 0; }

int64_t Timestamp::NanosSince(const Timestamp& earlier) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One second below the largest whole-second count leaves room for the nanosecond difference
  // added later.
  constexpr int64_t kLimit = kMax / 1'000'000'000 - 1;
  int64_t secs = unixSeconds - earlier.unixSeconds;  // both within years 0..9999: no overflow
  if (secs > kLimit) return kMax;
  if (secs < -kLimit) return std::numeric_limits<int64_t>::min();
  return secs * 1'000'000'000 + (nanos - earlier.nanos);
}

std::optional<Timestamp> ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must precede the s[4] to s[16] reads; it also guarantees that s[19] exists.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested first because DaysInMonth relies on it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t begin = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - begin;
    if (n == 0 || n > 9) return std::nullopt;
    // Pads to nine digits, so ".5" becomes 500,000,000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[begin + i] - '0' : 0);
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time at +01:00 is ahead of UTC, so 3600 is subtracted below.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  t.unixSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  return t;
}

}  // namespace pexo::managerwire
