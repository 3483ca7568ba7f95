/*
 * Builds JSON text by appending to one string. Before a value is appended, BeforeValue looks at
 * the innermost entry of a stack of open containers to decide whether a comma and, when indented,
 * a new line are due; the begin methods push an entry and Close pops it. Inside an object Key
 * writes the separator instead, so a value there needs a Key call before it. A value that cannot
 * be written records an error and leaves null in its place, so the status has to be checked before
 * the text is used.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>

#include "core/base/text.h"

namespace pexo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits as four hex digits, highest first: 0x2028 gives 2, 0, 2, 8. Callers pass
// only ASCII bytes, U+2028 or U+2029, so no surrogate pair is needed.
void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// Bytes below 0x80 that are written as they are.
bool Plain(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&' && b < 0x80; }

// Appends one byte of a string (< 0x80) with Go's escapes.
void AppendAsciiEscaped(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: AppendU4(out, b);
  }
}

// Handles a byte >= 0x80 at s[i]: appends it (or its escape) and returns its length.
size_t AppendNonAscii(std::string& out, std::string_view s, size_t i) {
  Rune r = DecodeRune(s, i);
  if (!r.valid) {
    out += "\\ufffd";
    // Only the one bad byte is consumed, so decoding resumes at the very next byte.
    return 1;
  }
  if (r.value == 0x2028 || r.value == 0x2029) {
    AppendU4(out, r.value);
  } else {
    out.append(s.data() + i, r.length);
  }
  return r.length;
}

// Appends a string token copied from parsed source (quotes and escapes as
// written) with the HTML and UTF-8 escapes applied.
void AppendSourceString(std::string& out, std::string_view token) {
  out += '"';
  size_t i = 1;
  const size_t end = token.size() - 1;  // closing quote
  while (i < end) {
    auto b = static_cast<unsigned char>(token[i]);
    if (b == '\\') {
      size_t n = token[i + 1] == 'u' ? 6 : 2;
      out.append(token.data() + i, n);
      i += n;
    } else if (b == '<' || b == '>' || b == '&') {
      AppendU4(out, b);
      ++i;
    } else if (b >= 0x80) {
      i += AppendNonAscii(out, token, i);
    } else {
      out += static_cast<char>(b);
      ++i;
    }
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no escape are appended as one run: for a<b the run is a, then < is escaped,
    // then the run is b.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      AppendAsciiEscaped(out, b);
      ++i;
    } else {
      i += AppendNonAscii(out, s, i);
    }
  }
  out += '"';
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise come out as 0e+00.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // For 1.5e-07, n is 7: the final 7 moves over the 0 and n drops to 6, giving 1.5e-7. An exponent
  // such as e-10 has no leading zero and stays.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "e-07" is written "e-7", as Go does.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

void Writer::Fail(Status st) {
  if (status_.ok() && !st.ok()) status_ = std::move(st);
}

void Writer::Separator(Frame& f) {
  // The count rises for the first member too, which gets no comma; Close later reads it to tell an
  // empty container from a filled one.
  if (f.count++ > 0) out_ += ',';
  if (indented_) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
}

void Writer::BeforeValue() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.object) return;  // Key() wrote the separator
  Separator(f);
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Frame{true, 0});
}

void Writer::Key(std::string_view name) {
  // Needs an open container, since back() on an empty stack is undefined; Close has the same
  // precondition.
  Separator(stack_.back());
  AppendQuoted(out_, name);
  out_ += indented_ ? ": " : ":";
}

void Writer::Close(char bracket) {
  // The count is read before the pop destroys the entry. After the pop the stack size is the
  // parent's depth, so the bracket lines up with the line that opened the container.
  const size_t count = stack_.back().count;
  stack_.pop_back();
  if (indented_ && count > 0) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Frame{false, 0});
}

void Writer::EndArray() { Close(']'); }

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, sign included, so 24 is enough. to_chars writes
  // no terminating zero, hence the append up to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::Double(double d) {
  BeforeValue();
  if (!AppendDouble(out_, d)) {
    Fail(Error(std::string("json: unsupported value: ") + (d != d ? "NaN" : (d > 0 ? "+Inf" : "-Inf"))));
    out_ += "null";
  }
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::NumberText(std::string_view text) {
  BeforeValue();
  if (!IsNumberText(text)) {
    Fail(Error("json: invalid number literal " + Quote(text)));
    // BeforeValue has already run, so the literal is appended directly; calling Null() here would
    // write a second separator.
    out_ += "null";
    return;
  }
  out_.append(text);
}

void Writer::Raw(std::string_view json) {
  Result<Value> v = Parse(json);
  if (!v.ok()) {
    Fail(Annotate("json: invalid raw JSON", v.status()));
    // Nothing has been written for this value yet, so Null() is used and supplies the separator
    // itself.
    Null();
    return;
  }
  WriteParsed(*v);
}

// Differs from Write in strings, which are copied from their source token rather than decoded and
// escaped again. Null, booleans and numbers go to Write.
void Writer::WriteParsed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      BeforeValue();
      AppendSourceString(out_, v.raw());
      return;
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.items()) WriteParsed(item);
      EndArray();
      return;
    case Value::Kind::kObject:
      BeginObject();
      for (const Value::Member& m : v.members()) {
        Key(m.name);
        WriteParsed(m.value);
      }
      EndObject();
      return;
    default:
      Write(v);
  }
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: Null(); return;
    case Value::Kind::kBool: Bool(v.bool_value()); return;
    case Value::Kind::kNumber: NumberText(v.text()); return;
    case Value::Kind::kString: String(v.text()); return;
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.items()) Write(item);
      EndArray();
      return;
    case Value::Kind::kObject:
      BeginObject();
      for (const Value::Member& m : v.members()) {
        Key(m.name);
        Write(m.value);
      }
      EndObject();
      return;
  }
}

}  // namespace pexo::json
