#include "core/native/testing/native_release.h"

#include <algorithm>

#include "core/base/sha256.h"

namespace pexo::native::testing {

void NativeRelease::SetArtifact(const std::string& path, const std::string& content) {
  for (NativeArtifact& a : manifest.artifacts) {
    if (a.path == path) {
      a.sha256 = Sha256Hex(content);
      a.bytes = static_cast<int64_t>(content.size());
      return;
    }
  }
  manifest.artifacts.push_back({path, Sha256Hex(content), static_cast<int64_t>(content.size())});
}

NativeRelease MakeRelease(const Json& doc) {
  NativeRelease r;
  r.bridge = Text(doc);
  const auto& words = doc["requiredFeatures"];
  auto listed = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  const int64_t protocol = doc["protocol"].get<int64_t>();

  NativeDescriptor& d = r.descriptor;
  d.abi = listed("native-numeric-transform-v1") ? 2 : 1;
  d.protocol = static_cast<uint32_t>(protocol);
  d.widgetBytes = static_cast<uint32_t>(Width(doc, "snapshot", "widgets"));
  d.fieldBytes = static_cast<uint32_t>(Width(doc, "snapshot", "fields"));
  d.sampleCapacity = static_cast<uint32_t>(Width(doc, "snapshot", "samples") / Size(doc, "sample"));
  d.signalCount = static_cast<uint32_t>(doc["signals"].size());
  d.fieldCount = static_cast<uint32_t>(doc["fields"].size());
  d.widgetCount = static_cast<uint32_t>(doc["counts"]["widgets"].get<int64_t>());
  d.pageCount = static_cast<uint32_t>(doc["counts"]["pages"].get<int64_t>());
  d.machineCount = static_cast<uint32_t>(doc["machines"].size());
  d.connectionCount = static_cast<uint32_t>(doc["counts"]["connections"].get<int64_t>());
  d.engineId = Hex64('1');
  d.abiId = Hex64('2');
  d.controlContractId = Hex64('3');
  d.presentationId = Hex64('4');
  d.controlMapId = Hex64('5');
  d.metadataSha256 = Sha256Hex(r.bridge);
  d.projectId = doc["projectId"].get<std::string>();
  d.profileId = "panel-1";

  NativeManifest& m = r.manifest;
  m.validated = true;
  m.platform = "linux-amd64";
  m.controlContractId = d.controlContractId;
  m.projectId = d.projectId;
  m.profileId = d.profileId;
  NativeManifest::Native n;
  n.abi = d.abi;
  n.protocol = d.protocol;
  n.engineId = d.engineId;
  n.abiId = d.abiId;
  n.presentationId = d.presentationId;
  n.controlMapId = d.controlMapId;
  n.metadataSha256 = d.metadataSha256;
  n.enginePath = "native/bin/engine";
  n.launcherPath = "native/bin/launcher";
  n.modulePath = "native/module.so";
  n.metadataPath = "native/descriptor.bin";
  n.libraries = {"native/bin/libhelper.so"};
  m.native = n;
  r.files = {{n.enginePath, "engine program"}, {n.launcherPath, "launcher program"},
             {n.libraries[0], "helper library"}};
  for (const auto& [path, content] : r.files) r.SetArtifact(path, content);
  r.files[n.metadataPath] = r.DescriptorBytes();
  r.SetArtifact(n.metadataPath, r.files[n.metadataPath]);
  return r;
}

}  // namespace pexo::native::testing
