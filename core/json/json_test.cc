/*
 * Pins down the JSON layer from both ends: which texts strictJSON accepts, the exact error for
 * those it refuses, and the exact bytes the encoders write. Small records declared at the top
 * drive the templates in json.h, with Doc covering many member kinds in one go. Refusal tests go
 * through ExpectError, which compares message text, while sentinel tests use Is. Some tests use
 * Value, ParseFirst and the Append functions directly, below the record layer, and others send
 * encoded text back through the decoder.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pexo::json {
namespace {

// Embedded in Doc, so its two names stand at Doc's top level and errors in them carry no prefix: a
// bad projectId is reported at projectId.
struct Identity {
  std::string projectId;
  std::string profileId;
  static constexpr auto kJsonFields =
      Fields(Field("projectId", &Identity::projectId), Field("profileId", &Identity::profileId));
};

struct Item {
  std::string name;
  int32_t count = 0;
  static constexpr auto kJsonFields = Fields(Field("name", &Item::name), Field("count", &Item::count, kOmitEmpty));
};

// The defaults 7 and "default" are neither zero nor empty, so a test can tell a member left alone
// from one that was cleared. id has no kOmitEmpty and is written even when 0.
struct Doc {
  Identity identity;
  int64_t id = 7;
  uint64_t size = 0;
  bool flag = false;
  double ratio = 0;
  std::string text = "default";
  std::optional<std::string> note;
  std::vector<Item> items;
  std::map<std::string, int64_t> table;
  RawJson raw;
  static constexpr auto kJsonFields =
      Fields(Embed(&Doc::identity), Field("id", &Doc::id), Field("size", &Doc::size, kOmitEmpty),
             Field("flag", &Doc::flag, kOmitEmpty), Field("ratio", &Doc::ratio, kOmitEmpty),
             Field("text", &Doc::text, kOmitEmpty), Field("note", &Doc::note, kOmitEmpty),
             Field("items", &Doc::items, kOmitEmpty), Field("table", &Doc::table, kOmitEmpty),
             Field("raw", &Doc::raw, kOmitEmpty));
};

// Ignores members it does not declare.
struct Lenient {
  std::string state;
  static constexpr auto kJsonFields = Fields(Field("state", &Lenient::state)).IgnoreUnknown();
};

// A strict record around a lenient one, to show that IgnoreUnknown does not spread outwards.
struct HasLenient {
  Lenient status;
  static constexpr auto kJsonFields = Fields(Field("status", &HasLenient::status));
};

// Codes itself as a "major.minor" string.
struct Version {
  int major = 0, minor = 0;
  // Splits at the first dot, so "3.4" gives 3 and 4. The errors carry no path here; the codec puts
  // it in front through DecodeState::Wrap.
  Status FromJson(const Value& v) {
    if (!v.is_string()) return Error("version must be a string");
    auto dot = v.text().find('.');
    if (dot == std::string::npos) return Error("version needs a dot");
    major = std::stoi(v.text().substr(0, dot));
    minor = std::stoi(v.text().substr(dot + 1));
    return Status();
  }
  Value ToJson() const { return Value::String(std::to_string(major) + "." + std::to_string(minor)); }
};

struct HasVersion {
  std::vector<Version> versions;
  static constexpr auto kJsonFields = Fields(Field("versions", &HasVersion::versions));
};

// a and b differ in the flag alone: an unset a is written as null and an unset b is left out.
struct Opt {
  std::optional<int64_t> a;
  std::optional<int64_t> b;
  std::vector<int64_t> list;
  std::map<std::string, bool> map;
  static constexpr auto kJsonFields = Fields(Field("a", &Opt::a), Field("b", &Opt::b, kOmitEmpty),
                                             Field("list", &Opt::list), Field("map", &Opt::map));
};

struct Refusal {
  const char* input;
  const char* error;  // exact text, or a prefix when it ends in '*'
};

// With a trailing star the first want.size() - 1 characters are compared, which suits messages
// that end in an offset or a value. A failed ASSERT leaves this helper, not the test that called
// it.
void ExpectError(const Status& st, const std::string& want, const std::string& input) {
  ASSERT_FALSE(st.ok()) << input;
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(st.text().substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << input;
  } else {
    EXPECT_EQ(st.text(), want) << input;
  }
}

TEST(StrictJson, RefusesWithTheRightError) {
  // Parsing finishes before any member is decoded, and text after the value is looked at last;
  // that order settles which error wins when an input has several faults. Integer members go
  // through std::from_chars, which stops 1e3 at the e and takes no minus sign for an unsigned
  // type. The range cases sit one past the limit: 9223372036854775808 for int64 and 2147483648 for
  // int32.
  const Refusal cases[] = {
      // Repeated names, found before any unknown-member or type check.
      {R"({"id":1,"id":2})", "duplicate JSON property"},
      {R"({"items":[{"name":"a","name":"a"}]})", "duplicate JSON property"},
      {R"({"\u0069d":1,"id":2})", "duplicate JSON property"},
      {R"({"bogus":1,"bogus":2})", "duplicate JSON property"},
      {R"({"id":"text","id":"again"})", "duplicate JSON property"},
      {R"({"table":{"k":1,"k":1}})", "duplicate JSON property"},
      // A closing bracket where a value starts.
      {"]", "unexpected JSON delimiter"},
      {"[1,]", "unexpected JSON delimiter"},
      {R"({"id":})", "unexpected JSON delimiter"},
      // Trailing content after the first value.
      {"{} {}", "trailing JSON content"},
      {"{}x", "trailing JSON content"},
      {"{}\n]", "trailing JSON content"},
      {"null null", "trailing JSON content"},
      // End of input.
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"id":1)", "unexpected end of JSON input"},
      {R"({"text":"abc)", "unexpected end of JSON input"},
      // Unknown members, at any depth; names match exactly.
      {R"({"bogus":1})", "json: unknown member \"bogus\""},
      {R"({"ID":1})", "json: unknown member \"ID\""},
      {R"({"Id":1,"id":2})", "json: unknown member \"Id\""},
      {R"({"items":[{"name":"a"},{"name":"b","extra":true}]})", "json: unknown member \"extra\" in items[1]"},
      // Wrong types and numbers that do not fit.
      {R"({"id":1.5})", "json: cannot decode number 1.5 into int64 at id"},
      {R"({"id":1e3})", "json: cannot decode number 1e3 into int64 at id"},
      {R"({"id":"1"})", "json: cannot decode string into int64 at id"},
      {R"({"id":9223372036854775808})", "json: cannot decode number 9223372036854775808 into int64 at id"},
      {R"({"size":-1})", "json: cannot decode number -1 into uint64 at size"},
      {R"({"items":[{"count":2147483648}]})", "json: cannot decode number 2147483648 into int32 at items[0].count"},
      {R"({"ratio":1e400})", "json: cannot decode number 1e400 into float64 at ratio"},
      {R"({"flag":0})", "json: cannot decode number 0 into bool at flag"},
      {R"({"text":1})", "json: cannot decode number 1 into string at text"},
      {R"({"items":{}})", "json: cannot decode object into array at items"},
      {R"({"table":[]})", "json: cannot decode array into object at table"},
      {R"([])", "json: cannot decode array into object"},
      {R"({"projectId":5})", "json: cannot decode number 5 into string at projectId"},
      // Syntax.
      {R"({"id" 1})", "invalid character '1' after object key*"},
      {R"({'id':1})", "invalid character '\\'' looking for beginning of object key string*"},
      {"{\"text\":\"a\x01\"}", "invalid character '\\x01' in string literal*"},
      {R"({"text":"\q"})", "invalid character 'q' in string escape code*"},
      {R"({"text":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape*"},
      {R"({"id":-})", "invalid character '}' in numeric literal*"},
      {R"({"id":1.})", "invalid character '}' in numeric literal*"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')*"},
      {R"({"ratio":NaN})", "invalid character 'N' looking for beginning of value*"},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string*"},
      {R"([1 2])", "invalid character '2' after array element*"},
      {R"({"id":1 "size":2})", "invalid character '\"' after object key:value pair*"},
  };
  for (const Refusal& c : cases) {
    // A fresh Doc each time, because a refused text may already have filled the members before the
    // fault.
    Doc doc;
    ExpectError(strictJSON(c.input, doc), c.error, c.input);
  }
}

TEST(StrictJson, SentinelsAreReachable) {
  Doc doc;
  EXPECT_TRUE(Is(strictJSON(R"({"id":1,"id":1})", doc), DuplicateProperty()));
  EXPECT_TRUE(Is(strictJSON("{}{}", doc), TrailingContent()));
  EXPECT_TRUE(Is(strictJSON("}", doc), UnexpectedDelimiter()));
  EXPECT_TRUE(Is(strictJSON("", doc), UnexpectedEnd()));
}

TEST(StrictJson, DecodesEveryMemberKind) {
  const std::string input = R"( {
    "projectId": "p1", "profileId": "pr",
    "id": -9223372036854775808, "size": 18446744073709551615, "flag": true, "ratio": 2.5e-3,
    "text": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00<", "note": "n",
    "items": [{"name": "a", "count": 3}, {"name": "b"}],
    "table": {"z": 1, "": 2, "Z": 3},
    "raw": { "keep" :  [1, 2.50, "\u0041"] }
  } )" "\n\n";
  Doc doc;
  ASSERT_TRUE(strictJSON(input, doc).ok());
  EXPECT_EQ(doc.identity.projectId, "p1");
  EXPECT_EQ(doc.identity.profileId, "pr");
  EXPECT_EQ(doc.id, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(doc.size, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(doc.flag);
  EXPECT_DOUBLE_EQ(doc.ratio, 0.0025);
  EXPECT_EQ(doc.text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80<");
  EXPECT_EQ(doc.note, "n");
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[0].count, 3);
  EXPECT_EQ(doc.items[1].name, "b");
  EXPECT_EQ(doc.table, (std::map<std::string, int64_t>{{"z", 1}, {"", 2}, {"Z", 3}}));
  EXPECT_EQ(doc.raw.bytes, R"({ "keep" :  [1, 2.50, "\u0041"] })");
}

TEST(StrictJson, AbsentAndNullFollowGoRules) {
  Doc doc;
  // Filled beforehand, so that the emptying done by null can be seen.
  doc.note = std::make_optional<std::string>("old");
  doc.items = {Item{"x", 1}};
  doc.table = {{"k", 1}};
  ASSERT_TRUE(strictJSON(R"({"id":null,"text":null,"flag":null,"note":null,"items":null,"table":null,"raw":null,
                             "projectId":null})",
                         doc)
                  .ok());
  EXPECT_EQ(doc.id, 7);             // null leaves a scalar unchanged
  EXPECT_EQ(doc.text, "default");   // and a string
  EXPECT_FALSE(doc.note.has_value());  // empties an optional
  EXPECT_TRUE(doc.items.empty());   // and a list
  EXPECT_TRUE(doc.table.empty());   // and a map
  EXPECT_EQ(doc.raw.bytes, "null");  // a raw member keeps the literal

  Doc fresh;
  ASSERT_TRUE(strictJSON("{}", fresh).ok());
  EXPECT_EQ(fresh.id, 7);
  EXPECT_EQ(fresh.text, "default");
  // A null document returns from DecodeRecord at once and touches no member.
  ASSERT_TRUE(strictJSON("null", fresh).ok());
}

TEST(StrictJson, AcceptsWhatTheStrictRulesAllow) {
  const char* inputs[] = {
      R"({"items":[{"name":"a"},{"name":"a"}]})",  // two objects may share names
      R"({"table":{"any key at all":1,"ünï":2}})",  // maps take any key
      "{}  \n\r\t ",                                 // trailing white space only
      R"({"text":"\ud800"})",                         // lone surrogate decodes as U+FFFD
      "{\"text\":\"\xff\"}",                          // so does invalid UTF-8
  };
  for (const char* in : inputs) {
    Doc doc;
    EXPECT_TRUE(strictJSON(in, doc).ok()) << in;
  }
  Doc doc;
  ASSERT_TRUE(strictJSON(R"({"text":"\ud800x\udc00"})", doc).ok());
  // The x keeps the two surrogate halves apart, so each becomes its own U+FFFD, bytes EF BF BD.
  EXPECT_EQ(doc.text, "\xEF\xBF\xBDx\xEF\xBF\xBD");
  ASSERT_TRUE(strictJSON("{\"text\":\"a\xff\xc3\"}", doc).ok());
  // C3 starts a two-byte sequence that the closing quote cuts short, so it is replaced separately
  // from the FF before it.
  EXPECT_EQ(doc.text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_TRUE(strictJSON(R"({"ratio":1e-400})", doc).ok());  // underflow reads as zero
  EXPECT_EQ(doc.ratio, 0);
}

TEST(StrictJson, DepthIsBounded) {
  // The brackets balance and a Value takes any shape, so depth is the one thing wrong. kMaxDepth
  // itself is still accepted below.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Value v;
  ExpectError(strictJSON(deep, v), "json: exceeded max depth*", "deep");
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(strictJSON(ok, v).ok());
}

TEST(Value, ParseFirstCanBoundTheDepthOfEveryValue) {
  size_t end = 0;
  // Values inside two containers pass; a scalar or an empty container one
  // level deeper is refused before it is read, even where the input ends.
  EXPECT_TRUE(ParseFirst(R"({"a":[1,[]]})", &end, 2).ok());
  // In the first text the 1 stands inside three containers, one more than the limit of 2. The last
  // text also ends too early, yet depth is what gets reported.
  for (std::string_view deep : {R"({"a":[[1]]})", R"({"a":[[[]]]})", R"({"a":[[)"}) {
    EXPECT_TRUE(Is(ParseFirst(deep, &end, 2).status(), NestingTooDeep())) << deep;
  }
  EXPECT_TRUE(ParseFirst(R"({"a":[[1]]})", &end).ok());
}

TEST(Value, RefusalsTellWhereTheParserStopped) {
  size_t end = 0;
  Result<Value> delimiter = ParseFirst(R"({"a": ]})", &end);
  EXPECT_TRUE(Is(delimiter.status(), UnexpectedDelimiter()));
  // Counting from 0, the ] is character 6. In the next text the x after "1." is at 3, and end and
  // the SyntaxError agree on it.
  EXPECT_EQ(end, 6u);
  Result<Value> number = ParseFirst(R"([1.x])", &end);
  const SyntaxError* e = FindIn<SyntaxError>(number.status());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), 3u);
  EXPECT_EQ(end, 3u);
  EXPECT_EQ(e->character(), "'x'");
  EXPECT_EQ(e->context(), "in numeric literal");
  EXPECT_EQ(number.status().text(), "invalid character 'x' in numeric literal (offset 3)");
}

TEST(StrictJson, IgnoreUnknownAppliesInsideThatRecordOnly) {
  HasLenient h;
  // The unknown member is skipped whole, so the x inside it is not checked against any record.
  ASSERT_TRUE(strictJSON(R"({"status":{"state":"ready","later":{"x":1}}})", h).ok());
  EXPECT_EQ(h.status.state, "ready");
  ExpectError(strictJSON(R"({"status":{},"other":1})", h), "json: unknown member \"other\"", "outer");
  // Duplicates are refused even where unknown members are not.
  ExpectError(strictJSON(R"({"status":{"later":1,"later":2}})", h), "duplicate JSON property", "dup");
}

TEST(StrictJson, SelfCodingTypes) {
  HasVersion h;
  ASSERT_TRUE(strictJSON(R"({"versions":["1.2","3.4"]})", h).ok());
  ASSERT_EQ(h.versions.size(), 2u);
  EXPECT_EQ(h.versions[1].major, 3);
  ExpectError(strictJSON(R"({"versions":["1.2","x"]})", h), "json: at versions[1]: version needs a dot", "hook");
  // The failed decode left h as it was: the list codec builds a separate vector and assigns it
  // after the last item succeeds.
  EXPECT_EQ(*EncodeCompact(h), R"({"versions":["1.2","3.4"]})");
}

TEST(Encode, IndentedLayoutIsByteExact) {
  Doc doc;
  doc.identity = {"p", "q"};
  // Zero and empty values set up the omission rules: id is still written as 0, while text and the
  // first item's count disappear.
  doc.id = 0;
  doc.text = "";
  doc.items = {Item{"a", 0}, Item{"b", 2}};
  // Keys come out in byte order, so B (0x42) goes before a (0x61).
  doc.table = {{"b", 2}, {"a", 1}, {"B", 0}};
  doc.raw.bytes = R"({ "x" : [ 1 , {} , [] , "<\u0041>" ] , "y":{"z":null}})";
  EXPECT_EQ(*EncodeIndented(doc), R"({
  "projectId": "p",
  "profileId": "q",
  "id": 0,
  "items": [
    {
      "name": "a"
    },
    {
      "name": "b",
      "count": 2
    }
  ],
  "table": {
    "B": 0,
    "a": 1,
    "b": 2
  },
  "raw": {
    "x": [
      1,
      {},
      [],
      "\u003c\u0041\u003e"
    ],
    "y": {
      "z": null
    }
  }
})");
  EXPECT_EQ(*EncodeCompact(doc),
            R"({"projectId":"p","profileId":"q","id":0,"items":[{"name":"a"},{"name":"b","count":2}],)"
            R"("table":{"B":0,"a":1,"b":2},"raw":{"x":[1,{},[],"\u003c\u0041\u003e"],"y":{"z":null}}})");
  EXPECT_EQ(*EncodeFile(Item{"n", 1}), "{\n  \"name\": \"n\",\n  \"count\": 1\n}\n");
}

TEST(Encode, OmitEmptyAndNull) {
  Opt o;
  EXPECT_EQ(*EncodeIndented(o), "{\n  \"a\": null,\n  \"list\": [],\n  \"map\": {}\n}");
  o.b = 0;  // a present optional is never empty
  EXPECT_EQ(*EncodeCompact(o), R"({"a":null,"b":0,"list":[],"map":{}})");
  Doc empty;
  // Doc starts with "default" here, which would otherwise be written.
  empty.text.clear();
  EXPECT_EQ(*EncodeCompact(empty), R"({"projectId":"","profileId":"","id":7})");
}

TEST(Encode, StringEscapesMatchGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xffz\xc3", R"("a\ufffdz\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate: three bad bytes
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Member names and map keys are escaped the same way.
  EXPECT_EQ(*EncodeCompact(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(Encode, DoublesMatchGo) {
  struct Case {
    double in;
    const char* out;
  };
  // The pairs 1e20 with 1e21 and 0.000001 with 1e-7 stand on either side of the switch to exponent
  // form. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive doubles, and
  // 0.30000000000000004 needs 17 digits to read back exactly.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
    double back = 0;
    ASSERT_TRUE(strictJSON(out, back).ok());
    // -0.0 == 0.0 holds, so the sign needs its own check.
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
    EXPECT_EQ(back, c.in);
  }
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    ExpectError(EncodeCompact(bad).status(), "json: unsupported value: *", "nan");
  }
}

TEST(Encode, InvalidRawOrNumberFails) {
  Doc doc;
  // Nothing checks the bytes when they are assigned; the fault shows when the writer takes them.
  doc.raw.bytes = "{\"a\":";
  EXPECT_FALSE(EncodeIndented(doc).ok());
  doc.raw.bytes = "1 2";
  EXPECT_TRUE(Is(EncodeIndented(doc).status(), TrailingContent()));
  // JSON forbids a leading zero. Building the Value succeeds and encoding it fails.
  EXPECT_FALSE(EncodeCompact(Value::NumberText("01")).ok());
  EXPECT_FALSE(EncodeCompact(Value::Double(std::nan(""))).ok());
}

TEST(Encode, RoundTripsThroughDecode) {
  Doc doc;
  doc.identity = {"proj", "prof"};
  doc.id = -42;
  // One above the int64 maximum, so this passes only if unsigned values are written as unsigned.
  doc.size = 1ull << 63;
  doc.flag = true;
  doc.ratio = 1e-9;
  doc.text = "tab\tnl\n<&>\xE2\x80\xA8";
  // Present but empty: Empty for an optional asks whether it holds a value, so the member is
  // written as "".
  doc.note = "";
  doc.items = {Item{"i", 1}};
  doc.table = {{"k", -1}};
  doc.raw.bytes = R"([true,false,null,"s"])";
  const std::string text = *EncodeIndented(doc);
  Doc back;
  ASSERT_TRUE(strictJSON(text, back).ok());
  // Texts are compared instead of records, since back.raw holds the indented bytes from text and
  // not the compact ones doc started with.
  EXPECT_EQ(*EncodeIndented(back), text);
  EXPECT_EQ(back.text, doc.text);
  EXPECT_EQ(back.note, std::optional<std::string>(""));
}

TEST(Value, ParsesBuildsAndWrites) {
  Result<Value> v = Parse(R"({"b":[1,"x",null,true],"a":{"n":-0.5e+2}})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_EQ(v->Find("a")->Find("n")->text(), "-0.5e+2");
  EXPECT_EQ(v->Find("A"), nullptr);
  // Member order is kept; numbers keep their text.
  EXPECT_EQ(*EncodeCompact(*v), R"({"b":[1,"x",null,true],"a":{"n":-0.5e+2}})");

  Value built = Value::Object();
  built.Set("z", Value::Int(-1));
  built.Set("y", Value::Array({Value::Uint(2), Value::Double(0.5), Value::String("<")}));
  // Setting z again replaces its value in place, so z stays ahead of y.
  built.Set("z", Value::Bool(false));
  EXPECT_EQ(*EncodeCompact(built), R"({"z":false,"y":[2,0.5,"\u003c"]})");

  Value decoded;
  ASSERT_TRUE(strictJSON(R"({"a":[1]})", decoded).ok());
  EXPECT_TRUE(decoded.raw().empty());  // no view into the caller's bytes survives
  EXPECT_EQ(decoded, *Parse(R"({"a":[1]})"));
}

TEST(Value, ManyMembersStillFindDuplicates) {
  std::string in = "{";
  // A hundred names, k0 to k99, with a trailing comma so that each variant can add one last
  // member.
  for (int i = 0; i < 100; ++i) in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = in + "\"last\":0}";
  EXPECT_TRUE(Parse(ok).ok());
  std::string dup = in + "\"k\\u00357\":0}";  // "k57", escaped
  EXPECT_TRUE(Is(Parse(dup).status(), DuplicateProperty()));
}

}  // namespace
}  // namespace pexo::json
