/*
 * Checks the path functions with tables of inputs and expected results, one test per group of
 * related functions. Each loop streams the failing input into the message, so a broken row can be
 * found without a debugger. The tests are independent of each other and of the file system, since
 * the functions under test work on text alone. Many rows pin down edge cases where a small change
 * in volume detection or cleaning would give a path a different meaning.
 */
#include "core/platform/winpath.h"

#include <gtest/gtest.h>

#include "core/base/text.h"

#include <string>
#include <vector>

namespace pexo::winpath {
namespace {

// Shared by the tables for Clean, Dir and Base; tests that need more columns declare a local
// struct.
struct Case {
  std::string in;
  std::string want;
};

TEST(WinPath, Clean) {
  const std::vector<Case> cases = {
      {"", "."},
      {"abc//def//ghi", "abc\\def\\ghi"},
      {"abc/./../def", "def"},
      {"../../abc", "..\\..\\abc"},
      {"/../abc", "\\abc"},
      {"a/b/../../..", ".."},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"C:/mixed\\seps//x/", "C:\\mixed\\seps\\x"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"//abc", "\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      // A relative path must not turn into a drive or NT path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {"/a/../?\?/a", "\\.\\?\?\\a"},
      {"foo:bar", "foo:bar"},
      // A bare device path stays as it is, so cleaning twice changes nothing.
      {"\\?\?/..K[t", "\\?\?\\..K[t"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(WinPath, VolumeAndAbsolute) {
  struct V {
    std::string in;
    std::string volume;
    bool abs;
  };
  // In "\\\host\share" the third separator already counts as the first of the two that delimit a
  // UNC volume, so the volume ends after "host". "c::" shows that a drive volume is exactly two
  // characters, whatever follows.
  const std::vector<V> cases = {
      {"C:\\", "C:", true},
      {"c:/a/b", "c:", true},
      {"c:", "c:", false},
      {"c:a\\b", "c:", false},  // drive-relative
      {"c::", "c:", false},
      {"\\Windows", "", false},  // rooted, no drive
      {"/", "", false},
      {"a\\b", "", false},
      {"\\\\host\\share", "\\\\host\\share", true},
      {"\\\\host\\share\\dir", "\\\\host\\share", true},
      {"\\\\\\host\\share", "\\\\\\host", true},
      {"\\\\.\\c:\\a", "\\\\.\\c:", true},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe", true},
      {"\\\\?\\c:\\", "\\\\?\\c:", true},
      {"\\??\\c:\\x", "\\??\\c:", true},
  };
  for (const V& c : cases) {
    EXPECT_EQ(VolumeName(c.in), c.volume) << c.in;
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
  }
}

TEST(WinPath, UncAndDeviceForms) {
  EXPECT_TRUE(IsUNC("\\\\server\\share\\x"));
  EXPECT_TRUE(IsUNC("//server/share"));
  EXPECT_FALSE(IsUNC("\\\\?\\C:\\x"));
  EXPECT_FALSE(IsUNC("C:\\x"));
  EXPECT_TRUE(IsDevicePath("\\\\?\\C:\\x"));
  EXPECT_TRUE(IsDevicePath("\\\\.\\pipe\\x"));
  EXPECT_TRUE(IsDevicePath("\\??\\C:\\x"));
  // Forward slashes must be recognized too, or a device path could pass as an ordinary UNC path.
  EXPECT_TRUE(IsDevicePath("//./C:/x"));
  EXPECT_FALSE(IsDevicePath("\\\\server\\share"));
  EXPECT_TRUE(IsUNCOrDevice("\\\\server\\share"));
  EXPECT_TRUE(IsUNCOrDevice("\\??\\C:\\x"));
  EXPECT_FALSE(IsUNCOrDevice("\\x"));
  EXPECT_EQ(DriveLetter("c:\\x"), 'C');
  // The device path names a drive, but DriveLetter only looks for a letter and colon at the very
  // start.
  EXPECT_EQ(DriveLetter("\\\\?\\C:\\x"), 0);
  EXPECT_EQ(DriveLetter("x"), 0);
}

TEST(WinPath, DirBaseExt) {
  // A drive without a root gives "c:.", while a share without a root stays as it is.
  // "\\host\share\a" gives the share with its trailing separator, because that separator is the
  // root.
  const std::vector<Case> dirs = {
      {"c:", "c:."},         {"c:.", "c:."},
      {"c:\\a\\b", "c:\\a"}, {"c:a\\b", "c:a"},
      {"c:a\\b\\c", "c:a\\b"}, {"C:\\", "C:\\"},
      {"C:\\x", "C:\\"},     {"x", "."},
      {"\\\\host\\share", "\\\\host\\share"}, {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"}, {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
  };
  for (const Case& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  // Dir reaches a fixed point at the root, as a walk up the tree needs.
  std::string p = "C:\\ProgramData\\Pexo\\state";
  // The path has three elements below the root, so three steps reach "C:\". The limit of 10 ends
  // the loop even if Dir never settles.
  int steps = 0;
  while (Dir(p) != p && steps < 10) {
    p = Dir(p);
    ++steps;
  }
  EXPECT_EQ(p, "C:\\");
  EXPECT_EQ(steps, 3);

  // Trailing separators are dropped first, so "c:\a\b\" still gives "b". When nothing but the
  // volume is left, the result is "\".
  const std::vector<Case> bases = {
      {"c:\\", "\\"}, {"c:.", "."}, {"c:\\a\\b", "b"}, {"c:a\\b", "b"}, {"c:\\a\\b\\", "b"},
      {"\\\\host\\share\\", "\\"}, {"\\\\host\\share\\a", "a"}, {"", "."}, {"a/b", "b"},
  };
  for (const Case& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  EXPECT_EQ(Ext("C:\\a.b\\file.tar.gz"), ".gz");
  // The dot in the directory "a.b" must not count as the start of an extension.
  EXPECT_EQ(Ext("C:\\a.b\\file"), "");
  EXPECT_EQ(SplitElements("C:\\a\\\\b\\"), (std::vector<std::string>{"a", "b"}));
}

TEST(WinPath, Join) {
  struct J {
    std::vector<std::string> elems;
    std::string want;
  };
  // The rows starting with separators show when a UNC path may arise: "\\" followed by "a" and "b"
  // forms one, but "\" followed by "\\a\b" does not, since leading separators of later elements
  // are dropped. In the "a:\b\c" row, "y:" in the middle is an ordinary element that the next ".."
  // removes, and the second ".." removes "c".
  const std::vector<J> cases = {
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, "C:a\\b\\d"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"\\", "?\?\\a"}, "\\.\\?\?\\a"},
      {{"", ""}, ""},
  };
  for (const J& c : cases) {
    std::string got;
    // Join takes an initializer_list, which cannot be built from a vector at run time, so each
    // element count is spelled out. A row of any other size fails and ends the test.
    switch (c.elems.size()) {
      case 2: got = Join({c.elems[0], c.elems[1]}); break;
      case 3: got = Join({c.elems[0], c.elems[1], c.elems[2]}); break;
      default: FAIL();
    }
    EXPECT_EQ(got, c.want) << c.elems[0] << " + " << c.elems[1];
  }
}

TEST(WinPath, Rel) {
  struct R {
    std::string base, target, want;  // want "" means an error
  };
  // From "a" to "../b", one ".." leaves "a" and the target's own ".." follows, giving "..\..\b".
  // From ".." to "a" there is no answer, because the name of the directory that ".." left is
  // unknown.
  const std::vector<R> cases = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"},
      {"C:\\", "D:\\", ""},
      {"C:", "D:", ""},
      {"C:\\Projects", "c:\\projects\\src", "src"},
      {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\PROJECTS", "."},
      {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"a/b", "a/b/c/d", "c\\d"},
      {"a/b/c/d", "a/b", "..\\.."},
      {"a", "../b", "..\\..\\b"},
      {"..", "a", ""},
      {"C:\\a", "b", ""},
  };
  for (const R& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.base << " -> " << c.target;
    } else {
      // ASSERT rather than EXPECT, so that an error result is never dereferenced on the next line.
      ASSERT_TRUE(r.ok()) << c.base << " -> " << c.target << ": " << r.status().text();
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(WinPath, CaseFolding) {
  EXPECT_TRUE(EqualFold("C:\\ProgramData", "c:\\programdata"));
  EXPECT_TRUE(EqualFold("\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"));        // ÄÖÜ äöü
  EXPECT_TRUE(EqualFold("\xCE\xA3", "\xCF\x82"));                                    // Σ ς
  EXPECT_TRUE(EqualFold("\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98"));      // При пРИ
  // "i" folds to "I" and U+0130 folds to itself, so the two stay distinct.
  EXPECT_FALSE(EqualFold("i", "\xC4\xB0"));                                          // i and İ differ
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_EQ(FoldCase("a\xFFz"), "A\xFFZ");  // invalid bytes kept

  struct P {
    std::string path, prefix;
    bool want;
  };
  // Both sides are cleaned first, so the trailing separator in "C:\PROGRAMDATA\" makes no
  // difference, and "C:\a\..\b" counts as "C:\b", outside "C:\a".
  const std::vector<P> cases = {
      {"C:\\ProgramData\\Pexo", "c:\\programdata", true},
      {"c:/programdata/x", "C:\\ProgramData", true},
      {"C:\\ProgramData", "C:\\PROGRAMDATA\\", true},
      {"C:\\ProgramDataX", "C:\\ProgramData", false},
      {"C:\\x", "C:\\", true},
      {"D:\\x", "C:\\", false},
      {"C:\\a\\..\\b", "C:\\a", false},
  };
  for (const P& c : cases) EXPECT_EQ(HasPrefixFold(c.path, c.prefix), c.want) << c.path << " under " << c.prefix;
}

TEST(WinPath, ReservedNamesAndTrailingCharacters) {
  // "nul .txt" needs both steps: the extension is cut off first, then the space this leaves at the
  // end.
  for (const char* n : {"CON", "con", "Nul", "nul.txt", "PRN", "aux.tar.gz", "COM1", "com9.log", "LPT1 ", "LPT0",
                        "CONIN$", "conout$", "COM\xC2\xB9", "NUL:stream", "nul .txt"}) {
    EXPECT_TRUE(IsReservedName(n)) << n;
  }
  // Near misses: "COM" has no digit, "COM10" has one too many, and "AUX2" shows that only COM and
  // LPT take a digit.
  for (const char* n : {"CONSOLE", "COM", "COM10", "LPTX", "nul_", "AUX2", "xnul", ""}) {
    EXPECT_FALSE(IsReservedName(n)) << n;
  }
  EXPECT_TRUE(HasTrailingDotOrSpace("a."));
  EXPECT_TRUE(HasTrailingDotOrSpace("a "));
  EXPECT_FALSE(HasTrailingDotOrSpace(".."));
  EXPECT_FALSE(HasTrailingDotOrSpace("a.b"));
  // Dots and spaces are stripped in any mix until another character ends the name.
  EXPECT_EQ(TrimTrailingDotsAndSpaces("name. . "), "name");
  EXPECT_EQ(TrimTrailingDotsAndSpaces(".."), "..");
}

TEST(WinPath, ValidateNameAndLocalPath) {
  for (const char* ok : {"a", "state.json", "Pexo Technology", "\xC3\xA9t\xC3\xA9", ".hidden", "a..b"}) {
    EXPECT_TRUE(ValidateName(ok).ok()) << ok;
  }
  for (const char* bad : {"", ".", "..", "a:b", "a*", "a?", "a|b", "a<b", "a\"b", "a/b", "a\\b", "a\x01", "a.",
                          "a ", "NUL", "nul.txt", "\xFF"}) {
    Status st = ValidateName(bad);
    EXPECT_TRUE(IsWin32(st, win32::kInvalidName)) << Quote(bad);
  }
  // The longest name allowed and one unit beyond it.
  EXPECT_TRUE(ValidateName(std::string(255, 'x')).ok());
  EXPECT_FALSE(ValidateName(std::string(256, 'x')).ok());
  // 200 two-byte runes are 200 UTF-16 units.
  std::string accented;
  // That is 400 bytes, so a limit counted in bytes would wrongly reject the name.
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(ValidateName(accented).ok());

  for (const char* ok : {"C:\\", "C:\\ProgramData\\Pexo Technology\\state", "d:\\x"}) {
    EXPECT_TRUE(ValidateLocalPath(ok).ok()) << ok;
  }
  // Most rows fail on the form of the whole path. "C:\nul", "C:\a.\b" and "C:\a:b" are already in
  // Clean form and fail only when their elements are checked one by one.
  for (const char* bad : {"C:", "C:x", "C:\\x\\", "C:/x", "C:\\a\\..\\b", "\\\\server\\share\\x", "\\\\?\\C:\\x",
                          "\\??\\C:\\x", "\\x", "x", "C:\\nul", "C:\\a.\\b", "C:\\a:b", "C:\\a\\\\b", ""}) {
    EXPECT_TRUE(IsWin32(ValidateLocalPath(bad), win32::kInvalidName)) << bad;
  }
}

}  // namespace
}  // namespace pexo::winpath
