/*
 * Rebuilds a stored object from a base object already in the store plus a small compressed patch,
 * and publishes it under its digest. The patch goes first into a spool file where its size and
 * hash are checked, then its frame header is compared with the descriptor, and only then is it
 * decoded into a second spool with the base as prefix. The result is hard-linked into the objects
 * directory after its own size and hash match. The store lock is held throughout, and a missing
 * base or an oversized window returns the delta-unavailable error instead of an ordinary failure.
 */
#include "core/presentation/delta.h"

#include <zstd.h>

#include <memory>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "core/presentation/manifest.h"
#include "core/presentation/plain_directory.h"
#include "core/presentation/store.h"
#include "core/presentation/store_internal.h"

namespace pexo::presentation {

using internal::FileSource;
using internal::Spool;

namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0;
constexpr uint32_t kSkippableMagic = 0x184D2A50;
// Largest header: 4 bytes of magic, 1 descriptor, 1 window, 4 dictionary id and 8 content size
// make 18.
constexpr size_t kMaxFrameHeader = 18;
constexpr int kWindowLogMax = 26;  // 64 MiB

// The caller must have checked that at + n lies inside b, and n may be at most 8. Bytes 2C 01 give
// 0x012C, which is 300; n of 0 gives 0.
uint64_t LittleEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

Status Mismatch() { return Error("binary delta frame does not match its declared output"); }

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Status ZstdError(size_t code, std::string_view what) {
  return Error("zstd " + std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

// Walks the optional fields in their fixed order, checking the length before each one, so a short
// input returns an error instead of reading past its end. header_size therefore never exceeds the
// input size.
Result<FrameHeader> ParseFrameHeader(std::string_view b) {
  if (b.size() < 4) return Error("frame too short for its magic number");
  uint32_t magic = static_cast<uint32_t>(LittleEndian(b, 0, 4));
  FrameHeader h;
  if ((magic & kSkippableMagicMask) == kSkippableMagic) {
    if (b.size() < 8) return Error("skippable frame too short");
    h.skippable = true;
    h.header_size = 8;
    h.content_size = LittleEndian(b, 4, 4);
    return h;
  }
  if (magic != kZstdMagic) return Error("not a Zstandard frame");
  if (b.size() < 5) return Error("frame header truncated");
  unsigned char d = static_cast<unsigned char>(b[4]);
  unsigned fcs_flag = d >> 6;
  h.single_segment = (d & 0x20) != 0;
  if (d & 0x08) return Error("reserved frame header bit set");
  h.checksum = (d & 0x04) != 0;
  unsigned dict_flag = d & 0x03;
  size_t pos = 5;
  if (!h.single_segment) {
    if (b.size() < pos + 1) return Error("frame header truncated");
    unsigned char w = static_cast<unsigned char>(b[pos++]);
    unsigned exponent = w >> 3;
    unsigned mantissa = w & 7;
    // A window byte of 0x52 has exponent 10 and mantissa 2: 1048576 plus two eighths of it gives
    // 1310720 bytes.
    uint64_t base = uint64_t{1} << (10 + exponent);
    h.window_size = base + (base / 8) * mantissa;
  }
  static constexpr size_t kDictSizes[4] = {0, 1, 2, 4};
  size_t dict_size = kDictSizes[dict_flag];
  if (b.size() < pos + dict_size) return Error("frame header truncated");
  h.dictionary_id = static_cast<uint32_t>(LittleEndian(b, pos, dict_size));
  pos += dict_size;
  // Flags 1, 2 and 3 mean 2, 4 and 8 bytes. Flag 0 means one byte in a single-segment frame and no
  // field otherwise.
  size_t fcs_size = fcs_flag == 0 ? (h.single_segment ? 1 : 0) : (size_t{1} << fcs_flag);
  if (b.size() < pos + fcs_size) return Error("frame header truncated");
  if (fcs_size > 0) {
    h.has_content_size = true;
    h.content_size = LittleEndian(b, pos, fcs_size);
    // The two-byte form stores the size less 256, so 1000 is stored as 744.
    if (fcs_size == 2) h.content_size += 256;
  }
  pos += fcs_size;
  h.header_size = pos;
  return h;
}

Result<std::string> readDeltaDictionary(const Context& ctx, archive::Reader& base, int64_t size,
                                        std::string_view digest) {
  if (size < 1 || size > kMaxDeltaObjectBytes || !IsDigest(digest)) return DeltaUnavailable();
  archive::ContextReader reader(ctx, base);
  // One byte more than declared lets a longer base show itself: got becomes size + 1 and the
  // comparison fails.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    PEXO_ASSIGN_OR_RETURN(size_t n, reader.Read(out.data() + got, out.size() - got));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  if (static_cast<int64_t>(got) != size || Sha256Hex(out) != digest) {
    return Error("binary delta base checksum/size differs");
  }
  return out;
}

Result<bool> Store::PutDelta(const Context& ctx, archive::Reader* patch, const BinaryDelta& delta) const {
  PEXO_RETURN_IF_ERROR(delta.Validate());
  if (patch == nullptr) return Error("binary delta patch input required");
  PEXO_ASSIGN_OR_RETURN(StoreLock held, lock(ctx));
  return putDelta(ctx, *patch, delta, held);
}

// Expects the store lock to be held already by the caller, which hands it over as held; PutDelta
// takes it just before. Returns true when this call added the object and false when it was already
// there.
Result<bool> Store::putDelta(const Context& ctx, archive::Reader& patch, const BinaryDelta& delta,
                             const StoreLock& held) const {
  Artifact output{.path = {}, .role = {}, .bytes = delta.outputBytes, .sha256 = delta.outputSha256, .dependencies = {}};
  Status present = Check(ctx, output);
  if (present.ok()) return false;
  if (!IsNotFound(present)) return present;
  Artifact base{.path = {}, .role = {}, .bytes = delta.baseBytes, .sha256 = delta.baseSha256, .dependencies = {}};
  Status base_state = Check(ctx, base);
  if (IsNotFound(base_state)) return DeltaUnavailable();
  PEXO_RETURN_IF_ERROR(base_state);

  PEXO_RETURN_IF_ERROR(plainDirectory(winpath::Join(root_, kIncomingDir)));
  PEXO_ASSIGN_OR_RETURN(win::File incoming, internal::OpenDirectoryBeneath(held.root(), kIncomingDir));
  PEXO_RETURN_IF_ERROR(internal::RemoveDeadSpools(ctx, incoming));
  // Each spool may grow one byte past its declared size before the excess is detected, hence the
  // 2.
  PEXO_RETURN_IF_ERROR(reserve(delta.outputBytes + delta.patchBytes + 2));

  std::string dictionary;
  {
    win::NtCreateOptions o;
    o.desired_access = win::kGenericRead | win::kSynchronize;
    o.share_access = win::kFileShareRead | win::kFileShareDelete;
    o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
    PEXO_ASSIGN_OR_RETURN(win::File base_file,
                          win::NtCreateFile(&held.root(), std::string(kObjectsDir) + "\\" + delta.baseSha256, o));
    FileSource source(base_file);
    Result<std::string> bytes = readDeltaDictionary(ctx, source, delta.baseBytes, delta.baseSha256);
    (void)base_file.Close();
    if (!bytes.ok()) return bytes.status();
    dictionary = std::move(bytes).value();
  }

  PEXO_ASSIGN_OR_RETURN(Spool patch_spool, Spool::Create(incoming, kDeltaSpool, true));
  {
    archive::ContextReader reader(ctx, patch);
    std::string digest;
    PEXO_ASSIGN_OR_RETURN(int64_t count,
                          internal::CopyHashing(reader, patch_spool.file(), delta.patchBytes + 1, &digest));
    if (count != delta.patchBytes || digest != delta.patchSha256) {
      return Error("binary delta patch checksum/size differs");
    }
  }
  PEXO_RETURN_IF_ERROR(win::SetFilePointerEx(patch_spool.file(), 0, win::kFileBegin).status());
  {
    char head[kMaxFrameHeader];
    size_t got = 0;
    while (got < sizeof(head)) {
      PEXO_ASSIGN_OR_RETURN(size_t n, win::ReadFile(patch_spool.file(), head + got, sizeof(head) - got));
      if (n == 0) break;
      got += n;
    }
    Result<FrameHeader> h = ParseFrameHeader(std::string_view(head, got));
    if (!h.ok()) return Wrap(h.status(), "invalid binary delta frame: " + h.status().text());
    // The header must promise exactly the declared output with a checksum and no dictionary id, so
    // a mismatch is refused before any decoding.
    if (h->skippable || !h->has_content_size || h->content_size != static_cast<uint64_t>(delta.outputBytes) ||
        !h->checksum || h->dictionary_id != 0) {
      return Mismatch();
    }
    // A single-segment frame has no window field; its window is the content size, already matched
    // to outputBytes above.
    if (!h->single_segment && h->window_size > kMaxDeltaWindow) return DeltaUnavailable();
  }
  PEXO_RETURN_IF_ERROR(win::SetFilePointerEx(patch_spool.file(), 0, win::kFileBegin).status());

  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Error("zstd decoder unavailable");
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(rc)) return ZstdError(rc, "window limit");
  // zstd keeps a reference to the dictionary, not a copy, so the string must outlive the decoding.
  // The prefix applies to the next frame only.
  rc = ZSTD_DCtx_refPrefix(dctx.get(), dictionary.data(), dictionary.size());
  if (ZSTD_isError(rc)) return ZstdError(rc, "dictionary");

  PEXO_ASSIGN_OR_RETURN(Spool out, Spool::Create(incoming, kReconstructedSpool, true));
  {
    FileSource source(patch_spool.file());
    archive::ContextReader reader(ctx, source);
    std::vector<char> in_buf(ZSTD_DStreamInSize());
    std::vector<char> out_buf(ZSTD_DStreamOutSize());
    Sha256 sha;
    int64_t produced = 0;
    const int64_t limit = delta.outputBytes + 1;
    bool frame_done = false;
    bool input_done = false;
    ZSTD_inBuffer in{in_buf.data(), 0, 0};
    while (!frame_done && produced < limit) {
      if (in.pos == in.size && !input_done) {
        PEXO_ASSIGN_OR_RETURN(size_t n, reader.Read(in_buf.data(), in_buf.size()));
        in = ZSTD_inBuffer{in_buf.data(), n, 0};
        if (n == 0) input_done = true;
      }
      // Never offers room past the limit. With a limit of 10 and 8 bytes produced, room is 2, so
      // output that is too long stops at one byte over.
      size_t room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out_buf.size()), limit - produced));
      ZSTD_outBuffer o{out_buf.data(), room, 0};
      size_t left = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(left)) return ZstdError(left, "decoding");
      if (o.pos > 0) {
        sha.Update(out_buf.data(), o.pos);
        PEXO_RETURN_IF_ERROR(win::WriteFile(out.file(), out_buf.data(), o.pos).status());
        produced += static_cast<int64_t>(o.pos);
      }
      if (left == 0) {
        frame_done = true;
      } else if (input_done && o.pos == 0) {
        // No input is left and the last call gave no output, so further calls could not finish the
        // frame.
        return Error("zstd decoding: truncated frame");
      }
    }
    // A patch is one frame: bytes after it would make more output.
    bool trailing = in.pos < in.size;
    // The frame may end exactly where the buffer does, so one more byte is read to find out
    // whether input follows.
    if (frame_done && !trailing && !input_done) {
      char extra;
      PEXO_ASSIGN_OR_RETURN(size_t n, reader.Read(&extra, 1));
      trailing = n > 0;
    }
    if (trailing || produced != delta.outputBytes || sha.HexDigest() != delta.outputSha256) {
      return Error("binary delta reconstruction checksum/size differs");
    }
  }
  PEXO_RETURN_IF_ERROR(Join(ctx.Err(), out.Seal()));
  PEXO_ASSIGN_OR_RETURN(win::File sealed, out.OpenForLink());
  PEXO_ASSIGN_OR_RETURN(win::File objects, internal::OpenDirectoryBeneath(held.root(), kObjectsDir));
  Status linked = win::CreateHardLinkAt(sealed, objects, delta.outputSha256);
  if (IsWin32(linked, win32::kAlreadyExists)) {
    // The name exists although the first check found no such object. It must verify, and the
    // result is false because this call added nothing.
    Status existing = Check(ctx, output);
    if (!existing.ok()) return existing;
    return false;
  }
  PEXO_RETURN_IF_ERROR(linked);
  PEXO_RETURN_IF_ERROR(Check(ctx, output));
  return true;
}

}  // namespace pexo::presentation
