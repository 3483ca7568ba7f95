#include "core/managerwire/forms.h"
#include "rozoriz/manager/software/task.h"

#include "core/json/value.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {
namespace {

// A word that starts a software task.
bool SoftwareTaskWord(std::string_view word) {
  const control::Command* c = control::findCommand(word);
  return c != nullptr && c->softwareTask;
}

std::string StringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.Find(name) : nullptr;
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::string TasksDir(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), "software-tasks");
}

}  // namespace

bool safeSoftwareTaskID(std::string_view text) { return IsCanonicalUuid(text); }

Status SoftwareTaskRecord::Validate(const config::Config& config) const {
  const Status scoped = Error("scoped immutable Manager software task required");
  if (formatVersion != 1 || identity.projectId != config.projectId || identity.profileId != config.profileId ||
      !safeSoftwareTaskID(request.requestId) || !control::validControl(request) || !SoftwareTaskWord(request.command) ||
      !managerwire::Digest(digest) || digest != control::controlRequestDigest(request)) {
    return scoped;
  }
  Result<json::Value> exec = json::Parse(executor.bytes);
  if (!exec.ok() || !IsReleaseName(StringMember(*exec, "name")) ||
      !IsSoftwareVersion(StringMember(*exec, "version")) || !managerwire::Digest(StringMember(*exec, "sha256"))) {
    return scoped;
  }
  const bool complete = phase == "complete";
  const bool outcome = !result.empty() || failure.has_value();
  if ((phase != "prepared" && phase != "running" && !complete) || ((processId == 0) != (createdAt == 0)) ||
      (phase == "prepared" && processId != 0) || (phase == "running" && processId == 0) ||
      (!complete && outcome) || (complete && !outcome)) {
    return Error("invalid Manager software task phase/outcome");
  }
  return Status();
}

Status SoftwareTaskPointer::Validate(const config::Config& config) const {
  if (formatVersion != 1 || identity.projectId != config.projectId || identity.profileId != config.profileId ||
      !safeSoftwareTaskID(requestId) || !managerwire::Digest(digest)) {
    return Error("scoped Manager software task pointer required");
  }
  return Status();
}

Result<std::optional<SoftwareTaskRecord>> loadWindowsSoftwareTask(std::string_view id, const config::Config& config) {
  if (!safeSoftwareTaskID(id)) return Error("software task UUID required");
  const std::string dir = TasksDir(config);
  if (Status trusted = access::checkTrustedPath(dir, true); !trusted.ok()) {
    if (IsNotFound(trusted)) return std::optional<SoftwareTaskRecord>();
    return trusted;
  }
  return config::decodeIfPresent(
      access::windowsInstallerFileSharing(winpath::Join(dir, std::string(id) + ".json"), false, kSoftwareTaskLimit,
                                          win::kFileShareRead),
      [&](std::string_view bytes) -> Result<SoftwareTaskRecord> {
        SoftwareTaskRecord r;
        if (!json::strictJSON(bytes, r).ok() || r.request.requestId != id || !r.Validate(config).ok()) {
          return Error("invalid protected Manager software task");
        }
        return r;
      });
}

Result<std::optional<SoftwareTaskRecord>> currentWindowsSoftwareTask(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(
      std::optional<SoftwareTaskPointer> pointer,
      config::decodeIfPresent(
          access::windowsInstallerFileSharing(winpath::Join(config::StateDataDir(config), "software-task-current.json"),
                                              false, kSoftwareTaskPointerLimit, win::kFileShareRead),
          [&](std::string_view bytes) -> Result<SoftwareTaskPointer> {
            SoftwareTaskPointer p;
            if (!json::strictJSON(bytes, p).ok() || !p.Validate(config).ok()) {
              return Error("invalid protected Manager software task pointer");
            }
            return p;
          }));
  if (!pointer) return std::optional<SoftwareTaskRecord>();
  Result<std::optional<SoftwareTaskRecord>> task = loadWindowsSoftwareTask(pointer->requestId, config);
  if (!task.ok() || !task->has_value() || (*task)->digest != pointer->digest) {
    return Error("active Manager software task is missing or changed");
  }
  return task;
}

Status windowsSoftwareTaskActor(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  if (!token.IsLocalSystem()) return Error(std::string(kSoftwareTaskActorRequired));
  return installedSoftwarePaths(config).status();
}

}  // namespace pexo::manager::software
