/*
 * Seals known plaintext into in-memory containers, then opens, cuts or splices them and compares
 * the result. Seal and Open are the two directions most tests share, and FrameLengths walks the
 * unencrypted length fields between them. The damage tests address bytes by offset, so they rest
 * on the layout of a 34-byte header followed by frames of a 4-byte big-endian length and the
 * sealed bytes. Error texts are matched in full, so rewording a message in the container code
 * breaks these tests.
 */
#include "core/database/container.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

#include <string>
#include <vector>

namespace pexo::database {
namespace {

const std::string kPass = "correct horse battery staple";

// An empty `plain` skips the loop, so Close alone produces the end frame after the header. `chunk`
// sets the size of each Write and must not be zero, or the loop would not advance.
std::string Seal(std::string_view plain, const std::string& pass = kPass, size_t chunk = 1000) {
  archive::StringWriter sink;
  auto w = EncryptWriter(&sink, pass);
  EXPECT_TRUE(w.ok()) << w.status().text();
  for (size_t i = 0; i < plain.size(); i += chunk) {
    EXPECT_TRUE((*w)->Write(plain.substr(i, chunk)).ok());
  }
  EXPECT_TRUE((*w)->Close().ok());
  return sink.out;
}

Result<std::string> Open(std::string_view container, const std::string& pass = kPass,
                         uint64_t limit = kContainerMaxLimit) {
  archive::MemoryReader src(container);
  archive::StringWriter sink;
  Status st = DecryptToSink(src, pass, sink, limit);
  // Plaintext already in the sink is dropped here, because after a failure it is only an unproven
  // prefix.
  if (!st.ok()) return st;
  return sink.out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 7 term breaks the 256-byte period of i * 131. Without it each 64 KiB frame would hold
  // the same plaintext; with it, bytes 65536 apart differ by 146 or 147 modulo 256, so
  // neighbouring frames can be told apart after a round trip.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// The sealed lengths of the frames, in order.
std::vector<uint32_t> FrameLengths(std::string_view c) {
  std::vector<uint32_t> lens;
  size_t pos = kContainerHeaderSize;
  while (pos + 4 <= c.size()) {
    // The cast through unsigned char stops sign extension, which would turn a byte of 0x80 or more
    // into a huge number. Bytes 00 01 00 10 read as 65552, a full frame of 65536 plus its 16-byte
    // tag.
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(c[pos + k])); };
    uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    lens.push_back(n);
    pos += 4 + n;
  }
  // The frames must fill the container exactly: one to three stray bytes, or a length that points
  // past the end, leave `pos` different from the size.
  EXPECT_EQ(pos, c.size());
  return lens;
}

// Each expected length is the plaintext of that frame plus 16. A plaintext of exactly 65536 bytes
// gives one full frame and the end frame, with no extra empty data frame. With writes of 777
// bytes, 84 of them reach 65268, so the next one supplies the last 268 bytes of the first frame
// and starts the second.
TEST(Container, RoundTripsAndFramesAtFrameBoundaries) {
  struct Case {
    size_t size;
    std::vector<uint32_t> frames;
  } cases[] = {
      {0, {16}},
      {1, {17, 16}},
      {65536, {65552, 16}},
      {65537, {65552, 17, 16}},
      {3 * 65536 + 5, {65552, 65552, 65552, 21, 16}},
  };
  for (const auto& c : cases) {
    std::string plain = Pattern(c.size);
    // Odd write sizes exercise buffering across frame edges.
    std::string sealed = Seal(plain, kPass, 777);
    EXPECT_EQ(sealed.substr(0, kContainerMagic.size()), kContainerMagic);
    EXPECT_EQ(FrameLengths(sealed), c.frames) << c.size;
    auto back = Open(sealed);
    ASSERT_TRUE(back.ok()) << back.status().text();
    EXPECT_EQ(*back, plain);
  }
  // One large write is framed the same way as many small ones.
  std::string plain = Pattern(65537);
  EXPECT_EQ(FrameLengths(Seal(plain, kPass, plain.size())), (std::vector<uint32_t>{65552, 17, 16}));
}

TEST(Container, EachContainerHasItsOwnSalt) {
  std::string a = Seal("same bytes");
  std::string b = Seal("same bytes");
  // Bytes 0 to 17 are the fixed magic, 18 to 33 the salt and the rest frames. The key depends on
  // the salt, so equal plaintext under an equal pass phrase still seals to different frames.
  EXPECT_EQ(a.substr(0, 18), b.substr(0, 18));
  EXPECT_NE(a.substr(18, 16), b.substr(18, 16));
  EXPECT_NE(a.substr(34), b.substr(34));
}

TEST(Container, PassPhraseBounds) {
  archive::StringWriter s;
  // These lengths lie just outside the accepted range, apart from the empty phrase, and the later
  // loop takes the two edges themselves. The container opened here is sound, so the error can only
  // come from the phrase.
  for (size_t n : {size_t{0}, size_t{15}, size_t{4097}}) {
    auto w = EncryptWriter(&s, std::string(n, 'p'));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().text(), "backup passphrase must contain 16..4096 bytes");
    auto r = Open(Seal("x"), std::string(n, 'p'));
    EXPECT_EQ(r.status().text(), "backup passphrase must contain 16..4096 bytes");
  }
  for (size_t n : {size_t{16}, size_t{4096}}) {
    std::string pass(n, 'q');
    auto r = Open(Seal("edge", pass), pass);
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(*r, "edge");
  }
}

TEST(Container, PlaintextLimit) {
  std::string sealed = Seal(Pattern(70000));
  // The limit is inclusive: 70000 bytes pass a limit of 70000 and fail one of 69999. The values in
  // the loop below are refused as arguments, whatever the container holds.
  EXPECT_TRUE(Open(sealed, kPass, 70000).ok());
  EXPECT_EQ(Open(sealed, kPass, 69999).status().text(), "backup exceeds explicit plaintext limit");
  for (uint64_t bad : {uint64_t{0}, kContainerMaxLimit + 1}) {
    EXPECT_EQ(Open(sealed, kPass, bad).status().text(),
              "explicit encrypted backup limit must be within 1 byte..64 GiB");
  }
}

TEST(Container, RefusesDamagedContainers) {
  const std::string plain = Pattern(2 * 65536 + 100);
  const std::string good = Seal(plain);
  // With these sizes the frames start at 34, 65590 and 131146, the end frame at 131266, and the
  // container is 131286 bytes long. The ASSERT below stops the test if the layout shifts, since
  // the cuts would then hit other bytes than their names say.
  const size_t f0 = kContainerHeaderSize;  // first frame
  const size_t f1 = f0 + 4 + 65552;        // second frame
  const size_t f2 = f1 + 4 + 65552;        // third frame (100 bytes)
  const size_t end = f2 + 4 + 116;         // end frame
  ASSERT_EQ(good.size(), end + 4 + 16);

  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  // The next three strings move, drop or duplicate whole frames, each with its own length and tag
  // intact. Only their position is wrong, so these cases prove that authentication covers the
  // frame order.
  std::string swapped = good.substr(0, f0) + good.substr(f1, f2 - f1) + good.substr(f0, f1 - f0) + good.substr(f2);
  std::string dropped = good.substr(0, f1) + good.substr(f2);
  std::string repeated = good.substr(0, f1) + good.substr(f0, f1 - f0) + good.substr(f1);
  // The lengths are 65553, one above the largest sealed frame, and 15, one below a bare tag. The
  // explicit count of 4 is needed because the literals begin with a zero byte, which would
  // otherwise end the string.
  std::string longLen = good.substr(0, f0) + std::string("\x00\x01\x00\x11", 4) + good.substr(f0 + 4);
  std::string shortLen = good.substr(0, f0) + std::string("\x00\x00\x00\x0f", 4) + good.substr(f0 + 4);
  std::string otherMagic = good;
  otherMagic[16] = '2';

  // A wrong key and altered bytes both show up as a failed tag, so they share one message.
  const std::string kAuth = "backup authentication failed: wrong passphrase or altered backup";
  struct Case {
    const char* name;
    std::string data;
    std::string pass;
    std::string want;
  } cases[] = {
      {"wrong pass phrase", good, "another sixteen bytes", kAuth},
      {"altered salt", flip(20), kPass, kAuth},
      {"altered magic", otherMagic, kPass, "unsupported encrypted database backup"},
      {"altered ciphertext", flip(f1 + 100), kPass, kAuth},
      {"altered tag", flip(end + 4 + 3), kPass, kAuth},
      {"swapped frames", swapped, kPass, kAuth},
      {"dropped frame", dropped, kPass, kAuth},
      {"repeated frame", repeated, kPass, kAuth},
      {"end frame missing", good.substr(0, end), kPass, "encrypted backup truncated"},
      {"length cut", good.substr(0, end + 2), kPass, "encrypted backup truncated"},
      {"body cut", good.substr(0, f1 + 4 + 10), kPass, "unexpected EOF"},
      {"body missing", good.substr(0, f1 + 4), kPass, "EOF"},
      {"trailing byte", good + "x", kPass, "trailing encrypted backup content"},
      {"trailing frame", good + good.substr(end), kPass, "trailing encrypted backup content"},
      {"frame too long", longLen, kPass, "invalid encrypted backup frame"},
      {"frame too short", shortLen, kPass, "invalid encrypted backup frame"},
      {"empty", "", kPass, "EOF"},
      {"short header", good.substr(0, 33), kPass, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.data, c.pass);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.want) << c.name;
  }
}

// A sink that fails after taking `budget` bytes.
class FailingSink final : public archive::Writer {
 public:
  explicit FailingSink(size_t budget) : budget_(budget) {}
  Status Write(std::string_view data) override {
    // A write that does not fit is refused whole and leaves the budget as it was, so a smaller
    // write may still succeed afterwards.
    if (data.size() > budget_) return Error("disk full");
    budget_ -= data.size();
    return Status();
  }

 private:
  size_t budget_;
};

TEST(Container, WriterReportsSinkFailures) {
  FailingSink early(10);
  EXPECT_EQ(EncryptWriter(&early, kPass).status().text(), "disk full");

  // The header takes 34 bytes and the frame for "small" 4 + 5 + 16 = 25, which leaves 1 byte for
  // an end frame of 20. The last Write is too short to fill a frame, so its refusal must come from
  // the writer's own state and not from the sink.
  FailingSink later(60);  // header and the data frame fit; the end frame does not
  auto w = EncryptWriter(&later, kPass);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Write("small").ok());
  EXPECT_EQ((*w)->Close().text(), "disk full");
  // The writer stays failed.
  EXPECT_FALSE((*w)->Write("more").ok());
}

std::vector<std::string> Names(std::string_view dir) {
  std::vector<std::string> out;
  auto entries = win::ReadDirectory(dir);
  // A failed listing also returns an empty list, so it is recorded as a test failure here;
  // otherwise it would pass for a clean directory.
  EXPECT_TRUE(entries.ok()) << entries.status().text();
  if (entries.ok()) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

TEST(Container, DecryptsIntoAProvenFileOrLeavesNone) {
  win::testing::TempHost host;
  const std::string dir = "C:\\ProgramData\\restore";
  ASSERT_TRUE(win::CreateDirectory(dir, nullptr).ok());
  const std::string plain = Pattern(70000);
  const std::string good = Seal(plain);

  std::string tampered = good;
  // Past the 4 length bytes this is byte 96 of the first sealed frame, so nothing is proven before
  // the failure. The truncated case instead loses exactly the 20-byte end frame, so both data
  // frames open before the error appears.
  tampered[kContainerHeaderSize + 100] ^= 1;
  struct Case {
    const char* name;
    std::string data;
    std::string pass;
    uint64_t limit;
    std::string want;
  } cases[] = {
      {"tampered frame", tampered, kPass, kContainerMaxLimit,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"wrong pass phrase", good, "sixteen byte pass!", kContainerMaxLimit,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"truncated", good.substr(0, good.size() - 20), kPass, kContainerMaxLimit, "encrypted backup truncated"},
      {"trailing data", good + "!", kPass, kContainerMaxLimit, "trailing encrypted backup content"},
      {"over the limit", good, kPass, 69999, "backup exceeds explicit plaintext limit"},
      {"limit zero", good, kPass, 0, "explicit encrypted backup limit must be within 1 byte..64 GiB"},
  };
  for (const auto& c : cases) {
    archive::MemoryReader src(c.data);
    auto r = DecryptToFileLimit(src, c.pass, dir, c.limit);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.want) << c.name;
    // The cases share one directory, so a leftover would also upset the later ones and the count
    // of exactly one file after the successful run.
    EXPECT_TRUE(Names(dir).empty()) << c.name;
  }

  archive::MemoryReader src(good);
  auto r = DecryptToFileLimit(src, kPass, dir, plain.size());
  ASSERT_TRUE(r.ok()) << r.status().text();
  auto names = Names(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".validated-backup-", 0), 0u) << names[0];
  EXPECT_EQ(r->path, dir + "\\" + names[0]);
  auto back = win::ReadAll(r->file, plain.size() + 1);
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(*back, plain);
  ASSERT_TRUE(r->file.Close().ok());
  ASSERT_TRUE(win::DeleteFile(r->path).ok());
}

}  // namespace
}  // namespace pexo::database
