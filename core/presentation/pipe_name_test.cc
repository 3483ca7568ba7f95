/*
 * Pins the pipe name derivation: one name for upper and lower case spellings of a directory, a
 * fixed length and digest, and one refusal text for paths that are not canonical.
 */
#include "core/presentation/pipe_name.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"

namespace pexo::presentation {
namespace {

TEST(WindowsPipeNameTest, DerivesOneNamePerDirectoryWithoutLetterCase) {
  Result<std::string> lower = WindowsPipeName("C:\\ProgramData\\Pexo\\data\\native-ui");
  Result<std::string> upper = WindowsPipeName("C:\\PROGRAMDATA\\PEXO\\DATA\\NATIVE-UI");
  ASSERT_TRUE(lower.ok()) << lower.status().text();
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  // 43 characters of prefix and 32 hex digits.
  EXPECT_EQ(lower->size(), 75u);
  // The backend hashes the lower-cased UTF-8 path; the first 16 bytes name the pipe.
  EXPECT_EQ(*lower, "\\\\.\\pipe\\PexoTechnology.PexoRozoriz.Native." +
                        Sha256Hex("c:\\programdata\\pexo\\data\\native-ui").substr(0, 32));
  // Unicode letters lower-case too; other differences give other names.
  EXPECT_EQ(*WindowsPipeName("C:\\Daten\\ÄÖÜ\\ΣΤΟΙΧΕΙΑ\\ДАННЫЕ"), *WindowsPipeName("c:\\daten\\äöü\\στοιχεια\\данные"));
  EXPECT_NE(*lower, *WindowsPipeName("D:\\ProgramData\\Pexo\\data\\native-ui"));
}

TEST(WindowsPipeNameTest, RefusesEveryNonCanonicalDirectory) {
  const std::string long_ok = "C:\\" + std::string(32697, 'a');
  ASSERT_EQ(long_ok.size(), 32700u);
  EXPECT_TRUE(WindowsPipeName(long_ok).ok());
  // The length 8 given for one path keeps its zero byte and the text after it, which a plain
  // literal would cut off.
  for (const std::string& path : std::vector<std::string>{
           "C:\\", "C:\\data\\", "C:/data/native-ui", "C:\\data\\..\\native-ui", "C:\\data\\.\\x", "data\\native-ui",
           "\\\\server\\share\\native-ui", "\\\\?\\C:\\data", "C:data", "C:\\data\\\\x", "C:\\da\nta",
           std::string("C:\\da\0ta", 8), "C:\\da\rta", long_ok + "a", ""}) {
    Result<std::string> name = WindowsPipeName(path);
    ASSERT_FALSE(name.ok()) << path;
    EXPECT_EQ(name.status().text(), kNonCanonicalNamespace) << path;
  }
}

}  // namespace
}  // namespace pexo::presentation
