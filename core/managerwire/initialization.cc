/*
 * Validates a first-initialization request, decodes the answer and decides whether that answer
 * confirms the request. FromJson fills a scratch record and replaces the target only after both
 * gates prove to be JSON booleans. Validate on the answer then compares it with the request and
 * refuses it if either gate is true. A status request is satisfied by any known state, while
 * "initialize" also needs a complete result.
 */
#include "core/managerwire/initialization.h"

#include "core/base/text.h"
#include "core/managerwire/forms.h"

namespace pexo::managerwire {
namespace {

// Code points and UTF-16 code units of valid UTF-8 text.
struct Counts {
  size_t chars = 0;
  size_t utf16 = 0;
};

// A character beyond U+FFFF takes a surrogate pair in UTF-16, so "a" followed by one such
// character gives chars 2 and utf16 3. The index advances by the decoded length, never by single
// bytes.
Counts Count(std::string_view s) {
  Counts c;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    ++c.chars;
    c.utf16 += r.value > 0xFFFF ? 2 : 1;
    i += r.length;
  }
  return c;
}

// Accepts 1 to 36 ASCII characters, the first a letter or digit. The empty test must come first,
// since s[0] is read after it.
bool PanelId(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 36 || !alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

Status ManagerInitialization::Validate() const {
  if (!Identifier(releaseName) || !Identifier(buildId) || !Digest(manifestSha256)) {
    return Error("exact staged Rozoriz initialization identity required");
  }
  // A status request only asks, so consent, an account or a panel name in it is refused, even an
  // account whose fields are empty.
  if (action == "status") {
    if (confirmed || administrator || !panelName.empty()) {
      return Error("initialization status must not contain credentials or consent");
    }
    return Status();
  }
  // Testing administrator here is what makes the dereference below valid.
  if (action != "initialize" || !confirmed || !administrator || !CatalogText(panelName, 120, true)) {
    return Error("explicit first Rozoriz account, panel and confirmation required");
  }
  const InitialAccount& a = *administrator;
  bool ok = CatalogText(a.name, 64, true) && CatalogText(a.username, 64, true) && CatalogText(a.email, 64, false) &&
            CatalogText(a.password, 64, true);
  if (ok) {
    Counts c = Count(a.password);
    // The minimum counts code points and the maximum UTF-16 units. Six characters beyond U+FFFF
    // are 12 units but still too short; 32 of them are exactly 64 units and pass.
    ok = c.chars >= 12 && c.utf16 <= 64;
  }
  if (!ok) return Error("invalid initial administrator; explicit password of 12 to 64 characters required");
  return Status();
}

Status InitializationStatus::Validate(const ManagerInitialization& request) const {
  // "nonempty" is a recognised state, so it passes this stage and is refused only for an
  // "initialize" request.
  bool state_ok = state == "uninitialized" || state == "initialized" || state == "nonempty";
  if (feature != "rozoriz-initialization-v1" || releaseName != request.releaseName || buildId != request.buildId ||
      manifestSha256 != request.manifestSha256 || servicesStarted || plcContacted ||
      (storageProvider != "sqlite" && storageProvider != "mysql") || !state_ok) {
    return Error("first Rozoriz initialization response was not confirmed");
  }
  // For a status request the result is not examined, whether present or absent.
  if (request.action != "initialize") return Status();
  // The check for a missing result precedes the reads through it. Both ids must be positive, which
  // also rejects their default of 0.
  if (state != "initialized" || !result || !result->initialized || result->userId <= 0 || result->groupId <= 0 ||
      !PanelId(result->panelId)) {
    return Error("initial Rozoriz account/panel result was not confirmed; inspect before retry");
  }
  return Status();
}

}  // namespace pexo::managerwire

namespace pexo::managerwire {

Status InitializationStatus::FromJson(const json::Value& v) {
  // The two gates are judged only as literals; every other member decodes
  // with the ordinary rules, and members this record lacks are ignored.
  const bool object = v.is_object();
  // Decoding into a separate record keeps the target unchanged on each error return.
  InitializationStatus fresh;
  json::DecodeState st;
  // JSON null passes this test but has no members, so it ends in the gate error below.
  if (!v.is_null() && !object) return st.TypeError(v, "object");
  if (object) {
    for (const json::Value::Member& m : v.members()) {
      // Skipped so that a wrongly typed gate yields the gate error rather than a general type
      // error.
      if (m.name == "servicesStarted" || m.name == "plcContacted") continue;
      Status err;
      if (json::detail::DecodeMember(fresh, m.name, m.value, st, err) && !err.ok()) return err;
    }
  }
  const json::Value* services = object ? v.Find("servicesStarted") : nullptr;
  const json::Value* plc = object ? v.Find("plcContacted") : nullptr;
  // An absent gate must not fall back to its default of false, which would read as a confirmed
  // "not started" or "not contacted".
  if (services == nullptr || !services->is_bool() || plc == nullptr || !plc->is_bool()) {
    return Error("explicit initialization service and PLC gates required");
  }
  fresh.servicesStarted = services->bool_value();
  fresh.plcContacted = plc->bool_value();
  *this = std::move(fresh);
  return Status();
}

}  // namespace pexo::managerwire
