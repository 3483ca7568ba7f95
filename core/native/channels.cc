// Operator channels: telemetry monitoring, alarm configuration and history
// mapping, each with its own ABI structures and catalog.
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// A member name paired with a byte count. The monitoring validator also uses it for a table of
// expected offsets, where bytes holds a position instead of a width.
struct FieldWidth {
  const char* member;
  int64_t bytes;
};

// Alarm configuration and history mapping: exact member sets with widths.
struct ChannelStruct {
  const char* name;
  // The length of this list is itself part of the contract: CheckChannelStructs compares it with
  // the number of members in the layout.
  std::vector<FieldWidth> members;
};

// Every width here is a constant, so the table is built once on the first call and handed out by
// reference.
const std::array<ChannelStruct, 4>& AlarmConfigurationStructs() {
  static const std::array<ChannelStruct, 4> kStructs = {{
      {"alarmConfigurationEdit", {{"catalog_index", 4}, {"values", 4}, {"expected", 4}}},
      {"alarmConfigurationRequest",
       {{"protocol", 4},
        {"action", 4},
        {"identity", 8},
        {"request_id", 8},
        {"operation", 4},
        {"machine", 4},
        {"activity", 4},
        {"count", 4},
        {"edits", 12000}}},
      {"alarmConfigurationValue", {{"catalog_index", 4}, {"values", 4}, {"status", 4}, {"flags", 4}}},
      {"alarmConfigurationReply",
       {{"protocol", 4},
        {"kind", 4},
        {"identity", 8},
        {"request_id", 8},
        {"revision", 8},
        {"operation", 4},
        {"state", 4},
        {"status", 4},
        {"machine", 4},
        {"count", 4},
        {"message", 513},
        {"rows", 16000}}},
  }};
  return kStructs;
}

// Built anew on each call because the widths of rows and history are taken from the given Abi. If
// the layout declares a row of 736 bytes, rows must be 32 * 736 = 23552 bytes wide.
std::array<ChannelStruct, 3> HistoryMappingStructs(const Abi& abi) {
  return {{
      {"historyMappingRow",
       {{"id", 65}, {"kind", 65}, {"raw_type", 65}, {"unit", 513}, {"scale", 8}, {"offset", 8}, {"current", 4}}},
      {"historyMappingRequest",
       {{"protocol", 4},
        {"action", 4},
        {"identity", 8},
        {"request_id", 8},
        {"operation", 4},
        {"chart", 4},
        {"series", 4},
        {"activity", 4},
        {"offset", 4},
        {"limit", 4},
        {"mode", 4},
        {"from_ms", 8},
        {"to_ms", 8},
        {"mapping_id", 65},
        {"catalog_sha256", 65},
        {"search", 129}}},
      {"historyMappingReply",
       {{"protocol", 4},
        {"kind", 4},
        {"identity", 8},
        {"request_id", 8},
        {"operation", 4},
        {"chart", 4},
        {"series", 4},
        {"state", 4},
        {"status", 4},
        {"offset", 4},
        {"next_offset", 4},
        {"total", 4},
        {"count", 4},
        {"mode", 4},
        {"flags", 4},
        {"current_id", 65},
        {"resolved_id", 65},
        {"catalog_sha256", 65},
        {"unit", 513},
        {"message", 513},
        {"rows", 32 * abi.Size("historyMappingRow")},
        {"history", abi.Size("history")}}},
  }};
}

// Ranges are half open, so members that merely touch do not overlap: 0 to 4 and 4 to 8 give 0 < 8
// but not 4 < 4.
bool Overlap(const Member& a, const Member& b) { return a.offset < End(b) && b.offset < End(a); }

// Error texts that let two channels share one checker. Callers fill them by position, so the order
// of the members matters.
struct ChannelMessages {
  const char* count;
  const char* width;
  const char* overlap;
};

// Exact member count; each member of its table width, positive and inside;
// no member overlapping another.
template <size_t N>
Status CheckChannelStructs(const Abi& abi, const std::array<ChannelStruct, N>& structs, const ChannelMessages& msg) {
  for (const ChannelStruct& s : structs) {
    const Layout* l = abi.Find(s.name);
    // Equal counts, together with every table name being found below, rule out extra members. A
    // renamed member keeps the count and is caught by the lookup instead.
    if (l == nullptr || l->fields.size() != s.members.size()) return Error(msg.count);
    for (const FieldWidth& f : s.members) {
      auto it = l->fields.find(f.member);
      if (it == l->fields.end()) return Error(msg.width);
      const Member& m = it->second;
      // The test for a positive width is not redundant: a table width computed from the ABI could
      // itself come out as zero and would then match an empty member.
      if (m.bytes <= 0 || m.bytes != f.bytes || m.offset < 0 || End(m) > l->bytes) return Error(msg.width);
      // Compares against all members of the layout, not just those already visited, so a clash is
      // reported at whichever of the two comes first in the table.
      for (const auto& [other_name, other] : l->fields) {
        if (other_name != f.member && Overlap(m, other)) return Error(msg.overlap);
      }
    }
  }
  return Status();
}

bool IsAlarmText(std::string_view s) {
  if (s.empty() || s.size() > 120 || !Trimmed(s)) return false;
  // The explicit length 3 is needed because the set starts with a zero byte; as a plain C string
  // it would be empty and nothing would be refused.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

// The flag listed selects one of two opposite rules. Without the feature no trace of monitoring
// may appear in the metadata or ABI; with it every part must be present and have the exact layout.
Status ValidateTelemetryMonitoring(const Metadata& m, bool listed) {
  const Abi& abi = m.abi;
  const Member sample_until = abi.Get("sample", "monitoring_valid_until_ms");
  const Member row_until = abi.Get("recipeRow", "monitoring_valid_until_ms");
  if (!listed) {
    if (m.telemetryMonitoring.has_value() || m.monitoringCatalogs.has_value() || sample_until.bytes != 0 ||
        row_until.bytes != 0 || abi.Find("monitoringRequest") != nullptr) {
      return Error("monitoring ABI requires its explicit feature and qualified binding");
    }
    return Status();
  }
  const auto& binding = m.telemetryMonitoring;
  // The test for a present binding comes before the reads through it; the later identity loop
  // relies on this return as well.
  if (m.protocol != 34 || !ListsWord(m, FeatureWord(Feature::kPageScopedTelemetry)) || sample_until.bytes != 8 ||
      row_until.bytes != 8 || !binding.has_value() || binding->formatVersion != 1 ||
      binding->feature != FeatureWord(Feature::kTelemetryMonitoring)) {
    return Error("native telemetry monitoring requires qualified protocol34 metadata");
  }
  // The deadline must be the last 8 bytes of each structure: 128 + 8 = 136 for the sample and 112
  // + 8 = 120 for the row.
  if (abi.Size("sample") != 136 || sample_until.offset != 128 || abi.Size("recipeRow") != 120 ||
      row_until.offset != 112) {
    return Error("native monitoring sample/row ABI is incompatible");
  }
  for (const std::string* id : {&binding->engineId, &binding->abiId, &binding->modelSHA256,
                                &binding->compilerWitnessSHA256}) {
    if (!IsLowerHex64(*id)) return Error("native monitoring identity is not an exact SHA256");
  }
  if (!m.monitoringCatalogs.has_value() || m.monitoringCatalogs->size() > 4096) {
    return Error("bounded monitoring catalog metadata required");
  }
  std::unordered_set<int64_t> variables;
  for (const MonitoringCatalog& c : *m.monitoringCatalogs) {
    const size_t indices = c.indices.has_value() ? c.indices->size() : 0;
    // An index list, even an empty one, is accepted only for an array, while an array may leave
    // the list out. Variables are unique within 0 to 4095.
    if (c.variable < 0 || c.variable > 4095 || variables.count(c.variable) != 0 ||
        !Below(c.machine, m.machines.size()) || !IsCatalogId(c.id) || indices > 20000 ||
        (c.indices.has_value() && !c.isArray)) {
      return Error("invalid native monitoring catalog scope");
    }
    variables.insert(c.variable);
    if (!c.indices.has_value()) continue;
    std::unordered_set<int64_t> seen;
    for (int64_t i : *c.indices) {
      // The range matches the 4-byte index member required below. A repeat fails on insertion, so
      // the list 3, 3 is refused at its second entry.
      if (i < kInt32Min || i > kInt32Max || !seen.insert(i).second) return Error("invalid monitored array indices");
    }
  }

  const int64_t request = abi.Size("request");
  const int64_t catalog = abi.Size("monitoringCatalog");
  // The catalogs member holds 128 entries. Its width follows the declared entry size, which is
  // pinned to 8 only after this loop, giving 1024 bytes.
  const FieldWidth widths[] = {{"revision", 8},
                               {"catalog_count", 4},
                               {"catalog_overflow", 4},
                               {"request", request},
                               {"catalogs", SatMul(128, catalog)}};
  for (const FieldWidth& w : widths) {
    if (abi.Width("monitoringRequest", w.member) != w.bytes) {
      return Error(std::string("monitoring request ABI mismatch: ") + w.member);
    }
  }
  const Member variable = abi.Get("monitoringCatalog", "variable");
  const Member index = abi.Get("monitoringCatalog", "index");
  if (abi.Offset("monitoringRequest", "request") != 0 || catalog != 8 || variable.bytes != 4 || index.bytes != 4) {
    return Error("invalid monitoring scope ABI");
  }
  // The 1040 bytes after the embedded request are 8 for revision, 4 for each of the two catalog
  // counters and 1024 for the catalogs.
  if (request <= 0 || abi.Size("monitoringRequest") != SatAdd(request, 1040) || variable.offset != 0 ||
      index.offset != 4) {
    return Error("invalid monitoring envelope size");
  }
  // Here bytes means an offset. With a request of 400 bytes, revision sits at 400, catalog_count
  // at 408, catalog_overflow at 412 and catalogs at 416, ending at 1440.
  const FieldWidth offsets[] = {{"revision", request},
                                {"catalog_count", SatAdd(request, 8)},
                                {"catalog_overflow", SatAdd(request, 12)},
                                {"catalogs", SatAdd(request, 16)}};
  for (const FieldWidth& o : offsets) {
    if (abi.Offset("monitoringRequest", o.member) != o.bytes) {
      return Error(std::string("monitoring envelope offset mismatch: ") + o.member);
    }
  }
  return Status();
}

Status ValidateAlarmConfiguration(const Metadata& m, bool listed) {
  if (!listed) {
    if (m.alarmDefinitions.has_value()) return Error("alarm configuration catalog requires its explicit capability");
    return Status();
  }
  if (m.protocol != 34 || !m.alarmDefinitions.has_value() || m.alarmDefinitions->size() > 4096) {
    return Error("invalid native alarm configuration scope");
  }
  const Abi& abi = m.abi;
  // These sizes tie in with the arrays in the table: 12000 bytes of edits are 1000 * 12 and 16000
  // bytes of rows are 1000 * 16, the same 1000 that limits definitions per machine.
  if (abi.Size("alarmConfigurationEdit") != 12 || abi.Size("alarmConfigurationValue") != 16) {
    return Error("invalid native alarm configuration row layouts");
  }
  PEXO_RETURN_IF_ERROR(CheckChannelStructs(
      abi, AlarmConfigurationStructs(),
      {"invalid native alarm configuration fields", "incompatible native alarm configuration field",
       "overlapping native alarm configuration fields"}));
  std::unordered_set<std::string> keys;
  std::unordered_map<int64_t, int> per_machine;
  for (const AlarmConfigurationDefinition& d : *m.alarmDefinitions) {
    if (!Below(d.machine, m.machines.size()) || d.index < 0 || d.index > kInt32Max) {
      return Error("native alarm definition outside its machine or PLC slot");
    }
    if (!IsAlarmText(d.id) || !IsAlarmText(d.groupId)) return Error("invalid native alarm configuration identity");
    const std::string machine = std::to_string(d.machine);
    // Ids and slots are separate key spaces: an id "g/5" is not the slot of
    // group g, index 5.
    std::string id_key = "i" + machine + "/" + d.id;
    // The index is written as digits only, so the last slash ends the group even when the group
    // contains slashes itself.
    std::string slot_key = "s" + machine + "/" + d.groupId + "/" + std::to_string(d.index);
    // The counter is raised before the comparison, so the 1000th definition of a machine passes
    // and the 1001st fails.
    if (!keys.insert(std::move(id_key)).second || !keys.insert(std::move(slot_key)).second ||
        ++per_machine[d.machine] > 1000) {
      return Error("duplicate or excessive native alarm configuration catalog");
    }
  }
  return Status();
}

Status ValidateHistoryMapping(const Metadata& m, bool listed) {
  if (!listed) return Status();
  bool archived = false;
  for (const Chart& c : m.charts) {
    // A chart without liveSeries counts as archived as soon as it has a series. With the list
    // present, a single false entry is enough.
    if (!c.liveSeries.has_value()) {
      archived = archived || !c.series.empty();
      continue;
    }
    for (bool live : *c.liveSeries) archived = archived || !live;
  }
  if (m.protocol != 34 || !archived) {
    return Error("history mapping selection requires explicit protocol34 and archived chart sources");
  }
  const Abi& abi = m.abi;
  const int64_t size = abi.Size("historyMappingRequest");
  // The request size must differ from that of each family named here, so these requests can be
  // told apart by length alone.
  for (const char* other : {"request", "recipeRequest", "networkRequest", "alarmConfigurationRequest"}) {
    if (size == abi.Size(other)) {
      return Error("native history mapping request size collides with another request family");
    }
  }
  return CheckChannelStructs(abi, HistoryMappingStructs(abi),
                             {"invalid native history mapping fields", "incompatible native history mapping field",
                              "overlapping native history mapping fields"});
}

}  // namespace pexo::native
