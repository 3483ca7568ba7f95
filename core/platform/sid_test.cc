/*
 * Tests SID text and binary conversion, service SID derivation and domain membership, with most
 * expected values written out as literals. Refusals are tested next to the largest accepted
 * values, so a limit that moves by one shows up.
 */
#include "core/platform/sid.h"

#include <gtest/gtest.h>

namespace pexo::win {
namespace {

TEST(SidText, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with 1337
  };
  // The numeric limits come in pairs: 4294967295 fits a 32-bit sub-authority and 4294967296 does
  // not; 281474976710655 is 2^48 - 1 and the next number is refused. Likewise 15 sub-authorities
  // pass and 16 fail.
  const Case cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-5", "S-1-5"},
      {"S-1-5-018", "S-1-5-18"},  // read as Windows reads it
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7"},
      {"S-1-281474976710655", "S-1-0xFFFFFFFFFFFF"},
      {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-4294967296", nullptr},
      {"S-1-281474976710656", nullptr},
      {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
      {"S-2-5-18", nullptr},
      {"S-1-5-18-", nullptr},
      {"S-1--5", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5- 18", nullptr},
      {"SY", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto sid = Sid::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_TRUE(IsWin32(sid.status(), win32::kInvalidSid)) << c.in;
    } else {
      ASSERT_TRUE(sid.ok()) << c.in << ": " << sid.status().text();
      EXPECT_EQ(sid->ToString(), c.out);
    }
  }
}

TEST(SidBinary, RoundTripsAndRefusesTruncation) {
  Sid ba = sids::Administrators();
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end. The last word, 20 02 00 00, is 0x220, or 544.
  const std::string want("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16);
  EXPECT_EQ(ba.ToBinary(), want);
  EXPECT_EQ(ba.Length(), 16u);
  size_t used = 0;
  auto back = Sid::FromBinary(want + "trailing", &used);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ba);
  EXPECT_EQ(used, 16u);
  auto big = Sid::Parse("S-1-0x123456789ABC-1-4294967295").value();
  EXPECT_EQ(Sid::FromBinary(big.ToBinary()).value(), big);
  // Tries each proper prefix, from 0 to 15 bytes, so both the header check and the sub-authority
  // check are reached.
  for (size_t n = 0; n < want.size(); n++) {
    EXPECT_FALSE(Sid::FromBinary(want.substr(0, n)).ok()) << n;
  }
  std::string bad_revision = want;
  bad_revision[0] = 2;
  EXPECT_FALSE(Sid::FromBinary(bad_revision).ok());
  std::string too_many = want;
  too_many[1] = 16;
  // The 64 added bytes make the buffer long enough for 16 sub-authorities (72 bytes needed, 80
  // present), so the count limit refuses it and not the truncation check.
  EXPECT_FALSE(Sid::FromBinary(too_many + std::string(64, '\0')).ok());
}

TEST(ServiceSid, DerivesVirtualAccountSids) {
  auto ti = ServiceSid("TrustedInstaller");
  ASSERT_TRUE(ti.ok());
  EXPECT_EQ(ti->ToString(), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(*ti, sids::TrustedInstaller());
  // The name is upper-cased before hashing.
  EXPECT_EQ(ServiceSid("trustedinstaller").value(), *ti);
  auto backend = ServiceSid("PexoRozorizBackend").value();
  EXPECT_NE(backend, *ti);
  // The fixed 80 plus five words of the digest.
  EXPECT_EQ(backend.sub_authorities().size(), 6u);
  EXPECT_EQ(backend.sub_authorities()[0], 80u);
  EXPECT_TRUE(IsWin32(ServiceSid("").status(), win32::kInvalidParameter));
  EXPECT_TRUE(IsWin32(ServiceSid("bad\xff").status(), win32::kInvalidParameter));
}

TEST(SidDomain, AppendAndMembership) {
  Sid domain = Sid::Parse("S-1-5-21-1-2-3").value();
  Sid user = domain.Append(1001).value();
  EXPECT_EQ(user.ToString(), "S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(user.IsInDomain(domain));
  // A domain is not a member of itself, as membership needs exactly one more sub-authority.
  EXPECT_FALSE(domain.IsInDomain(domain));
  EXPECT_FALSE(Sid::Parse("S-1-5-21-1-2-4-1001").value().IsInDomain(domain));
  // Already holds 15 sub-authorities, so appending one must fail.
  Sid full = Sid::Parse("S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15").value();
  EXPECT_FALSE(full.Append(1).ok());
}

}  // namespace
}  // namespace pexo::win
