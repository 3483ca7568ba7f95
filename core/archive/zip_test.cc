/*
 * Exercises the ZIP reader on archives built in memory by WriteZip, both well formed and damaged.
 * ReadEntry drains one entry and keeps the status and the bytes that came before it, so tests can
 * check how far a bad entry got. Damage is made either by declaring a false size to WriteZip or by
 * changing single bytes at known header offsets. Some faults must stop Open, while others may
 * appear only when the entry is opened or read.
 */
#include "core/archive/zip.h"

#include <gtest/gtest.h>

#include "tools/pexo-pkgbuild/software.h"

namespace pexo::archive {
namespace {

using pkgbuild::WriteZip;
using Entry = pkgbuild::ZipEntry;

struct Read {
  Status status;
  std::string data;
};

Read ReadEntry(const ZipReader& zip, size_t i) {
  Read out;
  Result<std::unique_ptr<Reader>> r = zip.OpenEntry(i);
  if (!r.ok()) return {r.status(), ""};
  // A tiny buffer forces many partial reads: the 100000-byte entry takes 14286 of them, the last
  // giving 5 bytes, before the one that returns 0.
  char buf[7];
  while (true) {
    Result<size_t> n = (*r)->Read(buf, sizeof buf);
    if (!n.ok()) {
      out.status = n.status();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf, *n);
  }
}

TEST(Zip, ReadsStoredAndDeflatedEntriesWithTheirTypes) {
  const std::string big(100000, 'z');
  std::string bytes = WriteZip({{"a.txt", "hello", false},
                                {"bin/tool", big, true, 0100755},
                                {"dir/", "", false, 040755},
                                {"link", "a.txt", false, 0120777}});
  MemoryReaderAt src(bytes);
  Result<ZipReader> zip = ZipReader::Open(src, bytes.size(), {});
  ASSERT_TRUE(zip.ok()) << zip.status().text();
  ASSERT_EQ(zip->entries().size(), 4u);
  EXPECT_EQ(ReadEntry(*zip, 0).data, "hello");
  Read tool = ReadEntry(*zip, 1);
  EXPECT_TRUE(tool.status.ok()) << tool.status.text();
  EXPECT_EQ(tool.data, big);
  EXPECT_TRUE(zip->entries()[1].Executable());
  EXPECT_FALSE(zip->entries()[0].Executable());
  EXPECT_TRUE(zip->entries()[2].IsDirectory());
  EXPECT_TRUE(zip->entries()[3].IsSymlink());
  EXPECT_FALSE(zip->entries()[3].IsRegular());
  EXPECT_TRUE(zip->entries()[0].IsRegular());
}

// An entry whose stored data does not match its declared size never yields
// more than the declared size plus one byte.
TEST(Zip, DeclaredSizeHoldsWhileReading) {
  const std::string data(50000, 'q');
  struct Case {
    bool deflate;
    uint64_t declared;
    const char* error;
  } cases[] = {
      {true, 10, "zip: entry holds more than its declared size"},
      {false, 10, "zip: entry holds more than its declared size"},
      {true, 50001, "unexpected EOF"},
      {false, 50001, "unexpected EOF"},
      {true, 0, "zip: entry holds more than its declared size"},
  };
  // With 10 declared, the first read gives 7 bytes and the second asks for min(7, 10 - 7 + 1) = 4,
  // which makes 11 and fails, so 7 bytes reach the caller. With 50001 declared, all 50000 bytes
  // arrive before the shortfall shows. With 0 declared, the first byte already fails.
  for (const Case& c : cases) {
    std::string bytes = WriteZip({{"x", data, c.deflate, 0100644, c.declared}});
    MemoryReaderAt src(bytes);
    Result<ZipReader> zip = ZipReader::Open(src, bytes.size(), {});
    ASSERT_TRUE(zip.ok());
    Read r = ReadEntry(*zip, 0);
    EXPECT_EQ(r.status.text(), c.error) << c.declared;
    EXPECT_LE(r.data.size(), c.declared + 1);
  }
}

TEST(Zip, RefusesMalformedArchives) {
  const std::string good = WriteZip({{"a", "alpha", true}, {"b", "beta", false}});
  auto mutate = [&](size_t at, char value) {
    std::string s = good;
    s[at] = value;
    return s;
  };
  // The archive has no comment, so the end record is its last 22 bytes.
  const size_t end = good.size() - 22;
  // The first match is the central header of entry "a"; its local header starts at offset 0.
  const size_t cd = good.find("PK\x01\x02");
  // Offsets follow the record layouts: end + 8 and end + 10 hold the two entry counts, cd + 8 the
  // flags and cd + 10 the method. Raising one count makes them disagree, which reads as multiple
  // disks. Raising both to 3 gets past that check and fails on size, since three headers need at
  // least 138 bytes.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // of Open
  } cases[] = {
      {"empty", "", "zip: not a valid zip file: too short"},
      {"no end record", std::string(100, 'x'), "zip: not a valid zip file: no end of central directory"},
      {"truncated", good.substr(0, good.size() - 1), "zip: not a valid zip file: no end of central directory"},
      {"trailing byte", good + "x", "zip: not a valid zip file: no end of central directory"},
      {"count too high", mutate(end + 10, 3), "zip: not a valid zip file: multiple disks"},
      {"both counts high", [&] { auto s = mutate(end + 10, 3); s[end + 8] = 3; return s; }(),
       "zip: not a valid zip file: central directory too small"},
      {"directory offset", mutate(end + 16, static_cast<char>(0xff)),
       "zip: not a valid zip file: central directory outside the archive"},
      {"encrypted", mutate(cd + 8, 1), "zip: not a valid zip file: encrypted entry"},
      {"method", mutate(cd + 10, 9), "zip: not a valid zip file: unsupported compression method"},
      {"bad header", mutate(cd, 'X'), "zip: not a valid zip file: bad central directory header"},
  };
  for (const Case& c : cases) {
    MemoryReaderAt src(c.bytes);
    Result<ZipReader> zip = ZipReader::Open(src, c.bytes.size(), {});
    ASSERT_FALSE(zip.ok()) << c.name;
    EXPECT_EQ(zip.status().text(), c.error) << c.name;
  }
  // Entry-level faults show when the entry is read.
  std::string crc = mutate(cd + 16, 0);
  MemoryReaderAt crcSrc(crc);
  Result<ZipReader> z1 = ZipReader::Open(crcSrc, crc.size(), {});
  ASSERT_TRUE(z1.ok());
  // Byte cd + 16 belongs to the recorded CRC-32, which Open stores without checking; the mismatch
  // shows after the last data byte.
  EXPECT_EQ(ReadEntry(*z1, 0).status.text(), "zip: checksum error");
  std::string local = mutate(0, 'X');
  MemoryReaderAt localSrc(local);
  Result<ZipReader> z2 = ZipReader::Open(localSrc, local.size(), {});
  ASSERT_TRUE(z2.ok());
  // Open never looks at local headers, so the damage at offset 0 surfaces in OpenEntry.
  EXPECT_EQ(ReadEntry(*z2, 0).status.text(), "zip: not a valid zip file: bad local file header");
  std::string flate = good;
  flate[30 + 1] ^= 0x7f;  // inside the first entry's deflate data
  MemoryReaderAt flateSrc(flate);
  Result<ZipReader> z3 = ZipReader::Open(flateSrc, flate.size(), {});
  ASSERT_TRUE(z3.ok());
  // Only failure is asserted, because flipped bits may show up as a corrupt stream, a wrong length
  // or a wrong checksum.
  EXPECT_FALSE(ReadEntry(*z3, 0).status.ok());
}

TEST(Zip, EntryCountIsBoundedBeforeTheDirectoryIsRead) {
  std::vector<Entry> entries;
  for (int i = 0; i < 101; ++i) entries.push_back({"f" + std::to_string(i), "x", false});
  std::string bytes = WriteZip(entries);
  MemoryReaderAt src(bytes);
  // The limit is inclusive: 101 entries are refused at 100 and accepted at 101.
  EXPECT_TRUE(Is(ZipReader::Open(src, bytes.size(), {.maxEntries = 100}).status(), TooManyZipEntries()));
  EXPECT_TRUE(ZipReader::Open(src, bytes.size(), {.maxEntries = 101}).ok());
}

}  // namespace
}  // namespace pexo::archive
