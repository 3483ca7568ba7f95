// The pieces of ParseMetadata, one per family of rules, in pipeline order.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/status.h"
#include "core/native/metadata.h"

namespace pexo::native {

// The known feature words.
enum class Feature : uint8_t {
  kAlarmConfiguration,
  kHistoryMapping,
  kRecipeSnapshotEdit,
  kLinePages,
  kLineRecipes,
  kRuntimeVariables,
  kBuilderImageAnchors,
  kPersonalWidgetLayout,
  kInternalVariables,
  kInternalComposites,
  kMaintainedStateButtons,
  kInternalIndexedArrays,
  kChartLiveSeries,
  kChartReferenceLines,
  kVariableListMemberTree,
  kTelemetryMonitoring,
  kStructuredVariableCatalog,
  kPageBuilderLocalState,
  kWindowsNetworkAlias,
  kLeafDisplayMetadata,
  kPageScopedTelemetry,
  kAdaptiveWidgetCapacity,
  kFixedNativeCapacity,
  kExtendedNativeCapacity,
  kAlarmWidgetScope,
  kWidgetTabs,
  kRozorizPanels,
  kDynamicArrayReferences,
  kNumericTransform,
  kTypedListSources,
  kTypedListCatalogBindings,
  kTypedListWriteLimits,
  kTypedResourceDispatch,
  kTransactionalRecipeDispatch,
  kCount,
};

// The word of a feature, as documents spell it.
std::string_view FeatureWord(Feature f);
// The feature a word names, or kCount for an unknown word.
Feature FeatureOf(std::string_view word);

// The required-word set of one document.
class Features {
 public:
  bool Has(Feature f) const { return (bits_ >> static_cast<unsigned>(f) & 1u) != 0; }
  void Add(Feature f) { bits_ |= uint64_t{1} << static_cast<unsigned>(f); }

 private:
  uint64_t bits_ = 0;
};

// Reading: strict decode and the trailing-content rule.
Status DecodeMetadata(std::string_view bytes, Metadata& out);

// Feature-word limit and classification (fills `features`).
Status CheckFeatureWords(const Metadata& m, Features& features);
// Internal values, local slots, typed lists, scope, protocol gates.
Status CheckDocumentRules(const Metadata& m, const Features& f);
// Signal flags and guarded targets (after the indexed target layout).
Status CheckSignalFlags(const Metadata& m, const Features& f);

// ABI layout contract.
Status CheckIndexedTargetLayout(const Metadata& m);
Status CheckAbiLayout(const Metadata& m, const Features& f);

// Page-scoped telemetry, Tabs and runtime panels.
Status CheckPageTelemetry(const Metadata& m, const Features& f);
Status ValidateTabTelemetry(const Metadata& m, bool listed);
Status ValidateRozorizPanels(const Metadata& m, bool listed);

// Personal widget layouts and image anchors.
Status ValidateWidgetLayouts(const Metadata& m, bool anchors_listed, bool personal_listed);

// Machines, collections, bindings, charts, archive and recipes.
Status CheckInventory(const Metadata& m, const Features& f);

// Operator channels.
Status ValidateTelemetryMonitoring(const Metadata& m, bool listed);
Status ValidateAlarmConfiguration(const Metadata& m, bool listed);
Status ValidateHistoryMapping(const Metadata& m, bool listed);

// Variable trees and line recipes.
Status ValidateLineRecipeMetadata(const Metadata& m, bool listed);
Status ValidateVariableCatalogs(const Metadata& m, bool listed);

// Shared helpers.
inline constexpr int64_t kInt32Min = -2147483648LL;
inline constexpr int64_t kInt32Max = 2147483647LL;
// No white space at either end.
bool Trimmed(std::string_view s);
bool IsLowerHex64(std::string_view s);
// 1 to 128 bytes, no surrounding white space, none of / \ ? # NUL.
bool IsCatalogId(std::string_view s);
// Whether `name` is an entry of the compiled permissions.
bool ListsPermission(const Metadata& m, std::string_view name);
// Whether `word` is listed in the document's own requiredFeatures.
bool ListsWord(const Metadata& m, std::string_view word);

}  // namespace pexo::native

namespace pexo::native {

// Arithmetic on document numbers that saturates instead of overflowing.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}
// Whether `v` is an index into a list of `n` entries.
inline bool Below(int64_t v, size_t n) { return v >= 0 && static_cast<uint64_t>(v) < n; }
inline bool Below(int64_t v, int64_t n) { return v >= 0 && v < n; }
// The end of a member (offset plus width).
inline int64_t End(const Member& m) { return SatAdd(m.offset, m.bytes); }

}  // namespace pexo::native
