/*
 * Holds the archive's JSON code to exact bytes and exact error text, so a change of one escape,
 * one digit or one word fails a test. The first group covers the pieces a line is made of: string
 * escaping, number text and base64. The rest encodes records into lines and reads them back, or
 * feeds hand-written lines to strictArchiveRecord and compares the text of its Status. Most cases
 * sit in tables walked by one loop, with the input or the expected text added to the failure
 * message to tell which entry broke.
 */
#include "core/database/archive_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/database/archive_json.h"

namespace pexo::database {
namespace {

TEST(ArchiveJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caff\xc3\xa8 \xf0\x9f\x98\x80", "\"caff\xc3\xa8 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3(b", R"("a\ufffd(b")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // cut in the middle of a rune
  };
  for (const auto& c : cases) {
    // AppendJsonString adds to what the string already holds, so each case starts from an empty
    // one.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Each finite value gets just enough digits to read back as the same double: 0.1 needs one,
// 0.30000000000000004 needs seventeen. Plain notation holds for 123456 but gives way to an
// exponent at 1e6, and downwards it holds for 0.0001 but not for 0.00001234. The exponent has a
// sign and at least two digits, and negative zero keeps its minus.
TEST(ArchiveJson, ShortestFloatText) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing texts rather than numbers matters here: as doubles, NaN equals nothing and -0 equals
  // 0.
  for (const auto& c : cases) EXPECT_EQ(FormatFloatShortest(c.in), c.want) << c.want;
}

TEST(ArchiveJson, Base64) {
  // Lengths 0 to 4 go through every padding case, and the last input holds bytes that are not
  // text, a NUL among them.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\xfe\x10", 4)}) {
    auto back = Base64Decode(Base64Encode(s));
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.status().text();
    EXPECT_EQ(*back, s);
  }
  // The first three bytes, foo, become Zm9v; the lone b left over becomes Yg== with two padding
  // characters.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // The number in each message is the offset at which decoding gave up. In Zm9v!A== the ! stands
  // at 4. Zm9 and Zm9vYg= end too early, so their lengths 3 and 7 are reported. In Zg==Zg== offset
  // 4 is the first byte after the padding. A line feed and the - of the URL alphabet are refused
  // as well.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9vYg=", "illegal base64 data at input byte 7"},
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"=Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v\nYg==", "illegal base64 data at input byte 4"},
      {"Zm-_", "illegal base64 data at input byte 2"},
  };
  for (const auto& b : bad) EXPECT_EQ(Base64Decode(b.in).status().text(), b.want) << b.in;
}

TEST(ArchiveRecord, EncodesMembersInOrderAndOmitsZeroValues) {
  ArchiveRecord header;
  header.recipeCombinationsVersion = 1;
  header.internalVariablesVersion = 2;
  header.historyMappingsVersion = 1;
  header.format = 2;
  // Listed as b then a but expected as a then b, since SequenceInventory is a std::map and
  // iterates in key order.
  header.sequences = SequenceInventory{{"b", "7"}, {"a", "0"}};
  std::string out;
  AppendArchiveRecord(out, header);
  EXPECT_EQ(out,
            R"({"recipeCombinationsVersion":1,"internalVariablesVersion":2,"historyMappingsVersion":1,)"
            R"("format":2,"sequences":{"a":"0","b":"7"}})"
            "\n");

  ArchiveRecord row;
  // An empty value is left out of the cell, so null, empty text and empty bytes differ by kind
  // alone.
  row.row = std::vector<ArchiveCell>{{"null", ""}, {"text", ""}, {"bytes", ""}, {"text", "<x>"}};
  // The encoder appends, so the header line has to go before the next comparison.
  out.clear();
  AppendArchiveRecord(out, row);
  EXPECT_EQ(out, R"({"row":[{"kind":"null"},{"kind":"text"},{"kind":"bytes"},{"kind":"text","value":"\u003cx\u003e"}]})"
                 "\n");

  ArchiveRecord end;
  end.end = true;
  out.clear();
  AppendArchiveRecord(out, end);
  EXPECT_EQ(out, "{\"end\":true}\n");
}

TEST(ArchiveRecord, ParsesWhatItWrites) {
  ArchiveRecord r;
  r.table = "t\xe2\x80\xa8<";
  r.columns = std::vector<std::string>{"a", "b\"c"};
  std::string line;
  AppendArchiveRecord(line, r);
  // Drops the closing line feed, so the parser gets the bare line.
  line.pop_back();
  ArchiveRecord back;
  ASSERT_TRUE(strictArchiveRecord(line, &back).ok());
  EXPECT_EQ(back.table, r.table);
  EXPECT_EQ(back.columns, r.columns);
  EXPECT_FALSE(back.row.has_value());
  EXPECT_FALSE(back.sequences.has_value());
}

TEST(ArchiveRecord, PresenceOfEmptyAndNullMembers) {
  ArchiveRecord r;
  // An empty array or object counts as present and null as absent, so row is the one member here
  // left without a value.
  ASSERT_TRUE(strictArchiveRecord(R"({"columns":[],"row":null,"sequences":{}})", &r).ok());
  EXPECT_TRUE(r.columns.has_value());
  EXPECT_FALSE(r.row.has_value());
  EXPECT_TRUE(r.sequences.has_value());
  // A bare null is accepted as a record with nothing set, whereas a bare array or string is
  // refused in the malformed cases below.
  ASSERT_TRUE(strictArchiveRecord("null", &r).ok());
  EXPECT_FALSE(r.end);
  ASSERT_TRUE(strictArchiveRecord(R"( {"row":[null,{"kind":"text","value":"\u00e8\ud83d\ude00\ud800"}]} )", &r).ok());
  ASSERT_EQ(r.row->size(), 2u);
  EXPECT_EQ((*r.row)[0].kind, "");
  EXPECT_EQ((*r.row)[1].value, "\xc3\xa8\xf0\x9f\x98\x80\xef\xbf\xbd");
  // Raw invalid UTF-8 inside a string reads as U+FFFD.
  ASSERT_TRUE(strictArchiveRecord("{\"table\":\"a\xff\"}", &r).ok());
  EXPECT_EQ(r.table, "a\xef\xbf\xbd");
}

// Nest(2) gives [[]]. A value may have at most 8 containers around it, and in the cases below the
// outer object is the first. The innermost array of Nest(8) therefore has 8 around it and passes,
// while that of Nest(9) has 9 and is refused. For the same reason a number passes inside seven
// arrays and fails inside eight.
std::string Nest(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(ArchiveRecord, RefusesMalformedLines) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"", "unexpected EOF"},
      {"   \t", "unexpected EOF"},
      {R"({"end":)", "unexpected EOF"},
      {R"({"table":"abc)", "unexpected EOF"},
      {R"({"end":true}{"end":true})", "trailing database backup JSON"},
      {R"({"end":true} x)", "trailing database backup JSON"},
      {R"({"end":true,"end":true})", "duplicate database backup field"},
      {R"({"row":[{"kind":"text","kind":"null"}]})", "duplicate database backup field"},
      {R"({"sequences":{"a":"1","a":"2"}})", "duplicate database backup field"},
      {R"({"x":{"k":1,"\u006b":2}})", "duplicate database backup field"},
      // The duplicate is found before the unknown member is reported.
      {R"({"x":1,"format":2,"format":2})", "duplicate database backup field"},
      {R"({"x":)" + Nest(8) + "}", "json: unknown field \"x\""},
      {R"({"x":)" + Nest(9) + "}", "database backup JSON nesting limit exceeded"},
      {R"({"x":[[[[[[[1]]]]]]]})", "json: unknown field \"x\""},
      {R"({"x":[[[[[[[[1]]]]]]]]})", "database backup JSON nesting limit exceeded"},
      {std::string(100000, '['), "database backup JSON nesting limit exceeded"},
      {R"({"Format":2})", "json: unknown field \"Format\""},
      {R"({"row":[{"kind":"text","extra":""}]})", "json: unknown field \"extra\""},
      {R"([1])", "json: cannot unmarshal array into value of type archive record"},
      {R"("x")", "json: cannot unmarshal string into value of type archive record"},
      {R"({"format":"2"})", "json: cannot unmarshal string into archive record field format of type int64"},
      {R"({"format":2.0})", "json: cannot unmarshal number 2.0 into archive record field format of type int64"},
      {R"({"format":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into archive record field format of type int64"},
      {R"({"end":1})", "json: cannot unmarshal number into archive record field end of type bool"},
      {R"({"columns":"a"})", "json: cannot unmarshal string into archive record field columns of type []string"},
      {R"({"columns":[1]})", "json: cannot unmarshal number into archive record field columns of type string"},
      {R"({"row":[1]})", "json: cannot unmarshal number into archive record field row of type cell"},
      {R"({"sequences":{"a":1}})", "json: cannot unmarshal number into archive record field sequences of type string"},
      {R"({"end":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({end:true})", "invalid character 'e' looking for beginning of object key string"},
      {R"({"end" true})", "invalid character 't' after object key"},
      {R"({"end":true,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"columns":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"table":"a\qb"})", "invalid character 'q' in string escape code"},
      {"{\"table\":\"a\nb\"}", "invalid character '\\x0a' in string literal"},
      {R"({"table":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {R"({"format":-})", "invalid character '}' in numeric literal"},
      {R"({"format":01})", "invalid character '1' after object key:value pair"},
      {R"({"format":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"format":1e})", "invalid character '}' in exponent of numeric literal"},
      // Where the reader's grammar and this format's words meet.
      {R"({"format":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"format":-.5})", "invalid character '.' in numeric literal"},
      {R"({"format":1.e5})", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"format":})", "invalid character '}' looking for beginning of value"},
      {R"(})", "invalid character '}' looking for beginning of value"},
      {R"({"x":)" + std::string(8, '['), "database backup JSON nesting limit exceeded"},
      {R"({"x":[[[[[[[[1,]]]]]]]]})", "database backup JSON nesting limit exceeded"},
      {R"({"x":[[[[[[[[}]]]]]]]]})", "database backup JSON nesting limit exceeded"},
      {R"({"x":[[[[[[[[]]]]]]]],"x":1})", "duplicate database backup field"},
      {R"({"row":[{"kind":1}],"x":1})", "json: cannot unmarshal number into archive record field kind of type string"},
  };
  for (const auto& c : cases) {
    ArchiveRecord r;
    Status st = strictArchiveRecord(c.line, &r);
    // One case is 100000 brackets long, so the message shows the first 80 characters only.
    EXPECT_EQ(st.text(), c.want) << c.line.substr(0, 80);
  }
}

// Row lines are read on a path of their own; whatever they hold, the result
// is the general parser's, also for a record that held another line before.
TEST(ArchiveRecord, RowLinesReadLikeAnyOther) {
  struct Case {
    std::string line;
    std::string error;                      // empty: accepted
    std::vector<std::string> values = {};   // the cells' values when accepted
    bool end = false;
  } cases[] = {
      {R"({"row":[{"kind":"text","value":"a\"b\\\/\b\f\n\r\t\u00e8\u0000"}]})", "",
       {std::string("a\"b\\/\b\f\n\r\t\xc3\xa8\0", 13)}},
      {R"({"row":[{"kind":"text","value":"\ud83d\ude00\ud800x"},{"kind":"null"}]})", "",
       {"\xf0\x9f\x98\x80\xef\xbf\xbdx", ""}},
      {"{\"row\":[{\"kind\":\"text\",\"value\":\"caff\xc3\xa8 a\xff\"}]}", "", {"caff\xc3\xa8 a\xef\xbf\xbd"}},
      {R"({"row":[{"kind":"text","value":null}]})", "", {""}},
      {R"({"row":[{"kind":"text","value":"a"}]} )", "", {"a"}},
      {R"({"row":[{"kind":"text","value":"a"}],"end":true})", "", {"a"}, true},
      {R"({"row":[{"kind":"text","value":"a"}]}x)", "trailing database backup JSON"},
      {R"({"row":[{"kind":"text","value":"a"},]})", "invalid character ']' looking for beginning of value"},
      {"{\"row\":[{\"kind\":\"text\",\"value\":\"a\tb\"}]}", "invalid character '\\x09' in string literal"},
      {R"({"row":[{"kind":"text","value":"\u12x4"}]})", "invalid character 'x' in \\u hexadecimal character escape"},
      {R"({"row":[{"kind":"text","value":"\q"}]})", "invalid character 'q' in string escape code"},
      {R"({"row":[{"kind":"text","value":"x","value":"y"}]})", "duplicate database backup field"},
      {R"({"row":[{"kind":"text","value":"a"}],"row":[]})", "duplicate database backup field"},
      {R"({"row":[{"kind":"text","value":"a)", "unexpected EOF"},
      {R"({"row":[{"kind":"text","value":"a\)", "unexpected EOF"},
      {R"({"row":[{"kind":"text","value":"\u00)", "unexpected EOF"},
      {R"({"row":[{"kind":"text","value":1}]})",
       "json: cannot unmarshal number into archive record field value of type string"},
  };
  // One record serves all cases, so anything a line fails to reset shows up in the checks below.
  ArchiveRecord r;
  for (const auto& c : cases) {
    // A record left with other members and more cells than the line has.
    ASSERT_TRUE(strictArchiveRecord(R"({"table":"t","columns":["a"]})", &r).ok());
    // Leaves three cells, more than any case has. A one-cell line must shrink the row to 1, and a
    // null value must read as empty rather than as the AA== left in the first cell.
    ASSERT_TRUE(strictArchiveRecord(
                    R"({"row":[{"kind":"bytes","value":"AA=="},{"kind":"text","value":"x"},{"kind":"null"}]})", &r)
                    .ok());
    Status st = strictArchiveRecord(c.line, &r);
    // An accepted line has an empty status text, so one comparison serves both outcomes.
    EXPECT_EQ(st.text(), c.error) << c.line;
    // What the record holds after a refusal is not checked. Testing st as well skips the rest when
    // a line that should pass was refused.
    if (!c.error.empty() || !st.ok()) continue;
    EXPECT_TRUE(r.table.empty());
    EXPECT_FALSE(r.columns.has_value());
    EXPECT_EQ(r.end, c.end);
    ASSERT_TRUE(r.row.has_value());
    // Fatal, because the loop below indexes the row up to the expected count.
    ASSERT_EQ(r.row->size(), c.values.size()) << c.line;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ((*r.row)[i].value, c.values[i]) << c.line;
  }
}

}  // namespace
}  // namespace pexo::database
