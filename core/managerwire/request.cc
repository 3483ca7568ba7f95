/*
 * Checks Manager requests and converts them to and from JSON. DecodeAndValidate runs the strict
 * decoder and then Validate, so a caller receives a request just when both succeed. Validate is a
 * fixed ladder: identity first, then a few words with a payload of their own or none, then
 * payloads standing under a foreign word, then the rules of the single operation. The order
 * decides which message a request with several faults gets, and later steps rely on what earlier
 * ones refused. Branches ending in SizeMeasure also bound the canonical encoding; the others
 * return without measuring it.
 */
#include "core/managerwire/request.h"

#include <initializer_list>

#include "core/managerwire/forms.h"

namespace pexo::managerwire {
namespace {

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (word == w) return true;
  return false;
}

// Which payload members are present.
struct Present {
  // PresentOf fills these by position, and since all are bool a changed order would still compile.
  // Keep both lists and the sum in Count in step.
  bool install, software, recovery, service, migration, original, handover, signingTrust, initialization,
      abnormalRecovery, presentation, nativeCompatibility;
  // Each bool adds 0 or 1, so the result runs from 0 to 12. A branch that demands its own member
  // and a count of 1 thereby excludes the eleven others.
  int Count() const {
    return install + software + recovery + service + migration + original + handover + signingTrust +
           initialization + abnormalRecovery + presentation + nativeCompatibility;
  }
};

Present PresentOf(const ManagerRequest& r) {
  return Present{r.install.has_value(),        r.software.has_value(),       r.recovery.has_value(),
                 r.service.has_value(),        r.migration.has_value(),      r.original.has_value(),
                 r.handover.has_value(),       r.signingTrust.has_value(),   r.initialization.has_value(),
                 r.abnormalRecovery.has_value(), r.presentation.has_value(), r.nativeCompatibility.has_value()};
}

Status SizeMeasure(const ManagerRequest& r) {
  Result<std::string> encoded = EncodeCanonical(r);
  // A request that cannot be encoded gets the same message as one that is too long. The bound is
  // inclusive: 1,048,576 bytes pass and 1,048,577 do not.
  if (!encoded.ok() || encoded->size() > kMaxRequestBytes) return Error("Manager request exceeds transfer limit");
  return Status();
}

// Holds the rules shared by "stage" and "install", with the stricter ones switched on by `stage`.
// Validate calls it after the foreign-member checks, so of the other payloads just recovery and
// software can still be present here.
Status InstallChecks(const ManagerRequest& r) {
  const bool stage = r.operation == "stage";
  if (r.recovery || r.software || !r.install) {
    return Error("content-addressed Manager package and build identity required");
  }
  const ManagerInstall& in = *r.install;
  // The package name must be exactly the one built from the digest, so name and digest cannot
  // disagree. The number of credentials is bounded here, before the later step that looks into
  // them.
  if (!Digest(in.sha256) || in.package != "pkg-" + in.sha256 + ".pexopkg" || !Identifier(in.buildId) ||
      in.credentials.size() > kMaxRozorizCredentials) {
    return Error("content-addressed Manager package and build identity required");
  }
  // Runs ahead of the credential checks, so a bad frame policy is reported by its own message even
  // when the credentials are wrong too.
  if (in.framePolicy) PEXO_RETURN_IF_ERROR(ValidateFramePolicy(in.framePolicy));
  if (stage && !in.credentials.empty()) return Error("stage cannot provision Rozoriz credentials");
  if (in.replacement) {
    const ProjectReplacement& rep = *in.replacement;
    // Both ids must match for the replacement to count as the request's own project. The same
    // project with another profile, such as "line.2" against "line.1", is accepted.
    bool own_project = rep.expectedProjectId == r.projectId && rep.expectedProfileId == r.profileId;
    if (stage || !rep.Validate().ok() || own_project) {
      return Error("invalid project replacement scope or display name");
    }
  }
  if (!ProjectDisplayNameValid(in.projectName)) return Error("invalid project replacement scope or display name");
  // The validator's own message is dropped in favour of one fixed sentence, so the caller does not
  // learn which credential failed.
  if (!ValidateRozorizCredentials(in.credentials).ok()) {
    return Error("invalid or duplicate typed Rozoriz credentials");
  }
  return Status();
}

}  // namespace

Status ManagerRequest::Validate() const {
  const std::string& op = operation;
  const Present p = PresentOf(*this);

  // 1. Identity.
  if (formatVersion != 1 || !Identifier(projectId) || !Identifier(profileId) || !Uuid(requestId)) {
    return Error("invalid Manager request identity");
  }

  // 2-3. Native compatibility review.
  const bool native_word =
      op == "software-refresh-native-compatibility" || op == "software-recover-native-compatibility";
  // Refusing the data under foreign words here means no later branch has to consider this member.
  if (p.nativeCompatibility && !native_word) return Error("unexpected native compatibility data");
  if (native_word) {
    if (!p.nativeCompatibility || p.Count() != 1) {
      return Error("only scoped native compatibility review data permitted");
    }
    // Returns the payload's verdict directly, so the size bound does not apply to these two words.
    return nativeCompatibility->Validate();
  }

  // 4. Read-only status and catalog words.
  if (OneOf(op, {"software-native-compatibility-status", "software-native-numeric-compatibility-status",
                 "software-native-state-compatibility-status", "project-feature-catalog-v2",
                 "project-feature-catalog-v3", "recover-abnormal-plan"})) {
    // The plan and catalog words share this message with the status words, although it speaks of
    // native compatibility.
    if (p.Count() != 0) return Error("native compatibility status accepts no mutation data");
    return Status();
  }

  // 5. Compiled presentation.
  if (p.presentation && op != "presentation") return Error("unexpected compiled presentation data");
  if (op == "presentation") {
    if (!p.presentation || p.Count() != 1) return Error("only scoped compiled presentation data permitted");
    return presentation->Validate();
  }

  // 6. Members under a foreign word.
  if (p.service && op != "software-refresh-service" && op != "software-recover-service") {
    return Error("unexpected service-template data");
  }
  if (p.migration && op != "initial-migration") return Error("unexpected initial migration recovery data");
  if (p.original && op != "original-recovery") return Error("unexpected original recovery data");
  if (p.handover && op != "initial-handover") return Error("unexpected initial handover data");
  if (p.signingTrust && op != "signing-trust") return Error("unexpected signing-trust data");
  if (p.initialization && op != "initialize-rozoriz") return Error("unexpected Rozoriz initialization data");
  if (p.abnormalRecovery && op != "recover-abnormal") return Error("unexpected abnormal Rozoriz recovery data");

  // 7. By word.
  if (OneOf(op, {"stop", "start", "status", "recover", "rollback", "project-status", "software-status",
                 "rozoriz-endpoint", "software-recover"})) {
    // The other nine members were refused above, so passing this test means that the request
    // carries no payload at all.
    if (p.recovery || p.install || p.software) return Error("unexpected Manager install data");
    return SizeMeasure(*this);
  }
  if (op == "stage" || op == "install") {
    PEXO_RETURN_IF_ERROR(InstallChecks(*this));
    return SizeMeasure(*this);
  }
  if (op == "signing-trust") {
    if (!p.signingTrust || p.install || p.software || p.recovery || p.service || p.migration || p.original ||
        p.handover) {
      return Error("only scoped signing-trust data permitted");
    }
    PEXO_RETURN_IF_ERROR(signingTrust->Validate());
    return SizeMeasure(*this);
  }
  if (op == "software-update") {
    // Testing for recovery and install is enough to make software the sole payload, because the
    // remaining members cannot reach this branch.
    if (!p.software || p.recovery || p.install) {
      return Error("only signed software data is permitted for a Manager update");
    }
    PEXO_RETURN_IF_ERROR(software->Validate());
    return SizeMeasure(*this);
  }
  if (op == "initial-handover") {
    if (!p.handover || p.install || p.software || p.recovery || p.service || p.migration || p.original) {
      return Error("only exact initial handover data is permitted");
    }
    PEXO_RETURN_IF_ERROR(handover->Validate());
    return SizeMeasure(*this);
  }
  if (op == "recover-abnormal") {
    if (!p.abnormalRecovery || p.Count() != 1) return Error("only scoped abnormal Rozoriz recovery data permitted");
    // Returns without SizeMeasure, as "initialize-rozoriz" does below.
    return abnormalRecovery->Validate();
  }
  if (op == "initial-migration") {
    if (!p.migration || p.install || p.software || p.recovery || p.service) {
      return Error("only scoped initial migration recovery data is permitted");
    }
    // The payload check also receives the envelope's project and profile, which it could not know
    // from the payload alone. The original recovery check gets them as well.
    PEXO_RETURN_IF_ERROR(migration->Validate(projectId, profileId));
    return SizeMeasure(*this);
  }
  if (op == "original-recovery") {
    if (!p.original || p.install || p.software || p.recovery || p.service || p.migration) {
      return Error("only scoped original recovery data is permitted");
    }
    PEXO_RETURN_IF_ERROR(original->Validate(projectId, profileId));
    return SizeMeasure(*this);
  }
  if (op == "initialize-rozoriz") {
    if (!p.initialization || p.Count() != 1) {
      return Error("only scoped first Rozoriz initialization data permitted");
    }
    return initialization->Validate();
  }
  if (op == "software-refresh-service" || op == "software-recover-service") {
    if (!p.service || p.install || p.software || p.recovery) {
      return Error("only scoped service-template identities are permitted");
    }
    PEXO_RETURN_IF_ERROR(service->Validate());
    return SizeMeasure(*this);
  }
  if (op == "software-refresh-recovery") {
    if (!p.recovery || p.install || p.software) return Error("only scoped recovery refresh data is permitted");
    PEXO_RETURN_IF_ERROR(recovery->Validate());
    return SizeMeasure(*this);
  }
  // Words are compared byte for byte, so "STATUS" and "status " end here just like an unknown
  // word.
  return Error("unsupported Manager device operation");
}

Result<std::string> EncodeCanonical(const ManagerRequest& request) { return json::EncodeCompact(request); }

Result<ManagerRequest> DecodeManagerRequest(std::string_view bytes) {
  ManagerRequest request;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, request));
  return request;
}

// A decoding error returns before Validate runs, so the caller sees the decoder's message rather
// than one about a half-filled request.
Result<ManagerRequest> DecodeAndValidate(std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(ManagerRequest request, DecodeManagerRequest(bytes));
  PEXO_RETURN_IF_ERROR(request.Validate());
  return request;
}

}  // namespace pexo::managerwire
