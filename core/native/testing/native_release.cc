/*
 * Builds the pieces of a release from one metadata document and wraps a document in a small ELF
 * image. MakeRelease fills the descriptor first, copies its identities into the manifest, then
 * creates the files and records their digests, so the three agree. SetArtifact is the step that
 * ties a file's content to the manifest. A test that edits the descriptor or a file afterwards
 * must refresh the dependent values itself.
 */
#include "core/native/testing/native_release.h"

#include <algorithm>
#include <cstring>

#include "core/base/sha256.h"

namespace pexo::native::testing {

// Replaces the digest and size in place when the path is already recorded, so repeated calls leave
// one entry per path. It changes neither `files` nor the descriptor.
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

// The document must hold every key read here: operator[] on a const Json does not create a missing
// member.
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
  // Turns a byte width into a count: 6400 bytes of samples at 100 bytes each give 64. The sample
  // structure must have a nonzero size.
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
  // This digest covers the JSON text, while the file at metadataPath holds the encoded descriptor,
  // whose digest is recorded separately as an artifact.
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
  // Encoding comes after the last descriptor assignment, because the bytes and their recorded
  // digest do not follow later changes.
  r.files[n.metadataPath] = r.DescriptorBytes();
  r.SetArtifact(n.metadataPath, r.files[n.metadataPath]);
  return r;
}

// The first header stays zero, as ELF requires of section 0, and the name table is section 2.
std::string ModuleImage(std::string_view bridge) {
  // Header, bridge, section names, then three section headers (null, bridge,
  // names) at an 8-aligned offset.
  const std::string names = std::string("\0", 1) + std::string(kBridgeSection) + std::string("\0.shstrtab\0", 11);
  const uint64_t bridgeAt = 64;
  const uint64_t namesAt = bridgeAt + bridge.size();
  // Rounds up to a multiple of 8: names ending at 181 put the table at 184.
  const uint64_t tableAt = (namesAt + names.size() + 7) / 8 * 8;
  std::string elf(tableAt + 3 * 64, '\0');
  // Copies the first `width` bytes of the value, which are its low-order bytes on a little-endian
  // host.
  auto put = [&](uint64_t at, uint64_t value, size_t width) { std::memcpy(elf.data() + at, &value, width); };
  std::memcpy(elf.data(), "\x7f" "ELF", 4);
  elf[4] = static_cast<char>(kElfClass64);
  elf[5] = static_cast<char>(kElfDataLittle);
  elf[6] = 1;
  put(16, kElfTypeShared, 2);
  put(18, kElfMachineX8664, 2);
  put(20, 1, 4);
  put(40, tableAt, 8);
  put(52, 64, 2);
  put(58, 64, 2);
  put(60, 3, 2);
  put(62, 2, 2);
  std::memcpy(elf.data() + bridgeAt, bridge.data(), bridge.size());
  std::memcpy(elf.data() + namesAt, names.data(), names.size());
  // Name offsets count from the start of the name table: its leading NUL puts the bridge name at
  // 1, and that name plus its NUL puts the next at 2 plus its length.
  const struct {
    uint32_t name, type;
    uint64_t offset, size;
  } sections[] = {{1, kSectionProgbits, bridgeAt, bridge.size()},
                  {static_cast<uint32_t>(2 + kBridgeSection.size()), 3, namesAt, names.size()}};
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t h = tableAt + (i + 1) * 64;
    put(h, sections[i].name, 4);
    put(h + 4, sections[i].type, 4);
    put(h + 24, sections[i].offset, 8);
    put(h + 32, sections[i].size, 8);
    put(h + 48, 1, 8);
  }
  return elf;
}

}  // namespace pexo::native::testing
