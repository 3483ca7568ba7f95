/*
 * Runs table-driven checks of the text-form predicates and of the RFC 3339 parser. Each row or
 * list pairs accepted inputs with refused ones, chosen to sit on either side of a limit. The
 * predicates share one signature, so a single loop drives them all, while the parser's results are
 * also compared as instants.
 */
#include "core/managerwire/forms.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/rfc3339.h"

namespace pexo::managerwire {
namespace {

TEST(TextForms, AcceptAndRefuse) {
  using Test = std::function<bool(std::string_view)>;
  // Length limits are tested as pairs: an identifier of 1 + 200 characters passes and 1 + 201
  // fails, and a feature word of 80 passes and 81 fails. The string with an embedded NUL is built
  // with an explicit length of 3, because a plain literal would end at the NUL and test only "a".
  const struct {
    const char* form;
    Test test;
    std::vector<std::string> good, bad;
  } cases[] = {
      {"identifier", Identifier, {"a", "9", "A.b_c-d", "a" + std::string(200, 'z')},
       {"", "_a", ".a", "a b", "a/b", "a" + std::string(201, 'z'), "\xc3\xa0", "a\n"}},
      {"digest", Digest, {std::string(64, 'f'), std::string(64, '0')},
       {std::string(64, 'F'), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}},
      {"feature word", FeatureWord, {"a", "project-replacement-v1", "a" + std::string(79, '-')},
       {"", "A", "1a", "a_b", "a" + std::string(80, 'b')}},
      {"platform", Platform, {"linux-arm", "windows-arm64"}, {"windows-arm", "Linux-amd64", "linux-amd64 "}},
      {"version", Version, {"0.47.30", "10.0.0"}, {"1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "v1.2.3", "1.2.x"}},
      {"target", Target, {"both-linux-arm", "native-windows-amd64", "web-linux-arm64"},
       {"native-windows-arm", "both-", "desktop-linux-arm", "web-linux-amd64x"}},
      {"display name", ProjectDisplayNameValid, {"", std::string(200, 'n'), std::string(100, 'x') + "\xc3\xa0\xe2\x82\xac"},
       {std::string(201, 'n'), "a\rb", std::string("a\0b", 3), "\xff"}},
  };
  for (const auto& c : cases) {
    // The trace names the form in a failure, since the printed input may be empty or unprintable.
    SCOPED_TRACE(c.form);
    for (const std::string& s : c.good) EXPECT_TRUE(c.test(s)) << s;
    for (const std::string& s : c.bad) EXPECT_FALSE(c.test(s)) << s;
  }
  // Characters, not bytes: 200 two-byte letters are a valid display name.
  std::string accented;
  // Builds 400 bytes that hold 200 characters, so a limit counted in bytes would wrongly refuse
  // it.
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa8";
  EXPECT_TRUE(ProjectDisplayNameValid(accented));
  // One more ASCII letter makes 201 characters, the first length refused.
  EXPECT_FALSE(ProjectDisplayNameValid(accented + "e"));
}

TEST(Rfc3339, ParsesAndRefuses) {
  // Covers a real leap day, a half-hour negative offset, and fractions of one digit and of nine,
  // the longest accepted here.
  for (const char* good : {"2024-02-29T23:59:59Z", "1999-12-31T00:00:00.5+14:00", "2024-01-01T00:00:00.123456789-09:30",
                           "0001-01-01T00:00:00Z"}) {
    EXPECT_TRUE(ParseRfc3339(good).has_value()) << good;
  }
  // Each string breaks one rule: 2023 has no 29 February, the separators must be upper case, a
  // fraction needs one to nine digits, and an offset needs its colon and an hour below 24.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
                          "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z", "2024-01-01T00:00:00+0100",
                          "2024-01-01T00:00:00+24:00", "2024-01-01 00:00:00Z", "24-01-01T00:00:00Z",
                          "2024-01-01T00:00:00Z "}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
  // 12:00 at +02:00 is 10:00 UTC, so both spellings must compare equal as instants.
  auto utc = ParseRfc3339("2024-06-01T10:00:00Z");
  auto offset = ParseRfc3339("2024-06-01T12:00:00+02:00");
  EXPECT_EQ(*utc, *offset);
  EXPECT_EQ(utc->unixSeconds, 1717236000);
  // Ten minutes are 600 seconds, or 600'000'000'000 ns, plus the one nanosecond of the fraction.
  EXPECT_EQ(ParseRfc3339("2024-06-01T10:10:00.000000001Z")->NanosSince(*utc), 600'000'000'001);
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z")->IsZeroTime());
  // A single nanosecond past year 1 is no longer the zero time, so the fraction must take part in
  // that test.
  EXPECT_FALSE(ParseRfc3339("0001-01-01T00:00:00.000000001Z")->IsZeroTime());
}

}  // namespace
}  // namespace pexo::managerwire
