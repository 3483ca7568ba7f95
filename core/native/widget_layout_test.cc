/*
 * Runs the native widget layout check against a JSON document, damaged in one place or in a few
 * linked ones per row, and names the message expected back. A row holds a label, the number 34,
 * the capability words, an edit of the document and that message; an empty message means the
 * document must be accepted. The first test covers the inventory, the members of a single layout
 * and its identity strings. The second covers relations between layouts: parents, scenes, anchors
 * and agreement with the capability words. Layout and Anchor build the one-field edits, while
 * edits that touch several fields are written out as lambdas.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::ExpectFaults;
using testing::Hex64;
using testing::Json;

// The rows declare these words as capabilities. The choice matters: the last rows of the second
// test expect a refusal when a declared word has nothing to match it, or when a layout needs a
// word that was not declared.
const std::string kAnchors = "native-builder-image-anchors-v1";
const std::string kPersonal = "native-runtime-personal-widget-layout-v1";

// The lambda runs after this call has returned, so it captures by copy. For `key` that copies only
// the pointer, so pass a string literal or something else that outlives the table.
auto Layout(int i, const char* key, Json value) {
  return [=](Json& d) { d["widgetLayouts"][i][key] = value; };
}
// Reaches only the first anchor of a layout, so the row must name a layout that has one; the rows
// here use layout 3.
auto Anchor(int layout, const char* key, Json value) {
  return [=](Json& d) { d["widgetLayouts"][layout]["anchors"][0][key] = value; };
}

// The rows rely on the layouts the document starts with: 0 is plain, 1 is draggable, 3 carries an
// anchor, and index 7 is the last. Changing that starting set shifts what these edits hit.
TEST(NativeWidgetLayout, InventoryMembersAndFingerprints) {
  // Accepted rows sit beside refused ones to show that the tested field alone decides:
  // presentation 27 passes once the alarm word is added, and a scope of full length passes where
  // 63 digits fail. The row without words shows that even an empty scene array needs a capability.
  ExpectFaults({
      {"both words", 34, {kAnchors, kPersonal}, nullptr, ""},
      {"layouts without a word", 34, {}, [](Json& d) { d["widgetLayoutScenes"] = Json::array(); },
       "native widget layout inventory requires explicit capabilities"},
      {"one layout short", 34, {kPersonal}, [](Json& d) { d["widgetLayouts"].erase(7); },
       "native widget layout scope or inventory invalid"},
      {"257 scenes", 34, {kAnchors},
       [](Json& d) {
         while (d["widgetLayoutScenes"].size() < 257) d["widgetLayoutScenes"].push_back({{"widget", 4}});
       },
       "native widget layout scope or inventory invalid"},
      {"widget not its position", 34, {kPersonal}, Layout(2, "widget", 3), "native widget layout member invalid"},
      {"widget missing", 34, {kPersonal}, [](Json& d) { d["widgetLayouts"][2].erase("widget"); },
       "native widget layout member invalid"},
      {"section null", 34, {kPersonal}, Layout(2, "section", nullptr), "native widget layout member invalid"},
      {"own parent", 34, {kPersonal}, Layout(2, "parent", 2), "native widget layout member invalid"},
      {"page out of range", 34, {kPersonal}, Layout(2, "page", 3), "native widget layout member invalid"},
      {"section 4096", 34, {kPersonal}, Layout(2, "section", 4096), "native widget layout member invalid"},
      {"view of a missing scene", 34, {kPersonal}, Layout(2, "view", 0), "native widget layout member invalid"},
      {"kind 27 without alarm configuration", 34, {kPersonal}, Layout(2, "presentation", 27),
       "native widget layout member invalid"},
      {"kind 27 with alarm configuration", 34, {kPersonal, "native-alarm-configuration-widgets-v1"},
       Layout(2, "presentation", 27), ""},
      {"id with a NUL byte", 34, {kPersonal}, Layout(2, "id", std::string("a\0b", 3)),
       "native widget layout member invalid"},
      {"129 anchors", 34, {kAnchors},
       [](Json& d) {
         // A reference, so that the added anchors land in the document and not in a copy. Growing
         // to 129 goes one past the 128 anchors per layout that the second test uses while
         // expecting a different message.
         Json& a = d["widgetLayouts"][3]["anchors"];
         while (a.size() < 129) a.push_back(a[0]);
       },
       "native widget layout member invalid"},
      {"draggable layout without a scope", 34, {kPersonal}, Layout(1, "scope", ""),
       "native widget preference identity invalid"},
      {"draggable layout with upper-case signature", 34, {kPersonal},
       [](Json& d) {
         // The digit has to be a letter: 'b' becomes 'B', whereas a decimal digit would survive
         // the upper-casing and leave the signature unchanged.
         std::string s = Hex64('b');
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF, and plain char may be signed.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["widgetLayouts"][1]["signature"] = s;
       },
       "native widget preference identity invalid"},
      {"anchored layout without an id", 34, {kAnchors}, Layout(3, "id", ""),
       "native widget preference identity invalid"},
      {"plain layout with a 63-digit scope", 34, {kPersonal}, Layout(0, "scope", Hex64('c').substr(1)),
       "native widget preference fingerprint invalid"},
      {"plain layout with a full scope", 34, {kPersonal}, Layout(0, "scope", Hex64('c')), ""},
  });
}

// These edits keep the single members plausible and break how layouts refer to each other, so a
// row reaches the relation it names and not an earlier member check. The expected text tells which
// check answered.
TEST(NativeWidgetLayout, TreeScenesAndAnchors) {
  ExpectFaults({
      {"parent on another page", 34, {kPersonal},
       [](Json& d) {
         // Layout 2 moves to page 1 and layout 3 becomes its child without moving, so parent and
         // child end up on different pages while both page numbers stay acceptable.
         d["widgetLayouts"][2]["page"] = 1;
         d["widgetLayouts"][3]["parent"] = 2;
       },
       "native widget parent crosses its page"},
      {"view whose scene is not the parent", 34, {kAnchors}, Layout(5, "parent", 0),
       "native widget scene does not own its parent"},
      {"scene on a widget of another kind", 34, {kAnchors}, Layout(4, "presentation", 1),
       "native widget image scene invalid"},
      {"scene without a widget", 34, {kAnchors}, [](Json& d) { d["widgetLayoutScenes"].push_back(Json::object()); },
       "native widget image scene invalid"},
      {"two layouts each other's parent", 34, {kPersonal},
       [](Json& d) {
         // 6 points to 7 and 7 back to 6, so following parents from either one never reaches a
         // root.
         d["widgetLayouts"][6]["parent"] = 7;
         d["widgetLayouts"][7]["parent"] = 6;
       },
       "native widget parent tree is cyclic"},
      {"a chain into a finished tree", 34, {kPersonal},
       [](Json& d) {
         // The accepted counterpart of the cycle: 0 leads to 6 and 6 to 7, where the chain ends.
         // Meeting a layout that another walk has already covered must not be taken for a cycle.
         d["widgetLayouts"][6]["parent"] = 7;
         d["widgetLayouts"][0]["parent"] = 6;
       },
       ""},
      {"8193 anchors over many layouts", 34, {kAnchors},
       [](Json& d) {
         // The widget count has to grow with the list: 8 layouts exist and indexes 8 to 79 are
         // added, which makes 80. Otherwise the inventory check could answer before the anchor
         // total is reached.
         d["counts"]["widgets"] = 80;
         // Copies, not references: the loop below appends to the same layout array, and growth may
         // move its elements.
         Json anchor = d["widgetLayouts"][3]["anchors"][0];
         Json base = d["widgetLayouts"][3];
         Json anchors = Json::array();
         for (int i = 0; i < 128; ++i) anchors.push_back(anchor);
         // Indexes 8 to 71 give 64 layouts with 128 anchors each, 8192 together, and 72 to 79 add
         // one each. No layout holds more than 128, so only the total can be at fault.
         for (int w = 8; w < 80; ++w) {
           Json l = base;
           // A layout's widget must equal its position in the list, so the copied number 3 is
           // replaced before the append.
           l["widget"] = w;
           l["anchors"] = w < 72 ? anchors : Json::array({anchor});
           d["widgetLayouts"].push_back(l);
         }
         // 64 layouts of 128 anchors and 8 of one, plus the two built in: 8202.
       },
       "native widget anchor inventory exceeds its bound"},
      {"anchor point x 1.5", 34, {kAnchors}, Anchor(3, "pointX", 1.5), "native image anchor geometry invalid"},
      {"anchor min width above max", 34, {kAnchors}, Anchor(3, "minWidth", 101),
       "native image anchor geometry invalid"},
      {"anchor offset beyond a million", 34, {kAnchors}, Anchor(3, "offsetY", -1000001),
       "native image anchor geometry invalid"},
      {"anchor kind 3", 34, {kAnchors}, Anchor(3, "targetKind", 3), "native image anchor geometry invalid"},
      {"anchor without a target", 34, {kAnchors}, [](Json& d) { d["widgetLayouts"][3]["anchors"][0].erase("target"); },
       "native image anchor geometry invalid"},
      {"anchor with no target", 34, {kAnchors}, Anchor(3, "target", -1), ""},
      {"anchor on itself", 34, {kAnchors}, Anchor(3, "target", 3), "native image anchor target invalid"},
      {"anchor past the layouts", 34, {kAnchors}, Anchor(3, "target", 8), "native image anchor target invalid"},
      {"anchor on a widget of another kind", 34, {kAnchors}, Anchor(3, "target", 1),
       "native image anchor crosses its instance or scene"},
      {"anchor on a kind-23 widget of another page", 34, {kAnchors}, Layout(2, "page", 1),
       "native image anchor crosses its instance or scene"},
      {"anchor on another section without a parent", 34, {kAnchors}, Layout(2, "section", 1),
       "native image anchor crosses its instance or scene"},
      {"scene anchor outside its view", 34, {kAnchors},
       [](Json& d) {
         // Only the view is taken away; the layout keeps its anchor, whose target then no longer
         // lies in a view shared with it.
         d["widgetLayouts"][5]["view"] = -1;
       },
       "native image anchor view target invalid"},
      {"anchors word without anchors", 34, {kAnchors},
       [](Json& d) {
         // Layouts 3 and 5 hold the two anchors the document starts with. Both must be emptied,
         // since one left over would still justify the anchors word.
         d["widgetLayouts"][3]["anchors"] = Json::array();
         d["widgetLayouts"][5]["anchors"] = Json::array();
       },
       "native widget layout capabilities differ from actual inventory"},
      {"draggable layout without the personal word", 34, {kAnchors}, Layout(3, "draggable", true),
       "native widget layout capabilities differ from actual inventory"},
  });
}

}  // namespace
}  // namespace pexo::native
