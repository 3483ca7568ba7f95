// The native compiled descriptor (708 bytes, "PXPRES1") that the project
// compiler writes beside a native module, the native admission record (984
// bytes, "PXADM01") written on promotion, and the inspection of a native
// compiled directory. All integers are unsigned 32-bit little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/native/elf.h"
#include "core/native/metadata.h"

namespace pexo::native {

inline constexpr size_t kDescriptorBytes = 708;
inline constexpr size_t kAdmissionBytes = 984;
inline constexpr size_t kMaxBridgeBytes = 4194304;
inline constexpr std::string_view kBridgeSection = ".pexo.native";

// The fields of a descriptor, decoded.
struct NativeDescriptor {
  uint32_t abi = 0;
  uint32_t protocol = 0;
  uint32_t sampleCapacity = 0;
  uint32_t fieldBytes = 0;
  uint32_t widgetBytes = 0;
  uint32_t signalCount = 0;
  uint32_t fieldCount = 0;
  uint32_t widgetCount = 0;
  uint32_t pageCount = 0;
  uint32_t machineCount = 0;
  uint32_t connectionCount = 0;
  std::string engineId;
  std::string abiId;
  std::string controlContractId;
  std::string presentationId;
  std::string controlMapId;
  std::string metadataSha256;
  std::string projectId;
  std::string profileId;
};

// Lays a descriptor out in its 708 bytes (magic, record size 708 and string
// count 8 included); strings longer than their slot are cut. For the project
// compiler's side and for tests: nothing here checks the values.
std::string EncodeNativeDescriptor(const NativeDescriptor& d);
// Reads the fields of 708 bytes; no checks beyond the length.
Result<NativeDescriptor> DecodeNativeDescriptor(std::string_view bytes);

// One artifact of a compiled presentation.
struct NativeArtifact {
  std::string path;  // "/"-separated, relative to the presentation directory
  std::string sha256;
  int64_t bytes = 0;
};

// What the native checks read of a compiled-presentation manifest. The
// caller fills it from a decoded manifest and sets `validated` to whether
// that manifest passed the validation against its own identity.
struct NativeManifest {
  struct Native {
    uint32_t abi = 0;
    uint32_t protocol = 0;
    std::string engineId;
    std::string abiId;
    std::string presentationId;
    std::string controlMapId;
    std::string metadataSha256;
    std::string enginePath;
    std::string launcherPath;
    std::string modulePath;
    std::string metadataPath;
    std::vector<std::string> libraries;
  };
  bool validated = false;
  std::string platform;
  std::string controlContractId;
  std::string projectId;
  std::string profileId;
  std::optional<Native> native;
  std::vector<NativeArtifact> artifacts;

  // The artifact at exactly `path`, or null.
  const NativeArtifact* Artifact(std::string_view path) const;
};

// The files of a compiled presentation directory.
class NativeDirectory {
 public:
  virtual ~NativeDirectory() = default;
  // Refuses unless the artifact's file lies in a plain directory and is the
  // intact object of the artifact.
  virtual Status Verify(const Context& ctx, const NativeArtifact& artifact) = 0;
  // Opens the file at an artifact path for positioned reads.
  virtual Result<std::unique_ptr<RandomAccessReader>> Open(const Context& ctx, std::string_view path) = 0;
};

struct InspectedNative {
  std::string bridge;  // the bytes of the ".pexo.native" section
  Metadata metadata;
};

// Checks a native compiled directory against its manifest: every native
// artifact intact, the descriptor against the manifest, the module's ELF
// target and bridge section, the bridge metadata, and the descriptor against
// that metadata.
Result<InspectedNative> InspectNative(const Context& ctx, NativeDirectory& directory, const NativeManifest& manifest);

// The admission record of a release (984 bytes) carrying `abi`.
Result<std::string> EncodeNativeAdmission(std::string_view descriptor, std::string_view release_sha256, uint32_t abi,
                                          const NativeManifest& manifest);
// The viewer's admission record: the ABI of the manifest's native part.
Result<std::string> EncodeNativeViewerAdmission(std::string_view descriptor, std::string_view release_sha256,
                                                const NativeManifest& manifest);

// The checks InspectNative runs on the descriptor.
Status ValidateNativeDescriptor(std::string_view descriptor, const NativeManifest& manifest);
Status ValidateNativeDescriptorModel(std::string_view descriptor, const Metadata& metadata);

}  // namespace pexo::native
