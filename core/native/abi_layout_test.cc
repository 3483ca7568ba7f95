/*
 * Damages one aspect of a metadata document at a time and states the message the layout checks
 * must answer with. A case gives a title, a protocol, extra feature words, an edit of the Json
 * document and the expected message, sometimes followed by build options. An empty message stands
 * for a layout that must be accepted, and a null edit leaves the built document as it is. Since
 * the checks return at the first error, an edit has to respect the rules tested earlier, or a
 * different message would come back.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::BuildOptions;
using testing::ExpectFaults;
using testing::Json;
using testing::Offset;
using testing::RemoveMember;
using testing::SetMember;
using testing::SetWidth;
using testing::Size;
using testing::Width;

// Returns an edit that sets one width; despite its name it is mostly used to make members
// narrower. The closure copies the two pointers and not the characters, so pass string literals or
// other strings that outlive the case.
auto Widen(const char* structure, const char* member, int64_t bytes) {
  return [=](Json& d) { SetWidth(d, structure, member, bytes); };
}

// Covers the protocol rules for target versions and the limits in CheckStructure, from both sides
// where a limit is inclusive. The point structure is 16 bytes long, so a spare member at offset 12
// fits with a width of 4 and fails with 5. The one-byte target version at protocol 31 shows that
// presence alone is the error, not a particular width.
TEST(NativeAbiLayout, IndexedTargetsAndStructures) {
  ExpectFaults({
      {"protocol 31 with a request target version", 31, {},
       [](Json& d) { SetMember(d, "request", "target_version", 0, 33); },
       "native protocol31 cannot carry indexed target versions"},
      {"protocol 31 with a sample target version", 31, {},
       [](Json& d) { SetMember(d, "sample", "target_version", 96, 1); },
       "native protocol31 cannot carry indexed target versions"},
      {"target version 32 wide", 32, {}, Widen("request", "target_version", 32),
       "native indexed reference layout incompatible"},
      {"sample without its target step", 33, {}, [](Json& d) { RemoveMember(d, "sample", "target_step"); },
       "native indexed reference layout incompatible"},
      {"a required structure missing", 33, {},
       [](Json& d) {
         // Taken by reference, so that the changes below reach the document and not a copy.
         Json& s = d["abi"]["structs"];
         // The layout is kept under another key before the old one is erased. The number of
         // structures stays the same, and only the lookup of "point" by name can fail.
         s["pointRenamed"] = s["point"];
         s.erase("point");
       },
       "invalid native structure layout"},
      {"a structure of 257 members", 33, {},
       [](Json& d) {
         // The 255 pads and the two members that point already has make 257, one above the limit.
         // The modulo keeps the one-byte pads inside the 16 bytes, so that the count is the only
         // thing wrong.
         for (int i = 0; i < 255; ++i) SetMember(d, "point", "pad" + std::to_string(i), i % 16, 1);
       },
       "invalid native structure layout"},
      {"a structure of 256 members", 33, {},
       [](Json& d) {
         // With 254 pads the total is exactly 256, which must still pass although the pads overlap
         // one another.
         for (int i = 0; i < 254; ++i) SetMember(d, "point", "pad" + std::to_string(i), i % 16, 1);
       },
       ""},
      {"a structure above 4 MiB", 33, {}, [](Json& d) { testing::Structure(d, "point")["bytes"] = 4194305; },
       "invalid native structure layout"},
      {"a structure without members", 33, {},
       [](Json& d) { testing::Structure(d, "point")["fields"] = Json::object(); },
       "invalid native structure layout"},
      {"a member of width 0", 33, {}, [](Json& d) { SetMember(d, "point", "spare", 0, 0); },
       "native member outside its structure"},
      {"a member past the end", 33, {}, [](Json& d) { SetMember(d, "point", "spare", 12, 5); },
       "native member outside its structure"},
      {"a member at a negative offset", 33, {}, [](Json& d) { SetMember(d, "point", "spare", -1, 1); },
       "native member outside its structure"},
      {"a free member inside", 33, {}, [](Json& d) { SetMember(d, "point", "spare", 12, 4); }, ""},
  });
}

// Checks that the numeric word, the protocol and the numeric members agree. The case with the word
// at protocol 32 needs no edit, because the combination itself is refused before any width is
// read. Protocol 33 documents carry the word without the case asking for it, so the case that
// lacks it has to empty the list of required features. The sample and the recipe row are each
// tried at an older protocol, as either one alone must be enough to fail.
TEST(NativeAbiLayout, NumericLeafAndScopeMembers) {
  ExpectFaults({
      {"leaf display member 8 wide", 33, {"leaf-display-metadata-v1"}, Widen("recipeRow", "display_unit", 8),
       "native leaf metadata layout incompatible"},
      {"numeric word at protocol 32", 32, {"native-numeric-transform-v1"}, nullptr,
       "numeric native metadata requires protocol33"},
      {"numeric display member missing", 34, {}, [](Json& d) { RemoveMember(d, "recipeRow", "display_scaled"); },
       "native numeric metadata layout incompatible"},
      {"numeric sample format 16 wide", 33, {}, Widen("sample", "numeric_format", 16),
       "native indexed numeric metadata layout incompatible"},
      {"numeric sample member at protocol 32", 32, {},
       [](Json& d) { SetMember(d, "sample", "numeric_format", 96, 17); },
       "native numeric wire layout cannot be downgraded"},
      {"numeric row member at protocol 31", 31, {},
       [](Json& d) { SetMember(d, "recipeRow", "display_format", 84, 4); },
       "native numeric wire layout cannot be downgraded"},
      {"protocol 33 without the numeric word", 33, {},
       [](Json& d) { d["requiredFeatures"] = Json::array(); },
       "native protocol33 requires numeric layout capability"},
      {"alarm line scope 8 wide", 32, {"alarm-widget-scope-v1"}, Widen("request", "alarms.line", 8),
       "native alarm widget line scope layout incompatible"},
      {"alarm line scope missing", 32, {"alarm-widget-scope-v1"},
       [](Json& d) { RemoveMember(d, "request", "alarms.line"); },
       "native alarm widget line scope layout incompatible"},
  });
}

// Breaks at least one entry from each of the six width tables. Where an area is a multiple of a
// structure, the wrong width is computed from the size in the document, so the cases keep working
// when the structure changes: 3 filters instead of 4, 21 users instead of 20, 31 interfaces
// instead of 32. The interface name is tried both ways, narrow with the alias word and wide
// without it.
TEST(NativeAbiLayout, FixedGroups) {
  ExpectFaults({
      {"maintenance lease", 33, {}, Widen("request", "maintenance_lease", 36),
       "native maintenance layout incompatible"},
      {"snapshot maintenance area", 33, {},
       [](Json& d) { SetWidth(d, "snapshot", "maintenance", Size(d, "maintenance") - 1); },
       "native maintenance layout incompatible"},
      {"panel rows one byte short", 33, {},
       [](Json& d) { SetWidth(d, "snapshot", "panels.rows", 64 * Size(d, "panelRecord") - 1); },
       "native panel administration layout incompatible"},
      {"panel record name", 33, {}, Widen("panelRecord", "name", 256),
       "native panel administration layout incompatible"},
      {"user filters of three filters", 33, {},
       [](Json& d) { SetWidth(d, "request", "user_edit.query.filters", 3 * Size(d, "userFilter")); },
       "native administration layout incompatible"},
      {"user rows of 21 users", 33, {},
       [](Json& d) { SetWidth(d, "snapshot", "users.rows", 21 * Size(d, "userRecord")); },
       "native administration layout incompatible"},
      {"request identity", 31, {}, Widen("request", "identity", 4), "native scalar layout incompatible"},
      {"recipe reply statuses", 31, {}, Widen("recipeReply", "statuses", 20), "native scalar layout incompatible"},
      {"interface name 33 wide with network aliases", 33, {"windows-network-alias-v1"},
       Widen("networkInterface", "name", 33), "native host-control layout incompatible"},
      {"interface name 129 wide without network aliases", 33, {},
       [](Json& d) {
         // The structure grows by 129 - 33 = 96 bytes together with its member. Otherwise the
         // wider name could reach past the end and be reported by CheckStructure before the width
         // tables are read.
         testing::Structure(d, "networkTransaction")["bytes"] = Size(d, "networkTransaction") + 96;
         SetWidth(d, "networkTransaction", "interface_name", 129);
       },
       "native host-control layout incompatible"},
      {"network reply interfaces", 33, {},
       [](Json& d) { SetWidth(d, "networkReply", "interfaces", 31 * Size(d, "networkInterface")); },
       "native host-control layout incompatible"},
      {"profile password", 33, {}, Widen("request", "profile.password", 72), "native profile layout incompatible"},
  });
}

// Covers the rules that concern placement and not only width, followed by the collection counts.
// In the case where the union starts inside the admin kind, the kind is put 2 bytes before the
// union, so its 4 bytes reach 2 bytes into it. The 300 widgets fail on the count limit of 256,
// before the capacity profile is looked at.
TEST(NativeAbiLayout, AccountUnionTextAndCounts) {
  const std::string account = "native-runtime-variables-v1";
  ExpectFaults({
      {"snapshot 8 bytes past the rounded account", 34, {account},
       [](Json& d) { testing::Structure(d, "snapshot")["bytes"] = Size(d, "snapshot") + 8; },
       "native runtime account layout incompatible"},
      {"user id apart from text", 34, {account},
       [](Json& d) {
         // One byte after the end of text. The width stays a correct 65, so only the gap can cause
         // the error.
         const int64_t at = Offset(d, "snapshot", "text") + Width(d, "snapshot", "text") + 1;
         SetMember(d, "snapshot", "user_id", at, 65);
       },
       "native runtime account layout incompatible"},
      {"user role 32 wide", 34, {account}, Widen("snapshot", "user_role", 32),
       "native runtime account layout incompatible"},
      {"account members without the word", 34, {},
       [](Json& d) { SetMember(d, "snapshot", "user_role", 0, 33); },
       "native runtime account layout requires its feature"},
      {"user replies apart from the union", 33, {},
       [](Json& d) {
         // Moves the user reply 8 bytes away from the group reply while its width remains valid,
         // which leaves the shared starting offset as the broken rule.
         SetMember(d, "snapshot", "users.request_id", Offset(d, "snapshot", "users.request_id") + 8, 8);
       },
       "native administration union layout incompatible"},
      {"admin kind 8 wide", 33, {}, Widen("snapshot", "admin_kind", 8),
       "native administration union layout incompatible"},
      {"union starting inside admin kind", 33, {},
       [](Json& d) { SetMember(d, "snapshot", "admin_kind", Offset(d, "snapshot", "groups.request_id") - 2, 4); },
       "native administration union layout incompatible"},
      {"rows past the connections", 33, {},
       [](Json& d) {
         // Computes where the user rows end and places connections 8 bytes before that point. The
         // region still starts ahead of connections, so the union check passes and the test on the
         // rows is the one that fails.
         const int64_t rows = Offset(d, "snapshot", "users.rows") + Width(d, "snapshot", "users.rows");
         SetMember(d, "snapshot", "connections", rows - 8, Width(d, "snapshot", "connections"));
       },
       "native administration rows outside union"},
      {"request session token of one byte", 33, {}, Widen("request", "session_token", 1),
       "native text layout incompatible"},
      {"connection message missing", 33, {}, [](Json& d) { RemoveMember(d, "connection", "message"); },
       "native text layout incompatible"},
      {"129 pages", 33, {}, [](Json& d) { d["counts"]["pages"] = 129; }, "native layout collection count invalid"},
      {"9 connections", 33, {}, [](Json& d) { d["counts"]["connections"] = 9; },
       "native layout collection count invalid"},
      {"negative toolbar", 33, {}, [](Json& d) { d["counts"]["toolbar"] = -1; },
       "native layout collection count invalid"},
      {"300 widgets without a capacity word", 33, {}, [](Json& d) { d["counts"]["widgets"] = 300; },
       "native layout collection count invalid"},
  });
}

// Goes through the profiles in CheckCapacityProfile, with accepted layouts for adaptive, fixed and
// extended next to the faults. The combined extended case exercises the size additions for
// monitoring and for the account, 65536 and 96 bytes. The last case has no capacity word, so a
// widget area of 512 bytes is refused even though it is larger than needed.
TEST(NativeAbiLayout, CapacityProfiles) {
  const std::string adaptive = "adaptive-widget-capacity-v1";
  const std::string fixed = "fixed-native-capacity-v1";
  const std::string extended = "extended-native-capacity-v1";
  const std::string monitoring = "native-telemetry-monitoring-v1";
  const std::string account = "native-runtime-variables-v1";
  BuildOptions wide;
  // Above 256, so the adaptive area has to double once to 512 bytes; the second case then puts it
  // back to 256 and must fail.
  wide.widgets = 300;
  ExpectFaults({
      {"adaptive 300 widgets in 512 bytes", 33, {adaptive}, nullptr, "", wide},
      {"adaptive 300 widgets in 256 bytes", 33, {adaptive}, Widen("snapshot", "widgets", 256),
       "native adaptive widget capacity layout incompatible", wide},
      {"adaptive fields overlapping widgets", 33, {adaptive},
       [](Json& d) { SetMember(d, "snapshot", "fields", Offset(d, "snapshot", "widgets") + 8, 1024); },
       "native adaptive widget capacity layout incompatible"},
      {"fixed profile", 32, {fixed}, nullptr, ""},
      {"fixed fields apart from widgets", 32, {fixed},
       [](Json& d) { SetMember(d, "snapshot", "fields", Offset(d, "snapshot", "fields") + 8, 4096); },
       "native fixed capacity layout incompatible"},
      {"fixed samples of 4095 samples", 33, {fixed},
       [](Json& d) { SetWidth(d, "snapshot", "samples", 4095 * Size(d, "sample")); },
       "native fixed capacity layout incompatible"},
      {"extended profile", 34, {extended}, nullptr, ""},
      {"extended with monitoring and account", 34,
       {extended, monitoring, account, "page-scoped-telemetry-v1"}, nullptr, ""},
      {"extended snapshot 8 bytes larger", 34, {extended},
       [](Json& d) { testing::Structure(d, "snapshot")["bytes"] = Size(d, "snapshot") + 8; },
       "native extended capacity layout incompatible"},
      {"extended samples right after fields", 34, {extended},
       [](Json& d) {
         // The fields area is 4096 bytes long, so an offset of 4095 makes the samples overlap its
         // last byte. The samples keep their width, and the snapshot keeps its size.
         SetMember(d, "snapshot", "samples", Offset(d, "snapshot", "fields") + 4095, Width(d, "snapshot", "samples"));
       },
       "native extended capacity layout incompatible"},
      {"a wider widget area without a capacity word", 33, {}, Widen("snapshot", "widgets", 512),
       "native larger widget layout requires an explicit capacity feature"},
  });
}

}  // namespace
}  // namespace pexo::native
