// Streaming strict decoder of the metadata document: one pass over the bytes
// straight into the records, no value tree. Member names match exactly or
// else without regard to ASCII letter case; a repeated member takes the later
// value; null leaves a member absent; any member a record does not declare is
// refused at every depth.
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>

#include "core/base/text.h"
#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// Decodes JSON text into typed records through two layers. Reader holds a view of the input, one
// position and the current member name, and reads scalars directly and arrays and objects through
// callbacks that must each consume exactly one value. The Decode overloads pick the Reader call
// from the destination's C++ type and recurse, while the Fields tables tie JSON names to record
// members. DecodeMetadata starts the recursion and refuses leftover bytes. The input must outlive
// the Reader, which does not copy it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  size_t pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The first byte of the next value, or 0 at the end.
  char Peek() {
    // Zero starts no JSON value, so truncated input falls through to Syntax() without bounds
    // checks in the callers. A real NUL byte takes the same path, and Syntax() tells the two apart
    // by comparing pos_ with the input size.
    SkipSpace();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }

  bool TakeNull() {
    // When the literal does not match, only white space has been consumed, so the typed read that
    // follows still sees the value and reports it. For `nullx` the null is taken, and the
    // enclosing array, object or trailing check refuses the x.
    if (Peek() != 'n') return false;
    return in_.substr(pos_, 4) == "null" ? (pos_ += 4, true) : false;
  }

  // Describes the byte at pos_, so callers must leave the position on the offending byte before
  // calling.
  Status Syntax() const {
    if (pos_ >= in_.size()) return Error("json: unexpected end of input");
    return Error("json: invalid character " + Quote(in_.substr(pos_, 1)) + " at offset " + std::to_string(pos_));
  }

  // The kind of the next value for messages.
  const char* KindName() {
    // Only the first byte is examined. Callers test that byte before asking for a TypeError, so
    // the default case is reached only for '-' and digits.
    switch (Peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  Status TypeError(const char* want) {
    std::string text = "json: cannot decode ";
    text += KindName();
    text += " into ";
    text += want;
    // key_ is empty until the first record member is decoded, so a top-level value of the wrong
    // kind is reported without a member name.
    if (!key_.empty()) text += " member " + Quote(key_);
    return Error(std::move(text));
  }

  // The name is replaced but never cleared, so messages carry the member whose decoding began
  // last. A bad element in an array of numbers is therefore reported under the member that holds
  // the array.
  void SetKey(std::string_view key) { key_.assign(key); }

  Status Bool(bool& out) {
    const char c = Peek();
    if (c == 't' && in_.substr(pos_, 4) == "true") {
      pos_ += 4;
      out = true;
      return Status();
    }
    if (c == 'f' && in_.substr(pos_, 5) == "false") {
      pos_ += 5;
      out = false;
      return Status();
    }
    // A misspelt literal such as `tru` starts like a bool, so it counts as bad syntax and not as a
    // value of another type.
    if (c == 't' || c == 'f') return Syntax();
    if (c == '"' || c == '[' || c == '{' || c == '-' || (c >= '0' && c <= '9')) return TypeError("bool");
    return Syntax();
  }

  // Scans a number; `integral` tells whether it had no fraction or exponent.
  Status Number(std::string_view& text, bool& integral) {
    // White space is not skipped here: Int and Double have already called Peek(), which leaves
    // pos_ on the first character of the number.
    const size_t start = pos_;
    integral = true;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return Syntax();
    // A leading zero must stand alone. For `012` the number ends after the 0, and the enclosing
    // array or object then refuses the 1 where it expects a delimiter.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (in_[pos_] >= '1' && in_[pos_] <= '9') {
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    } else {
      return Syntax();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return Syntax();
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return Syntax();
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    }
    text = in_.substr(start, pos_ - start);
    return Status();
  }

  Status Int(int64_t& out) {
    const char c = Peek();
    if (c != '-' && !IsDigit(c)) return IsValueStart(c) ? TypeError("int64") : Syntax();
    std::string_view text;
    bool integral = false;
    PEXO_RETURN_IF_ERROR(Number(text, integral));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Any fraction or exponent is refused, even in `1.0` or `1e3`, whose values are whole.
    // 9223372036854775808 is one past the int64 maximum and fails through ec. The destination may
    // already be written on failure: `12.5` leaves 12 in it.
    if (!integral || ec != std::errc() || end != text.data() + text.size()) {
      std::string msg = "json: cannot decode number " + std::string(text) + " into int64";
      if (!key_.empty()) msg += " member " + Quote(key_);
      return Error(std::move(msg));
    }
    return Status();
  }

  Status Double(double& out) {
    const char c = Peek();
    if (c != '-' && !IsDigit(c)) return IsValueStart(c) ? TypeError("float64") : Syntax();
    std::string_view text;
    bool integral = false;
    PEXO_RETURN_IF_ERROR(Number(text, integral));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Whole numbers are fine here, so `integral` is not consulted. A magnitude beyond double, such
    // as 1e999, fails through ec instead of becoming infinity.
    if (ec != std::errc() || end != text.data() + text.size()) {
      std::string msg = "json: cannot decode number " + std::string(text) + " into float64";
      if (!key_.empty()) msg += " member " + Quote(key_);
      return Error(std::move(msg));
    }
    return Status();
  }

  Status String(std::string& out) {
    if (Peek() != '"') return IsValueStart(Peek()) ? TypeError("string") : Syntax();
    std::string_view plain;
    bool escaped = false;
    PEXO_RETURN_IF_ERROR(ScanString(plain, escaped));
    // Text that needs no change is copied from the input in one step. ScanString also sets the
    // flag for invalid UTF-8, so a clear flag means the bytes can be used as they stand.
    if (!escaped) {
      out.assign(plain);
      return Status();
    }
    return Unescape(plain, out);
  }

  // A member name: a view into the input when it holds no escape, else the
  // unescaped copy in `scratch`.
  Status Key(std::string_view& key, std::string& scratch) {
    if (Peek() != '"') return Syntax();
    bool escaped = false;
    PEXO_RETURN_IF_ERROR(ScanString(key, escaped));
    if (escaped) {
      PEXO_RETURN_IF_ERROR(Unescape(key, scratch));
      // From here the key is a view of scratch and lasts only until that buffer is reused. Object
      // therefore finishes with one member before it reads the next name.
      key = scratch;
    }
    return Status();
  }

  // Calls each() once per element, with the reader before the element.
  template <class F>
  Status Array(F&& each) {
    if (Peek() != '[') return IsValueStart(Peek()) ? TypeError("array") : Syntax();
    ++pos_;
    if (Peek() == ']') {
      ++pos_;
      return Status();
    }
    while (true) {
      // After a comma the loop returns here without testing for `]`, so `[1,]` fails inside
      // each(), where a value has to begin.
      PEXO_RETURN_IF_ERROR(each());
      const char c = Peek();
      ++pos_;
      if (c == ']') return Status();
      if (c != ',') {
        // Undo the step over the delimiter so that Syntax() names the unexpected byte. At the end
        // of input this puts pos_ back at the input size, which yields the end-of-input message.
        --pos_;
        return Syntax();
      }
    }
  }

  // Calls member(name) once per member, with the reader before its value.
  template <class F>
  Status Object(F&& member) {
    if (Peek() != '{') return IsValueStart(Peek()) ? TypeError("object") : Syntax();
    ++pos_;
    if (Peek() == '}') {
      ++pos_;
      return Status();
    }
    // The buffer is shared by the names of this object only. A nested object has its own, so the
    // outer key stays readable while its value is decoded.
    std::string scratch;
    while (true) {
      std::string_view key;
      // Key() insists on a quote, which is what refuses a comma directly before the closing brace.
      PEXO_RETURN_IF_ERROR(Key(key, scratch));
      if (Peek() != ':') return Syntax();
      ++pos_;
      PEXO_RETURN_IF_ERROR(member(key));
      const char c = Peek();
      ++pos_;
      if (c == '}') return Status();
      if (c != ',') {
        --pos_;
        return Syntax();
      }
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsValueStart(char c) {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || IsDigit(c);
  }

  // Moves past a string; `body` is the text between the quotes as written.
  Status ScanString(std::string_view& body, bool& escaped) {
    // On entry pos_ must be on the opening quote; start becomes the first byte after it.
    const size_t start = ++pos_;
    escaped = false;
    while (true) {
      const void* hit = nullptr;
      // Fast path: find the next quote or backslash.
      const char* base = in_.data() + pos_;
      const size_t left = in_.size() - pos_;
      const char* q = static_cast<const char*>(std::memchr(base, '"', left));
      if (q == nullptr) {
        pos_ = in_.size();
        return Syntax();
      }
      // A backslash before the nearest quote means that quote may itself be escaped. For a"b
      // written as `a\"b"`, the first pass stops at the backslash, skips it and the quote behind
      // it, and the second pass finds the real end, giving the body `a\"b`.
      hit = std::memchr(base, '\\', static_cast<size_t>(q - base));
      const char* stop = hit != nullptr ? static_cast<const char*>(hit) : q;
      // JSON forbids raw control bytes inside strings. The byte right after a backslash is not
      // covered by this loop, but Unescape refuses it unless it is one of the known escape
      // letters.
      for (const char* p = base; p < stop; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) {
          pos_ = static_cast<size_t>(p - in_.data());
          return Syntax();
        }
      }
      pos_ = static_cast<size_t>(stop - in_.data());
      if (hit == nullptr) {
        body = in_.substr(start, pos_ - start);
        ++pos_;
        if (!escaped && !ValidUtf8(body)) escaped = true;  // repaired by Unescape
        return Status();
      }
      escaped = true;
      pos_ += 1;
      if (pos_ >= in_.size()) return Syntax();
      pos_ += 1;  // the escaped byte; Unescape checks the escape itself
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits starting at s[i], each shifting the earlier ones left by four
  // bits: `00e9` goes 0, 0, 14, then 14 * 16 + 9 = 233. On false, `out` may hold a partial value.
  static bool Hex4(std::string_view s, size_t i, char32_t& out) {
    if (i + 4 > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = Hex(s[i + k]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // Resolves escapes; invalid UTF-8 and lone surrogates become U+FFFD.
  Status Unescape(std::string_view s, std::string& out) {
    // `s` must not point into `out`, which is emptied first; both callers pass a view of the
    // input. The reserve is only an estimate, since one invalid byte can turn into the three bytes
    // of U+FFFD.
    out.clear();
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c != '\\') {
        if (static_cast<unsigned char>(c) < 0x80) {
          out.push_back(c);
          ++i;
          continue;
        }
        const Rune r = DecodeRune(s, i);
        if (r.valid) {
          out.append(s.substr(i, r.length));
        } else {
          AppendUtf8(out, 0xFFFD);
        }
        i += r.length;
        continue;
      }
      if (i + 1 >= s.size()) return Error("json: invalid escape in string");
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t u = 0;
          if (!Hex4(s, i, u)) return Error("json: invalid \\u escape in string");
          i += 4;
          if (u >= 0xD800 && u < 0xDC00) {
            char32_t low = 0;
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && Hex4(s, i + 2, low) && low >= 0xDC00 &&
                low < 0xE000) {
              i += 6;
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              u = 0xFFFD;
            }
          } else if (u >= 0xDC00 && u < 0xE000) {
            u = 0xFFFD;
          }
          AppendUtf8(out, u);
          break;
        }
        default:
          return Error("json: invalid escape in string");
      }
    }
    return Status();
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string key_;
};

// ---- Decoders -------------------------------------------------------------

template <class T>
struct Fields;  // per record: a tuple of {name, pointer to member}

// Pairs a JSON name with a pointer to the member that receives its value. The type differs with
// the member type, which is why each record's list is a tuple and not an array.
template <class C, class M>
struct F {
  std::string_view name;
  M C::*member;
};

// The primary Fields template is declared but not defined, so this holds only for types given a
// list by PEXO_NATIVE_FIELDS.
template <class T>
concept IsRecord = requires { Fields<T>::kList; };

// Declared ahead of the container overloads because they recurse into records, and records recurse
// back into containers.
template <class T>
Status Decode(Reader& r, T& out);

// For plain scalars null stores the zero value, so null, an absent member and an explicit zero
// read alike. Members that must keep these apart are declared optional. Being non-templates, these
// overloads win over the record template.
Status Decode(Reader& r, int64_t& out) { return r.TakeNull() ? (out = 0, Status()) : r.Int(out); }
Status Decode(Reader& r, bool& out) { return r.TakeNull() ? (out = false, Status()) : r.Bool(out); }
Status Decode(Reader& r, double& out) { return r.TakeNull() ? (out = 0, Status()) : r.Double(out); }
Status Decode(Reader& r, std::string& out) {
  if (r.TakeNull()) {
    out.clear();
    return Status();
  }
  return r.String(out);
}

template <class T>
Status Decode(Reader& r, std::optional<T>& out) {
  if (r.TakeNull()) {
    out.reset();
    return Status();
  }
  // The value is created before decoding, so `[]` yields a present but empty vector, while null or
  // an absent member yields no value.
  out.emplace();
  return Decode(r, *out);
}

template <class T>
Status Decode(Reader& r, std::vector<T>& out) {
  // Starting from empty makes a repeated array replace the earlier one instead of extending it.
  out.clear();
  if (r.TakeNull()) return Status();
  return r.Array([&]() -> Status {
    out.emplace_back();
    // vector<bool> packs its elements, so back() gives a proxy that cannot bind to bool&. The
    // element is decoded into a local and then stored.
    if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      Status s = Decode(r, b);
      out.back() = b;
      return s;
    } else {
      return Decode(r, out.back());
    }
  });
}

template <class T>
Status Decode(Reader& r, std::unordered_map<std::string, T>& out) {
  out.clear();
  if (r.TakeNull()) return Status();
  return r.Object([&](std::string_view key) -> Status {
    T& slot = out[std::string(key)];
    // A repeated key finds the existing slot. Resetting it stops members of the earlier object
    // from showing through when the later one omits them. Unlike record members, these keys are
    // data: they match exactly and none is unknown.
    slot = T{};
    return Decode(r, slot);
  });
}

// `key` with its letters folded to lower case: ASCII letters, and the two
// non-ASCII letters whose case folding reaches an ASCII one (KELVIN SIGN and
// LATIN SMALL LETTER LONG S). Empty when another non-ASCII byte remains, as
// no declared name could match it.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(AsciiLower(static_cast<char>(c)));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      // Each special letter takes several bytes. The index moves over all but one of them here,
      // and the loop's own increment covers the last.
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      return std::string();
    }
  }
  return out;
}

// Finds the declared member for `key`: an exact match first, else one equal
// without regard to letter case.
template <class T>
int MatchMember(std::string_view key) {
  constexpr auto& list = Fields<T>::kList;
  // -1 stands for no match. Both scans test found < 0, so the earliest entry in the list wins.
  int found = -1;
  int index = 0;
  std::apply([&](const auto&... f) { ((f.name == key && found < 0 ? found = index : 0, ++index), ...); }, list);
  if (found >= 0) return found;
  // Reached only when the exact scan fails, so documents with the declared spelling never pay for
  // the folded copy. `SIGNALS` folds to `signals` and matches; an empty key folds to nothing and
  // is refused just like a name with other non-ASCII letters.
  const std::string folded = FoldKey(key);
  if (folded.empty()) return -1;
  index = 0;
  std::apply(
      [&](const auto&... f) { ((found < 0 && EqualFoldAscii(f.name, folded) ? found = index : 0, ++index), ...); },
      list);
  return found;
}

template <class T>
Status DecodeMember(Reader& r, T& out, int wanted) {
  Status status;
  int index = 0;
  // Turns the run-time index into a typed member access: the fold visits every entry, but only the
  // wanted one acts. Its member is reset first because decoding a record assigns just the members
  // present. With `counts` given as {"pages":3} and then as {"widgets":2}, pages ends as 0, not 3.
  // The declared name goes into messages, whatever spelling the document used.
  std::apply(
      [&](const auto&... f) {
        ((index++ == wanted ? (r.SetKey(f.name), out.*(f.member) = {}, status = Decode(r, out.*(f.member)), 0) : 0),
         ...);
      },
      Fields<T>::kList);
  return status;
}

template <class T>
Status Decode(Reader& r, T& out) {
  // The scalar, optional, vector and map overloads are better matches for their types, so only
  // records should arrive here. A member type without a decoder stops the build at this point.
  static_assert(IsRecord<T>, "no decoder for this type");
  if (r.TakeNull()) {
    out = T{};
    return Status();
  }
  // Members missing from the object are not touched, so they keep whatever `out` held before.
  // DecodeMember and the container overloads hand in fresh values for this reason.
  return r.Object([&](std::string_view key) -> Status {
    const int index = MatchMember<T>(key);
    if (index < 0) return Error("json: unknown field " + Quote(key));
    return DecodeMember(r, out, index);
  });
}

// Deduces record and member types from the pointer, so the lists below need not spell them out.
template <class C, class M>
constexpr F<C, M> Fd(std::string_view name, M C::*member) {
  return {name, member};
}

// Defines the list for one record. Every member a document may carry needs an entry: a struct
// member left out here still compiles, but documents that contain it are refused as having an
// unknown field. The lists must come before DecodeMetadata, whose use of Decode instantiates them.
#define PEXO_NATIVE_FIELDS(T, ...) \
  template <>                      \
  struct Fields<T> {               \
    static constexpr auto kList = std::make_tuple(__VA_ARGS__); \
  }

PEXO_NATIVE_FIELDS(Member, Fd("offset", &Member::offset), Fd("bytes", &Member::bytes));
PEXO_NATIVE_FIELDS(Layout, Fd("bytes", &Layout::bytes), Fd("fields", &Layout::fields));
// `structs` is a map, so structure names come from the document, while the members inside each
// Layout are checked against its list.
PEXO_NATIVE_FIELDS(Abi, Fd("formatVersion", &Abi::formatVersion), Fd("protocol", &Abi::protocol),
                   Fd("endian", &Abi::endian), Fd("structs", &Abi::structs));
PEXO_NATIVE_FIELDS(TelemetryMonitoringBinding, Fd("formatVersion", &TelemetryMonitoringBinding::formatVersion),
                   Fd("feature", &TelemetryMonitoringBinding::feature),
                   Fd("engineId", &TelemetryMonitoringBinding::engineId),
                   Fd("abiId", &TelemetryMonitoringBinding::abiId),
                   Fd("modelSHA256", &TelemetryMonitoringBinding::modelSHA256),
                   Fd("compilerWitnessSHA256", &TelemetryMonitoringBinding::compilerWitnessSHA256));
PEXO_NATIVE_FIELDS(MonitoringCatalog, Fd("variable", &MonitoringCatalog::variable),
                   Fd("machine", &MonitoringCatalog::machine), Fd("id", &MonitoringCatalog::id),
                   Fd("isArray", &MonitoringCatalog::isArray), Fd("indices", &MonitoringCatalog::indices));
PEXO_NATIVE_FIELDS(VariableCatalog, Fd("variable", &VariableCatalog::variable),
                   Fd("machine", &VariableCatalog::machine), Fd("widget", &VariableCatalog::widget),
                   Fd("id", &VariableCatalog::id), Fd("isArray", &VariableCatalog::isArray),
                   Fd("indices", &VariableCatalog::indices), Fd("read", &VariableCatalog::read),
                   Fd("candidates", &VariableCatalog::candidates));
PEXO_NATIVE_FIELDS(AlarmConfigurationDefinition, Fd("machine", &AlarmConfigurationDefinition::machine),
                   Fd("id", &AlarmConfigurationDefinition::id),
                   Fd("groupId", &AlarmConfigurationDefinition::groupId),
                   Fd("index", &AlarmConfigurationDefinition::index));
PEXO_NATIVE_FIELDS(TabPaneTelemetry, Fd("widget", &TabPaneTelemetry::widget),
                   Fd("signals", &TabPaneTelemetry::signals));
PEXO_NATIVE_FIELDS(TabTelemetry, Fd("widget", &TabTelemetry::widget), Fd("page", &TabTelemetry::page),
                   Fd("parentPane", &TabTelemetry::parentPane), Fd("panes", &TabTelemetry::panes));
PEXO_NATIVE_FIELDS(RozorizPanel, Fd("pages", &RozorizPanel::pages), Fd("hostPages", &RozorizPanel::hostPages),
                   Fd("machine", &RozorizPanel::machine));
// Kind, target and the coordinates are optional, so an omitted pointX stays distinct from 0. The
// two flags are plain, and omission reads as false.
PEXO_NATIVE_FIELDS(WidgetImageAnchor, Fd("targetKind", &WidgetImageAnchor::targetKind),
                   Fd("target", &WidgetImageAnchor::target), Fd("pointX", &WidgetImageAnchor::pointX),
                   Fd("pointY", &WidgetImageAnchor::pointY), Fd("offsetX", &WidgetImageAnchor::offsetX),
                   Fd("offsetY", &WidgetImageAnchor::offsetY), Fd("maxWidth", &WidgetImageAnchor::maxWidth),
                   Fd("minWidth", &WidgetImageAnchor::minWidth), Fd("leader", &WidgetImageAnchor::leader),
                   Fd("viewport", &WidgetImageAnchor::viewport));
PEXO_NATIVE_FIELDS(WidgetLayout, Fd("widget", &WidgetLayout::widget), Fd("page", &WidgetLayout::page),
                   Fd("parent", &WidgetLayout::parent), Fd("view", &WidgetLayout::view),
                   Fd("section", &WidgetLayout::section), Fd("presentation", &WidgetLayout::presentation),
                   Fd("id", &WidgetLayout::id), Fd("scope", &WidgetLayout::scope),
                   Fd("signature", &WidgetLayout::signature), Fd("draggable", &WidgetLayout::draggable),
                   Fd("resizable", &WidgetLayout::resizable), Fd("anchors", &WidgetLayout::anchors));
PEXO_NATIVE_FIELDS(WidgetLayoutScene, Fd("widget", &WidgetLayoutScene::widget));
PEXO_NATIVE_FIELDS(Machine, Fd("id", &Machine::id), Fd("line", &Machine::line),
                   Fd("connection", &Machine::connection));
PEXO_NATIVE_FIELDS(Signal, Fd("id", &Signal::id), Fd("text", &Signal::text), Fd("boolean", &Signal::boolean),
                   Fd("indexed", &Signal::indexed), Fd("internal", &Signal::internal),
                   Fd("guardedTarget", &Signal::guardedTarget));
PEXO_NATIVE_FIELDS(Command, Fd("id", &Command::id), Fd("type", &Command::type), Fd("mode", &Command::mode),
                   Fd("internal", &Command::internal));
PEXO_NATIVE_FIELDS(FieldBinding, Fd("signal", &FieldBinding::signal), Fd("command", &FieldBinding::command));
// These names are capitalised in the document form. `id` is still accepted through the folded
// scan, and messages show `ID`.
PEXO_NATIVE_FIELDS(Alarm, Fd("ID", &Alarm::ID), Fd("Label", &Alarm::Label), Fd("Group", &Alarm::Group),
                   Fd("Machine", &Alarm::Machine), Fd("Index", &Alarm::Index));
// liveSeries is the one list of bools, and so the user of the special case in the vector decoder.
PEXO_NATIVE_FIELDS(Chart, Fd("page", &Chart::page), Fd("widget", &Chart::widget),
                   Fd("parentPane", &Chart::parentPane), Fd("liveSeries", &Chart::liveSeries),
                   Fd("dependencies", &Chart::dependencies), Fd("referenceCount", &Chart::referenceCount),
                   Fd("aggregation", &Chart::aggregation), Fd("series", &Chart::series),
                   Fd("visiblePermissions", &Chart::visiblePermissions),
                   Fd("seriesPermissions", &Chart::seriesPermissions));
PEXO_NATIVE_FIELDS(Recipe, Fd("ID", &Recipe::ID), Fd("Machine", &Recipe::Machine),
                   Fd("FirstRoot", &Recipe::FirstRoot), Fd("RootCount", &Recipe::RootCount),
                   Fd("Read", &Recipe::Read), Fd("Write", &Recipe::Write),
                   Fd("selectionReferenceId", &Recipe::selectionReferenceId),
                   Fd("targetRecipes", &Recipe::targetRecipes));
PEXO_NATIVE_FIELDS(RecipeRoot, Fd("ID", &RecipeRoot::ID), Fd("Label", &RecipeRoot::Label),
                   Fd("Writable", &RecipeRoot::Writable), Fd("Read", &RecipeRoot::Read),
                   Fd("Write", &RecipeRoot::Write));
PEXO_NATIVE_FIELDS(LineRecipeTarget, Fd("machineId", &LineRecipeTarget::machineId),
                   Fd("recipeId", &LineRecipeTarget::recipeId));
PEXO_NATIVE_FIELDS(LineRecipe, Fd("line", &LineRecipe::line), Fd("id", &LineRecipe::id),
                   Fd("targets", &LineRecipe::targets));
PEXO_NATIVE_FIELDS(Counts, Fd("pages", &Counts::pages), Fd("widgets", &Counts::widgets),
                   Fd("toolbar", &Counts::toolbar), Fd("connections", &Counts::connections));
// The root list. For the optional sections the decoded record shows whether the document had a
// value at all; for plain vectors such as `signals`, an absent section, null and `[]` all end up
// empty.
PEXO_NATIVE_FIELDS(
    Metadata, Fd("telemetryMonitoring", &Metadata::telemetryMonitoring),
    Fd("monitoringCatalogs", &Metadata::monitoringCatalogs), Fd("variableCatalogs", &Metadata::variableCatalogs),
    Fd("alarmDefinitions", &Metadata::alarmDefinitions), Fd("builderLocalSlots", &Metadata::builderLocalSlots),
    Fd("internalCompositeRoots", &Metadata::internalCompositeRoots), Fd("formatVersion", &Metadata::formatVersion),
    Fd("protocol", &Metadata::protocol), Fd("identity", &Metadata::identity), Fd("projectId", &Metadata::projectId),
    Fd("requiredFeatures", &Metadata::requiredFeatures), Fd("typedListSources", &Metadata::typedListSources),
    Fd("typedListCatalogBindings", &Metadata::typedListCatalogBindings),
    Fd("typedResourceDispatch", &Metadata::typedResourceDispatch), Fd("pageSignals", &Metadata::pageSignals),
    Fd("tabTelemetry", &Metadata::tabTelemetry), Fd("rozorizPanels", &Metadata::rozorizPanels),
    Fd("widgetLayouts", &Metadata::widgetLayouts), Fd("widgetLayoutScenes", &Metadata::widgetLayoutScenes),
    Fd("abi", &Metadata::abi), Fd("permissions", &Metadata::permissions), Fd("lines", &Metadata::lines),
    Fd("machines", &Metadata::machines), Fd("signals", &Metadata::signals), Fd("commands", &Metadata::commands),
    Fd("fields", &Metadata::fields), Fd("alarms", &Metadata::alarms), Fd("charts", &Metadata::charts),
    Fd("recipes", &Metadata::recipes), Fd("recipeRoots", &Metadata::recipeRoots),
    Fd("lineRecipes", &Metadata::lineRecipes), Fd("counts", &Metadata::counts));

#undef PEXO_NATIVE_FIELDS

}  // namespace

// `out` should be a fresh record, since members the document omits keep their old contents. This
// step settles only syntax, names and types. A bare `null` passes it and gives a default record.
Status DecodeMetadata(std::string_view bytes, Metadata& out) {
  Reader r(bytes);
  PEXO_RETURN_IF_ERROR(Decode(r, out));
  // White space after the value is allowed. Any other byte, such as the start of a second object,
  // leaves the position short of the size and is refused.
  r.SkipSpace();
  if (r.pos() != bytes.size()) return Error("trailing native metadata");
  return Status();
}

}  // namespace pexo::native
