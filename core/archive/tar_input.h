// Opening a tar archive that may be gzip-compressed, with a raw read limit, a
// budget on the bytes the tar reader consumes, cancellation, and the checks
// of what follows the end-of-archive marker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/archive/gzip.h"
#include "core/archive/io.h"
#include "core/archive/tar.h"
#include "core/base/context.h"

namespace pexo::archive {

// "archive uncompressed size limit exceeded"
const Status& ArchiveSizeLimitExceeded();

// Counts every byte read against `remaining`; once the count is spent, every
// read fails with ArchiveSizeLimitExceeded(), even at the end of the source.
class ArchiveBudget final : public Reader {
 public:
  ArchiveBudget(Reader& r, int64_t budget) : r_(r), remaining_(budget) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t remaining() const { return remaining_; }

 private:
  Reader& r_;
  int64_t remaining_;
};

// One open archive: raw limit, cancellation, 4096-byte buffer, optional
// single-member gzip, budget, tar reader.
class TarInput {
 public:
  ~TarInput();
  TarReader& tar() { return *tar_; }
  bool compressed() const { return gzip_ != nullptr; }

  // After the tar reader reported the end: at most 1 MiB of zero bytes may
  // follow the marker, and nothing may follow a gzip member.
  Status Finish();
  // Releases the decompressor; safe to call more than once.
  void Close();

 private:
  friend Result<std::unique_ptr<TarInput>> openTar(const Context&, Reader&, int64_t, int64_t);
  TarInput() = default;
  std::unique_ptr<LimitReader> limit_;
  std::unique_ptr<ContextReader> context_;
  std::unique_ptr<BufferedReader> buffered_;
  std::unique_ptr<GzipMemberReader> gzip_;
  std::unique_ptr<ArchiveBudget> budget_;
  std::unique_ptr<TarReader> tar_;
};

// Opens `raw` as a plain tar archive, or as one gzip member holding it when
// the first two bytes are 1F 8B. At most `rawLimit` + 1 raw bytes are read;
// every byte the tar reader and Finish take counts against `budget`.
Result<std::unique_ptr<TarInput>> openTar(const Context& ctx, Reader& raw, int64_t rawLimit, int64_t budget);

// The next entry as a named metadata file: exactly `name`, regular, without
// link name, 1 byte to 1 MiB; returns its bytes.
Result<std::string> metadataEntry(TarReader& tr, std::string_view name);

inline constexpr int64_t kMaxMetadataEntry = 1 << 20;
inline constexpr int64_t kMaxTrailingZeros = 1 << 20;

}  // namespace pexo::archive
