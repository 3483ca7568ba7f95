// Variable-tree catalogs and line recipes.
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// A lower-case letter, then up to 119 letters, digits, '.', '_' or '-'.
bool IsLineRecipeId(std::string_view s) {
  if (s.empty() || s.size() > 120 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// `listed` tells whether the document names the capability. An absent list and an empty one count
// the same, so the word must appear exactly when there is at least one recipe.
Status ValidateLineRecipeMetadata(const Metadata& m, bool listed) {
  const size_t count = m.lineRecipes.has_value() ? m.lineRecipes->size() : 0;
  if (listed != (count > 0) || count > 6400) return Error("invalid native line recipe capability");
  if (count == 0) return Status();
  // The keys are views into the machine ids of `m`, which must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, int64_t> machine_line;
  for (const Machine& machine : m.machines) machine_line.emplace(machine.id, machine.line);
  std::unordered_set<std::string> definitions;
  for (const LineRecipe& r : *m.lineRecipes) {
    if (!Below(r.line, m.lines.size()) || !IsLineRecipeId(r.id) || r.targets.empty() || r.targets.size() > 200) {
      return Error("invalid native line recipe definition");
    }
    // The line is part of the key, so "0/mix" and "1/mix" can coexist while a second "0/mix"
    // fails. A valid id has no slash, which keeps the key unambiguous.
    if (!definitions.insert(std::to_string(r.line) + "/" + r.id).second) {
      return Error("duplicate native line recipe definition");
    }
    // Starts afresh for each recipe: two recipes may share a target, but one recipe may not repeat
    // it. NUL can separate the two parts because neither may contain it.
    std::unordered_set<std::string> pairs;
    for (const LineRecipeTarget& t : r.targets) {
      if (t.machineId.empty() || t.machineId.size() > 120 || HasNul(t.machineId) || !IsLineRecipeId(t.recipeId) ||
          !pairs.insert(t.machineId + '\0' + t.recipeId).second) {
        return Error("invalid native line recipe target");
      }
      // A machine id that the document does not define is accepted; the line is compared just for
      // known machines.
      auto it = machine_line.find(t.machineId);
      if (it != machine_line.end() && it->second != r.line) return Error("native line recipe target outside its line");
    }
  }
  return Status();
}

// Unlike line recipes, an empty list still counts as present: it is refused without the word and
// accepted with it.
Status ValidateVariableCatalogs(const Metadata& m, bool listed) {
  if (!listed) {
    if (m.variableCatalogs.has_value()) return Error("variable tree metadata requires its explicit capability");
    return Status();
  }
  if (m.protocol != 34 || !m.variableCatalogs.has_value() || m.variableCatalogs->size() > 4096) {
    return Error("variable tree requires bounded protocol34 metadata");
  }
  std::unordered_set<int64_t> variables;
  // Both totals run across all catalogs, so splitting candidates among several does not raise the
  // limit.
  size_t candidates = 0;
  size_t candidate_bytes = 0;
  for (const VariableCatalog& c : *m.variableCatalogs) {
    if (c.variable < 0 || c.variable > 4095 || variables.count(c.variable) != 0 ||
        !Below(c.machine, m.machines.size()) || !Below(c.widget, m.counts.widgets) || !IsCatalogId(c.id) ||
        c.read.size() > 128) {
      return Error("invalid variable tree catalog scope");
    }
    variables.insert(c.variable);
    // An array may leave its indices out, but a scalar may not carry any, not even an empty list.
    if (c.indices.has_value() && (!c.isArray || c.indices->size() > 100000)) {
      return Error("invalid variable tree index shape");
    }
    if (c.indices.has_value()) {
      // Starts below every 32-bit value so the first index passes the order test. Requiring strict
      // ascent finds duplicates without a set: in {1, 1} the second 1 is not greater than the
      // first.
      int64_t previous = INT64_MIN;
      for (int64_t i : *c.indices) {
        if (i < kInt32Min || i > kInt32Max || i <= previous) {
          return Error("unsupported or duplicate variable tree index");
        }
        previous = i;
      }
    }
    for (const auto& names : c.read) {
      if (names.size() > 128) return Error("variable tree permission budget exceeded");
      for (const std::string& name : names) {
        if (name.empty() || name.size() > 128 || HasNul(name) || !ValidUtf8(name)) {
          return Error("invalid variable tree permission");
        }
      }
    }
    for (const std::string& candidate : c.candidates) {
      // Counted before the test, so the current candidate is included: the 100000th passes and the
      // 100001st fails. An empty candidate is valid and uses up one count.
      candidates += 1;
      candidate_bytes += candidate.size();
      if (HasNul(candidate) || !ValidUtf8(candidate) || candidate.size() > 8192 || candidates > 100000 ||
          candidate_bytes > 16777216) {
        return Error("variable tree search shape budget exceeded");
      }
    }
  }
  return Status();
}

}  // namespace pexo::native
