/*
 * Holds two answers against the request that led to them: identities must match the request, other
 * members must have the right form or range, and the many ways to differ share one refusal text.
 */
#include "core/managerwire/answers.h"

#include "core/managerwire/forms.h"
#include "core/managerwire/request.h"
#include "core/managerwire/rfc3339.h"

namespace pexo::managerwire {

Status StagedPackage::Validate(const ManagerInstall& requested) const {
  bool ok = Identifier(releaseName) && Identifier(buildId) && buildId == requested.buildId &&
            Digest(manifestSha256) && Digest(packageSha256) && packageSha256 == requested.sha256 &&
            Target(target) && (storageProvider == "sqlite" || storageProvider == "mysql") && schemaVersion >= 1 &&
            schemaVersion <= 1000;
  if (!ok) return Error("staged signed release receipt differs from requested package");
  return Status();
}

Status RozorizEndpoint::Validate(const ManagerRequest& request, std::chrono::nanoseconds age) const {
  // The range test comes first, so the age is compared with at most 5000 ms. With validForMs 2000,
  // an age of exactly 2 s passes and one nanosecond more is refused.
  bool fresh = validForMs >= 1000 && validForMs <= 5000 && age.count() >= 0 &&
               age <= std::chrono::milliseconds(validForMs);
  bool ok = formatVersion == 1 && capability == "rozoriz-api-endpoint-v1" && requestId == request.requestId &&
            Uuid(requestId) && projectId == request.projectId && profileId == request.profileId &&
            Identifier(buildId) && processId > 0 && Uuid(generation) && host == "127.0.0.1" && port >= 1024 &&
            port <= 65535 && fresh;
  if (!ok) return Error("Rozoriz endpoint identity, scope or freshness differs");
  // Parsed for form alone; freshness rests on the caller's `age`.
  if (!ParseRfc3339(observedAt)) return Error("Rozoriz endpoint observation time invalid");
  return Status();
}

}  // namespace pexo::managerwire
