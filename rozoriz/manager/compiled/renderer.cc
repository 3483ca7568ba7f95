/*
 * Turns an installed compiled release into the command that starts its renderer. The release's
 * graph is read and verified first, since the program paths come from it. The manifest's default
 * renderer then chooses between the Web host, which needs arguments alone, and the native
 * launcher, which also receives two open handles. An error on the way returns no partly filled
 * command.
 */
#include "rozoriz/manager/compiled/renderer.h"

#include "core/platform/winpath.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/viewer/viewer_path.h"

namespace pexo::manager::compiled {
namespace {

// A graph path (relative, "/") under the payload root.
std::string underPayload(const std::string& payload, std::string_view graphPath) {
  // Graph paths use "/" while the host needs "\": "bin/host" under the payload becomes
  // payload\bin\host.
  std::string p(graphPath);
  for (char& ch : p) {
    if (ch == '/') ch = '\\';
  }
  return winpath::Join(payload, p);
}

}  // namespace

Result<CompiledRendererCommand> compiledRendererCommand(std::string_view statePath,
                                                        const viewer::ViewerEnrollment& e,
                                                        const format::Release& release) {
  const config::Config config = viewer::viewerReleaseConfig(e);
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest graph, release::readCompiledGraph(config, release));
  // Without a rozoriz section the name is empty, matches neither branch and ends as an absent
  // native renderer, as does an unknown word.
  const std::string renderer = release.manifest.rozoriz ? release.manifest.rozoriz->defaultRenderer : "";
  const std::string releaseDir = winpath::Join(e.releaseRoot, release.name);
  const std::string payload = winpath::Join(releaseDir, "payload");

  CompiledRendererCommand c;
  c.kind = renderer;
  c.workingDirectory = releaseDir;
  if (renderer == "web") {
    if (!graph.web || graph.web->hostPath.empty()) return Error(kWebRendererAbsent);
    c.program = underPayload(payload, graph.web->hostPath);
    c.arguments = {"--state", std::string(statePath), "--url", e.webUrl};
  } else if (renderer == "native" && graph.native) {
    PEXO_ASSIGN_OR_RETURN(c.arguments, viewer::viewerNativeArguments(statePath, e));
    if (release.manifest.rozoriz->nativeFullscreen) c.arguments.push_back("--fullscreen");
    // The admission file depends on the graph's native ABI: 2 takes viewer-admission.bin, any
    // other value admission.bin.
    const std::string admission =
        winpath::Join(releaseDir, graph.native->abi == 2 ? "viewer-admission.bin" : "admission.bin");
    PEXO_RETURN_IF_ERROR(viewer::viewerTrustPath(admission, e.production()));
    PEXO_ASSIGN_OR_RETURN(win::File record, viewer::openWindowsViewerObject(admission, false));
    const std::string moduleDir = winpath::Dir(underPayload(payload, graph.native->modulePath));
    Result<win::File> modules = viewer::openWindowsViewerObject(moduleDir, true);
    if (!modules.ok()) {
      (void)record.Close();
      return modules.status();
    }
    c.arguments.insert(c.arguments.end(), {"--admission-fd", "3", "--module-directory-fd", "4"});
    c.program = underPayload(payload, graph.native->launcherPath);
    // The order matters: the arguments name descriptor 3 for the admission record and 4 for the
    // module directory, and inherited is numbered from 3.
    c.inherited.push_back(std::move(record));
    c.inherited.push_back(std::move(*modules));
  } else {
    return Error(kNativeRendererAbsent);
  }
  // Exactly the viewer's renderer environment.
  c.environment = viewer::viewerEnvironment().value_or(std::vector<std::string>{});
  return c;
}

}  // namespace pexo::manager::compiled
