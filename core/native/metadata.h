// The native metadata document a compiled native module carries, and its
// strict parser. ParseMetadata reads one document and refuses any whose
// capabilities, protocol, inventories and binary layouts disagree; the first
// failing rule decides the message. Pure: no files, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/status.h"

namespace pexo::native {

// Largest metadata document, in bytes.
inline constexpr size_t kMaxMetadataBytes = 4194304;

// One member of an ABI structure.
struct Member {
  int64_t offset = 0;
  int64_t bytes = 0;
};

// One ABI structure: its size and its members by name.
struct Layout {
  int64_t bytes = 0;
  std::unordered_map<std::string, Member> fields;
};

struct Abi {
  int64_t formatVersion = 0;
  int64_t protocol = 0;
  std::string endian;
  std::unordered_map<std::string, Layout> structs;

  // A missing structure reads as size 0 with no members.
  const Layout* Find(std::string_view name) const;
  int64_t Size(std::string_view name) const;
  // A missing member (or structure) reads as offset 0, width 0.
  Member Get(std::string_view structure, std::string_view member) const;
  int64_t Width(std::string_view structure, std::string_view member) const { return Get(structure, member).bytes; }
  int64_t Offset(std::string_view structure, std::string_view member) const {
    return Get(structure, member).offset;
  }
};

struct TelemetryMonitoringBinding {
  int64_t formatVersion = 0;
  std::string feature;
  std::string engineId;
  std::string abiId;
  std::string modelSHA256;
  std::string compilerWitnessSHA256;
};

struct MonitoringCatalog {
  int64_t variable = 0;
  int64_t machine = 0;
  std::string id;
  bool isArray = false;
  std::optional<std::vector<int64_t>> indices;
};

struct VariableCatalog {
  int64_t variable = 0;
  int64_t machine = 0;
  int64_t widget = 0;
  std::string id;
  bool isArray = false;
  std::optional<std::vector<int64_t>> indices;
  std::vector<std::vector<std::string>> read;
  std::vector<std::string> candidates;
};

struct AlarmConfigurationDefinition {
  int64_t machine = 0;
  std::string id;
  std::string groupId;
  int64_t index = 0;
};

struct TabPaneTelemetry {
  int64_t widget = 0;
  std::optional<std::vector<int64_t>> signals;
};

struct TabTelemetry {
  int64_t widget = 0;
  int64_t page = 0;
  int64_t parentPane = 0;
  std::vector<TabPaneTelemetry> panes;
};

struct RozorizPanel {
  std::vector<int64_t> pages;
  std::optional<std::vector<int64_t>> hostPages;
  int64_t machine = 0;
};

struct WidgetImageAnchor {
  std::optional<int64_t> targetKind;
  std::optional<int64_t> target;
  std::optional<double> pointX, pointY, offsetX, offsetY, maxWidth, minWidth;
  bool leader = false;
  bool viewport = false;
};

struct WidgetLayout {
  std::optional<int64_t> widget, page, parent, view, section, presentation;
  std::string id;
  std::string scope;
  std::string signature;
  bool draggable = false;
  bool resizable = false;
  std::vector<WidgetImageAnchor> anchors;
};

struct WidgetLayoutScene {
  std::optional<int64_t> widget;
};

struct Machine {
  std::string id;
  int64_t line = 0;
  int64_t connection = 0;
};

struct Signal {
  std::string id;
  bool text = false;
  bool boolean = false;
  bool indexed = false;
  bool internal = false;
  bool guardedTarget = false;
};

struct Command {
  std::string id;
  int64_t type = 0;
  int64_t mode = 0;
  bool internal = false;
};

struct FieldBinding {
  int64_t signal = 0;
  int64_t command = 0;
};

struct Alarm {
  std::string ID;
  std::string Label;
  std::string Group;
  int64_t Machine = 0;
  int64_t Index = 0;
};

struct Chart {
  int64_t page = 0;
  int64_t widget = 0;
  int64_t parentPane = 0;
  std::optional<std::vector<bool>> liveSeries;
  std::optional<std::vector<int64_t>> dependencies;
  int64_t referenceCount = 0;
  int64_t aggregation = 0;
  std::vector<std::string> series;
  std::vector<std::string> visiblePermissions;
  std::vector<std::vector<std::string>> seriesPermissions;
};

struct Recipe {
  std::string ID;
  int64_t Machine = 0;
  int64_t FirstRoot = 0;
  int64_t RootCount = 0;
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  std::string selectionReferenceId;
  std::vector<int64_t> targetRecipes;
};

struct RecipeRoot {
  std::string ID;
  std::string Label;
  bool Writable = false;
  std::vector<std::string> Read;
  std::vector<std::string> Write;
};

// One target of a line recipe: the machine and the machine recipe it drives.
struct LineRecipeTarget {
  std::string machineId;
  std::string recipeId;
};

struct LineRecipe {
  int64_t line = 0;
  std::string id;
  std::vector<LineRecipeTarget> targets;
};

struct Counts {
  int64_t pages = 0;
  int64_t widgets = 0;
  int64_t toolbar = 0;
  int64_t connections = 0;
};

struct Metadata {
  std::optional<TelemetryMonitoringBinding> telemetryMonitoring;
  std::optional<std::vector<MonitoringCatalog>> monitoringCatalogs;
  std::optional<std::vector<VariableCatalog>> variableCatalogs;
  std::optional<std::vector<AlarmConfigurationDefinition>> alarmDefinitions;
  int64_t builderLocalSlots = 0;
  int64_t internalCompositeRoots = 0;
  int64_t formatVersion = 0;
  int64_t protocol = 0;
  std::string identity;
  std::string projectId;
  std::vector<std::string> requiredFeatures;
  bool typedListSources = false;
  bool typedListCatalogBindings = false;
  bool typedResourceDispatch = false;
  std::optional<std::vector<std::optional<std::vector<int64_t>>>> pageSignals;
  std::optional<std::vector<TabTelemetry>> tabTelemetry;
  std::optional<std::vector<RozorizPanel>> rozorizPanels;
  std::optional<std::vector<WidgetLayout>> widgetLayouts;
  std::optional<std::vector<WidgetLayoutScene>> widgetLayoutScenes;
  Abi abi;
  std::vector<std::string> permissions;
  std::vector<std::string> lines;
  std::vector<Machine> machines;
  std::vector<Signal> signals;
  std::vector<Command> commands;
  std::vector<FieldBinding> fields;
  std::vector<Alarm> alarms;
  std::vector<Chart> charts;
  std::vector<Recipe> recipes;
  std::vector<RecipeRoot> recipeRoots;
  std::optional<std::vector<LineRecipe>> lineRecipes;
  Counts counts;
};

// Reads and checks one document. On failure the partly decoded record is
// left in `out` and must not be used.
Status ParseMetadata(std::string_view bytes, Metadata& out);
Result<Metadata> ParseMetadata(std::string_view bytes);

}  // namespace pexo::native
