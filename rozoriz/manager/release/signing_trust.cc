/*
 * Derives a key's id from its text and builds the set of keys that package signatures are judged
 * by. effectiveSigningKeys starts with the enrolled keys, returns just those when there is no
 * trust file, and otherwise adds the file's keys one by one. A failed check gives an error, so
 * callers get no partly merged set.
 */
#include "rozoriz/manager/release/signing_trust.h"

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::release {

std::string keyFingerprint(std::string_view keyText) { return format::manifestDigest(keyText); }

std::string keyIdentifier(std::string_view keyText) { return keyFingerprint(keyText).substr(0, 24); }

Result<format::SigningKeys> effectiveSigningKeys(const config::PathCheck& pathCheck, const config::Config& config) {
  format::SigningKeys keys(config.trustedKeys.begin(), config.trustedKeys.end());
  const std::string path = winpath::Join(config.releaseRoot, kSigningTrustFile);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kSigningTrustReadLimit));
  if (!bytes) return keys;
  PEXO_RETURN_IF_ERROR(pathCheck(path, config.production()));
  signingTrustRecord record;
  if (!json::strictJSON(*bytes, record).ok() || record.formatVersion != 1 || record.projectId != config.projectId ||
      record.profileId != config.profileId || record.keys.empty() || record.keys.size() > kMaxSigningKeys) {
    return Error("invalid protected signing-trust record");
  }
  for (const auto& [id, text] : record.keys) {
    // The id is recomputed from the exact text, so even a changed line ending breaks the match.
    if (id.size() != 24 || id != keyIdentifier(text)) return Error("signing-trust key identity changed");
    PEXO_RETURN_IF_ERROR(format::publicKey(text).status());
    // emplace leaves an entry that is already there in place; the same id with the same text
    // passes as a duplicate.
    auto [it, inserted] = keys.emplace(id, text);
    if (!inserted && it->second != text) return Error("signing-trust cannot replace enrolled company key");
  }
  // The earlier limit counts the file alone, this one the merged set.
  if (keys.size() > kMaxSigningKeys) return Error("signing-trust key limit exceeded");
  return keys;
}

}  // namespace pexo::manager::release
