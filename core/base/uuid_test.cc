/*
 * Checks that every accepted text form leads to one canonical text, that near misses are refused,
 * and that random UUIDs carry the right fixed bits.
 */
#include "core/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace pexo {
namespace {

// The one expected result for all the accepted forms below, which differ in case, brackets, prefix
// and hyphens.
constexpr char kCanonical[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(Uuid, EveryAcceptedFormGivesTheCanonicalText) {
  for (const char* form : {
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "URN:UUID:6Ba7b810-9dad-11d1-80b4-00c04fd430C8",
           "6ba7b8109dad11d180b400c04fd430c8",
           "6BA7B8109DAD11D180B400C04FD430C8",
       }) {
    SCOPED_TRACE(form);
    Result<std::string> canon = CanonicalUuid(form);
    // Stops on failure, because the next line dereferences the result.
    ASSERT_TRUE(canon.ok()) << canon.status().text();
    EXPECT_EQ(*canon, kCanonical);
    EXPECT_TRUE(IsUuid(form));
  }
}

// Several of these have an accepted length and fail on their content alone, such as the moved
// hyphen and the round brackets. The leading plus sign must be refused although some number
// parsers would take it.
TEST(Uuid, MalformedTextsAreRefused) {
  for (const char* bad : {
           "",
           "6ba7b810-9dad-11d1-80b4-00c04fd430c",      // 35
           "6ba7b810-9dad-11d1-80b4-00c04fd430c80",    // 37
           "6ba7b810x9dad-11d1-80b4-00c04fd430c8",     // hyphen missing
           "6ba7b810-9dad-11d1-80b4-00c04fd430cg",     // not hex
           "6ba7b81-09dad-11d1-80b4-00c04fd430c8",     // hyphen moved
           "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",   // wrong brackets
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",    // unbalanced
           "urn:uuit:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b8109dad11d180b400c04fd430c",          // 31 hex digits
           "6ba7b8109dad11d180b400c04fd430c8 ",
           "+ba7b810-9dad-11d1-80b4-00c04fd430c8",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsUuid(bad));
    EXPECT_FALSE(Uuid::Parse(bad).ok());
  }
}

TEST(Uuid, RandomIsVersion4VariantAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<Uuid> u = Uuid::NewRandom();
    ASSERT_TRUE(u.ok());
    // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant.
    EXPECT_EQ(u->bytes()[6] >> 4, 4);
    EXPECT_EQ(u->bytes()[8] & 0xC0, 0x80);
    std::string text = u->ToString();
    EXPECT_EQ(*CanonicalUuid(text), text);
    seen.insert(text);
  }
  // With 122 random bits each, a repeat among 64 values points to a broken generator rather than
  // chance.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(Uuid().IsNil());
}

}  // namespace
}  // namespace pexo
