// Test support: a native part of a compiled presentation that agrees with a
// generated metadata document: the descriptor, the manifest and the files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/native/descriptor.h"
#include "core/native/testing/metadata_builder.h"

namespace pexo::native::testing {

struct NativeRelease {
  std::string bridge;  // the metadata document
  NativeDescriptor descriptor;
  NativeManifest manifest;
  std::map<std::string, std::string> files;  // artifact path -> content (the module left out)

  // Records `content` as the artifact at `path` (size and digest).
  void SetArtifact(const std::string& path, const std::string& content);
  std::string DescriptorBytes() const { return EncodeNativeDescriptor(descriptor); }
};

// A release for `doc`: ABI 2 exactly when the document requires the numeric
// word; capacities from the document's snapshot; counts from its inventory.
NativeRelease MakeRelease(const Json& doc);

// A minimal 64-bit little-endian x86-64 shared object whose only content is
// `bridge` in the bridge section.
std::string ModuleImage(std::string_view bridge);

}  // namespace pexo::native::testing
