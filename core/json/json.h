// Strict JSON records: declare a record's members once; the same list drives
// strict decoding and byte-exact, ordered encoding.
//
//   struct Identity {
//     std::string projectId, profileId;
//     static constexpr auto kJsonFields = json::Fields(
//         json::Field("projectId", &Identity::projectId),
//         json::Field("profileId", &Identity::profileId));
//   };
//   struct LaunchPointer {
//     Identity identity;                       // members count as our own
//     int64_t formatVersion = 0;
//     std::string releaseName;
//     std::optional<std::string> note;         // absent/null -> nullopt
//     std::map<std::string, int64_t> sizes;    // written with sorted keys
//     json::RawJson payload;                   // exact bytes of any value
//     static constexpr auto kJsonFields = json::Fields(
//         json::Embed(&LaunchPointer::identity),
//         json::Field("formatVersion", &LaunchPointer::formatVersion),
//         json::Field("releaseName", &LaunchPointer::releaseName),
//         json::Field("note", &LaunchPointer::note, json::kOmitEmpty),
//         json::Field("sizes", &LaunchPointer::sizes, json::kOmitEmpty),
//         json::Field("payload", &LaunchPointer::payload, json::kOmitEmpty));
//   };
//
//   LaunchPointer p;
//   PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, p));   // then p.Validate()
//   PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeIndented(p));
//
// Decoding follows Go's encoding/json with unknown fields refused: absent
// members keep their value; null leaves a scalar, string or record unchanged
// and empties an optional, list or map; an integer member takes only an
// integer literal in range; member names match exactly (letter case counts);
// a member no record declares is refused at any depth (maps take any key).
// `Fields(...).IgnoreUnknown()` makes one record skip undeclared members.
//
// Member types: bool, every integer type, double, std::string, RawJson,
// Value, std::optional<T>, std::vector<T>, std::map<std::string, T> and other
// records. A type may code itself instead: `Status FromJson(const json::Value&)`
// and/or `json::Value ToJson() const` (json::DecodeValue helps inside), or a
// specialisation of json::Codec<T> (see the built-in ones below).
//
// kOmitEmpty leaves a member out when it is false, 0, "", an empty list or
// map, an empty RawJson or a null optional (records are never empty). Without
// it an empty list or map is written [] or {}; a member that must be able to
// say null is a std::optional. Declaring one name twice does not compile.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace pexo::json {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class E>
struct EmbedDesc {
  E C::*member;
};

// A member called `name` held in `member`.
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// A record member whose own members are written and read as the outer record's.
template <class C, class E>
constexpr EmbedDesc<C, E> Embed(E C::*member) {
  return {member};
}

template <class... Fs>
struct FieldList {
  std::tuple<Fs...> fields;
  bool ignore_unknown = false;
  // The same list for a record that skips members it does not declare.
  constexpr FieldList IgnoreUnknown() const {
    FieldList copy = *this;
    copy.ignore_unknown = true;
    return copy;
  }
};

template <class... Fs>
constexpr FieldList<Fs...> Fields(Fs... fields) {
  return FieldList<Fs...>{std::tuple<Fs...>(fields...)};
}

// The exact bytes of one JSON value (Go's json.RawMessage). Decoding keeps the
// bytes as they stood in the input, "null" included; an empty RawJson is
// written as null. Writing lays the value out in the document's style.
struct RawJson {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawJson&) const = default;
};

// Where a decoder is in the document, for messages.
class DecodeState {
 public:
  void PushName(std::string_view name) { path_.push_back(Elem{name, 0, false}); }
  void PushIndex(size_t index) { path_.push_back(Elem{{}, index, true}); }
  void Pop() { path_.pop_back(); }
  // "a.b[2].c"; empty at the top.
  std::string Path() const;

  // "json: cannot decode string into int64 at a.b"
  Status TypeError(const Value& v, std::string_view type) const;
  // "json: unknown member "x" in a.b"
  Status UnknownMember(std::string_view name) const;
  // A self-decoding member's error, with the path in front.
  Status Wrap(Status cause) const;

 private:
  struct Elem {
    std::string_view name;
    size_t index;
    bool is_index;
  };
  std::vector<Elem> path_;
};

// Codec<T>: Decode(value, out, state) -> Status, Encode(writer, in), Empty(in).
template <class T>
struct Codec;

template <class T>
concept Record = requires { T::kJsonFields.fields; };

template <class T>
concept DecodesItself = requires(T& t, const Value& v) {
  { t.FromJson(v) } -> std::same_as<Status>;
};

template <class T>
concept EncodesItself = requires(const T& t) {
  { t.ToJson() } -> std::same_as<Value>;
};

namespace detail {

bool ParseDouble(std::string_view text, double& out);
bool OnlySpace(std::string_view s);

template <class T>
constexpr const char* IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

template <class R>
bool DecodeMember(R& out, std::string_view name, const Value& v, DecodeState& st, Status& err);

// Compile-time check that a record (with its embedded records) declares each
// member name once.
template <class F>
struct NameCount;
template <class R>
constexpr size_t RecordNameCount();
template <class C, class M>
struct NameCount<FieldDesc<C, M>> {
  static constexpr size_t value = 1;
};
template <class C, class E>
struct NameCount<EmbedDesc<C, E>> {
  static constexpr size_t value = RecordNameCount<E>();
};
template <class R, size_t... I>
constexpr size_t SumNameCounts(std::index_sequence<I...>) {
  using Tuple = std::remove_cvref_t<decltype(R::kJsonFields.fields)>;
  return (size_t{0} + ... + NameCount<std::tuple_element_t<I, Tuple>>::value);
}
template <class R>
constexpr size_t RecordNameCount() {
  using Tuple = std::remove_cvref_t<decltype(R::kJsonFields.fields)>;
  return SumNameCounts<R>(std::make_index_sequence<std::tuple_size_v<Tuple>>());
}
template <class R>
constexpr void CollectNames(std::string_view* out, size_t& n);
template <class C, class M>
constexpr void CollectName(const FieldDesc<C, M>& f, std::string_view* out, size_t& n) {
  out[n++] = f.name;
}
template <class C, class E>
constexpr void CollectName(const EmbedDesc<C, E>&, std::string_view* out, size_t& n) {
  CollectNames<E>(out, n);
}
template <class R>
constexpr void CollectNames(std::string_view* out, size_t& n) {
  std::apply([&](const auto&... f) { (detail::CollectName(f, out, n), ...); }, R::kJsonFields.fields);
}
template <class R>
constexpr bool NamesUnique() {
  std::array<std::string_view, RecordNameCount<R>() + 1> names{};
  size_t n = 0;
  CollectNames<R>(names.data(), n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class R, class C, class M>
bool TryMember(const FieldDesc<C, M>& f, R& out, std::string_view name, const Value& v, DecodeState& st,
               Status& err) {
  if (f.name != name) return false;
  st.PushName(f.name);
  err = Codec<M>::Decode(v, out.*f.member, st);
  st.Pop();
  return true;
}

template <class R, class C, class E>
bool TryMember(const EmbedDesc<C, E>& e, R& out, std::string_view name, const Value& v, DecodeState& st,
               Status& err) {
  static_assert(Record<E>, "json::Embed needs a record with kJsonFields");
  return detail::DecodeMember(out.*e.member, name, v, st, err);
}

template <class R>
bool DecodeMember(R& out, std::string_view name, const Value& v, DecodeState& st, Status& err) {
  return std::apply([&](const auto&... f) { return (detail::TryMember(f, out, name, v, st, err) || ...); },
                    R::kJsonFields.fields);
}

template <class R>
Status DecodeRecord(const Value& v, R& out, DecodeState& st) {
  if (v.is_null()) return Status();
  if (!v.is_object()) return st.TypeError(v, "object");
  for (const Value::Member& m : v.members()) {
    Status err;
    if (!detail::DecodeMember(out, m.name, m.value, st, err)) {
      if (R::kJsonFields.ignore_unknown) continue;
      return st.UnknownMember(m.name);
    }
    if (!err.ok()) return err;
  }
  return Status();
}

template <class R>
void EncodeMembers(Writer& w, const R& in);

template <class R, class C, class M>
void EncodeMember(Writer& w, const FieldDesc<C, M>& f, const R& in) {
  const M& m = in.*f.member;
  if ((f.flags & kOmitEmpty) != 0 && Codec<M>::Empty(m)) return;
  w.Key(f.name);
  Codec<M>::Encode(w, m);
}

template <class R, class C, class E>
void EncodeMember(Writer& w, const EmbedDesc<C, E>& e, const R& in) {
  detail::EncodeMembers(w, in.*e.member);
}

template <class R>
void EncodeMembers(Writer& w, const R& in) {
  std::apply([&](const auto&... f) { (detail::EncodeMember(w, f, in), ...); }, R::kJsonFields.fields);
}

}  // namespace detail

// ---- Built-in codecs ------------------------------------------------------

template <>
struct Codec<bool> {
  static Status Decode(const Value& v, bool& out, DecodeState& st) {
    if (v.is_null()) return Status();
    if (!v.is_bool()) return st.TypeError(v, "bool");
    out = v.bool_value();
    return Status();
  }
  static void Encode(Writer& w, bool in) { w.Bool(in); }
  static bool Empty(bool in) { return !in; }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
struct Codec<T> {
  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.is_null()) return Status();
    if (!v.is_number()) return st.TypeError(v, detail::IntName<T>());
    const std::string& t = v.text();
    T n{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return st.TypeError(v, detail::IntName<T>());
    out = n;
    return Status();
  }
  static void Encode(Writer& w, T in) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(in));
    } else {
      w.Uint(static_cast<uint64_t>(in));
    }
  }
  static bool Empty(T in) { return in == 0; }
};

template <>
struct Codec<double> {
  static Status Decode(const Value& v, double& out, DecodeState& st) {
    if (v.is_null()) return Status();
    if (!v.is_number()) return st.TypeError(v, "float64");
    double d = 0;
    if (!detail::ParseDouble(v.text(), d)) return st.TypeError(v, "float64");
    out = d;
    return Status();
  }
  static void Encode(Writer& w, double in) { w.Double(in); }
  static bool Empty(double in) { return in == 0; }
};

template <>
struct Codec<std::string> {
  static Status Decode(const Value& v, std::string& out, DecodeState& st) {
    if (v.is_null()) return Status();
    if (!v.is_string()) return st.TypeError(v, "string");
    out = v.text();
    return Status();
  }
  static void Encode(Writer& w, const std::string& in) { w.String(in); }
  static bool Empty(const std::string& in) { return in.empty(); }
};

template <>
struct Codec<RawJson> {
  static Status Decode(const Value& v, RawJson& out, DecodeState&) {
    out.bytes.assign(v.raw());
    return Status();
  }
  static void Encode(Writer& w, const RawJson& in) {
    if (in.bytes.empty()) {
      w.Null();
    } else {
      w.Raw(in.bytes);
    }
  }
  static bool Empty(const RawJson& in) { return in.bytes.empty(); }
};

template <>
struct Codec<Value> {
  static Status Decode(const Value& v, Value& out, DecodeState&) {
    out = v;
    out.DropRaw();
    return Status();
  }
  static void Encode(Writer& w, const Value& in) { w.Write(in); }
  static bool Empty(const Value& in) { return in.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Decode(const Value& v, std::optional<T>& out, DecodeState& st) {
    if (v.is_null()) {
      out.reset();
      return Status();
    }
    if (!out.has_value()) out.emplace();
    return Codec<T>::Decode(v, *out, st);
  }
  static void Encode(Writer& w, const std::optional<T>& in) {
    if (!in.has_value()) {
      w.Null();
    } else {
      Codec<T>::Encode(w, *in);
    }
  }
  static bool Empty(const std::optional<T>& in) { return !in.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Decode(const Value& v, std::vector<T>& out, DecodeState& st) {
    if (v.is_null()) {
      out.clear();
      return Status();
    }
    if (!v.is_array()) return st.TypeError(v, "array");
    std::vector<T> items;
    items.reserve(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      T item{};
      st.PushIndex(i);
      Status err = Codec<T>::Decode(v.items()[i], item, st);
      st.Pop();
      if (!err.ok()) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Status();
  }
  static void Encode(Writer& w, const std::vector<T>& in) {
    w.BeginArray();
    for (const auto& item : in) Codec<T>::Encode(w, item);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& in) { return in.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Decode(const Value& v, std::map<std::string, T>& out, DecodeState& st) {
    if (v.is_null()) {
      out.clear();
      return Status();
    }
    if (!v.is_object()) return st.TypeError(v, "object");
    for (const Value::Member& m : v.members()) {
      T item{};
      st.PushName(m.name);
      Status err = Codec<T>::Decode(m.value, item, st);
      st.Pop();
      if (!err.ok()) return err;
      out.insert_or_assign(m.name, std::move(item));
    }
    return Status();
  }
  static void Encode(Writer& w, const std::map<std::string, T>& in) {
    w.BeginObject();
    for (const auto& [key, item] : in) {  // std::map keeps byte order
      w.Key(key);
      Codec<T>::Encode(w, item);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& in) { return in.empty(); }
};

template <class T>
  requires(Record<T> || DecodesItself<T> || EncodesItself<T>)
struct Codec<T> {
  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if constexpr (Record<T>) static_assert(detail::NamesUnique<T>(), "a record declares a JSON member name twice");
    if constexpr (DecodesItself<T>) {
      Status err = out.FromJson(v);
      return err.ok() ? err : st.Wrap(std::move(err));
    } else {
      return detail::DecodeRecord(v, out, st);
    }
  }
  static void Encode(Writer& w, const T& in) {
    if constexpr (Record<T>) static_assert(detail::NamesUnique<T>(), "a record declares a JSON member name twice");
    if constexpr (EncodesItself<T>) {
      w.Write(in.ToJson());
    } else {
      static_assert(Record<T>, "a self-decoding type needs ToJson() or kJsonFields to be written");
      w.BeginObject();
      detail::EncodeMembers(w, in);
      w.EndObject();
    }
  }
  static bool Empty(const T&) { return false; }
};

// ---- Entry points ---------------------------------------------------------

// Decodes `v` into the member called `name` of `record` (members of embedded
// records included). False when the record declares no such member; a
// decoding error is stored in `err`. For records that decode themselves but
// want the declared rules for most members.
template <class R>
bool DecodeDeclaredMember(R& record, std::string_view name, const Value& v, DecodeState& st, Status& err) {
  return detail::DecodeMember(record, name, v, st, err);
}

// Decodes an already parsed value into `out` (for self-decoding types).
template <class T>
Status DecodeValue(const Value& v, T& out) {
  DecodeState st;
  return Codec<T>::Decode(v, out, st);
}

// Decodes one document strictly: syntax, repeated member names (after
// unescaping) and a value that starts with a closing bracket are refused
// first; then the value is decoded with unknown members refused; then only
// white space may follow ("trailing JSON content").
template <class T>
Status strictJSON(std::string_view bytes, T& out) {
  size_t end = 0;
  Result<Value> v = ParseFirst(bytes, &end);
  if (!v.ok()) return v.status();
  PEXO_RETURN_IF_ERROR(DecodeValue(*v, out));
  if (!detail::OnlySpace(bytes.substr(end))) return TrailingContent();
  return Status();
}

// strictJSON into a fresh T.
template <class T>
Result<T> strictJSON(std::string_view bytes) {
  T out{};
  PEXO_RETURN_IF_ERROR(strictJSON(bytes, out));
  return out;
}

template <class T>
Status StrictDecode(std::string_view bytes, T& out) {
  return strictJSON(bytes, out);
}

// Writes `in` into an open writer (for self-encoding types and composites).
template <class T>
void EncodeTo(Writer& w, const T& in) {
  Codec<T>::Encode(w, in);
}

// Two-space indented text, no final line feed. Fails only on NaN or infinite
// doubles and RawJson members that are not valid JSON.
template <class T>
Result<std::string> EncodeIndented(const T& in) {
  Writer w(Writer::Style::kIndented);
  Codec<T>::Encode(w, in);
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// One compact document, no final line feed.
template <class T>
Result<std::string> EncodeCompact(const T& in) {
  Writer w(Writer::Style::kCompact);
  Codec<T>::Encode(w, in);
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// The text the system's files hold: indented, with one final line feed.
template <class T>
Result<std::string> EncodeFile(const T& in) {
  Result<std::string> text = EncodeIndented(in);
  if (!text.ok()) return text;
  std::string out = std::move(text).value();
  out += '\n';
  return out;
}

}  // namespace pexo::json
