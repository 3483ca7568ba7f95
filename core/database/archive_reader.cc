/*
 * Reads a gzip-compressed backup as a stream of line records and checks each against the table
 * order, columns and sequences it must follow. Open reads the header, which settles the tables to
 * expect; each Next then yields a table, a row or the end record. Impl turns compressed bytes into
 * lines on demand, and read parses one line into a record. After the end record, Next must be
 * called once more: that call checks that nothing follows and returns false. Verify runs this
 * whole course and counts tables and rows.
 */
#include "core/database/archive_reader.h"

#include <zlib.h>

#include <algorithm>
#include <set>

#include "core/database/archive_json.h"
#include "core/database/schema.h"

namespace pexo::database {

namespace {

constexpr size_t kRawBuffer = 4096;
constexpr size_t kInflateChunk = 64 * 1024;
constexpr const char* kInternalTable = "rozoriz_internal_values_v1";

const Status& sizeExceeded() {
  static const Status s = Error("database backup size limit exceeded");
  return s;
}

}  // namespace

// The byte layers: counting limit, 4 KiB buffer, gzip decoder (first member
// only), counting limit on the decompressed side, and the line splitter.
struct ArchiveReader::Impl {
  // The two stream limits are raised by one so that an overrun shows: with a plain limit of 100,
  // exactly 100 bytes pass, and taking the 101st marks the stream as too large. The line limit is
  // used as given.
  Impl(archive::Reader* src, const ArchiveLimits& limits)
      : compressed(*src, archive::LimitFromCount(limits.compressed + 1)),
        plainLimit(limits.plain + 1),
        lineLimit(limits.line) {}
  ~Impl() { closeZip(); }

  // May be called repeatedly, since zInit guards inflateEnd; both Close and the destructor rely on
  // this.
  void closeZip() {
    if (zInit) inflateEnd(&zs);
    zInit = false;
  }

  bool plainExhausted() const { return plainTaken >= plainLimit; }

  // Decompresses the next chunk into `buf`; sets `eof` or `err` when done.
  void fill() {
    if (!zInit) {
      zs = z_stream{};
      // Adding 16 to the window bits makes zlib accept the gzip format alone, not a bare zlib
      // stream.
      if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        err = Error("gzip: decoder setup failed");
        return;
      }
      zInit = true;
    }
    // Reaching the size limit looks like a normal end here, so callers must ask plainExhausted to
    // tell the two apart.
    if (memberEnded || plainExhausted()) {
      eof = true;
      return;
    }
    if (zs.avail_in == 0) {
      Result<size_t> n = compressed.Read(raw, kRawBuffer);
      if (!n.ok()) {
        err = n.status();
        return;
      }
      if (*n == 0) {
        // A source that ends inside the member is a truncated gzip stream.
        err = archive::UnexpectedEof();
        return;
      }
      zs.next_in = reinterpret_cast<Bytef*>(raw);
      zs.avail_in = static_cast<uInt>(*n);
    }
    // At least 1, because an exhausted limit has returned above. The cap keeps plainTaken from
    // passing plainLimit.
    size_t room = static_cast<size_t>(std::min<uint64_t>(kInflateChunk, plainLimit - plainTaken));
    size_t base = buf.size();
    buf.resize(base + room);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + base);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = room - zs.avail_out;
    buf.resize(base + produced);
    plainTaken += produced;
    if (rc == Z_STREAM_END) {
      memberEnded = true;
      return;
    }
    // Z_BUF_ERROR means no progress was possible yet. It is not fatal: nextLine calls fill again,
    // which loads more input.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
      err = Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    } else {
      err = Error("gzip: decoder failure");
    }
  }

  // 1 with a line, 0 after the last line, -1 with `err`.
  int nextLine(std::string_view* line) {
    // Hands out lines already in the buffer and decompresses more when no newline is left. The
    // returned view points into `buf` and is valid until the next call, which may erase or grow
    // the buffer.
    for (;;) {
      size_t nl = buf.find('\n', scanFrom);
      if (nl != std::string::npos) {
        // The newline counts towards the limit: with a limit of 10, a line may have 9 bytes before
        // it.
        if (nl - start + 1 > lineLimit) return tooLong();
        size_t end = nl;
        if (end > start && buf[end - 1] == '\r') --end;
        *line = std::string_view(buf).substr(start, end - start);
        start = scanFrom = nl + 1;
        return 1;
      }
      // Bytes searched once are not searched again when a long line arrives in many chunks.
      scanFrom = buf.size();
      if (buf.size() - start >= lineLimit) return tooLong();
      // Tested after the search, so complete lines decoded before a failure are still delivered
      // before the error.
      if (!err.ok()) return -1;
      if (eof) {
        // Text left after the last newline is returned as a final line; no text left means the
        // end.
        if (start == buf.size()) return 0;
        size_t end = buf.size();
        if (buf[end - 1] == '\r') --end;
        *line = std::string_view(buf).substr(start, end - start);
        start = scanFrom = buf.size();
        return 1;
      }
      compact();
      fill();
    }
  }

  int tooLong() {
    err = Error("bufio.Scanner: token too long");
    return -1;
  }

  // Drops consumed lines so the buffer holds about one line.
  void compact() {
    if (start == 0) return;
    // Erasing moves the rest of the buffer, so it waits until all is consumed or 1 MiB has
    // gathered, rather than running for every line.
    if (start == buf.size() || start >= (1u << 20)) {
      buf.erase(0, start);
      scanFrom -= start;
      start = 0;
    }
  }

  archive::LimitReader compressed;
  // zs.next_in points into this array between calls, so it is refilled only once avail_in is 0 and
  // must live as long as the decoder.
  char raw[kRawBuffer];
  z_stream zs{};
  bool zInit = false;
  bool memberEnded = false;
  uint64_t plainTaken = 0;
  uint64_t plainLimit;
  size_t lineLimit;
  std::string buf;
  // First byte of the line not yet returned; scanFrom is at or after it, and no newline lies
  // between the two.
  size_t start = 0;
  size_t scanFrom = 0;
  bool eof = false;
  Status err;
};

ArchiveReader::~ArchiveReader() = default;

void ArchiveReader::Close() {
  if (impl_) impl_->closeZip();
}

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(const Context& ctx, archive::Reader* src,
                                                           const ArchiveLimits& limits) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  PEXO_ASSIGN_OR_RETURN(AutomaticKeyInventory autos, automaticColumns());
  std::unique_ptr<ArchiveReader> r(new ArchiveReader());
  r->ctx_ = ctx;
  r->auto_ = std::move(autos);
  // Must be filled before openHeader, which removes the tables that the header declares absent.
  for (const Statement& st : def.statements) r->schema_.push_back(st.table);
  r->impl_ = std::make_unique<Impl>(src, limits);
  Status st = r->openHeader();
  if (!st.ok()) {
    r->Close();
    return st;
  }
  return r;
}

// Fetches one record where one is required, so the end of input is an error here. The size check
// precedes parsing because the limit may have cut the line short, which would otherwise be
// reported as a malformed record.
Status ArchiveReader::read(ArchiveRecord* out) {
  PEXO_RETURN_IF_ERROR(ctx_.Err());
  std::string_view line;
  int got = impl_->nextLine(&line);
  if (got < 0) return impl_->err;
  if (got == 0) return archive::UnexpectedEof();
  if (impl_->plainExhausted()) return sizeExceeded();
  return strictArchiveRecord(line, out);
}

Status ArchiveReader::openHeader() {
  PEXO_RETURN_IF_ERROR(read(&header_));
  const ArchiveRecord& h = header_;
  // The header may carry metadata alone; table, column, row or end content makes it invalid.
  if (h.format != 2 || !h.table.empty() || h.columns.has_value() || h.row.has_value() || h.end) {
    return Error("lossless database backup format 2 required; format 1 omits automatic ID history");
  }
  // A version of 0 means the backup lacks these tables. Removing them from the expected list also
  // makes Next refuse them if they do appear.
  auto drop = [&](const std::set<std::string>& names) {
    schema_.erase(std::remove_if(schema_.begin(), schema_.end(), [&](const std::string& t) { return names.count(t) > 0; }),
                  schema_.end());
  };
  // Held back until all three versions are examined; if several are unsupported, the last one is
  // reported.
  Status versionErr;
  if (h.recipeCombinationsVersion == 0) {
    drop({"recipe_combinations"});
  } else if (h.recipeCombinationsVersion != 1) {
    versionErr = Error("unsupported line recipe combination backup contract");
  }
  if (h.internalVariablesVersion == 0) {
    drop({kInternalTable});
  } else if (h.internalVariablesVersion != 1 && h.internalVariablesVersion != 2) {
    versionErr = Error("unsupported internal variable backup contract");
  }
  if (h.historyMappingsVersion == 0) {
    drop({"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2"});
  } else if (h.historyMappingsVersion != 1) {
    versionErr = Error("unsupported history mapping backup contract");
  }
  PEXO_RETURN_IF_ERROR(versionErr);
  if (!h.sequences) return Error("complete automatic key inventory required");
  return validateSequences(*h.sequences);
}

// Accepts tables in schema order, each followed by its rows, then the end record. The return value
// is true with a record in `out`, and false once the tail has been checked.
Result<bool> ArchiveReader::Next(ArchiveRecord* out) {
  if (finished_) return false;
  if (ended_) {
    std::string_view line;
    // Reading on to the end of the gzip member also makes zlib compare the checksum stored in its
    // trailer.
    int got = impl_->nextLine(&line);
    if (got > 0) return Error("trailing database backup records");
    if (got < 0) return impl_->err;
    // Comes before the trailing data checks so that an oversized backup is reported as such.
    if (impl_->compressed.remaining() <= 0 || impl_->plainExhausted()) return sizeExceeded();
    // Bytes after the gzip member may already be in the raw buffer, which is tested here, or still
    // in the source, which the one-byte read below finds out.
    if (impl_->zs.avail_in > 0) return Error("trailing database backup stream");
    char extra;
    Result<size_t> more = impl_->compressed.Read(&extra, 1);
    if (!more.ok() || *more != 0) return Error("trailing database backup stream");
    PEXO_RETURN_IF_ERROR(ctx_.Err());
    finished_ = true;
    return false;
  }

  PEXO_RETURN_IF_ERROR(read(out));
  const ArchiveRecord& r = *out;
  if (r.format != 0 || r.sequences.has_value() || r.recipeCombinationsVersion != 0 ||
      r.internalVariablesVersion != 0 || r.historyMappingsVersion != 0) {
    return Error("unexpected database backup metadata");
  }
  if (r.end) {
    // The end record counts only after every expected table has appeared, even those without rows.
    if (tables_ != schema_.size() || !r.table.empty() || r.columns.has_value() || r.row.has_value()) {
      return Error("incomplete database backup");
    }
    ended_ = true;
    return true;
  }
  if (!r.table.empty()) {
    // tables_ is both the number of tables seen and the index of the next one expected, so a
    // missing, repeated or reordered table fails here.
    if (tables_ >= schema_.size() || r.table != schema_[tables_] || !r.columns || r.columns->empty() ||
        r.row.has_value()) {
      return Error("invalid database backup table");
    }
    std::set<std::string_view> names;
    for (const std::string& c : *r.columns) {
      if (c.empty() || !names.insert(c).second) return Error("invalid database backup columns");
    }
    ++tables_;
    columns_ = r.columns->size();
    currentTable_ = r.table;
    // Clears the positions of the previous table; -1 turns off the matching row checks below.
    autoIndex_ = internalTypeIndex_ = internalIDIndex_ = -1;
    auto indexOf = [&](std::string_view name) {
      auto it = std::find(r.columns->begin(), r.columns->end(), name);
      return it == r.columns->end() ? -1 : static_cast<int>(it - r.columns->begin());
    };
    if (r.table == kInternalTable) {
      internalTypeIndex_ = indexOf("data_type");
      internalIDIndex_ = indexOf("variable_id");
      if (internalTypeIndex_ < 0 || internalIDIndex_ < 0) {
        return Error("Internal backup identity and type columns required");
      }
    }
    auto a = auto_.find(r.table);
    if (a != auto_.end()) {
      autoIndex_ = indexOf(a->second);
      if (autoIndex_ < 0) return Error("database backup automatic key column missing");
      // The unchecked lookup and dereference depend on openHeader having passed the sequences
      // through validateSequences.
      autoLimit_ = *sequenceNumber(header_.sequences->at(r.table));
    }
    return true;
  }

  // A row needs a table before it and exactly as many cells as that table has columns.
  if (tables_ == 0 || !r.row || r.row->size() != columns_ || r.columns.has_value()) {
    return Error("invalid database backup row");
  }
  // Decoded cells are kept by column position, with nulls_ telling a null from an empty text.
  contents_.resize(columns_);
  nulls_.assign(columns_, false);
  for (size_t i = 0; i < columns_; ++i) {
    const ArchiveCell& c = (*r.row)[i];
    if (c.kind == "text") {
      contents_[i] = c.value;
    } else if (c.kind == "bytes") {
      PEXO_ASSIGN_OR_RETURN(contents_[i], Base64Decode(c.value));
    } else if (c.kind == "null") {
      if (!c.value.empty()) return Error("invalid null backup cell");
      contents_[i].clear();
      nulls_[i] = true;
    } else {
      return Error("invalid database backup cell");
    }
  }
  if (autoIndex_ >= 0) {
    auto id = parseDecimalInt64(contents_[autoIndex_]);
    // An ID equal to the recorded sequence value is allowed: with a limit of 12, 12 passes and 13
    // is refused. A null or non-numeric ID fails too.
    if (nulls_[autoIndex_] || !id.ok() || *id > autoLimit_) {
      return Error("database backup ID exceeds its sequence history");
    }
  }
  if (internalTypeIndex_ >= 0 && header_.internalVariablesVersion < 2) {
    // rfind with position 0 tests for a prefix, without searching the rest of the text.
    if (contents_[internalTypeIndex_] == "ShapeV1" || contents_[internalIDIndex_].rfind("internal-leaf-", 0) == 0) {
      return Error("Internal composite rows require logical backup data version 2");
    }
  }
  return true;
}

// Keeps no row data; success means that every check up to the end of the source has passed.
Result<ArchiveSummary> Verify(const Context& ctx, archive::Reader* src, const ArchiveLimits& limits) {
  PEXO_ASSIGN_OR_RETURN(auto reader, ArchiveReader::Open(ctx, src, limits));
  ArchiveSummary sum;
  ArchiveRecord rec;
  for (;;) {
    Result<bool> more = reader->Next(&rec);
    if (!more.ok()) {
      reader->Close();
      return more.status();
    }
    if (!*more) break;
    // The end record is not counted, and the loop must go on so that Next checks the tail.
    if (rec.end) continue;
    if (!rec.table.empty()) {
      ++sum.tables;
    } else {
      ++sum.rows;
    }
  }
  // Ends the decoder alone; the header stays readable for the two lines below.
  reader->Close();
  sum.format = reader->header().format;
  sum.sequences = reader->headerSequences();
  return sum;
}

}  // namespace pexo::database
