// The strict reader of a portable SQL archive: one gzip member of JSON lines
// (header, table and row records in schema order, end record), read from an
// untrusted source one record at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/archive_record.h"
#include "core/database/sequence.h"

namespace pexo::database {

inline constexpr uint64_t kArchiveSizeLimit = uint64_t{2} << 30;  // 2 GiB, each side
inline constexpr size_t kArchiveLineLimit = size_t{64} << 20;     // 64 MiB, line feed included

struct ArchiveLimits {
  uint64_t compressed = kArchiveSizeLimit;
  uint64_t plain = kArchiveSizeLimit;
  size_t line = kArchiveLineLimit;
};

class ArchiveReader {
 public:
  // Builds the layers over `src` and reads and checks the header record.
  // `src` must outlive the reader.
  static Result<std::unique_ptr<ArchiveReader>> Open(const Context& ctx, archive::Reader* src,
                                                     const ArchiveLimits& limits = {});
  ~ArchiveReader();

  // True with the next table, row or end record; false once the end record
  // was read and the stream is proven to end there (and again on every
  // later call). An error leaves the reader unusable.
  Result<bool> Next(ArchiveRecord* out);

  const ArchiveRecord& header() const { return header_; }
  const SequenceInventory& headerSequences() const { return *header_.sequences; }
  // The expected tables, reduced by the header versions.
  const std::vector<std::string>& schema() const { return schema_; }
  // After a row record: the content of each cell (base64 decoded for
  // "bytes"); `null` tells which cells are SQL NULL.
  const std::vector<std::string>& contents() const { return contents_; }
  const std::vector<bool>& nulls() const { return nulls_; }
  // After a table record: its name.
  const std::string& currentTable() const { return currentTable_; }

  // Releases the gzip decoder. Idempotent.
  void Close();

  struct Impl;

 private:
  ArchiveReader() = default;
  Status read(ArchiveRecord* out);
  Status openHeader();

  std::unique_ptr<Impl> impl_;
  ArchiveRecord header_;
  std::vector<std::string> schema_;
  AutomaticKeyInventory auto_;
  size_t tables_ = 0;
  size_t columns_ = 0;
  bool ended_ = false;
  bool finished_ = false;
  int autoIndex_ = -1;
  int64_t autoLimit_ = 0;
  std::string currentTable_;
  int internalTypeIndex_ = -1;
  int internalIDIndex_ = -1;
  std::vector<std::string> contents_;
  std::vector<bool> nulls_;
  Context ctx_ = Context::Background();
};

struct ArchiveSummary {
  int64_t tables = 0;
  int64_t rows = 0;
  int64_t format = 0;
  SequenceInventory sequences;
};

// Reads a whole archive through the reader and counts its records.
Result<ArchiveSummary> Verify(const Context& ctx, archive::Reader* src, const ArchiveLimits& limits = {});

}  // namespace pexo::database
