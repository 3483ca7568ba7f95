// Page-scoped telemetry, Tabs and runtime panels.
#include <unordered_map>
#include <unordered_set>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// The bound is inclusive: 2000 signals pass and 2001 fail.
constexpr size_t kMaxScopedSignals = 2000;

// Signals whose id is "<machine id>/<name>" for a machine of the document.
class MachineScope {
 public:
  // Keeps a reference to the metadata and views into its machine id strings, so the metadata must
  // outlive this object and its machines must not change meanwhile.
  explicit MachineScope(const Metadata& m) : m_(m) {
    for (const Machine& machine : m.machines) ids_.insert(machine.id);
  }
  // Takes the text before the first slash as the machine id, so "oven/door/open" belongs to
  // "oven". There is no range check here: the caller must pass a valid signal index.
  bool Scoped(int64_t signal) const {
    const std::string& id = m_.signals[static_cast<size_t>(signal)].id;
    const size_t slash = id.find('/');
    // "press/" has its slash at 5 and a length of 6, so no name follows the slash and the signal
    // does not count as scoped.
    if (slash == std::string::npos || slash + 1 == id.size()) return false;
    return ids_.count(std::string_view(id).substr(0, slash)) != 0;
  }

 private:
  const Metadata& m_;
  std::unordered_set<std::string_view> ids_;
};

// A list of distinct valid signal indexes, at most 2000, all machine-scoped.
enum class SignalListFault { kNone, kCapacity, kSignal, kMachine };
// Size is judged before contents, so 2001 copies of signal 0 give kCapacity rather than kSignal.
// An absent list is also kCapacity; an empty one passes.
SignalListFault CheckSignalList(const Metadata& m, const MachineScope& scope,
                                const std::optional<std::vector<int64_t>>& list) {
  if (!list.has_value() || list->size() > kMaxScopedSignals) return SignalListFault::kCapacity;
  std::unordered_set<int64_t> seen;
  for (int64_t s : *list) {
    // The range test must come before Scoped, which indexes the signals with this value.
    if (!Below(s, m.signals.size()) || !seen.insert(s).second) return SignalListFault::kSignal;
    if (!scope.Scoped(s)) return SignalListFault::kMachine;
  }
  return SignalListFault::kNone;
}

}  // namespace

// The feature and the lists must appear together. Each page needs its own entry, though that entry
// may be an empty list.
Status CheckPageTelemetry(const Metadata& m, const Features& f) {
  if (!f.Has(Feature::kPageScopedTelemetry)) {
    if (m.pageSignals.has_value()) return Error("native page telemetry feature requirement missing");
    return Status();
  }
  if (!m.pageSignals.has_value() || static_cast<int64_t>(m.pageSignals->size()) != m.counts.pages ||
      m.abi.Width("request", "field") != 4) {
    return Error("native page telemetry layout incompatible");
  }
  const MachineScope scope(m);
  for (const auto& page : *m.pageSignals) {
    switch (CheckSignalList(m, scope, page)) {
      case SignalListFault::kNone: break;
      case SignalListFault::kCapacity: return Error("native page telemetry capacity invalid");
      case SignalListFault::kSignal: return Error("native page telemetry signal invalid");
      case SignalListFault::kMachine: return Error("native page telemetry machine invalid");
    }
  }
  return Status();
}

// Reads the entries once, in document order, and records Tabs widgets and panes as it goes. A
// widget may hold one of the two roles, not both, and the order decides which check catches a
// clash.
Status ValidateTabTelemetry(const Metadata& m, bool listed) {
  if (!listed) {
    if (m.tabTelemetry.has_value()) return Error("native Tabs feature requirement missing");
    return Status();
  }
  const int64_t widgets = m.counts.widgets;
  const size_t entries = m.tabTelemetry.has_value() ? m.tabTelemetry->size() : 0;
  if (!ListsWord(m, FeatureWord(Feature::kPageScopedTelemetry)) || entries < 1 ||
      static_cast<int64_t>(entries) > widgets || m.abi.Width("request", "text") < 4097) {
    return Error("native Tabs telemetry layout incompatible");
  }
  const MachineScope scope(m);
  std::unordered_set<int64_t> tabs;
  std::unordered_map<int64_t, int64_t> pane_page;  // pane widget -> page
  std::unordered_map<int64_t, int> per_page;
  for (const TabTelemetry& t : *m.tabTelemetry) {
    if (!Below(t.widget, widgets) || tabs.count(t.widget) != 0 || !Below(t.page, m.counts.pages) ||
        t.panes.empty() || t.panes.size() > 100) {
      return Error("native Tabs scope invalid");
    }
    // Catches a Tabs widget that an earlier entry used as a pane; the pane loop below catches the
    // opposite order.
    if (pane_page.count(t.widget) != 0) return Error("native Tabs and pane widget overlap");
    tabs.insert(t.widget);
    if (++per_page[t.page] > 128) return Error("native Tabs page capacity exceeded");
    // -1 means no parent. Otherwise the parent must be a pane recorded by an earlier entry on the
    // same page. This also rules out cycles, because an entry's own panes are recorded only after
    // this test.
    if (t.parentPane != -1) {
      auto it = pane_page.find(t.parentPane);
      if (it == pane_page.end() || it->second != t.page) return Error("native Tabs parent pane invalid");
    }
    for (const TabPaneTelemetry& pane : t.panes) {
      // The entry's own widget is already in tabs, so it cannot be one of its own panes.
      if (!Below(pane.widget, widgets) || tabs.count(pane.widget) != 0 ||
          CheckSignalList(m, scope, pane.signals) != SignalListFault::kNone) {
        return Error("native Tabs pane invalid");
      }
      // emplace fails if the widget is already a pane, in this entry or an earlier one.
      if (!pane_page.emplace(pane.widget, t.page).second) return Error("native Tabs pane reused");
    }
  }
  return Status();
}

Status ValidateRozorizPanels(const Metadata& m, bool listed) {
  if (!listed) {
    if (m.rozorizPanels.has_value()) return Error("native runtime panels feature requirement missing");
    return Status();
  }
  const size_t panels = m.rozorizPanels.has_value() ? m.rozorizPanels->size() : 0;
  if (!ListsWord(m, FeatureWord(Feature::kPageScopedTelemetry)) || panels < 1 || panels > 100 ||
      m.abi.Width("request", "text") < 4097) {
    return Error("native runtime panels layout incompatible");
  }
  // Filled completely before host pages are checked, so a host page is also refused when it
  // belongs to a later panel.
  std::unordered_set<int64_t> panel_pages;
  for (const RozorizPanel& p : *m.rozorizPanels) {
    if (p.pages.empty() || p.pages.size() > 100 || !Below(p.machine, m.machines.size()) || !p.hostPages.has_value()) {
      return Error("native runtime panel scope invalid");
    }
    for (int64_t page : p.pages) {
      if (!Below(page, m.counts.pages) || !panel_pages.insert(page).second) {
        return Error("native runtime panel page invalid");
      }
    }
  }
  for (const RozorizPanel& p : *m.rozorizPanels) {
    // Starts afresh for each panel: repeats within one panel fail, while two panels may share a
    // host page.
    std::unordered_set<int64_t> hosts;
    for (int64_t page : *p.hostPages) {
      if (!Below(page, m.counts.pages) || panel_pages.count(page) != 0 || !hosts.insert(page).second) {
        return Error("native runtime panel host invalid");
      }
    }
  }
  return Status();
}

}  // namespace pexo::native
