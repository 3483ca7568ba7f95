/*
 * Generates the metadata documents that tests start from, as JSON built from a protocol number, a
 * list of feature words and a few counts. Build writes a small fixed plant, then adds or changes
 * the keys that the listed words call for. BuildAbi computes the structure layouts with Layout,
 * which turns runs of names and widths into offsets and sizes, and Layouts does the widget
 * layouts. The setters at the end let a test change one offset or width without touching the rest.
 * LargestDocument begins with a full Build and enlarges its collections towards the input bound.
 */
#include "core/native/testing/metadata_builder.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace pexo::native::testing {
namespace {

bool Listed(const std::set<std::string>& f, const std::string& word) { return f.count(word) != 0; }

// Rounds up to a multiple of 8 for values of zero or more: 525 becomes 528, and 528 stays as it
// is.
int64_t Round8(int64_t v) { return (v + 7) / 8 * 8; }

// Lays members out one after the other.
class Layout {
 public:
  // "name:width name:width ..." appended in order.
  Layout& Add(const std::string& spec) {
    // Whitespace separates the items, so a specification may be split over several string literals
    // as long as a space remains between items.
    std::istringstream in(spec);
    std::string item;
    while (in >> item) {
      // Names may contain dots, as in "permissions.bits:16"; only the last colon separates the
      // name from the width.
      const size_t colon = item.rfind(':');
      Add(item.substr(0, colon), std::stoll(item.substr(colon + 1)));
    }
    return *this;
  }
  // Packs the member directly after the furthest end so far, with no padding. In panelRecord,
  // lines therefore starts at 65 + 257 = 322, which is not a multiple of 8.
  Layout& Add(const std::string& name, int64_t width) { return At(name, end_, width); }
  // Places a member at a chosen offset, and replaces any member of the same name. Overlaps are not
  // checked, which is what lets the snapshot's union share its bytes.
  Layout& At(const std::string& name, int64_t offset, int64_t width) {
    members_[name] = {offset, width};
    // Taking the maximum means that placing a member further back does not pull the end back, so a
    // later Add cannot land on top of existing members.
    end_ = std::max(end_, offset + width);
    return *this;
  }
  // Moves only the end, so the next Add starts on a multiple of 8; members already placed keep
  // their offsets.
  Layout& AlignTo8() {
    end_ = Round8(end_);
    return *this;
  }
  // Fixes the total size instead of deriving it from the members. Nothing checks that the members
  // fit within it.
  Layout& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  int64_t end() const { return end_; }
  // Without a fixed size, the total is the end rounded up to 8. It reflects the members added so
  // far, so read it only once the structure is complete.
  int64_t size() const { return size_ >= 0 ? size_ : Round8(end_); }
  Json ToJson() const {
    Json fields = Json::object();
    for (const auto& [name, m] : members_) fields[name] = {{"offset", m.first}, {"bytes", m.second}};
    return Json{{"bytes", size()}, {"fields", fields}};
  }

 private:
  std::map<std::string, std::pair<int64_t, int64_t>> members_;
  int64_t end_ = 0;
  // Negative means that no size was fixed.
  int64_t size_ = -1;
};

// Builds each structure in a map by name. References such as sample, row and request stay valid
// while more structures are added, because std::map does not move its elements. Indexing an
// unknown name creates an empty layout of size 0, so a structure must be filled before another one
// embeds its size.
Json BuildAbi(int protocol, const std::set<std::string>& f, const BuildOptions& o) {
  const bool monitoring = Listed(f, "native-telemetry-monitoring-v1");
  const bool numeric = Listed(f, "native-numeric-transform-v1");
  // Width of the interface name in networkInterface, networkTransaction and networkRequest. The
  // reply grows with it too, since it embeds the first two.
  const int64_t n = Listed(f, "windows-network-alias-v1") ? 129 : 33;
  std::map<std::string, Layout> s;

  // 4 + 4 + 4 + 513 = 525, so the size is 528. The request embeds four of these, or 2112 bytes.
  s["userFilter"].Add("enabled:4 mode:4 invert:4 value:513");
  s["panelRecord"].Add("id:65 name:257 lines:8 machines:8 control:8 enrolled:4");
  s["groupRecord"].Add("id:8 name:257 permissions.bits:16 editable:4 erasable:4");
  s["userRecord"].Add("id:8 group_id:8 name:257 username:257 email:257 group:257 editable:4 erasable:4");
  s["networkConfiguration"].Add(
      "manual:4 prefix:4 default_route:4 autoconnect:4 dns_count:4 address:16 gateway:16 dns:64");
  // The members end at 116, so this is 120. Both networkInterface and networkRequest embed it.
  const int64_t netconf = s["networkConfiguration"].size();
  // The members end at 925 with a 33-byte name, for a size of 928; with 129 bytes they end at
  // 1021, for a size of 1024.
  s["networkInterface"]
      .Add("mac:65 state:129 connection_name:257 connection_uuid:37 carrier:4 address_count:4 dns_count:4")
      .Add("addresses:192 gateway:16 dns:64")
      .Add("name", n)
      .Add("configuration", netconf);
  s["networkTransaction"].Add("state:4 started_ms:8 expires_ms:8 id:37 candidate:257").Add("interface_name", n);
  s["maintenance"].Add(
      "request_id:8 expires_ms:8 stop_requested_ms:8 supported:4 available:4 suspended:4 ready:4 operation:4 "
      "result:4 lease_id:37 owner_build_id:161 code:97 message:513");
  s["connection"].Add("received_ms:8 state:4 status:4 message:64");
  s["point"].Add("at:8 value:8");
  // 24 + 28 = 52 bytes of members round up to 56, so the 100 rows in alarms take 5600 bytes.
  s["alarmRow"].Add("id:8 started:8 ended:8 machine:4 index:4 type:4 quality:4 alarm_id:4 label:4 group:4");

  Layout& sample = s["sample"];
  // The first members fill 32 bytes. The target members of protocol 32 and later add 61 and the
  // numeric members 25, which makes 118 at most and leaves room within the fixed 128.
  sample.Add("value:8 received_ms:8 status:4 reserved:4 text_offset:4 text_length:4");
  if (protocol >= 32) sample.Add("target_version:33 target_flags:4 target_minimum:8 target_maximum:8 target_step:8");
  if (numeric) sample.Add("numeric_format:17 numeric_rounding:4 numeric_decimals:4");
  // The deadline sits at 128 whichever optional members came before it, and raises the sample from
  // 128 to 136 bytes.
  if (monitoring) {
    sample.At("monitoring_valid_until_ms", 128, 8).Size(136);
  } else {
    sample.Size(128);
  }

  Layout& row = s["recipeRow"];
  // These members end at 84. The display and numeric groups below add 12 bytes each, for an end of
  // 108 when both are listed.
  row.Add(
      "index:4 id:4 name:4 author:4 variable:4 path:4 saved:4 current:4 data_type:4 current_type:4 quality:4 "
      "status:4 flags:4 value_count:4 root:4 target_path:4 mapping:4 created_ms:8 revision:8");
  if (Listed(f, "leaf-display-metadata-v1")) row.Add("display_label:4 display_unit:4 display_decimals:4");
  if (numeric) row.Add("display_format:4 display_rounding:4 display_scaled:4");
  // Offset 112 lies beyond the largest possible end of 108, so the deadline has the same place for
  // every combination of the optional groups.
  if (monitoring) row.At("monitoring_valid_until_ms", 112, 8).Size(120);

  // Each point is 16 bytes, so the 2000 points take 32000.
  s["history"]
      .Add("protocol:4 kind:4 identity:8 request_id:8 status:4 chart:4 series:4 count:4 truncated:4 from_ms:8 to_ms:8")
      .Add("points", 2000 * s["point"].size());
  s["alarms"]
      .Add("protocol:4 kind:4 identity:8 request_id:8 total:8 status:4 count:4 offset:4 text_size:4 partial:4")
      .Add("unavailable:4 quality:4")
      .Add("rows", 100 * s["alarmRow"].size())
      .Add("text:32768");
  s["recipeRequest"].Add(
      "protocol:4 action:4 identity:8 request_id:8 operation:4 recipe:4 activity:4 offset:4 limit:4 "
      "show_unchanged:4 mapping_revision:8 source_index:4 leaf_root:4 leaf_type:4 selected:1250 "
      "member_targets:40000 snapshot:65 name:641 notes:8001 search:257 leaf_path:4097 value_json:24579");
  // The reply embeds 32 recipe rows, so its size follows the optional row members: with
  // monitoring, each row is 120 bytes and the rows take 3840.
  s["recipeReply"]
      .Add("protocol:4 kind:4 identity:8 request_id:8 recipe:4 operation:4 state:4 status:4 storage_status:4 count:4")
      .Add("offset:4 next_offset:4 total:4 text_size:4 changed:4 restorable:4 unavailable:4 readonly:4 written:4")
      .Add("attempted:4 rolled_back:4 rollback_status:4 uncertain:4 statuses:24 unfiltered_total:4 failed_index:4")
      .Add("rollback_failed_index:4 mapping_revision:8 restorable_rows:1250 changed_rows:1250")
      .Add("snapshot:65 message:256 notes:8001 text:65536")
      .Add("rows", 32 * row.size());
  s["networkRequest"]
      .Add("protocol:4 action:4 identity:8 request_id:8 operation:4 activity:4 transaction_id:37")
      .Add("interface_name", n)
      .Add("configuration", netconf);
  s["networkReply"]
      .Add("protocol:4 kind:4 identity:8 request_id:8 operation:4 state:4 error:4 count:4 code:97 message:513")
      .Add("transaction", s["networkTransaction"].size())
      .Add("interfaces", 32 * s["networkInterface"].size());

  Layout& request = s["request"];
  // The dotted names flatten nested records into one structure, each member with its own offset in
  // the request.
  request
      .Add("protocol:4 action:4 identity:8 activity:4 request_id:8 field:4 value:8 value_kind:4 text_length:4")
      .Add("remember:4 from_ms:8 to_ms:8 series:4 alarms.machine:4 alarms.history:4 alarms.offset:4")
      .Add("alarms.limit:4 alarms.severity:4 alarms.state:4 alarms.search_mode:4 alarms.invert:4 alarms.from:8")
      .Add("alarms.to:8 alarms.ended_from:8 alarms.ended_to:8 alarms.search:513")
      .Add("maintenance_operation:4 maintenance_lease:37 system_operation:4")
      .Add("panel_edit.operation:4 panel_edit.revision:8 panel_edit.panel.id:65 panel_edit.panel.name:257")
      .Add("panel_edit.panel.lines:8 panel_edit.panel.machines:8 panel_edit.panel.control:8")
      .Add("panel_edit.panel.enrolled:4")
      .Add("group_edit.operation:4 group_edit.revision:8 group_edit.group.id:8 group_edit.group.name:257")
      .Add("group_edit.group.permissions.bits:16 group_edit.group.editable:4 group_edit.group.erasable:4")
      .Add("user_edit.operation:4 user_edit.password_change:4 user_edit.revision:8 user_edit.user.id:8")
      .Add("user_edit.user.group_id:8 user_edit.user.name:257 user_edit.user.username:257")
      .Add("user_edit.user.email:257 user_edit.user.group:257 user_edit.user.editable:4")
      .Add("user_edit.user.erasable:4 user_edit.password:73 user_edit.query.revision:8")
      .Add("user_edit.query.offset:4 user_edit.query.limit:4")
      .Add("user_edit.query.filters", 4 * s["userFilter"].size())
      .Add("profile.name:257 profile.username:257 profile.email:257 profile.password:73 profile.revision:8")
      .Add("username:257 password:73 session_token:65 panel_token:65 activation_code:33 text:4097");
  // The optional members go after text, so the offsets of the members before them are the same
  // with or without these words.
  if (protocol >= 32) request.Add("target_version:33");
  if (Listed(f, "alarm-widget-scope-v1")) request.Add("alarms.line:4");

  // The snapshot: scalars, the administration union, the collections, the
  // capacity area, then text (and the account) at the end.
  Layout& snap = s["snapshot"];
  snap.Add("protocol:4 kind:4 identity:8 heartbeat_ms:8 count:4 storage_error:4 alarm_active_count:4 text_size:4")
      .Add("machine_running:64 machine_alarms:256 user.status:4 user.permissions.bits:16 user.panel.state:4")
      .Add("user.panel.error:4 user.panel.request_id:8 user.panel.lines:8 user.panel.machines:8")
      .Add("user.panel.control:8 user.profile_revision:8");
  // Unlike the optional request members, this one sits in the middle, so under protocol 34 the
  // packed members that follow move up by 8 bytes.
  if (protocol == 34) snap.Add("user.panel.internal_control:8");
  snap.Add("user.username:257 user.name:257 user.email:257 user.group:257 user.session_token:65")
      .Add("user.panel.id:65 user.panel.name:257 user.panel.token:65")
      .Add("write.request_id:8 write.state:4 write.status:4 write.field:4 write.message:257")
      .Add("hold.request_id:8 hold.state:4 hold.status:4 hold.field:4")
      .Add("system.request_id:8 system.operation:4 system.state:4 system.error:4 system.queue_id:37")
      .Add("profile.request_id:8 profile.state:4 profile.error:4")
      .Add("maintenance", s["maintenance"].size())
      .Add("pages:128 toolbar:256 admin_kind:4")
      .AlignTo8();
  // The groups, users and panels areas all start at this offset and share the bytes after it. The
  // alignment just before makes it a multiple of 8.
  const int64_t u = snap.end();
  int64_t union_end = u;
  {
    // Each alternative gets its own layout, with its first member placed at u. Its end is then u +
    // 8, and the Adds that follow continue from there.
    Layout groups;
    groups.At("groups.request_id", u, 8).Add("groups.revision:8 groups.selected:8 groups.state:4 groups.error:4");
    groups.Add("groups.count:4").Add("groups.rows", 64 * s["groupRecord"].size());
    Layout users;
    users.At("users.request_id", u, 8).Add("users.revision:8 users.selected:8 users.total:8 users.state:4");
    users.Add("users.error:4 users.count:4 users.offset:4").Add("users.rows", 20 * s["userRecord"].size());
    Layout panels;
    panels.At("panels.request_id", u, 8).Add("panels.revision:8 panels.expires:8 panels.state:4 panels.error:4");
    panels.Add("panels.count:4 panels.selected:65 panels.code:9").Add("panels.rows", 64 * s["panelRecord"].size());
    // Copies each alternative into the snapshot at the same overlapping offsets and keeps the
    // furthest end. The panels alternative is the longest, with 110 bytes of scalars and 64
    // records of 352, or 22638 in all.
    for (Layout* part : {&groups, &users, &panels}) {
      // Held in a named variable because items() refers to the object it walks; a temporary would
      // be gone before the loop body ran.
      const Json fields = part->ToJson()["fields"];
      for (const auto& [name, m] : fields.items()) {
        snap.At(name, m["offset"].get<int64_t>(), m["bytes"].get<int64_t>());
      }
      union_end = std::max(union_end, part->end());
    }
  }
  // Starts after the longest alternative: 22638 rounds up to 22640 bytes beyond u.
  snap.At("connections", Round8(union_end), 8 * s["connection"].size());
  const int64_t sample_size = s["sample"].size();
  // Default capacities. At most one branch below changes them: extended comes before fixed, and
  // fixed before adaptive. The requested widget count matters only in the adaptive branch, where
  // 300 widgets double 256 to 512.
  int64_t widgets = 256;
  int64_t fields = 1024;
  int64_t samples = 512;
  if (Listed(f, "extended-native-capacity-v1")) {
    widgets = fields = 4096;
    samples = 8192;
  } else if (Listed(f, "fixed-native-capacity-v1")) {
    widgets = fields = samples = 4096;
  } else if (Listed(f, "adaptive-widget-capacity-v1")) {
    while (widgets < o.widgets) widgets *= 2;
  }
  // Widgets and fields take one byte for each unit of capacity. Samples take a whole record each,
  // so the end is aligned again before them.
  snap.AlignTo8().Add("widgets", widgets).Add("fields", fields).AlignTo8().Add("samples", samples * sample_size);
  const bool account = Listed(f, "native-runtime-variables-v1");
  if (Listed(f, "extended-native-capacity-v1")) {
    // This layout has a fixed total. Monitoring makes each of the 8192 samples 8 bytes larger,
    // which accounts for the added 65536.
    const int64_t base = monitoring ? 1150704 + 65536 : 1150704;
    // Text occupies the 4096 bytes up to here. Without the account members, the last 8 bytes of
    // the structure stay unused.
    const int64_t text_end = base - 8;
    // The check is needed because At would silently place text over the samples if they ran past
    // its start.
    if (snap.end() > text_end - 4096) std::abort();  // the builder's own layout no longer fits
    snap.At("text", text_end - 4096, 4096);
    // The account members go after text rather than before it, so text stays put. They take 65 +
    // 33 = 98 bytes and end at base + 90.
    if (account) snap.At("user_id", text_end, 65).At("user_role", text_end + 65, 33);
    // Both sizes are set by hand. Without the account the members end at base - 8, so the derived
    // size would be too small; with it, base + 90 rounds up to base + 96.
    snap.Size(account ? base + 96 : base);
  } else {
    // Here text simply follows the samples, so its offset varies with the capacities and the
    // sample size.
    snap.Add("text:4096");
    if (account) snap.Add("user_id:65 user_role:33");
  }

  if (monitoring) {
    s["monitoringCatalog"].Add("variable:4 index:4");
    // Must be read after the optional request members are added, as the monitoring request embeds
    // the complete request at offset 0 and puts its own members behind it.
    const int64_t r = request.size();
    s["monitoringRequest"].Add("request", r).Add("revision:8 catalog_count:4 catalog_overflow:4").Add("catalogs", 1024);
  }
  if (Listed(f, "native-alarm-configuration-widgets-v1")) {
    // Three 4-byte members need exactly 12 bytes; the derived size would be 16. The 12000 bytes of
    // edits below then hold 1000 of them.
    s["alarmConfigurationEdit"].Add("catalog_index:4 values:4 expected:4").Size(12);
    s["alarmConfigurationValue"].Add("catalog_index:4 values:4 status:4 flags:4");
    s["alarmConfigurationRequest"].Add(
        "protocol:4 action:4 identity:8 request_id:8 operation:4 machine:4 activity:4 count:4 edits:12000");
    s["alarmConfigurationReply"].Add(
        "protocol:4 kind:4 identity:8 request_id:8 revision:8 operation:4 state:4 status:4 machine:4 count:4 "
        "message:513 rows:16000");
  }
  if (Listed(f, "native-history-mapping-selection-v1")) {
    // The members add up to 728, already a multiple of 8, so the reply's 32 rows take 23296 bytes.
    s["historyMappingRow"].Add("id:65 kind:65 raw_type:65 unit:513 scale:8 offset:8 current:4");
    s["historyMappingRequest"].Add(
        "protocol:4 action:4 identity:8 request_id:8 operation:4 chart:4 series:4 activity:4 offset:4 limit:4 "
        "mode:4 from_ms:8 to_ms:8 mapping_id:65 catalog_sha256:65 search:129");
    // Embeds a whole history structure at the end, so history has to be complete by now.
    s["historyMappingReply"]
        .Add("protocol:4 kind:4 identity:8 request_id:8 operation:4 chart:4 series:4 state:4 status:4 offset:4")
        .Add("next_offset:4 total:4 count:4 mode:4 flags:4 current_id:65 resolved_id:65 catalog_sha256:65")
        .Add("unit:513 message:513")
        .Add("rows", 32 * s["historyMappingRow"].size())
        .Add("history", s["history"].size());
  }

  // Written out last, so that the members added through the references above are included.
  Json structs = Json::object();
  for (const auto& [name, layout] : s) structs[name] = layout.ToJson();
  return Json{{"formatVersion", 1}, {"protocol", protocol}, {"endian", "little"}, {"structs", structs}};
}

// Starts with the same plain layout for each widget and then changes a few by index. The scenes
// are returned with the layouts because an anchor can point at a scene by its position.
Json Layouts(const std::set<std::string>& f, int64_t widgets) {
  const bool anchors = Listed(f, "native-builder-image-anchors-v1");
  const bool personal = Listed(f, "native-runtime-personal-widget-layout-v1");
  Json layouts = Json::array();
  for (int64_t i = 0; i < widgets; ++i) {
    layouts.push_back({{"widget", i}, {"page", 0}, {"parent", -1}, {"view", -1}, {"section", 0},
                       {"presentation", 1}, {"id", ""}, {"scope", ""}, {"signature", ""}, {"draggable", false},
                       {"resizable", false}});
  }
  // Gives a layout its id, scope and signature, which are empty by default. It is applied to the
  // widget that can be moved and to those with anchors. Scope and signature are the same for all
  // of them; only the id differs.
  auto personalise = [&](int64_t i) {
    layouts[i]["id"] = "widget-" + std::to_string(i);
    layouts[i]["scope"] = Hex64('a');
    layouts[i]["signature"] = Hex64('b');
  };
  // Uses widget 1, so this word needs a document with at least two widgets.
  if (personal) {
    layouts[1]["draggable"] = true;
    layouts[1]["resizable"] = true;
    personalise(1);
  }
  Json scenes = Json::array();
  // The example uses widgets up to index 5. With fewer than six, the layouts stay plain and the
  // scene list is empty.
  if (anchors && widgets >= 6) {
    // Widget 2 is an anchor target; 3 anchors to it; 4 is an image scene
    // owning 5, which anchors to the scene.
    layouts[2]["presentation"] = 23;
    layouts[3]["anchors"] = Json::array({{{"targetKind", 1}, {"target", 2}, {"pointX", 0.5}, {"pointY", 1},
                                          {"offsetX", -10}, {"offsetY", 2.5}, {"maxWidth", 100}, {"minWidth", 10},
                                          {"leader", true}, {"viewport", false}}});
    personalise(3);
    layouts[4]["presentation"] = 13;
    layouts[5]["parent"] = 4;
    layouts[5]["view"] = 0;
    // Target 0 is the position of the scene pushed below, not a widget index. This anchor also
    // omits leader and viewport, which the first one sets, so both forms appear in the document.
    layouts[5]["anchors"] = Json::array({{{"targetKind", 2}, {"target", 0}, {"pointX", 0}, {"pointY", 0},
                                          {"offsetX", 0}, {"offsetY", 0}, {"maxWidth", 0}, {"minWidth", 0}}});
    personalise(5);
    scenes.push_back({{"widget", 4}});
  }
  return Json{{"layouts", layouts}, {"scenes", scenes}};
}

}  // namespace

// Makes a repeatable string of 64 hexadecimal digits from one character: 'a' is 97, and 97 * 7 =
// 679 leaves 7, so the string begins "7ad0". Two seeds give the same string only if their codes
// are equal modulo 16, as with 'a' and 'q'.
std::string Hex64(char seed) {
  std::string s(64, '0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = "0123456789abcdef"[(static_cast<size_t>(seed) * 7 + i * 3) % 16];
  return s;
}

// Fills in the parts that each document has and then goes through the feature words. Items that a
// word adds to signals, commands, charts or recipes are appended, so the indexes of the fixed
// items hold for any combination.
Json Build(int protocol, const std::vector<std::string>& features, const BuildOptions& o) {
  std::vector<std::string> words = features;
  // From protocol 33 on, this word is put first if the caller left it out. A test that passes an
  // empty list therefore still gets a document with one required feature.
  if (protocol >= 33 && std::find(words.begin(), words.end(), "native-numeric-transform-v1") == words.end()) {
    words.insert(words.begin(), "native-numeric-transform-v1");
  }
  // Used for lookups only; words keeps the caller's order for requiredFeatures.
  const std::set<std::string> f(words.begin(), words.end());

  Json doc = Json::object();
  doc["formatVersion"] = 1;
  doc["protocol"] = protocol;
  doc["identity"] = "00C0FFEE12345678";
  doc["projectId"] = "plant-a";
  doc["requiredFeatures"] = words;
  doc["permissions"] = {"view", "edit"};
  doc["lines"] = {"line-0", "line-1"};
  // Machines are referred to by position elsewhere: press is 0, oven 1 and wrap 2. wrap takes the
  // last connection, index 1 when there are two.
  doc["machines"] = Json::array({{{"id", "press"}, {"line", 0}, {"connection", 0}},
                                 {{"id", "oven"}, {"line", 0}, {"connection", -1}},
                                 {{"id", "wrap"}, {"line", 1}, {"connection", o.connections - 1}}});
  // The order matters to the telemetry tests. Signals 0 to 2 belong to a machine, the third with a
  // second slash in its id, while signal 3 has no slash at all.
  doc["signals"] = Json::array({{{"id", "press/speed"}, {"text", false}, {"boolean", false}},
                                {{"id", "press/label"}, {"text", true}, {"boolean", false}},
                                {{"id", "oven/door/open"}, {"text", false}, {"boolean", true}},
                                {{"id", "loose"}, {"text", false}, {"boolean", false}}});
  doc["commands"] = Json::array({{{"id", "start"}, {"type", 1}, {"mode", 0}}});
  // One field has only a signal, one only a command and one neither; -1 marks the absent side.
  doc["fields"] = Json::array({{{"signal", 0}, {"command", -1}},
                               {{"signal", -1}, {"command", 0}},
                               {{"signal", -1}, {"command", -1}}});
  doc["alarms"] = Json::array({{{"ID", "overheat"}, {"Label", "Overheat"}, {"Group", "g"}, {"Machine", 1},
                                {"Index", -1}}});
  // series and seriesPermissions run in parallel, one permission list for each series.
  doc["charts"] = Json::array({{{"aggregation", 0}, {"series", {"log.speed"}}, {"visiblePermissions", {"view"}},
                                {"seriesPermissions", Json::array({Json::array({"view"})})}}});
  // The same ID appears on two machines. Each recipe covers a run of recipeRoots: the first takes
  // roots 0 and 1, the second only root 1. Both runs end within the two roots below.
  doc["recipes"] = Json::array({{{"ID", "mix"}, {"Machine", 0}, {"FirstRoot", 0}, {"RootCount", 2},
                                 {"Read", {"view"}}, {"Write", {"edit"}}},
                                {{"ID", "mix"}, {"Machine", 1}, {"FirstRoot", 1}, {"RootCount", 1},
                                 {"Read", Json::array()}, {"Write", Json::array()}}});
  doc["recipeRoots"] = Json::array({{{"ID", "r1"}, {"Label", "Flour"}, {"Writable", true}, {"Read", {"view"}},
                                     {"Write", {"edit"}}},
                                    {{"ID", "r2"}, {"Label", "Water"}, {"Writable", false},
                                     {"Read", Json::array()}, {"Write", Json::array()}}});
  doc["counts"] = {{"pages", o.pages}, {"widgets", o.widgets}, {"toolbar", o.toolbar},
                   {"connections", o.connections}};
  doc["abi"] = BuildAbi(protocol, f, o);

  // Page 0 lists signals 0 and 2 and the others get empty lists, so with three pages the result is
  // [[0, 2], [], []]. The number of lists must equal the page count.
  if (Listed(f, "page-scoped-telemetry-v1")) {
    Json pages = Json::array();
    for (int64_t p = 0; p < o.pages; ++p) pages.push_back(p == 0 ? Json::array({0, 2}) : Json::array());
    doc["pageSignals"] = pages;
  }
  // One entry with panes 6 and 7, so the document needs at least eight widgets. Pane 7 has an
  // empty signal list, which is valid, unlike a missing one.
  if (Listed(f, "widget-tabs-v1")) {
    doc["tabTelemetry"] = Json::array({{{"widget", 0}, {"page", 0}, {"parentPane", -1},
                                        {"panes", Json::array({{{"widget", 6}, {"signals", {0, 1}}},
                                                               {{"widget", 7}, {"signals", Json::array()}}})}}});
  }
  // The host is the last page and must lie outside the panel's own pages 0 and 1, so at least
  // three pages are needed.
  if (Listed(f, "rozoriz-panels-v1")) {
    doc["rozorizPanels"] = Json::array({{{"pages", {0, 1}}, {"hostPages", {o.pages - 1}}, {"machine", 0}}});
  }
  // Either word brings in both keys, even if the scene list turns out empty.
  if (Listed(f, "native-builder-image-anchors-v1") || Listed(f, "native-runtime-personal-widget-layout-v1")) {
    Json l = Layouts(f, o.widgets);
    doc["widgetLayouts"] = l["layouts"];
    doc["widgetLayoutScenes"] = l["scenes"];
  }
  if (Listed(f, "native-line-recipes-v1")) {
    doc["lineRecipes"] = Json::array({{{"line", 0}, {"id", "batch.v1"},
                                       {"targets", Json::array({{{"machineId", "press"}, {"recipeId", "mix"}},
                                                                {{"machineId", "oven"}, {"recipeId", "mix"}},
                                                                {{"machineId", "elsewhere"}, {"recipeId", "mix"}}})}}});
  }
  if (Listed(f, "native-variable-list-member-tree-v1")) {
    // read uses Json::array at both levels because a bare nested pair of strings would be taken
    // for an object with the key "view". The second candidate contains a non-ASCII letter, so its
    // length in bytes differs from its length in characters.
    doc["variableCatalogs"] = Json::array({{{"variable", 0}, {"machine", 0}, {"widget", 1}, {"id", "speed"},
                                            {"isArray", true}, {"indices", {-1, 0, 7}},
                                            {"read", Json::array({Json::array({"view", "any-name"})})},
                                            {"candidates", {"speed", "velocità"}}}});
  }
  if (Listed(f, "native-telemetry-monitoring-v1")) {
    // Each id gets a different seed, and the strings differ, so a mix-up between them would show.
    doc["telemetryMonitoring"] = {{"formatVersion", 1}, {"feature", "native-telemetry-monitoring-v1"},
                                  {"engineId", Hex64('e')}, {"abiId", Hex64('a')},
                                  {"modelSHA256", Hex64('m')}, {"compilerWitnessSHA256", Hex64('c')}};
    // The first catalog gives its indices out of order; the second leaves out isArray and indices
    // altogether.
    doc["monitoringCatalogs"] = Json::array({{{"variable", 4}, {"machine", 0}, {"id", "speed"}, {"isArray", true},
                                              {"indices", {5, 3}}},
                                             {{"variable", 9}, {"machine", 1}, {"id", "heat"}}});
  }
  if (Listed(f, "native-alarm-configuration-widgets-v1")) {
    // The id "over-temp" and index 0 occur on both machines, so an alarm is told apart only
    // together with its machine. Within one machine neither repeats.
    doc["alarmDefinitions"] = Json::array({{{"machine", 0}, {"id", "over-temp"}, {"groupId", "g1"}, {"index", 0}},
                                           {{"machine", 0}, {"id", "under-temp"}, {"groupId", "g1"}, {"index", 1}},
                                           {{"machine", 1}, {"id", "over-temp"}, {"groupId", "g1"}, {"index", 0}}});
  }
  const bool live = Listed(f, "native-chart-live-series-v1");
  const bool references = Listed(f, "native-chart-reference-lines-v1");
  // Either word adds the same second chart; only the live flag of the first series and the
  // reference count depend on which is listed. With Tabs the chart sits in pane 6, which is on
  // page 0 like the chart itself, and its dependencies 0 and 2 are the signals that page 0 lists.
  if (live || references) {
    doc["charts"].push_back({{"page", 0}, {"widget", 3}, {"parentPane", Listed(f, "widget-tabs-v1") ? 6 : -1},
                             {"liveSeries", {live, false}}, {"dependencies", {0, 2}},
                             {"referenceCount", references ? 2 : 0}, {"aggregation", -1},
                             {"series", {"log.live", "log.archived"}}, {"visiblePermissions", Json::array()},
                             {"seriesPermissions", Json::array({Json::array(), Json::array({"edit"})})}});
  }
  const bool internal = Listed(f, "native-runtime-internal-variables-v1");
  // Adds signal 4 and command 1. The indexed-arrays and maintained-state words only alter these
  // two items, so they have no effect here unless the internal variables word is listed as well.
  if (internal) {
    doc["signals"].push_back({{"id", "press/internal"}, {"text", false}, {"boolean", false}, {"internal", true},
                              {"indexed", Listed(f, "native-runtime-internal-indexed-arrays-v1")}});
    const int mode = Listed(f, "native-maintained-state-buttons-v1") ? 1 : 0;
    doc["commands"].push_back({{"id", "hold"}, {"type", 2}, {"mode", mode}, {"internal", true}});
  }
  if (Listed(f, "native-runtime-internal-composites-v1")) doc["internalCompositeRoots"] = 3;
  if (Listed(f, "native-page-builder-local-state-v1")) doc["builderLocalSlots"] = 16;
  if (Listed(f, "native-dynamic-array-references-v1")) doc["signals"][0]["indexed"] = true;
  // Signal 3 is "loose", the one without a machine.
  if (Listed(f, "native-typed-list-write-limits-v1")) doc["signals"][3]["guardedTarget"] = true;
  if (Listed(f, "native-typed-list-sources-v1")) doc["typedListSources"] = true;
  if (Listed(f, "native-typed-list-catalog-bindings-v1")) doc["typedListCatalogBindings"] = true;
  if (Listed(f, "native-typed-resource-dispatch-v1")) doc["typedResourceDispatch"] = true;
  if (Listed(f, "native-transactional-recipe-dispatch-v1")) {
    // Becomes recipe 2, with no roots of its own. Its target is recipe 0, on the same machine.
    doc["recipes"].push_back({{"ID", "txn"}, {"Machine", 0}, {"FirstRoot", 0}, {"RootCount", 0},
                              {"Read", Json::array()}, {"Write", Json::array()}, {"selectionReferenceId", "txn"},
                              {"targetRecipes", {0}}});
  }
  return doc;
}

std::string Text(const Json& doc) { return doc.dump(); }

// Returns a reference into the document, so writing through it changes the document. A name that
// does not exist is created rather than reported, so a misspelt one adds a new structure.
Json& Structure(Json& doc, const std::string& name) { return doc["abi"]["structs"][name]; }

// Changes the width alone. The member's offset, its neighbours and the structure's total stay, so
// a wider member can overlap the next one.
void SetWidth(Json& doc, const std::string& structure, const std::string& member, int64_t bytes) {
  Structure(doc, structure)["fields"][member]["bytes"] = bytes;
}

// Adds the member or replaces it whole, without adjusting the structure's total size.
void SetMember(Json& doc, const std::string& structure, const std::string& member, int64_t offset, int64_t bytes) {
  Structure(doc, structure)["fields"][member] = {{"offset", offset}, {"bytes", bytes}};
}

// Leaves a gap where the member was, since the other offsets do not move. Removing a member that
// is not there does nothing.
void RemoveMember(Json& doc, const std::string& structure, const std::string& member) {
  Structure(doc, structure)["fields"].erase(member);
}

// The structure and member must exist: on a const document, operator[] neither creates a missing
// key nor reports it.
int64_t Width(const Json& doc, const std::string& structure, const std::string& member) {
  return doc["abi"]["structs"][structure]["fields"][member]["bytes"].get<int64_t>();
}

int64_t Offset(const Json& doc, const std::string& structure, const std::string& member) {
  return doc["abi"]["structs"][structure]["fields"][member]["offset"].get<int64_t>();
}

// The structure's total size as written in the document, which the setters above leave alone.
int64_t Size(const Json& doc, const std::string& structure) {
  return doc["abi"]["structs"][structure]["bytes"].get<int64_t>();
}

// Lists one capacity word, the extended one, and leaves out the fixed and adaptive words, which
// BuildAbi treats as alternatives to it. A few words, such as "native-line-pages-v1", add no keys
// of their own in Build and appear only among the required features.
std::vector<std::string> AllCompatibleFeatures() {
  return {"native-alarm-configuration-widgets-v1",
          "native-history-mapping-selection-v1",
          "native-recipe-snapshot-edit-v1",
          "native-line-pages-v1",
          "native-line-recipes-v1",
          "native-runtime-variables-v1",
          "native-builder-image-anchors-v1",
          "native-runtime-personal-widget-layout-v1",
          "native-runtime-internal-variables-v1",
          "native-runtime-internal-composites-v1",
          "native-maintained-state-buttons-v1",
          "native-runtime-internal-indexed-arrays-v1",
          "native-chart-live-series-v1",
          "native-chart-reference-lines-v1",
          "native-variable-list-member-tree-v1",
          "native-telemetry-monitoring-v1",
          "structured-variable-catalog-v1",
          "native-page-builder-local-state-v1",
          "windows-network-alias-v1",
          "leaf-display-metadata-v1",
          "page-scoped-telemetry-v1",
          "extended-native-capacity-v1",
          "alarm-widget-scope-v1",
          "widget-tabs-v1",
          "rozoriz-panels-v1",
          "native-dynamic-array-references-v1",
          "native-numeric-transform-v1",
          "native-typed-list-sources-v1",
          "native-typed-list-catalog-bindings-v1",
          "native-typed-list-write-limits-v1",
          "native-typed-resource-dispatch-v1",
          "native-transactional-recipe-dispatch-v1"};
}

// Builds a document with all the words above, replaces or extends its lists up to large counts,
// and then pads the text to just under the bound. The padding has to come last, because its amount
// depends on the size of everything else.
std::string LargestDocument() {
  BuildOptions o;
  o.pages = 128;
  o.widgets = 4096;
  o.toolbar = 256;
  o.connections = 8;
  Json doc = Build(34, AllCompatibleFeatures(), o);
  const int64_t machines = 64;
  doc["lines"] = Json::array();
  for (int i = 0; i < 64; ++i) doc["lines"].push_back("line-" + std::to_string(i));
  doc["permissions"] = Json::array();
  for (int i = 0; i < 128; ++i) doc["permissions"].push_back("permission-" + std::to_string(i));
  // The charts, recipes and roots from Build still name these two permissions, so they have to
  // remain in the replaced list.
  doc["permissions"][0] = "view";
  doc["permissions"][1] = "edit";
  doc["machines"] = Json::array();
  for (int64_t i = 0; i < machines; ++i) {
    doc["machines"].push_back({{"id", "m" + std::to_string(i)}, {"line", i % 64}, {"connection", i % 8}});
  }
  // The signals from Build begin with "press/" and "oven/", so these ids must exist for the
  // signals to keep a machine.
  doc["machines"][0]["id"] = "press";
  doc["machines"][1]["id"] = "oven";
  doc["machines"][1]["line"] = 0;  // the line recipe on line 0 targets press and oven
  Json& signals = doc["signals"];
  // Continues after the signals that Build made, so their indexes hold. Machines are taken in
  // turn: signal 64 becomes "press/signal-64", because 64 % 64 is 0.
  while (signals.size() < 8192) {
    const std::string machine = doc["machines"][signals.size() % 64]["id"].get<std::string>();
    signals.push_back({{"id", machine + "/signal-" + std::to_string(signals.size())},
                       {"text", false}, {"boolean", false}});
  }
  Json& fields = doc["fields"];
  while (fields.size() < 4096) fields.push_back({{"signal", static_cast<int64_t>(fields.size())}, {"command", 0}});
  Json& alarms = doc["alarms"];
  // Continues after the alarm from Build and spreads the new ones over the 64 machines.
  while (alarms.size() < 4096) {
    alarms.push_back({{"ID", "alarm-" + std::to_string(alarms.size())}, {"Label", "Label"}, {"Group", "group"},
                      {"Machine", static_cast<int64_t>(alarms.size() % 64)}, {"Index", 1}});
  }
  // Page signals: 2000 on each page.
  Json pages = Json::array();
  for (int p = 0; p < 128; ++p) {
    Json list = Json::array();
    // Each page gets 2000 consecutive signals, starting 31 further on than the page before: page 0
    // has 16 to 2015 and page 1 has 47 to 2046. None repeats within a page, all are below 8192,
    // and starting at 16 avoids signal 3, which has no machine.
    for (int s = 0; s < 2000; ++s) list.push_back(16 + (p * 31 + s) % 8000);
    pages.push_back(list);
  }
  doc["pageSignals"] = pages;
  // Serialised once just to measure the size before padding.
  std::string text = Text(doc);
  // Variable-tree candidates fill what is left of the input bound.
  const size_t bound = 4194304;
  Json& catalog = doc["variableCatalogs"][0]["candidates"];
  const std::string candidate(1000, 'c');
  // Each added string costs its 1000 characters, two quotes and a comma, or 1003 bytes.
  const size_t per = candidate.size() + 3;
  // Guarantees that at least one candidate fits, so neither the unsigned subtraction nor the - 1
  // below can wrap around.
  if (text.size() + per < bound) {
    // One fewer than would fit, so the result stays clear of the bound. With 10500 bytes to spare,
    // 10 fit and 9 are added, using 9027.
    const size_t count = (bound - text.size()) / per - 1;
    for (size_t i = 0; i < count; ++i) catalog.push_back(candidate);
  }
  // Serialised again, since the earlier text does not contain the candidates.
  return Text(doc);
}

}  // namespace pexo::native::testing
