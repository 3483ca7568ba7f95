/*
 * Checks replacement order, the length limit and the flattening of error chains with fixed inputs
 * and exact outputs.
 */
#include "core/base/redact.h"

#include <gtest/gtest.h>

namespace pexo {
namespace {

TEST(RedactSecrets, TakesOutEveryLongSecretLongestFirst) {
  // The URL goes as a whole although it contains "password1"; "pw" is under eight bytes and stays.
  EXPECT_EQ(RedactSecrets("url mysql://u:password1@h/db and password1 again, short pw stays",
                          {"pw", "password1", "mysql://u:password1@h/db"}),
            "url [redacted] and [redacted] again, short pw stays");
  // Sixteen bytes hold two adjacent, non-overlapping matches of eight.
  EXPECT_EQ(RedactSecrets("aaaaaaaaaaaaaaaa", {"aaaaaaaa"}), "[redacted][redacted]");
  EXPECT_EQ(RedactSecrets("nothing here", {}), "nothing here");
}

TEST(ErrorChainText, ShowsEachCauseOnceOnOneLine) {
  const Status driver = Error("Access denied for user 'admin'");
  const Status wrapped = Wrap(driver, "administration unavailable");
  EXPECT_EQ(ErrorChainText(wrapped), "administration unavailable: Access denied for user 'admin'");
  // A cause already in the text is not repeated.
  EXPECT_EQ(ErrorChainText(Annotate("opening", driver)), "opening: Access denied for user 'admin'");
  const Status op = OperationError("code_x", "Messaggio", wrapped);
  // The join's text already holds "first" and "Messaggio", its line feed turned into a space, so
  // only the two deeper texts are appended.
  EXPECT_EQ(ErrorChainText(Join(Error("first"), op)),
            "first Messaggio: administration unavailable: Access denied for user 'admin'");
  EXPECT_EQ(ErrorChainText(Status()), "");
}

}  // namespace
}  // namespace pexo
