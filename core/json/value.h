// The dynamic JSON value and the strict parser behind every record read.
//
// The parser accepts exactly the JSON grammar (RFC 8259): no comments, no
// trailing commas, no NaN. Objects must not repeat a member name; names are
// compared after their escapes are resolved, exactly (letter case counts).
// Invalid UTF-8 and lone surrogate escapes inside strings decode as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::json {

// The fixed refusals of the strict reader (sentinels: test them with pexo::Is).
const Status& DuplicateProperty();    // "duplicate JSON property"
const Status& UnexpectedDelimiter();  // "unexpected JSON delimiter"
const Status& TrailingContent();      // "trailing JSON content"
const Status& UnexpectedEnd();        // "unexpected end of JSON input"
const Status& NestingTooDeep();       // "JSON nesting limit exceeded"

// The refusal of a byte that breaks the grammar:
// "invalid character 'c' <context> (offset n)".
class SyntaxError final : public ErrorNode {
 public:
  static constexpr ErrorKind kKind{"json_syntax"};
  SyntaxError(size_t offset, std::string character, std::string context)
      : offset_(offset), character_(std::move(character)), context_(std::move(context)) {}
  std::string Text() const override;
  const ErrorKind* Kind() const override { return &kKind; }
  // Where the byte stands in the input.
  size_t offset() const { return offset_; }
  // The byte as the text shows it: 'c', or '\xhh' when it is not printable.
  const std::string& character() const { return character_; }
  // What the parser was reading: "looking for beginning of value", "in numeric literal", ...
  const std::string& context() const { return context_; }

 private:
  size_t offset_;
  std::string character_;
  std::string context_;
};

// Deepest nesting of arrays and objects the parser accepts.
inline constexpr int kMaxDepth = 1000;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  Value() = default;  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // Go's float64 text; NaN and infinities are kept and refused when written.
  static Value Double(double d);
  // A number given as its JSON text (the writer checks the grammar).
  static Value NumberText(std::string text);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return bool_; }
  // The decoded text of a string, or the literal text of a number.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The member called `name` (exact match), or null.
  const Value* Find(std::string_view name) const;
  // Replaces the member called `name` or appends it; returns the stored value.
  Value& Set(std::string name, Value v);
  void Append(Value v);

  // The exact source bytes of a parsed value; empty for a built value. The view
  // lives only as long as the bytes that were parsed.
  std::string_view raw() const { return raw_; }
  // Forgets the source bytes, here and below (before the source goes away).
  void DropRaw();

  // Short name of the kind for messages: "null", "bool", "number", ...
  static const char* KindName(Kind k);

  bool operator==(const Value& other) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string_view raw_;
};

struct Value::Member {
  std::string name;
  Value value;
  bool operator==(const Member& other) const { return name == other.name && value == other.value; }
};

inline Value Value::Null() { return Value(); }

// Parses the first JSON value of `bytes` strictly. On success `*end` is the
// offset just after that value; what follows is not examined. On failure it
// is the offset where the parser stopped.
Result<Value> ParseFirst(std::string_view bytes, size_t* end);
// ParseFirst that also refuses, before reading it, any value inside more than
// `maxDepth` arrays and objects: NestingTooDeep().
Result<Value> ParseFirst(std::string_view bytes, size_t* end, int maxDepth);
// Parses one whole document: only white space may follow the value, anything
// else is TrailingContent().
Result<Value> Parse(std::string_view bytes);

// Whether `text` is exactly a JSON number.
bool IsNumberText(std::string_view text);

}  // namespace pexo::json
