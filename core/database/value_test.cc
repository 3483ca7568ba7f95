/*
 * Checks how date-times and tagged values are built, parsed and printed. The date-time tests run
 * tables of inputs through civil-time construction, raw seconds and the SQLite text parser, then
 * compare the UTC text that results. The value test looks at type names, equality between kinds
 * and reads through another kind's accessor. No state is shared, so each test can run alone.
 */
#include "core/database/value.h"

#include <gtest/gtest.h>

namespace pexo::database {
namespace {

TEST(DateTime, FormatsUtcWithTrimmedFraction) {
  struct Case {
    int y, mo, d, h, mi, s;
    uint32_t nanos;
    int offset;
    const char* want;
  } cases[] = {
      {2025, 1, 31, 23, 59, 59, 500'000'000, 0, "2025-01-31 23:59:59.5"},
      {2024, 5, 1, 12, 0, 0, 0, 2 * 3600, "2024-05-01 10:00:00"},  // +02:00 becomes UTC
      {2024, 3, 1, 0, 30, 0, 1, 3600, "2024-02-29 23:30:00.000000001"},
      {1969, 12, 31, 23, 59, 59, 0, 0, "1969-12-31 23:59:59"},
      {2000, 1, 1, 0, 0, 0, 120'000'000, -5 * 3600, "2000-01-01 05:00:00.12"},
  };
  for (const Case& c : cases) {
    // The offset is in seconds east of UTC and is subtracted: 00:30 on 1 March 2024 at +3600 lands
    // at 23:30 on 29 February, so that row also crosses a leap day.
    auto t = DateTime::FromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.nanos, c.offset);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(t.ok()) << c.want;
    EXPECT_EQ(t->FormatUtc(), c.want);
  }
  // Years of four digits and beyond them; the fraction's nine digits.
  struct Raw {
    // Seconds since 1970-01-01 UTC, negative before it. -62167219200 opens year 0; one second less
    // prints year -001.
    int64_t seconds;
    uint32_t nanos;
    const char* want;
  } raws[] = {
      {253402300799, 999'999'999, "9999-12-31 23:59:59.999999999"},
      {253402300800, 0, "10000-01-01 00:00:00"},
      {-62167219200, 10, "0000-01-01 00:00:00.00000001"},
      {-62167219201, 0, "-001-12-31 23:59:59"},
  };
  for (const Raw& r : raws) {
    const DateTime t{r.seconds, r.nanos};
    EXPECT_EQ(t.FormatUtc(), r.want);
    // The seed shows that AppendUtc adds to the string instead of replacing it.
    std::string appended = "x";
    t.AppendUtc(appended);
    EXPECT_EQ(appended, std::string("x") + r.want);
  }
  // Impossible fields are refused, not rolled over: 2023 has no 29 February, and hour 24 does not
  // become the next midnight.
  EXPECT_FALSE(DateTime::FromCivil(2023, 2, 29, 0, 0, 0).ok());
  EXPECT_FALSE(DateTime::FromCivil(2024, 1, 1, 24, 0, 0).ok());
}

TEST(DateTime, ReadsTheSQLiteForms) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: not a date-time
  } cases[] = {
      {"2024-05-01 10:00:00.500", "2024-05-01 10:00:00.5"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01 10:00:00.5"},
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01 10:00:00.5"},
      {"2024-05-01 10:00:00.000", "2024-05-01 10:00:00"},
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01T07:45", "2024-05-01 07:45:00"},
      {"2024-05-01 07:45Z", "2024-05-01 07:45:00"},
      {"2024-05-01 12:00:00.25 +0200 CEST", "2024-05-01 10:00:00.25"},
      {"2024-05-01 08:00:00 -0130 XYZ", "2024-05-01 09:30:00"},
      {"2024-05-01 10:00:00.123456789", "2024-05-01 10:00:00.123456789"},
      {"2024-05-01 10:00:00.1234567890", nullptr},  // ten fraction digits
      {"2024-05-01 10:00:00+0200", nullptr},        // offset without colon needs the zone form
      {"2024-13-01", nullptr},
      {"2024-02-30 00:00:00", nullptr},
      {"2024-05-01 25:00:00", nullptr},
      {"2024-05-01 10:00:00ZZ", nullptr},
      {"not a time", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto t = ParseSQLiteDateTime(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.status().text();
      EXPECT_EQ(t->FormatUtc(), c.utc) << c.text;
    }
  }
}

TEST(Value, KindsKeepTheirValueAndTypeName) {
  EXPECT_EQ(Value().TypeName(), "null");
  EXPECT_EQ(Value::Double(1.5).TypeName(), "float64");
  EXPECT_EQ(Value::Uint64(18446744073709551615ull).uint64(), 18446744073709551615ull);
  // Text and bytes with the same content are different values.
  EXPECT_NE(Value::Text("a"), Value::Bytes("a"));
  // The explicit length keeps the leading NUL; a plain C string would end there with size 0.
  EXPECT_EQ(Value::Bytes(std::string("\0x", 2)).str().size(), 2u);
  // Accessors of another kind answer zero values.
  EXPECT_EQ(Value::Text("7").int64(), 0);
}

}  // namespace
}  // namespace pexo::database
