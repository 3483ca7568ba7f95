/*
 * Feeds deliberately altered metadata to the channel checks and compares the outcome with the
 * exact error text. Each table row gives a title, a protocol number, the feature words to list, an
 * optional edit of the JSON and the expected message, where an empty message means the metadata is
 * accepted. Since a validator stops at its first failure, an edit has to pass the earlier checks
 * to reach the one it is aimed at. Changing the order of checks in a validator can therefore
 * change the message a row should expect.
 */
#include <gtest/gtest.h>

#include "core/native/testing/fault_table.h"

namespace pexo::native {
namespace {

using testing::ExpectFaults;
using testing::Json;
using testing::Offset;
using testing::SetMember;
using testing::SetWidth;
using testing::Size;

// Words that the rows list to switch a channel on. Monitoring rows that go beyond the feature
// check list the page-scoped word too, since the validator refuses monitoring without it.
const std::string kPages = "page-scoped-telemetry-v1";
const std::string kMonitoring = "native-telemetry-monitoring-v1";
const std::string kAlarmConfiguration = "native-alarm-configuration-widgets-v1";
const std::string kHistoryMapping = "native-history-mapping-selection-v1";

// The rows follow the order of the validator: feature gating, binding, structure sizes, digests,
// catalogs, and finally the request envelope. The first two list no feature word and so exercise
// the branch that forbids any monitoring data.
TEST(NativeChannels, TelemetryMonitoring) {
  // The inner lambda captures by value because it runs after this call has returned, when key and
  // value as parameters are gone. The captured key is still a pointer, so it has to refer to a
  // string literal.
  auto binding = [](const char* key, Json value) { return [=](Json& d) { d["telemetryMonitoring"][key] = value; }; };
  // Changes only the first catalog. The row that sets variable 9 thus needs another catalog in the
  // base metadata that already uses 9.
  auto catalog = [](const char* key, Json value) { return [=](Json& d) { d["monitoringCatalogs"][0][key] = value; }; };
  // Shared by several rows because the validator reports the feature word, the binding and the
  // widths of the valid-until members in a single condition.
  const char* kQualified = "native telemetry monitoring requires qualified protocol34 metadata";
  ExpectFaults({
      {"binding without the word", 34, {}, [](Json& d) { d["telemetryMonitoring"] = Json::object(); },
       "monitoring ABI requires its explicit feature and qualified binding"},
      {"valid-until member without the word", 34, {},
       [](Json& d) { SetMember(d, "sample", "monitoring_valid_until_ms", 120, 8); },
       "monitoring ABI requires its explicit feature and qualified binding"},
      {"monitoring without page-scoped telemetry", 34, {kMonitoring}, nullptr, kQualified},
      {"binding absent", 34, {kMonitoring, kPages}, [](Json& d) { d.erase("telemetryMonitoring"); }, kQualified},
      {"binding of another feature", 34, {kMonitoring, kPages}, binding("feature", "other"), kQualified},
      {"binding format version 2", 34, {kMonitoring, kPages}, binding("formatVersion", 2), kQualified},
      {"row valid-until 4 wide", 34, {kMonitoring, kPages},
       [](Json& d) { SetWidth(d, "recipeRow", "monitoring_valid_until_ms", 4); }, kQualified},
      {"sample valid-until at 120", 34, {kMonitoring, kPages},
       [](Json& d) { SetMember(d, "sample", "monitoring_valid_until_ms", 120, 8); },
       "native monitoring sample/row ABI is incompatible"},
      {"upper-case model digest", 34, {kMonitoring, kPages},
       [](Json& d) {
         std::string s = d["telemetryMonitoring"]["modelSHA256"];
         // Upper-casing keeps the length and the hex digits, so only the lower-case rule can fail.
         // This needs a digest with at least one letter from a to f. The cast to unsigned char is
         // required because toupper is undefined for negative values other than EOF.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["telemetryMonitoring"]["modelSHA256"] = s;
       },
       "native monitoring identity is not an exact SHA256"},
      {"catalogs absent", 34, {kMonitoring, kPages}, [](Json& d) { d.erase("monitoringCatalogs"); },
       "bounded monitoring catalog metadata required"},
      {"variable taken twice", 34, {kMonitoring, kPages}, catalog("variable", 9),
       "invalid native monitoring catalog scope"},
      {"variable 4096", 34, {kMonitoring, kPages}, catalog("variable", 4096),
       "invalid native monitoring catalog scope"},
      {"id with a slash", 34, {kMonitoring, kPages}, catalog("id", "a/b"), "invalid native monitoring catalog scope"},
      {"id with a trailing space", 34, {kMonitoring, kPages}, catalog("id", "speed "),
       "invalid native monitoring catalog scope"},
      {"indices on a scalar", 34, {kMonitoring, kPages}, catalog("isArray", false),
       "invalid native monitoring catalog scope"},
      {"indices repeated", 34, {kMonitoring, kPages}, catalog("indices", Json::array({3, 3})),
       "invalid monitored array indices"},
      {"index beyond 32 bits", 34, {kMonitoring, kPages}, catalog("indices", Json::array({2147483648LL})),
       "invalid monitored array indices"},
      {"catalogs 127 catalogs wide", 34, {kMonitoring, kPages},
       [](Json& d) { SetWidth(d, "monitoringRequest", "catalogs", 127 * 8); },
       "monitoring request ABI mismatch: catalogs"},
      {"revision 4 wide", 34, {kMonitoring, kPages}, [](Json& d) { SetWidth(d, "monitoringRequest", "revision", 4); },
       "monitoring request ABI mismatch: revision"},
      {"request not at the start", 34, {kMonitoring, kPages},
       [](Json& d) { SetMember(d, "monitoringRequest", "request", 8, Size(d, "request")); },
       "invalid monitoring scope ABI"},
      {"envelope 8 bytes larger", 34, {kMonitoring, kPages},
       [](Json& d) { testing::Structure(d, "monitoringRequest")["bytes"] = Size(d, "monitoringRequest") + 8; },
       "invalid monitoring envelope size"},
      {"catalog members swapped", 34, {kMonitoring, kPages},
       [](Json& d) {
         // After both edits the members are still 4 bytes wide inside an 8-byte entry, so the
         // width checks pass. The swap is noticed by the offset tests that share a condition with
         // the envelope size.
         SetMember(d, "monitoringCatalog", "variable", 4, 4);
         SetMember(d, "monitoringCatalog", "index", 0, 4);
       },
       "invalid monitoring envelope size"},
      {"catalog count out of place", 34, {kMonitoring, kPages},
       [](Json& d) {
         // Moves the counter onto the place of catalog_overflow, from request + 8 to request + 12.
         // Its width and the envelope size stay as they were, so the final offset loop is the
         // first to notice.
         SetMember(d, "monitoringRequest", "catalog_count", Offset(d, "monitoringRequest", "catalog_count") + 4, 4);
       },
       "monitoring envelope offset mismatch: catalog_count"},
  });
}

TEST(NativeChannels, AlarmConfiguration) {
  // Edits one entry of the existing catalog. Rows about duplicates change entry 1 so that it
  // clashes with another entry, while rows about a single bad value change entry 0.
  auto definition = [](int i, const char* key, Json value) {
    return [=](Json& d) { d["alarmDefinitions"][i][key] = value; };
  };
  auto definitions = [](int count) {
    return [=](Json& d) {
      // Starts from an empty list so that definitions already in the base metadata do not count
      // towards the limit of machine 0.
      d["alarmDefinitions"] = Json::array();
      for (int i = 0; i < count; ++i) {
        // Ids a0, a1 and so on, and slots 0, 1 and so on in group g, are all distinct. Only the
        // limit per machine can then refuse the list, as 1001 entries are still well under the
        // 4096 allowed overall.
        d["alarmDefinitions"].push_back(
            {{"machine", 0}, {"id", "a" + std::to_string(i)}, {"groupId", "g"}, {"index", i}});
      }
    };
  };
  // The fourth edit member also lies inside the 12 bytes of the row, yet the count message is
  // expected because the count is compared before any overlap. The id g1/0 must be accepted: its
  // key starts with i, while the key of slot 0 in group g1 starts with s.
  ExpectFaults({
      {"definitions without the word", 34, {}, [](Json& d) { d["alarmDefinitions"] = Json::array(); },
       "alarm configuration catalog requires its explicit capability"},
      {"definitions absent", 34, {kAlarmConfiguration}, [](Json& d) { d.erase("alarmDefinitions"); },
       "invalid native alarm configuration scope"},
      {"edit row of 16 bytes", 34, {kAlarmConfiguration},
       [](Json& d) { testing::Structure(d, "alarmConfigurationEdit")["bytes"] = 16; },
       "invalid native alarm configuration row layouts"},
      {"edit with a fourth member", 34, {kAlarmConfiguration},
       [](Json& d) { SetMember(d, "alarmConfigurationEdit", "spare", 11, 1); },
       "invalid native alarm configuration fields"},
      {"reply message 512 wide", 34, {kAlarmConfiguration},
       [](Json& d) { SetWidth(d, "alarmConfigurationReply", "message", 512); },
       "incompatible native alarm configuration field"},
      {"request member renamed", 34, {kAlarmConfiguration},
       [](Json& d) {
         // Removing one member and adding another keeps the count right, so the failure comes from
         // the name lookup, which reports the width message.
         testing::RemoveMember(d, "alarmConfigurationRequest", "activity");
         SetMember(d, "alarmConfigurationRequest", "actividad", 36, 4);
       },
       "incompatible native alarm configuration field"},
      {"two members at one offset", 34, {kAlarmConfiguration},
       [](Json& d) { SetMember(d, "alarmConfigurationValue", "flags", 8, 4); },
       "overlapping native alarm configuration fields"},
      {"definition of a missing machine", 34, {kAlarmConfiguration}, definition(0, "machine", 3),
       "native alarm definition outside its machine or PLC slot"},
      {"negative PLC slot", 34, {kAlarmConfiguration}, definition(0, "index", -1),
       "native alarm definition outside its machine or PLC slot"},
      {"id with a line feed", 34, {kAlarmConfiguration}, definition(0, "id", "a\nb"),
       "invalid native alarm configuration identity"},
      {"group of 121 bytes", 34, {kAlarmConfiguration}, definition(0, "groupId", std::string(121, 'g')),
       "invalid native alarm configuration identity"},
      {"id repeated on a machine", 34, {kAlarmConfiguration}, definition(1, "id", "over-temp"),
       "duplicate or excessive native alarm configuration catalog"},
      {"slot repeated on a machine", 34, {kAlarmConfiguration}, definition(1, "index", 0),
       "duplicate or excessive native alarm configuration catalog"},
      {"an id that reads like a slot", 34, {kAlarmConfiguration}, definition(1, "id", "g1/0"), ""},
      {"1000 definitions on a machine", 34, {kAlarmConfiguration}, definitions(1000), ""},
      {"1001 definitions on a machine", 34, {kAlarmConfiguration}, definitions(1001),
       "duplicate or excessive native alarm configuration catalog"},
  });
}

TEST(NativeChannels, HistoryMapping) {
  // The first row makes no edit and must pass. It shows that the base metadata satisfies this
  // channel, so the failures below come from their edits.
  ExpectFaults({
      {"history mapping", 34, {kHistoryMapping}, nullptr, ""},
      {"every chart series live", 34, {kHistoryMapping, "native-chart-live-series-v1", kPages},
       [](Json& d) {
         // Erasing shifts the following chart to position 0, where the next line marks its series
         // as live. Both steps are needed, as a single archived series in either chart would
         // satisfy the validator.
         d["charts"].erase(0);
         d["charts"][0]["liveSeries"] = {true, true};
       },
       "history mapping selection requires explicit protocol34 and archived chart sources"},
      {"no chart at all", 34, {kHistoryMapping}, [](Json& d) { d["charts"] = Json::array(); },
       "history mapping selection requires explicit protocol34 and archived chart sources"},
      {"request as large as the recipe request", 34, {kHistoryMapping},
       [](Json& d) { testing::Structure(d, "historyMappingRequest")["bytes"] = Size(d, "recipeRequest"); },
       "native history mapping request size collides with another request family"},
      {"row with an extra member", 34, {kHistoryMapping}, [](Json& d) { SetMember(d, "historyMappingRow", "x", 0, 1); },
       "invalid native history mapping fields"},
      {"reply rows of 31 rows", 34, {kHistoryMapping},
       [](Json& d) { SetWidth(d, "historyMappingReply", "rows", 31 * Size(d, "historyMappingRow")); },
       "incompatible native history mapping field"},
      {"request members overlapping", 34, {kHistoryMapping},
       [](Json& d) {
         // Puts limit two bytes into the 4-byte offset member. Both keep their width, so the count
         // and width checks pass and the overlap is what gets reported.
         SetMember(d, "historyMappingRequest", "limit", Offset(d, "historyMappingRequest", "offset") + 2, 4);
       },
       "overlapping native history mapping fields"},
  });
}

}  // namespace
}  // namespace pexo::native
