// Test helper: starts the renderer of one compiled release as the viewer
// does (the presentation pointer's release, the compiled renderer command,
// the supervisor's start), for an enrollment read from a file whatever its
// platform, and prints the renderer's process id. Run as the desktop user.
//
//   pexo-viewer-launch-probe ENROLLMENT STATE RELEASE MANIFEST_SHA256 LOG
#include <cstdio>
#include <string>

#include "core/base/context.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/runtime/compiled_presentation.h"
#include "rozoriz/manager/view/view.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace {

using namespace pexo;          // NOLINT
using namespace pexo::manager;  // NOLINT

Status Launch(const std::string& enrollment, const std::string& state, const std::string& name,
              const std::string& digest, const std::string& logPath) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(enrollment, viewer::kViewerEnrollmentLimit));
  PEXO_ASSIGN_OR_RETURN(viewer::ViewerEnrollment e, viewer::DecodeViewerEnrollment(bytes));
  PEXO_ASSIGN_OR_RETURN(format::Release backend,
                        release::readCompiledSelection(viewer::viewerReleaseConfig(e), name, digest));
  const runtime::CompiledViewerPresentation compiled;
  PEXO_ASSIGN_OR_RETURN(format::Release shown, compiled.presentationRelease(Context::Background(), e, backend));
  PEXO_ASSIGN_OR_RETURN(view::RendererCommand command, compiled.command(state, e, shown));
  PEXO_ASSIGN_OR_RETURN(win::File log, win::CreateFile(logPath, win::kFileAppendData, win::kFileShareRead, nullptr,
                                                       win::kCreateAlways, win::kFileAttributeNormal));
  const size_t inherited = command.inherited.size();
  PEXO_ASSIGN_OR_RETURN(win::ProcessInformation started, view::startRenderer(command, log));
  std::printf("shown %s\nkind %s\ninherited %zu kept %zu\npid %u\n", shown.name.c_str(), command.kind.c_str(),
              inherited, command.inherited.size(), started.process_id);
  return log.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  Status st = Launch(argv[1], argv[2], argv[3], argv[4], argv[5]);
  if (!st.ok()) {
    std::printf("error %s\n", st.text().c_str());
    return 1;
  }
  return 0;
}
