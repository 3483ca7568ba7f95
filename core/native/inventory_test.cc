/*
 * Runs damaged and borderline metadata documents through the fault table and pins the message
 * expected for them. A row gives a name, a protocol number, the feature words, an edit to the JSON
 * document, or nullptr for none, and the expected message. The edits aim to break one rule and
 * leave the earlier checks satisfied, so the message shows which check spoke. The three tests
 * follow the checks in inventory.cc: bindings and collections, charts with the archive widths,
 * then recipes.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::ExpectFaults;
using testing::Json;
using testing::SetWidth;
using testing::Size;

// These spellings must equal the entries of kWords in metadata.cc. FeatureOf compares whole
// strings, so a slip here would bring the unsupported word message instead of the one a row
// expects.
const std::string kLive = "native-chart-live-series-v1";
const std::string kReferences = "native-chart-reference-lines-v1";
const std::string kPages = "page-scoped-telemetry-v1";
const std::string kTabs = "widget-tabs-v1";
const std::string kTransactional = "native-transactional-recipe-dispatch-v1";

// Indices are probed next to their limits. With two connections, index 1 is the last that passes
// CheckInventory, 2 and -2 fail, and -1 stands for none. The same lower bound of -1 holds for the
// signal and command of a binding and for the alarm index.
TEST(NativeInventory, MachinesCollectionsBindingsAlarms) {
  ExpectFaults({
      {"machine on the last connection", 33, {}, [](Json& d) { d["machines"][0]["connection"] = 1; }, ""},
      {"machine on the connection count", 33, {}, [](Json& d) { d["machines"][0]["connection"] = 2; },
       "native machine scope invalid"},
      {"machine below no connection", 33, {}, [](Json& d) { d["machines"][0]["connection"] = -2; },
       "native machine scope invalid"},
      {"machine on a missing line", 33, {}, [](Json& d) { d["machines"][2]["line"] = 2; },
       "native machine scope invalid"},
      {"machine without an id", 33, {}, [](Json& d) { d["machines"][1]["id"] = ""; }, "native machine scope invalid"},
      {"300 signals in samples 100 bytes short", 33, {},
       [](Json& d) {
         while (d["signals"].size() < 300) d["signals"].push_back(d["signals"][3]);
         // The width is 100 bytes short of 300 whole samples. If a sample had 16 bytes, 4700 would
         // be refused against a need of 4800, though it is far above the bare count, so the check
         // has to multiply by the structure size.
         SetWidth(d, "snapshot", "samples", 300 * Size(d, "sample") - 100);
       },
       "native collection exceeds compiled structure"},
      {"300 signals in samples of 300", 33, {},
       [](Json& d) {
         while (d["signals"].size() < 300) d["signals"].push_back(d["signals"][3]);
         SetWidth(d, "snapshot", "samples", 300 * Size(d, "sample"));
       },
       ""},
      {"fields narrower than the bindings", 33, {}, [](Json& d) { SetWidth(d, "snapshot", "fields", 2); },
       "native collection exceeds compiled structure"},
      {"connections narrower than the count", 33, {},
       [](Json& d) { SetWidth(d, "snapshot", "connections", 2 * Size(d, "connection") - 1); },
       "native collection exceeds compiled structure"},
      {"toolbar narrower than the count", 33, {}, [](Json& d) { SetWidth(d, "snapshot", "toolbar", 1); },
       "native collection exceeds compiled structure"},
      {"binding of a missing signal", 33, {}, [](Json& d) { d["fields"][0]["signal"] = 4; },
       "invalid compiled native field binding"},
      {"binding below no command", 33, {}, [](Json& d) { d["fields"][1]["command"] = -2; },
       "invalid compiled native field binding"},
      {"alarm without an id", 33, {}, [](Json& d) { d["alarms"][0]["ID"] = ""; }, "invalid native alarm binding"},
      {"alarm of a missing machine", 33, {}, [](Json& d) { d["alarms"][0]["Machine"] = 3; },
       "invalid native alarm binding"},
      {"alarm index below -1", 33, {}, [](Json& d) { d["alarms"][0]["Index"] = -2; }, "invalid native alarm binding"},
  });
}

// Rows with the live series word run at protocol 34, since CheckFeatureWords turns that word away
// at any other. The row for live series below protocol 34 therefore lists no word, which lets it
// reach the protocol test in CheckCharts. The closing rows on points, alarm text and search belong
// to CheckInventory.
TEST(NativeInventory, Charts) {
  // Builds an edit of one key of the first chart. Capturing by value matters: the returned lambda
  // runs after this helper has returned, when a reference to value would dangle.
  auto chart = [](const char* key, Json value) { return [=](Json& d) { d["charts"][0][key] = value; }; };
  auto live = [](const char* key, Json value) { return [=](Json& d) { d["charts"][1][key] = value; }; };
  // Parent panes 5 and 7 both pass the widget range test; what separates them is PaneOnPage, which
  // finds only 7 on the chart's page.
  ExpectFaults({
      {"reference count 13", 34, {kLive, kReferences, kPages}, live("referenceCount", 13),
       "invalid native chart reference capacity"},
      {"negative reference count", 33, {}, chart("referenceCount", -1), "invalid native chart reference capacity"},
      {"dependencies without live series", 33, {}, chart("dependencies", Json::array()),
       "native chart extensions require explicit series inventory"},
      {"reference lines without live series", 33, {}, chart("referenceCount", 1),
       "native chart extensions require explicit series inventory"},
      {"live series below protocol 34", 33, {}, chart("liveSeries", Json::array({false})),
       "invalid native live chart scope or dependencies"},
      {"live series not one per series", 34, {kLive, kPages}, live("liveSeries", Json::array({true})),
       "invalid native live chart scope or dependencies"},
      {"live chart without dependencies", 34, {kLive, kPages}, [](Json& d) { d["charts"][1].erase("dependencies"); },
       "invalid native live chart scope or dependencies"},
      {"two live charts on one widget", 34, {kLive, kPages},
       [](Json& d) { d["charts"].push_back(d["charts"][1]); }, "invalid native live chart scope or dependencies"},
      {"live chart on a missing page", 34, {kLive, kPages}, live("page", 3),
       "invalid native live chart scope or dependencies"},
      {"repeated dependency", 34, {kLive, kPages}, live("dependencies", Json::array({2, 2})),
       "invalid native live chart signal"},
      {"dependency on a missing signal", 34, {kLive, kPages}, live("dependencies", Json::array({4})),
       "invalid native live chart signal"},
      {"parent pane not on the chart's page", 34, {kLive, kPages, kTabs}, live("parentPane", 5),
       "native chart pane does not belong to its page"},
      {"parent pane of a Tabs pane", 34, {kLive, kPages, kTabs}, live("parentPane", 7), ""},
      {"live series without their word", 34, {kPages},
       [](Json& d) {
         // Adds a chart that satisfies the scope rules: a free widget, one live flag for one
         // series, and a dependency list that is present though empty. Its true flag sets
         // live_used, so the refusal comes from the comparison with the feature words after the
         // loop.
         d["charts"].push_back({{"page", 0}, {"widget", 1}, {"parentPane", -1}, {"liveSeries", {true}},
                                {"dependencies", Json::array()}, {"aggregation", 0}, {"series", {"s"}},
                                {"seriesPermissions", Json::array({Json::array()})}});
       },
       "native chart capability requirements differ from compiled inventory"},
      {"reference word without reference lines", 34, {kLive, kReferences, kPages}, live("referenceCount", 0),
       "native chart capability requirements differ from compiled inventory"},
      {"live chart without page-scoped telemetry", 34, {kLive}, nullptr,
       "native chart extensions require bounded visibility telemetry selection"},
      {"live chart with a short request text", 34, {kLive, kPages},
       [](Json& d) { SetWidth(d, "request", "text", 4096); },
       "native chart extensions require bounded visibility telemetry selection"},
      {"aggregation 5", 33, {}, chart("aggregation", 5), "invalid native chart"},
      {"13 series", 33, {},
       [](Json& d) {
         for (int i = 0; i < 12; ++i) {
           d["charts"][0]["series"].push_back("s");
           // Grown in step with the series. Otherwise the rule of one list per series would give
           // the same message and the limit of 12 would go untested.
           d["charts"][0]["seriesPermissions"].push_back(Json::array());
         }
       },
       "invalid native chart"},
      {"series permissions not one per series", 33, {}, chart("seriesPermissions", Json::array()),
       "invalid native chart"},
      {"empty logger binding", 33, {}, chart("series", Json::array({""})), "invalid native logger binding"},
      {"visible permission not compiled", 33, {}, chart("visiblePermissions", Json::array({"admin"})),
       "native chart permission not compiled"},
      {"129 series permission names", 33, {},
       [](Json& d) {
         Json names = Json::array();
         // One more than the 128 allowed. The size test in check_names comes before any lookup, so
         // it does not matter whether the name is compiled.
         for (int i = 0; i < 129; ++i) names.push_back("nope");
         d["charts"][0]["seriesPermissions"][0] = names;
       },
       "native chart permission capacity invalid"},
      {"archive points of 1999", 33, {},
       [](Json& d) { SetWidth(d, "history", "points", 1999 * Size(d, "point")); },
       "native archive response capacity invalid"},
      {"alarm text of 32767", 33, {}, [](Json& d) { SetWidth(d, "alarms", "text", 32767); },
       "native archive response capacity invalid"},
      {"alarm search of 512", 33, {}, [](Json& d) { SetWidth(d, "request", "alarms.search", 512); },
       "native archive response capacity invalid"},
  });
}

// The rows that edit recipes[2] work on a reference recipe and list its feature word. That word
// belongs to no protocol 34 group, so CheckFeatureWords accepts it at 32 and 33, and the refusal
// at 32 comes from CheckRecipes.
TEST(NativeInventory, Recipes) {
  // Takes the recipe index as well. Moving recipe 1 to machine 0 is enough to cause a duplicate,
  // since the first two recipes share an ID and differ by machine.
  auto recipe = [](int i, const char* key, Json value) { return [=](Json& d) { d["recipes"][i][key] = value; }; };
  ExpectFaults({
      {"roots past the inventory", 33, {}, recipe(1, "RootCount", 2), "invalid native recipe scope"},
      {"negative first root", 33, {}, recipe(0, "FirstRoot", -1), "invalid native recipe scope"},
      {"recipe of a missing machine", 33, {}, recipe(0, "Machine", 3), "invalid native recipe scope"},
      {"same id twice on one machine", 33, {}, recipe(1, "Machine", 0),
       "invalid native recipe identity or permissions"},
      {"write permission not compiled", 33, {}, recipe(0, "Write", Json::array({"admin"})),
       "invalid native recipe identity or permissions"},
      {"targets without a reference", 33, {}, recipe(0, "targetRecipes", Json::array({1})),
       "unexpected recipe target catalog"},
      {"root id repeated within a recipe", 33, {}, [](Json& d) { d["recipeRoots"][1]["ID"] = "r1"; },
       "invalid native recipe root or permissions"},
      {"root permission not compiled", 33, {}, [](Json& d) { d["recipeRoots"][1]["Read"] = Json::array({""}); },
       "invalid native recipe root or permissions"},
      {"transactional reference", 33, {kTransactional}, nullptr, ""},
      {"reference at protocol 32", 32, {kTransactional}, nullptr, "invalid native transactional recipe reference"},
      {"reference without its word", 33, {},
       [](Json& d) {
         // Complete apart from the missing word: the ID matches the reference and target 0 is on
         // the same machine. The test inside the recipe loop speaks first, before the tally is
         // compared after it.
         d["recipes"].push_back({{"ID", "txn"}, {"Machine", 0}, {"selectionReferenceId", "txn"},
                                 {"targetRecipes", {0}}, {"Read", Json::array()}, {"Write", Json::array()}});
       },
       "invalid native transactional recipe reference"},
      {"reference naming another id", 33, {kTransactional}, recipe(2, "selectionReferenceId", "other"),
       "invalid native transactional recipe reference"},
      {"reference with roots", 33, {kTransactional}, recipe(2, "RootCount", 1),
       "invalid native transactional recipe reference"},
      {"reference without targets", 33, {kTransactional}, recipe(2, "targetRecipes", Json::array()),
       "invalid native transactional recipe reference"},
      {"target on another machine", 33, {kTransactional}, recipe(2, "targetRecipes", Json::array({1})),
       "invalid finite native recipe target"},
      {"target repeated", 33, {kTransactional}, recipe(2, "targetRecipes", Json::array({0, 0})),
       "invalid finite native recipe target"},
      {"target that is itself a reference", 33, {kTransactional},
       [](Json& d) {
         d["recipes"].push_back(d["recipes"][2]);
         // Both fields change together, because a reference must name its own ID and the copied ID
         // would collide with recipes[2] on the same machine.
         d["recipes"][3]["ID"] = d["recipes"][3]["selectionReferenceId"] = "txn2";
         // Index 2 is a reference recipe, so this makes a chain of two references, which the
         // target check refuses.
         d["recipes"][3]["targetRecipes"] = Json::array({2});
       },
       "invalid finite native recipe target"},
      {"word without a reference", 33, {kTransactional}, [](Json& d) { d["recipes"].erase(2); },
       "transactional recipe capability differs from actual references"},
      {"reply message of 255", 33, {}, [](Json& d) { SetWidth(d, "recipeReply", "message", 255); },
       "native recipe text/row capacity invalid"},
      {"reply rows of 31 rows", 33, {},
       [](Json& d) { SetWidth(d, "recipeReply", "rows", 31 * Size(d, "recipeRow")); },
       "native recipe text/row capacity invalid"},
      {"request value of 24578", 33, {}, [](Json& d) { SetWidth(d, "recipeRequest", "value_json", 24578); },
       "native recipe text/row capacity invalid"},
  });
}

}  // namespace
}  // namespace pexo::native
