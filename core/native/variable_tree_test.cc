/*
 * Tables of single edits to valid metadata documents, each paired with the message expected from
 * validation. The rows are run by ExpectFaults, and small lambdas build the common edits. Each
 * edit should break one rule and leave earlier checks satisfied, since the validators return at
 * the first failure. Some rows sit just inside a limit, to pin the boundary from both sides.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::ExpectFaults;
using testing::Json;

const std::string kLineRecipes = "native-line-recipes-v1";
const std::string kTree = "native-variable-list-member-tree-v1";

// Covers the capability word, the definition and its targets, in the order the validator checks
// them.
TEST(NativeLineRecipes, Definitions) {
  // The returned edit captures key and value by copy, because it runs after this helper has
  // returned.
  auto recipe = [](const char* key, Json value) { return [=](Json& d) { d["lineRecipes"][0][key] = value; }; };
  // The index must name a target the built document really has: operator[] on a mutable Json array
  // pads with null past the end instead of failing.
  auto target = [](int i, const char* key, Json value) {
    return [=](Json& d) { d["lineRecipes"][0]["targets"][i][key] = value; };
  };
  ExpectFaults({
      {"word with an empty list", 34, {kLineRecipes}, [](Json& d) { d["lineRecipes"] = Json::array(); },
       "invalid native line recipe capability"},
      {"list without the word", 34, {}, [](Json& d) { d["lineRecipes"] = Json::array({Json::object()}); },
       "invalid native line recipe capability"},
      {"empty list without the word", 34, {}, [](Json& d) { d["lineRecipes"] = Json::array(); }, ""},
      {"6401 line recipes", 34, {kLineRecipes},
       [](Json& d) {
         while (d["lineRecipes"].size() < 6401) d["lineRecipes"].push_back(d["lineRecipes"][0]);
       },
       "invalid native line recipe capability"},
      {"id beginning with a digit", 34, {kLineRecipes}, recipe("id", "1batch"),
       "invalid native line recipe definition"},
      {"id beginning upper-case", 34, {kLineRecipes}, recipe("id", "Batch"), "invalid native line recipe definition"},
      {"id of 121 characters", 34, {kLineRecipes}, recipe("id", "b" + std::string(120, 'x')),
       "invalid native line recipe definition"},
      {"id of 120 characters", 34, {kLineRecipes}, recipe("id", "b" + std::string(119, 'X')), ""},
      {"id with a space", 34, {kLineRecipes}, recipe("id", "b atch"), "invalid native line recipe definition"},
      {"missing line", 34, {kLineRecipes}, recipe("line", 2), "invalid native line recipe definition"},
      {"no targets", 34, {kLineRecipes}, recipe("targets", Json::array()), "invalid native line recipe definition"},
      {"same id on another line", 34, {kLineRecipes},
       [](Json& d) {
         Json r = d["lineRecipes"][0];
         r["line"] = 1;
         // The targets are replaced along with the line, since a known machine of the old line
         // would now be refused as outside its line. The nested braces make an array of one
         // object.
         r["targets"] = Json::array({{{"machineId", "wrap"}, {"recipeId", "mix"}}});
         d["lineRecipes"].push_back(r);
       },
       ""},
      {"same id twice on one line", 34, {kLineRecipes},
       [](Json& d) { d["lineRecipes"].push_back(d["lineRecipes"][0]); }, "duplicate native line recipe definition"},
      {"target repeated", 34, {kLineRecipes}, target(1, "machineId", "press"), "invalid native line recipe target"},
      {"target machine of 121 bytes", 34, {kLineRecipes}, target(2, "machineId", std::string(121, 'm')),
       "invalid native line recipe target"},
      {"target recipe upper-case", 34, {kLineRecipes}, target(0, "recipeId", "Mix"),
       "invalid native line recipe target"},
      {"target on a machine of another line", 34, {kLineRecipes}, target(0, "machineId", "wrap"),
       "native line recipe target outside its line"},
  });
}

// Covers the capability, the catalog's scope, then its indices, permissions and candidates.
TEST(NativeVariableTrees, Catalogs) {
  auto catalog = [](const char* key, Json value) { return [=](Json& d) { d["variableCatalogs"][0][key] = value; }; };
  // One message serves several rules that the validator joins in a single condition, so it cannot
  // show which of them failed. A row using it must therefore change just one thing.
  const char* kScope = "invalid variable tree catalog scope";
  // Widget 8 is the first index out of range because BuildOptions defaults to 8 widgets. The index
  // -2147483649 is one below the smallest 32-bit value. The NUL candidate is built with an
  // explicit length, as a plain literal would end at the NUL.
  ExpectFaults({
      {"catalogs without the word", 34, {}, [](Json& d) { d["variableCatalogs"] = Json::array(); },
       "variable tree metadata requires its explicit capability"},
      {"word without catalogs", 34, {kTree}, [](Json& d) { d.erase("variableCatalogs"); },
       "variable tree requires bounded protocol34 metadata"},
      {"variable repeated", 34, {kTree}, [](Json& d) { d["variableCatalogs"].push_back(d["variableCatalogs"][0]); },
       kScope},
      {"widget out of range", 34, {kTree}, catalog("widget", 8), kScope},
      {"machine out of range", 34, {kTree}, catalog("machine", -1), kScope},
      {"id with a slash", 34, {kTree}, catalog("id", "a/b"), kScope},
      {"id with a trailing space", 34, {kTree}, catalog("id", "speed "), kScope},
      {"id with a hash", 34, {kTree}, catalog("id", "a#b"), kScope},
      {"129 read lists", 34, {kTree},
       [](Json& d) {
         // The lists are empty so that no permission name can fail; 129 lists exceed the limit of
         // 128 by one.
         Json lists = Json::array();
         for (int i = 0; i < 129; ++i) lists.push_back(Json::array());
         d["variableCatalogs"][0]["read"] = lists;
       },
       kScope},
      {"indices on a scalar", 34, {kTree}, catalog("isArray", false), "invalid variable tree index shape"},
      {"indices repeated", 34, {kTree}, catalog("indices", Json::array({1, 1})),
       "unsupported or duplicate variable tree index"},
      {"indices descending", 34, {kTree}, catalog("indices", Json::array({2, 1})),
       "unsupported or duplicate variable tree index"},
      {"index below 32 bits", 34, {kTree}, catalog("indices", Json::array({-2147483649LL})),
       "unsupported or duplicate variable tree index"},
      {"129 names in a read list", 34, {kTree},
       [](Json& d) {
         // Each name is valid and repeats are not checked, so the length of the list is what
         // fails.
         Json names = Json::array();
         for (int i = 0; i < 129; ++i) names.push_back("n");
         d["variableCatalogs"][0]["read"][0] = names;
       },
       "variable tree permission budget exceeded"},
      {"empty permission name", 34, {kTree}, catalog("read", Json::array({Json::array({""})})),
       "invalid variable tree permission"},
      {"candidate with a NUL byte", 34, {kTree}, catalog("candidates", Json::array({std::string("a\0", 2)})),
       "variable tree search shape budget exceeded"},
      {"candidate of 8193 bytes", 34, {kTree}, catalog("candidates", Json::array({std::string(8193, 'c')})),
       "variable tree search shape budget exceeded"},
      {"two catalogs of 60000 candidates", 34, {kTree},
       [](Json& d) {
         // 60000 candidates fit the limit of 100000 in one catalog. The second brings the total to
         // 120000, and validation stops at its 40001st. At one byte each, the byte budget is not
         // reached.
         Json many = Json::array();
         for (int i = 0; i < 60000; ++i) many.push_back("c");
         d["variableCatalogs"][0]["candidates"] = many;
         // Copied after the candidates are set, so the second catalog carries them too.
         Json second = d["variableCatalogs"][0];
         // Needs a different variable, or the duplicate would be reported as a scope error before
         // any candidate of this catalog is counted.
         second["variable"] = 1;
         d["variableCatalogs"].push_back(second);
       },
       "variable tree search shape budget exceeded"},
  });
}

}  // namespace
}  // namespace pexo::native
