/*
 * Round-trips archives between the state tar writer and the strict reader, then feeds the reader
 * altered bytes and compares the exact error text. Write builds an archive in memory, and Read
 * drains one and returns its members together with the first error met, so a test can judge both
 * at once. The reader takes plain tar or one gzip stream through the same call. Most expectations
 * are offsets into 512-byte blocks, so changing a member's name or size shifts the numbers that
 * follow it.
 */
#include "rozoriz/manager/state/state_tar.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/archive/gzip.h"
#include "core/archive/tar.h"

namespace pexo::manager::state {
namespace {

struct Member {
  std::string name;
  std::string data;
};

std::string Write(const std::vector<Member>& members) {
  archive::StringWriter out;
  StateTarWriter tar(out);
  for (const Member& m : members) {
    EXPECT_TRUE(tar.WriteHeader(m.name, m.data.size()).ok()) << m.name;
    EXPECT_TRUE(tar.Write(m.data).ok()) << m.name;
  }
  EXPECT_TRUE(tar.Close().ok());
  return out.out;
}

// Every member and the end status (Finish's error text, empty when clean).
std::pair<std::vector<Member>, std::string> Read(const std::string& bytes, uint64_t budget = 1 << 20) {
  // Declared before the reader that draws from it, so it is destroyed after that reader.
  archive::MemoryReader raw(bytes);
  std::vector<Member> got;
  // One budget serves as both limits, so a test cannot tell from the call which of the two was
  // reached.
  auto in = openStateTar(Context::Background(), raw, budget, budget);
  if (!in.ok()) return {got, in.status().text()};
  for (;;) {
    auto m = (*in)->tar().Next();
    if (!m.ok()) return {got, m.status().text()};
    if (!*m) break;
    std::string data;
    // 300 does not divide 512, so reads do not line up with tar blocks; the 1000-byte member needs
    // at least four of them.
    char buf[300];
    for (;;) {
      auto n = (*in)->tar().Read(buf, sizeof buf);
      if (!n.ok()) return {got, n.status().text()};
      if (*n == 0) break;
      data.append(buf, *n);
    }
    got.push_back({(*m)->name, data});
  }
  // Reached only after Next has reported the end, because Finish judges what follows the last
  // member.
  Status st = (*in)->Finish();
  return {got, st.ok() ? "" : st.text()};
}

std::string Gzip(std::string_view plain) {
  archive::StringWriter out;
  archive::GzipWriter gz(out);
  EXPECT_TRUE(gz.Write(plain).ok());
  EXPECT_TRUE(gz.Close().ok());
  return out.out;
}

// 222 characters, too long for the 100-byte name field. Only the last slash can split it: 131
// characters go to the prefix and 90 to the name, while an earlier slash would leave at least 211
// for the name.
const std::string kLongName = "state/data/" + std::string(120, 'd') + "/" + std::string(90, 'f');

TEST(StateTarTest, WritesPlainUstarAndReadsItBack) {
  const std::vector<Member> members = {
      {"manifest.json", "{}"}, {"database.gz", std::string(1000, 'x')}, {"state/data/empty", ""}, {kLongName, "z"}};
  const std::string bytes = Write(members);
  ASSERT_EQ(bytes.size() % 512, 0u);
  // The end marker and nothing after it.
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  // Four headers, then data rounded up to whole blocks: 2 bytes take 1, 1000 take 2, none take 0
  // and 1 takes 1. That is 8 blocks, or 4096 bytes, plus the 1024-byte marker.
  EXPECT_EQ(bytes.size(), 512u * (4 + 1 + 2 + 0 + 1) + 1024u);

  // Header fields as the format fixes them.
  const std::string h = bytes.substr(0, 512);
  EXPECT_EQ(h.substr(100, 8), std::string("0000600\0", 8));
  // User and group ids are written as zero, and the modification time below is zero too, so the
  // header says nothing about the machine or moment it was made.
  EXPECT_EQ(h.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));  // no owner names

  // The long name went into the prefix field; a general tar reader agrees.
  const std::string lh = bytes.substr(512 * 6, 512);
  // The fourth header is block 6, after header and data (2 blocks), header and data (3) and the
  // empty member's lone header (1).
  EXPECT_EQ(lh.substr(0, 90), std::string(90, 'f'));
  EXPECT_EQ(lh.substr(345, 131), "state/data/" + std::string(120, 'd'));
  archive::MemoryReader raw(bytes);
  archive::TarReader other(raw);
  for (const Member& m : members) {
    auto next = other.Next();
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_EQ((*next)->name, m.name);
  }

  auto [plain, plainEnd] = Read(bytes);
  EXPECT_EQ(plainEnd, "");
  ASSERT_EQ(plain.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(plain[i].name, members[i].name);
    EXPECT_EQ(plain[i].data, members[i].data);
  }
  // The same tar inside one gzip stream.
  auto [gz, gzEnd] = Read(Gzip(bytes));
  EXPECT_EQ(gzEnd, "");
  EXPECT_EQ(gz.size(), members.size());
}

TEST(StateTarTest, NamesSplitOnlyWhereBothFieldsHoldThem) {
  struct Case {
    std::string name;
    bool fits;
    std::string prefix;
  };
  // The limits are 155 bytes of prefix and 100 of name, with the slash between them not stored. In
  // the case starting "a/", splitting at the first slash would leave 50 + 1 + 60 = 111 bytes, so
  // the second must be chosen.
  const std::vector<Case> cases = {
      {std::string(100, 'a'), true, ""},
      {std::string(101, 'a'), false, ""},                                          // no "/" to split at
      {"state/" + std::string(101, 'a'), false, ""},                               // last segment too long
      {std::string(156, 'p') + "/" + "n", false, ""},                              // prefix too long
      {std::string(155, 'p') + "/" + std::string(100, 'n'), true, std::string(155, 'p')},
      {"a/" + std::string(50, 'b') + "/" + std::string(60, 'c'), true, "a/" + std::string(50, 'b')},
      {std::string(140, 'a') + "/", false, ""},  // empty name part
      {std::string("a\0b", 3), false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto split = splitUstarName(c.name);
    EXPECT_EQ(split.has_value(), c.fits) << c.name.size();
    // Tests the optional again because a failed EXPECT above does not stop the loop.
    if (split && c.fits) {
      EXPECT_EQ(split->first, c.prefix);
    }
    // The writer must refuse exactly the names the splitter refuses, so both are driven by the
    // same table.
    archive::StringWriter out;
    StateTarWriter tar(out);
    Status st = tar.WriteHeader(c.name, 1);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.fits ? "" : std::string(kUnsplittableName)) << c.name.size();
  }
}

TEST(StateTarTest, WriterHoldsEachMemberToItsSize) {
  archive::StringWriter out;
  StateTarWriter tar(out);
  ASSERT_TRUE(tar.WriteHeader("database.gz", 3).ok());
  // The refused write must count for nothing: had it used up any two of the three bytes, "ab"
  // below would not fit.
  EXPECT_EQ(tar.Write("abcd").text(), kTarOverrun);
  ASSERT_TRUE(tar.Write("ab").ok());
  // Two of three bytes are written, so neither a new header nor the end may follow; the failed
  // header does not clear the shortage for Close.
  EXPECT_EQ(tar.WriteHeader("private-environment.json", 0).text(), kTarShort);
  EXPECT_EQ(tar.Close().text(), kTarShort);
}

TEST(StateTarTest, ReaderRefusesAnythingButStrictUstar) {
  const std::string good = Write({{"database.gz", "abc"}});
  // Overwrites bytes in place, keeping the length and therefore every later offset. With fixSum
  // the checksum is made to match again, so the altered field itself must cause the refusal.
  auto patched = [&](size_t at, std::string_view with, bool fixSum) {
    std::string b = good;
    b.replace(at, with.size(), with);
    if (fixSum) {
      std::string h = b.substr(0, 512);
      // The tar checksum is summed with its own eight bytes taken as spaces.
      h.replace(148, 8, "        ");
      unsigned sum = 0;
      for (unsigned char c : h) sum += c;
      char field[8];
      // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits always
      // suffice.
      snprintf(field, sizeof field, "%06o", sum);
      b.replace(148, 6, field, 6);
    }
    return b;
  };
  const std::string bad = "archive/tar: invalid tar header";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string gnuLong = good;
  // The valid archive is 2048 bytes: header, one data block, two zero blocks. Cutting at 1024
  // drops the marker, and cutting at 514 leaves two of the three data bytes. The base-256 size
  // still means 3, so only its encoding is at fault, and offset 20 lies beyond the NUL that ends
  // the 11-character name.
  const std::vector<Case> cases = {
      {"checksum", patched(0, "x", false), bad},
      {"GNU magic", patched(257, std::string("ustar  \0", 8), true), bad},
      {"base-256 size", patched(124, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12), true), bad},
      {"non-octal mode", patched(100, "0000900", true), bad},
      {"junk after a name's NUL", patched(20, "x", true), bad},
      {"one zero block, then data", good.substr(0, 1024) + std::string(512, '\0') + std::string(512, 'x'), bad},
      {"no end marker", good.substr(0, 1024), "unexpected EOF"},
      {"member cut short", good.substr(0, 514), "unexpected EOF"},
      {"empty", "", "unexpected EOF"},
      {"non-zero after the marker", good + std::string(10, '\0') + "x", "trailing or excessive tar content"},
      {"too many zeros after the marker", good + std::string((1 << 20) + 1, '\0'),
       "trailing or excessive tar content"},
      {"data after the gzip stream", Gzip(good) + "x", "trailing compressed package stream"},
  };
  // The 4 MiB budget keeps the padding cases clear of the size limit, so the trailing-content rule
  // is what answers.
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.bytes, 4 << 20).second, c.error) << c.name;
  }
  // 1 MiB of zero padding is accepted; content beyond the budget is not.
  EXPECT_EQ(Read(good + std::string(1 << 20, '\0'), 4 << 20).second, "");
  // The archive's 2048 bytes exceed a 1024-byte budget even though its one member holds 3.
  EXPECT_EQ(Read(good, 1024).second, "archive uncompressed size limit exceeded");

  // Other types are reported as written, for the caller to refuse.
  archive::TarHeader dir;
  dir.name = "state/data/sub";
  dir.typeflag = archive::kTypeDirectory;
  dir.mode = 0700;
  // A directory has no data blocks, so the next header follows its header directly.
  std::string withDir = archive::UstarHeaderBlock(dir) + good;
  archive::MemoryReader raw(withDir);
  auto in = openStateTar(Context::Background(), raw, 1 << 20, 1 << 20);
  ASSERT_TRUE(in.ok());
  auto m = (*in)->tar().Next();
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->typeflag, archive::kTypeDirectory);
  EXPECT_FALSE((*m)->Regular());
}

}  // namespace
}  // namespace pexo::manager::state
