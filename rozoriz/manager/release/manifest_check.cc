/*
 * Accepts or refuses a signed package manifest and returns the decoded record. Control starts in
 * VerifyManifest, which decodes the bytes, checks the signature, applies the rules the formats
 * share and then calls checkFormat for the rules of one format version. Formats 4 and 5 go on to
 * validateContract, which ties target, features, schemas and renderers together. The first broken
 * rule ends the run with its own error text, so the order of the checks decides which message a
 * caller sees. Nothing is remembered between calls; the static sets are constant tables.
 */
#include "rozoriz/manager/release/manifest_check.h"

#include <algorithm>
#include <set>

#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/compat/provider_contract.h"

namespace pexo::manager::release {
namespace {

// Explicit ranges keep the answer independent of the C locale and well defined for negative char
// values, which std::isalnum does not promise.
bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test has to come first: for a string shorter than the suffix the subtraction would
  // wrap around and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ^(web|native|both)-(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$
bool managedTarget(std::string_view s) {
  static const std::set<std::string_view> kPlatforms = {"linux-amd64", "linux-arm64", "linux-arm", "windows-amd64",
                                                        "windows-arm64"};
  // The three prefixes exclude one another, so the first match settles the answer: "web-linux-arm"
  // leaves "linux-arm" and passes, "web-macos-amd64" leaves "macos-amd64" and fails.
  for (std::string_view kind : {"web-", "native-", "both-"}) {
    if (s.substr(0, kind.size()) == kind) return kPlatforms.count(s.substr(kind.size())) != 0;
  }
  return false;
}

// ^[a-z0-9][a-z0-9._/-]*:[A-Za-z0-9][A-Za-z0-9_.-]*$
bool imageReference(std::string_view s) {
  // The split is at the first colon and a tag may hold neither a colon nor a slash, so a registry
  // with a port is refused: "host:5000/app:1" would give the tag "5000/app:1".
  size_t colon = s.find(':');
  // Both halves must be non-empty because repo[0] and tag[0] are read below.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  std::string_view repo = s.substr(0, colon), tag = s.substr(colon + 1);
  auto repoChar = [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '.' || c == '_' || c == '/' || c == '-'; };
  if (!((repo[0] >= 'a' && repo[0] <= 'z') || digit(repo[0])) || !std::all_of(repo.begin(), repo.end(), repoChar)) {
    return false;
  }
  return asciiAlnum(tag[0]) &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return asciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

// The prefix match proves there are at least seven characters, without which substr(7) would
// throw.
bool imageId(std::string_view s) { return s.substr(0, 7) == "sha256:" && format::DigestHex(s.substr(7)); }

Status checkFormat(const format::Manifest& m) {
  switch (m.formatVersion) {
    case 2: {
      std::set<std::string> components;
      for (const format::Artifact& a : m.artifacts) components.insert(a.component);
      // Three artifacts whose components form exactly this set of three hold each value once;
      // "01", "01", "04" would leave a set of two. A runtime contract is refused in this format.
      if (m.target != "web-linux-amd64" || m.artifacts.size() != 3 ||
          components != std::set<std::string>{"01", "02", "04"} || m.rozoriz) {
        return Error("legacy Web release must include web/API/gateway exactly once");
      }
      for (const format::Artifact& a : m.artifacts) {
        if (!imageReference(a.image) || !imageId(a.imageId)) return Error("invalid legacy image identity");
      }
      return Status::Ok();
    }
    case 3: {
      // These targets say "x64" where the managed ones say "amd64", so managedTarget cannot be
      // used here.
      static const std::set<std::string_view> kTargets = {"native-linux-x64", "native-linux-arm64",
                                                          "native-linux-arm"};
      if (kTargets.count(m.target) == 0 || m.artifacts.size() != 1 || m.artifacts[0].component != "native" ||
          m.artifacts[0].name != "native-dist.tar.gz" || m.rozoriz) {
        return Error("unsupported legacy native package");
      }
      return Status::Ok();
    }
    case 4:
      if (!format::DigestHex(m.payloadReportSha256)) return Error("signed payload report checksum required");
      if (m.artifacts.size() != 1 || m.artifacts[0].component != "rozoriz" ||
          m.artifacts[0].name != "rozoriz-dist.tar.gz") {
        return Error("managed release requires exactly one runtime-dist.tar.gz");
      }
      return validateContract(m);
    case 5:
      // The contract must be known to exist before its feature list is read. The suffix test looks
      // at the platform alone: "gui-linux-amd64" gets past it and is refused by managedTarget
      // inside validateContract.
      if (m.artifacts.size() != 1 || m.artifacts[0].component != "rozoriz" ||
          m.artifacts[0].name != "compiled-presentation.json" || !m.rozoriz ||
          !contains(m.rozoriz->requiredManagerFeatures, "compiled-presentation-v1") ||
          !endsWith(m.target, "-linux-amd64")) {
        return Error("compiled module release requires its signed graph and Linux capability");
      }
      PEXO_RETURN_IF_ERROR(validateContract(m));
      if (m.initialization) return m.initialization->Validate();
      return Status::Ok();
    default:
      return Error("unsupported project package format");
  }
}

}  // namespace

Status validateContract(const format::Manifest& m) {
  // The null test comes first because the rest of the condition and the reference taken below
  // dereference the contract. Schema versions run from 1 to 1000, both ends included.
  if (!m.rozoriz || m.rozoriz->managerProtocol != 1 || m.rozoriz->engine != "go" || m.rozoriz->schemaVersion < 1 ||
      m.rozoriz->schemaVersion > 1000 ||
      (m.rozoriz->storageProvider != "sqlite" && m.rozoriz->storageProvider != "mysql")) {
    return Error("unsupported managed backend/archive contract");
  }
  const format::RozorizContract& c = *m.rozoriz;
  PEXO_RETURN_IF_ERROR(compat::validateProjectFeatures(c.requiredManagerFeatures));
  PEXO_RETURN_IF_ERROR(compat::validateProjectFeatureCatalogVersion(&c));
  PEXO_RETURN_IF_ERROR(compat::validateRozorizProviderContract(m));
  // This is a plain text search made before managedTarget has judged the target, so a malformed
  // target containing "-windows-" can get the lock error first.
  const bool windows = m.target.find("-windows-") != std::string::npos;
  if (windows && !contains(c.requiredManagerFeatures, "windows-state-root-lock-v1")) {
    return Error(
        "Windows Rozoriz requires explicit signed state-root lock compatibility; recompile with an updated compiler");
  }
  if (!managedTarget(m.target)) return Error("unsupported managed platform/target");
  if (c.readableSchemas.empty() || c.readableSchemas.size() > 16) {
    return Error("explicit readable schema inventory required");
  }
  std::set<int64_t> schemas;
  for (int64_t s : c.readableSchemas) {
    // insert reports false for a value already in the set, so {1, 1} fails as a repeat and {1, 0}
    // as out of range.
    if (s < 1 || s > 1000 || !schemas.insert(s).second) return Error("invalid readable schemas");
  }
  // The schema version in use must itself be readable: version 2 with the list {1} is refused.
  if (schemas.count(c.schemaVersion) == 0 || c.renderers.empty() || c.renderers.size() > 2) {
    return Error("incomplete renderer/archive contract");
  }
  std::set<std::string_view> renderers;
  for (const std::string& r : c.renderers) {
    if ((r != "web" && r != "native") || !renderers.insert(r).second) return Error("invalid renderers");
  }
  const bool web = renderers.count("web") != 0, native = renderers.count("native") != 0;
  // The native settings are tied to the native renderer in both directions: with it the protocol
  // must be above 0, without it the protocol must be exactly 0 and fullscreen off.
  if (renderers.count(c.defaultRenderer) == 0 || (c.remoteWeb && !web) || (native && c.nativeProtocol <= 0) ||
      (!native && (c.nativeProtocol != 0 || c.nativeFullscreen))) {
    return Error("renderer/remote/native protocol mismatch");
  }
  if (native && windows && !contains(c.requiredManagerFeatures, "windows-native-supervision-v1")) {
    return Error("Windows native renderer requires explicit signed supervisor compatibility");
  }
  // managedTarget has passed by now, so a hyphen exists and the kind is the text before it:
  // "both-linux-arm" gives "both".
  std::string_view kind = std::string_view(m.target).substr(0, m.target.find('-'));
  // Names are known to be unique and limited to web and native, so a count of two means both are
  // present. A native target may also list web, provided native stays the default.
  const bool composed = (kind == "web" && c.renderers.size() == 1 && web) ||
                        (kind == "native" && c.defaultRenderer == "native") ||
                        (kind == "both" && c.renderers.size() == 2);
  if (!composed) return Error("target and renderer composition mismatch");
  return Status::Ok();
}

Result<format::Manifest> VerifyManifest(std::string_view raw, std::string_view signature,
                                        const format::SigningKeys& keys, std::string_view projectId,
                                        std::string_view profileId) {
  // A manifest of exactly kMaxManifestBytes is accepted. The bound is applied before any parsing.
  if (raw.empty() || raw.size() > format::kMaxManifestBytes || signature.size() != format::kEd25519SignatureSize) {
    return Error("signed project metadata missing or oversized");
  }
  format::Manifest m;
  // The key's name sits inside the manifest, so decoding has to precede the signature check. Until
  // that check passes, signingKeyId is the one decoded field used.
  Status decoded = json::strictJSON(raw, m);
  if (!decoded.ok()) return Wrap(decoded, "invalid package manifest: " + decoded.text());
  auto key = keys.find(m.signingKeyId);
  if (key == keys.end()) return Error("unknown signing key; explicit company key enrollment required");
  PEXO_ASSIGN_OR_RETURN(format::Ed25519PublicKey pub, format::publicKey(key->second));
  // The signature covers the bytes as received; checking a re-encoded record instead would fail on
  // any change of white space.
  if (!format::VerifyEd25519(pub, raw, signature)) return Error("project package signature invalid");
  if (m.product != format::kPackageProduct) return Error("unsupported project package marker");
  for (const std::string* id : {&m.projectId, &m.profileId, &m.buildId, &m.signingKeyId, &m.compiler.id}) {
    if (!format::PackageIdentifier(*id)) return Error("unsafe package identity");
  }
  // A good signature does not say which device the package is meant for, so a correctly signed
  // manifest of another project or profile stops here.
  if (m.projectId != projectId || m.profileId != profileId) {
    return Error("package project/profile does not match device enrollment");
  }
  if (!format::VersionText(m.compiler.version) || !format::DigestHex(m.compiler.digest) || m.protocolVersion.empty() ||
      m.protocolVersion.size() > 64) {
    return Error("compiler/protocol identity required");
  }
  if (m.credentialRefs.size() > 1000) return Error("too many credential references");
  // The set holds views into m.credentialRefs, which must not change while the set is in use.
  std::set<std::string_view> refs;
  for (const std::string& r : m.credentialRefs) {
    if (!format::PackageIdentifier(r) || !refs.insert(r).second)
      return Error("invalid or duplicate credential reference");
  }
  // Types may be left out altogether, but once given they must match the references in number and
  // name listed ones.
  if (!m.credentialTypes.empty()) {
    if (m.credentialTypes.size() != m.credentialRefs.size()) return Error("credential type inventory mismatch");
    for (const auto& [ref, type] : m.credentialTypes) {
      if (refs.count(ref) == 0 || (type != "opcua" && type != "mysql")) return Error("unsupported credential type");
    }
  }
  // Equal counts, together with unique names and the lookup below, pair artifacts and hashes one
  // to one, so no hash can be left over.
  if (m.artifacts.empty() || m.artifacts.size() > 3 || m.hashes.size() != m.artifacts.size()) {
    return Error("signed artifact inventory mismatch");
  }
  std::set<std::string_view> names, components;
  for (const format::Artifact& a : m.artifacts) {
    auto hash = m.hashes.find(a.name);
    if (!format::PackageIdentifier(a.name) || !names.insert(a.name).second || !components.insert(a.component).second ||
        hash == m.hashes.end() || !format::DigestHex(hash->second)) {
      return Error("invalid or duplicate signed artifact");
    }
  }
  PEXO_RETURN_IF_ERROR(checkFormat(m));
  // checkFormat reads the initialization for format 5 alone and the report digest for format 4
  // alone, so their presence elsewhere has to be refused here.
  if (m.formatVersion != 5 && m.initialization) {
    return Error("inline initialization only belongs to a compiled module release");
  }
  if (m.formatVersion != 4 && !m.payloadReportSha256.empty()) {
    return Error("payload report checksum is only valid for managed packages");
  }
  if (m.formatVersion != 2) {
    for (const format::Artifact& a : m.artifacts) {
      if (!a.image.empty() || !a.imageId.empty()) return Error("managed/native artifacts cannot be container images");
    }
  }
  return m;
}

}  // namespace pexo::manager::release
