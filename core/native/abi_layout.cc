// The ABI layout contract: which structures exist, the widths of their known
// members per protocol and feature word, and the capacity profile of the
// snapshot.
#include <array>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// The largest size a structure may record, 4 MiB. CheckStructure accepts this exact value and
// rejects 4194305. Because the sizes are bounded here, the later row-count multiplications start
// from small numbers.
constexpr int64_t kMaxStructBytes = 4194304;

// A width given in a table: a number of bytes, or a multiple of the size of
// another structure, or the interface-name width.
struct Width {
  // The expected width when used alone, the factor when times is set, and ignored when
  // interface_name is true.
  int64_t bytes;
  // Null leaves the number above as a plain byte count.
  const char* times = nullptr;  // structure whose size multiplies `bytes`
  bool interface_name = false;
};

// One row of a table: the member of the structure must have exactly this width. Member names are
// flat lookup keys, so a nested member is spelled with dots, as in "panel_edit.panel.id". Offsets
// have no place here; a member may move without failing its row.
struct Expect {
  const char* structure;
  const char* member;
  Width width;
};

constexpr Width W(int64_t bytes) { return Width{bytes}; }
// The product is worked out in CheckGroup and not here, because the size of the named structure is
// known only from the metadata under test.
constexpr Width Times(int64_t n, const char* structure) { return Width{n, structure}; }
// The 0 is never compared with anything: CheckGroup replaces it with the width that the feature
// word selects.
constexpr Width kInterfaceName{0, nullptr, true};

// Structures needed whatever the protocol or features. Every structure named in the tables below
// is listed here, so CheckGroup runs on sizes that CheckStructure has already bounded. Keep the
// array length in step with the list: a length larger than the number of names leaves null
// pointers at the end, which would be passed on as structure names.
constexpr std::array<const char*, 21> kAlwaysStructs = {
    "request",      "snapshot",        "sample",          "connection",         "history",
    "point",        "alarms",          "alarmRow",        "recipeRequest",      "recipeReply",
    "recipeRow",    "networkRequest",  "networkReply",    "networkInterface",   "networkConfiguration",
    "networkTransaction", "groupRecord", "userRecord",    "userFilter",         "panelRecord",
    "maintenance"};
// This list and the two after it are examined only when their feature word is present. Without the
// word, CheckAbiLayout does not look at these structures at all. They get the bounds checks of
// CheckStructure but have no width table.
constexpr std::array<const char*, 2> kMonitoringStructs = {"monitoringRequest", "monitoringCatalog"};
constexpr std::array<const char*, 4> kAlarmConfigurationStructs = {
    "alarmConfigurationEdit", "alarmConfigurationRequest", "alarmConfigurationValue", "alarmConfigurationReply"};
constexpr std::array<const char*, 3> kHistoryMappingStructs = {"historyMappingRow", "historyMappingRequest",
                                                               "historyMappingReply"};

// The snapshot holds one maintenance structure by value, so its area must equal the recorded size
// of that structure; an area one byte shorter fails. The lease has the same width, 37, in the
// request and in the status, and the two entries must be edited together.
const Expect kMaintenance[] = {
    {"request", "maintenance_operation", W(4)},  {"request", "maintenance_lease", W(37)},
    {"snapshot", "maintenance", Times(1, "maintenance")},
    {"maintenance", "request_id", W(8)},         {"maintenance", "expires_ms", W(8)},
    {"maintenance", "stop_requested_ms", W(8)},  {"maintenance", "supported", W(4)},
    {"maintenance", "available", W(4)},          {"maintenance", "suspended", W(4)},
    {"maintenance", "ready", W(4)},              {"maintenance", "operation", W(4)},
    {"maintenance", "result", W(4)},             {"maintenance", "lease_id", W(37)},
    {"maintenance", "owner_build_id", W(161)},   {"maintenance", "code", W(97)},
    {"maintenance", "message", W(513)},
};

// The panel sent in a request and the panelRecord rows of the snapshot carry the same six members
// with the same widths. Neither set is derived from the other, so a change to one needs the same
// change in the other. The rows area must be exactly 64 records long, whatever size panelRecord
// records.
const Expect kPanelAdministration[] = {
    {"request", "panel_edit.operation", W(4)},       {"request", "panel_edit.revision", W(8)},
    {"request", "panel_edit.panel.id", W(65)},       {"request", "panel_edit.panel.name", W(257)},
    {"request", "panel_edit.panel.lines", W(8)},     {"request", "panel_edit.panel.machines", W(8)},
    {"request", "panel_edit.panel.control", W(8)},   {"request", "panel_edit.panel.enrolled", W(4)},
    {"snapshot", "panels.request_id", W(8)},         {"snapshot", "panels.revision", W(8)},
    {"snapshot", "panels.expires", W(8)},            {"snapshot", "panels.state", W(4)},
    {"snapshot", "panels.error", W(4)},              {"snapshot", "panels.count", W(4)},
    {"snapshot", "panels.selected", W(65)},          {"snapshot", "panels.code", W(9)},
    {"snapshot", "panels.rows", Times(64, "panelRecord")},
    {"panelRecord", "id", W(65)},                    {"panelRecord", "name", W(257)},
    {"panelRecord", "lines", W(8)},                  {"panelRecord", "machines", W(8)},
    {"panelRecord", "control", W(8)},                {"panelRecord", "enrolled", W(4)},
};

// As with panels, the group and user inside a request repeat the members and widths of groupRecord
// and userRecord. The array lengths are part of the contract: 4 filters in a query, 64 group rows
// and 20 user rows. An area for 21 users is rejected just like one that is too short, because
// CheckGroup tests for equality.
const Expect kAdministration[] = {
    {"request", "group_edit.operation", W(4)},
    {"request", "group_edit.revision", W(8)},
    {"request", "group_edit.group.id", W(8)},
    {"request", "group_edit.group.name", W(257)},
    {"request", "group_edit.group.permissions.bits", W(16)},
    {"request", "group_edit.group.editable", W(4)},
    {"request", "group_edit.group.erasable", W(4)},
    {"request", "user_edit.operation", W(4)},
    {"request", "user_edit.password_change", W(4)},
    {"request", "user_edit.revision", W(8)},
    {"request", "user_edit.user.id", W(8)},
    {"request", "user_edit.user.group_id", W(8)},
    {"request", "user_edit.user.name", W(257)},
    {"request", "user_edit.user.username", W(257)},
    {"request", "user_edit.user.email", W(257)},
    {"request", "user_edit.user.group", W(257)},
    {"request", "user_edit.user.editable", W(4)},
    {"request", "user_edit.user.erasable", W(4)},
    {"request", "user_edit.password", W(73)},
    {"request", "user_edit.query.revision", W(8)},
    {"request", "user_edit.query.offset", W(4)},
    {"request", "user_edit.query.limit", W(4)},
    {"request", "user_edit.query.filters", Times(4, "userFilter")},
    {"snapshot", "groups.request_id", W(8)},
    {"snapshot", "groups.revision", W(8)},
    {"snapshot", "groups.selected", W(8)},
    {"snapshot", "groups.state", W(4)},
    {"snapshot", "groups.error", W(4)},
    {"snapshot", "groups.count", W(4)},
    {"snapshot", "users.request_id", W(8)},
    {"snapshot", "users.revision", W(8)},
    {"snapshot", "users.selected", W(8)},
    {"snapshot", "users.total", W(8)},
    {"snapshot", "users.state", W(4)},
    {"snapshot", "users.error", W(4)},
    {"snapshot", "users.count", W(4)},
    {"snapshot", "users.offset", W(4)},
    {"snapshot", "groups.rows", Times(64, "groupRecord")},
    {"snapshot", "users.rows", Times(20, "userRecord")},
    {"groupRecord", "id", W(8)},
    {"groupRecord", "name", W(257)},
    {"groupRecord", "permissions.bits", W(16)},
    {"groupRecord", "editable", W(4)},
    {"groupRecord", "erasable", W(4)},
    {"userRecord", "id", W(8)},
    {"userRecord", "group_id", W(8)},
    {"userRecord", "name", W(257)},
    {"userRecord", "username", W(257)},
    {"userRecord", "email", W(257)},
    {"userRecord", "group", W(257)},
    {"userRecord", "editable", W(4)},
    {"userRecord", "erasable", W(4)},
    {"userFilter", "enabled", W(4)},
    {"userFilter", "mode", W(4)},
    {"userFilter", "invert", W(4)},
    {"userFilter", "value", W(513)},
};

// Members whose width is a constant, with no multiples of other structures. String members such as
// the request's username or the snapshot's text are left out because their capacity is not fixed;
// kTextMembers covers those. The recipe request's selected area and the reply's restorable_rows
// and changed_rows areas all have the same width, 1250.
const Expect kScalar[] = {
    {"request", "protocol", W(4)},          {"request", "action", W(4)},
    {"request", "identity", W(8)},          {"request", "activity", W(4)},
    {"request", "request_id", W(8)},        {"request", "field", W(4)},
    {"request", "value", W(8)},             {"request", "value_kind", W(4)},
    {"request", "text_length", W(4)},       {"request", "remember", W(4)},
    {"request", "from_ms", W(8)},           {"request", "to_ms", W(8)},
    {"request", "series", W(4)},            {"request", "alarms.machine", W(4)},
    {"request", "alarms.history", W(4)},    {"request", "alarms.offset", W(4)},
    {"request", "alarms.limit", W(4)},      {"request", "alarms.severity", W(4)},
    {"request", "alarms.state", W(4)},      {"request", "alarms.search_mode", W(4)},
    {"request", "alarms.invert", W(4)},     {"request", "alarms.from", W(8)},
    {"request", "alarms.to", W(8)},         {"request", "alarms.ended_from", W(8)},
    {"request", "alarms.ended_to", W(8)},
    {"snapshot", "protocol", W(4)},         {"snapshot", "kind", W(4)},
    {"snapshot", "identity", W(8)},         {"snapshot", "heartbeat_ms", W(8)},
    {"snapshot", "count", W(4)},            {"snapshot", "storage_error", W(4)},
    {"snapshot", "alarm_active_count", W(4)}, {"snapshot", "machine_running", W(64)},
    {"snapshot", "machine_alarms", W(256)}, {"snapshot", "user.status", W(4)},
    {"snapshot", "user.permissions.bits", W(16)}, {"snapshot", "user.panel.state", W(4)},
    {"snapshot", "user.panel.error", W(4)}, {"snapshot", "user.panel.request_id", W(8)},
    {"snapshot", "user.panel.lines", W(8)}, {"snapshot", "user.panel.machines", W(8)},
    {"snapshot", "user.panel.control", W(8)}, {"snapshot", "write.request_id", W(8)},
    {"snapshot", "write.state", W(4)},      {"snapshot", "write.status", W(4)},
    {"snapshot", "write.field", W(4)},      {"snapshot", "hold.request_id", W(8)},
    {"snapshot", "hold.state", W(4)},       {"snapshot", "hold.status", W(4)},
    {"snapshot", "hold.field", W(4)},       {"snapshot", "text_size", W(4)},
    {"sample", "value", W(8)},              {"sample", "received_ms", W(8)},
    {"sample", "status", W(4)},             {"sample", "reserved", W(4)},
    {"sample", "text_offset", W(4)},        {"sample", "text_length", W(4)},
    {"connection", "received_ms", W(8)},    {"connection", "state", W(4)},
    {"connection", "status", W(4)},
    {"history", "protocol", W(4)},          {"history", "kind", W(4)},
    {"history", "identity", W(8)},          {"history", "request_id", W(8)},
    {"history", "status", W(4)},            {"history", "chart", W(4)},
    {"history", "series", W(4)},            {"history", "count", W(4)},
    {"history", "truncated", W(4)},         {"history", "from_ms", W(8)},
    {"history", "to_ms", W(8)},
    {"point", "at", W(8)},                  {"point", "value", W(8)},
    {"alarms", "protocol", W(4)},           {"alarms", "kind", W(4)},
    {"alarms", "identity", W(8)},           {"alarms", "request_id", W(8)},
    {"alarms", "total", W(8)},              {"alarms", "status", W(4)},
    {"alarms", "count", W(4)},              {"alarms", "offset", W(4)},
    {"alarms", "text_size", W(4)},          {"alarms", "partial", W(4)},
    {"alarms", "unavailable", W(4)},        {"alarms", "quality", W(4)},
    {"alarmRow", "id", W(8)},               {"alarmRow", "started", W(8)},
    {"alarmRow", "ended", W(8)},            {"alarmRow", "machine", W(4)},
    {"alarmRow", "index", W(4)},            {"alarmRow", "type", W(4)},
    {"alarmRow", "quality", W(4)},          {"alarmRow", "alarm_id", W(4)},
    {"alarmRow", "label", W(4)},            {"alarmRow", "group", W(4)},
    {"recipeRequest", "protocol", W(4)},    {"recipeRequest", "action", W(4)},
    {"recipeRequest", "identity", W(8)},    {"recipeRequest", "request_id", W(8)},
    {"recipeRequest", "operation", W(4)},   {"recipeRequest", "recipe", W(4)},
    {"recipeRequest", "activity", W(4)},    {"recipeRequest", "offset", W(4)},
    {"recipeRequest", "limit", W(4)},       {"recipeRequest", "show_unchanged", W(4)},
    {"recipeRequest", "mapping_revision", W(8)}, {"recipeRequest", "source_index", W(4)},
    {"recipeRequest", "leaf_root", W(4)},   {"recipeRequest", "leaf_type", W(4)},
    {"recipeRequest", "selected", W(1250)}, {"recipeRequest", "member_targets", W(40000)},
    {"recipeReply", "protocol", W(4)},      {"recipeReply", "kind", W(4)},
    {"recipeReply", "identity", W(8)},      {"recipeReply", "request_id", W(8)},
    {"recipeReply", "recipe", W(4)},        {"recipeReply", "operation", W(4)},
    {"recipeReply", "state", W(4)},         {"recipeReply", "status", W(4)},
    {"recipeReply", "storage_status", W(4)}, {"recipeReply", "count", W(4)},
    {"recipeReply", "offset", W(4)},        {"recipeReply", "next_offset", W(4)},
    {"recipeReply", "total", W(4)},         {"recipeReply", "text_size", W(4)},
    {"recipeReply", "changed", W(4)},       {"recipeReply", "restorable", W(4)},
    {"recipeReply", "unavailable", W(4)},   {"recipeReply", "readonly", W(4)},
    {"recipeReply", "written", W(4)},       {"recipeReply", "attempted", W(4)},
    {"recipeReply", "rolled_back", W(4)},   {"recipeReply", "rollback_status", W(4)},
    {"recipeReply", "uncertain", W(4)},     {"recipeReply", "statuses", W(24)},
    {"recipeReply", "unfiltered_total", W(4)}, {"recipeReply", "failed_index", W(4)},
    {"recipeReply", "rollback_failed_index", W(4)}, {"recipeReply", "mapping_revision", W(8)},
    {"recipeReply", "restorable_rows", W(1250)}, {"recipeReply", "changed_rows", W(1250)},
    {"recipeRow", "index", W(4)},           {"recipeRow", "id", W(4)},
    {"recipeRow", "name", W(4)},            {"recipeRow", "author", W(4)},
    {"recipeRow", "variable", W(4)},        {"recipeRow", "path", W(4)},
    {"recipeRow", "saved", W(4)},           {"recipeRow", "current", W(4)},
    {"recipeRow", "data_type", W(4)},       {"recipeRow", "current_type", W(4)},
    {"recipeRow", "quality", W(4)},         {"recipeRow", "status", W(4)},
    {"recipeRow", "flags", W(4)},           {"recipeRow", "value_count", W(4)},
    {"recipeRow", "root", W(4)},            {"recipeRow", "target_path", W(4)},
    {"recipeRow", "mapping", W(4)},         {"recipeRow", "created_ms", W(8)},
    {"recipeRow", "revision", W(8)},
};

// These structures nest: the reply holds one transaction and 32 interfaces, and a configuration
// sits inside both the request and the interface. Growing networkConfiguration therefore changes
// the expected width in its two holders, and the size of networkInterface in turn sets the width
// of the interfaces area. Three members use kInterfaceName and must change width together.
const Expect kHostControl[] = {
    {"request", "system_operation", W(4)},
    {"snapshot", "system.request_id", W(8)},
    {"snapshot", "system.operation", W(4)},
    {"snapshot", "system.state", W(4)},
    {"snapshot", "system.error", W(4)},
    {"snapshot", "system.queue_id", W(37)},
    {"networkRequest", "protocol", W(4)},
    {"networkRequest", "action", W(4)},
    {"networkRequest", "identity", W(8)},
    {"networkRequest", "request_id", W(8)},
    {"networkRequest", "operation", W(4)},
    {"networkRequest", "activity", W(4)},
    {"networkRequest", "transaction_id", W(37)},
    {"networkRequest", "interface_name", kInterfaceName},
    {"networkRequest", "configuration", Times(1, "networkConfiguration")},
    {"networkReply", "protocol", W(4)},
    {"networkReply", "kind", W(4)},
    {"networkReply", "identity", W(8)},
    {"networkReply", "request_id", W(8)},
    {"networkReply", "operation", W(4)},
    {"networkReply", "state", W(4)},
    {"networkReply", "error", W(4)},
    {"networkReply", "count", W(4)},
    {"networkReply", "code", W(97)},
    {"networkReply", "message", W(513)},
    {"networkReply", "transaction", Times(1, "networkTransaction")},
    {"networkReply", "interfaces", Times(32, "networkInterface")},
    {"networkConfiguration", "manual", W(4)},
    {"networkConfiguration", "prefix", W(4)},
    {"networkConfiguration", "default_route", W(4)},
    {"networkConfiguration", "autoconnect", W(4)},
    {"networkConfiguration", "dns_count", W(4)},
    {"networkConfiguration", "address", W(16)},
    {"networkConfiguration", "gateway", W(16)},
    {"networkConfiguration", "dns", W(64)},
    {"networkInterface", "mac", W(65)},
    {"networkInterface", "state", W(129)},
    {"networkInterface", "connection_name", W(257)},
    {"networkInterface", "connection_uuid", W(37)},
    {"networkInterface", "carrier", W(4)},
    {"networkInterface", "address_count", W(4)},
    {"networkInterface", "dns_count", W(4)},
    {"networkInterface", "addresses", W(192)},
    {"networkInterface", "gateway", W(16)},
    {"networkInterface", "dns", W(64)},
    {"networkInterface", "name", kInterfaceName},
    {"networkInterface", "configuration", Times(1, "networkConfiguration")},
    {"networkTransaction", "state", W(4)},
    {"networkTransaction", "started_ms", W(8)},
    {"networkTransaction", "expires_ms", W(8)},
    {"networkTransaction", "id", W(37)},
    {"networkTransaction", "candidate", W(257)},
    {"networkTransaction", "interface_name", kInterfaceName},
};

// The name, username, email and password widths equal those of user_edit in kAdministration, but
// they are written out separately here.
const Expect kProfile[] = {
    {"request", "profile.name", W(257)},      {"request", "profile.username", W(257)},
    {"request", "profile.email", W(257)},     {"request", "profile.password", W(73)},
    {"request", "profile.revision", W(8)},    {"snapshot", "user.profile_revision", W(8)},
    {"snapshot", "profile.request_id", W(8)}, {"snapshot", "profile.state", W(4)},
    {"snapshot", "profile.error", W(4)},
};

// A string member with no fixed capacity, hence no width beside the name; the minimum is applied
// where the table is read.
struct TextMember {
  const char* structure;
  const char* member;
};
// A name that is absent fails like one that is too narrow, so an entry here also makes the member
// mandatory.
constexpr TextMember kTextMembers[] = {
    {"request", "username"},           {"request", "password"},          {"request", "text"},
    {"request", "session_token"},      {"request", "panel_token"},       {"request", "activation_code"},
    {"snapshot", "user.username"},     {"snapshot", "user.name"},        {"snapshot", "user.email"},
    {"snapshot", "user.group"},        {"snapshot", "user.session_token"}, {"snapshot", "user.panel.id"},
    {"snapshot", "user.panel.name"},   {"snapshot", "user.panel.token"}, {"snapshot", "write.message"},
    {"snapshot", "text"},              {"connection", "message"},
};

// Compares one table with the recorded widths and stops at the first mismatch. The table is taken
// by reference to an array so that its length is deduced, and rows can be added without touching
// the callers. The message belongs to the whole table and does not tell which member differed.
template <size_t N>
Status CheckGroup(const Abi& abi, const Expect (&table)[N], int64_t interface_name, const char* message) {
  for (const Expect& e : table) {
    int64_t want = e.width.bytes;
    // This replacement must come before the comparison, as the table holds 0 for these members.
    if (e.width.interface_name) want = interface_name;
    // For Times(64, "panelRecord") the factor 64 is multiplied by the recorded size, so a record
    // of 400 bytes would call for an area of 25600.
    if (e.width.times != nullptr) want = SatMul(want, abi.Size(e.width.times));
    // Equality is required in both directions: a wider member is as incompatible as a narrower
    // one.
    if (abi.Width(e.structure, e.member) != want) return Error(message);
  }
  return Status();
}

// Checks one structure on its own: it exists, its size and member count are in range, and its
// members lie inside it. Overlapping members and gaps are accepted, and they have to be, since the
// administration replies of the snapshot share the same bytes.
Status CheckStructure(const Abi& abi, const char* name) {
  const Layout* l = abi.Find(name);
  // The null test must stay first because the rest of the condition reads through the pointer.
  // From 1 to 256 members are allowed, both ends included.
  if (l == nullptr || l->bytes < 1 || l->bytes > kMaxStructBytes || l->fields.empty() || l->fields.size() > 256) {
    return Error("invalid native structure layout");
  }
  for (const auto& [member, m] : l->fields) {
    // The width is compared with the room left after the offset, so no sum of offset and width can
    // overflow. In a structure of 16 bytes, offset 12 leaves 4: a width of 4 passes and 5 fails.
    // The earlier test for a negative offset matters, because such an offset would make the room
    // look larger than the structure.
    if (m.offset < 0 || m.bytes < 1 || m.bytes > l->bytes - m.offset) {
      return Error("native member outside its structure");
    }
  }
  return Status();
}

template <size_t N>
Status CheckStructures(const Abi& abi, const std::array<const char*, N>& names) {
  // The first bad structure ends the run, so the order of the names decides which fault is
  // reported.
  for (const char* name : names) PEXO_RETURN_IF_ERROR(CheckStructure(abi, name));
  return Status();
}

// Rounds a non-negative size up to a multiple of 8: 98 gives 105 / 8 * 8 = 104, and 104 stays 104.
int64_t RoundUp8(int64_t v) { return SatAdd(v, 7) / 8 * 8; }

// Picks one capacity profile from the feature words and checks the widget, field and sample areas
// against it. The order of the branches is a priority: extended wins over fixed, and fixed over
// adaptive, when several words are present. The caller must have limited the widget count first,
// since the adaptive branch loops on it.
Status CheckCapacityProfile(const Metadata& m, const Features& f) {
  const Abi& abi = m.abi;
  const Member widgets = abi.Get("snapshot", "widgets");
  const Member fields = abi.Get("snapshot", "fields");
  const Member samples = abi.Get("snapshot", "samples");
  const int64_t sample = abi.Size("sample");
  if (f.Has(Feature::kExtendedNativeCapacity)) {
    // The extended profile pins the total snapshot size to the byte. Any change to a snapshot
    // member that alters the total has to be reflected in this base figure or in the additions
    // below it.
    int64_t size = 1150704;
    // Monitoring makes a sample 8 bytes larger, 136 instead of 128, and 8192 samples of 8 more
    // bytes give these 65536 bytes.
    if (f.Has(Feature::kTelemetryMonitoring)) size += 65536;
    // The additions are independent. With monitoring and runtime variables together the total is
    // 1150704 + 65536 + 96 = 1216336.
    if (f.Has(Feature::kRuntimeVariables)) size += 96;
    const int64_t sample_size = f.Has(Feature::kTelemetryMonitoring) ? 136 : 128;
    // Fields must follow widgets without a gap, while samples may start later than the end of the
    // fields but not before it. The samples area is 8192 * 128 = 1048576 bytes, or 8192 * 136 =
    // 1114112 with monitoring.
    if (abi.Size("snapshot") != size || sample != sample_size || widgets.bytes != 4096 || fields.bytes != 4096 ||
        samples.bytes != 8192 * sample || fields.offset != widgets.offset + 4096 ||
        samples.offset < fields.offset + 4096) {
      return Error("native extended capacity layout incompatible");
    }
    return Status();
  }
  if (f.Has(Feature::kFixedNativeCapacity)) {
    // Here the areas are fixed but the snapshot total and the sample size are not: the samples
    // area has to hold 4096 samples of whatever size is recorded. A gap is again allowed only in
    // front of the samples.
    if (widgets.bytes != 4096 || fields.bytes != 4096 || samples.bytes != 4096 * sample ||
        fields.offset != End(widgets) || samples.offset < End(fields)) {
      return Error("native fixed capacity layout incompatible");
    }
    return Status();
  }
  if (f.Has(Feature::kAdaptiveWidgetCapacity)) {
    // The area starts at 256 bytes and doubles until it is no smaller than the widget count: 256
    // widgets keep 256 bytes, 257 or 300 need 512. CheckAbiLayout has already capped the count at
    // 4096, so the loop ends at 4096 at the latest.
    int64_t area = 256;
    while (area < m.counts.widgets) area *= 2;
    // The area must be the exact result of the doubling, so a needlessly large one is refused too.
    // Fields may leave a gap here, unlike in the two profiles above.
    if (widgets.bytes != area || fields.offset < End(widgets)) {
      return Error("native adaptive widget capacity layout incompatible");
    }
    return Status();
  }
  // Without a capacity word the area is 256 bytes, in step with the limit of 256 widgets that
  // CheckAbiLayout applies in that case.
  if (widgets.bytes != 256) return Error("native larger widget layout requires an explicit capacity feature");
  return Status();
}

}  // namespace

// Ties the indexed target members to the protocol number: 32 to 34 must have them and 31 must not
// have a target version. Other protocol numbers pass, so range checking is not done here.
// CheckAbiLayout does not call this function; the two are separate entry points.
Status CheckIndexedTargetLayout(const Metadata& m) {
  const Abi& abi = m.abi;
  if (m.protocol >= 32 && m.protocol <= 34) {
    // An absent member fails here as well, since its width cannot match. The target version has
    // the same width in the request and in the sample.
    if (abi.Width("request", "target_version") != 33 || abi.Width("sample", "target_version") != 33 ||
        abi.Width("sample", "target_flags") != 4 || abi.Width("sample", "target_minimum") != 8 ||
        abi.Width("sample", "target_maximum") != 8 || abi.Width("sample", "target_step") != 8) {
      return Error("native indexed reference layout incompatible");
    }
  } else if (m.protocol == 31) {
    // A width of 0 is how these checks read absence; a recorded member of that width would be
    // refused by CheckStructure. Even a one-byte target version is therefore an error at protocol
    // 31.
    if (abi.Width("request", "target_version") != 0 || abi.Width("sample", "target_version") != 0) {
      return Error("native protocol31 cannot carry indexed target versions");
    }
  }
  return Status();
}

// Runs the layout checks from general to specific and returns the first error. Structures are
// validated first, then members tied to features and protocols, then the width tables, the
// placement rules inside the snapshot, the collection counts and last the capacity profile. Moving
// a step changes which message a faulty layout gets, and some steps depend on limits set by
// earlier ones.
Status CheckAbiLayout(const Metadata& m, const Features& f) {
  const Abi& abi = m.abi;
  // This has to run before anything that uses a structure's size, because it establishes that the
  // structures exist and are between 1 byte and 4 MiB long.
  PEXO_RETURN_IF_ERROR(CheckStructures(abi, kAlwaysStructs));
  if (f.Has(Feature::kTelemetryMonitoring)) PEXO_RETURN_IF_ERROR(CheckStructures(abi, kMonitoringStructs));
  if (f.Has(Feature::kAlarmConfiguration)) PEXO_RETURN_IF_ERROR(CheckStructures(abi, kAlarmConfigurationStructs));
  if (f.Has(Feature::kHistoryMapping)) PEXO_RETURN_IF_ERROR(CheckStructures(abi, kHistoryMappingStructs));

  // The three display members are demanded only with the feature word; without it they are not
  // looked at here.
  if (f.Has(Feature::kLeafDisplayMetadata) &&
      (abi.Width("recipeRow", "display_label") != 4 || abi.Width("recipeRow", "display_unit") != 4 ||
       abi.Width("recipeRow", "display_decimals") != 4)) {
    return Error("native leaf metadata layout incompatible");
  }
  // Together with the two protocol checks further down, this makes the numeric word and protocols
  // 33 and 34 inseparable: the word is refused elsewhere, and those protocols are refused without
  // the word.
  if (f.Has(Feature::kNumericTransform)) {
    // Protocol 34 is accepted too, although the message names only 33. This test comes before the
    // width tests so that a wrong protocol is reported as such and not as a missing member.
    if (m.protocol != 33 && m.protocol != 34) return Error("numeric native metadata requires protocol33");
    if (abi.Width("recipeRow", "display_format") != 4 || abi.Width("recipeRow", "display_rounding") != 4 ||
        abi.Width("recipeRow", "display_scaled") != 4) {
      return Error("native numeric metadata layout incompatible");
    }
    // The row members above and these sample members are tested separately because they have their
    // own messages.
    if (abi.Width("sample", "numeric_format") != 17 || abi.Width("sample", "numeric_rounding") != 4 ||
        abi.Width("sample", "numeric_decimals") != 4) {
      return Error("native indexed numeric metadata layout incompatible");
    }
  }
  // The older protocols must not contain the numeric members even when the word is absent. One
  // representative member is tested on each side, the format of the sample and the format of the
  // recipe row.
  if ((m.protocol == 31 || m.protocol == 32) &&
      (abi.Width("sample", "numeric_format") != 0 || abi.Width("recipeRow", "display_format") != 0)) {
    return Error("native numeric wire layout cannot be downgraded");
  }
  if ((m.protocol == 33 || m.protocol == 34) && !f.Has(Feature::kNumericTransform)) {
    return Error("native protocol33 requires numeric layout capability");
  }
  // Required only with the word. A layout that has the member but not the word is not rejected
  // here.
  if (f.Has(Feature::kAlarmWidgetScope) && abi.Width("request", "alarms.line") != 4) {
    return Error("native alarm widget line scope layout incompatible");
  }

  // Chosen once so that the request, interface and transaction structures agree on it. The
  // difference between the two widths is 96 bytes. It is passed to all the tables, though only
  // kHostControl has members that use it.
  const int64_t interface_name = f.Has(Feature::kWindowsNetworkAlias) ? 129 : 33;
  PEXO_RETURN_IF_ERROR(CheckGroup(abi, kMaintenance, interface_name, "native maintenance layout incompatible"));
  PEXO_RETURN_IF_ERROR(
      CheckGroup(abi, kPanelAdministration, interface_name, "native panel administration layout incompatible"));
  PEXO_RETURN_IF_ERROR(CheckGroup(abi, kAdministration, interface_name, "native administration layout incompatible"));
  PEXO_RETURN_IF_ERROR(CheckGroup(abi, kScalar, interface_name, "native scalar layout incompatible"));
  PEXO_RETURN_IF_ERROR(CheckGroup(abi, kHostControl, interface_name, "native host-control layout incompatible"));
  PEXO_RETURN_IF_ERROR(CheckGroup(abi, kProfile, interface_name, "native profile layout incompatible"));

  // The Rozoriz account: user_id and user_role follow text and end the snapshot.
  const Member user_id = abi.Get("snapshot", "user_id");
  // Fetched before the feature test because both branches need it: one demands the pair, the other
  // demands its absence.
  const Member user_role = abi.Get("snapshot", "user_role");
  if (f.Has(Feature::kRuntimeVariables)) {
    const Member text = abi.Get("snapshot", "text");
    // The three parts must touch: user_id begins on the byte after text, and user_role 65 bytes
    // later. Only padding up to the next multiple of 8 may follow, so a snapshot that is 8 bytes
    // longer is refused. A new member appended after user_role would break this rule.
    if (user_id.bytes != 65 || user_role.bytes != 33 || user_id.offset != End(text) ||
        user_role.offset != user_id.offset + 65 || abi.Size("snapshot") != RoundUp8(End(user_role))) {
      return Error("native runtime account layout incompatible");
    }
  } else if (user_id.bytes != 0 || user_role.bytes != 0) {
    // Finding just one of the two members is enough to land here.
    return Error("native runtime account layout requires its feature");
  }

  // The group, user and panel replies share one region of the snapshot.
  const Member kind = abi.Get("snapshot", "admin_kind");
  // The first member of the group reply marks the start of the shared region, and the start of
  // connections marks its end.
  const int64_t union_start = abi.Offset("snapshot", "groups.request_id");
  const int64_t connections = abi.Offset("snapshot", "connections");
  // The kind lies wholly in front of the region: at offset 100 its 4 bytes would allow a start of
  // 104 or later. Users and panels must begin at the same byte as groups, and the region may not
  // be empty. If one reply moved, the three would no longer overlay each other.
  if (kind.bytes != 4 || union_start < kind.offset + 4 || abi.Offset("snapshot", "users.request_id") != union_start ||
      abi.Offset("snapshot", "panels.request_id") != union_start || union_start >= connections) {
    return Error("native administration union layout incompatible");
  }
  // The row areas differ in length, so each one is tested against the region by itself.
  for (const char* rows : {"groups.rows", "users.rows", "panels.rows"}) {
    const Member r = abi.Get("snapshot", rows);
    // Ending exactly where connections starts is allowed; one byte further would overlap it.
    if (r.offset < union_start || End(r) > connections) return Error("native administration rows outside union");
  }

  // Only a minimum of 2 bytes is applied, so these capacities can differ between layouts without
  // an error.
  for (const TextMember& t : kTextMembers) {
    if (abi.Width(t.structure, t.member) < 2) return Error("native text layout incompatible");
  }

  // Any one of the capacity words raises the widget limit from 256 to 4096. That is the size of
  // the widget area in the fixed and extended profiles, so the count cannot exceed it there.
  const bool large = f.Has(Feature::kAdaptiveWidgetCapacity) || f.Has(Feature::kFixedNativeCapacity) ||
                     f.Has(Feature::kExtendedNativeCapacity);
  const Counts& c = m.counts;
  // Zero is valid for all four counts and the upper limits are inclusive: 128 pages and 8
  // connections pass, 129 and 9 fail.
  if (c.pages < 0 || c.pages > 128 || c.widgets < 0 || c.widgets > (large ? 4096 : 256) || c.toolbar < 0 ||
      c.toolbar > 256 || c.connections < 0 || c.connections > 8) {
    return Error("native layout collection count invalid");
  }
  // Must stay after the count check, which keeps the doubling loop of the adaptive profile short.
  return CheckCapacityProfile(m, f);
}

}  // namespace pexo::native
