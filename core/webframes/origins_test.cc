/*
 * Pins down the frame-origin parser through its public functions: one table of inputs with their
 * canonical lists, one of refused inputs with the exact error, and separate tests for the entry
 * limits and the white-space helpers. The refusal table also fixes which error wins, so reordering
 * checks in the parser can break it.
 */
#include "core/webframes/origins.h"

#include <gtest/gtest.h>

namespace pexo::webframes {
namespace {

// An input text and the whole list it must produce, in order.
struct Good {
  const char* input;
  std::vector<std::string> want;
};

// Covers empty input, case folding, default ports per scheme, IPv6 compression, Unicode separators
// and duplicates that only match once canonical. In the 2001:db8:0:1:1:1:1:1 row a single zero
// group must stay written out.
TEST(FrameOrigins, CanonicalForms) {
  const Good cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"HTTPS://Panel.EXAMPLE.com:443", {"https://panel.example.com"}},
      {"http://host:0080", {"http://host"}},
      {"http://host:443 https://host:80", {"http://host:443", "https://host:80"}},
      {"https://[::1]:8443", {"https://[::1]:8443"}},
      {"https://[2001:DB8:0:0:1:0:0:1]", {"https://[2001:db8::1:0:0:1]"}},
      {"https://[0:0:0:0:0:0:0:0]", {"https://[::]"}},
      {"https://[2001:db8:0:1:1:1:1:1]", {"https://[2001:db8:0:1:1:1:1:1]"}},
      {"http://[::1.2.3.4]", {"http://[::102:304]"}},
      {"http://192.168.10.20:8080", {"http://192.168.10.20:8080"}},
      {"https://a.example https://A.EXAMPLE:443\u2003https://b.example\u00a0https://a.example",
       {"https://a.example", "https://b.example"}},
      {"https://xn--bcher-kva.example https://0x.example https://host.0b", {"https://xn--bcher-kva.example",
       "https://0x.example", "https://host.0b"}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Parse(c.input);
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FrameOrigins, Refusals) {
  const std::string long_label(64, 'a');
  // Every label is within its own limit of 63, so only the total of 4 * 63 + 3 dots trips the
  // bound of 253.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(63, 'd');  // 255 bytes
  // The host has 243 bytes and the port's zeros reduce to 1, so both would pass; the 553 bytes of
  // the whole entry exceed 512 and are what gets refused.
  const std::string long_entry = "https://" + std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                 std::string(60, 'c') + "." + std::string(60, 'd') + ":" + std::string(300, '0') + "1";
  // The rows follow the parser's order: shape, IPv6, host name, ambiguous numbers, port, and last
  // the size of the whole text, where trailing blanks count too.
  struct Bad {
    std::string input;
    const char* want;
  } cases[] = {
      {"https://host/", kExactOriginRequired},
      {"https://host?", kExactOriginRequired},
      {"https://host#x", kExactOriginRequired},
      {"https://host/path", kExactOriginRequired},
      {"ftp://host", kExactOriginRequired},
      {"host", kExactOriginRequired},
      {"https:host", kExactOriginRequired},
      {"https://user@host", kExactOriginRequired},
      {"https://", kExactOriginRequired},
      {"https://:443", kExactOriginRequired},
      {"https://host:", kExactOriginRequired},
      {"https://host:+80", kExactOriginRequired},
      {"https://*.example.com", kExactOriginRequired},
      {"https://a%2eb", kExactOriginRequired},
      {"https://a:1:2", kExactOriginRequired},
      {"https://a|b", kExactOriginRequired},
      {"https://[::1]x", kExactOriginRequired},
      {long_entry, kExactOriginRequired},
      {"https://[::ffff:10.0.0.1]", kScopedAddress},
      {"https://[::g]", kInvalidIpv6},
      {"https://[1.2.3.4]", kInvalidIpv6},
      {"https://[1::2::3]", kInvalidIpv6},
      {"https://[host]", kInvalidIpv6},
      {"https://" + long_name, kHostnameTooLong},
      {"https://" + long_label + ".example", kInvalidHostname},
      {"https://host.", kInvalidHostname},
      {"https://a..b", kInvalidHostname},
      {"https://my_host", kInvalidHostname},
      {"https://-a.example", kInvalidHostname},
      {"https://a-.example", kInvalidHostname},
      {"https://caf\xc3\xa9.example", kInvalidHostname},
      {"https://1.2.3", kAmbiguousAddress},
      {"https://1.2.3.04", kAmbiguousAddress},
      {"https://host.0x1F", kAmbiguousAddress},
      {"https://host.0o17", kAmbiguousAddress},
      {"https://host.0b101", kAmbiguousAddress},
      {"https://host.99999999999999999999999", kAmbiguousAddress},
      {"https://256.1.1.1", kAmbiguousAddress},
      {"https://host:0", kInvalidPort},
      {"https://host:65536", kInvalidPort},
      {"https://host:99999999999999999999", kInvalidPort},
      {"https://a.example " + std::string(8200, ' '), kPolicyTooLong},
  };
  for (const Bad& c : cases) {
    // The trace is cut short because some inputs run to hundreds or thousands of bytes.
    SCOPED_TRACE(c.input.substr(0, 80));
    // The result is tested with ASSERT before its status text is compared.
    auto got = Parse(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.want);
  }
}

// The list of 32 entries is 672 bytes, far below the text bound, so only the number of entries is
// at stake. They collapse to one origin, yet a 33rd copy is refused because counting comes before
// removing duplicates.
TEST(FrameOrigins, EntryBoundsCountBeforeDuplicates) {
  std::string list;
  for (int i = 0; i < 32; ++i) list += "https://same.example ";
  auto ok = Parse(list);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1u);
  list += "https://same.example";
  EXPECT_EQ(Parse(list).status().text(), kTooManyOrigins);
  // The first refused entry ends the parse even after good ones.
  EXPECT_EQ(Parse("https://good.example https://bad_host https://1.2.3").status().text(), kInvalidHostname);
  // Exactly 8192 bytes are still allowed, and blanks alone give an empty list, not an error.
  EXPECT_EQ(Parse(std::string(8192, ' ')).ok(), true);
}

// The spaces used here take two or three bytes in UTF-8, so trimming must go by rune. A lone 0xC2
// is the first byte of U+0085 but is not a space by itself.
TEST(FrameOrigins, SpaceHelpers) {
  EXPECT_EQ(TrimSpace("\u3000 a b\u2029\t"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(ContainsSpace("a\u0085b"));
  EXPECT_FALSE(ContainsSpace("a\xff\xc2"));
}

}  // namespace
}  // namespace pexo::webframes
