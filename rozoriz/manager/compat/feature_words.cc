/*
 * Builds sorted word sets from fixed tables, checks word lists and compares what a project
 * requires with what a Manager supports. A base set starts from the words common to every system,
 * then gains those of the named system and, for linux on amd64, a last table. The gate validates
 * both lists before it looks for the first missing word. Separately, the words implied by a host
 * are read from its configuration and from marker files in its release root. Nothing here keeps
 * state between calls.
 */
#include "rozoriz/manager/compat/feature_words.h"

#include <algorithm>
#include <set>

#include "core/platform/files.h"
#include "core/platform/winpath.h"

namespace pexo::manager::compat {
namespace {

// Given for any system name, even an unknown one: "darwin" gets exactly these five.
constexpr std::string_view kAnyOSWords[] = {
    "fenced-runtime-admission-v1", "immutable-staging-v1",   "sql-archive-sequences-v2",
    "project-signing-trust-v1",    "mysql-shadow-state-v1",
};

// Words of both Windows and Linux.
constexpr std::string_view kManagedOSWords[] = {
    "online-automatic-backup-v1", "rozoriz-initialization-v1", "initial-owner-receipt-v1",
    "project-replacement-v1",     "managed-host-control-v1",   "recovery-bootstrap-v1",
};

constexpr std::string_view kWindowsWords[] = {
    "windows-host-recovery-v1",      "windows-state-root-lock-v1",    "windows-initial-install-v1",
    "windows-initial-remote-web-v1", "windows-recovery-refresh-v1",   "windows-native-supervision-v1",
    "windows-native-enrollment-v1",
};

// With the five common and six managed words, these thirteen make 24 for linux.
constexpr std::string_view kLinuxWords[] = {
    "operator-abnormal-runtime-recovery-v1", "unmanaged-owner-readback-v1",  "external-conversion-tool-v1",
    "initial-migration-v2",                  "initial-recovery-copy-v1",     "service-template-v1",
    "initial-candidate-check-v1",            "legacy-source-preflight-v1",   "original-recovery-gate-v1",
    "original-host-materialization-v1",      "original-host-attributes-v2",  "original-unmanaged-compose-v1",
    "original-source-enrollment-v1",
};

// These eight bring linux on amd64 from 24 to 32, exactly kMaxRequiredFeatures. One more word in
// any table that feeds this set would make validateProjectFeatures reject it, and
// requireProjectFeatures with it.
constexpr std::string_view kLinuxAmd64Words[] = {
    "compiled-presentation-v1",
    "native-protocol-32-v1",
    "manager-native-compatibility-refresh-v1",
    "native-protocol-33-v1",
    "manager-native-numeric-compatibility-v1",
    "compiled-presentation-abi2-v1",
    "typed-list-sources-v1",
    "typed-list-catalog-bindings-v1",
};

template <size_t N>
void append(FeatureList& out, const std::string_view (&words)[N]) {
  for (std::string_view w : words) out.emplace_back(w);
}

// std::unique drops only adjacent repeats, so the sort has to come first.
void sortUnique(FeatureList& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Existence of a name in a directory, a final link not followed.
bool present(std::string_view dir, std::string_view name) {
  if (!winpath::IsAbs(dir)) return false;
  Result<win::FileStat> st = win::Lstat(winpath::Join(dir, name));
  return st.ok();
}

}  // namespace

bool IsFeatureWord(std::string_view word) {
  // The empty test must precede word[0]. Plain ASCII ranges keep the result independent of the
  // locale.
  if (word.empty() || word.size() > 80 || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool HasFeature(const FeatureList& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

FeatureList projectFeaturesForOS(std::string_view os) {
  FeatureList out;
  append(out, kAnyOSWords);
  // Names match exactly: "Linux" gets neither this table nor the ones below.
  if (os == "windows" || os == "linux") append(out, kManagedOSWords);
  if (os == "windows") append(out, kWindowsWords);
  if (os == "linux") append(out, kLinuxWords);
  sortUnique(out);
  return out;
}

FeatureList projectFeaturesForPlatform(std::string_view os, std::string_view arch) {
  FeatureList out = projectFeaturesForOS(os);
  if (os == "linux" && arch == "amd64") {
    append(out, kLinuxAmd64Words);
    // The appended words sit behind an already sorted list, so it is sorted again.
    sortUnique(out);
  }
  return out;
}

Status validateProjectFeatures(const FeatureList& words) {
  // The count is tested first, so 33 words give this error even if one is malformed.
  if (words.size() > kMaxRequiredFeatures) return Error("bounded required Manager feature inventory required");
  // Holds views into `words`, which saves copies and is sound because the list outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& w : words) {
    if (!IsFeatureWord(w) || !seen.insert(w).second) return Error("invalid or duplicate required Manager feature");
  }
  return Status::Ok();
}

Status MissingFeatureError(std::string_view word) {
  return OperationError(std::string(kManagerUpgradeRequired),
                        "Pexo Rozoriz Manager non compatibile: manca " + std::string(word) +
                            ". Aggiornare il Manager prima del progetto.");
}

Status requireProjectFeatures(const FeatureList& required, const FeatureList& supported) {
  PEXO_RETURN_IF_ERROR(validateProjectFeatures(required));
  // The supported list has the same limit of 32, not the larger kMaxCatalogFeatures, and is
  // checked even when nothing is required.
  PEXO_RETURN_IF_ERROR(validateProjectFeatures(supported));
  std::set<std::string_view> have(supported.begin(), supported.end());
  // Walks `required` in the caller's order, so that order decides which of several missing words
  // is named.
  for (const std::string& w : required) {
    if (have.count(w) == 0) return MissingFeatureError(w);
  }
  return Status::Ok();
}

FeatureList enrolledHostProjectFeatures(const config::Config& config) {
  FeatureList out;
  const bool production = config.mode == config::kModeProduction;
  const bool windows = config.platform == "windows-amd64";
  // Only the marker's presence counts; its content is not read. An empty or relative releaseRoot
  // counts as having no markers.
  if (present(config.releaseRoot, ".signing-trust.json")) out.emplace_back("project-signing-trust-v1");
  if (present(config.releaseRoot, ".project-admissions.json")) out.emplace_back("project-replacement-v1");
  if (production && windows) out.emplace_back("windows-state-root-lock-v1");
  if (config.hostControl) {
    out.emplace_back("managed-host-control-v1");
    if (windows) out.emplace_back("windows-host-recovery-v1");
  }
  // All three conditions are needed: a development host with native protocols gets neither word.
  if (production && windows && !config.nativeProtocols.empty()) {
    out.emplace_back("windows-native-supervision-v1");
    out.emplace_back("windows-native-enrollment-v1");
  }
  return out;
}

}  // namespace pexo::manager::compat
