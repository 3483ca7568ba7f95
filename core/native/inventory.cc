// Inventory bindings: machines, collections against the snapshot, field
// bindings, alarms, charts, archive capacity and recipes.
#include <unordered_set>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

constexpr size_t kMaxPermissions = 128;

// At most 128 names, each a compiled permission.
bool Compiled(const Metadata& m, const std::vector<std::string>& names) {
  // An empty list passes, because the loop has nothing to refuse. An empty name fails even if the
  // permission table holds one.
  if (names.size() > kMaxPermissions) return false;
  for (const std::string& name : names) {
    if (name.empty() || !ListsPermission(m, name)) return false;
  }
  return true;
}

// Works out what each snapshot array must hold and compares it with the width in the compiled
// layout. Samples and connections are counted in bytes, entries times structure size; the other
// four take one byte per entry, so three field bindings need a width of at least 3.
Status CheckCollections(const Metadata& m) {
  const Abi& abi = m.abi;
  const struct {
    const char* member;
    int64_t bytes;
  } need[] = {
      {"samples", SatMul(static_cast<int64_t>(m.signals.size()), abi.Size("sample"))},
      {"connections", SatMul(m.counts.connections, abi.Size("connection"))},
      {"fields", static_cast<int64_t>(m.fields.size())},
      {"pages", m.counts.pages},
      {"widgets", m.counts.widgets},
      {"toolbar", m.counts.toolbar},
  };
  for (const auto& n : need) {
    // Counts come from the document and may be negative; without the first test such a count would
    // slip under the width comparison.
    if (n.bytes < 0 || abi.Width("snapshot", n.member) < n.bytes) {
      return Error("native collection exceeds compiled structure");
    }
  }
  return Status();
}

// Whether `page` holds a Tabs pane on `widget`.
bool PaneOnPage(const Metadata& m, int64_t page, int64_t widget) {
  if (!m.tabTelemetry.has_value()) return false;
  for (const TabTelemetry& t : *m.tabTelemetry) {
    if (t.page != page) continue;
    for (const TabPaneTelemetry& p : t.panes) {
      if (p.widget == widget) return true;
    }
  }
  return false;
}

// Checks the charts one by one while noting whether live series or reference lines are really
// used, then holds that tally against the feature words after the loop. Words and use must agree
// in both directions.
Status CheckCharts(const Metadata& m, const Features& f) {
  std::unordered_set<int64_t> live_widgets;
  bool live_used = false;
  bool references_used = false;
  for (const Chart& c : m.charts) {
    if (c.referenceCount < 0 || c.referenceCount > 12) return Error("invalid native chart reference capacity");
    if (c.liveSeries.has_value()) {
      // Needs one live flag per series, and a dependency list that is present even when empty.
      // Widgets are tracked by number alone, so two live charts may not share a widget number even
      // on different pages. A parentPane of -1 skips the pane lookup further down.
      if (c.liveSeries->size() != c.series.size() || m.protocol != 34 || !Below(c.page, m.counts.pages) ||
          !Below(c.widget, m.counts.widgets) || live_widgets.count(c.widget) != 0 || c.parentPane < -1 ||
          c.parentPane >= m.counts.widgets || !c.dependencies.has_value() || c.dependencies->size() > 2000) {
        return Error("invalid native live chart scope or dependencies");
      }
      live_widgets.insert(c.widget);
      std::unordered_set<int64_t> seen;
      for (int64_t s : *c.dependencies) {
        // Dependencies are signal indices, each listed once. With four signals, [2, 2] fails on
        // the insert and [4] fails on the range.
        if (!Below(s, m.signals.size()) || !seen.insert(s).second) return Error("invalid native live chart signal");
      }
      // Only a true flag counts as use; a list of false flags alone does not call for the live
      // series word.
      for (bool live : *c.liveSeries) live_used = live_used || live;
      if (c.parentPane >= 0 && !PaneOnPage(m, c.page, c.parentPane)) {
        return Error("native chart pane does not belong to its page");
      }
    } else if (c.dependencies.has_value() || c.referenceCount != 0) {
      return Error("native chart extensions require explicit series inventory");
    }
    references_used = references_used || c.referenceCount > 0;
    if (c.aggregation < -1 || c.aggregation > 4 || c.series.size() > 12 ||
        c.seriesPermissions.size() != c.series.size() || c.visiblePermissions.size() > kMaxPermissions) {
      return Error("invalid native chart");
    }
    for (const std::string& s : c.series) {
      if (s.empty()) return Error("invalid native logger binding");
    }
    // Tests the size before Compiled does, so that too many names get their own message. For
    // visiblePermissions the limit was already applied above, which leaves the capacity message to
    // the per-series lists.
    auto check_names = [&](const std::vector<std::string>& names) -> Status {
      if (names.size() > kMaxPermissions) return Error("native chart permission capacity invalid");
      if (!Compiled(m, names)) return Error("native chart permission not compiled");
      return Status();
    };
    PEXO_RETURN_IF_ERROR(check_names(c.visiblePermissions));
    for (const auto& names : c.seriesPermissions) PEXO_RETURN_IF_ERROR(check_names(names));
  }
  if (live_used != f.Has(Feature::kChartLiveSeries) || references_used != f.Has(Feature::kChartReferenceLines)) {
    return Error("native chart capability requirements differ from compiled inventory");
  }
  if ((live_used || references_used) &&
      (!f.Has(Feature::kPageScopedTelemetry) || m.abi.Width("request", "text") < 4097)) {
    return Error("native chart extensions require bounded visibility telemetry selection");
  }
  return Status();
}

Status CheckRecipes(const Metadata& m, const Features& f) {
  const int64_t roots = static_cast<int64_t>(m.recipeRoots.size());
  std::unordered_set<std::string> keys;
  bool any_reference = false;
  for (const Recipe& r : m.recipes) {
    // The roots of a recipe are the half-open range from FirstRoot to FirstRoot + RootCount. With
    // 5 roots in all, 3 and 2 pass because the end is 5, while 3 and 3 end at 6 and fail. This
    // bound keeps the root loop below inside the vector.
    if (r.ID.empty() || !Below(r.Machine, m.machines.size()) || r.FirstRoot < 0 || r.RootCount < 0 ||
        SatAdd(r.FirstRoot, r.RootCount) > roots) {
      return Error("invalid native recipe scope");
    }
    // Recipe IDs need to be unique only within a machine, so the key joins both, as in 0/mix. The
    // digits end at the first slash, so an ID that has slashes itself cannot make two keys
    // collide.
    std::string key = std::to_string(r.Machine) + "/" + r.ID;
    if (keys.count(key) != 0 || !Compiled(m, r.Read) || !Compiled(m, r.Write)) {
      return Error("invalid native recipe identity or permissions");
    }
    keys.insert(std::move(key));
    if (!r.selectionReferenceId.empty()) {
      if (m.protocol < 33 || m.protocol > 34 || !f.Has(Feature::kTransactionalRecipeDispatch) ||
          r.selectionReferenceId != r.ID || r.RootCount != 0 || r.targetRecipes.empty() ||
          r.targetRecipes.size() > 128) {
        return Error("invalid native transactional recipe reference");
      }
      std::unordered_set<int64_t> seen;
      for (int64_t t : r.targetRecipes) {
        // A target may stand later in the list and be unchecked so far; the range test alone makes
        // the index usable.
        if (!Below(t, m.recipes.size()) || !seen.insert(t).second) return Error("invalid finite native recipe target");
        const Recipe& target = m.recipes[static_cast<size_t>(t)];
        // Targets must be ordinary recipes, which rules out chains, cycles and a reference that
        // targets itself.
        if (!target.selectionReferenceId.empty() || target.Machine != r.Machine) {
          return Error("invalid finite native recipe target");
        }
      }
      any_reference = true;
    } else if (!r.targetRecipes.empty()) {
      return Error("unexpected recipe target catalog");
    }
    // The views point into ID strings held by m, which outlive this set. Uniqueness is per recipe,
    // so two recipes may each have a root of the same ID.
    std::unordered_set<std::string_view> ids;
    for (int64_t i = r.FirstRoot; i < r.FirstRoot + r.RootCount; ++i) {
      const RecipeRoot& root = m.recipeRoots[static_cast<size_t>(i)];
      if (root.ID.empty() || !ids.insert(root.ID).second || !Compiled(m, root.Read) || !Compiled(m, root.Write)) {
        return Error("invalid native recipe root or permissions");
      }
    }
  }
  if (any_reference != f.Has(Feature::kTransactionalRecipeDispatch)) {
    return Error("transactional recipe capability differs from actual references");
  }
  const Abi& abi = m.abi;
  const struct {
    const char* structure;
    const char* member;
    int64_t bytes;
  } need[] = {
      {"recipeRequest", "snapshot", 65},   {"recipeRequest", "name", 641},     {"recipeRequest", "notes", 8001},
      {"recipeRequest", "search", 257},    {"recipeRequest", "leaf_path", 4097}, {"recipeRequest", "value_json", 24579},
      {"recipeReply", "snapshot", 65},     {"recipeReply", "message", 256},    {"recipeReply", "notes", 8001},
      {"recipeReply", "text", 65536},      {"recipeReply", "rows", 32 * abi.Size("recipeRow")},
  };
  for (const auto& n : need) {
    if (abi.Width(n.structure, n.member) < n.bytes) return Error("native recipe text/row capacity invalid");
  }
  return Status();
}

}  // namespace

bool ListsPermission(const Metadata& m, std::string_view name) {
  for (const std::string& p : m.permissions) {
    if (p == name) return true;
  }
  return false;
}

Status CheckInventory(const Metadata& m, const Features& f) {
  for (const Machine& machine : m.machines) {
    if (machine.id.empty() || !Below(machine.line, m.lines.size()) || machine.connection < -1 ||
        machine.connection >= m.counts.connections) {
      return Error("native machine scope invalid");
    }
  }
  PEXO_RETURN_IF_ERROR(CheckCollections(m));
  for (const FieldBinding& b : m.fields) {
    // The sizes are cast to signed before comparing. Against an unsigned size, -1 would turn into
    // a huge number and an unbound signal or command would be refused.
    if (b.signal < -1 || b.signal >= static_cast<int64_t>(m.signals.size()) || b.command < -1 ||
        b.command >= static_cast<int64_t>(m.commands.size())) {
      return Error("invalid compiled native field binding");
    }
  }
  for (const Alarm& a : m.alarms) {
    if (a.ID.empty() || !Below(a.Machine, m.machines.size()) || a.Index < -1) {
      return Error("invalid native alarm binding");
    }
  }
  PEXO_RETURN_IF_ERROR(CheckCharts(m, f));
  const Abi& abi = m.abi;
  // Room for 2000 points and 100 alarm rows is measured in bytes through the structure sizes, so a
  // larger row structure needs a wider member.
  if (abi.Width("history", "points") < 2000 * abi.Size("point") ||
      abi.Width("alarms", "rows") < 100 * abi.Size("alarmRow") || abi.Width("alarms", "text") < 32768 ||
      abi.Width("request", "alarms.search") < 513) {
    return Error("native archive response capacity invalid");
  }
  return CheckRecipes(m, f);
}

}  // namespace pexo::native
