/*
 * Feeds generated metadata documents to ParseMetadata and compares the exact error message, with
 * an empty string standing for success. Each row names a protocol, the feature words to build with
 * and a change to make to the JSON. ExpectFaults first requires the unchanged document to pass, so
 * a failure can be put down to the change; rows with no change test the feature combination
 * itself. The rows depend on the builder's fixed positions, such as signal 3 having no machine and
 * widgets 6 and 7 being panes.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::ExpectFaults;
using testing::Json;

const std::string kPages = "page-scoped-telemetry-v1";
const std::string kTabs = "widget-tabs-v1";
const std::string kPanels = "rozoriz-panels-v1";

// The builder supplies signals 0 to 3, so index 4 is out of range, and signal 3, "loose", has no
// slash. The row that widens the request field expects the scalar layout message, which means that
// check reports before the page telemetry one.
TEST(NativeTelemetry, PageSignals) {
  ExpectFaults({
      {"two entries for three pages", 33, {kPages}, [](Json& d) { d["pageSignals"].erase(2); },
       "native page telemetry layout incompatible"},
      {"request field 8 wide", 33, {kPages}, [](Json& d) { testing::SetWidth(d, "request", "field", 8); },
       "native scalar layout incompatible"},
      {"a null page entry", 33, {kPages}, [](Json& d) { d["pageSignals"][1] = nullptr; },
       "native page telemetry capacity invalid"},
      {"2001 signals on a page", 33, {kPages},
       [](Json& d) {
         // All the entries are the same valid signal, so the list is both too long and full of
         // repeats. The expected message pins down that the size is tested first.
         Json list = Json::array();
         for (int i = 0; i < 2001; ++i) list.push_back(0);
         d["pageSignals"][0] = list;
       },
       "native page telemetry capacity invalid"},
      {"a repeated signal", 33, {kPages}, [](Json& d) { d["pageSignals"][1] = {2, 2}; },
       "native page telemetry signal invalid"},
      {"a missing signal", 33, {kPages}, [](Json& d) { d["pageSignals"][1] = {4}; },
       "native page telemetry signal invalid"},
      {"a signal without a machine", 33, {kPages}, [](Json& d) { d["pageSignals"][1] = {3}; },
       "native page telemetry machine invalid"},
      {"a signal ending at its machine's slash", 33, {kPages},
       [](Json& d) {
         // Signal 3 is renamed rather than a new one added, so the index stays in range and only
         // the empty name after the slash is at fault.
         d["signals"][3]["id"] = "press/";
         d["pageSignals"][1] = {3};
       },
       "native page telemetry machine invalid"},
      {"a signal of an unknown machine", 33, {kPages},
       [](Json& d) {
         // The id has the right shape, but the builder's machines are press, oven and wrap, so the
         // prefix "mill" matches none.
         d["signals"][3]["id"] = "mill/speed";
         d["pageSignals"][1] = {3};
       },
       "native page telemetry machine invalid"},
      {"a name with further slashes", 33, {kPages}, [](Json& d) { d["pageSignals"][1] = {2}; }, ""},
      {"page signals without the word", 33, {}, [](Json& d) { d["pageSignals"] = Json::array(); },
       "native page telemetry feature requirement missing"},
  });
}

// The builder's single entry puts Tabs widget 0 on page 0 with panes 6 and 7. Rows either change
// that entry or add a second one, whose place after the first matters because a parent pane must
// be declared earlier.
TEST(NativeTelemetry, Tabs) {
  // Replaces one key of the first entry. The returned lambda captures by copy, since it runs after
  // this helper has returned and its arguments are gone.
  auto tab = [](const char* key, Json value) { return [=](Json& d) { d["tabTelemetry"][0][key] = value; }; };
  // Appends an entry after the builder's own, so panes 6 and 7 are already recorded when it is
  // checked.
  auto second = [](Json entry) { return [=](Json& d) { d["tabTelemetry"].push_back(entry); }; };
  ExpectFaults({
      {"Tabs without the word", 33, {kPages}, [](Json& d) { d["tabTelemetry"] = Json::array(); },
       "native Tabs feature requirement missing"},
      {"Tabs without page-scoped telemetry", 33, {kTabs}, nullptr, "native Tabs telemetry layout incompatible"},
      {"Tabs word with no entry", 33, {kPages, kTabs}, [](Json& d) { d["tabTelemetry"] = Json::array(); },
       "native Tabs telemetry layout incompatible"},
      {"Tabs with a short request text", 33, {kPages, kTabs},
       [](Json& d) { testing::SetWidth(d, "request", "text", 4096); }, "native Tabs telemetry layout incompatible"},
      {"Tabs widget out of range", 33, {kPages, kTabs}, tab("widget", 8), "native Tabs scope invalid"},
      {"Tabs without panes", 33, {kPages, kTabs}, tab("panes", Json::array()), "native Tabs scope invalid"},
      {"Tabs widget used twice", 33, {kPages, kTabs},
       second({{"widget", 0}, {"page", 1}, {"parentPane", -1}, {"panes", {{{"widget", 5}, {"signals", {0}}}}}}),
       "native Tabs scope invalid"},
      {"Tabs widget on an earlier pane", 33, {kPages, kTabs},
       second({{"widget", 6}, {"page", 0}, {"parentPane", -1}, {"panes", {{{"widget", 5}, {"signals", {0}}}}}}),
       "native Tabs and pane widget overlap"},
      {"nested Tabs in an earlier pane", 33, {kPages, kTabs},
       second({{"widget", 4}, {"page", 0}, {"parentPane", 6}, {"panes", {{{"widget", 5}, {"signals", {0}}}}}}), ""},
      {"parent pane on another page", 33, {kPages, kTabs},
       second({{"widget", 4}, {"page", 1}, {"parentPane", 6}, {"panes", {{{"widget", 5}, {"signals", {0}}}}}}),
       "native Tabs parent pane invalid"},
      {"parent pane declared later", 33, {kPages, kTabs},
       [](Json& d) {
         // Pane 5 exists, but only in the entry appended next. Entry 0 is checked while no panes
         // are recorded, so its parent is not found.
         d["tabTelemetry"][0]["parentPane"] = 5;
         d["tabTelemetry"].push_back(
             {{"widget", 4}, {"page", 0}, {"parentPane", -1}, {"panes", {{{"widget", 5}, {"signals", {0}}}}}});
       },
       "native Tabs parent pane invalid"},
      {"pane on its own Tabs widget", 33, {kPages, kTabs},
       [](Json& d) { d["tabTelemetry"][0]["panes"][1]["widget"] = 0; }, "native Tabs pane invalid"},
      {"pane without signals", 33, {kPages, kTabs},
       [](Json& d) { d["tabTelemetry"][0]["panes"][1].erase("signals"); }, "native Tabs pane invalid"},
      {"pane signal without a machine", 33, {kPages, kTabs},
       [](Json& d) { d["tabTelemetry"][0]["panes"][1]["signals"] = {3}; }, "native Tabs pane invalid"},
      {"pane reused by another entry", 33, {kPages, kTabs},
       second({{"widget", 4}, {"page", 1}, {"parentPane", -1}, {"panes", {{{"widget", 7}, {"signals", {0}}}}}}),
       "native Tabs pane reused"},
      {"129 Tabs on one page", 34, {kPages, kTabs, "adaptive-widget-capacity-v1"},
       [](Json& d) {
         // Tabs take widgets 0 to 128 and panes 129 to 257, so 258 distinct widgets are needed.
         // That is why this row asks for 300 and lists the adaptive capacity word. The first 128
         // entries are accepted and the 129th exceeds the page limit.
         d["tabTelemetry"] = Json::array();
         for (int i = 0; i < 129; ++i) {
           d["tabTelemetry"].push_back({{"widget", i}, {"page", 0}, {"parentPane", -1},
                                        {"panes", {{{"widget", 129 + i}, {"signals", Json::array()}}}}});
         }
       },
       "native Tabs page capacity exceeded", testing::BuildOptions{3, 300, 2, 2}},
  });
}

// The builder's single panel has pages 0 and 1, the last page as its host and machine 0. Rows that
// add a second panel often cut the first one down to page 0, so that page 1 is free and only the
// intended fault remains.
TEST(NativeTelemetry, RuntimePanels) {
  // Replaces one key of the first panel, capturing by copy for the same reason as the Tabs helper.
  auto panel = [](const char* key, Json value) { return [=](Json& d) { d["rozorizPanels"][0][key] = value; }; };
  ExpectFaults({
      {"panels without the word", 33, {}, [](Json& d) { d["rozorizPanels"] = Json::array(); },
       "native runtime panels feature requirement missing"},
      {"panels without page-scoped telemetry", 33, {kPanels}, nullptr, "native runtime panels layout incompatible"},
      {"panels with a short request text", 33, {kPages, kPanels},
       [](Json& d) { testing::SetWidth(d, "request", "text", 4096); }, "native runtime panels layout incompatible"},
      {"panel without pages", 33, {kPages, kPanels}, panel("pages", Json::array()),
       "native runtime panel scope invalid"},
      {"panel without host pages", 33, {kPages, kPanels}, [](Json& d) { d["rozorizPanels"][0].erase("hostPages"); },
       "native runtime panel scope invalid"},
      {"panel of a missing machine", 33, {kPages, kPanels}, panel("machine", 3), "native runtime panel scope invalid"},
      {"a page in two panels", 33, {kPages, kPanels},
       [](Json& d) { d["rozorizPanels"].push_back({{"pages", {1}}, {"hostPages", {2}}, {"machine", 1}}); },
       "native runtime panel page invalid"},
      {"a page out of range", 33, {kPages, kPanels}, panel("pages", Json::array({0, 3})),
       "native runtime panel page invalid"},
      {"a host page that is another panel's page", 33, {kPages, kPanels},
       [](Json& d) {
         // Page 0 belongs to the first panel and is named as a host by the second, so the check
         // has to look beyond a panel's own pages.
         d["rozorizPanels"][0]["pages"] = {0};
         d["rozorizPanels"].push_back({{"pages", {1}}, {"hostPages", {0}}, {"machine", 1}});
       },
       "native runtime panel host invalid"},
      {"a host page repeated", 33, {kPages, kPanels}, panel("hostPages", Json::array({2, 2})),
       "native runtime panel host invalid"},
      {"two panels sharing a host page", 33, {kPages, kPanels},
       [](Json& d) {
         // Both panels now use host page 2. This must pass, because repeated hosts are refused
         // only within one panel.
         d["rozorizPanels"][0]["pages"] = {0};
         d["rozorizPanels"].push_back({{"pages", {1}}, {"hostPages", {2}}, {"machine", 1}});
       },
       ""},
  });
}

}  // namespace
}  // namespace pexo::native
