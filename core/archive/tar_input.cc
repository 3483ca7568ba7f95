/*
 * Stacks readers so that one pull from the tar reader passes through the budget, optional gunzip,
 * buffer, cancellation and raw limit in turn. openTar builds the stack from the source upwards and
 * peeks at two bytes to decide whether the gzip stage is needed. The caller walks entries through
 * tar(), or takes one small file with metadataEntry, and calls Finish once the tar reader has
 * reported the end, because Finish reads on from where it stopped.
 */
#include "core/archive/tar_input.h"

#include <algorithm>

namespace pexo::archive {

const Status& ArchiveSizeLimitExceeded() {
  static const Status s = Error("archive uncompressed size limit exceeded");
  return s;
}

Result<size_t> ArchiveBudget::Read(char* buf, size_t n) {
  // A budget equal to the content length still fails on the read that would find the end, so it
  // must be at least one byte larger.
  if (remaining_ <= 0) return ArchiveSizeLimitExceeded();
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remaining_)) n = static_cast<size_t>(remaining_);
  Result<size_t> k = r_.Read(buf, n);
  if (k.ok()) remaining_ -= static_cast<int64_t>(*k);
  return k;
}

TarInput::~TarInput() { Close(); }

void TarInput::Close() {
  if (gzip_) (void)gzip_->Close();
}

Result<std::unique_ptr<TarInput>> openTar(const Context& ctx, Reader& raw, int64_t rawLimit, int64_t budget) {
  std::unique_ptr<TarInput> in(new TarInput);
  in->limit_ = std::make_unique<LimitReader>(raw, rawLimit + 1);
  in->context_ = std::make_unique<ContextReader>(ctx, *in->limit_);
  in->buffered_ = std::make_unique<BufferedReader>(*in->context_, 4096);
  Result<std::string_view> magic = in->buffered_->Peek(2);
  if (!magic.ok()) return magic.status();
  if (magic->size() < 2) return Error("EOF");
  // Peek consumed nothing, so whichever reader is chosen here still sees the two magic bytes.
  Reader* content = in->buffered_.get();
  if (static_cast<unsigned char>((*magic)[0]) == 0x1F && static_cast<unsigned char>((*magic)[1]) == 0x8B) {
    Result<std::unique_ptr<GzipMemberReader>> gz = GzipMemberReader::Open(*in->buffered_);
    if (!gz.ok()) return gz.status();
    in->gzip_ = std::move(*gz);
    content = in->gzip_.get();
  }
  in->budget_ = std::make_unique<ArchiveBudget>(*content, budget);
  in->tar_ = std::make_unique<TarReader>(*in->budget_);
  return in;
}

Status TarInput::Finish() {
  // The extra byte tells exactly 1 MiB of zeros, which passes, from 1,048,577, which does not.
  LimitReader rest(*budget_, kMaxTrailingZeros + 1);
  char buf[16384];
  int64_t total = 0;
  bool nonZero = false;
  while (true) {
    Result<size_t> n = rest.Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    nonZero = nonZero || std::any_of(buf, buf + *n, [](char c) { return c != 0; });
  }
  if (total > kMaxTrailingZeros || nonZero) return Error("trailing or excessive tar content");
  if (gzip_) {
    Status closed = gzip_->Close();
    if (!closed.ok()) return closed;
    // gzip_ draws from buffered_, so any byte left here lies after the member.
    Result<std::string_view> next = buffered_->Peek(1);
    if (!next.ok()) return next.status();
    if (!next->empty()) return Error("trailing compressed package stream");
  }
  return Status::Ok();
}

Result<std::string> metadataEntry(TarReader& tr, std::string_view name) {
  Result<std::optional<TarHeader>> next = tr.Next();
  if (!next.ok()) return next.status();
  const std::optional<TarHeader>& h = *next;
  // The size test comes before the allocation below, which therefore stays within 1 MiB.
  if (!h || h->name != name || !h->Regular() || !h->linkName.empty() || h->size < 1 ||
      h->size > kMaxMetadataEntry) {
    return Error("signed package metadata must be first, regular and bounded");
  }
  std::string data(static_cast<size_t>(h->size), '\0');
  Result<bool> got = ReadFull(tr, data.data(), data.size());
  if (!got.ok()) return got.status();
  if (!*got) return UnexpectedEof();
  return data;
}

}  // namespace pexo::archive
