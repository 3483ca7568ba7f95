/*
 * Checks which groups the built tokens belong to, what state they carry, and the text form they
 * are written to and read back from. One SID, kUser, stands behind the user tokens in the tests,
 * and the record of LocalSystemToken is the valid text from which most malformed ones are made.
 * FormatToken and ParseToken are held to be inverse: what the first writes, the second must read
 * as an equal token, while a damaged record must end in one fixed Win32 error.
 */
#include "core/platform/token.h"

#include <gtest/gtest.h>

namespace pexo::win {
namespace {

// The primary group expected below shares this SID's domain part 21-100-200-300 and ends in 513
// instead of 1001.
const Sid kUser = Sid::Parse("S-1-5-21-100-200-300-1001").value();

TEST(TokenMembership, FilteredAdministratorIsNotAMember) {
  // One user in three states: an administrator running elevated, an administrator running
  // filtered, and no administrator. Of these, only the first may count as a member of
  // Administrators.
  Token elevated = UserToken(kUser, true, true);
  Token filtered = UserToken(kUser, true, false);
  Token user = UserToken(kUser, false, false);
  EXPECT_TRUE(CheckTokenMembership(elevated, sids::Administrators()));
  EXPECT_FALSE(CheckTokenMembership(filtered, sids::Administrators()));
  EXPECT_FALSE(CheckTokenMembership(user, sids::Administrators()));
  EXPECT_TRUE(CheckTokenMembership(filtered, kUser));
  EXPECT_TRUE(CheckTokenMembership(filtered, sids::Users()));
  EXPECT_TRUE(CheckTokenMembership(LocalSystemToken(), sids::Administrators()));
  EXPECT_TRUE(CheckTokenMembership(LocalSystemToken(), sids::LocalSystem()));
  Sid svc = ServiceSid("PexoRozorizBackend").value();
  Token service = ServiceAccountToken(svc);
  EXPECT_TRUE(CheckTokenMembership(service, svc));
  EXPECT_FALSE(CheckTokenMembership(service, sids::Administrators()));
  EXPECT_FALSE(CheckTokenMembership(service, sids::LocalSystem()));

  EXPECT_EQ(elevated.elevation_type, ElevationType::kFull);
  EXPECT_TRUE(elevated.elevated);
  EXPECT_EQ(elevated.owner, sids::Administrators());
  EXPECT_EQ(elevated.integrity, sids::HighIntegrity());
  EXPECT_EQ(filtered.elevation_type, ElevationType::kLimited);
  EXPECT_FALSE(filtered.elevated);
  EXPECT_EQ(filtered.owner, kUser);
  EXPECT_EQ(filtered.integrity, sids::MediumIntegrity());
  EXPECT_EQ(user.elevation_type, ElevationType::kDefault);
  EXPECT_EQ(user.primary_group.ToString(), "S-1-5-21-100-200-300-513");
  EXPECT_EQ(LocalSystemToken().session_id, 0u);
  EXPECT_EQ(service.session_id, 0u);
}

TEST(TokenText, RoundTripsEveryStandardToken) {
  Token app = UserToken(kUser, false, false);
  // Fills the container, the capabilities and a low integrity level on top of an ordinary user
  // token, so that the round trip covers these fields too.
  app.app_container = Sid::Parse("S-1-15-2-1-2-3-4-5-6-7").value();
  app.capabilities = {Sid::Parse("S-1-15-3-1").value()};
  app.integrity = sids::LowIntegrity();
  const Token tokens[] = {LocalSystemToken(), LocalServiceToken(), NetworkServiceToken(),
                          UserToken(kUser, true, true), UserToken(kUser, true, false),
                          ServiceAccountToken(sids::TrustedInstaller()), app};
  for (const Token& t : tokens) {
    std::string text = FormatToken(t);
    auto back = ParseToken(text);
    // ASSERT, not EXPECT: the next line dereferences the result, which holds a token only on
    // success.
    ASSERT_TRUE(back.ok()) << text << back.status().text();
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(TokenText, RefusesMalformedRecords) {
  const std::string good = FormatToken(LocalSystemToken());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // Only the first occurrence is replaced. If `from` is missing, replace throws on npos, so a
    // case cannot turn into the unmodified, valid record.
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      "",
      "token 2\n" + good.substr(8),
      good + "user S-1-5-18\n",                     // repeated
      good + "colour blue\n",                        // unknown key
      good.substr(0, good.size() - 1),               // unterminated
      replace("user S-1-5-18\n", ""),                // missing user
      replace("user S-1-5-18", "user SY"),           // alias is not a SID text here
      replace("session 0", "session -1"),
      replace("elevated 1", "elevated yes"),
      replace("elevation-type 1", "elevation-type 4"),
      replace("integrity S-1-16-16384", "integrity S-1-5-18"),
      replace("default-dacl D:", "default-dacl O:SYD:"),
      replace("0x0000000f", "0xf"),
      good + std::string(70000, '#'),
  };
  for (const auto& text : bad) {
    EXPECT_TRUE(IsWin32(ParseToken(text).status(), win32::kInvalidSecurityDescr)) << text;
  }
}

}  // namespace
}  // namespace pexo::win
