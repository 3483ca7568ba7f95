/*
 * Checks compiled releases, whose manifest has format version 5 and whose files sit under a
 * payload directory. readCompiledSelection turns a name and a digest into a verified manifest, and
 * validateCompiledReleaseForPurpose checks a whole release directory against its manifest. The
 * latter shares compiledGraph with readCompiledGraph; that function ties the signed presentation
 * graph to the manifest's hash, keys, compiler, target and renderers. What can be derived, such as
 * the admission files and the build report, is computed again from signed data and compared with
 * the disk. Checks run in order and the first failure ends them.
 */
#include "rozoriz/manager/release/compiled_release.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/native/descriptor.h"
#include "core/native/platform_directory.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "core/presentation/directory_check.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/release/manifest_check.h"
#include "rozoriz/manager/release/signing_trust.h"

namespace pexo::manager::release {
namespace {

// Upper bound of 1 MiB for manifest.json, applied while reading and so before its digest or
// signature is known to match.
constexpr uint64_t kManifestLimit = 1048576;

bool has(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Graph paths use forward slashes, so "a/b.bin" under root C:\r becomes C:\r\a\b.bin.
std::string slashToNative(std::string_view root, std::string_view slashPath) {
  std::string rel(slashPath);
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return winpath::Join(root, rel);
}

// Copies the graph into the shape the native inspector and the admission encoders take. All of
// them must get the same view, or the admission bytes would describe something other than what was
// inspected.
native::NativeManifest nativeView(const presentation::Manifest& g) {
  native::NativeManifest n;
  // A failed validation is carried as a flag instead of ending the copy here.
  n.validated = g.Validate(g.identity).ok();
  n.platform = g.platform;
  n.controlContractId = g.controlContractId;
  n.projectId = g.identity.projectId;
  n.profileId = g.identity.profileId;
  // Stays unset for a graph without a native part, which keeps that case apart from one with empty
  // fields.
  if (g.native) {
    native::NativeManifest::Native p;
    p.abi = static_cast<uint32_t>(g.native->abi);
    p.protocol = static_cast<uint32_t>(g.native->protocol);
    p.engineId = g.native->engineId;
    p.abiId = g.native->abiId;
    p.presentationId = g.native->presentationId;
    p.controlMapId = g.native->controlMapId;
    p.metadataSha256 = g.native->metadataSha256;
    p.enginePath = g.native->enginePath;
    p.launcherPath = g.native->launcherPath;
    p.modulePath = g.native->modulePath;
    p.metadataPath = g.native->metadataPath;
    p.libraries = g.native->libraries;
    n.native = std::move(p);
  }
  for (const presentation::Artifact& a : g.artifacts) n.artifacts.push_back({a.path, a.sha256, a.bytes});
  return n;
}

// `bytes` must equal the file at `path` (read up to `limit`); else `refusal`.
Status sameFile(std::string_view path, uint64_t limit, std::string_view bytes, Status refusal) {
  // An unreadable, missing or oversized file gives the same refusal as one with other bytes.
  Result<std::string> held = config::readBoundedFile(path, limit);
  if (!held.ok() || *held != bytes) return refusal;
  return Status();
}

// Applies the path rule to a directory and everything below it, parents before children, stopping
// at the first refusal.
Status walkPaths(const std::string& dir, const config::PathCheck& pathCheck, bool production) {
  PEXO_RETURN_IF_ERROR(pathCheck(dir, production));
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(dir));
  // Files end the recursion here, and so do links: a link is judged as a path but not followed, so
  // the walk cannot leave the tree or loop.
  if (!st.IsDir() || st.IsLink()) return Status();
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(dir));
  for (const std::string& name : names) PEXO_RETURN_IF_ERROR(walkPaths(winpath::Join(dir, name), pathCheck, production));
  return Status();
}

// Compares two reports field by field, with the optional initialization block compared through its
// JSON text.
bool reportEqual(const format::BuildReport& a, const format::BuildReport& b) {
  if (a.initialization.has_value() != b.initialization.has_value()) return false;
  // The test above makes both sides agree on presence, so checking a is enough before
  // dereferencing b. A block that cannot be encoded counts as different.
  if (a.initialization) {
    Result<std::string> x = json::EncodeCompact(*a.initialization);
    Result<std::string> y = json::EncodeCompact(*b.initialization);
    if (!x.ok() || !y.ok() || *x != *y) return false;
  }
  return a.formatVersion == b.formatVersion && a.projectId == b.projectId && a.profileId == b.profileId &&
         a.buildId == b.buildId && a.toolchainDigest == b.toolchainDigest && a.protocolVersion == b.protocolVersion &&
         a.host == b.host && a.rozoriz == b.rozoriz && a.artifacts == b.artifacts;
}

}  // namespace

// Converts PEM keys to the raw form presentation::Verify takes, keeping their ids. One unreadable
// key fails the whole set rather than being left out.
Result<presentation::TrustedKeys> compiledKeys(const format::SigningKeys& keys) {
  presentation::TrustedKeys out;
  for (const auto& [id, pem] : keys) {
    PEXO_ASSIGN_OR_RETURN(format::Ed25519PublicKey k, format::publicKey(pem));
    // The length is passed explicitly because raw key bytes may contain zeros, which would cut a C
    // string short.
    out[id] = std::string(reinterpret_cast<const char*>(k.data()), k.size());
  }
  return out;
}

// Verifies a graph and its signature and checks that they belong to this manifest. The manifest is
// taken as given, so callers must have verified it first.
Result<presentation::Manifest> compiledGraph(std::string_view graph, std::string_view signature,
                                             const format::SigningKeys& keys, const format::Manifest& m) {
  auto hash = m.hashes.find("compiled-presentation.json");
  // The manifest's own hash list must name these exact bytes. A graph that is correctly signed but
  // belongs to another release stops here, before any key is used.
  if (m.formatVersion != 5 || hash == m.hashes.end() || hash->second != format::manifestDigest(graph)) {
    return Error("compiled graph differs from signed release envelope");
  }
  PEXO_ASSIGN_OR_RETURN(presentation::TrustedKeys converted, compiledKeys(keys));
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest g,
                        presentation::Verify(graph, signature, converted, {m.projectId, m.profileId}));
  const std::string suffix = "-" + g.platform;
  // For platform "windows-amd64" the target must end in "-windows-amd64": "panel-windows-amd64"
  // fits, the bare platform does not, for lack of the dash. The length test also keeps the
  // subtraction from wrapping round.
  const bool targetFits = m.target.size() >= suffix.size() &&
                          m.target.compare(m.target.size() - suffix.size(), suffix.size(), suffix) == 0;
  // Both documents must name the same signing key and compiler, and the manifest's build id
  // doubles as the graph's control contract id.
  if (g.signingKeyId != m.signingKeyId || g.compilerDigest != m.compiler.digest || !targetFits ||
      m.buildId != g.controlContractId) {
    return Error("compiled graph compiler/control/signer scope differs");
  }
  // A manifest without the rozoriz block counts as listing no renderers. The named empty vector
  // gives the reference something to bind to that outlives the expression.
  const std::vector<std::string> none;
  const std::vector<std::string>& renderers = m.rozoriz ? m.rozoriz->renderers : none;
  // The match goes both ways: a renderer that is listed but absent from the graph fails, and so
  // does one in the graph that is not listed.
  if (has(renderers, "native") != g.native.has_value() || has(renderers, "web") != g.web.has_value()) {
    return Error("compiled graph renderer contract differs");
  }
  if (g.native) {
    if (!m.rozoriz || g.native->protocol != m.rozoriz->nativeProtocol) {
      return Error("compiled graph renderer contract differs");
    }
    if (g.native->abi == 2) {
      // ABI 2 has to be asked for openly in the manifest. Protocol 33 needs these two words;
      // protocol 34 needs them and its own as well, three in total.
      compat::FeatureList required = {"native-protocol-33-v1", "compiled-presentation-abi2-v1"};
      if (g.native->protocol == 34) required.push_back("native-protocol-34-v1");
      if (Status st = compat::requireProjectFeatures(required, m.rozoriz->requiredManagerFeatures); !st.ok()) {
        return Wrap(st, "native" + std::to_string(g.native->protocol) +
                            " graph requires its explicit signed Manager protocol/ABI2 requirements: " + st.text());
      }
    }
  }
  // The renderer comparison only asks that a web part exists. As the default renderer it must also
  // name a host path.
  if (m.rozoriz && m.rozoriz->defaultRenderer == "web" && (!g.web || g.web->hostPath.empty())) {
    return Error("local Web renderer is missing from compiled graph");
  }
  return g;
}

// Builds the report that the manifest and graph imply, without touching the disk, so that
// validation has something to compare build-report.json with.
format::BuildReport compiledReport(const format::Manifest& m, const presentation::Manifest& g) {
  format::BuildReport r;
  r.formatVersion = 1;
  r.projectId = m.projectId;
  r.profileId = m.profileId;
  r.buildId = m.buildId;
  r.toolchainDigest = m.compiler.digest;
  r.protocolVersion = m.protocolVersion;
  // Splits the platform at its dashes: "windows-amd64" gives os windows and arch amd64, a third
  // part would be dropped, and a name without a dash fills os and leaves arch empty.
  const size_t first = g.platform.find('-');
  if (first == std::string::npos) {
    r.host.os = g.platform;
  } else {
    r.host.os = g.platform.substr(0, first);
    const size_t second = g.platform.find('-', first + 1);
    r.host.arch = g.platform.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  if (m.rozoriz) r.rozoriz = *m.rozoriz;
  // Graph paths are relative to the payload directory while report paths start at the release
  // directory, hence the prefix. Entries keep the graph's order.
  for (const presentation::Artifact& a : g.artifacts) r.artifacts.push_back({"payload/" + a.path, a.bytes, a.sha256});
  r.initialization = m.initialization;
  return r;
}

// Reads and verifies only the graph of a release; the payload files are not looked at. The release
// must hold a verified manifest, since compiledGraph measures the graph against it.
Result<presentation::Manifest> readCompiledGraph(const config::Config& config, const format::Release& release) {
  const std::string dir = winpath::Join(config.releaseRoot, release.name);
  PEXO_ASSIGN_OR_RETURN(std::string graph, config::readBoundedFile(winpath::Join(dir, "compiled-presentation.json"),
                                                                   kCompiledGraphLimit));
  PEXO_ASSIGN_OR_RETURN(std::string sig, config::readBoundedFile(winpath::Join(dir, "compiled-presentation.sig"),
                                                                 kCompiledSignatureLimit));
  PEXO_ASSIGN_OR_RETURN(format::SigningKeys keys, effectiveSigningKeys(releaseTrustedPath, config));
  return compiledGraph(graph, sig, keys, release.manifest);
}

// Format 5 keeps the program files in a subdirectory; for other formats the release directory
// itself is the root.
std::string compiledPayloadRoot(const config::Config& config, const format::Release& release) {
  const std::string dir = winpath::Join(config.releaseRoot, release.name);
  return release.manifest.formatVersion == 5 ? winpath::Join(dir, "payload") : dir;
}

namespace {
// Picks just the two ids out of a manifest and skips the other members, so it can be used before
// the full, verified decoding.
struct LenientIdentity {
  std::string projectId;
  std::string profileId;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &LenientIdentity::projectId),
                                                   json::Field("profileId", &LenientIdentity::profileId))
                                          .IgnoreUnknown();
};
}  // namespace

// Resolves a name and manifest digest to a verified release. It covers the manifest and its scope,
// not the graph or the payload.
Result<format::Release> readCompiledSelection(const config::Config& config, std::string_view name,
                                              std::string_view digest) {
  // The name goes into a path next, so its form is checked before any file is touched.
  if (!format::PackageIdentifier(name) || !format::DigestHex(digest)) return Error("exact compiled selection required");
  const std::string dir = winpath::Join(config.releaseRoot, name);
  // The two graph files are judged here as well, although only the manifest pair is read below.
  for (std::string_view f : {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
    PEXO_RETURN_IF_ERROR(releaseTrustedPath(winpath::Join(dir, f), config.production()));
  }
  PEXO_ASSIGN_OR_RETURN(std::string raw, config::readBoundedFile(winpath::Join(dir, "manifest.json"), kManifestLimit));
  // From here on the bytes already in memory are used, so digest, ids and signature all refer to
  // the same content.
  if (format::manifestDigest(raw) != digest) return Error("compiled selection manifest changed");
  PEXO_ASSIGN_OR_RETURN(std::string sig,
                        config::readBoundedFile(winpath::Join(dir, "manifest.sig"), kCompiledSignatureLimit));
  PEXO_ASSIGN_OR_RETURN(format::SigningKeys keys, effectiveSigningKeys(releaseTrustedPath, config));
  LenientIdentity id;
  PEXO_ASSIGN_OR_RETURN(json::Value v, json::Parse(raw));
  PEXO_RETURN_IF_ERROR(json::DecodeValue(v, id));
  // VerifyManifest has to be told which project and profile to expect, so the ids are read from
  // the manifest first. Until the signature is verified they serve only to ask whether that
  // project is admitted, which limits them to the enrolled identity or a listed one.
  PEXO_RETURN_IF_ERROR(projectAdmitted(id.projectId, id.profileId, releaseTrustedPath, config));
  PEXO_ASSIGN_OR_RETURN(format::Manifest m, VerifyManifest(raw, sig, keys, id.projectId, id.profileId));
  // The directory name must be the build id, a dash and the first 16 digest digits: build "b7"
  // with a digest starting 0123456789abcdef must be called "b7-0123456789abcdef".
  if (m.formatVersion != 5 || std::string(name) != m.buildId + "-" + std::string(digest.substr(0, 16))) {
    return Error("compiled selection identity differs");
  }
  return format::Release{std::string(name), std::move(m), std::string(digest)};
}

// When native metadata uses one of the listed features, the signed manifest must declare it too,
// under protocol 34 and feature catalog 3.
Status requireNativeWidgetLayoutContract(const native::Metadata& md, const format::Manifest& m) {
  static const std::set<std::string, std::less<>> kWords = {
      "extended-native-capacity-v1",          "native-runtime-variables-v1",
      "native-telemetry-monitoring-v1",       "native-builder-image-anchors-v1",
      "native-history-mapping-selection-v1",  "native-alarm-configuration-widgets-v1",
      "native-runtime-personal-widget-layout-v1"};
  compat::FeatureList collected;
  for (const std::string& w : md.requiredFeatures) {
    // Words outside the list are passed over here, so they neither trigger this contract nor fail
    // it.
    if (kWords.count(w) != 0) collected.push_back(w);
  }
  // With nothing collected the manifest is not consulted, so older protocols and catalogs are
  // untouched by this rule.
  if (collected.empty()) return Status();
  const Status refusal = Error("native widget layout requires explicit signed protocol34 catalogV3 Manager capabilities");
  // The test for a missing rozoriz block has to come before the terms that dereference it.
  // Metadata and manifest must each say 34; one of them alone is not enough.
  if (md.protocol != 34 || !m.rozoriz || m.rozoriz->nativeProtocol != 34 ||
      m.rozoriz->managerFeatureCatalogVersion != 3 || !compat::validateProjectFeatureCatalogVersion(&*m.rozoriz).ok() ||
      !compat::requireProjectFeatures(collected, m.rozoriz->requiredManagerFeatures).ok()) {
    return refusal;
  }
  return Status();
}

// Three independent rules for typed lists: guarded write targets, catalog bindings and list
// sources. Each applies only when the metadata uses that feature.
Status requireNativeListContract(const native::Metadata& md, const format::Manifest& m) {
  // One guarded signal is enough to bring in the whole requirement.
  const bool guarded = std::any_of(md.signals.begin(), md.signals.end(), [](const auto& s) { return s.guardedTarget; });
  // False when the manifest has no rozoriz block, so callers of this helper need no null test of
  // their own.
  auto declares = [&](std::string_view word) {
    return m.rozoriz && compat::requireProjectFeatures({std::string(word)}, m.rozoriz->requiredManagerFeatures).ok();
  };
  if (guarded) {
    const int64_t v = m.rozoriz ? m.rozoriz->managerFeatureCatalogVersion : 0;
    // Guarded targets also need a valid feature catalog of version 2 or 3. The two rules below ask
    // only for their word, whatever the catalog version.
    if (!m.rozoriz || !compat::validateProjectFeatureCatalogVersion(&*m.rozoriz).ok() || (v != 2 && v != 3) ||
        !declares("typed-list-write-limits-v1")) {
      return Error("guarded native targets require the explicit signed typed-list-write-limits-v1 Manager contract");
    }
  }
  if (md.typedListCatalogBindings && !declares("typed-list-catalog-bindings-v1")) {
    return Error(
        "native typed catalog presentation requires an explicit signed typed-list-catalog-bindings-v1 Manager "
        "requirement");
  }
  if (md.typedListSources && !declares("typed-list-sources-v1")) {
    return Error("native typed list composition requires an explicit signed typed-list-sources-v1 Manager requirement");
  }
  return Status();
}

// Checks a release directory in full against a manifest the caller has already verified. `raw` is
// only hashed here, so it must be the very bytes `m` was decoded from. Purpose 0 adds the widget
// and list contracts to the native checks; purpose 1 skips just those two.
Result<format::Release> validateCompiledReleaseForPurpose(const Context& ctx, std::string_view name,
                                                          std::string_view raw, const format::SigningKeys& keys,
                                                          const config::PathCheck& pathCheck,
                                                          const config::Config& config, const format::Manifest& m,
                                                          uint8_t purpose) {
  if (purpose > 1) return Error("invalid compiled release validation purpose");
  const std::string dir = winpath::Join(config.releaseRoot, name);
  PEXO_ASSIGN_OR_RETURN(std::string graphBytes, config::readBoundedFile(
                                                    winpath::Join(dir, "compiled-presentation.json"), kCompiledGraphLimit));
  PEXO_ASSIGN_OR_RETURN(std::string graphSig, config::readBoundedFile(winpath::Join(dir, "compiled-presentation.sig"),
                                                                      kCompiledSignatureLimit));
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest g, compiledGraph(graphBytes, graphSig, keys, m));
  const std::string payload = winpath::Join(dir, "payload");
  // The payload is compared with the graph before the native part is inspected, and the path rule
  // then covers the entire release directory, not only the payload.
  PEXO_RETURN_IF_ERROR(presentation::CheckDirectory(ctx, payload, g));
  PEXO_RETURN_IF_ERROR(walkPaths(dir, pathCheck, config.production()));
  // Names permitted at the top level. The list grows below as admission files are verified, so
  // such a file in a release without a native part is refused as unexpected.
  std::set<std::string> allowed = {"manifest.json", "manifest.sig", "compiled-presentation.json",
                                   "compiled-presentation.sig", "build-report.json", "payload"};
  // Goes into the admission files and the result, tying both to these exact manifest bytes.
  const std::string releaseSha = format::manifestDigest(raw);
  if (g.native) {
    native::NativeManifest view = nativeView(g);
    native::PlatformNativeDirectory files(payload);
    PEXO_ASSIGN_OR_RETURN(native::InspectedNative inspected, native::InspectNative(ctx, files, view));
    if (purpose == 0) {
      PEXO_RETURN_IF_ERROR(requireNativeWidgetLayoutContract(inspected.metadata, m));
      PEXO_RETURN_IF_ERROR(requireNativeListContract(inspected.metadata, m));
    }
    PEXO_ASSIGN_OR_RETURN(std::string descriptor,
                          config::readBoundedFile(slashToNative(payload, g.native->metadataPath), kNativeDescriptorLimit));
    // The admission is encoded afresh from the descriptor, the manifest digest and the view, then
    // compared byte for byte. A file made for another manifest therefore does not pass.
    PEXO_ASSIGN_OR_RETURN(std::string admission, native::EncodeNativeAdmission(descriptor, releaseSha, 1, view));
    PEXO_RETURN_IF_ERROR(sameFile(winpath::Join(dir, "admission.bin"), kAdmissionLimit, admission,
                                  Error("compiled native Manager admission differs")));
    allowed.insert("admission.bin");
    // Only ABI 2 has a viewer admission. With any other ABI the file is not merely ignored: its
    // name stays off the list and the release is refused.
    if (g.native->abi == 2) {
      PEXO_ASSIGN_OR_RETURN(std::string viewer, native::EncodeNativeViewerAdmission(descriptor, releaseSha, view));
      PEXO_RETURN_IF_ERROR(sameFile(winpath::Join(dir, "viewer-admission.bin"), kAdmissionLimit, viewer,
                                    Error("compiled native Viewer admission differs")));
      allowed.insert("viewer-admission.bin");
    }
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> top, win::ReadDirectoryNames(dir));
  // This looks only at direct children, so it must run after the native block has added its names.
  for (const std::string& entry : top) {
    if (allowed.count(entry) == 0) return Error("unexpected compiled release metadata");
  }
  const Status reportRefusal = Error("compiled release report differs from signed graph");
  // A missing, oversized, undecodable or differing report all end in the same refusal.
  Result<std::string> reportBytes = config::readBoundedFile(winpath::Join(dir, "build-report.json"), kCompiledReportLimit);
  if (!reportBytes.ok()) return reportRefusal;
  format::BuildReport held;
  // Strict decoding comes first, so members the report type does not know are refused instead of
  // escaping the comparison.
  if (!json::strictJSON(*reportBytes, held).ok() || !reportEqual(held, compiledReport(m, g))) return reportRefusal;
  // Reached only when every check above has passed; the manifest is copied into the result, so the
  // caller's `m` stays usable.
  return format::Release{std::string(name), m, releaseSha};
}

}  // namespace pexo::manager::release
