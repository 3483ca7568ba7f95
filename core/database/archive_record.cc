#include "core/database/archive_record.h"

#include <charconv>
#include <unordered_set>

#include "core/archive/io.h"
#include "core/base/text.h"
#include "core/database/archive_json.h"

namespace pexo::database {

namespace {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

const char* kindName(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "value";
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
}

// Keys already seen in one object; a set only once the object grows.
class KeySet {
 public:
  bool insert(const std::string& key) {
    if (set_.empty()) {
      for (const auto& k : small_) {
        if (k == key) return false;
      }
      small_.push_back(key);
      if (small_.size() > 16) {
        set_.insert(small_.begin(), small_.end());
        small_.clear();
      }
      return true;
    }
    return set_.insert(key).second;
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string> set_;
};

class LineParser {
 public:
  explicit LineParser(std::string_view s) : s_(s) {}

  Status parse(ArchiveRecord* out) {
    skipWs();
    if (pos_ >= s_.size()) return archive::UnexpectedEof();
    if (!record(out)) return fatal_;
    if (!mapErr_.ok()) return mapErr_;
    skipWs();
    if (pos_ < s_.size()) return Error("trailing database backup JSON");
    return Status();
  }

 private:
  // --- scanning helpers; each returns false after setting fatal_ ---

  void skipWs() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool fail(Status st) {
    fatal_ = std::move(st);
    return false;
  }

  bool unexpected(const char* context) {
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    return fail(Error("invalid character " + quoteChar(s_[pos_]) + " " + context));
  }

  void typeError(JsonKind got, const char* field, const char* type) {
    if (!mapErr_.ok()) return;
    mapErr_ = Error(std::string("json: cannot unmarshal ") + kindName(got) + " into archive record field " + field +
                    " of type " + type);
  }

  JsonKind peekKind() {
    char c = s_[pos_];
    switch (c) {
      case '{': return JsonKind::kObject;
      case '[': return JsonKind::kArray;
      case '"': return JsonKind::kString;
      case 't':
      case 'f': return JsonKind::kBool;
      case 'n': return JsonKind::kNull;
      default: return JsonKind::kNumber;
    }
  }

  bool depthOk(int depth) {
    if (depth > kArchiveMaxDepth) return fail(Error("database backup JSON nesting limit exceeded"));
    return true;
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
      if (s_[pos_] != word[i]) {
        return fail(Error("invalid character " + quoteChar(s_[pos_]) + " in literal " + std::string(word) +
                          " (expecting " + quoteChar(word[i]) + ")"));
      }
      ++pos_;
    }
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A number literal; its text goes to `text`.
  bool number(std::string_view* text) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    } else {
      return unexpected(pos_ == start ? "looking for beginning of value" : "in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
      if (!isDigit(s_[pos_])) return unexpected("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
      if (!isDigit(s_[pos_])) return unexpected("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (text) *text = s_.substr(start, pos_ - start);
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t* v) {
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
      int h = hexValue(s_[pos_]);
      if (h < 0) return unexpected("in \\u hexadecimal character escape");
      *v = (*v << 4) | static_cast<uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // A string at pos_ (the opening quote); decoded into `out` when given.
  // Invalid UTF-8 and lone surrogates become U+FFFD.
  bool string(std::string* out) {
    ++pos_;
    if (out) out->clear();
    size_t run = pos_;
    auto flush = [&]() {
      if (out && pos_ > run) out->append(s_.data() + run, pos_ - run);
    };
    while (true) {
      if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c == '\\') {
        flush();
        ++pos_;
        if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
        char e = s_[pos_++];
        switch (e) {
          case '"': if (out) *out += '"'; break;
          case '\\': if (out) *out += '\\'; break;
          case '/': if (out) *out += '/'; break;
          case 'b': if (out) *out += '\b'; break;
          case 'f': if (out) *out += '\f'; break;
          case 'n': if (out) *out += '\n'; break;
          case 'r': if (out) *out += '\r'; break;
          case 't': if (out) *out += '\t'; break;
          case 'u': {
            uint32_t v = 0;
            if (!hex4(&v)) return false;
            if (v >= 0xD800 && v < 0xDC00) {
              // A high surrogate pairs only with a following low one.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                uint32_t lo = 0;
                if (!hex4(&lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  v = 0xFFFD;
                }
              } else {
                v = 0xFFFD;
              }
            } else if (v >= 0xDC00 && v < 0xE000) {
              v = 0xFFFD;
            }
            if (out) AppendUtf8(*out, v);
            break;
          }
          default:
            --pos_;
            return unexpected("in string escape code");
        }
        run = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      Rune r = DecodeRune(s_, pos_);
      if (!r.valid) {
        flush();
        if (out) AppendUtf8(*out, 0xFFFD);
        ++pos_;
        run = pos_;
        continue;
      }
      pos_ += r.length;
    }
  }

  // Checks any value at `depth` without keeping it.
  bool skip(int depth) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    char c = s_[pos_];
    switch (c) {
      case '{': {
        ++pos_;
        KeySet keys;
        std::string key;
        skipWs();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        while (true) {
          if (!objectKey(&key, keys)) return false;
          if (!skip(depth + 1)) return false;
          int more = objectNext();
          if (more < 0) return false;
          if (more == 0) return true;
        }
      }
      case '[': {
        ++pos_;
        skipWs();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        while (true) {
          if (!skip(depth + 1)) return false;
          int more = arrayNext();
          if (more < 0) return false;
          if (more == 0) return true;
        }
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number(nullptr);
        return unexpected("looking for beginning of value");
    }
  }

  // Reads `"key":` of an object, refusing a repeated key.
  bool objectKey(std::string* key, KeySet& keys) {
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    if (s_[pos_] != '"') return unexpected("looking for beginning of object key string");
    if (!string(key)) return false;
    if (!keys.insert(*key)) return fail(Error("duplicate database backup field"));
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    if (s_[pos_] != ':') return unexpected("after object key");
    ++pos_;
    return true;
  }

  // After a member: 1 when another follows, 0 at '}', -1 on error.
  int objectNext() {
    skipWs();
    if (pos_ >= s_.size()) {
      fail(archive::UnexpectedEof());
      return -1;
    }
    if (s_[pos_] == ',') {
      ++pos_;
      return 1;
    }
    if (s_[pos_] == '}') {
      ++pos_;
      return 0;
    }
    unexpected("after object key:value pair");
    return -1;
  }

  int arrayNext() {
    skipWs();
    if (pos_ >= s_.size()) {
      fail(archive::UnexpectedEof());
      return -1;
    }
    if (s_[pos_] == ',') {
      ++pos_;
      return 1;
    }
    if (s_[pos_] == ']') {
      ++pos_;
      return 0;
    }
    unexpected("after array element");
    return -1;
  }

  // Starts an array at pos_; false on error, `empty` when it is [].
  bool arrayOpen(bool* empty) {
    ++pos_;
    skipWs();
    *empty = pos_ < s_.size() && s_[pos_] == ']';
    if (*empty) ++pos_;
    return true;
  }

  bool objectOpen(bool* empty) {
    ++pos_;
    skipWs();
    *empty = pos_ < s_.size() && s_[pos_] == '}';
    if (*empty) ++pos_;
    return true;
  }

  // --- typed members ---

  bool intMember(int depth, const char* field, int64_t* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) return literal("null");
    if (k != JsonKind::kNumber) {
      typeError(k, field, "int64");
      return skip(depth);
    }
    std::string_view text;
    if (!number(&text)) return false;
    int64_t v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      if (mapErr_.ok()) {
        mapErr_ = Error("json: cannot unmarshal number " + std::string(text) + " into archive record field " +
                        field + " of type int64");
      }
      return true;
    }
    *out = v;
    return true;
  }

  bool stringMember(int depth, const char* field, std::string* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) return literal("null");
    if (k != JsonKind::kString) {
      typeError(k, field, "string");
      return skip(depth);
    }
    return string(out);
  }

  bool boolMember(int depth, const char* field, bool* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) return literal("null");
    if (k != JsonKind::kBool) {
      typeError(k, field, "bool");
      return skip(depth);
    }
    if (s_[pos_] == 't') {
      if (!literal("true")) return false;
      *out = true;
      return true;
    }
    if (!literal("false")) return false;
    *out = false;
    return true;
  }

  bool columnsMember(int depth, std::optional<std::vector<std::string>>* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) {
      out->reset();
      return literal("null");
    }
    if (k != JsonKind::kArray) {
      typeError(k, "columns", "[]string");
      return skip(depth);
    }
    out->emplace();
    bool empty = false;
    arrayOpen(&empty);
    if (empty) return true;
    while (true) {
      std::string name;
      if (!stringMember(depth + 1, "columns", &name)) return false;
      (*out)->push_back(std::move(name));
      int more = arrayNext();
      if (more < 0) return false;
      if (more == 0) return true;
    }
  }

  bool cell(int depth, ArchiveCell* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) return literal("null");
    if (k != JsonKind::kObject) {
      typeError(k, "row", "cell");
      return skip(depth);
    }
    bool empty = false;
    objectOpen(&empty);
    if (empty) return true;
    KeySet keys;
    std::string key;
    while (true) {
      if (!objectKey(&key, keys)) return false;
      bool ok;
      if (key == "kind") {
        ok = stringMember(depth + 1, "kind", &out->kind);
      } else if (key == "value") {
        ok = stringMember(depth + 1, "value", &out->value);
      } else {
        unknown(key);
        ok = skip(depth + 1);
      }
      if (!ok) return false;
      int more = objectNext();
      if (more < 0) return false;
      if (more == 0) return true;
    }
  }

  bool rowMember(int depth, std::optional<std::vector<ArchiveCell>>* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) {
      out->reset();
      return literal("null");
    }
    if (k != JsonKind::kArray) {
      typeError(k, "row", "[]cell");
      return skip(depth);
    }
    out->emplace();
    bool empty = false;
    arrayOpen(&empty);
    if (empty) return true;
    while (true) {
      (*out)->emplace_back();
      if (!cell(depth + 1, &(*out)->back())) return false;
      int more = arrayNext();
      if (more < 0) return false;
      if (more == 0) return true;
    }
  }

  bool sequencesMember(int depth, std::optional<SequenceInventory>* out) {
    if (!depthOk(depth)) return false;
    skipWs();
    if (pos_ >= s_.size()) return fail(archive::UnexpectedEof());
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) {
      out->reset();
      return literal("null");
    }
    if (k != JsonKind::kObject) {
      typeError(k, "sequences", "map[string]string");
      return skip(depth);
    }
    out->emplace();
    bool empty = false;
    objectOpen(&empty);
    if (empty) return true;
    KeySet keys;
    std::string key;
    while (true) {
      if (!objectKey(&key, keys)) return false;
      std::string value;
      if (!stringMember(depth + 1, "sequences", &value)) return false;
      (**out)[key] = std::move(value);
      int more = objectNext();
      if (more < 0) return false;
      if (more == 0) return true;
    }
  }

  void unknown(const std::string& key) {
    if (mapErr_.ok()) {
      std::string q;
      AppendJsonString(q, key);
      mapErr_ = Error("json: unknown field " + q);
    }
  }

  bool record(ArchiveRecord* out) {
    *out = ArchiveRecord();
    JsonKind k = peekKind();
    if (k == JsonKind::kNull) return literal("null");
    if (k != JsonKind::kObject) {
      if (!skip(0)) return false;
      if (mapErr_.ok()) {
        mapErr_ = Error(std::string("json: cannot unmarshal ") + kindName(k) + " into value of type archive record");
      }
      return true;
    }
    bool empty = false;
    objectOpen(&empty);
    if (empty) return true;
    KeySet keys;
    std::string key;
    while (true) {
      if (!objectKey(&key, keys)) return false;
      bool ok;
      if (key == "recipeCombinationsVersion") {
        ok = intMember(1, "recipeCombinationsVersion", &out->recipeCombinationsVersion);
      } else if (key == "internalVariablesVersion") {
        ok = intMember(1, "internalVariablesVersion", &out->internalVariablesVersion);
      } else if (key == "historyMappingsVersion") {
        ok = intMember(1, "historyMappingsVersion", &out->historyMappingsVersion);
      } else if (key == "format") {
        ok = intMember(1, "format", &out->format);
      } else if (key == "table") {
        ok = stringMember(1, "table", &out->table);
      } else if (key == "columns") {
        ok = columnsMember(1, &out->columns);
      } else if (key == "row") {
        ok = rowMember(1, &out->row);
      } else if (key == "end") {
        ok = boolMember(1, "end", &out->end);
      } else if (key == "sequences") {
        ok = sequencesMember(1, &out->sequences);
      } else {
        unknown(key);
        ok = skip(1);
      }
      if (!ok) return false;
      int more = objectNext();
      if (more < 0) return false;
      if (more == 0) return true;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  Status fatal_;
  Status mapErr_;
};

}  // namespace

Status strictArchiveRecord(std::string_view line, ArchiveRecord* out) {
  LineParser p(line);
  return p.parse(out);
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
