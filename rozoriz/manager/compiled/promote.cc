/*
 * Turns a transfer's envelope and an assembled payload directory into a read-only release whose
 * directory name comes from the manifest. If that name is already in the release root, building is
 * skipped; otherwise a workspace beside it is filled, sealed, flushed and renamed into place. Both
 * paths end in the same validation, so a release that was found is checked just as a new one is. A
 * build step that fails sends control to one cleanup, which removes the workspace together with
 * the payload moved into it.
 */
#include "rozoriz/manager/compiled/promote.h"

#include <set>

#include "core/archive/io.h"
#include "core/base/uuid.h"
#include "core/native/descriptor.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/compiled_release.h"

namespace pexo::manager::compiled {
namespace {

// Read bound for each envelope file that is copied. manifest.json has by then also passed the
// tighter bound of 1048576 bytes.
constexpr uint64_t kEnvelopeLimit = 2097152;

// Graph paths use '/', so "web/page.html" becomes "web\page.html" before it is joined to the root.
// Only separators change.
std::string underPayload(std::string_view root, std::string_view slashPath) {
  std::string rel(slashPath);
  for (char& c : rel) c = c == '/' ? '\\' : c;
  return winpath::Join(root, rel);
}

// The file is created read-only and joins the group, so the caller has to run the group's Finish
// before the rename that publishes it.
Status writeNew(const std::string& path, std::string_view bytes, config::FlushGroup& group) {
  archive::MemoryReader r(bytes);
  return config::writeNewFile(path, r, static_cast<int64_t>(bytes.size()), 0444, &group);
}

// Directories 0555, the programs 0555, every other file 0444.
Status seal(const std::string& path, const std::string& rel, const std::set<std::string>& programs) {
  // rel is the path below the workspace, joined with '/' whatever the disk uses, because programs
  // holds its entries in that form: payload\bin\host is looked up as "payload/bin/host".
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  if (!st.IsDir()) return win::Chmod(path, programs.count(rel) != 0 ? 0555 : 0444);
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(path));
  for (const std::string& n : names) {
    PEXO_RETURN_IF_ERROR(seal(winpath::Join(path, n), rel.empty() ? n : rel + "/" + n, programs));
  }
  // Set after the recursion, so a directory loses its write bits only when everything below it is
  // done.
  return win::Chmod(path, 0555);
}

// Works in the opposite order to seal: a directory is opened up before it is listed and entered.
// Errors end only the branch they occur in, and a missing path is a no-op.
void unseal(const std::string& path) {
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return;
  if (!st->IsDir()) {
    (void)win::Chmod(path, 0600);
    return;
  }
  (void)win::Chmod(path, 0700);
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(path);
  if (!names.ok()) return;
  for (const std::string& n : *names) unseal(winpath::Join(path, n));
}

}  // namespace

void removeCompiledWorkspace(std::string_view path) {
  // Windows refuses to delete read-only files, and the workspace holds 0444 files from the first
  // write on, so the modes are reset first.
  unseal(std::string(path));
  (void)config::removeAll(path);
}

Result<format::Release> promoteCompiled(const Context& ctx, const config::Config& config, std::string_view assembled,
                                        const CompiledTransfer& transfer, const format::Manifest& manifest,
                                        const presentation::Manifest& graph,
                                        const release::CompatibilityCheck& compatible) {
  const std::string source = TransferDir(config, transfer.status.transferId);
  // Digest and name are taken from the raw bytes, not from the parsed manifest, so the same build
  // id and bytes lead to the same target.
  PEXO_ASSIGN_OR_RETURN(std::string raw,
                        config::readBoundedFile(winpath::Join(source, "manifest.json"), 1048576));
  const std::string releaseSha = format::manifestDigest(raw);
  const std::string name = release::ReleaseName(manifest.buildId, raw);
  const std::string target = winpath::Join(config.releaseRoot, name);
  Result<win::FileStat> existing = win::Lstat(target);
  // Only "not found" leads to a build. Another error says nothing about whether the release
  // exists, so it is returned.
  if (!existing.ok() && !IsNotFound(existing.status())) return existing.status();
  if (!existing.ok()) {
    PEXO_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
    // The workspace lies in the release root so that the final rename stays within one directory.
    const std::string workspace = winpath::Join(config.releaseRoot, ".compiled-" + suffix);
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(workspace, nullptr));
    // A lambda, so that each early return inside it reaches the cleanup below instead of leaving
    // the function.
    Status built = [&]() -> Status {
      PEXO_RETURN_IF_ERROR(win::Chmod(workspace, 0700));
      const std::string payload = winpath::Join(workspace, "payload");
      // From here the assembled path is gone and the payload shares the fate of the workspace.
      PEXO_RETURN_IF_ERROR(win::MoveFileEx(assembled, payload, 0));
      config::FlushGroup group;
      for (const char* file : {"manifest.json", "manifest.sig", "compiled-presentation.json",
                               "compiled-presentation.sig"}) {
        PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(winpath::Join(source, file), kEnvelopeLimit));
        PEXO_RETURN_IF_ERROR(writeNew(winpath::Join(workspace, file), bytes, group));
      }
      PEXO_ASSIGN_OR_RETURN(std::string report, json::EncodeFile(release::compiledReport(manifest, graph)));
      PEXO_RETURN_IF_ERROR(writeNew(winpath::Join(workspace, "build-report.json"), report, group));
      if (graph.native) {
        // Read from the payload at its new place, so this has to follow the move.
        PEXO_ASSIGN_OR_RETURN(std::string descriptor, config::readBoundedFile(
                                                          underPayload(payload, graph.native->metadataPath),
                                                          release::kNativeDescriptorLimit));
        native::NativeManifest view;
        // A graph that fails validation does not stop the build here; the result travels to the
        // encoders as a flag.
        view.validated = graph.Validate(graph.identity).ok();
        view.platform = graph.platform;
        view.controlContractId = graph.controlContractId;
        view.projectId = graph.identity.projectId;
        view.profileId = graph.identity.profileId;
        native::NativeManifest::Native n;
        n.abi = static_cast<uint32_t>(graph.native->abi);
        n.protocol = static_cast<uint32_t>(graph.native->protocol);
        n.engineId = graph.native->engineId;
        n.abiId = graph.native->abiId;
        n.presentationId = graph.native->presentationId;
        n.controlMapId = graph.native->controlMapId;
        n.metadataSha256 = graph.native->metadataSha256;
        n.enginePath = graph.native->enginePath;
        n.launcherPath = graph.native->launcherPath;
        n.modulePath = graph.native->modulePath;
        n.metadataPath = graph.native->metadataPath;
        n.libraries = graph.native->libraries;
        view.native = n;
        for (const presentation::Artifact& a : graph.artifacts) view.artifacts.push_back({a.path, a.sha256, a.bytes});
        // The descriptor is encoded together with the manifest digest, which ties the admission to
        // this release.
        PEXO_ASSIGN_OR_RETURN(std::string admission, native::EncodeNativeAdmission(descriptor, releaseSha, 1, view));
        PEXO_RETURN_IF_ERROR(writeNew(winpath::Join(workspace, "admission.bin"), admission, group));
        if (graph.native->abi == 2) {
          PEXO_ASSIGN_OR_RETURN(std::string viewer, native::EncodeNativeViewerAdmission(descriptor, releaseSha, view));
          PEXO_RETURN_IF_ERROR(writeNew(winpath::Join(workspace, "viewer-admission.bin"), viewer, group));
        }
      }
      std::set<std::string> programs;
      for (const presentation::Artifact& a : graph.artifacts) {
        if (a.role == presentation::kRoleBackend || a.role == presentation::kRoleNativeLauncher ||
            a.role == presentation::kRoleWebviewHost) {
          // seal starts at the workspace with an empty rel, hence the prefix: artifact "bin/host"
          // is entered as "payload/bin/host".
          programs.insert("payload/" + a.path);
        }
      }
      // Comes after the last file is written and before the rename, so the release is already
      // read-only when its name appears.
      PEXO_RETURN_IF_ERROR(seal(workspace, "", programs));
      // Everything in the workspace is on disk before its name is published,
      // and the new name is on disk before the release is used.
      PEXO_RETURN_IF_ERROR(group.Finish());
      PEXO_RETURN_IF_ERROR(config::syncTree(workspace));
      // No replace flag is given: if the target has appeared since the lookup above, the move
      // fails and this workspace is discarded.
      PEXO_RETURN_IF_ERROR(win::MoveFileEx(workspace, target, win::kMoveFileWriteThrough));
      return win::atomic::FlushDirectory(config.releaseRoot);
    }();
    if (!built.ok()) {
      removeCompiledWorkspace(workspace);
      return built;
    }
  }
  // The expected project and profile come from the transfer, not from the manifest, so a release
  // found under this name must also belong to them.
  return release::validateReleaseExpectedForPurpose(
      ctx, name, release::releaseTrustedPath, compatible,
      release::ExpectedIdentity{transfer.identity.projectId, transfer.identity.profileId}, release::kValidateOrdinary,
      config);
}

}  // namespace pexo::manager::compiled
