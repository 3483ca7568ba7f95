#include "rozoriz/manager/state/state_tar.h"

#include <algorithm>
#include <cstring>

#include "core/archive/tar.h"
#include "core/archive/tar_input.h"

namespace pexo::manager::state {
namespace {

constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;
constexpr uint64_t kMaxOctalSize = (uint64_t{1} << 33) - 1;  // 11 octal digits
constexpr uint64_t kMaxTrailingZeros = 1 << 20;
constexpr size_t kInputBuffer = 256 * 1024;

struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32}, kGname{297, 32},
    kDevMajor{329, 8}, kDevMinor{337, 8}, kPrefix{345, 155};
constexpr size_t kTypeflag = 156;

void putOctal(std::string& blk, Field f, uint64_t v) {
  // size-1 digits, zero padded, then NUL.
  for (size_t i = f.size - 1; i-- > 0;) {
    blk[f.offset + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  blk[f.offset + f.size - 1] = '\0';
}

void putText(std::string& blk, Field f, std::string_view s) { std::memcpy(&blk[f.offset], s.data(), s.size()); }

uint64_t checksum(const char* blk) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kUstarBlock; ++i) {
    const bool inField = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
    sum += inField ? ' ' : static_cast<unsigned char>(blk[i]);
  }
  return sum;
}

// Octal digits, optionally after spaces, ended by NULs or spaces only. An
// all-NUL field reads as 0 unless `required`.
std::optional<uint64_t> octal(const char* blk, Field f, bool required) {
  const char* b = blk + f.offset;
  size_t i = 0;
  while (i < f.size && b[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < f.size && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(b[i] - '0');
  }
  for (; i < f.size; ++i) {
    if (b[i] != '\0' && b[i] != ' ') return std::nullopt;
  }
  if (digits == 0 && required) return std::nullopt;
  return v;
}

// The text up to the first NUL; what follows it must be NUL too.
std::optional<std::string> text(const char* blk, Field f) {
  const char* b = blk + f.offset;
  const void* nul = std::memchr(b, 0, f.size);
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - b) : f.size;
  for (size_t i = n; i < f.size; ++i) {
    if (b[i] != '\0') return std::nullopt;
  }
  return std::string(b, n);
}

bool allZero(const char* b, size_t n) { return std::all_of(b, b + n, [](char c) { return c == 0; }); }

const Status& invalidHeader() { return archive::InvalidTarHeader(); }

Result<StateTarMember> parseHeader(const char* blk) {
  std::optional<uint64_t> sum = octal(blk, kChecksum, true);
  if (!sum || *sum != checksum(blk)) return invalidHeader();
  if (std::memcmp(blk + kMagic.offset, "ustar\0", 6) != 0 || std::memcmp(blk + kVersion.offset, "00", 2) != 0) {
    return invalidHeader();
  }
  for (Field f : {kMode, kUid, kGid, kMtime, kDevMajor, kDevMinor}) {
    if (!octal(blk, f, false)) return invalidHeader();
  }
  std::optional<uint64_t> size = octal(blk, kSize, true);
  std::optional<std::string> name = text(blk, kName), prefix = text(blk, kPrefix), link = text(blk, kLinkName);
  if (!size || !name || !prefix || !link || !text(blk, kUname) || !text(blk, kGname) || name->empty()) {
    return invalidHeader();
  }
  StateTarMember m;
  m.name = prefix->empty() ? *name : *prefix + "/" + *name;
  m.typeflag = blk[kTypeflag];
  m.linkName = std::move(*link);
  m.size = *size;
  return m;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitUstarName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() <= kNameField) return std::make_pair(std::string(), std::string(name));
  // The longest prefix that fits: the last "/" among the first 156 bytes.
  size_t i = name.rfind('/', std::min(name.size() - 1, kPrefixField));
  if (i == std::string_view::npos || i == 0) return std::nullopt;
  const size_t rest = name.size() - i - 1;
  if (rest == 0 || rest > kNameField || i > kPrefixField) return std::nullopt;
  return std::make_pair(std::string(name.substr(0, i)), std::string(name.substr(i + 1)));
}

Result<std::string> stateTarHeader(std::string_view name, uint64_t size) {
  std::optional<std::pair<std::string, std::string>> split = splitUstarName(name);
  if (!split) return Error(std::string(kUnsplittableName));
  if (size > kMaxOctalSize) return Error("state member too large for a USTAR header");
  std::string blk(kUstarBlock, '\0');
  putText(blk, kName, split->second);
  putOctal(blk, kMode, 0600);
  putOctal(blk, kUid, 0);
  putOctal(blk, kGid, 0);
  putOctal(blk, kSize, size);
  putOctal(blk, kMtime, 0);
  blk[kTypeflag] = '0';
  putText(blk, kMagic, std::string_view("ustar\0", 6));
  putText(blk, kVersion, "00");
  putOctal(blk, kDevMajor, 0);
  putOctal(blk, kDevMinor, 0);
  putText(blk, kPrefix, split->first);
  // Six digits, NUL, space.
  uint64_t sum = checksum(blk.data());
  for (size_t i = 6; i-- > 0;) {
    blk[kChecksum.offset + i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  blk[kChecksum.offset + 6] = '\0';
  blk[kChecksum.offset + 7] = ' ';
  return blk;
}

Status StateTarWriter::finishMember() {
  if (!open_) return Status();
  if (remaining_ != 0) return Error(std::string(kTarShort));
  open_ = false;
  const size_t fill = static_cast<size_t>((kUstarBlock - written_ % kUstarBlock) % kUstarBlock);
  if (fill == 0) return Status();
  return out_.Write(std::string(fill, '\0'));
}

Status StateTarWriter::WriteHeader(std::string_view name, uint64_t size) {
  if (closed_) return Error("state tar writer closed");
  PEXO_RETURN_IF_ERROR(finishMember());
  PEXO_ASSIGN_OR_RETURN(std::string blk, stateTarHeader(name, size));
  PEXO_RETURN_IF_ERROR(out_.Write(blk));
  open_ = true;
  remaining_ = size;
  written_ = 0;
  return Status();
}

Status StateTarWriter::Write(std::string_view data) {
  if (data.empty()) return Status();
  if (!open_ || data.size() > remaining_) return Error(std::string(kTarOverrun));
  PEXO_RETURN_IF_ERROR(out_.Write(data));
  remaining_ -= data.size();
  written_ += data.size();
  return Status();
}

Status StateTarWriter::Close() {
  if (closed_) return Status();
  PEXO_RETURN_IF_ERROR(finishMember());
  closed_ = true;
  return out_.Write(std::string(2 * kUstarBlock, '\0'));
}

Status StateTarReader::skip(uint64_t n) {
  char buf[4096];
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    PEXO_ASSIGN_OR_RETURN(bool got, archive::ReadFull(src_, buf, want));
    if (!got) return archive::UnexpectedEof();
    n -= want;
  }
  return Status();
}

Result<std::optional<StateTarMember>> StateTarReader::Next() {
  if (!err_.ok()) return err_;
  if (end_) return std::optional<StateTarMember>();
  auto fail = [&](Status st) -> Result<std::optional<StateTarMember>> {
    err_ = st;
    return st;
  };
  if (Status st = skip(remaining_ + padding_); !st.ok()) return fail(st);
  remaining_ = padding_ = 0;
  char blk[kUstarBlock];
  Result<bool> got = archive::ReadFull(src_, blk, sizeof blk);
  if (!got.ok()) return fail(got.status());
  if (!*got) return fail(archive::UnexpectedEof());
  if (allZero(blk, sizeof blk)) {
    // The end marker is two zero blocks.
    got = archive::ReadFull(src_, blk, sizeof blk);
    if (!got.ok()) return fail(got.status());
    if (!*got) return fail(archive::UnexpectedEof());
    if (!allZero(blk, sizeof blk)) return fail(invalidHeader());
    end_ = true;
    return std::optional<StateTarMember>();
  }
  Result<StateTarMember> m = parseHeader(blk);
  if (!m.ok()) return fail(m.status());
  remaining_ = m->size;
  padding_ = (kUstarBlock - m->size % kUstarBlock) % kUstarBlock;
  return std::optional<StateTarMember>(std::move(*m));
}

Result<size_t> StateTarReader::Read(char* buf, size_t n) {
  if (!err_.ok()) return err_;
  if (remaining_ == 0 || n == 0) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  Result<size_t> k = src_.Read(buf, n);
  if (!k.ok()) {
    err_ = k.status();
    return err_;
  }
  if (*k == 0) {
    err_ = archive::UnexpectedEof();
    return err_;
  }
  remaining_ -= *k;
  return *k;
}

StateTarInput::~StateTarInput() { Close(); }

void StateTarInput::Close() {
  if (gzip_) (void)gzip_->Close();
}

Result<std::unique_ptr<StateTarInput>> openStateTar(const Context& ctx, archive::Reader& raw, uint64_t rawLimit,
                                                    uint64_t budget) {
  std::unique_ptr<StateTarInput> in(new StateTarInput);
  in->limit_ = std::make_unique<archive::LimitReader>(raw, archive::LimitFromCount(rawLimit + 1));
  in->context_ = std::make_unique<archive::ContextReader>(ctx, *in->limit_);
  in->buffered_ = std::make_unique<archive::BufferedReader>(*in->context_, kInputBuffer);
  PEXO_ASSIGN_OR_RETURN(std::string_view magic, in->buffered_->Peek(2));
  archive::Reader* content = in->buffered_.get();
  if (magic.size() == 2 && static_cast<unsigned char>(magic[0]) == 0x1F &&
      static_cast<unsigned char>(magic[1]) == 0x8B) {
    PEXO_ASSIGN_OR_RETURN(in->gzip_, archive::GzipMemberReader::Open(*in->buffered_));
    content = in->gzip_.get();
  }
  in->budget_ = std::make_unique<archive::ArchiveBudget>(*content, archive::LimitFromCount(budget));
  in->tar_ = std::make_unique<StateTarReader>(*in->budget_);
  return in;
}

Status StateTarInput::Finish() {
  archive::LimitReader rest(*budget_, static_cast<int64_t>(kMaxTrailingZeros + 1));
  char buf[16384];
  uint64_t total = 0;
  bool nonZero = false;
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(size_t n, rest.Read(buf, sizeof buf));
    if (n == 0) break;
    total += n;
    nonZero = nonZero || !allZero(buf, n);
  }
  if (total > kMaxTrailingZeros || nonZero) return Error("trailing or excessive tar content");
  if (gzip_) {
    PEXO_RETURN_IF_ERROR(gzip_->Close());
    PEXO_ASSIGN_OR_RETURN(std::string_view next, buffered_->Peek(1));
    if (!next.empty()) return Error("trailing compressed package stream");
  }
  return Status();
}

}  // namespace pexo::manager::state
