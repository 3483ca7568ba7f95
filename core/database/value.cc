/*
 * Converts date-time text from SQLite into UTC instants and back into text, and builds, names and
 * compares typed SQL values. The parser runs small readers over the text; they fill a Civil with
 * fields and pass along the position reached. FromCivil then checks the date and clock ranges and
 * applies the offset, so the readers need only check the shape of those parts. A Value has
 * separate storage for its payloads, and its kind decides which one counts.
 */
#include "core/database/value.h"

#include <chrono>
#include <cstdio>

namespace pexo::database {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Reads exactly n digits and writes out only on success. Signs and blanks are refused. Callers ask
// for at most four digits, so the int cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Fields as written in the text, possibly impossible ones such as month 99 until FromCivil has
// checked them.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int offset = 0;  // seconds east of UTC
};

// "YYYY-MM-DD" at the start of s.
bool ReadDate(std::string_view s, Civil& c) {
  // The length test comes first so that the fixed positions 4 and 7 exist.
  return s.size() >= 10 && Digits(s, 0, 4, c.year) && s[4] == '-' && Digits(s, 5, 2, c.month) && s[7] == '-' &&
         Digits(s, 8, 2, c.day);
}

// "hh:mm" or "hh:mm:ss" (with_seconds) starting at pos; returns the end.
bool ReadClock(std::string_view s, size_t pos, bool with_seconds, Civil& c, size_t& end) {
  // The end position is meaningful only when true is returned. A clock with seconds that starts at
  // 11 ends at 19.
  if (!Digits(s, pos, 2, c.hour) || pos + 2 >= s.size() || s[pos + 2] != ':' || !Digits(s, pos + 3, 2, c.minute))
    return false;
  end = pos + 5;
  if (with_seconds) {
    if (end >= s.size() || s[end] != ':' || !Digits(s, end + 1, 2, c.second)) return false;
    end += 3;
  }
  return true;
}

// Optional ".fffffffff" (1 to 9 digits) at pos.
bool ReadFraction(std::string_view s, size_t& pos, Civil& c) {
  // No point means no fraction: this succeeds with the position and nanos unchanged.
  if (pos >= s.size() || s[pos] != '.') return true;
  size_t i = pos + 1;
  uint32_t v = 0;
  size_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // A tenth digit fails the whole text instead of being rounded or cut off.
    if (++n > 9) return false;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    ++i;
  }
  if (n == 0) return false;
  // Scales to nanoseconds: ".5" gives v = 5 with n = 1, and eight multiplications make it
  // 500000000. Nine digits still fit in 32 bits.
  for (size_t k = n; k < 9; ++k) v *= 10;
  c.nanos = v;
  pos = i;
  return true;
}

// "+hh:mm" / "-hh:mm" (colon) or "+hhmm" / "-hhmm" (no colon) at pos.
bool ReadOffset(std::string_view s, size_t& pos, bool colon, Civil& c) {
  // Unlike the fraction, the offset is required here; callers check first whether text is left or
  // accept the failure.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  int h = 0, m = 0;
  if (!Digits(s, pos + 1, 2, h)) return false;
  size_t mpos = pos + 3;
  if (colon) {
    if (mpos >= s.size() || s[mpos] != ':') return false;
    ++mpos;
  }
  if (!Digits(s, mpos, 2, m)) return false;
  if (h > 23 || m > 59) return false;
  // The sign is applied to the sum, so "-00:30" gives -1800 although its hours are zero. "-05:30"
  // gives -19800.
  c.offset = sign * (h * 3600 + m * 60);
  pos = mpos + 2;
  return true;
}

// Checks only the characters of the zone name. Its meaning is ignored, since the numeric offset
// before it fixes the instant; a name such as "+03" passes too.
bool IsZoneLetters(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

Result<DateTime> FromParsed(const Civil& c) {
  return DateTime::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos, c.offset);
}

}  // namespace

Result<DateTime> DateTime::FromCivil(int year, int month, int day, int hour, int minute, int second, uint32_t nanos,
                                     int offset_seconds) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() knows month lengths and leap years, so 2023-02-29 fails. Second 60 is refused, so
  // leap seconds cannot be represented.
  if (month < 1 || month > 12 || day < 1 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || nanos > 999'999'999u) {
    return Error("invalid date-time");
  }
  int64_t days = sys_days(ymd).time_since_epoch().count();
  DateTime t;
  // An offset east of UTC is ahead of it and is therefore subtracted: 12:00 at +7200 becomes 10:00
  // UTC.
  t.seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  t.nanos = nanos;
  return t;
}

std::string DateTime::FormatUtc() const {
  std::string out;
  AppendUtc(out);
  return out;
}

// Written digit by digit: the fingerprint of a backup formats every stored
// date-time, so this sits on the verification's path.
void DateTime::AppendUtc(std::string& out) const {
  using namespace std::chrono;
  int64_t days = seconds / kSecondsPerDay;
  int64_t rem = seconds % kSecondsPerDay;
  // Division truncates toward zero, so instants before 1970 need correcting. For seconds = -1,
  // days 0 and rem -1 become -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  char buf[64];
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  size_t n = 0;
  // The pairwise writer handles only four-digit years. Others go through snprintf and may be
  // longer, so the later positions are relative to n.
  if (year >= 0 && year <= 9999) {
    two(buf, static_cast<unsigned>(year / 100));
    two(buf + 2, static_cast<unsigned>(year % 100));
    n = 4;
  } else {
    n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04d", year));
  }
  buf[n] = '-';
  two(buf + n + 1, static_cast<unsigned>(ymd.month()));
  buf[n + 3] = '-';
  two(buf + n + 4, static_cast<unsigned>(ymd.day()));
  buf[n + 6] = ' ';
  two(buf + n + 7, static_cast<unsigned>(rem / 3600));
  buf[n + 9] = ':';
  two(buf + n + 10, static_cast<unsigned>(rem / 60 % 60));
  buf[n + 12] = ':';
  two(buf + n + 13, static_cast<unsigned>(rem % 60));
  // Fifteen is the length of "-MM-DD hh:mm:ss".
  n += 15;
  if (nanos != 0) {
    // Nine digits of the fraction, trailing zeros dropped.
    buf[n++] = '.';
    uint32_t frac = nanos % 1'000'000'000u;
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // For 500000000 only the first digit is kept, giving ".5".
    size_t keep = 9;
    while (keep > 0 && digits[keep - 1] == '0') --keep;
    for (size_t i = 0; i < keep; ++i) buf[n++] = digits[i];
  }
  out.append(buf, n);
}

// Tries the longest form first. A text that fits a form but holds impossible values returns that
// error at once and is not tried against the later forms.
Result<DateTime> ParseSQLiteDateTime(std::string_view text) {
  // Form 1: "date time[.frac] -0700 ZONE".
  {
    // Form 1 reads the untouched text, because dropping a trailing "Z" first could damage the zone
    // name.
    Civil c;
    size_t pos = 0;
    if (ReadDate(text, c) && text.size() > 10 && text[10] == ' ' && ReadClock(text, 11, true, c, pos) &&
        ReadFraction(text, pos, c) && pos < text.size() && text[pos] == ' ') {
      ++pos;
      if (ReadOffset(text, pos, false, c) && pos < text.size() && text[pos] == ' ' &&
          IsZoneLetters(text.substr(pos + 1))) {
        return FromParsed(c);
      }
    }
  }
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  Civil c;
  if (!ReadDate(s, c)) return Error("unrecognised date-time text");
  if (s.size() == 10) return FromParsed(c);
  // ReadDate needs ten characters and a length of exactly ten has returned, so index 10 exists.
  if (s[10] != ' ' && s[10] != 'T') return Error("unrecognised date-time text");
  size_t pos = 0;
  // Form 2: time to the second, optional fraction and offset.
  {
    // Works on a copy: for "10:00" the clock reader stores hour and minute before it misses the
    // seconds, and form 3 should start from the date alone.
    Civil t = c;
    if (ReadClock(s, 11, true, t, pos) && ReadFraction(s, pos, t)) {
      if (pos == s.size()) return FromParsed(t);
      if (ReadOffset(s, pos, true, t) && pos == s.size()) return FromParsed(t);
    }
  }
  // Form 3: hours and minutes.
  if (ReadClock(s, 11, false, c, pos) && pos == s.size()) return FromParsed(c);
  return Error("unrecognised date-time text");
}

Value Value::Int64(int64_t v) {
  Value x;
  x.kind_ = ValueKind::kInt64;
  x.i64_ = v;
  return x;
}
Value Value::Uint64(uint64_t v) {
  Value x;
  x.kind_ = ValueKind::kUint64;
  x.u64_ = v;
  return x;
}
// Shares the unsigned field with kUint64; the kind tells them apart.
Value Value::Bool(bool v) {
  Value x;
  x.kind_ = ValueKind::kBool;
  x.u64_ = v ? 1 : 0;
  return x;
}
Value Value::Double(double v) {
  Value x;
  x.kind_ = ValueKind::kDouble;
  x.f64_ = v;
  return x;
}
// Takes the string by value and moves it, so a temporary is not copied.
Value Value::Text(std::string v) {
  Value x;
  x.kind_ = ValueKind::kText;
  x.str_ = std::move(v);
  return x;
}
Value Value::Bytes(std::string v) {
  Value x;
  x.kind_ = ValueKind::kBytes;
  x.str_ = std::move(v);
  return x;
}
Value Value::Time(DateTime v) {
  Value x;
  x.kind_ = ValueKind::kDateTime;
  x.time_ = v;
  return x;
}

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull: return "null";
    case ValueKind::kInt64: return "int64";
    case ValueKind::kUint64: return "uint64";
    case ValueKind::kBool: return "bool";
    case ValueKind::kDouble: return "float64";
    case ValueKind::kText: return "text";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kDateTime: return "datetime";
  }
  // Reached only for a number outside the enumeration.
  return "unknown";
}

std::string_view Value::TypeName() const { return KindName(kind_); }

// Kinds must match first, with no numeric conversion: Int64(1) differs from Uint64(1), and Text
// differs from Bytes with the same content.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    // Unlike in SQL, two NULLs are equal here.
    case ValueKind::kNull: return true;
    case ValueKind::kInt64: return a.i64_ == b.i64_;
    case ValueKind::kUint64:
    case ValueKind::kBool: return a.u64_ == b.u64_;
    // Plain floating-point comparison, so a NaN is not equal even to itself.
    case ValueKind::kDouble: return a.f64_ == b.f64_;
    case ValueKind::kText:
    case ValueKind::kBytes: return a.str_ == b.str_;
    case ValueKind::kDateTime: return a.time_ == b.time_;
  }
  return false;
}

}  // namespace pexo::database
