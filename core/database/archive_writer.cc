/*
 * Turns a database snapshot into one gzip stream of JSON lines: a header record, then for each
 * schema statement a table record and its rows, then an end record. exportSnapshot checks the
 * source, opens the snapshot and commits it, while writeArchive does the writing in between. One
 * line buffer is reused from record to record and handed to GzipSink, which compresses into the
 * caller's sink. Tables, sequences and fingerprints all come from the same snapshot, so they agree
 * with each other. The stream is complete only once GzipSink::Close has succeeded.
 */
#include "core/database/archive_writer.h"

#include <zlib.h>

#include "core/database/archive_json.h"
#include "core/database/archive_record.h"
#include "core/database/inventory.h"
#include "core/database/schema.h"

namespace pexo::database {

namespace {

// internalDataVersion spells this name out again in its SQL, so the two must change together.
constexpr const char* kInternalTable = "rozoriz_internal_values_v1";
constexpr size_t kStage = 64 * 1024;

// One gzip member at the fastest level over a sink; name, comment, extra
// field and modification time stay unset.
class GzipSink final : public archive::Writer {
 public:
  // A constructor cannot return a Status, so a failed setup is kept in failed_ and reported by the
  // first Write or Close.
  explicit GzipSink(archive::Writer* out) : out_(out) {
    zs_ = z_stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib format.
    ok_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!ok_) failed_ = Error("gzip: encoder setup failed");
    stage_.reserve(kStage);
    chunk_.resize(kStage);
  }
  ~GzipSink() override {
    if (ok_) deflateEnd(&zs_);
  }

  // Collects short lines so that deflate is not called for each one. With 65,000 bytes staged, a
  // write of 1,000 would pass 65,536, so the stage is compressed first and the new bytes are then
  // staged. Larger blocks skip the stage, but only after it was flushed, which keeps the bytes in
  // order.
  Status Write(std::string_view data) override {
    if (!failed_.ok()) return failed_;
    if (stage_.size() + data.size() > kStage) {
      PEXO_RETURN_IF_ERROR(flushStage());
      if (data.size() >= kStage) return deflateSome(data, Z_NO_FLUSH);
    }
    stage_.append(data);
    return Status();
  }

  // Writes what is buffered and the gzip trailer.
  Status Close() {
    if (!failed_.ok()) return failed_;
    if (closed_) return Status();
    // Set before the final flush, so a second Close after success returns at once and does not
    // finish the stream twice.
    closed_ = true;
    PEXO_RETURN_IF_ERROR(flushStage());
    return deflateSome(std::string_view(), Z_FINISH);
  }

 private:
  Status flushStage() {
    if (stage_.empty()) return Status();
    Status st = deflateSome(stage_, Z_NO_FLUSH);
    stage_.clear();
    return st;
  }

  // Feeds `data` to deflate and passes on each filled chunk until the input is used up or, with
  // Z_FINISH, the trailer is out.
  Status deflateSome(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
      zs_.avail_out = static_cast<uInt>(chunk_.size());
      int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
      // previous call exactly filled the chunk and nothing is left.
      if (rc == Z_STREAM_ERROR) return failed_ = Error("gzip: encoder failure");
      size_t produced = chunk_.size() - zs_.avail_out;
      if (produced > 0) {
        Status st = out_->Write(std::string_view(chunk_.data(), produced));
        if (!st.ok()) return failed_ = st;
      }
      // Finishing may need several chunks; only Z_STREAM_END says that the trailer has been
      // written.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return Status();
        continue;
      }
      // A full chunk can hide more pending output, so the loop goes on even when all input has
      // been consumed.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return Status();
    }
  }

  archive::Writer* out_;
  z_stream zs_;
  bool ok_ = false;
  bool closed_ = false;
  // The first error stays here and is returned by later calls, so nothing is written after a gap.
  Status failed_;
  std::string stage_;
  std::string chunk_;
};

// 2 when the internal variables hold a composite row, else 1.
Result<int64_t> internalDataVersion(const Context& ctx, Runner& runner) {
  PEXO_ASSIGN_OR_RETURN(auto row, runner.QueryRow(ctx,
                                                  "SELECT 1 FROM rozoriz_internal_values_v1 WHERE "
                                                  "data_type='ShapeV1' OR variable_id LIKE 'internal-leaf-%' LIMIT 1"));
  return row ? int64_t{2} : int64_t{1};
}

// Appends one cell as an object with a kind and, where there is one, a value. Numbers, booleans
// and times become strings, so the integer 7 is written as {"kind":"text","value":"7"}. Plain
// digits and Base64 need no JSON escaping and are joined directly.
Status appendRowCell(std::string& line, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: line += R"({"kind":"null"})"; return Status();
    case ValueKind::kInt64: line += R"({"kind":"text","value":")" + std::to_string(v.int64()) + "\"}"; return Status();
    case ValueKind::kUint64:
      line += R"({"kind":"text","value":")" + std::to_string(v.uint64()) + "\"}";
      return Status();
    case ValueKind::kBool: line += v.boolean() ? R"({"kind":"text","value":"1"})" : R"({"kind":"text","value":"0"})";
      return Status();
    case ValueKind::kDouble:
      line += R"({"kind":"text","value":)";
      AppendJsonString(line, FormatFloatShortest(v.float64()));
      line += '}';
      return Status();
    case ValueKind::kDateTime:
      line += R"({"kind":"text","value":)";
      AppendJsonString(line, v.time().FormatUtc());
      line += '}';
      return Status();
    case ValueKind::kText:
      // An empty string keeps its kind but has no value, which still tells it apart from SQL NULL
      // with kind "null".
      if (v.str().empty()) {
        line += R"({"kind":"text"})";
      } else {
        line += R"({"kind":"text","value":)";
        AppendJsonString(line, v.str());
        line += '}';
      }
      return Status();
    case ValueKind::kBytes:
      if (v.str().empty()) {
        line += R"({"kind":"bytes"})";
      } else {
        line += R"({"kind":"bytes","value":")" + Base64Encode(v.str()) + "\"}";
      }
      return Status();
  }
  return Error("unsupported SQL backup type " + std::string(v.TypeName()));
}

Status writeTable(const Context& ctx, ArchiveSnapshot& snap, const Statement& st, GzipSink& gz, std::string& line) {
  Tx& tx = snap.tx();
  PEXO_ASSIGN_OR_RETURN(bool legacy, LegacyEmptyArchiveTable(ctx, tx, st.table, snap.sqlite()));
  ArchiveRecord rec;
  rec.table = st.table;
  // The table is not queried here; its column names come from the schema statement, and the record
  // stands without rows.
  if (legacy) {
    rec.columns = StatementColumns(st.sql);
    line.clear();
    AppendArchiveRecord(line, rec);
    return gz.Write(line);
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> cols, columns(ctx, tx, st.table, snap.sqlite()));
  // Row cells carry no names, so the SELECT below must use this same list in the same order.
  rec.columns = cols;
  line.clear();
  AppendArchiveRecord(line, rec);
  PEXO_RETURN_IF_ERROR(gz.Write(line));
  PEXO_ASSIGN_OR_RETURN(Rows rows,
                        tx.Query(ctx, "SELECT " + identifierList(cols) + " FROM " + QuoteIdentifier(st.table)));
  while (rows.Next()) {
    const Row& r = rows.row();
    line.assign("{\"row\":[");
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += ',';
      Status cell = appendRowCell(line, r[i]);
      // The result set is closed before leaving, and the cell's error is returned rather than the
      // status of Close.
      if (!cell.ok()) {
        (void)rows.Close();
        return cell;
      }
    }
    line += "]}\n";
    Status w = gz.Write(line);
    if (!w.ok()) {
      (void)rows.Close();
      return w;
    }
  }
  // Next only answers yes or no, so the status of Close decides whether the table counts as
  // written.
  return rows.Close();
}

}  // namespace

Result<std::vector<std::string>> columns(const Context& ctx, Runner& runner, std::string_view table, bool sqlite) {
  std::vector<std::string> out;
  if (sqlite) {
    // In table_xinfo a nonzero `hidden` marks hidden columns of virtual tables and generated
    // columns.
    PEXO_ASSIGN_OR_RETURN(Rows rows, runner.Query(ctx, "SELECT name FROM pragma_table_xinfo(?) WHERE hidden=0 ORDER BY cid",
                                                  {Value::Text(std::string(table))}));
    while (rows.Next()) out.push_back(rows.row().at(0).str());
    PEXO_RETURN_IF_ERROR(rows.Close());
    return out;
  }
  PEXO_ASSIGN_OR_RETURN(Rows rows, runner.Query(ctx, "SHOW COLUMNS FROM " + QuoteIdentifier(table)));
  while (rows.Next()) {
    const Row& r = rows.row();
    // The sixth field of SHOW COLUMNS is Extra. The full phrases are matched because MySQL also
    // reports DEFAULT_GENERATED for ordinary columns with an expression default, and those must
    // stay in the list.
    if (r.size() >= 6) {
      const std::string& extra = r[5].str();
      if (extra.find("VIRTUAL GENERATED") != std::string::npos || extra.find("STORED GENERATED") != std::string::npos) {
        continue;
      }
    }
    out.push_back(r.at(0).str());
  }
  PEXO_RETURN_IF_ERROR(rows.Close());
  return out;
}

std::string identifierList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    // SQLite accepts backquoted names as MySQL does, so one quoting style serves both.
    out += QuoteIdentifier(names[i]);
  }
  return out;
}

Result<std::vector<TableDigest>> writeArchive(const Context& ctx, ArchiveSnapshot& snap, archive::Writer& sink,
                                              bool digests) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  GzipSink gz(&sink);
  // The steps sit in a lambda so that each early return inside still reaches gz.Close below.
  auto body = [&]() -> Result<std::vector<TableDigest>> {
    Tx& tx = snap.tx();
    int64_t internalVersion = 1;
    PEXO_ASSIGN_OR_RETURN(bool noInternal, LegacyEmptyArchiveTable(ctx, tx, kInternalTable, snap.sqlite()));
    // Without the table the version query would fail, so the version stays 1.
    if (!noInternal) {
      PEXO_ASSIGN_OR_RETURN(internalVersion, internalDataVersion(ctx, tx));
    }
    ArchiveRecord header;
    header.recipeCombinationsVersion = 1;
    header.internalVariablesVersion = internalVersion;
    header.historyMappingsVersion = 1;
    header.format = 2;
    header.sequences = snap.sequences();
    std::string line;
    AppendArchiveRecord(line, header);
    PEXO_RETURN_IF_ERROR(gz.Write(line));
    for (const Statement& st : def.statements) {
      // Cancellation is checked between tables.
      PEXO_RETURN_IF_ERROR(ctx.Err());
      PEXO_RETURN_IF_ERROR(writeTable(ctx, snap, st, gz, line));
    }
    // Reached only after every table was written. Close may still complete the gzip stream after
    // an error in reading a table, so a missing end record is what shows an incomplete archive.
    PEXO_RETURN_IF_ERROR(gz.Write("{\"end\":true}\n"));
    if (!digests) return std::vector<TableDigest>{};
    return fingerprintSnapshot(ctx, snap, def.format_version, def.statements);
  };
  auto result = body();
  Status closed = gz.Close();
  // The error from the body goes first, since Close often just repeats it.
  if (!result.ok()) return result;
  if (!closed.ok()) return closed;
  return result;
}

Result<std::vector<TableDigest>> exportSnapshot(const Context& ctx, Handle& db, archive::Writer& sink,
                                                bool digests) {
  const bool sqlite = db.sqlite();
  PEXO_RETURN_IF_ERROR(CheckArchiveSourceSchema(ctx, db, sqlite).status());
  PEXO_RETURN_IF_ERROR(CheckArchiveInventory(ctx, db));
  PEXO_ASSIGN_OR_RETURN(auto snap, ArchiveSnapshot::Begin(ctx, db));
  // The first checks ran before the snapshot was opened. With digests they are repeated inside it,
  // so that they hold for the very state being fingerprinted.
  if (digests) {
    PEXO_RETURN_IF_ERROR(CheckArchiveSourceSchema(ctx, snap->tx(), sqlite).status());
    PEXO_RETURN_IF_ERROR(CheckArchiveObjects(ctx, snap->tx(), sqlite));
  }
  PEXO_ASSIGN_OR_RETURN(auto list, writeArchive(ctx, *snap, sink, digests));
  // A failed commit fails the export even though the sink already holds the whole archive.
  PEXO_RETURN_IF_ERROR(snap->Commit(ctx));
  return list;
}

}  // namespace pexo::database
