/*
 * Turns the metadata bytes into a Metadata object and refuses a document at the first rule it
 * breaks. The feature words are read first and become a Features set; later checks compare that
 * set with what the document really contains, often in both directions, so that a word without its
 * use fails as well as a use without its word. The kWords table links a word to its enumerator,
 * its protocol group and its effect on the word limit. Lookups in the Abi answer with zero or
 * default values for names the layout lacks.
 */
#include "core/native/metadata.h"

#include <array>

#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// Protocol-34 groups of feature words and their refusals.
enum class Group : uint8_t { kGeneral, kA, kB, kC, kD };

// A row's position in kWords is its Feature value, so a new word has to go in at the place of its
// enumerator. The array has a fixed length: leaving out a row would still compile, but the table
// would end with an empty word in the general group.
struct WordInfo {
  std::string_view word;
  Group group;
  bool counted;  // raises the word limit
};

// Indexed by Feature.
constexpr std::array<WordInfo, static_cast<size_t>(Feature::kCount)> kWords = {{
    {"native-alarm-configuration-widgets-v1", Group::kA, true},
    {"native-history-mapping-selection-v1", Group::kA, true},
    {"native-recipe-snapshot-edit-v1", Group::kA, true},
    {"native-line-pages-v1", Group::kA, true},
    {"native-line-recipes-v1", Group::kA, true},
    {"native-runtime-variables-v1", Group::kA, true},
    {"native-builder-image-anchors-v1", Group::kB, false},
    {"native-runtime-personal-widget-layout-v1", Group::kB, false},
    {"native-runtime-internal-variables-v1", Group::kC, false},
    {"native-runtime-internal-composites-v1", Group::kC, false},
    {"native-maintained-state-buttons-v1", Group::kC, false},
    {"native-runtime-internal-indexed-arrays-v1", Group::kC, false},
    {"native-chart-live-series-v1", Group::kD, false},
    {"native-chart-reference-lines-v1", Group::kD, false},
    {"native-variable-list-member-tree-v1", Group::kD, true},
    {"native-telemetry-monitoring-v1", Group::kD, true},
    {"structured-variable-catalog-v1", Group::kGeneral, false},
    {"native-page-builder-local-state-v1", Group::kGeneral, false},
    {"windows-network-alias-v1", Group::kGeneral, false},
    {"leaf-display-metadata-v1", Group::kGeneral, false},
    {"page-scoped-telemetry-v1", Group::kGeneral, false},
    {"adaptive-widget-capacity-v1", Group::kGeneral, false},
    {"fixed-native-capacity-v1", Group::kGeneral, false},
    {"extended-native-capacity-v1", Group::kGeneral, false},
    {"alarm-widget-scope-v1", Group::kGeneral, false},
    {"widget-tabs-v1", Group::kGeneral, false},
    {"rozoriz-panels-v1", Group::kGeneral, false},
    {"native-dynamic-array-references-v1", Group::kGeneral, false},
    {"native-numeric-transform-v1", Group::kGeneral, false},
    {"native-typed-list-sources-v1", Group::kGeneral, false},
    {"native-typed-list-catalog-bindings-v1", Group::kGeneral, false},
    {"native-typed-list-write-limits-v1", Group::kGeneral, false},
    {"native-typed-resource-dispatch-v1", Group::kGeneral, false},
    {"native-transactional-recipe-dispatch-v1", Group::kGeneral, false},
}};

const char* GroupMessage(Group g) {
  switch (g) {
    case Group::kA: return "optional operator channel requires its explicit protocol34 capability";
    case Group::kB: return "native widget layout requires explicit protocol34 capability";
    case Group::kC: return "internal/maintained state requires explicit future protocol34";
    case Group::kD: return "native chart extensions require explicit future protocol34";
    case Group::kGeneral: break;
  }
  return "unsupported or duplicate native feature requirement";
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 16 hexadecimal digits whose value is not zero.
bool IsDocumentIdentity(std::string_view s) {
  if (s.size() != 16) return false;
  bool nonzero = false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

bool AnyInternal(const Metadata& m) {
  for (const Signal& s : m.signals) {
    if (s.internal) return true;
  }
  for (const Command& c : m.commands) {
    if (c.internal) return true;
  }
  return false;
}

}  // namespace

// The argument has to be a real feature; kCount would read past the end of the table.
std::string_view FeatureWord(Feature f) { return kWords[static_cast<size_t>(f)].word; }

// Answers kCount for an unknown word. Callers must test for that before using the result as an
// index into kWords.
Feature FeatureOf(std::string_view word) {
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i].word == word) return static_cast<Feature>(i);
  }
  return Feature::kCount;
}

bool ListsWord(const Metadata& m, std::string_view word) {
  for (const std::string& w : m.requiredFeatures) {
    if (w == word) return true;
  }
  return false;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An empty string counts as trimmed; the test for it also has to come first, because front and
// back need at least one character. Callers that want content check for it themselves, as
// IsCatalogId does.
bool Trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

bool IsCatalogId(std::string_view s) {
  if (s.empty() || s.size() > 128 || !Trimmed(s)) return false;
  // The length 5 is given because the set ends in a zero byte. Built from the literal alone, the
  // view would stop before that byte and an ID with a zero byte inside would pass.
  return s.find_first_of(std::string_view("/\\?#\0", 5)) == std::string_view::npos;
}

const Layout* Abi::Find(std::string_view name) const {
  auto it = structs.find(std::string(name));
  return it == structs.end() ? nullptr : &it->second;
}

int64_t Abi::Size(std::string_view name) const {
  const Layout* l = Find(name);
  return l == nullptr ? 0 : l->bytes;
}

Member Abi::Get(std::string_view structure, std::string_view member) const {
  const Layout* l = Find(structure);
  if (l == nullptr) return Member{};
  auto it = l->fields.find(std::string(member));
  return it == l->fields.end() ? Member{} : it->second;
}

// Goes over the list twice, first to settle the limit and then to fill features. The set must come
// in empty, because a word already in it is taken for a duplicate.
Status CheckFeatureWords(const Metadata& m, Features& features) {
  // Each distinct counted word makes room for itself. A protocol 34 document with two of them may
  // list 28 words; repeating one of them does not raise the limit again.
  size_t limit = m.protocol == 34 ? 26 : 16;
  Features counted;
  for (const std::string& word : m.requiredFeatures) {
    const Feature f = FeatureOf(word);
    if (f != Feature::kCount && kWords[static_cast<size_t>(f)].counted && !counted.Has(f)) {
      counted.Add(f);
      ++limit;
    }
  }
  if (m.requiredFeatures.size() > limit) return Error("too many native feature requirements");
  for (const std::string& word : m.requiredFeatures) {
    const Feature f = FeatureOf(word);
    if (f == Feature::kCount) return Error(GroupMessage(Group::kGeneral));
    const Group g = kWords[static_cast<size_t>(f)].group;
    // A repeated word of a protocol 34 group is answered with the group's message; the duplicate
    // test below is left for general words.
    if (g != Group::kGeneral && (m.protocol != 34 || features.Has(f))) return Error(GroupMessage(g));
    if (features.Has(f)) return Error(GroupMessage(Group::kGeneral));
    features.Add(f);
  }
  return Status();
}

Status CheckDocumentRules(const Metadata& m, const Features& f) {
  // Internal signals and commands.
  bool internal_indexed = false;
  for (const Signal& s : m.signals) internal_indexed = internal_indexed || (s.internal && s.indexed);
  // With an internal indexed signal, both the word and a nonzero root count are needed; without
  // one, the word must be absent.
  if (internal_indexed ? !(f.Has(Feature::kInternalIndexedArrays) && m.internalCompositeRoots != 0)
                       : f.Has(Feature::kInternalIndexedArrays)) {
    return Error("indexed Internal signals require explicit future34 feature and composite roots");
  }
  for (const Command& c : m.commands) {
    if (c.internal && c.mode != 0 && !f.Has(Feature::kMaintainedStateButtons)) {
      return Error("maintained Internal command requires its explicit native capability");
    }
  }
  const bool any_internal = AnyInternal(m);
  if (f.Has(Feature::kInternalVariables) != any_internal) {
    return Error("Internal metadata requires its explicit native capability");
  }
  const int64_t roots = m.internalCompositeRoots;
  // The count and the word must agree, and roots need an internal signal or command to belong to.
  // A count of 0 with the word fails, as does 5 without it.
  if (roots < 0 || roots > 4096 || f.Has(Feature::kInternalComposites) != (roots > 0) || (roots > 0 && !any_internal)) {
    return Error("Internal composite leaves require their explicit native capability and bounded root inventory");
  }
  const int64_t authority = m.abi.Width("snapshot", "user.panel.internal_control");
  if (m.protocol == 34 && authority != 8) return Error("future protocol34 internal authority layout required");
  if (m.protocol != 34 && authority != 0) {
    return Error("legacy protocol cannot accept future internal authority layout");
  }
  const int64_t slots = m.builderLocalSlots;
  if (slots < 0 || slots > 4096 || f.Has(Feature::kPageBuilderLocalState) != (slots > 0) ||
      (f.Has(Feature::kPageBuilderLocalState) && m.protocol != 34)) {
    return Error("Local renderer slots require explicit protocol34 capability and bounded inventory");
  }

  // Typed lists.
  if (m.typedListSources != f.Has(Feature::kTypedListSources)) {
    return Error("typed list native metadata requires its explicit feature");
  }
  if (m.typedListCatalogBindings != f.Has(Feature::kTypedListCatalogBindings)) {
    return Error("typed catalog native metadata requires its explicit feature");
  }
  if (m.typedResourceDispatch != f.Has(Feature::kTypedResourceDispatch) ||
      (m.typedResourceDispatch && (m.protocol < 33 || m.protocol > 34 || !m.typedListSources ||
                                   !f.Has(Feature::kDynamicArrayReferences)))) {
    return Error("finite operational resource dispatch requires explicit native33 list/indexed capabilities");
  }

  // Scope.
  const size_t structs = 21 + (f.Has(Feature::kTelemetryMonitoring) ? 2 : 0) +
                         (f.Has(Feature::kAlarmConfiguration) ? 4 : 0) + (f.Has(Feature::kHistoryMapping) ? 3 : 0);
  // The structure count is exact, so an extra structure is refused like a missing one. With
  // monitoring, alarm configuration and history mapping all on, the layout must have 21 + 2 + 4 +
  // 3 = 30.
  if (!IsDocumentIdentity(m.identity) || m.projectId.empty() || m.projectId.size() > 160 || m.formatVersion != 1 ||
      m.protocol < 31 || m.protocol > 34 || m.abi.formatVersion != 1 || m.abi.protocol != m.protocol ||
      m.abi.endian != "little" || m.abi.structs.size() != structs || m.permissions.size() > 128 ||
      m.machines.size() > 64 || m.lines.size() > 64 || m.alarms.size() > 4096 || m.charts.size() > 256 ||
      m.recipes.size() > 256 || m.recipeRoots.size() > 4096) {
    return Error("native scope/protocol/capacity mismatch");
  }

  // Protocol gates of the capacity and indexed words.
  if (f.Has(Feature::kDynamicArrayReferences) && m.protocol < 32) {
    return Error("indexed native references require protocol32");
  }
  if (f.Has(Feature::kFixedNativeCapacity) && (m.protocol < 32 || f.Has(Feature::kAdaptiveWidgetCapacity))) {
    return Error("fixed native capacity requires protocol32 without adaptive capacity");
  }
  // Together with the test before it, this leaves at most one of the fixed, adaptive and extended
  // capacity words in a document.
  if (f.Has(Feature::kExtendedNativeCapacity) &&
      (m.protocol != 34 || f.Has(Feature::kFixedNativeCapacity) || f.Has(Feature::kAdaptiveWidgetCapacity))) {
    return Error("extended native capacity requires exclusive protocol34 capacity profile");
  }
  return Status();
}

// Compares per-signal flags with the feature words. Indexed signals need their word, though this
// check lets the word stand alone, whereas the guarded target word must match use both ways.
Status CheckSignalFlags(const Metadata& m, const Features& f) {
  bool any_indexed = false;
  bool any_guarded = false;
  for (const Signal& s : m.signals) {
    if (s.indexed && !f.Has(Feature::kDynamicArrayReferences)) {
      return Error("indexed native signal capability required");
    }
    if (s.guardedTarget && (s.text || s.boolean || m.protocol < 33)) {
      return Error("guarded numeric targets require protocol33 numeric samples");
    }
    any_indexed = any_indexed || s.indexed;
    any_guarded = any_guarded || s.guardedTarget;
  }
  if (m.typedResourceDispatch && !any_indexed) {
    return Error("finite operational resource metadata requires actual indexed signals");
  }
  if (f.Has(Feature::kTypedListWriteLimits) != any_guarded) {
    return Error("guarded target metadata requires its explicit native engine feature");
  }
  return Status();
}

// The size is bounded before decoding starts. After a failed check, out may still hold the decoded
// document, so a caller must look at the status before using it.
Status ParseMetadata(std::string_view bytes, Metadata& out) {
  if (bytes.empty() || bytes.size() > kMaxMetadataBytes) return Error("bounded compiled native metadata required");
  PEXO_RETURN_IF_ERROR(DecodeMetadata(bytes, out));
  const Metadata& m = out;
  Features f;
  // Has to run first among the checks, as it fills f, on which the later calls depend.
  PEXO_RETURN_IF_ERROR(CheckFeatureWords(m, f));
  PEXO_RETURN_IF_ERROR(ValidateLineRecipeMetadata(m, f.Has(Feature::kLineRecipes)));
  PEXO_RETURN_IF_ERROR(ValidateTelemetryMonitoring(m, f.Has(Feature::kTelemetryMonitoring)));
  PEXO_RETURN_IF_ERROR(ValidateVariableCatalogs(m, f.Has(Feature::kVariableListMemberTree)));
  PEXO_RETURN_IF_ERROR(CheckDocumentRules(m, f));
  PEXO_RETURN_IF_ERROR(CheckIndexedTargetLayout(m));
  PEXO_RETURN_IF_ERROR(CheckSignalFlags(m, f));
  PEXO_RETURN_IF_ERROR(CheckAbiLayout(m, f));
  PEXO_RETURN_IF_ERROR(CheckPageTelemetry(m, f));
  // Reads the raw list, which gives the same answer as f here, since each listed word has been
  // added to f by now.
  PEXO_RETURN_IF_ERROR(ValidateTabTelemetry(m, ListsWord(m, FeatureWord(Feature::kWidgetTabs))));
  PEXO_RETURN_IF_ERROR(ValidateRozorizPanels(m, ListsWord(m, FeatureWord(Feature::kRozorizPanels))));
  PEXO_RETURN_IF_ERROR(ValidateWidgetLayouts(m, f.Has(Feature::kBuilderImageAnchors),
                                             f.Has(Feature::kPersonalWidgetLayout)));
  // Comes after the tab telemetry check, because CheckCharts looks up parent panes in that data.
  PEXO_RETURN_IF_ERROR(CheckInventory(m, f));
  PEXO_RETURN_IF_ERROR(ValidateAlarmConfiguration(m, f.Has(Feature::kAlarmConfiguration)));
  PEXO_RETURN_IF_ERROR(ValidateHistoryMapping(m, f.Has(Feature::kHistoryMapping)));
  return Status();
}

// Keeps the object local until it has passed: on failure the caller gets only the error.
Result<Metadata> ParseMetadata(std::string_view bytes) {
  Metadata m;
  PEXO_RETURN_IF_ERROR(ParseMetadata(bytes, m));
  return m;
}

}  // namespace pexo::native
