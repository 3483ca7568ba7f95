/*
 * Turns signed manifest bytes into a Manifest that has passed its rules, and compares two such
 * manifests. Verify bounds the input, decodes it, checks the signature over the raw bytes and then
 * calls Validate, which works from single fields to relations between artifacts and ends by
 * recomputing both identities. Those identities are tagged hashes of the compact JSON of a
 * normalized record, so they do not depend on the order of artifacts or dependencies. Classify
 * validates both sides first and can then judge a change by comparing a few identifiers.
 */
#include "core/presentation/manifest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/base/sha256.h"
#include "core/base/text.h"

namespace pexo::presentation {
namespace {

// The domain tags of the two identities; the project compiler uses the same.
constexpr std::string_view kEngineTag = "pexo.engine-set.v1";
constexpr std::string_view kContentTag = "pexo.presentation.v1";
// A tag edit that changes its length stops the build. The tags are part of the hashed input, so a
// new tag changes every identity and manifests made with the old one fail Validate.
static_assert(kEngineTag.size() == 18 && kContentTag.size() == 20);

constexpr std::array<std::string_view, 13> kRoles = {
    kRoleBackend,    kRoleNativeEngine, kRoleNativeLauncher, kRoleNativeLibrary, kRoleNativeModule,
    kRoleNativeMetadata, kRoleWebEngine, kRoleWebPage,       kRoleWebEntry,      kRoleWebviewHost,
    kRoleWebviewLibrary, kRoleMedia,     kRoleLicense};

// Artifacts with these roles enter the engine identity, so changing one makes Classify answer
// kFullRelease. The remaining roles, such as module, page or media, enter only the content
// identity.
bool EngineRole(std::string_view role) {
  return role == kRoleBackend || role == kRoleNativeEngine || role == kRoleNativeLauncher ||
         role == kRoleNativeLibrary || role == kRoleWebEngine || role == kRoleWebviewHost ||
         role == kRoleWebviewLibrary;
}

bool KnownPlatform(std::string_view p) {
  return p == "linux-amd64" || p == "linux-arm64" || p == "linux-arm" || p == "windows-amd64";
}

bool IdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Decodes a record whose member names match without letter case (an exact
// match first); a repeated member keeps its last value; an undeclared member
// is refused.
template <class R>
Status FoldDecode(R& record, const json::Value& v) {
  // A null leaves the record as it was, so a freshly made one keeps its defaults.
  if (v.is_null()) return Status();
  if (!v.is_object()) {
    return Error(std::string("json: cannot decode ") + json::Value::KindName(v.kind()) + " into a record");
  }
  // The extra element keeps the array from having size zero for a record without names.
  std::array<std::string_view, json::detail::RecordNameCount<R>() + 1> names{};
  size_t n = 0;
  json::detail::CollectNames<R>(names.data(), n);
  for (const json::Value::Member& m : v.members()) {
    std::string_view canonical;
    // The exact pass must finish before the folded one starts; otherwise a name that differs only
    // in case but stands earlier in the list would win.
    for (size_t i = 0; i < n && canonical.empty(); ++i) {
      if (names[i] == m.name) canonical = names[i];
    }
    for (size_t i = 0; i < n && canonical.empty(); ++i) {
      if (EqualFoldAscii(names[i], m.name)) canonical = names[i];
    }
    if (canonical.empty()) return Error("json: unknown field " + Quote(m.name));
    json::DecodeState st;
    Status err;
    json::DecodeDeclaredMember(record, canonical, m.value, st, err);
    if (!err.ok()) return err;
  }
  return Status();
}

// The JSON of this record is the hashed text, so renaming a member here changes every engine
// identity. The same holds for ContentRecord and the content identity.
struct EngineRecord {
  std::string platform, nativeId, nativeAbi, webId;
  std::vector<Artifact> artifacts;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("Platform", &EngineRecord::platform), json::Field("NativeID", &EngineRecord::nativeId),
      json::Field("NativeABI", &EngineRecord::nativeAbi), json::Field("WebID", &EngineRecord::webId),
      json::Field("Artifacts", &EngineRecord::artifacts));
};

struct ContentRecord {
  Identity identity;
  std::string platform, engine, control;
  std::optional<Native> native;
  std::optional<Web> web;
  std::vector<Artifact> artifacts;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("Identity", &ContentRecord::identity), json::Field("Platform", &ContentRecord::platform),
      json::Field("Engine", &ContentRecord::engine), json::Field("Control", &ContentRecord::control),
      json::Field("Native", &ContentRecord::native), json::Field("Web", &ContentRecord::web),
      json::Field("Artifacts", &ContentRecord::artifacts));
};

template <class R>
std::string HashRecord(std::string_view tag, const R& record) {
  Result<std::string> text = json::EncodeCompact(record);
  // Validated records hold plain text only; an encoding failure cannot match.
  return taggedHash(tag, text.ok() ? *text : std::string());
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 does its own hashing, hence the null digest and the one-shot verify call over the whole
// message. A key or signature of the wrong length is simply a failed check, as is a failed
// allocation.
bool VerifySignature(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // OpenSSL keeps errors in a per-thread queue; clearing it stops a refused signature from showing
  // up as the error of a later, unrelated call.
  ERR_clear_error();
  return ok;
}

// Depth-first walk with three marks. For a -> b -> a, both are in progress when a is reached
// again, which proves the cycle; an artifact naming itself fails the same way. A finished artifact
// is not walked again, so shared dependencies cost one visit. Paths must already be unique,
// because emplace keeps only the first artifact of a path.
Status CheckDependencies(const Manifest& m) {
  std::unordered_map<std::string_view, const Artifact*> by_path;
  for (const Artifact& a : m.artifacts) by_path.emplace(a.path, &a);
  enum Mark : uint8_t { kNone, kInProgress, kDone };
  std::unordered_map<const Artifact*, Mark> marks;
  std::function<Status(const Artifact*)> visit = [&](const Artifact* a) -> Status {
    Mark& mark = marks[a];
    if (mark == kDone) return Status();
    if (mark == kInProgress) return Error("cyclic compiled artifact dependency");
    mark = kInProgress;
    std::set<std::string_view> seen;
    for (const std::string& dep : a->dependencies) {
      if (!seen.insert(dep).second) return Error("duplicate compiled artifact dependency");
      auto it = by_path.find(dep);
      if (it == by_path.end()) return Error("unknown compiled artifact dependency: " + dep);
      PEXO_RETURN_IF_ERROR(visit(it->second));
    }
    marks[a] = kDone;
    return Status();
  };
  for (const Artifact& a : m.artifacts) PEXO_RETURN_IF_ERROR(visit(&a));
  return Status();
}

}  // namespace

Status Identity::FromJson(const json::Value& v) { return FoldDecode(*this, v); }
Status Artifact::FromJson(const json::Value& v) { return FoldDecode(*this, v); }
Status Native::FromJson(const json::Value& v) { return FoldDecode(*this, v); }
Status Web::FromJson(const json::Value& v) { return FoldDecode(*this, v); }
Status Manifest::FromJson(const json::Value& v) { return FoldDecode(*this, v); }

std::string_view ChangeName(Change change) {
  switch (change) {
    case Change::kUnchanged: return "unchanged";
    case Change::kPresentation: return "presentation";
    case Change::kFullRelease: return "full-release";
  }
  // A value outside the enum is reported as the most far-reaching change.
  return "full-release";
}

// Upper-case hex is refused, so a digest has one spelling and can be compared as a plain string.
bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 201) return false;
  char c = s[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return std::all_of(s.begin(), s.end(), IdentChar);
}

// Accepts relative, slash-separated paths only. Suffixes are tested on the lower-cased whole path,
// so "web/App.TS" is refused; the loop then tests each segment. A leading, doubled or trailing
// slash yields an empty segment, which IsIdentifier refuses: "web/" ends with start at 4 and
// nothing left.
bool SafePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 11> kSourceSuffixes = {".go", ".c",   ".h",   ".cc",  ".cpp", ".hpp",
                                                                      ".vue", ".ts", ".tsx", ".jsx", ".map"};
  static constexpr std::array<std::string_view, 5> kProjectNames = {"node_modules", "project.json", "toolchain.lock",
                                                                    "package.json", "package-lock.json"};
  std::string lower = AsciiLower(path);
  for (std::string_view suffix : kSourceSuffixes) {
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return false;
    }
  }
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The segment form refuses empty, "." and ".." segments, hence every
    // path that differs from its clean form.
    if (!IsIdentifier(seg) || seg.back() == '.') return false;
    // Windows reserves device names even with an extension, so only the part before the first dot
    // counts: "bin/nul.tar.gz" has the stem "NUL" and is refused. "COM1.dll" is refused too, while
    // "COM10.dll" passes because its stem has five characters.
    std::string stem = AsciiUpper(seg.substr(0, seg.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
      return false;
    }
    // Project names are matched against whole segments at every depth: "web/Package.json" is
    // refused, "web/my-package.json" is not.
    std::string lower_seg = AsciiLower(seg);
    if (std::find(kProjectNames.begin(), kProjectNames.end(), lower_seg) != kProjectNames.end()) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Works on copies, so the manifest keeps its own order. Sorting by path alone gives one fixed
// result only while paths are unique, which Validate establishes before it computes the
// identities.
std::vector<Artifact> normalizedArtifacts(const std::vector<Artifact>& artifacts, bool engine_only) {
  std::vector<Artifact> out;
  out.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    if (engine_only && !EngineRole(a.role)) continue;
    Artifact copy = a;
    std::sort(copy.dependencies.begin(), copy.dependencies.end());
    out.push_back(std::move(copy));
  }
  std::sort(out.begin(), out.end(), [](const Artifact& x, const Artifact& y) { return x.path < y.path; });
  return out;
}

std::string taggedHash(std::string_view tag, std::string_view record_json) {
  Sha256 h;
  h.Update(tag);
  // The zero byte marks where the tag ends, so "ab" with "c" cannot hash like "a" with "bc". The
  // explicit length is needed because a view built from the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(record_json);
  return h.HexDigest();
}

// Computed from the other fields and never from the stored engineId, which Validate compares with
// the result. An absent renderer contributes empty strings.
std::string Manifest::EngineIdentity() const {
  EngineRecord r;
  r.platform = platform;
  if (native) {
    r.nativeId = native->engineId;
    r.nativeAbi = native->abiId;
  }
  if (web) r.webId = web->engineId;
  r.artifacts = normalizedArtifacts(artifacts, true);
  return HashRecord(kEngineTag, r);
}

std::string Manifest::ContentIdentity() const {
  ContentRecord r;
  r.identity = identity;
  r.platform = platform;
  // Takes the stored engineId, so an engine change also changes the content identity. The compiler
  // digest and signing key are left out: a manifest that differs only there still classifies as
  // unchanged.
  r.engine = engineId;
  r.control = controlContractId;
  r.native = native;
  r.web = web;
  r.artifacts = normalizedArtifacts(artifacts, false);
  return HashRecord(kContentTag, r);
}

// The order matters beyond which error is reported: later steps use by_path and the role counts
// filled by the artifact loop, and the identities are hashed last, once the fields are known to be
// well formed. The signature is not looked at here; that is the work of Verify.
Status Manifest::Validate(const Identity& expected) const {
  if (formatVersion != 1 || feature != kFeature || identity.projectId != expected.projectId ||
      identity.profileId != expected.profileId || !IsIdentifier(identity.projectId) ||
      !IsIdentifier(identity.profileId) || !IsIdentifier(signingKeyId)) {
    return Error("compiled presentation identity/version mismatch");
  }
  if (!KnownPlatform(platform) || !IsDigest(controlContractId) || !IsDigest(compilerDigest)) {
    return Error("compiled presentation platform/control/compiler identity required");
  }
  if (artifacts.empty() || artifacts.size() > kMaxArtifacts || (!native && !web)) {
    return Error("compiled presentation artifacts/renderers required");
  }
  std::unordered_map<std::string_view, const Artifact*> by_path;
  std::set<std::string> seen_lower;
  std::unordered_map<std::string_view, int64_t> size_by_digest;
  std::map<std::string_view, int> role_count;
  int64_t total = 0;
  for (const Artifact& a : artifacts) {
    // Paths are compared in lower case because "web/Page.html" and "web/page.html" would be one
    // file on a file system that ignores case. Empty artifacts are refused as well.
    if (!SafePath(a.path) || !seen_lower.insert(AsciiLower(a.path)).second || !IsDigest(a.sha256) || a.bytes < 1 ||
        a.bytes > kMaxArtifactBytes || a.dependencies.size() > kMaxDependencies) {
      return Error("unsafe, duplicate or oversized compiled artifact");
    }
    if (std::find(kRoles.begin(), kRoles.end(), a.role) == kRoles.end()) return Error("unknown compiled artifact role");
    // Several artifacts may share one digest, but then they must agree on the size.
    auto [it, fresh] = size_by_digest.emplace(a.sha256, a.bytes);
    if (!fresh && it->second != a.bytes) return Error("content-addressed object has conflicting size");
    // The sum cannot overflow, since it is checked after each addition and one artifact adds at
    // most 536870912. Four artifacts of that size reach 2147483648 exactly and pass; one more byte
    // fails. Artifacts sharing a digest are each counted.
    total += a.bytes;
    if (total > kMaxReleaseBytes) return Error("compiled presentation release exceeds byte limit");
    by_path.emplace(a.path, &a);
    role_count[a.role]++;
  }
  auto count = [&](std::string_view role) { return role_count.count(role) ? role_count[role] : 0; };
  auto names_role = [&](const std::string& path, std::string_view role) {
    auto it = by_path.find(path);
    return it != by_path.end() && it->second->role == role;
  };
  if (count(kRoleBackend) != 1) return Error("exactly one compiled backend required");
  if (!native) {
    for (std::string_view r : {kRoleNativeModule, kRoleNativeEngine, kRoleNativeLauncher, kRoleNativeLibrary,
                               kRoleNativeMetadata}) {
      if (count(r) != 0) return Error("undeclared native artifacts");
    }
  } else {
    const Native& n = *native;
    // Protocols 31 and 32 go with abi 1, 33 and 34 with abi 2. Protocol 33 with abi 1 compares
    // true with false and fails. Protocol 32 with abi 3 would pass this line, which is why abi is
    // also tested by itself below.
    bool protocol_ok = n.protocol >= 31 && n.protocol <= 34 && ((n.protocol >= 33) == (n.abi == 2));
    if ((n.abi != 1 && n.abi != 2) || !protocol_ok || !IsDigest(n.engineId) || !IsDigest(n.abiId) ||
        !IsDigest(n.presentationId) || !IsDigest(n.controlMapId) || !IsDigest(n.metadataSha256) ||
        !names_role(n.enginePath, kRoleNativeEngine) || !names_role(n.launcherPath, kRoleNativeLauncher) ||
        !names_role(n.modulePath, kRoleNativeModule) || !names_role(n.metadataPath, kRoleNativeMetadata) ||
        count(kRoleNativeEngine) != 1 || count(kRoleNativeLauncher) != 1 || count(kRoleNativeModule) != 1 ||
        count(kRoleNativeMetadata) != 1) {
      return Error("native compiled module identity/ABI mismatch");
    }
    // Equal counts, together with the duplicate and role tests in the loop below, make the list
    // name exactly the artifacts with the library role.
    if (n.libraries.size() > kMaxLibraries || static_cast<int>(n.libraries.size()) != count(kRoleNativeLibrary)) {
      return Error("native library declarations differ");
    }
    // names_role has already shown that this path exists, so the lookup cannot insert a null
    // entry.
    const Artifact* launcher = by_path[n.launcherPath];
    std::set<std::string_view> listed;
    std::string launcher_dir = DirOf(n.launcherPath);
    for (const std::string& lib : n.libraries) {
      // Each library must sit beside the launcher and also be among its dependencies. With the
      // launcher at "bin/run.exe", "bin/a.dll" can pass but "lib/a.dll" cannot.
      bool in_deps = std::find(launcher->dependencies.begin(), launcher->dependencies.end(), lib) !=
                     launcher->dependencies.end();
      if (!listed.insert(lib).second || !names_role(lib, kRoleNativeLibrary) || DirOf(lib) != launcher_dir ||
          !in_deps) {
        return Error("native launcher library scope differs");
      }
    }
  }
  if (web) {
    const Web& w = *web;
    if (w.abi != 1 || !IsDigest(w.engineId) || !IsDigest(w.presentationId) || !names_role(w.entryPath, kRoleWebEntry) ||
        count(kRoleWebEngine) < 1) {
      return Error("Web compiled module identity/ABI mismatch");
    }
    // Without a host path neither webview role may appear. With one, it must name the single host
    // artifact, and webview libraries are then allowed in any number.
    bool host_ok = w.hostPath.empty()
                       ? count(kRoleWebviewHost) == 0 && count(kRoleWebviewLibrary) == 0
                       : names_role(w.hostPath, kRoleWebviewHost) && count(kRoleWebviewHost) == 1;
    if (!host_ok) return Error("Web local renderer declaration differs");
  } else {
    for (std::string_view r : {kRoleWebEngine, kRoleWebPage, kRoleWebEntry, kRoleWebviewHost, kRoleWebviewLibrary}) {
      if (count(r) != 0) return Error("undeclared Web artifacts");
    }
  }
  PEXO_RETURN_IF_ERROR(CheckDependencies(*this));
  if (engineId != EngineIdentity() || presentationId != ContentIdentity()) {
    return Error("compiled engine/presentation content identity mismatch");
  }
  return Status();
}

Result<Manifest> DecodeManifest(std::string_view data) {
  size_t end = 0;
  // ParseFirst stops after the first value and reports where it ended; the rest may hold nothing
  // but space, or the signed bytes would carry content that no field shows.
  Result<json::Value> v = json::ParseFirst(data, &end);
  if (!v.ok()) return v.status();
  Manifest m;
  PEXO_RETURN_IF_ERROR(json::DecodeValue(*v, m));
  if (!json::detail::OnlySpace(data.substr(end))) return Error("trailing compiled presentation metadata");
  return m;
}

Result<Manifest> Verify(std::string_view data, std::string_view signature, const TrustedKeys& keys,
                        const Identity& expected) {
  // The size bound comes before decoding, so oversized input is never parsed.
  if (data.empty() || data.size() > kMaxManifestBytes || signature.size() != kSignatureBytes) {
    return Error("bounded signed compiled presentation required");
  }
  // Decoding has to precede the signature check because the key's name is inside the manifest.
  // Until the signature holds, only signingKeyId is used. The signature covers the bytes as
  // received, so re-encoded JSON would not verify.
  PEXO_ASSIGN_OR_RETURN(Manifest m, DecodeManifest(data));
  auto key = keys.find(m.signingKeyId);
  if (key == keys.end() || !VerifySignature(key->second, data, signature)) {
    return Error("compiled presentation signature/key not authorized");
  }
  PEXO_RETURN_IF_ERROR(m.Validate(expected));
  return m;
}

Result<Change> Classify(const Manifest& current, const Manifest& candidate) {
  PEXO_RETURN_IF_ERROR(current.Validate(current.identity));
  // The candidate is held to the current identity, so a manifest of another project or profile
  // gives an error and not a kind of change.
  PEXO_RETURN_IF_ERROR(candidate.Validate(current.identity));
  // This test must come before the presentationId one: engine, platform and control contract are
  // all part of the content identity, so such a change alters presentationId too and would
  // otherwise be reported as kPresentation.
  if (current.platform != candidate.platform || current.engineId != candidate.engineId ||
      current.controlContractId != candidate.controlContractId) {
    return Change::kFullRelease;
  }
  if (current.presentationId != candidate.presentationId) return Change::kPresentation;
  return Change::kUnchanged;
}

}  // namespace pexo::presentation
