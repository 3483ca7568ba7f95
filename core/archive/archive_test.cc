/*
 * Checks the tar and gzip readers and writers against each other, against archives made by the tar
 * and gzip tools, and against damaged or oversized input. Archives are mostly built in memory by
 * tarOf and gzipOf and read back by readAll, which opens the input, takes each header and its data
 * in turn and calls Finish after the last entry. Error cases start from a good archive, change or
 * cut a few bytes and compare the exact status text, where an empty text means the input is
 * accepted.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/archive/gzip.h"
#include "core/archive/io.h"
#include "core/archive/tar.h"
#include "core/archive/tar_input.h"

namespace pexo::archive {
namespace {

namespace fs = std::filesystem;

// One archive member as the tests write it and read it back. The writer gets the header as it
// stands, so for a regular file header.size has to equal the length of the data; file() sees to
// that.
struct Entry {
  TarHeader header;
  std::string data;
};

// Writes the entries in order and returns the archive. A `record` of 0 leaves just the two zero
// blocks after the last entry, which the tests that cut at fixed offsets rely on: one three-byte
// file then gives 512 + 512 + 1024 = 2048 bytes.
std::string tarOf(const std::vector<Entry>& entries, size_t record = 10240) {
  StringWriter out;
  TarWriter tw(out);
  for (const Entry& e : entries) {
    EXPECT_TRUE(tw.WriteHeader(e.header).ok());
    EXPECT_TRUE(tw.Write(e.data).ok());
  }
  EXPECT_TRUE(tw.Close(record).ok());
  return out.out;
}

// Returns one complete gzip member, so joining two results gives a stream of two members.
std::string gzipOf(std::string_view data) {
  StringWriter out;
  GzipWriter gz(out);
  EXPECT_TRUE(gz.Write(data).ok());
  EXPECT_TRUE(gz.Close().ok());
  return out.out;
}

// The size is read before the data is moved into the result; the other way round it could be that
// of an emptied string. The type flag keeps its default, which the reader reports as a regular
// file.
Entry file(std::string name, std::string data) {
  TarHeader h;
  h.name = std::move(name);
  h.size = static_cast<int64_t>(data.size());
  return {h, std::move(data)};
}

// Reads every entry and its data, then finishes; returns the entries or the first error.
Result<std::vector<Entry>> readAll(std::string_view bytes, int64_t budget = int64_t{1} << 40,
                                   const Context& ctx = Context::Background()) {
  MemoryReader raw(bytes);
  // The raw limit is set to 2^40 bytes, so in these small tests only `budget` can stop the
  // reading.
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<TarInput> in, openTar(ctx, raw, int64_t{1} << 40, budget));
  std::vector<Entry> out;
  while (true) {
    PEXO_ASSIGN_OR_RETURN(std::optional<TarHeader> h, in->tar().Next());
    if (!h) break;
    Entry e{*h, {}};
    StringWriter data;
    // Reads the entry's data to its end before the next header is asked for, so errors inside the
    // data surface here.
    PEXO_ASSIGN_OR_RETURN(int64_t n, Copy(data, in->tar()));
    (void)n;
    e.data = data.out;
    out.push_back(std::move(e));
  }
  // Called only after Next has reported the end of the archive; its error counts like that of a
  // damaged entry.
  PEXO_RETURN_IF_ERROR(in->Finish());
  return out;
}

// The link target of 150 characters and the file name of 184 do not fit the 100-byte fields of a
// classic tar header, and without a slash the name cannot be split either, so both need the
// long-name handling.
TEST(TarTest, RoundTripPlainAndGzipWithLongNamesAndTypes) {
  TarHeader dir;
  dir.name = "dir/";
  dir.typeflag = kTypeDirectory;
  TarHeader link;
  link.name = "link";
  link.typeflag = kTypeSymlink;
  link.linkName = std::string(150, 't');
  link.size = 999;  // header-only types carry no data whatever the size says
  std::string longName = std::string(180, 'n') + ".bin";
  std::string big(70000, '\0');
  // Multiplying by 7 runs through all 256 byte values. The length of 70000 is no multiple of 512,
  // so the last block carries 368 bytes of data and 144 of padding.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string tar = tarOf({file("a.txt", "hello"), {dir, ""}, {link, ""}, file(longName, big)});
  // The same call reads both forms; openTar is not told whether the bytes are compressed.
  for (const std::string& bytes : {tar, gzipOf(tar)}) {
    Result<std::vector<Entry>> got = readAll(bytes);
    ASSERT_TRUE(got.ok()) << got.status().text();
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].header.name, "a.txt");
    EXPECT_EQ((*got)[0].data, "hello");
    EXPECT_TRUE((*got)[0].header.Regular());
    EXPECT_EQ((*got)[1].header.typeflag, kTypeDirectory);
    EXPECT_EQ((*got)[2].header.linkName, link.linkName);
    EXPECT_EQ((*got)[2].data, "");
    EXPECT_EQ((*got)[3].header.name, longName);
    EXPECT_EQ((*got)[3].data, big);
  }
}

// Archives written by GNU tar in each of its dialects read back with their long names resolved.
TEST(TarTest, ReadsGnuTarDialects) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("pexo-archive-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "src");
  std::string longName = std::string(120, 'x') + ".dat";
  std::ofstream(dir / "src" / longName) << "long";
  std::ofstream(dir / "src" / "short") << "s";
  for (std::string format : {"gnu", "pax", "ustar", "v7"}) {
    fs::path out = dir / (format + ".tar");
    // The long name has 124 characters and no slash, which ustar and v7 cannot store, so those two
    // archive only "short". That is why one entry is expected for them and two for gnu and pax.
    // "short" comes first on the command line and so is entry 0.
    std::string cmd = "tar --format=" + format + " -C '" + (dir / "src").string() + "' -cf '" + out.string() +
                      "' short" + (format == "ustar" || format == "v7" ? "" : " " + longName) + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Result<std::vector<Entry>> got = readAll(ss.str());
    ASSERT_TRUE(got.ok()) << format << ": " << got.status().text();
    ASSERT_EQ(got->size(), format == "ustar" || format == "v7" ? 1u : 2u) << format;
    EXPECT_EQ((*got)[0].header.name, "short");
    EXPECT_TRUE((*got)[0].header.Regular());
    if (got->size() == 2) {
      EXPECT_EQ((*got)[1].header.name, longName) << format;
      EXPECT_EQ((*got)[1].data, "long");
    }
  }
  fs::remove_all(dir);
}

TEST(TarTest, MalformedArchives) {
  std::string tar = tarOf({file("a", "abc")}, 0);  // header, one data block, two zero blocks
  std::string badSum = tar;
  // Changes the first letter of the name but not the checksum stored in the header.
  badSum[0] = 'b';
  // Keeps the header and two of the three data bytes it promises.
  std::string truncated = tar.substr(0, 512 + 2);
  // Ends right after the data block, with no zero block at all.
  std::string noMarker = tar.substr(0, 1024);
  // Keeps one of the two zero blocks; the table expects this to be accepted.
  std::string loneZero = tar.substr(0, 1024 + 512);
  // The second block of the end marker is zero except for its last byte, so a check that looked
  // only at the start of the block would miss it.
  std::string junkAfterZero = tar.substr(0, 1536) + std::string(511, '\0') + "x";
  // `want` is the whole status text. "EOF" for the one-byte input and "unexpected EOF" for the cut
  // archives are therefore told apart.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: accepted
  } cases[] = {
      {"bad checksum", badSum, "archive/tar: invalid tar header"},
      {"entry shorter than header", truncated, "unexpected EOF"},
      {"no end marker", noMarker, "unexpected EOF"},
      {"lone zero block then end", loneZero, ""},
      {"non-zero block after a zero block", junkAfterZero, "archive/tar: invalid tar header"},
      {"one byte", "x", "EOF"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Entry>> got = readAll(c.bytes);
    EXPECT_EQ(got.ok() ? "" : got.status().text(), c.want) << c.name;
  }
}

// Up to 1 MiB of zeros may follow the end marker, not counting the marker's own two blocks:
// 1048576 bytes pass and 1048577 fail. Padding is accepted only inside the gzip member; after the
// member even a single zero byte is an error.
TEST(TarInputTest, TrailingData) {
  std::string tar = tarOf({file("a", "abc")}, 0);
  std::string gz = gzipOf(tar);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"ten KiB of zeros", tar + std::string(10240, '\0'), ""},
      {"exactly 1 MiB of zeros", tar + std::string(1 << 20, '\0'), ""},
      {"1 MiB and one zero", tar + std::string((1 << 20) + 1, '\0'), "trailing or excessive tar content"},
      {"one non-zero byte", tar + std::string(100, '\0') + "\x01", "trailing or excessive tar content"},
      {"gzip zeros inside member", gzipOf(tar + std::string(10240, '\0')), ""},
      {"gzip non-zero inside member", gzipOf(tar + "x"), "trailing or excessive tar content"},
      {"second gzip member", gz + gzipOf(tar), "trailing compressed package stream"},
      {"zero byte after member", gz + std::string(1, '\0'), "trailing compressed package stream"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Entry>> got = readAll(c.bytes);
    EXPECT_EQ(got.ok() ? "" : got.status().text(), c.want) << c.name;
  }
}

TEST(TarInputTest, GzipStreamErrors) {
  std::string tar = tarOf({file("a", std::string(5000, 'q'))});
  std::string gz = gzipOf(tar);
  std::string badCrc = gz;
  // A gzip member ends with eight bytes, the CRC and then the length, so the sixth from the end
  // lies in the CRC.
  badCrc[badCrc.size() - 6] ^= 0x01;
  std::string badMethod = gz;
  // Byte 2 of the header names the compression method, and 8, deflate, is the one gzip uses.
  badMethod[2] = 7;
  std::string reservedFlag = gz;
  // Sets one of the flag bits that the format reserves and requires to be zero.
  reservedFlag[3] = static_cast<char>(0x20);
  // Cutting four bytes removes the length field but leaves the CRC, and five bytes are half of the
  // fixed ten-byte header. Both must be reported as a cut stream, not as a bad checksum or header.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"checksum", badCrc, "gzip: invalid checksum"},
      {"method", badMethod, "gzip: invalid header"},
      {"reserved flag", reservedFlag, "gzip: invalid header"},
      {"truncated member", gz.substr(0, gz.size() - 4), "unexpected EOF"},
      {"header only", gz.substr(0, 5), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Entry>> got = readAll(c.bytes);
    EXPECT_EQ(got.ok() ? "" : got.status().text(), c.want) << c.name;
  }
}

// gzip(1) writes the file name into the header; the optional fields are skipped correctly.
TEST(TarInputTest, ReadsGzipToolOutput) {
  fs::path dir = fs::temp_directory_path() / ("pexo-archive-gz-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string tar = tarOf({file("payload", std::string(100000, 'p'))});
  std::ofstream(dir / "p.tar", std::ios::binary) << tar;
  // -N stores the file name in the header. gzip replaces p.tar with p.tar.gz, which is the file
  // read next.
  ASSERT_EQ(std::system(("gzip -N -9 '" + (dir / "p.tar").string() + "'").c_str()), 0);
  std::ifstream in(dir / "p.tar.gz", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove_all(dir);
  // Bit 0x08 of the flags marks a stored name. Without it the test would pass without the optional
  // field being skipped at all.
  ASSERT_NE(ss.str()[3] & 0x08, 0) << "expected a file name field";
  Result<std::vector<Entry>> got = readAll(ss.str());
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ((*got)[0].data.size(), 100000u);
}

// Headers, data, padding, the end marker and the trailing zeros all count.
TEST(TarInputTest, BudgetCountsEveryConsumedByte) {
  std::string tar = tarOf({file("a", "abc")}, 0) + std::string(512, '\0');  // 2560 bytes in all
  ASSERT_EQ(tar.size(), 2560u);
  for (const std::string& bytes : {tar, gzipOf(tar)}) {
    // The final read that sees the end still needs budget left.
    EXPECT_TRUE(readAll(bytes, 2561).ok());
    // One byte less than above: the budget equals the archive's size, and the read that finds the
    // end is refused.
    EXPECT_EQ(readAll(bytes, 2560).status().text(), "archive uncompressed size limit exceeded");
    // 1500 lies past the header and data (1024 bytes) and inside the end marker, which shows that
    // the marker counts too.
    EXPECT_EQ(readAll(bytes, 1500).status().text(), "archive uncompressed size limit exceeded");
  }
  // A small compressed stream that inflates far past the budget stops at the budget.
  std::string bomb = gzipOf(tarOf({file("z", std::string(64 << 20, '\0'))}));
  // Confirms the premise: the compressed stream is smaller than the 1 MiB budget, so the error
  // below can only come from counting inflated bytes, 64 MiB of them.
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(readAll(bomb, 1 << 20).status().text(), "archive uncompressed size limit exceeded");
}

TEST(TarInputTest, RawLimitAndCancellation) {
  std::string tar = tarOf({file("a", std::string(100000, 'a'))});
  MemoryReader raw(tar);
  // A raw limit below the archive's size ends the stream early.
  Result<std::unique_ptr<TarInput>> in = openTar(Context::Background(), raw, 600, 1 << 30);
  ASSERT_TRUE(in.ok());
  // Succeeds because the 512-byte header fits below the raw limit of 600.
  ASSERT_TRUE((*in)->tar().Next().ok());
  StringWriter sink;
  EXPECT_EQ(Copy(sink, (*in)->tar()).status().text(), "unexpected EOF");
  // One byte more than the limit gets through: 601 raw bytes less the 512 of the header leave 89
  // bytes of data.
  EXPECT_EQ(sink.out.size(), 601u - 512u);

  Context ctx = Context::WithCancel(Context::Background());
  MemoryReader raw2(tar);
  Result<std::unique_ptr<TarInput>> in2 = openTar(ctx, raw2, 1 << 30, 1 << 30);
  ASSERT_TRUE(in2.ok());
  ASSERT_TRUE((*in2)->tar().Next().ok());
  // Cancelled after the header was read, so the copy has to notice it while reading data. The
  // input opened earlier sees the cancellation made through this variable.
  ctx.Cancel();
  EXPECT_TRUE(Copy(sink, (*in2)->tar()).status().same(Canceled()));
  // A new context, cancelled before use, shows that openTar itself reports the cancellation.
  ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  MemoryReader raw3(tar);
  EXPECT_TRUE(openTar(ctx, raw3, 1 << 30, 1 << 30).status().same(Canceled()));
}

// The limit ends the stream early; taken() counts what passed, whichever
// side ended first.
TEST(StreamTest, LimitReaderCountsWhatPassed) {
  struct Case {
    std::string_view source;
    int64_t limit;
    std::string_view passed;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab", 4, "ab"},
      {"abcd", 4, "abcd"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    MemoryReader raw(c.source);
    LimitReader limited(raw, c.limit);
    StringWriter sink;
    // Reaching the limit is an ordinary end of the stream, so the copy succeeds even when source
    // bytes are left over.
    ASSERT_TRUE(Copy(sink, limited).ok());
    EXPECT_EQ(sink.out, c.passed) << c.source;
    EXPECT_EQ(limited.taken(), static_cast<int64_t>(c.passed.size())) << c.source;
    // With "ab" and a limit of 4, two bytes pass and two remain: an early end of the source does
    // not use up the limit.
    EXPECT_EQ(limited.remaining(), c.limit - limited.taken()) << c.source;
  }
}

TEST(MetadataEntryTest, Rules) {
  // One text covers each refusal, so a caller cannot tell from it which condition failed.
  const std::string kRule = "signed package metadata must be first, regular and bounded";
  TarHeader dir;
  dir.name = "manifest.json";
  dir.typeflag = kTypeDirectory;
  TarHeader hard;
  hard.name = "manifest.json";
  hard.typeflag = kTypeHardLink;
  hard.linkName = "x";
  // A regular file in all else, so the link name alone must cause the refusal.
  Entry linked = file("manifest.json", "{}");
  linked.header.linkName = "other";
  // The name is compared exactly, so "./manifest.json" is refused. The size must be from 1 byte to
  // 1 MiB inclusive: 1048576 passes, while 0 and 1048577 do not. An archive without entries gives
  // the same rule text, not an end-of-file error.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {"exact", {file("manifest.json", "{}")}, ""},
      {"dot slash", {file("./manifest.json", "{}")}, kRule},
      {"other name first", {file("manifest.sig", "x")}, kRule},
      {"directory", {{dir, ""}}, kRule},
      {"hard link", {{hard, ""}}, kRule},
      {"regular with link name", {linked}, kRule},
      {"empty", {file("manifest.json", "")}, kRule},
      {"exactly 1 MiB", {file("manifest.json", std::string(1 << 20, '{'))}, ""},
      {"1 MiB + 1", {file("manifest.json", std::string((1 << 20) + 1, '{'))}, kRule},
      {"no entries", {}, kRule},
  };
  for (const Case& c : cases) {
    std::string tar = tarOf(c.entries);
    MemoryReader raw(tar);
    // Both limits lie far above the largest case, so a refusal cannot come from them.
    Result<std::unique_ptr<TarInput>> in = openTar(Context::Background(), raw, 1 << 30, 1 << 30);
    ASSERT_TRUE(in.ok());
    // Called on a newly opened input, because the rule concerns the first entry of the archive.
    Result<std::string> got = metadataEntry((*in)->tar(), "manifest.json");
    EXPECT_EQ(got.ok() ? "" : got.status().text(), c.want) << c.name;
    if (got.ok()) {
      EXPECT_EQ(*got, c.entries[0].data);
    }
  }
}

}  // namespace
}  // namespace pexo::archive
