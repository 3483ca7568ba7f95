/*
 * Pins which native metadata documents parse and, for refused ones, the message they give. The
 * tests take a valid Json document from Build for a protocol and a list of feature words, change
 * it as Json or as serialized text, and parse it directly or through ParseMessage, where an empty
 * string means success. Rows given to ExpectFaults hold a name, the protocol, the feature words,
 * an edit or nullptr, and the expected message. Parsing reports the first rule that fails, so a
 * row aimed at one rule has to leave the earlier ones satisfied, and the expected messages also
 * fix the order of the checks.
 */
#include "core/native/metadata.h"

#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"
#include "core/native/testing/metadata_builder.h"

namespace pexo::native {
namespace {

using testing::Build;
using testing::ExpectFaults;
using testing::Fault;
using testing::Json;
using testing::ParseMessage;
using testing::Text;

// The baseline for the fault tables below: if a built document did not pass unedited, a refusal
// there could come from the builder instead of the edit.
TEST(NativeMetadata, GeneratedDocumentsPassForEveryProtocol) {
  for (int protocol : {31, 32, 33, 34}) {
    SCOPED_TRACE(protocol);
    Metadata m;
    ASSERT_TRUE(ParseMetadata(Text(Build(protocol)), m).ok());
    EXPECT_EQ(m.protocol, protocol);
    // Four signals, at indexes 0 to 3, is the count without feature words. Later edits rely on it:
    // signals[4] exists only in documents built with the internal variables word.
    EXPECT_EQ(m.signals.size(), 4u);
    EXPECT_EQ(m.abi.Width("request", "text"), 4097);
  }
  // Protocol 34 is the only one that can carry this list, because several word groups are refused
  // below it.
  EXPECT_EQ(ParseMessage(Text(Build(34, testing::AllCompatibleFeatures()))), "");
  // The document with every inventory at its limit, as the benchmark parses it.
  const std::string largest = testing::LargestDocument();
  // Checked apart from the parse so that an oversized builder result shows up as a size problem
  // and not only as the general bounds message.
  EXPECT_LE(largest.size(), kMaxMetadataBytes);
  EXPECT_EQ(ParseMessage(largest), "");
}

// Covers both ends of the size bound and what may follow the document. An empty input and one that
// is a byte too long share one message, so that message alone does not tell which end was crossed.
TEST(NativeMetadata, ReadingBoundsAndTrailingContent) {
  const std::string valid = Text(Build(33));
  EXPECT_EQ(ParseMessage(""), "bounded compiled native metadata required");
  // Padding brings the text to exactly kMaxMetadataBytes, so the limit is inclusive and trailing
  // spaces count towards it. The next case adds one more space, and the same document is refused.
  EXPECT_EQ(ParseMessage(valid + std::string(kMaxMetadataBytes - valid.size(), ' ')), "");
  EXPECT_EQ(ParseMessage(valid + std::string(kMaxMetadataBytes + 1 - valid.size(), ' ')),
            "bounded compiled native metadata required");
  EXPECT_EQ(ParseMessage(valid + " \n"), "");
  // A second complete JSON value is refused just like the stray letter below; only white space may
  // follow the closing brace.
  EXPECT_EQ(ParseMessage(valid + "{}"), "trailing native metadata");
  EXPECT_EQ(ParseMessage(valid + " x"), "trailing native metadata");
}

TEST(NativeMetadata, ReaderMatchesMembersWithoutLetterCaseAndTakesTheLaterValue) {
  Json doc = Build(33);
  Json alarm = doc["alarms"][0];
  // These keys differ from the usual spelling only in letter case, for example Id for ID and GROUP
  // for Group. The values 1 and 2 are distinct, so a machine and index stored in each other's
  // place would not pass the Index check below.
  doc["alarms"][0] = {{"Id", alarm["ID"]}, {"label", "x"}, {"GROUP", "g"}, {"machine", 1}, {"index", 2}};
  // This value must lose. If the reader kept the first of two matching members, the protocol would
  // stay 99 and the parse would fail.
  doc["protocol"] = 99;
  std::string text = Text(doc);
  // Dropping the closing brace lets the next line append members as raw text. That fixes PROTOCOL
  // after protocol in the byte order, which is what decides the winner, and the appended text
  // brings its own closing brace.
  text.pop_back();
  text += R"(,"PROTOCOL":33,"pageSignals":null,"builderLocalSlots":null})";
  Metadata m;
  ASSERT_EQ(ParseMetadata(text, m).text(), "");
  EXPECT_EQ(m.protocol, 33);
  EXPECT_EQ(m.alarms[0].ID, "overheat");
  EXPECT_EQ(m.alarms[0].Index, 2);
  // A null leaves the optional member without a value, so it reads as absent and not as an empty
  // list.
  EXPECT_FALSE(m.pageSignals.has_value());

  // Letters whose case folding reaches an ASCII letter match it too.
  Json folded = Build(33);
  std::string f = Text(folded);
  // The 7 replaced bytes are the name with its quotes. U+017F, the long s, folds to a plain s, so
  // the escaped name still matches lines.
  f.replace(f.find("\"lines\""), 7, R"("line\u017F")");
  EXPECT_EQ(ParseMessage(f), "");
  // U+0161 is an s with a caron and does not fold to an ASCII letter, so the name becomes unknown.
  // The 12 bytes replaced are the quoted name written above, with its six-byte escape.
  f.replace(f.find(R"("line\u017F")"), 12, R"("line\u0161")");
  EXPECT_NE(ParseMessage(f).find("unknown field"), std::string::npos);

  // An escaped member name is matched after its escapes are resolved.
  Json esc = Build(33);
  std::string t = Text(esc);
  t.replace(t.find("\"projectId\""), 11, R"("project\u0049d")");
  EXPECT_EQ(ParseMessage(t), "");
}

// Refusals by the decoding step, before any document rule runs. The numeric cases edit the
// serialized text because the spelling of the number is what is tested: 33.0 and 1e0 are whole
// values but are still refused for an integer member.
TEST(NativeMetadata, ReaderRefusals) {
  const struct {
    const char* name;
    // A function builds the text, so the work happens inside the loop, under the trace that names
    // the case.
    std::function<std::string()> text;
    const char* contains;
  } cases[] = {
      {"unknown member at depth",
       [] {
         Json d = Build(33);
         // An extra member three levels below abi is refused like one at the top, so strictness
         // holds for nested objects too.
         d["abi"]["structs"]["request"]["fields"]["text"]["align"] = 8;
         return Text(d);
       },
       "unknown field \"align\""},
      {"unknown top-level member",
       [] {
         Json d = Build(33);
         d["extra"] = 1;
         return Text(d);
       },
       "unknown field \"extra\""},
      {"integer written with a fraction",
       [] {
         std::string t = Text(Build(33));
         // Replaces the first occurrence, whichever object holds it; the 13 bytes are the quoted
         // name, the colon and 33. If the serialized spelling ever changed, find would return npos
         // and replace would throw instead of leaving the document valid.
         t.replace(t.find("\"protocol\":33"), 13, "\"protocol\":33.0");
         return t;
       },
       "cannot decode number 33.0 into int64"},
      {"integer written with an exponent",
       [] {
         std::string t = Text(Build(33));
         t.replace(t.find("\"formatVersion\":1"), 17, "\"formatVersion\":1e0");
         return t;
       },
       "cannot decode number 1e0"},
      {"integer beyond 64 bits",
       [] {
         std::string t = Text(Build(33));
         // 9223372036854775808 is 2^63, one more than the largest int64. The number must be
         // refused, not wrapped to a negative value or clamped.
         t.replace(t.find("\"protocol\":33"), 13, "\"protocol\":9223372036854775808");
         return t;
       },
       "cannot decode number 9223372036854775808"},
      {"string where an integer stands",
       [] {
         Json d = Build(33);
         // A quoted number is not converted, even though its text would be a valid integer.
         d["counts"]["pages"] = "3";
         return Text(d);
       },
       "cannot decode string into int64"},
      {"malformed JSON", [] { return std::string("{\"protocol\":"); }, "json:"},
      {"control byte in a string", [] { return std::string("{\"projectId\":\"a\x01\"}"); }, "json:"},
      {"bad escape", [] { return std::string(R"({"projectId":"\q"})"); }, "json:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = ParseMessage(c.text());
    // Looks for a part of the message because the decoder adds its own context around it. The
    // three malformed inputs at the end of the table pin only the json: marker, not the wording of
    // the syntax error.
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
  }
}

TEST(NativeMetadata, FeatureWords) {
  // Holds sixteen words; the numeric transform word added below makes the seventeen. Fixed and
  // adaptive capacity are both in it, a pair refused by a later gate, so this list is fit for
  // testing the limit but not for a document that should pass.
  const std::vector<std::string> general17 = {
      "structured-variable-catalog-v1",  "windows-network-alias-v1",
      "leaf-display-metadata-v1",        "page-scoped-telemetry-v1",
      "adaptive-widget-capacity-v1",     "alarm-widget-scope-v1",
      "widget-tabs-v1",                  "rozoriz-panels-v1",
      "native-dynamic-array-references-v1", "native-typed-list-sources-v1",
      "native-typed-list-catalog-bindings-v1", "native-typed-list-write-limits-v1",
      "native-typed-resource-dispatch-v1", "native-transactional-recipe-dispatch-v1",
      "native-page-builder-local-state-v1", "fixed-native-capacity-v1"};
  // The returned edit replaces the document's whole word list, including whatever Build put there.
  // It keeps its own copy of the words because it runs after the argument is gone.
  auto words = [](std::vector<std::string> w) { return [w](Json& d) { d["requiredFeatures"] = w; }; };
  std::vector<std::string> at33 = general17;
  at33.insert(at33.begin(), "native-numeric-transform-v1");
  // Repeats of one word separate counting from classification. At protocol 34, 27 copies exceed
  // the limit and give the limit message; 26 copies pass the limit and are then refused as
  // duplicates.
  std::vector<std::string> twentySeven(27, "widget-tabs-v1");
  std::vector<std::string> twentySix(26, "widget-tabs-v1");
  // Group A words answer a repeat differently from general ones: line pages listed twice at
  // protocol 34 gives the operator channel message, while widget tabs listed twice gives the
  // duplicate message. Changing how a word is classified therefore changes which message a repeat
  // produces.
  ExpectFaults({
      {"seventeen general words at protocol 33", 33, {}, words(at33), "too many native feature requirements"},
      {"limit counted before any word is classified", 34, {}, words(twentySeven),
       "too many native feature requirements"},
      {"within the limit the repeat is refused", 34, {}, words(twentySix),
       "unsupported or duplicate native feature requirement"},
      {"general word twice", 33, {}, words({"native-numeric-transform-v1", "widget-tabs-v1", "widget-tabs-v1"}),
       "unsupported or duplicate native feature requirement"},
      {"unknown word", 31, {}, words({"teleport-v1"}), "unsupported or duplicate native feature requirement"},
      {"group A below 34", 33, {}, words({"native-numeric-transform-v1", "native-line-pages-v1"}),
       "optional operator channel requires its explicit protocol34 capability"},
      {"group A twice at 34", 34, {},
       words({"native-numeric-transform-v1", "native-line-pages-v1", "native-line-pages-v1"}),
       "optional operator channel requires its explicit protocol34 capability"},
      {"group B below 34", 32, {}, words({"native-builder-image-anchors-v1"}),
       "native widget layout requires explicit protocol34 capability"},
      {"group C below 34", 31, {}, words({"native-runtime-internal-variables-v1"}),
       "internal/maintained state requires explicit future protocol34"},
      {"group D below 34", 33, {}, words({"native-numeric-transform-v1", "native-chart-live-series-v1"}),
       "native chart extensions require explicit future protocol34"},
  });
  // At protocol 34 the seventeen words pass the limit (and fail a later rule).
  Json doc = Build(34);
  std::vector<std::string> at34 = at33;
  doc["requiredFeatures"] = at34;
  const std::string message = ParseMessage(Text(doc));
  // The same seventeen words are over the limit at protocol 33, so this shows that the limit
  // depends on the protocol. The second check holds because fixed and adaptive capacity cannot
  // stand together.
  EXPECT_NE(message, "too many native feature requirements");
  EXPECT_NE(message, "");
  // Counted words raise the limit: 26 plus the eight counted ones.
  EXPECT_EQ(testing::AllCompatibleFeatures().size(), 32u);
}

// Besides refusals, the table holds rows that expect an empty message. They mark the accepted side
// of a rule, such as a project of 160 bytes against 161, lower-case digits in an identity, or a
// maintained command that is not internal.
TEST(NativeMetadata, DocumentRules) {
  // One message covers identity, project, versions, ABI header and inventory counts, so it cannot
  // show which condition failed. A row using it should break just one of them; the protocol 30
  // row, for instance, changes the ABI protocol as well, so that the two still agree.
  const char* kScope = "native scope/protocol/capacity mismatch";
  const std::string internal = "native-runtime-internal-variables-v1";
  // Build supplies the content that goes with a word: listing internal, indexed, dynamic and
  // composites passes with no edit. The failing rows therefore either leave a word out or take its
  // content away, here the flag on signals[4].
  const std::string indexed = "native-runtime-internal-indexed-arrays-v1";
  const std::string composites = "native-runtime-internal-composites-v1";
  const std::string dynamic = "native-dynamic-array-references-v1";
  // Listing this word also makes Build set the typedListSources flag, which is why the row for a
  // word without its flag has to set it to false.
  const std::string sources = "native-typed-list-sources-v1";
  const std::string dispatch = "native-typed-resource-dispatch-v1";
  // Builds an edit that overwrites one top-level member. Key and value are captured by copy, since
  // the edit runs later than the call that made it.
  auto set = [](const char* key, Json value) { return [key, value](Json& d) { d[key] = value; }; };
  // Words and content are checked in both directions: content without its word fails, and so does
  // a word without its content. Bounded counts are tried one past the limit, such as 4097 roots or
  // slots, 65 machines and 129 permissions.
  ExpectFaults({
      // Internal signals and commands.
      {"internal indexed signal without its word", 34, {internal, dynamic, composites},
       [](Json& d) { d["signals"][4]["indexed"] = true; },
       "indexed Internal signals require explicit future34 feature and composite roots"},
      {"internal indexed signal without composite roots", 34, {internal, indexed, dynamic}, nullptr,
       "indexed Internal signals require explicit future34 feature and composite roots"},
      {"indexed word without such a signal", 34, {internal, indexed, dynamic, composites},
       [](Json& d) { d["signals"][4]["indexed"] = false; },
       "indexed Internal signals require explicit future34 feature and composite roots"},
      {"indexed word with both present", 34, {internal, indexed, dynamic, composites}, nullptr, ""},
      {"maintained internal command", 34, {internal}, [](Json& d) { d["commands"][1]["mode"] = 2; },
       "maintained Internal command requires its explicit native capability"},
      {"maintained command that is not internal", 34, {}, [](Json& d) { d["commands"][0]["mode"] = 2; }, ""},
      {"internal signal without its word", 34, {}, [](Json& d) { d["signals"][0]["internal"] = true; },
       "Internal metadata requires its explicit native capability"},
      {"internal word with nothing internal", 34, {internal},
       [](Json& d) {
         // Index 4 is the fifth signal and index 1 the second command, which Build adds for the
         // internal word. Removing both leaves the word listed with nothing internal to justify
         // it.
         d["signals"].erase(4);
         d["commands"].erase(1);
       },
       "Internal metadata requires its explicit native capability"},
      {"composite roots above 4096", 34, {internal, composites}, set("internalCompositeRoots", 4097),
       "Internal composite leaves require their explicit native capability and bounded root inventory"},
      {"negative composite roots", 34, {internal}, set("internalCompositeRoots", -1),
       "Internal composite leaves require their explicit native capability and bounded root inventory"},
      {"composite roots without anything internal", 34, {composites}, nullptr,
       "Internal composite leaves require their explicit native capability and bounded root inventory"},
      {"composite word with no roots", 34, {internal, composites}, set("internalCompositeRoots", 0),
       "Internal composite leaves require their explicit native capability and bounded root inventory"},
      // Internal authority layout.
      {"protocol 34 without the authority member", 34, {},
       [](Json& d) { testing::RemoveMember(d, "snapshot", "user.panel.internal_control"); },
       "future protocol34 internal authority layout required"},
      {"authority member of the wrong width", 34, {},
       [](Json& d) { testing::SetWidth(d, "snapshot", "user.panel.internal_control", 4); },
       "future protocol34 internal authority layout required"},
      {"authority member below 34", 33, {},
       [](Json& d) { testing::SetMember(d, "snapshot", "user.panel.internal_control", 0, 8); },
       "legacy protocol cannot accept future internal authority layout"},
      // Local renderer slots.
      {"slots without the word", 34, {}, set("builderLocalSlots", 4),
       "Local renderer slots require explicit protocol34 capability and bounded inventory"},
      {"slots word below 34", 33, {"native-page-builder-local-state-v1"}, nullptr,
       "Local renderer slots require explicit protocol34 capability and bounded inventory"},
      {"slots above 4096", 34, {"native-page-builder-local-state-v1"}, set("builderLocalSlots", 4097),
       "Local renderer slots require explicit protocol34 capability and bounded inventory"},
      // Typed lists.
      {"typed list sources without the word", 33, {}, set("typedListSources", true),
       "typed list native metadata requires its explicit feature"},
      {"typed list word without the flag", 33, {sources}, set("typedListSources", false),
       "typed list native metadata requires its explicit feature"},
      {"typed catalog bindings without the word", 33, {}, set("typedListCatalogBindings", true),
       "typed catalog native metadata requires its explicit feature"},
      {"resource dispatch at protocol 32", 32, {sources, dynamic, dispatch}, nullptr,
       "finite operational resource dispatch requires explicit native33 list/indexed capabilities"},
      {"resource dispatch without list sources", 33, {dynamic, dispatch}, nullptr,
       "finite operational resource dispatch requires explicit native33 list/indexed capabilities"},
      {"resource dispatch without the word", 33, {sources, dynamic}, set("typedResourceDispatch", true),
       "finite operational resource dispatch requires explicit native33 list/indexed capabilities"},
      // Scope.
      {"identity of sixteen zeros", 33, {}, set("identity", "0000000000000000"), kScope},
      {"identity of fifteen digits", 33, {}, set("identity", "0C0FFEE12345678"), kScope},
      {"identity that is not hexadecimal", 33, {}, set("identity", "0C0FFEE12345678G"), kScope},
      {"identity with lower-case digits", 33, {}, set("identity", "00c0ffee12345678"), ""},
      {"empty project", 33, {}, set("projectId", ""), kScope},
      {"project of 161 bytes", 33, {}, set("projectId", std::string(161, 'p')), kScope},
      {"project of 160 bytes", 33, {}, set("projectId", std::string(160, 'p')), ""},
      {"format version 2", 33, {}, set("formatVersion", 2), kScope},
      {"protocol 30", 31, {}, [](Json& d) { d["protocol"] = d["abi"]["protocol"] = 30; }, kScope},
      {"ABI of another protocol", 33, {}, [](Json& d) { d["abi"]["protocol"] = 34; }, kScope},
      {"ABI format version", 33, {}, [](Json& d) { d["abi"]["formatVersion"] = 0; }, kScope},
      {"big-endian ABI", 33, {}, [](Json& d) { d["abi"]["endian"] = "big"; }, kScope},
      {"22 structures", 33, {},
       [](Json& d) { d["abi"]["structs"]["historyMappingRow"] = d["abi"]["structs"]["point"]; },
       kScope},
      {"65 machines", 33, {},
       [](Json& d) {
         while (d["machines"].size() < 65) d["machines"].push_back(d["machines"][0]);
       },
       kScope},
      {"129 permissions", 33, {},
       [](Json& d) {
         while (d["permissions"].size() < 129) d["permissions"].push_back("p");
       },
       kScope},
      // Protocol gates.
      {"indexed references at 31", 31, {dynamic}, nullptr, "indexed native references require protocol32"},
      {"fixed capacity at 31", 31, {"fixed-native-capacity-v1"}, nullptr,
       "fixed native capacity requires protocol32 without adaptive capacity"},
      {"fixed with adaptive capacity", 32, {"fixed-native-capacity-v1", "adaptive-widget-capacity-v1"}, nullptr,
       "fixed native capacity requires protocol32 without adaptive capacity"},
      {"extended capacity at 33", 33, {"extended-native-capacity-v1"}, nullptr,
       "extended native capacity requires exclusive protocol34 capacity profile"},
      {"extended with adaptive capacity", 34, {"extended-native-capacity-v1", "adaptive-widget-capacity-v1"},
       nullptr, "extended native capacity requires exclusive protocol34 capacity profile"},
      // Signal flags.
      {"indexed signal without the word", 33, {}, [](Json& d) { d["signals"][1]["indexed"] = true; },
       "indexed native signal capability required"},
      {"guarded target on a text signal", 33, {"native-typed-list-write-limits-v1"},
       [](Json& d) { d["signals"][1]["guardedTarget"] = true; },
       "guarded numeric targets require protocol33 numeric samples"},
      {"guarded target at 32", 32, {}, [](Json& d) { d["signals"][0]["guardedTarget"] = true; },
       "guarded numeric targets require protocol33 numeric samples"},
      {"resource dispatch without an indexed signal", 33, {sources, dynamic, dispatch},
       [](Json& d) { d["signals"][0]["indexed"] = false; },
       "finite operational resource metadata requires actual indexed signals"},
      {"write limits without a guarded signal", 33, {"native-typed-list-write-limits-v1"},
       [](Json& d) { d["signals"][3]["guardedTarget"] = false; },
       "guarded target metadata requires its explicit native engine feature"},
      {"guarded signal without write limits", 33, {}, [](Json& d) { d["signals"][0]["guardedTarget"] = true; },
       "guarded target metadata requires its explicit native engine feature"},
  });
}

// The first failing rule decides when a document breaks two.
TEST(NativeMetadata, OrderOfChecksDecidesBetweenTwoFaults) {
  // A row here breaks two rules on purpose and expects the message of the earlier one. Moving a
  // check within the pipeline makes a row report its other fault, even if each rule still works by
  // itself.
  ExpectFaults({
      {"group word before a line recipe fault", 33, {},
       [](Json& d) {
         d["requiredFeatures"].push_back("native-line-pages-v1");
         // The recipe fault would be reported by a later step; the word group is refused while the
         // feature words are still being classified.
         d["lineRecipes"] = Json::array({{{"line", 9}, {"id", "x"}, {"targets", Json::array()}}});
       },
       "optional operator channel requires its explicit protocol34 capability"},
      {"line recipes before telemetry monitoring", 34, {},
       [](Json& d) {
         d["lineRecipes"] = Json::array({{{"line", 0}, {"id", "x"}, {"targets", Json::array()}}});
         // An empty list is still a list that is present, here without the monitoring word, but
         // the line recipe check answers first.
         d["monitoringCatalogs"] = Json::array();
       },
       "invalid native line recipe capability"},
      {"composite roots before scope", 34, {},
       [](Json& d) {
         // One root without the composite word breaks the composite rule, and the identity below
         // is too short for the scope rule.
         d["internalCompositeRoots"] = 1;
         d["identity"] = "0";
       },
       "Internal composite leaves require their explicit native capability and bounded root inventory"},
      {"indexed target layout before signal flags", 31, {},
       [](Json& d) {
         testing::SetMember(d, "request", "target_version", 0, 33);
         // This flag lacks its word and would give the indexed signal message. The target layout
         // is checked before signal flags, so the member added above decides.
         d["signals"][0]["indexed"] = true;
       },
       "native protocol31 cannot carry indexed target versions"},
      {"layouts before inventories", 33, {},
       [](Json& d) {
         testing::SetWidth(d, "maintenance", "code", 96);
         d["machines"][0]["line"] = 7;
       },
       "native maintenance layout incompatible"},
      {"page telemetry before Tabs", 34, {"page-scoped-telemetry-v1"},
       [](Json& d) {
         // Index 99 lies past the end of the signal list. The page-scoped word is listed, so the
         // fault is the index and not a missing capability.
         d["pageSignals"][0] = Json::array({99});
         d["tabTelemetry"] = Json::array();
       },
       "native page telemetry signal invalid"},
      {"widget layouts before inventories", 34, {},
       [](Json& d) {
         // Even an empty layout list counts as an inventory and needs its capability, so this line
         // alone is enough for the expected message.
         d["widgetLayouts"] = Json::array();
         d["alarms"][0]["Machine"] = 9;
       },
       "native widget layout inventory requires explicit capabilities"},
      {"inventories before alarm configuration", 34, {"native-alarm-configuration-widgets-v1"},
       [](Json& d) {
         d["alarms"][0]["Machine"] = 9;
         // Both lists get the same bad machine index, so only the message tells which check ran.
         // The alarm binding belongs to the inventories, which come before the operator channels.
         d["alarmDefinitions"][0]["machine"] = 9;
       },
       "invalid native alarm binding"},
      {"maintenance group before scalar group", 33, {},
       [](Json& d) {
         // The request width is changed first but reported second: the order of the checks
         // decides, not the order of the edits.
         testing::SetWidth(d, "request", "action", 8);
         testing::SetWidth(d, "maintenance", "message", 512);
       },
       "native maintenance layout incompatible"},
  });
}

}  // namespace
}  // namespace pexo::native
