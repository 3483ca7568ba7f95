/*
 * Builds and compares dynamic JSON values and parses text into them by recursive descent. Parse
 * calls ParseFirst, which runs one Parser from depth 0; ParseValue picks a reader by the first
 * byte, and the array and object readers call ParseValue again for their contents. They share the
 * cursor pos_, which only moves forward and, on failure, marks where reading stopped. The first
 * failing Status ends the parse. Parsed values keep views into the input, so that input must
 * outlive them unless DropRaw is called first.
 */
#include "core/json/value.h"

#include <deque>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/base/text.h"
#include "core/json/writer.h"

namespace pexo::json {

// This and the four functions below each return a reference to one static Status, built on the
// first call.
const Status& DuplicateProperty() {
  static const Status s = Error("duplicate JSON property");
  return s;
}
const Status& UnexpectedDelimiter() {
  static const Status s = Error("unexpected JSON delimiter");
  return s;
}
const Status& TrailingContent() {
  static const Status s = Error("trailing JSON content");
  return s;
}
const Status& UnexpectedEnd() {
  static const Status s = Error("unexpected end of JSON input");
  return s;
}
const Status& NestingTooDeep() {
  static const Status s = Error("JSON nesting limit exceeded");
  return s;
}

// character_ already carries its own quotes. For the input [1,x] the result is: invalid character
// 'x' looking for beginning of value (offset 3).
std::string SyntaxError::Text() const {
  return "invalid character " + character_ + " " + context_ + " (offset " + std::to_string(offset_) + ")";
}

// These are defaulted here because Member, which itself holds a Value, is still incomplete inside
// the class definition. A copy takes the raw_ view along, so it depends on the same source bytes.
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// Integers are stored as decimal text, so the whole 64-bit range survives without rounding through
// a double.
Value Value::Int(int64_t n) { return NumberText(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return NumberText(std::to_string(n)); }

Value Value::Double(double d) {
  std::string t;
  // When AppendDouble refuses, the value is kept as a text outside the JSON grammar. NaN is the
  // one value unequal to itself, which is what d != d tests.
  if (!AppendDouble(t, d)) t = d != d ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return NumberText(std::move(t));
}

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// Linear search in member order. The pointer refers into members_, so adding members can
// invalidate it.
const Value* Value::Find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// A replaced member keeps its position; a new one goes last. The returned reference can dangle
// once another member is appended.
Value& Value::Set(std::string name, Value v) {
  for (Member& m : members_) {
    if (m.name == name) {
      m.value = std::move(v);
      return m.value;
    }
  }
  members_.push_back(Member{std::move(name), std::move(v)});
  return members_.back().value;
}

void Value::Append(Value v) { items_.push_back(std::move(v)); }

void Value::DropRaw() {
  raw_ = {};
  for (Value& v : items_) v.DropRaw();
  for (Member& m : members_) m.value.DropRaw();
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// raw_ is left out, so spacing in the source does not matter. Numbers compare by their text, so 1
// and 1.0 differ, and objects with the same members in another order differ too.
bool Value::operator==(const Value& other) const {
  return kind_ == other.kind_ && bool_ == other.bool_ && text_ == other.text_ && items_ == other.items_ &&
         members_ == other.members_;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string CharText(char c) {
  // Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes into kHex.
  // A newline, 0x0A, gives kHex[0] and kHex[10], shown as '\x0a'.
  auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[b >> 4] + kHex[b & 15] + "'";
}

}  // namespace

// One pass over one input. Each reader starts at pos_ and on success leaves it just past what it
// read. The out argument must be a fresh Value, because a reader sets only the fields its own kind
// uses.
class Parser {
 public:
  explicit Parser(std::string_view s, int maxValueDepth = -1) : s_(s), max_value_depth_(maxValueDepth) {}

  Status ParseValue(Value& out, int depth) {
    // depth counts the containers around this value. With a limit of 0, [] passes, but in [1] the
    // element arrives with depth 1 and is refused before it is read.
    if (max_value_depth_ >= 0 && depth > max_value_depth_) return NestingTooDeep();
    SkipSpace();
    if (pos_ >= s_.size()) return UnexpectedEnd();
    const size_t start = pos_;
    const char c = s_[pos_];
    Status st;
    switch (c) {
      case '{': st = ParseObject(out, depth + 1); break;
      case '[': st = ParseArray(out, depth + 1); break;
      case '"':
        out.kind_ = Value::Kind::kString;
        st = ParseString(out.text_);
        break;
      case 't': st = ParseLiteral("true", out, Value::Kind::kBool, true); break;
      case 'f': st = ParseLiteral("false", out, Value::Kind::kBool, false); break;
      case 'n': st = ParseLiteral("null", out, Value::Kind::kNull, false); break;
      // A closer where a value should start gets its own sentinel. This is also how [1,] is
      // refused: after the comma the array reader asks for another value and meets the bracket.
      case ']':
      case '}': return UnexpectedDelimiter();
      default:
        if (c == '-' || IsDigit(c)) {
          st = ParseNumber(out);
        } else {
          return Syntax("looking for beginning of value");
        }
    }
    if (!st.ok()) return st;
    // start was taken after the leading space, so the slice holds the value alone. It points into
    // the input, not into out, and stays correct when the value is moved.
    out.raw_ = s_.substr(start, pos_ - start);
    return Status();
  }

  size_t pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

 private:
  Status Syntax(std::string_view context) const {
    // Reads the byte at pos_, so callers must first check that pos_ is inside the input and leave
    // it on the offending byte.
    return Status(std::make_shared<SyntaxError>(pos_, CharText(s_[pos_]), std::string(context)));
  }

  // Only the word itself is checked. In truex the x is left for the caller, which refuses it as
  // trailing content or as a bad byte after an element.
  Status ParseLiteral(std::string_view word, Value& out, Value::Kind kind, bool b) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return UnexpectedEnd();
      if (s_[pos_] != word[i]) {
        return Syntax("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
      ++pos_;
    }
    out.kind_ = kind;
    out.bool_ = b;
    return Status();
  }

  // Demands at least one digit, which is what refuses 1. and 1e with nothing after them.
  Status Digits() {
    if (pos_ >= s_.size()) return UnexpectedEnd();
    if (!IsDigit(s_[pos_])) return Syntax("in numeric literal");
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return Status();
  }

  Status ParseNumber(Value& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return UnexpectedEnd();
    }
    // A leading zero stands alone. For 01 the number ends after the 0, and the caller then refuses
    // the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      PEXO_RETURN_IF_ERROR(Digits());
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      PEXO_RETURN_IF_ERROR(Digits());
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      PEXO_RETURN_IF_ERROR(Digits());
    }
    out.kind_ = Value::Kind::kNumber;
    // The literal is kept as written with no conversion or range check, so 1e999 parses and no
    // precision is lost.
    out.text_.assign(s_.substr(start, pos_ - start));
    return Status();
  }

  // Four hex digits at pos_ (after "\u"); -1 if they are not there.
  int Hex4(size_t at) const {
    // Takes a position instead of moving pos_, so the surrogate code can look ahead without
    // consuming anything.
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = HexDigit(s_[at + i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  Status ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      // Plain ASCII is copied in runs. A run stops at a quote, a backslash, a control byte or a
      // non-ASCII byte, each handled below.
      size_t run = pos_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return UnexpectedEnd();
      auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return Status();
      }
      if (b < 0x20) return Syntax("in string literal");
      if (b >= 0x80) {
        Rune r = DecodeRune(s_, pos_);
        if (r.valid) {
          out.append(s_.data() + pos_, r.length);
        } else {
          AppendUtf8(out, 0xFFFD);
        }
        pos_ += r.length;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return UnexpectedEnd();
      char e = s_[pos_];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++pos_;
          // Checks the digits one by one so that an error names the exact bad byte. After this
          // loop Hex4 cannot return -1 here.
          for (size_t i = 0; i < 4; ++i) {
            if (pos_ + i >= s_.size()) return UnexpectedEnd();
            if (HexDigit(s_[pos_ + i]) < 0) {
              pos_ += i;
              return Syntax("in \\u hexadecimal character escape");
            }
          }
          char32_t r = static_cast<char32_t>(Hex4(pos_));
          pos_ += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A high surrogate joins a following low one; anything else is U+FFFD.
            int low = -1;
            // Six bytes are a backslash, the u and four digits. They are consumed only if they
            // form a low surrogate; otherwise they stay and are decoded as an escape of their own.
            if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              low = Hex4(pos_ + 2);
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendUtf8(out, r);
          // pos_ is already past the digits, so this skips the shared increment below, which would
          // drop a byte.
          continue;
        }
        default:
          return Syntax("in string escape code");
      }
      ++pos_;
    }
  }

  Status ParseArray(Value& out, int depth) {
    // Bounds the recursion. The outermost container has depth 1, so 1000 levels pass and the next
    // is refused.
    if (depth > kMaxDepth) return Error("json: exceeded max depth (offset " + std::to_string(pos_) + ")");
    ++pos_;
    out.kind_ = Value::Kind::kArray;
    SkipSpace();
    // The empty array is settled here, since ParseValue would refuse the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Status();
    }
    // Elements gather in this depth's scratch list, then move out in one allocation.
    std::vector<Value>& items = Scratch(item_scratch_, depth);
    items.clear();
    while (true) {
      items.emplace_back();
      // Nested arrays use the list of depth + 1, so this list does not grow during the call and
      // the reference to its last item holds.
      PEXO_RETURN_IF_ERROR(ParseValue(items.back(), depth));
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEnd();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out.items_.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        // Drops the moved-from items but keeps the capacity for the next array at this depth.
        items.clear();
        return Status();
      }
      return Syntax("after array element");
    }
  }

  Status ParseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return Error("json: exceeded max depth (offset " + std::to_string(pos_) + ")");
    ++pos_;
    out.kind_ = Value::Kind::kObject;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Status();
    }
    // Names seen so far; a set once the object grows past a few members.
    constexpr size_t kLinear = 24;
    std::unordered_set<std::string> seen;
    std::vector<Value::Member>& members = Scratch(member_scratch_, depth);
    members.clear();
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEnd();
      if (s_[pos_] != '"') return Syntax("looking for beginning of object key string");
      std::string name;
      PEXO_RETURN_IF_ERROR(ParseString(name));
      if (members.size() < kLinear) {
        for (const Value::Member& m : members) {
          if (m.name == name) return DuplicateProperty();
        }
      } else {
        // At the 25th name, members holds 24 entries and seen is empty, so those names are loaded
        // once. From then on each insert both tests and records a name.
        if (seen.empty()) {
          for (const Value::Member& m : members) seen.insert(m.name);
        }
        if (!seen.insert(name).second) return DuplicateProperty();
      }
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEnd();
      if (s_[pos_] != ':') return Syntax("after object key");
      ++pos_;
      // The name is moved only now, after the duplicate check has compared or copied it.
      members.push_back(Value::Member{std::move(name), Value()});
      PEXO_RETURN_IF_ERROR(ParseValue(members.back().value, depth));
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEnd();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out.members_.assign(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
        members.clear();
        return Status();
      }
      return Syntax("after object key:value pair");
    }
  }

  // One reusable list per depth (a deque keeps references stable as it grows).
  template <class T>
  static std::vector<T>& Scratch(std::deque<std::vector<T>>& lists, int depth) {
    while (lists.size() <= static_cast<size_t>(depth)) lists.emplace_back();
    // The index is the depth itself; containers start at 1, so list 0 stays empty.
    return lists[static_cast<size_t>(depth)];
  }

  std::string_view s_;
  int max_value_depth_;  // negative: no limit but kMaxDepth's
  size_t pos_ = 0;
  std::deque<std::vector<Value>> item_scratch_;
  std::deque<std::vector<Value::Member>> member_scratch_;
};

Result<Value> ParseFirst(std::string_view bytes, size_t* end) { return ParseFirst(bytes, end, -1); }

Result<Value> ParseFirst(std::string_view bytes, size_t* end, int maxDepth) {
  Parser p(bytes, maxDepth);
  Value v;
  Status st = p.ParseValue(v, 0);
  // Written before the status check, so a caller also learns where a failed parse stopped. A null
  // end is allowed.
  if (end != nullptr) *end = p.pos();
  if (!st.ok()) return st;
  return v;
}

Result<Value> Parse(std::string_view bytes) {
  size_t end = 0;
  Result<Value> v = ParseFirst(bytes, &end);
  if (!v.ok()) return v;
  // For "1 2" end is 1; the space passes and the 2 is refused.
  for (size_t i = end; i < bytes.size(); ++i) {
    if (!IsSpace(bytes[i])) return TrailingContent();
  }
  return v;
}

bool IsNumberText(std::string_view text) {
  if (text.empty()) return false;
  Parser p(text);
  Value v;
  // ParseValue skips leading space, so without this test " 1" would pass. The final position check
  // refuses "1 " and "01", where parsing stops one byte short.
  if (text[0] != '-' && !IsDigit(text[0])) return false;
  if (!p.ParseValue(v, 0).ok()) return false;
  return p.pos() == text.size() && v.is_number();
}

}  // namespace pexo::json
