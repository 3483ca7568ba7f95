/*
 * Keeps the list of further project identities a device accepts beside its enrolled one, as a
 * single JSON record in the release root. The enrolled identity passes without the record being
 * read, both when asking and when admitting. For other identities each call loads the record
 * afresh through readProjectAdmissions, which refuses it whole if one entry is wrong. Admitting
 * then appends, sorts and rewrites the file atomically.
 */
#include "rozoriz/manager/release/admission.h"

#include <algorithm>

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::release {
namespace {

std::string admissionsPath(const config::Config& config) { return winpath::Join(config.releaseRoot, kAdmissionsFile); }

ProjectIdentity enrolled(const config::Config& config) { return {config.projectId, config.profileId}; }

}  // namespace

Result<projectAdmissions> readProjectAdmissions(const config::PathCheck& pathCheck, const config::Config& config) {
  const std::string path = admissionsPath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kAdmissionsReadLimit));
  // With no file the function returns before pathCheck runs, so a device that has admitted nobody
  // works without one.
  if (!bytes) return projectAdmissions{1, enrolled(config), {}};
  PEXO_RETURN_IF_ERROR(pathCheck(path, config.production()));
  projectAdmissions record;
  // The struct defaults this to 1, so it is cleared first. Otherwise a document lacking the field
  // could pass the version test on the default.
  record.formatVersion = 0;
  if (!json::strictJSON(*bytes, record).ok() || record.formatVersion != 1 || record.enrollment != enrolled(config) ||
      record.projects.size() > kMaxAdmittedProjects) {
    return Error("invalid protected project admission record");
  }
  for (size_t i = 0; i < record.projects.size(); ++i) {
    const ProjectIdentity& p = record.projects[i];
    // Only entries before index i are searched, so the first has nothing to compare with and a
    // repeat is caught at its second position.
    if (!config::IsEnrollmentIdentifier(p.projectId) || !config::IsEnrollmentIdentifier(p.profileId) ||
        p == enrolled(config) ||
        std::find(record.projects.begin(), record.projects.begin() + static_cast<ptrdiff_t>(i), p) !=
            record.projects.begin() + static_cast<ptrdiff_t>(i)) {
      return Error("invalid or duplicate admitted project identity");
    }
  }
  return record;
}

Status projectAdmitted(std::string_view projectId, std::string_view profileId, const config::PathCheck& pathCheck,
                       const config::Config& config) {
  const ProjectIdentity who{std::string(projectId), std::string(profileId)};
  if (who == enrolled(config)) return Status();
  PEXO_ASSIGN_OR_RETURN(projectAdmissions record, readProjectAdmissions(pathCheck, config));
  if (std::find(record.projects.begin(), record.projects.end(), who) != record.projects.end()) return Status();
  return OperationError(std::string(kAdmissionReplacementCode),
                        "Il dispositivo ospita un altro progetto. Confermare Sostituisci progetto da Studio; nessun "
                        "progetto viene sostituito automaticamente.");
}

Status admitProjectIdentity(std::string_view projectId, std::string_view profileId, const config::PathCheck& pathCheck,
                            const config::Config& config) {
  const ProjectIdentity who{std::string(projectId), std::string(profileId)};
  if (who == enrolled(config)) return Status();
  // Checked before writing, because the reader would refuse the whole record over one malformed
  // identifier.
  if (!config::IsEnrollmentIdentifier(who.projectId) || !config::IsEnrollmentIdentifier(who.profileId)) {
    return Error("invalid or duplicate admitted project identity");
  }
  PEXO_ASSIGN_OR_RETURN(projectAdmissions record, readProjectAdmissions(pathCheck, config));
  // This comes before the capacity test, so repeating an admission succeeds even when the list is
  // full.
  if (std::find(record.projects.begin(), record.projects.end(), who) != record.projects.end()) return Status();
  // One entry is about to be added: 255 grows to 256, which the reader still accepts, while 256
  // stops here.
  if (record.projects.size() >= kMaxAdmittedProjects) {
    return Error("project admission inventory is full; review retained projects before replacing");
  }
  record.projects.push_back(who);
  // Order is by projectId, then profileId, so the file does not depend on the order of admission.
  std::sort(record.projects.begin(), record.projects.end());
  return config::atomicJSON(admissionsPath(config), record, 0644);
}

}  // namespace pexo::manager::release
