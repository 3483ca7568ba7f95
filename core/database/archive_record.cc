/*
 * Turns one line of the archive into an ArchiveRecord and a record back into a line.
 * strictArchiveRecord first tries RowLine, which reads plain row lines straight into the record; a
 * line it declines goes to the general JSON parser, whose tree RecordDecoder copies into the
 * record. Syntax errors from that parser are reworded by syntaxRefusal. AppendArchiveRecord writes
 * members in a fixed order without blanks, and RowLine depends on that form, so a change to how
 * rows are written would send them down the slower path.
 */
#include "core/database/archive_record.h"

#include <charconv>

#include "core/archive/io.h"
#include "core/base/text.h"
#include "core/database/archive_json.h"
#include "core/json/json.h"

namespace pexo::database {

namespace {

using json::Value;

// `character` comes with its quotes, which gives texts such as: invalid character 'x' looking for
// beginning of value.
Status invalidCharacter(std::string_view character, std::string_view context) {
  return Error("invalid character " + std::string(character) + " " + std::string(context));
}

// The reader's refusal of the line's syntax in this format's words: Go's
// texts, which name no offset and tell the parts of a number apart.
Status syntaxRefusal(std::string_view line, size_t stop, const Status& refused) {
  if (Is(refused, json::UnexpectedEnd())) return archive::UnexpectedEof();
  if (Is(refused, json::DuplicateProperty())) return Error("duplicate database backup field");
  if (Is(refused, json::NestingTooDeep())) return Error("database backup JSON nesting limit exceeded");
  // This error carries no character of its own here, so the byte is taken from the line at `stop`,
  // the offset the parser reported.
  if (Is(refused, json::UnexpectedDelimiter())) {
    return invalidCharacter(std::string("'") + line[stop] + "'", "looking for beginning of value");
  }
  const json::SyntaxError* e = FindIn<json::SyntaxError>(refused);
  // Errors that aren't about syntax pass through with their own text.
  if (e == nullptr) return refused;
  std::string_view context = e->context();
  if (context == "in numeric literal" && e->offset() > 0) {
    // The byte before the refused one says which part of the number it ended.
    const size_t at = e->offset() - 1;
    const char before = line[at];
    // For `1.x` the refused byte is at offset 2 and the one before it is the point. For `1e+x` the
    // byte before is a sign that follows `e`, so the exponent is named. For `-x` the sign is at
    // offset 0, where `at > 0` keeps the lookup inside the line, and the general wording stays.
    if (before == '.') {
      context = "after decimal point in numeric literal";
    } else if (before == 'e' || before == 'E' ||
               ((before == '+' || before == '-') && at > 0 && (line[at - 1] == 'e' || line[at - 1] == 'E'))) {
      context = "in exponent of numeric literal";
    }
  }
  return invalidCharacter(e->character(), context);
}

// Decodes the parsed line into the record as Go's encoding/json does: null
// leaves a member as it is, the first member of a wrong type or unknown name
// (in document order) is the refusal, and nothing below it is looked at.
class RecordDecoder {
 public:
  // Clears the record first, so nothing from an earlier line survives in members this line doesn't
  // name. A bare `null` is accepted here as an empty record; it is up to the caller to refuse it.
  Status decode(const Value& v, ArchiveRecord* out) {
    *out = ArchiveRecord();
    if (v.is_null()) return Status();
    if (!v.is_object()) {
      return Error(std::string("json: cannot unmarshal ") + Value::KindName(v.kind()) +
                   " into value of type archive record");
    }
    for (const Value::Member& m : v.members()) {
      const std::string& key = m.name;
      const Value& value = m.value;
      if (key == "recipeCombinationsVersion") {
        integer(value, "recipeCombinationsVersion", &out->recipeCombinationsVersion);
      } else if (key == "internalVariablesVersion") {
        integer(value, "internalVariablesVersion", &out->internalVariablesVersion);
      } else if (key == "historyMappingsVersion") {
        integer(value, "historyMappingsVersion", &out->historyMappingsVersion);
      } else if (key == "format") {
        integer(value, "format", &out->format);
      } else if (key == "table") {
        string(value, "table", &out->table);
      } else if (key == "columns") {
        columns(value, &out->columns);
      } else if (key == "row") {
        row(value, &out->row);
      } else if (key == "end") {
        boolean(value, "end", &out->end);
      } else if (key == "sequences") {
        sequences(value, &out->sequences);
      } else {
        unknown(key);
      }
      // Checked after each member, which makes the first faulty one in document order the one
      // reported.
      if (!refusal_.ok()) return refusal_;
    }
    return Status();
  }

 private:
  // False, with the refusal noted, when `v` is neither null nor of `kind`.
  bool typed(const Value& v, Value::Kind kind, const char* field, const char* type) {
    // A false result alone is no error: for null it leaves `refusal_` untouched, and the callers
    // just skip the assignment.
    if (v.kind() == kind) return true;
    if (!v.is_null()) {
      refusal_ = Error(std::string("json: cannot unmarshal ") + Value::KindName(v.kind()) +
                       " into archive record field " + field + " of type " + type);
    }
    return false;
  }

  void integer(const Value& v, const char* field, int64_t* out) {
    if (!typed(v, Value::Kind::kNumber, field, "int64")) return;
    const std::string& text = v.text();
    int64_t n = 0;
    // The number has to be used up to its last character. For `2.0` the conversion stops at the
    // point and the member is refused, although the value is whole; 9223372036854775808 is refused
    // as out of range. `*out` is written after both checks.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      refusal_ = Error("json: cannot unmarshal number " + text + " into archive record field " + field +
                       " of type int64");
      return;
    }
    *out = n;
  }

  void string(const Value& v, const char* field, std::string* out) {
    if (typed(v, Value::Kind::kString, field, "string")) *out = v.text();
  }

  void boolean(const Value& v, const char* field, bool* out) {
    if (typed(v, Value::Kind::kBool, field, "bool")) *out = v.bool_value();
  }

  void columns(const Value& v, std::optional<std::vector<std::string>>* out) {
    if (v.is_null()) out->reset();
    if (!typed(v, Value::Kind::kArray, "columns", "[]string")) return;
    // An empty array still engages the optional, so it stays distinct from a missing or null
    // member.
    out->emplace();
    for (const Value& item : v.items()) {
      // Starts empty for every item, so a null inside the array becomes an empty column name and
      // not a refusal.
      std::string name;
      string(item, "columns", &name);
      if (!refusal_.ok()) return;
      (*out)->push_back(std::move(name));
    }
  }

  // A null item leaves the cell with empty kind and value. The kind itself isn't checked here; an
  // unknown one gets through as text.
  void cell(const Value& v, ArchiveCell* out) {
    if (!typed(v, Value::Kind::kObject, "row", "cell")) return;
    for (const Value::Member& m : v.members()) {
      if (m.name == "kind") {
        string(m.value, "kind", &out->kind);
      } else if (m.name == "value") {
        string(m.value, "value", &out->value);
      } else {
        unknown(m.name);
      }
      if (!refusal_.ok()) return;
    }
  }

  void row(const Value& v, std::optional<std::vector<ArchiveCell>>* out) {
    if (v.is_null()) out->reset();
    if (!typed(v, Value::Kind::kArray, "row", "[]cell")) return;
    out->emplace();
    for (const Value& item : v.items()) {
      (*out)->emplace_back();
      // Decoded in place, so after a refusal the row holds the cells read so far and must not be
      // used.
      cell(item, &(*out)->back());
      if (!refusal_.ok()) return;
    }
  }

  void sequences(const Value& v, std::optional<SequenceInventory>* out) {
    if (v.is_null()) out->reset();
    if (!typed(v, Value::Kind::kObject, "sequences", "map[string]string")) return;
    // An empty object counts as present, which lets the reader refuse `{"sequences":{}}` on a
    // later line as unexpected metadata.
    out->emplace();
    for (const Value::Member& m : v.members()) {
      std::string value;
      string(m.value, "sequences", &value);
      if (!refusal_.ok()) return;
      (**out)[m.name] = std::move(value);
    }
  }

  // Quotes the name as JSON, so control characters or quotes in it can't garble the message.
  void unknown(const std::string& key) {
    std::string quoted;
    AppendJsonString(quoted, key);
    refusal_ = Error("json: unknown field " + quoted);
  }

  // Set once and not cleared, so a decoder serves a single line; strictArchiveRecord makes a new
  // one per call.
  Status refusal_;
};

// The common row line as the writer emits it, read without building a
// tree: {"row":[{"kind":"..."[,"value":"..."]},...]} with no blank, no
// \u escape of a surrogate and valid UTF-8. False, with `out` unspecified,
// for any other line: the general parser then decides, so every line is
// taken or refused exactly as that parser and decoder do.
class RowLine {
 public:
  explicit RowLine(std::string_view s) : s_(s) {}

  // Reuses the cells and strings already in `out`, which saves allocations when a caller reads
  // many rows into one record. In return, whatever the line doesn't set must be cleared by hand,
  // or it would carry over from the record before.
  bool read(ArchiveRecord* out) {
    if (!literal("{\"row\":[")) return false;
    out->recipeCombinationsVersion = out->internalVariablesVersion = out->historyMappingsVersion = out->format = 0;
    out->table.clear();
    out->columns.reset();
    out->end = false;
    out->sequences.reset();
    if (!out->row) out->row.emplace();
    std::vector<ArchiveCell>& cells = *out->row;
    size_t n = 0;
    for (;;) {
      // After a row of 11 cells, one of 2 overwrites cells 0 and 1 and the resize at the end drops
      // the other nine. The vector grows when the new row is longer, and the reference is taken
      // after that, so it stays valid.
      if (n == cells.size()) cells.emplace_back();
      ArchiveCell& c = cells[n++];
      // An empty row fails here, as does a cell that names its value before its kind; both are
      // left to the general parser.
      if (!literal("{\"kind\":") || !string(&c.kind)) return false;
      if (literal(",\"value\":")) {
        if (!string(&c.value)) return false;
      } else {
        // Without this, a NULL or empty cell would keep the value of the row read before.
        c.value.clear();
      }
      if (!literal("}")) return false;
      if (literal(",")) continue;
      // Something behind the closing brace, even a blank, also hands the line over.
      if (!literal("]}") || pos_ != s_.size()) return false;
      cells.resize(n);
      return true;
    }
  }

 private:
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves on only when the whole word matches, so after a failure another word can be tried at the
  // same place.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads a quoted string and leaves `pos_` behind its closing quote. A false result makes read()
  // give up on the line, so the text gathered so far doesn't matter.
  bool string(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    out->clear();
    for (;;) {
      size_t run = pos_;
      // Collects plain ASCII up to the next quote, backslash, control or non-ASCII byte, so that
      // ordinary text is appended in one piece.
      while (run < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out->append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) {
        // Checks the UTF-8 sequence and then copies its bytes unchanged.
        const Rune r = DecodeRune(s_, pos_);
        if (!r.valid) return false;
        out->append(s_.data() + pos_, r.length);
        pos_ += r.length;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return false;
      const char e = s_[pos_ + 1];
      // Steps over the backslash and the letter together, so the `u` case finds its first digit at
      // `pos_`.
      pos_ += 2;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          char32_t r = 0;
          for (size_t i = 0; i < 4; ++i) {
            if (pos_ + i >= s_.size()) return false;
            const int d = hexDigit(s_[pos_ + i]);
            if (d < 0) return false;
            r = r * 16 + static_cast<char32_t>(d);
          }
          // Half of a surrogate pair is no character by itself; joining or refusing it is left to
          // the general parser.
          if (r >= 0xD800 && r <= 0xDFFF) return false;
          pos_ += 4;
          AppendUtf8(*out, r);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Status strictArchiveRecord(std::string_view line, ArchiveRecord* out) {
  if (RowLine(line).read(out)) return Status();
  // Serves both outcomes: on failure it is the place where parsing stopped, on success the place
  // where the first value ends.
  size_t end = 0;
  Result<Value> v = json::ParseFirst(line, &end, kArchiveMaxDepth);
  if (!v.ok()) return syntaxRefusal(line, end, v.status());
  // Comes before the check for trailing text, so a line with an unknown member and a second object
  // is refused for the member.
  PEXO_RETURN_IF_ERROR(RecordDecoder().decode(*v, out));
  if (!json::detail::OnlySpace(line.substr(end))) return Error("trailing database backup JSON");
  return Status();
}

// Writes one record as a line. Zero numbers, empty lists and a false `end` are left out, so an
// empty row or column list reads back as absent.
void AppendArchiveRecord(std::string& out, const ArchiveRecord& r) {
  out += '{';
  bool first = true;
  // Starts a member, with a comma before all but the first. It must be called only once the member
  // is known to be written.
  auto member = [&](const char* name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  auto integer = [&](const char* name, int64_t v) {
    if (v == 0) return;
    member(name);
    out += std::to_string(v);
  };
  integer("recipeCombinationsVersion", r.recipeCombinationsVersion);
  integer("internalVariablesVersion", r.internalVariablesVersion);
  integer("historyMappingsVersion", r.historyMappingsVersion);
  integer("format", r.format);
  if (!r.table.empty()) {
    member("table");
    AppendJsonString(out, r.table);
  }
  if (r.columns && !r.columns->empty()) {
    member("columns");
    out += '[';
    for (size_t i = 0; i < r.columns->size(); ++i) {
      if (i) out += ',';
      AppendJsonString(out, (*r.columns)[i]);
    }
    out += ']';
  }
  if (r.row && !r.row->empty()) {
    member("row");
    out += '[';
    for (size_t i = 0; i < r.row->size(); ++i) {
      if (i) out += ',';
      const ArchiveCell& c = (*r.row)[i];
      out += "{\"kind\":";
      AppendJsonString(out, c.kind);
      // Left out when empty, for any kind; both readers give the empty string back.
      if (!c.value.empty()) {
        out += ",\"value\":";
        AppendJsonString(out, c.value);
      }
      out += '}';
    }
    out += ']';
  }
  if (r.end) {
    member("end");
    out += "true";
  }
  if (r.sequences && !r.sequences->empty()) {
    member("sequences");
    out += '{';
    // The nested object needs its own flag, as `first` already belongs to the outer one.
    bool firstSeq = true;
    for (const auto& [table, value] : *r.sequences) {
      if (!firstSeq) out += ',';
      firstSeq = false;
      AppendJsonString(out, table);
      out += ':';
      AppendJsonString(out, value);
    }
    out += '}';
  }
  // The line feed is part of the output, so records can be appended one after another to the same
  // string.
  out += "}\n";
}

}  // namespace pexo::database
