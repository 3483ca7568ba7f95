/*
 * Pins down the limits and error messages of the catalog checks. The text tests run a table of
 * inputs straight through Text, while the refusal tests start from one valid catalog, break a
 * single thing in it and compare the exact message. The last test decodes catalogs from JSON,
 * covering an unknown field and the range of a 32-bit number.
 */
#include "core/runtimecatalog/catalog.h"

#include <gtest/gtest.h>

#include <functional>

namespace pexo::runtimecatalog {
namespace {

// Works with a unit of several bytes too: the two-byte "\xC3\xA8" repeated 120 times is 240 bytes
// but 120 code points.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TextTest, Table) {
  struct Case {
    std::string text;
    size_t max;
    bool required;
    bool want;
  } cases[] = {
      {"", 10, false, true},
      {"", 10, true, false},
      {"   ", 10, true, false},
      {"\xC2\xA0\xE3\x80\x80", 10, true, false},  // NBSP and ideographic space are blank
      {"   ", 10, false, true},
      {repeat("\xC3\xA8", 120), 120, true, true},  // counted in code points, not bytes
      {repeat("\xC3\xA8", 121), 120, true, false},
      {"a\nb", 10, false, false},
      {"a\rb", 10, false, false},
      {std::string("a\0b", 3), 10, false, false},
      {"\xFF", 10, false, false},
      {"\xED\xA0\x80", 10, false, false},  // surrogate
      {"tab\tok", 10, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.text, c.max, c.required), c.want) << c.text;
  }
}

// The baseline that the refusal cases edit. It also holds values that are unusual yet allowed: a
// line break in a description, an empty description, a machine whose id equals a line's id, and a
// blank module type. Keep it valid, or the refusal cases stop testing their own edit.
Catalog valid() {
  Catalog c;
  c.formatVersion = 1;
  c.lines = {{"L1", "Linea uno", "prima\nseconda riga"}, {"L2", "Linea due", ""}};
  c.machines = {{"L1", "L1", "Pressa", "", 1, 2, true}, {"M2", "L2", "Forno", "   ", 0, 0, false}};
  return c;
}

TEST(CatalogTest, ValidCatalogs) {
  EXPECT_TRUE(valid().Validate().ok()) << valid().Validate().text();
  Catalog empty;
  empty.formatVersion = 1;
  EXPECT_TRUE(empty.Validate().ok());
  Catalog full;
  full.formatVersion = 1;
  // Fills the catalog to exactly kMaxCatalogLines with distinct ids, l0 to l255, since a repeated
  // id would be refused.
  for (size_t i = 0; i < kMaxCatalogLines; ++i) full.lines.push_back({"l" + std::to_string(i), "n", ""});
  EXPECT_TRUE(full.Validate().ok());
}

TEST(CatalogTest, Refusals) {
  const std::string kBounded = "bounded schema-1 Rozoriz archive catalog required";
  const std::string kLine = "invalid or duplicate compiled archive line";
  const std::string kMachine = "invalid, duplicate or out-of-scope compiled archive machine";
  // Each edit should trip the stage named by its message. The two oversized catalogs also contain
  // repeated ids, yet expect the bounds message because counts are checked before entries.
  struct Case {
    const char* name;
    std::function<void(Catalog&)> edit;
    std::string want;
  } cases[] = {
      {"format 2", [](Catalog& c) { c.formatVersion = 2; }, kBounded},
      {"format 0", [](Catalog& c) { c.formatVersion = 0; }, kBounded},
      {"257 lines", [](Catalog& c) { c.lines.resize(257, {"x", "n", ""}); }, kBounded},
      {"4097 machines", [](Catalog& c) { c.machines.resize(4097, c.machines[0]); }, kBounded},
      {"line id 37", [](Catalog& c) { c.lines[1].id = repeat("a", 37); }, kLine},
      {"line id underscore", [](Catalog& c) { c.lines[1].id = "_a"; }, kLine},
      {"duplicate line", [](Catalog& c) { c.lines[1].id = "L1"; }, kLine},
      {"blank line name", [](Catalog& c) { c.lines[0].name = "   "; }, kLine},
      {"line name with LF", [](Catalog& c) { c.lines[0].name = "a\nb"; }, kLine},
      {"line name 121", [](Catalog& c) { c.lines[0].name = repeat("x", 121); }, kLine},
      {"description NUL", [](Catalog& c) { c.lines[0].description = std::string("a\0", 2); }, kLine},
      {"description too long", [](Catalog& c) { c.lines[0].description = repeat("x", 65536); }, kLine},
      {"description bad UTF-8", [](Catalog& c) { c.lines[0].description = "\xC3"; }, kLine},
      {"duplicate machine", [](Catalog& c) { c.machines[1].id = "L1"; }, kMachine},
      {"absent line", [](Catalog& c) { c.machines[1].lineId = "L9"; }, kMachine},
      {"machine name blank", [](Catalog& c) { c.machines[1].name = ""; }, kMachine},
      {"module type 101", [](Catalog& c) { c.machines[1].moduleType = repeat("m", 101); }, kMachine},
      {"module type CR", [](Catalog& c) { c.machines[1].moduleType = "a\r"; }, kMachine},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one edit cannot affect the next.
    Catalog cat = valid();
    c.edit(cat);
    EXPECT_EQ(cat.Validate().text(), c.want) << c.name;
  }
  // The accepted side of the limits refused above: an id of 36 characters and a description of
  // 65535 bytes. The machine's lineId has to follow the renamed line, or Validate would report it
  // as out of scope.
  Catalog ok = valid();
  ok.lines[0].id = repeat("a", 36);
  ok.machines[0].lineId = ok.lines[0].id;
  EXPECT_TRUE(ok.Validate().ok());
  ok.lines[0].description = repeat("x", 65535);
  EXPECT_TRUE(ok.Validate().ok());
}

}  // namespace
}  // namespace pexo::runtimecatalog

namespace pexo::runtimecatalog {
namespace {

// Position 4294967295 is the largest 32-bit unsigned value and must survive decoding unchanged;
// 4294967296 is one too many and must be refused, not wrapped to 0.
TEST(CatalogJsonTest, StrictDecode) {
  Catalog c;
  ASSERT_TRUE(json::strictJSON(R"({"formatVersion":1,"lines":[{"id":"L1","name":"Uno","description":""}],
    "machines":[{"id":"M1","lineId":"L1","name":"Pressa","moduleType":"","position":4294967295,"revision":0,
    "enabled":true}]})",
                               c)
                  .ok());
  EXPECT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.machines[0].position, 4294967295u);
  Catalog bad;
  EXPECT_FALSE(json::strictJSON(R"({"formatVersion":1,"lines":[],"machines":[],"extra":1})", bad).ok());
  EXPECT_FALSE(json::strictJSON(R"({"formatVersion":1,"machines":[{"position":4294967296}]})", bad).ok());
}

}  // namespace
}  // namespace pexo::runtimecatalog
