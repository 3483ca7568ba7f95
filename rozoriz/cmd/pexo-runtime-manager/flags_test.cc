/*
 * Checks the option parser through its public interface: accepted spellings, the given mark, exact
 * diagnostics, help, and the integer limits. The parsing tests build their sets with Sample, apart
 * from one that declares its own -h, and the tables pair an argument list with the full expected
 * outcome.
 */
#include "rozoriz/cmd/pexo-runtime-manager/flags.h"

#include <gtest/gtest.h>

namespace pexo::cli {
namespace {

// Has one option of each kind, declared out of name order so that the usage text shows the
// sorting.
FlagSet Sample() {
  FlagSet set("sample");
  set.Text("request", "Request path");
  set.Switch("confirm", "Confirm it");
  set.Integer("level", "A level");
  return set;
}

// The state expected after a successful Parse. Options that a case does not mention must still
// hold their defaults: empty, false or 0.
struct SyntaxCase {
  std::vector<std::string> args;
  std::string request;
  bool confirm;
  int64_t level;
  std::vector<std::string> positional;
};

TEST(FlagSetTest, AcceptedSyntax) {
  const SyntaxCase cases[] = {
      {{"-request", "a"}, "a", false, 0, {}},
      {{"--request", "a"}, "a", false, 0, {}},
      {{"-request=a=b"}, "a=b", false, 0, {}},
      {{"--request="}, "", false, 0, {}},
      {{"--request", "-x"}, "-x", false, 0, {}},  // a value may begin with a dash
      {{"-request", "a", "-request", "b"}, "b", false, 0, {}},
      {{"-confirm"}, "", true, 0, {}},
      {{"-confirm", "false"}, "", true, 0, {"false"}},  // a switch never takes a separate value
      {{"-confirm=false"}, "", false, 0, {}},
      {{"--confirm=T"}, "", true, 0, {}},
      {{"-confirm=1", "-confirm=F"}, "", false, 0, {}},
      {{"-level", "42"}, "", false, 42, {}},
      {{"-level=0x1F"}, "", false, 31, {}},
      {{"-level=010"}, "", false, 8, {}},
      {{"-level=0o17"}, "", false, 15, {}},
      {{"-level=0b101"}, "", false, 5, {}},
      {{"-level=-7"}, "", false, -7, {}},
      {{"-level=+7"}, "", false, 7, {}},
      {{"-level=0"}, "", false, 0, {}},
      {{"a", "-confirm"}, "", false, 0, {"a", "-confirm"}},
      {{"-confirm", "-", "-level=3"}, "", true, 0, {"-", "-level=3"}},
      {{"-confirm", "--", "-level=3"}, "", true, 0, {"-level=3"}},
  };
  for (const auto& c : cases) {
    // Each case needs a new set because Parse never resets values left by an earlier call. The
    // messages use args[0], so every case must have at least one argument.
    FlagSet set = Sample();
    std::string diag;
    ASSERT_TRUE(set.Parse(c.args, diag).ok()) << c.args[0];
    EXPECT_EQ(set.text("request"), c.request) << c.args[0];
    EXPECT_EQ(set.on("confirm"), c.confirm) << c.args[0];
    EXPECT_EQ(set.integer("level"), c.level) << c.args[0];
    EXPECT_EQ(set.positional(), c.positional) << c.args[0];
    EXPECT_TRUE(diag.empty());
  }
}

TEST(FlagSetTest, GivenTracksAppearanceEvenWhenEmpty) {
  FlagSet set = Sample();
  std::string diag;
  ASSERT_TRUE(set.Parse({"-request="}, diag).ok());
  EXPECT_TRUE(set.given("request"));
  EXPECT_FALSE(set.given("confirm"));
}

TEST(FlagSetTest, DiagnosticsThenUsage) {
  // Entries come in name order, not declaration order, and a switch shows no value type.
  const std::string usage =
      "Usage of sample:\n"
      "  -confirm\n    \tConfirm it\n"
      "  -level int\n    \tA level\n"
      "  -request string\n    \tRequest path\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown names are reported with one dash however they were typed, so "--nope=1" yields
  // "-nope". Syntax errors quote the whole argument instead.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-request"}, "flag needs an argument: -request"},
      {{"-level"}, "flag needs an argument: -level"},
      {{"-level", "x1"}, "invalid value \"x1\" for flag -level: parse error"},
      {{"-level=0x"}, "invalid value \"0x\" for flag -level: parse error"},
      {{"-level=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -level: value out of range"},
      {{"-confirm=yes"}, "invalid boolean value \"yes\" for -confirm: parse error"},
      {{"---confirm"}, "bad flag syntax: ---confirm"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet set = Sample();
    std::string diag;
    Status st = set.Parse(c.args, diag);
    ASSERT_FALSE(st.ok()) << c.args[0];
    EXPECT_EQ(st.text(), c.message);
    // Exact equality proves that the diagnostic is written once and is followed by the usage and
    // nothing else.
    EXPECT_EQ(diag, c.message + "\n" + usage);
  }
}

TEST(FlagSetTest, HelpWritesUsageOnly) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    FlagSet set = Sample();
    std::string diag;
    Status st = set.Parse({arg}, diag);
    EXPECT_EQ(st.text(), "flag: help requested");
    // rfind with position 0 can match only at the start, so this is a prefix test: no diagnostic
    // line may come before the usage.
    EXPECT_EQ(diag.rfind("Usage of sample:\n", 0), 0u);
  }
  // A set that declares -h itself takes it as an option.
  FlagSet own("own");
  own.Switch("h", "help of its own");
  std::string diag;
  ASSERT_TRUE(own.Parse({"-h"}, diag).ok());
  EXPECT_TRUE(own.on("h"));
}

TEST(FlagSetTest, IntegerBounds) {
  // The limits are 2^63 - 1 and -2^63. One below the minimum still fits in 64 unsigned bits and
  // fails the final range check, while the long run of nines already fails inside the digit loop.
  EXPECT_EQ(*ParseOptionInteger("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseOptionInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseOptionInteger("-9223372036854775809").status().text(), "value out of range");
  EXPECT_EQ(ParseOptionInteger("99999999999999999999999").status().text(), "value out of range");
  // "08" and "0b2" hold a digit too large for the base their prefix selects. Underscores and
  // spaces are not digits, and a bare sign leaves nothing to read.
  for (std::string bad : {"", "-", "+", "08", "0b2", "1_000", " 1", "1 ", "0x"}) {
    EXPECT_EQ(ParseOptionInteger(bad).status().text(), "parse error") << bad;
  }
}

}  // namespace
}  // namespace pexo::cli
