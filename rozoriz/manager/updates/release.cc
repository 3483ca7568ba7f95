/*
 * Turns a signed envelope into an admitted release, or into the first reason to refuse it.
 * Manager::Verify parses the envelope, checks the RSA signature over the payload bytes, decodes
 * those same bytes and hands the result to Admit, which applies the rules on scope, contract,
 * metadata, host and version in that order. PublicKey and StreamVerifier wrap OpenSSL and empty
 * its error queue, so one failure does not colour the report of the next. Check and the two
 * version comparisons hold the host rules and keep no state.
 */
#include "rozoriz/manager/updates/release.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <charconv>
#include <climits>
#include <set>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace pexo::manager::updates {
namespace {

// Unlike std::isdigit this ignores the locale and is defined for negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Capitals are refused, so a digest has one accepted spelling.
bool HexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// ^[0-9]+\.[0-9]+\.[0-9]+$
bool ThreeNumbers(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An empty run of digits refuses "", "1..2" and "1.2.".
    if (i == start) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// ^[a-zA-Z0-9][a-zA-Z0-9_.-]*\.zip$
bool ArtifactName(std::string_view s) {
  // Five characters are the least: one before ".zip".
  if (s.size() < 5 || s.substr(s.size() - 4) != ".zip") return false;
  auto alnum = [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(s[0])) return false;
  for (char c : s) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[a-z0-9-]{1,64}$
bool FeatureWord(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && c != '-') return false;
  }
  return true;
}

// The list must hold the words of ManagerFeatures and may hold others, up to 16 in total. A
// repeated word fails the insert and refuses the list.
bool LifecycleFeatures(const std::vector<std::string>& features) {
  if (features.empty() || features.size() > 16) return false;
  std::set<std::string> seen;
  for (const auto& f : features) {
    if (!FeatureWord(f) || !seen.insert(f).second) return false;
  }
  for (const auto& need : ManagerFeatures()) {
    if (seen.count(need) == 0) return false;
  }
  return true;
}

// Reports the oldest queued error and drops the others, so they do not turn up in a later message.
std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string Normal(std::string_view s) { return AsciiLower(TrimSpace(s)); }

// The optional-value rule: an empty requirement admits any host.
bool Admits(std::string_view required, std::string_view host) {
  std::string r = Normal(required);
  return r.empty() || r == Normal(host);
}

// Puts the shared IncompatibleHost text in front, so the refusals from Check begin alike.
Status Incompatible(std::string detail) { return Wrap(IncompatibleHost(), IncompatibleHost().text() + ": " + detail); }

// The text of the first PEM block: its label and decoded body; `rest` is
// what follows its end line.
struct PemBlock {
  std::string label;
  std::string der;
  std::string_view rest;
};

bool DecodePem(std::string_view text, PemBlock& out) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while (true) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return false;
    // The marker counts only at the start of a line; one in the middle of a line is passed over
    // and the search goes on.
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  size_t labelStart = at + kBegin.size();
  size_t labelEnd = text.find("-----", labelStart);
  if (labelEnd == std::string_view::npos) return false;
  std::string_view label = text.substr(labelStart, labelEnd - labelStart);
  if (label.find('\n') != std::string_view::npos) return false;
  size_t body = labelEnd + 5;
  // Only white space may end the begin line.
  while (body < text.size() && (text[body] == ' ' || text[body] == '\t' || text[body] == '\r')) ++body;
  if (body >= text.size() || text[body] != '\n') return false;
  ++body;
  // The end line must repeat the label of the begin line and start its own line, or the block is
  // refused.
  std::string endLine = "-----END " + std::string(label) + "-----";
  size_t end = text.find(endLine, body);
  if (end == std::string_view::npos || (end > 0 && text[end - 1] != '\n')) return false;
  std::string b64;
  for (char c : text.substr(body, end - body)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == ':') return false;  // headers are not part of a key block
    b64 += c;
  }
  Result<std::string> der = Base64Decode(b64);
  if (!der.ok()) return false;
  out.label = std::string(label);
  out.der = std::move(der).value();
  out.rest = text.substr(end + endLine.size());
  return true;
}

}  // namespace

const Status& NoNewerRelease() {
  static const Status s = Error("no newer release available");
  return s;
}
const Status& CompatibilityRequired() {
  static const Status s = Error("update compatibility metadata is required");
  return s;
}
const Status& IncompatibleHost() {
  static const Status s = Error("update release is incompatible with this host");
  return s;
}

Status Base64Bytes::FromJson(const json::Value& v) {
  // Null leaves bytes as they were and is no error.
  if (v.is_null()) return Status();
  if (!v.is_string()) return Error("json: cannot decode " + std::string(json::Value::KindName(v.kind())) + " into bytes");
  PEXO_ASSIGN_OR_RETURN(bytes, Base64Decode(v.text(), Base64Rules{.skip_line_breaks = true, .canonical = false}));
  return Status();
}

json::Value Base64Bytes::ToJson() const { return json::Value::String(Base64Encode(bytes)); }

// Stops at the first requirement the host misses. Empty os, arch and variant requirements admit
// any host, but a libc requirement must name both family and version.
Status Check(const Compatibility& c, const HostCapabilities& host) {
  if (c.schema != 1) return Incompatible("unsupported compatibility schema " + std::to_string(c.schema));
  if (!Admits(c.os, host.os)) return Incompatible("operating system " + Quote(c.os) + " is required");
  if (!Admits(c.arch, host.arch)) return Incompatible("architecture " + Quote(c.arch) + " is required");
  if (!Admits(c.variant, host.variant)) return Incompatible("variant " + Quote(c.variant) + " is required");
  if (c.libc) {
    std::string_view family = TrimSpace(c.libc->family), version = TrimSpace(c.libc->version);
    if (family.empty() || version.empty()) return Incompatible("incomplete libc requirement");
    if (!Admits(family, host.libcFamily)) return Incompatible("libc family " + Quote(c.libc->family) + " is required");
    std::string_view have = TrimSpace(host.libcVersion);
    // An unknown host version is a refusal, not a pass. Versions compare by number: a host with
    // 2.4 misses a required 2.31, because 4 is less than 31.
    if (have.empty() || compareNumericVersion(have, version) < 0) {
      return Incompatible(std::string(family) + " " + std::string(version) + " or newer is required");
    }
  }
  if (!c.minimumOsVersion.empty() &&
      (host.osVersion.empty() || compareNumericVersion(host.osVersion, c.minimumOsVersion) < 0)) {
    return Incompatible("operating system version " + c.minimumOsVersion + " or newer is required");
  }
  if (host.updateGuardProtocol < c.updateGuardProtocol) {
    return Incompatible("update guard protocol " + std::to_string(c.updateGuardProtocol) + " is required");
  }
  return Status();
}

// Compares the runs of digits in order and ignores the text between them. A missing run counts as
// 0, so "2.31" equals "2.31.0", and "2.31-4" is greater than both.
int compareNumericVersion(std::string_view a, std::string_view b) {
  auto runs = [](std::string_view s) {
    std::vector<int64_t> out;
    size_t i = 0;
    while (i < s.size()) {
      if (!IsDigit(s[i])) {
        ++i;
        continue;
      }
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, v);
      (void)p;
      // A run too large for int64_t becomes the largest value, so it still sorts above ordinary
      // numbers instead of failing.
      out.push_back(ec == std::errc() ? v : INT64_MAX);
    }
    return out;
  };
  std::vector<int64_t> x = runs(a), y = runs(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// Stricter than compareNumericVersion: both texts must begin with three numbers joined by dots,
// otherwise the answer is false. Text after the third number is not looked at.
bool newer(std::string_view candidate, std::string_view running) {
  auto read = [](std::string_view s, int64_t out[3]) {
    size_t i = 0;
    for (int n = 0; n < 3; ++n) {
      if (n > 0) {
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
      }
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      // An empty run and a number too large for int64_t both set ec, so both make the version
      // unreadable.
      auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, out[n]);
      if (ec != std::errc() || p != s.data() + i) return false;
    }
    return true;
  };
  int64_t c[3], r[3];
  if (!read(candidate, c) || !read(running, r)) return false;
  for (int i = 0; i < 3; ++i) {
    // The first difference decides: 1.10.0 is newer than 1.9.5 because 10 is greater than 9.
    if (c[i] != r[i]) return c[i] > r[i];
  }
  return false;
}

// Without a policy nothing is checked. With one, missing metadata is an error only if
// RequireMetadata is set.
Status Info::CheckCompatibility(const CompatibilityPolicy* policy) const {
  if (policy == nullptr) return Status();
  if (!compatibility) return policy->RequireMetadata ? CompatibilityRequired() : Status();
  return Check(*compatibility, policy->Host);
}

bool validConnectorContract(const std::optional<ConnectorContract>& c) {
  return c && c->protocol == 1 && c->directory == "Application" && HexDigest(c->inventorySha256) &&
         HexDigest(c->hostSha256) && HexDigest(c->binarySha256) && c->binarySize >= 1 &&
         c->binarySize <= kMaxBinarySize;
}

// Same rules as for the Connector except for the host digest, which a Studio contract does not
// have.
bool validStudioContract(const std::optional<StudioContract>& c) {
  return c && c->protocol == 1 && c->directory == "Application" && HexDigest(c->inventorySha256) &&
         HexDigest(c->binarySha256) && c->binarySize >= 1 && c->binarySize <= kMaxBinarySize;
}

int PublicKeyHandle::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

bool PublicKeyHandle::VerifySignature(std::string_view data, std::string_view signature) const {
  StreamVerifier v(*this);
  v.Update(data);
  return v.Finish(signature);
}

// ok stays true while each OpenSSL step succeeds; once it is false, Update does nothing and Finish
// returns false.
struct StreamVerifier::Ctx {
  EVP_MD_CTX* md = nullptr;
  bool ok = false;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

StreamVerifier::StreamVerifier(const PublicKeyHandle& key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: EVP_DigestVerifyInit sets pctx, which the padding call then uses. pctx
  // belongs to md and is not freed separately.
  ctx_->ok = ctx_->md != nullptr && key.get() != nullptr &&
             EVP_DigestVerifyInit(ctx_->md, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // Failure is carried by ok, so the queued errors are dropped here.
  ERR_clear_error();
}

StreamVerifier::~StreamVerifier() = default;

void StreamVerifier::Update(std::string_view data) {
  if (ctx_->ok && !data.empty()) ctx_->ok = EVP_DigestVerifyUpdate(ctx_->md, data.data(), data.size()) == 1;
}

bool StreamVerifier::Finish(std::string_view signature) {
  bool ok = ctx_->ok && !signature.empty() &&
            EVP_DigestVerifyFinal(ctx_->md, reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size()) == 1;
  // A verifier gives one answer; a second Finish returns false.
  ctx_->ok = false;
  ERR_clear_error();
  return ok;
}

Result<PublicKeyHandle> PublicKey(std::string_view pem) {
  PemBlock block;
  // One PUBLIC KEY block is accepted, with nothing but white space after it.
  if (!DecodePem(pem, block) || block.label != "PUBLIC KEY" || !TrimSpace(block.rest).empty()) {
    return Error("release public key PEM required");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(block.der.size()));
  if (raw == nullptr) return Error("parse PKIX public key: " + OpenSslText());
  // Ownership passes to the shared pointer before the next checks, so their early returns free the
  // key.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  // d2i_PUBKEY moves p past what it read; if p is short of the end, extra bytes follow the key.
  if (p != reinterpret_cast<const unsigned char*>(block.der.data()) + block.der.size()) {
    return Error("parse PKIX public key: trailing data");
  }
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA || EVP_PKEY_get_bits(raw) < 2048) {
    return Error("RSA release key of at least 2048 bits required");
  }
  return PublicKeyHandle(std::move(key));
}

// Hashes the key as encoded again from its parsed form, so line breaks and spacing in the PEM do
// not change the fingerprint.
Result<std::string> Fingerprint(std::string_view pem) {
  PEXO_ASSIGN_OR_RETURN(PublicKeyHandle key, PublicKey(pem));
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return Error("encode PKIX public key: " + OpenSslText());
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  Sha256 sha;
  sha.Update(bytes);
  // 32 digest bytes give 44 Base64 characters, the last one padding, so 43 remain after the colon.
  std::string b64 = Base64Encode(sha.Digest());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

const std::vector<std::string>& ManagerFeatures() {
  static const std::vector<std::string> kWords = {"software-update-v1", "software-boot-recovery-v1"};
  return kWords;
}

// Splits at the first dash: "windows-amd64" gives windows and amd64. Without a dash the whole text
// is the system and arch stays empty. Admit joins the two again to compare with the release.
HostCapabilities HostFromPlatform(std::string_view platform) {
  HostCapabilities h;
  size_t dash = platform.find('-');
  h.os = std::string(platform.substr(0, dash));
  if (dash != std::string_view::npos) h.arch = std::string(platform.substr(dash + 1));
  h.variant = "go";
  h.updateGuardProtocol = 1;
  return h;
}

Manager New(Source source, Paths paths) {
  // A source that names no operating system gets this default host, replacing the whole Host
  // value.
  if (source.Host.os.empty()) source.Host = HostFromPlatform("windows-amd64");
  Manager m;
  m.source_ = std::move(source);
  m.paths_ = std::move(paths);
  return m;
}

Result<Release> DecodeRelease(std::string_view payload) {
  size_t end = 0;
  PEXO_ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(payload, &end));
  Release r;
  PEXO_RETURN_IF_ERROR(json::DecodeValue(v, r));
  // White space may follow the JSON value; other content is refused, so a payload holds one
  // document.
  if (!json::detail::OnlySpace(payload.substr(end))) return json::TrailingContent();
  return r;
}

Result<std::string> ReleaseJSON(const Release& r) { return json::EncodeCompact(r); }

Result<Release> Manager::Verify(std::string_view envelope) const {
  Envelope env;
  {
    size_t end = 0;
    PEXO_ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(envelope, &end));
    PEXO_RETURN_IF_ERROR(json::DecodeValue(v, env));
    if (!json::detail::OnlySpace(envelope.substr(end))) return json::TrailingContent();
  }
  PEXO_ASSIGN_OR_RETURN(PublicKeyHandle key, PublicKey(source_.PublicKey));
  PEXO_ASSIGN_OR_RETURN(std::string sig, Base64Decode(env.signature, Base64Rules{.skip_line_breaks = true,
                                                                                  .canonical = false}));
  // The signature is checked over the raw payload bytes before they are decoded, so no field of an
  // unsigned release is acted on.
  if (!key.VerifySignature(env.payload.bytes, sig)) return Error("release metadata signature invalid");
  PEXO_ASSIGN_OR_RETURN(Release r, DecodeRelease(env.payload.bytes));
  PEXO_RETURN_IF_ERROR(Admit(r));
  // Keeps the exact text that was verified, so the signature can be checked again from the
  // release.
  r.envelope = std::string(envelope);
  return r;
}

// Applies the rules to an already decoded release and does not look at the envelope signature;
// Verify does that first. The order decides which error is reported when several rules are broken.
Status Manager::Admit(const Release& r) const {
  const HostCapabilities& host = source_.Host;
  if (r.schema != 1 || r.product != kProduct || r.component != source_.Component ||
      r.platform != host.os + "-" + host.arch) {
    return Error("release scope/platform mismatch");
  }
  if (r.component == kManagerComponent) {
    // The readable schemas must be exactly the list {1}; a longer list that contains 1 is refused
    // as well.
    if (!r.manager || r.manager->protocol != 1 || r.manager->stateSchema != 1 ||
        r.manager->readableStateSchemas != std::vector<int64_t>{1}) {
      return Error("unsupported Manager control/state contract");
    }
    if (!HexDigest(r.manager->binarySha256) || r.manager->binarySize < 1 || r.manager->binarySize > kMaxBinarySize) {
      return Error("signed Manager binary identity required");
    }
    if (!LifecycleFeatures(r.manager->features)) return Error("Manager software lifecycle capabilities required");
  } else if (r.manager) {
    return Error("Manager contract on another application component");
  }
  if (r.connector && (r.component != "connector" || !validConnectorContract(r.connector))) {
    return Error("unsupported Connector application/Host bundle contract");
  }
  // Works both ways: a studio release must carry a valid Studio contract, and another component
  // must carry none.
  if ((r.component == "studio" && !validStudioContract(r.studio)) || (r.component != "studio" && r.studio)) {
    return Error("complete Studio application bundle contract required");
  }
  // The archive digest is held as 32 raw bytes, unlike the contract digests, which are 64 hex
  // characters.
  if (!ThreeNumbers(r.info.version) || !ArtifactName(r.artifact) || r.info.size < 1 ||
      r.info.size > kMaxArchiveSize || r.info.sha256.bytes.size() != 32 || r.info.signature.empty()) {
    return Error("invalid signed release metadata");
  }
  // The true makes compatibility metadata mandatory, so a release without it ends in
  // CompatibilityRequired.
  CompatibilityPolicy policy{host, true};
  PEXO_RETURN_IF_ERROR(r.info.CheckCompatibility(&policy));
  // With 2.0.0 running, a release 2.0.0 gives NoNewerRelease, which callers can tell from an
  // error, and 1.9.9 is refused as a downgrade.
  if (!newer(r.info.version, source_.Version)) {
    if (r.info.version == source_.Version) return NoNewerRelease();
    return Error("release is older; downgrade refused");
  }
  // Absent Authenticode data stops a Windows release unless the source sets
  // AllowUnsignedWindowsTest.
  if (host.os == "windows" && !r.authenticode && !source_.AllowUnsignedWindowsTest) {
    return Error("Windows release lacks Authenticode; automatic update refused");
  }
  return Status();
}

}  // namespace pexo::manager::updates
