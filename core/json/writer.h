// The byte-exact JSON writer.
//
// Layout is Go's encoding/json: compact (no white space) or indented (two
// spaces per level, one member per line, ": " after a name, "{}" and "[]" for
// empty containers, no final line feed). Strings are escaped as Go does with
// HTML escaping: \" \\ \n \r \t, other control characters and < > & U+2028
// U+2029 as \u00XX-style escapes in lower-case hex, invalid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/value.h"

namespace pexo::json {

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// Go's float64 text (shortest round trip; exponent form below 1e-6 and from
// 1e21 up). False, and nothing appended, for NaN and infinities.
bool AppendDouble(std::string& out, double d);

class Writer {
 public:
  enum class Style { kCompact, kIndented };
  explicit Writer(Style style) : indented_(style == Style::kIndented) {}

  void BeginObject();
  // The name of the next member of the open object.
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);  // NaN and infinities fail the writer
  void String(std::string_view s);
  // A number given as text; text outside the number grammar fails the writer.
  void NumberText(std::string_view text);
  // One JSON document given as bytes, laid out again in this writer's style
  // (string values and numbers kept as written, apart from the HTML and UTF-8
  // escapes; member names written afresh). Bytes that are not one strict
  // document fail the writer.
  void Raw(std::string_view json);
  void Write(const Value& v);

  // Records a failure; the first one is kept.
  void Fail(Status st);
  const Status& status() const { return status_; }
  // The text written so far.
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    size_t count;
  };
  void BeforeValue();
  void Separator(Frame& f);
  void Close(char bracket);
  void WriteParsed(const Value& v);

  bool indented_;
  std::string out_;
  std::vector<Frame> stack_;
  Status status_;
};

}  // namespace pexo::json
