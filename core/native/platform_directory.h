// A native compiled directory on the host's file system, reached through the
// platform seam.
#pragma once

#include <string>

#include "core/native/descriptor.h"

namespace pexo::native {

class PlatformNativeDirectory final : public NativeDirectory {
 public:
  // `root` is the Windows path of the presentation directory.
  explicit PlatformNativeDirectory(std::string root) : root_(std::move(root)) {}

  // Checks the file's size and SHA-256 against the artifact.
  Status Verify(const Context& ctx, const NativeArtifact& artifact) override;
  Result<std::unique_ptr<RandomAccessReader>> Open(const Context& ctx, std::string_view path) override;

 private:
  std::string root_;
};

}  // namespace pexo::native
