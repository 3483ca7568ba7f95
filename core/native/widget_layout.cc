// Personal widget layouts and image anchors.
#include <cmath>
#include <vector>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// Presentation value that a widget must have for a scene to name it.
constexpr int64_t kSceneKind = 13;
// Presentation value that a widget must have to be the target of an anchor of kind 1.
constexpr int64_t kAnchorTargetKind = 23;
// The highest presentation value accepted, and valid only when the document lists the alarm
// configuration word.
constexpr int64_t kAlarmConfigurationKind = 27;

// An absent value fails, so callers may dereference the optional once this has returned true.
bool In(const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return v.has_value() && *v >= lo && *v <= hi; }
bool In(const std::optional<double>& v, double lo, double hi) {
  return v.has_value() && std::isfinite(*v) && *v >= lo && *v <= hi;
}

bool EmptyOrHex64(const std::string& s) { return s.empty() || IsLowerHex64(s); }

// Anchors count here, so an anchored widget needs a full identity even if it can be neither
// dragged nor resized.
bool Personalisable(const WidgetLayout& l) { return l.draggable || l.resizable || !l.anchors.empty(); }

// Later passes dereference widget, page, parent, view, section and presentation without testing
// them, and use parent and view as indices. They rely on this check having passed for every
// layout.
bool MembersValid(const WidgetLayout& l, int64_t position, size_t layouts, size_t scenes, int64_t pages,
                  bool alarm_configuration) {
  const int64_t last = static_cast<int64_t>(layouts) - 1;
  // A layout's widget number must equal its position, so the list can be indexed by widget number.
  if (!l.widget.has_value() || *l.widget != position || !In(l.page, 0, pages - 1)) return false;
  // A parent of -1 means none. A widget that is its own parent is refused here; longer cycles are
  // left to the parent walk.
  if (!In(l.parent, -1, last) || *l.parent == position) return false;
  if (!In(l.view, -1, static_cast<int64_t>(scenes) - 1) || !In(l.section, 0, 4095)) return false;
  if (!In(l.presentation, 0, kAlarmConfigurationKind)) return false;
  if (*l.presentation == kAlarmConfigurationKind && !alarm_configuration) return false;
  if (l.id.size() > 1024 || l.id.find('\0') != std::string::npos) return false;
  return l.anchors.size() <= 128;
}

// A target of -1 is allowed. The widths are dereferenced last, after both are known to be present
// and in range.
bool GeometryValid(const WidgetImageAnchor& a) {
  return In(a.targetKind, 1, 2) && a.target.has_value() && *a.target >= -1 && In(a.pointX, 0.0, 1.0) &&
         In(a.pointY, 0.0, 1.0) && In(a.offsetX, -1e6, 1e6) && In(a.offsetY, -1e6, 1e6) && In(a.maxWidth, 0.0, 1e6) &&
         In(a.minWidth, 0.0, 1e6) && *a.minWidth <= *a.maxWidth;
}

}  // namespace

// Checks each layout alone, then the links between layouts and scenes, then cycles and anchors.
// The order matters, because each pass indexes with values the earlier ones have bounded.
Status ValidateWidgetLayouts(const Metadata& m, bool anchors_listed, bool personal_listed) {
  if (!anchors_listed && !personal_listed) {
    if (m.widgetLayouts.has_value() || m.widgetLayoutScenes.has_value()) {
      return Error("native widget layout inventory requires explicit capabilities");
    }
    return Status();
  }
  const int64_t widgets = m.counts.widgets;
  const size_t count = m.widgetLayouts.has_value() ? m.widgetLayouts->size() : 0;
  const size_t scene_count = m.widgetLayoutScenes.has_value() ? m.widgetLayoutScenes->size() : 0;
  // Requiring at least one widget and an equal count also proves that widgetLayouts is present
  // before it is dereferenced below.
  if (m.protocol != 34 || widgets < 1 || widgets > 4096 || static_cast<int64_t>(count) != widgets ||
      scene_count > 256) {
    return Error("native widget layout scope or inventory invalid");
  }
  const std::vector<WidgetLayout>& layouts = *m.widgetLayouts;
  // Gives the reference below something lasting to bind to when the document has no scenes.
  static const std::vector<WidgetLayoutScene> kNoScenes;
  const std::vector<WidgetLayoutScene>& scenes = m.widgetLayoutScenes.has_value() ? *m.widgetLayoutScenes : kNoScenes;
  const bool alarm_configuration = ListsWord(m, FeatureWord(Feature::kAlarmConfiguration));

  for (size_t i = 0; i < count; ++i) {
    const WidgetLayout& l = layouts[i];
    if (!MembersValid(l, static_cast<int64_t>(i), count, scene_count, m.counts.pages, alarm_configuration)) {
      return Error("native widget layout member invalid");
    }
    if (Personalisable(l)) {
      if (l.id.empty() || !IsLowerHex64(l.scope) || !IsLowerHex64(l.signature)) {
        return Error("native widget preference identity invalid");
      }
    } else if (!EmptyOrHex64(l.scope) || !EmptyOrHex64(l.signature)) {
      return Error("native widget preference fingerprint invalid");
    }
  }
  for (const WidgetLayout& l : layouts) {
    if (*l.parent >= 0 && *layouts[static_cast<size_t>(*l.parent)].page != *l.page) {
      return Error("native widget parent crosses its page");
    }
    if (*l.view >= 0) {
      // A widget shown in a scene must be a direct child of the widget that the scene names.
      const WidgetLayoutScene& s = scenes[static_cast<size_t>(*l.view)];
      if (!s.widget.has_value() || *s.widget != *l.parent) return Error("native widget scene does not own its parent");
    }
  }
  // Also covers scenes that no layout refers to.
  for (const WidgetLayoutScene& s : scenes) {
    if (!s.widget.has_value() || !Below(*s.widget, count) ||
        *layouts[static_cast<size_t>(*s.widget)].presentation != kSceneKind) {
      return Error("native widget image scene invalid");
    }
  }

  // kOnChain marks the walk in progress; kFinished marks widgets whose path to a root is known to
  // have no cycle.
  enum Mark : uint8_t { kUnvisited, kOnChain, kFinished };
  std::vector<Mark> marks(count, kUnvisited);
  bool personal_used = false;
  size_t anchor_total = 0;
  for (size_t i = 0; i < count; ++i) {
    // Walk up the parents; meeting the current chain again is a cycle.
    std::vector<size_t> chain;
    int64_t at = static_cast<int64_t>(i);
    // With parents 0 to 1 to 2 to -1, the first walk finishes all three and the later ones stop at
    // once, so the total work stays linear. With 0 to 1 to 0, the walk meets 0 still on the chain
    // and fails.
    while (at >= 0 && marks[static_cast<size_t>(at)] != kFinished) {
      if (marks[static_cast<size_t>(at)] == kOnChain) return Error("native widget parent tree is cyclic");
      marks[static_cast<size_t>(at)] = kOnChain;
      chain.push_back(static_cast<size_t>(at));
      at = *layouts[static_cast<size_t>(at)].parent;
    }
    // Without this, a sibling's later walk would find the shared parent still on a chain and
    // report a false cycle.
    for (size_t c : chain) marks[c] = kFinished;

    const WidgetLayout& l = layouts[i];
    // Anchors are left out here, as they answer to their own capability word.
    personal_used = personal_used || l.draggable || l.resizable;
    anchor_total += l.anchors.size();
    if (anchor_total > 8192) return Error("native widget anchor inventory exceeds its bound");
    for (const WidgetImageAnchor& a : l.anchors) {
      if (!GeometryValid(a)) return Error("native image anchor geometry invalid");
      const int64_t target = *a.target;
      // An anchor without a target still had its geometry checked and still counts towards the
      // total.
      if (target < 0) continue;
      // Kind 1 indexes a widget; the other kind GeometryValid admits, 2, indexes a scene, which
      // must be the widget's own view and belong to its parent.
      if (*a.targetKind == 1) {
        if (!Below(target, count) || target == static_cast<int64_t>(i)) {
          return Error("native image anchor target invalid");
        }
        const WidgetLayout& t = layouts[static_cast<size_t>(target)];
        // The target must share page, parent and view. Sections are compared just for widgets
        // without a parent.
        if (*t.presentation != kAnchorTargetKind || *t.page != *l.page || *t.parent != *l.parent ||
            *t.view != *l.view || (*l.parent == -1 && *t.section != *l.section)) {
          return Error("native image anchor crosses its instance or scene");
        }
      } else if (target != *l.view || !Below(target, scene_count) ||
                 scenes[static_cast<size_t>(target)].widget != l.parent) {
        return Error("native image anchor view target invalid");
      }
    }
  }
  // Each word must match actual use in both directions: listing anchors with none present fails,
  // and so does a draggable widget without the personal word.
  if (anchors_listed != (anchor_total > 0) || personal_listed != personal_used) {
    return Error("native widget layout capabilities differ from actual inventory");
  }
  return Status();
}

}  // namespace pexo::native
