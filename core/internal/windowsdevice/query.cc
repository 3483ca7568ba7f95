/*
 * Asks the system for a drive's target and, when that is denied, reads it from the snapshot. The
 * fallback runs in a fixed order: identity of the process, profile folder, protection of the open
 * folder, protection of the open file, then a bounded read and strict parsing. The protection
 * checks work on open handles, so the file checked is the very file that is read. Each step
 * returns an error instead of a partial answer.
 */
#include "core/internal/windowsdevice/query.h"

#include <cstdio>
#include <set>
#include <vector>

#include "core/json/value.h"
#include "core/platform/appcontainer.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

namespace pexo::windowsdevice {
namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kMediumIntegrity = "S-1-16-8192";
constexpr uint32_t kNoWriteUp = 0x1;
// A snapshot with a 27th device is refused as a whole.
constexpr size_t kMaxSnapshotDevices = 26;

Result<std::string> query(std::string_view drive) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> targets, win::QueryDosDevice(drive));
  size_t chars = 0;
  // Counts one terminator per target, and the test below adds one for the end of the list: a
  // single target of 23 characters counts as 25.
  for (const std::string& t : targets) chars += t.size() + 1;
  if (targets.empty() || chars + 1 > kMaxTargetChars) return Error("invalid DOS device mapping");
  // The system lists the current mapping first; older ones may follow. The test for an empty list
  // must come before this.
  return targets.front();
}

Status Unavailable() { return Error("worker DOS device snapshot unavailable"); }

// The device of `drive` in the snapshot text, or the refusal.
Result<std::string> ReadSnapshot(std::string_view bytes, std::string_view app_container, std::string_view drive) {
  // The caller reads up to one byte past the limit, so a file that is too long arrives here as
  // 32769 bytes and is refused.
  if (bytes.empty() || bytes.size() > kMaxSnapshotBytes) return Unavailable();
  Result<json::Value> doc = json::Parse(bytes);
  if (!doc.ok() || !doc->is_object()) return Unavailable();
  const json::Value* version = doc->Find("formatVersion");
  const json::Value* owner = doc->Find("appContainer");
  const json::Value* devices = doc->Find("devices");
  if (version == nullptr || !version->is_number() || version->text() != "1") return Unavailable();
  // Ties the snapshot to this AppContainer, so one made for another is not used.
  if (owner == nullptr || !owner->is_string() || owner->text() != app_container) return Unavailable();
  if (devices == nullptr || !devices->is_object() || devices->members().size() > kMaxSnapshotDevices) {
    return Unavailable();
  }
  std::string target;
  // The loop goes on after a match, because one entry that is not a string refuses the whole
  // snapshot. Names are compared exactly, including case.
  for (const json::Value::Member& m : devices->members()) {
    if (!m.value.is_string()) return Unavailable();
    if (m.name == drive) target = m.value.text();
  }
  // Covers both a drive without an entry and an entry with an empty target.
  if (target.empty()) return Unavailable();
  return target;
}

Result<std::string> FromSnapshot(std::string_view drive) {
  // Threads of this program are operating-system threads: the impersonation
  // test below concerns the calling thread for the whole call.
  Result<win::Token> process = win::GetCurrentProcessToken();
  if (!process.ok()) return process.status();
  if (!process->app_container) return Error("primary AppContainer identity unavailable");
  const win::Sid app_container = *process->app_container;
  const std::string sid = app_container.ToString();
  PEXO_ASSIGN_OR_RETURN(std::string dir, folder(sid));

  // Backup semantics are needed to open a directory at all. The reparse flag opens a link itself
  // instead of its target, so that the next test can see and refuse it.
  PEXO_ASSIGN_OR_RETURN(win::File folder_handle,
                        win::CreateFile(dir, win::kReadControl | win::kFileReadAttributes, win::kFileShareRead, nullptr,
                                        win::kOpenExisting,
                                        win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation dir_info, win::GetFileInformationByHandle(folder_handle));
  if (!dir_info.IsDirectory() || dir_info.IsReparsePoint()) return Error("plain DOS snapshot directory required");
  PEXO_RETURN_IF_ERROR(checkProtection(folder_handle, app_container, process->user));

  PEXO_ASSIGN_OR_RETURN(win::File file, win::CreateFile(winpath::Join(dir, kSnapshotFile), win::kGenericRead,
                                                        win::kFileShareRead, nullptr, win::kOpenExisting,
                                                        win::kFileFlagOpenReparsePoint));
  PEXO_RETURN_IF_ERROR(checkProtection(file, app_container, process->user));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(file));
  const uint32_t odd = win::kFileAttributeDirectory | win::kFileAttributeDevice | win::kFileAttributeReparsePoint;
  // A second hard link would give the file another name outside the checked folder, so exactly one
  // is accepted.
  if ((info.attributes & odd) != 0 || info.links != 1 || info.size > kMaxSnapshotBytes) {
    return Error("bounded immutable DOS snapshot required");
  }
  std::string bytes(kMaxSnapshotBytes + 1, '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the end of the file or a full buffer.
  while (got < bytes.size()) {
    Result<size_t> n = win::ReadFile(file, bytes.data() + got, bytes.size() - got);
    if (!n.ok()) return Unavailable();
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return ReadSnapshot(bytes, sid, drive);
}

}  // namespace

Result<std::string> folder(std::string_view app_container) {
  Result<win::Token> thread = win::OpenThreadToken();
  // Success means that the thread is impersonating, and the profile path could then belong to
  // another identity. The expected outcome is the no-token error; other errors are passed on.
  if (thread.ok()) return Error("primary process identity required for device snapshot");
  if (!IsWin32(thread.status(), win32::kNoToken)) return thread.status();
  win::AppContainerFolder found = win::GetAppContainerFolderPath(app_container);
  if (found.hresult != 0 || found.path.empty()) {
    // The message takes 56 characters with its eight hex digits, so it fits with the terminator.
    char text[64];
    std::snprintf(text, sizeof(text), "resolve AppContainer device snapshot: HRESULT 0x%08x", found.hresult);
    return Error(text);
  }
  const std::string& p = found.path;
  // The length test guards the index. A path such as C:\a\..\b is refused because cleaning changes
  // it.
  if (p.size() < 3 || winpath::DriveLetter(p) == 0 || p[2] != '\\' || winpath::Clean(p) != p) {
    return Error("canonical AppContainer profile required");
  }
  return winpath::Join(p, kSnapshotFolder);
}

Status checkProtection(const win::File& handle, const win::Sid& app_container, const win::Sid& user) {
  Result<win::SecurityDescriptor> sd =
      win::GetSecurityInfo(handle, win::secinfo::kOwner | win::secinfo::kDacl | win::secinfo::kLabel);
  if (!sd.ok()) return Wrap(sd.status(), "read DOS snapshot protection: " + sd.status().text());
  if (!sd->owner || *sd->owner != user) return Error("host-owned DOS snapshot required");
  if (!sd->dacl_protected()) return Error("protected DOS snapshot DACL required");
  // The null tests must come before the list is read. Three rules, no repeated trustee and no
  // foreign one leave exactly the AppContainer, the user and the local system.
  if (!sd->dacl_present() || sd->null_dacl() || sd->dacl->size() != 3) return Error("closed DOS snapshot DACL required");
  std::set<std::string> trustees;
  for (const win::Ace& ace : *sd->dacl) {
    if (ace.type != win::AceType::kAccessAllowed || ace.size() < 16) return Error("invalid DOS snapshot access rule");
    const std::string sid = ace.sid.ToString();
    if (!trustees.insert(sid).second) return Error("ambiguous DOS snapshot access rule");
    if (ace.sid == app_container) {
      // The mask must be equal, so fewer rights are refused as well as more.
      if (ace.mask != kSnapshotReaderMask) return Error("DOS snapshot is writable by its compiler");
    } else if (ace.sid != user && sid != kLocalSystem) {
      return Error("foreign DOS snapshot trustee");
    }
  }
  if (trustees != std::set<std::string>{app_container.ToString(), user.ToString(), std::string(kLocalSystem)}) {
    return Error("DOS snapshot trustees differ");
  }
  if (!sd->sacl || sd->sacl->size() != 1) return Error("DOS snapshot integrity label unavailable");
  const win::Ace& label = sd->sacl->front();
  if (label.type != win::AceType::kMandatoryLabel || label.size() < 16 || (label.mask & kNoWriteUp) == 0) {
    return Error("DOS snapshot must prohibit write-up");
  }
  // AppContainer processes run at low integrity, so a medium label with no write-up blocks their
  // writes whatever the DACL grants.
  if (label.sid.ToString() != kMediumIntegrity) return Error("medium-integrity DOS snapshot required");
  return Status();
}

Result<std::string> Query(std::string_view drive) {
  Result<std::string> direct = query(drive);
  // Other failures, including an invalid mapping, are returned as they are; the snapshot never
  // hides them.
  if (direct.ok() || !IsWin32(direct.status(), win32::kAccessDenied)) return direct;
  return FromSnapshot(drive);
}

}  // namespace pexo::windowsdevice
