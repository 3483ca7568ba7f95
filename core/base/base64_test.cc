/*
 * Checks Base64 against known vectors, round trips and exact error offsets, then the effect of
 * each decoding rule.
 */
#include "core/base/base64.h"

#include <gtest/gtest.h>

namespace pexo {
namespace {

TEST(Base64Test, EncodesAndRoundTrips) {
  // The explicit length 3 keeps the final zero byte, which a plain C string would lose.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(Base64Encode(raw), text);
    Result<std::string> back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Since 37 leaves 1 when divided by 3, the lengths 0, 37, 74 and on to 222 cover all three tail
  // sizes.
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(*Base64Decode(Base64Encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64Test, RefusalsNameTheOffendingByte) {
  // Switches both rules off, so line breaks are errors and leftover bits are ignored; rows with {}
  // use the defaults, where both are on.
  const Base64Rules plain{.skip_line_breaks = false, .canonical = false};
  const struct {
    const char* in;
    Base64Rules rules;
    const char* want;
  } cases[] = {
      {"Zm9v!A==", plain, "illegal base64 data at input byte 4"},
      {"Zm9vYg=", plain, "illegal base64 data at input byte 7"},
      {"Zm9", plain, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", plain, "illegal base64 data at input byte 4"},
      {"=Zm9", plain, "illegal base64 data at input byte 0"},
      {"Zm9v\nYg==", plain, "illegal base64 data at input byte 4"},
      {"Zm-_", plain, "illegal base64 data at input byte 2"},
      {"Zm9vYg=x", plain, "illegal base64 data at input byte 7"},
      {"Zh==", {}, "illegal base64 data at input byte 1"},
      {"Zm9=", {}, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in, c.rules).status().text(), c.want) << c.in;
}

TEST(Base64Test, LineBreaksAndNonCanonicalBitsFollowTheRules) {
  // Breaks are skipped between groups, before the padding and after it.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE\n=\n"), "fooba");
  EXPECT_EQ(*Base64Decode("Zh==", {.skip_line_breaks = true, .canonical = false}), "f");
  // A space is not a line break, so it is refused even under the default rules.
  EXPECT_FALSE(Base64Decode("Zm 9v").ok());
}

}  // namespace
}  // namespace pexo
