/*
 * Checks quoting, UTF-8 validation and cutting against fixed byte strings, mostly in tables of
 * input and expected output.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace pexo {
namespace {

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caff\xc3\xa8", "\"caff\xc3\xa8\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(ValidUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // truncated
}

// Includes a limit that falls exactly between two characters, where nothing may be lost, and one
// inside the first character, which leaves an empty result.
TEST(TextTest, CutUtf8NeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA8", 3, "ab"},                   // è is two bytes
      {"a\xE2\x82\xAC", 3, "a"},                 // € is three bytes
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80x", 2, ""},
  };
  for (const Case& k : cases) EXPECT_EQ(CutUtf8(k.text, k.limit), k.want) << k.text << " " << k.limit;
}

}  // namespace
}  // namespace pexo
