/*
 * Checks that patches rebuild an object from a stored base and that a bad patch or descriptor
 * leaves neither object nor spool behind. Patches come from three sources: the zstd command-line
 * tool, the library through Compress, and frames edited or built byte by byte to reach one
 * particular check. Describe computes a matching descriptor from the real strings, so a test that
 * wants a mismatch passes it different strings. The header parser also gets a test of its own.
 */
#include "core/presentation/delta.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/presentation/store_test_util.h"

namespace pexo::presentation {
namespace {

using testing::ArtifactOf;

// A fixed seed gives the same bytes on each run, and different seeds give unrelated contents that
// compress poorly without the right base.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() % 251);
  return out;
}

std::string ReadScratch(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BinaryDelta Describe(const std::string& base, const std::string& output, const std::string& patch) {
  return BinaryDelta{1,
                     std::string(kDeltaAlgorithm),
                     Sha256Hex(base),
                     static_cast<int64_t>(base.size()),
                     Sha256Hex(output),
                     static_cast<int64_t>(output.size()),
                     Sha256Hex(patch),
                     static_cast<int64_t>(patch.size())};
}

// One frame against `base` as a prefix, with the given frame options.
std::string Compress(const std::string& base, const std::string& output, bool checksum, bool content_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_refPrefix(c, base.data(), base.size());
  std::string out(ZSTD_compressBound(output.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), output.data(), output.size());
  ZSTD_freeCCtx(c);
  // A compression error turns into an empty string, which callers can test for.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

class DeltaTest : public testing::StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    base_ = RandomBytes(300000, 1);
    // The output is the base with 5000 bytes replaced at offset 1000 and 13 bytes added, 300013 in
    // all, so a patch can be far smaller than the object.
    output_ = base_;
    output_.replace(1000, 5000, RandomBytes(5000, 2));
    output_ += "appended tail";
    ASSERT_TRUE(PutBytes(base_).ok());
  }
  Result<bool> Apply(const std::string& patch, const BinaryDelta& d, const Context& ctx = Context::Background()) {
    archive::MemoryReader r(patch);
    return store_->PutDelta(ctx, &r, d);
  }
  std::string base_, output_;
};

// Two kinds of refusal are told apart: sizes beyond what a delta may have give the
// delta-unavailable value, while a malformed descriptor gives an ordinary error.
TEST(BinaryDeltaTest, DescriptorLimitsSendTheFullObjectInstead) {
  BinaryDelta ok = Describe("base", std::string(100, 'o'), "patch");
  EXPECT_TRUE(ok.Validate().ok());
  auto with = [&](auto change) {
    BinaryDelta d = ok;
    change(d);
    return d.Validate();
  };
  EXPECT_TRUE(with([](BinaryDelta& d) { d.patchBytes = d.outputBytes; }).same(DeltaUnavailable()));
  EXPECT_TRUE(with([](BinaryDelta& d) { d.outputBytes = kMaxDeltaObjectBytes + 1; }).same(DeltaUnavailable()));
  EXPECT_TRUE(with([](BinaryDelta& d) { d.baseBytes = kMaxDeltaObjectBytes + 1; }).same(DeltaUnavailable()));
  EXPECT_TRUE(with([](BinaryDelta& d) {
                d.outputBytes = kMaxDeltaObjectBytes;
                d.patchBytes = kMaxPatchBytes + 1;
              }).same(DeltaUnavailable()));
  EXPECT_EQ(with([](BinaryDelta& d) { d.algorithm = "bsdiff"; }).text(), "invalid binary delta descriptor");
  EXPECT_EQ(with([](BinaryDelta& d) { d.baseBytes = 0; }).text(), "invalid binary delta descriptor");
  EXPECT_EQ(with([](BinaryDelta& d) { d.formatVersion = 2; }).text(), "invalid binary delta descriptor");
  EXPECT_EQ(with([](BinaryDelta& d) { d.patchSha256 = "x"; }).text(), "invalid binary delta descriptor");
}

TEST_F(DeltaTest, PatchFromTheCommandLineToolRebuildsTheObject) {
  const std::string dir = testing::TempDirOf(host_);
  std::ofstream(dir + "/base", std::ios::binary) << base_;
  std::ofstream(dir + "/new", std::ios::binary) << output_;
  // The tool's --patch-from mode uses the old file as reference, which is the same thing the
  // decoder's prefix does.
  const std::string cmd = "zstd -q -f --patch-from=" + dir + "/base " + dir + "/new -o " + dir + "/patch";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string patch = ReadScratch(dir + "/patch");
  ASSERT_FALSE(patch.empty());
  Result<bool> stored = Apply(patch, Describe(base_, output_, patch));
  ASSERT_TRUE(stored.ok()) << stored.status().text();
  EXPECT_TRUE(*stored);
  EXPECT_TRUE(store_->Check(Context::Background(), ArtifactOf(output_)).ok());
  EXPECT_TRUE(Incoming().empty());

  // Present output: the patch is not read, even without the base.
  std::filesystem::permissions(Host("objects\\" + Sha256Hex(base_)), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // With the base gone a rebuild would be impossible, so a result of false shows that the present
  // output was found first.
  std::filesystem::remove(Host("objects\\" + Sha256Hex(base_)));
  testing::UnreadReader unread;
  Result<bool> again = store_->PutDelta(Context::Background(), &unread, Describe(base_, output_, patch));
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_FALSE(*again);
}

TEST_F(DeltaTest, EveryMalformedPatchIsRefusedWithoutAnObject) {
  const std::string good = Compress(base_, output_, true, true);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string patch;
    BinaryDelta delta;
    std::string error;
  };
  std::string with_dict_id = good;
  with_dict_id[4] = static_cast<char>(with_dict_id[4] | 0x01);  // one dictionary-id byte follows
  // The id byte belongs after the magic and descriptor, and after the window byte when the
  // single-segment bit is clear: offset 5 or 6.
  with_dict_id.insert(with_dict_id.begin() + 5 + ((good[4] & 0x20) ? 0 : 1), '\x07');
  // Descriptor 0x84 announces a four-byte content size and a checksum without single segment. The
  // window byte has exponent 17, giving 2 to the 27th or 128 MiB, twice the limit.
  std::string huge_window = std::string("\x28\xB5\x2F\xFD", 4) + '\x84' + static_cast<char>(17 << 3);
  uint32_t size = static_cast<uint32_t>(output_.size());
  for (int i = 0; i < 4; ++i) huge_window.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  huge_window += std::string(40, '\0');
  const std::string other_base = RandomBytes(300000, 3);
  ASSERT_TRUE(PutBytes(other_base).ok());
  const std::string against_other = Compress(other_base, output_, true, true);
  // The patch digest is right here but the named base is not the one used for compression, so the
  // failure arises in decoding or in the final hash.
  BinaryDelta wrong_base = Describe(base_, output_, against_other);

  std::vector<Case> cases = {
      {"no checksum", Compress(base_, output_, false, true), {}, "binary delta frame does not match its declared output"},
      {"no content size", Compress(base_, output_, true, false), {}, "binary delta frame does not match its declared output"},
      {"dictionary id", with_dict_id, {}, "binary delta frame does not match its declared output"},
      {"skippable", std::string("\x50\x2A\x4D\x18\x04\0\0\0abcd", 12), {}, "binary delta frame does not match its declared output"},
      {"not zstd", std::string(64, 'z'), {}, "invalid binary delta frame: not a Zstandard frame"},
      {"truncated frame", good.substr(0, good.size() / 2), {}, ""},
      {"against another base", against_other, wrong_base, ""},
      {"trailing bytes", good + "x", {}, "binary delta reconstruction checksum/size differs"},
  };
  for (Case& c : cases) {
    // A case without its own descriptor gets one that matches its patch, so the size and hash
    // checks on the patch pass and the refusal comes from a later step.
    BinaryDelta d = c.delta.formatVersion ? c.delta : Describe(base_, output_, c.patch);
    Result<bool> r = Apply(c.patch, d);
    ASSERT_FALSE(r.ok()) << c.name;
    // An empty error means the exact text is left open, since it depends on where decoding gives
    // up.
    if (!c.error.empty()) {
      EXPECT_EQ(r.status().text(), c.error) << c.name;
    }
    EXPECT_TRUE(IsNotFound(store_->Check(Context::Background(), ArtifactOf(output_)))) << c.name;
    EXPECT_TRUE(Incoming().empty()) << c.name;
  }
  // One byte longer than the frame's content: 300014 declared against 300013 in the header.
  BinaryDelta declared_other = Describe(base_, output_ + "?", good);
  EXPECT_EQ(Apply(good, declared_other).status().text(), "binary delta frame does not match its declared output");
  EXPECT_TRUE(Apply(huge_window, Describe(base_, output_, huge_window)).status().same(DeltaUnavailable()));
  // The patch is altered after its description, so the hash comparison stops it before the header
  // is looked at.
  EXPECT_EQ(Apply(good + "!", Describe(base_, output_, good)).status().text(),
            "binary delta patch checksum/size differs");
  EXPECT_TRUE(Apply(good, Describe("absent base", output_, good)).status().same(DeltaUnavailable()));
  EXPECT_EQ(store_->PutDelta(Context::Background(), nullptr, Describe(base_, output_, good)).status().text(),
            "binary delta patch input required");

  // The context ends while the patch is read: nothing stays behind.
  Context ctx = Context::WithCancel(Context::Background());
  // Cancels when the wrapped reader reports its end, after the patch has been delivered, so the
  // call has a spool on disk when it must give up.
  class CancelAtEnd final : public archive::Reader {
   public:
    CancelAtEnd(Context c, std::string_view data) : c_(std::move(c)), r_(data) {}
    Result<size_t> Read(char* buf, size_t n) override {
      Result<size_t> k = r_.Read(buf, n);
      if (k.ok() && *k == 0) c_.Cancel();
      return k;
    }
    Context c_;
    archive::MemoryReader r_;
  } cancelling(ctx, good);
  EXPECT_TRUE(store_->PutDelta(ctx, &cancelling, Describe(base_, output_, good)).status().same(Canceled()));
  EXPECT_TRUE(Incoming().empty());
  EXPECT_TRUE(*Apply(good, Describe(base_, output_, good)));
}

TEST(FrameHeaderTest, ReadsTheFieldsOfTheHeader) {
  const std::string frame = Compress("base", std::string(1000, 'x'), true, true);
  Result<FrameHeader> h = ParseFrameHeader(frame);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->skippable);
  EXPECT_TRUE(h->checksum);
  EXPECT_TRUE(h->has_content_size);
  EXPECT_EQ(h->content_size, 1000u);
  EXPECT_EQ(h->dictionary_id, 0u);
  // Cutting the header at each length short of its end must fail, which covers the length check
  // before each field present.
  for (size_t n = 0; n < h->header_size; ++n) EXPECT_FALSE(ParseFrameHeader(frame.substr(0, n)).ok()) << n;
  std::string reserved = frame;
  reserved[4] = static_cast<char>(reserved[4] | 0x08);
  EXPECT_FALSE(ParseFrameHeader(reserved).ok());
}

}  // namespace
}  // namespace pexo::presentation
