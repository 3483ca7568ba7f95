#include "core/database/archive_record.h"

#include <charconv>

#include "core/archive/io.h"
#include "core/database/archive_json.h"
#include "core/json/json.h"

namespace pexo::database {

namespace {

using json::Value;

Status invalidCharacter(std::string_view character, std::string_view context) {
  return Error("invalid character " + std::string(character) + " " + std::string(context));
}

// The reader's refusal of the line's syntax in this format's words: Go's
// texts, which name no offset and tell the parts of a number apart.
Status syntaxRefusal(std::string_view line, size_t stop, const Status& refused) {
  if (Is(refused, json::UnexpectedEnd())) return archive::UnexpectedEof();
  if (Is(refused, json::DuplicateProperty())) return Error("duplicate database backup field");
  if (Is(refused, json::NestingTooDeep())) return Error("database backup JSON nesting limit exceeded");
  if (Is(refused, json::UnexpectedDelimiter())) {
    return invalidCharacter(std::string("'") + line[stop] + "'", "looking for beginning of value");
  }
  const json::SyntaxError* e = FindIn<json::SyntaxError>(refused);
  if (e == nullptr) return refused;
  std::string_view context = e->context();
  if (context == "in numeric literal" && e->offset() > 0) {
    // The byte before the refused one says which part of the number it ended.
    const size_t at = e->offset() - 1;
    const char before = line[at];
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
      if (!refusal_.ok()) return refusal_;
    }
    return Status();
  }

 private:
  // False, with the refusal noted, when `v` is neither null nor of `kind`.
  bool typed(const Value& v, Value::Kind kind, const char* field, const char* type) {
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
    out->emplace();
    for (const Value& item : v.items()) {
      std::string name;
      string(item, "columns", &name);
      if (!refusal_.ok()) return;
      (*out)->push_back(std::move(name));
    }
  }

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
      cell(item, &(*out)->back());
      if (!refusal_.ok()) return;
    }
  }

  void sequences(const Value& v, std::optional<SequenceInventory>* out) {
    if (v.is_null()) out->reset();
    if (!typed(v, Value::Kind::kObject, "sequences", "map[string]string")) return;
    out->emplace();
    for (const Value::Member& m : v.members()) {
      std::string value;
      string(m.value, "sequences", &value);
      if (!refusal_.ok()) return;
      (**out)[m.name] = std::move(value);
    }
  }

  void unknown(const std::string& key) {
    std::string quoted;
    AppendJsonString(quoted, key);
    refusal_ = Error("json: unknown field " + quoted);
  }

  Status refusal_;
};

}  // namespace

Status strictArchiveRecord(std::string_view line, ArchiveRecord* out) {
  size_t end = 0;
  Result<Value> v = json::ParseFirst(line, &end, kArchiveMaxDepth);
  if (!v.ok()) return syntaxRefusal(line, end, v.status());
  PEXO_RETURN_IF_ERROR(RecordDecoder().decode(*v, out));
  if (!json::detail::OnlySpace(line.substr(end))) return Error("trailing database backup JSON");
  return Status();
}

void AppendArchiveRecord(std::string& out, const ArchiveRecord& r) {
  out += '{';
  bool first = true;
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
  out += "}\n";
}

}  // namespace pexo::database
