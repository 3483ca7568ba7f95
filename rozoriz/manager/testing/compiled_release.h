// Test support: a signed compiled release (manifest format 5 with its signed
// graph, payload and build report, and the admission records of a native
// graph) for the staging fixture's enrollment, written into a release root on
// the emulated host.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/native/descriptor.h"
#include "core/native/testing/native_release.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "core/presentation/test_fixture.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/testing/staging.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::manager::testing {

// Creates or replaces the file at `path` with `bytes`.
inline Status PutFile(const std::string& path, std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways,
                                                     win::kFileAttributeNormal));
  PEXO_RETURN_IF_ERROR(win::WriteFile(f, bytes.data(), bytes.size()).status());
  return f.Close();
}

// Removes a tree of plain files and directories.
inline Status RemoveTree(const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  if (!st.IsDir()) return win::DeleteFile(path);
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(path));
  for (const std::string& n : names) PEXO_RETURN_IF_ERROR(RemoveTree(winpath::Join(path, n)));
  return win::RemoveDirectory(path);
}

struct CompiledRelease {
  presentation::Manifest graph;
  std::map<std::string, std::string> contents;
  std::string graphBytes;
  std::string graphSig;
  format::Manifest manifest;
  std::string manifestBytes;
  std::string manifestSig;
  std::string name;
  std::map<std::string, std::string> admissions;  // top-level file name -> bytes

  // A Web compiled release of demo-project/panel-1 signed with StagingKey().
  // `shapeGraph` may change the graph before it is sealed and signed,
  // `shapeManifest` the manifest before it is signed.
  static CompiledRelease Make(const std::function<void(presentation::testing::Sample&)>& shapeGraph = nullptr,
                              const std::function<void(format::Manifest&)>& shapeManifest = nullptr) {
    CompiledRelease r;
    presentation::testing::Sample s = presentation::testing::Sample::Web();
    s.manifest.identity = presentation::Identity{"demo-project", "panel-1"};
    s.manifest.signingKeyId = "company-key-1";
    r.manifest = pkgbuild::SampleManifest(5);
    s.manifest.compilerDigest = r.manifest.compiler.digest;
    s.Add("bin/host", presentation::kRoleWebviewHost, "web host program");
    s.manifest.web->hostPath = "bin/host";
    if (shapeGraph) shapeGraph(s);
    s.Seal();
    r.graph = s.manifest;
    r.contents = s.contents;
    r.graphBytes = json::EncodeCompact(r.graph).value();
    r.graphSig = StagingKey().Sign(r.graphBytes);
    r.manifest.buildId = r.graph.controlContractId;
    r.manifest.artifacts = {format::Artifact{"compiled-presentation.json", "rozoriz", "1.0.0", "", ""}};
    r.manifest.hashes = {{"compiled-presentation.json", Sha256Hex(r.graphBytes)}};
    if (shapeManifest) shapeManifest(r.manifest);
    r.manifestBytes = pkgbuild::ManifestBytes(r.manifest).value();
    r.manifestSig = StagingKey().Sign(r.manifestBytes);
    r.name = release::ReleaseName(r.manifest.buildId, r.manifestBytes);
    return r;
  }

  // A compiled release whose graph has, beside its Web part, the native part
  // of `n` (the project of its document must be demo-project): its files and
  // a module carrying its bridge, unless `n.files` holds a module already.
  // The contract declares the native renderer and protocol, and what ABI 2
  // needs; the admission records are encoded for the signed manifest.
  static CompiledRelease MakeNative(native::testing::NativeRelease n) {
    const native::NativeManifest::Native p = *n.manifest.native;
    if (n.files.count(p.modulePath) == 0) n.files[p.modulePath] = native::testing::ModuleImage(n.bridge);
    n.SetArtifact(p.modulePath, n.files.at(p.modulePath));
    CompiledRelease r = Make(
        [&](presentation::testing::Sample& s) {
          s.manifest.controlContractId = n.manifest.controlContractId;
          s.Add(p.enginePath, presentation::kRoleNativeEngine, n.files.at(p.enginePath));
          for (const std::string& lib : p.libraries) s.Add(lib, presentation::kRoleNativeLibrary, n.files.at(lib));
          s.Add(p.launcherPath, presentation::kRoleNativeLauncher, n.files.at(p.launcherPath), p.libraries);
          s.Add(p.modulePath, presentation::kRoleNativeModule, n.files.at(p.modulePath));
          s.Add(p.metadataPath, presentation::kRoleNativeMetadata, n.files.at(p.metadataPath));
          presentation::Native& g = s.manifest.native.emplace();
          g.abi = p.abi;
          g.protocol = p.protocol;
          g.enginePath = p.enginePath;
          g.launcherPath = p.launcherPath;
          g.modulePath = p.modulePath;
          g.metadataPath = p.metadataPath;
          g.engineId = p.engineId;
          g.abiId = p.abiId;
          g.presentationId = p.presentationId;
          g.controlMapId = p.controlMapId;
          g.metadataSha256 = p.metadataSha256;
          g.libraries = p.libraries;
        },
        [&](format::Manifest& m) {
          m.target = "both-linux-amd64";
          m.rozoriz->renderers = {"native", "web"};
          m.rozoriz->nativeProtocol = p.protocol;
          std::vector<std::string>& words = m.rozoriz->requiredManagerFeatures;
          if (p.abi == 2) {
            words.insert(words.end(), {"compiled-presentation-abi2-v1", "native-protocol-33-v1"});
            if (p.protocol == 34) words.push_back("native-protocol-34-v1");
          }
          std::sort(words.begin(), words.end());
        });
    const std::string releaseSha = Sha256Hex(r.manifestBytes);
    const std::string descriptor = n.files.at(p.metadataPath);
    r.admissions["admission.bin"] = native::EncodeNativeAdmission(descriptor, releaseSha, 1, n.manifest).value();
    if (p.abi == 2) {
      r.admissions["viewer-admission.bin"] =
          native::EncodeNativeViewerAdmission(descriptor, releaseSha, n.manifest).value();
    }
    return r;
  }

  // Writes the release directory into `releaseRoot`.
  Status Install(const std::string& releaseRoot) const {
    const std::string dir = winpath::Join(releaseRoot, name);
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(dir, nullptr));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "manifest.json"), manifestBytes));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "manifest.sig"), manifestSig));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "compiled-presentation.json"), graphBytes));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "compiled-presentation.sig"), graphSig));
    PEXO_ASSIGN_OR_RETURN(std::string report, json::EncodeFile(release::compiledReport(manifest, graph)));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "build-report.json"), report));
    for (const auto& [file, bytes] : admissions) PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, file), bytes));
    const std::string payload = winpath::Join(dir, "payload");
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(payload, nullptr));
    for (const auto& [path, bytes] : contents) {
      std::string at = payload;
      size_t start = 0;
      while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        at = winpath::Join(at, path.substr(start, slash - start));
        Status made = win::CreateDirectory(at, nullptr);
        if (!made.ok() && !win::Lstat(at).ok()) return made;
        start = slash + 1;
      }
      PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(at, path.substr(start)), bytes));
    }
    return Status();
  }
};

}  // namespace pexo::manager::testing
