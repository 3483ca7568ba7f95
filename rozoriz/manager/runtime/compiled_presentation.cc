/*
 * Answers presentation requests for the daemon and tells the viewer which release to show and how
 * to start its renderer. A request goes to the shared handler together with the compatibility
 * check and the activation layers, and comes back as encoded status bytes plus an error. On the
 * viewer side the pointer file decides: it is read, its path is checked, and it is decoded and
 * compared with the backend release before another release is read. The renderer command is then
 * built for whichever release the caller passes in.
 */
#include "rozoriz/manager/runtime/compiled_presentation.h"

#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/compiled/presentation.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/compiled/renderer.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/viewer/viewer_path.h"

namespace pexo::manager::runtime {

Status CompiledPresentationRequests::request(const activation::Manager& m, const Context& ctx,
                                             const control::ControlRequest& request,
                                             control::ControlResponse& answer) const {
  // Both optionals are dereferenced below, so a request that lacks either one stops here with
  // `answer` untouched.
  if (!request.presentation || !request.scope) return Error("compiled presentation request required");
  // The compatibility lambda borrows this local copy by reference, so it is valid only until this
  // method returns.
  const config::Config config = m.config();
  compiled::PresentationAnswer a = compiled::Presentation(
      ctx, m, [&config](const format::Manifest& manifest) { return compat::Compatible(config, manifest); },
      request.requestId, request.scope->projectId, request.scope->profileId, *request.presentation, layers_.get());
  // A format version of 0 means the handler filled in no status, and `answer` then stays as it
  // was. Otherwise the status is encoded even when `a.error` is set, so a refusal still shows the
  // current state. If the encoding itself fails, that error is returned in place of `a.error`.
  if (a.status.formatVersion != 0) {
    Result<std::string> bytes = json::EncodeCompact(a.status);
    if (!bytes.ok()) return bytes.status();
    answer.presentation.bytes = std::move(*bytes);
  }
  return a.error;
}

Result<format::Release> CompiledViewerPresentation::presentationRelease(const Context&,
                                                                        const viewer::ViewerEnrollment& e,
                                                                        const format::Release& backend) const {
  const config::Config config = viewer::viewerReleaseConfig(e);
  const std::string path = compiled::PointerPath(config);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, compiled::kPointerLimit));
  // An absent pointer selects the backend release, while a failed read has already returned as an
  // error.
  if (!bytes) return backend;
  // The check comes before decoding, so no field of the pointer is used until its path has passed.
  PEXO_RETURN_IF_ERROR(viewer::viewerTrustPath(path, e.production()));
  PEXO_ASSIGN_OR_RETURN(compiled::PresentationPointer pointer, compiled::decodePresentationPointer(*bytes));
  // A pointer left from another backend release says nothing of this one.
  if (pointer.backendReleaseName != backend.name) return backend;
  // For a backend "r7", a pointer to "r7" yields the backend once the digests agree, and a pointer
  // to "r8" goes on to the selection read below.
  if (pointer.releaseName == backend.name) {
    if (pointer.manifestSha256 != backend.manifestSha256) return Error(view::kChecksumMismatch);
    return backend;
  }
  // The switch verified the shown release against this backend; here its
  // signed manifest must still be the one the pointer names.
  return release::readCompiledSelection(config, pointer.releaseName, pointer.manifestSha256);
}

Result<view::RendererCommand> CompiledViewerPresentation::command(std::string_view stateDirectory,
                                                                 const viewer::ViewerEnrollment& e,
                                                                 const format::Release& release) const {
  PEXO_ASSIGN_OR_RETURN(compiled::CompiledRendererCommand c,
                        compiled::compiledRendererCommand(stateDirectory, e, release));
  view::RendererCommand r;
  r.kind = std::move(c.kind);
  r.executable = std::move(c.program);
  r.arguments = std::move(c.arguments);
  r.workingDirectory = std::move(c.workingDirectory);
  r.environment = std::move(c.environment);
  r.inherited = std::move(c.inherited);
  return r;
}

}  // namespace pexo::manager::runtime
