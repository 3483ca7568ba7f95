// The viewer's trusted paths: the policy file, the release root, the close
// request and the private state directory are judged through handles held
// from the volume root down to the leaf, so nothing on the path can be
// replaced while the viewer relies on it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::manager::viewer {

inline constexpr char kPolicyPathRequired[] = "canonical local viewer policy/release path required";
inline constexpr char kRegularPolicyRequired[] = "regular unreparsed single-link viewer policy required";
inline constexpr char kViewerPathRequired[] = "canonical local viewer path required; UNC, streams and aliases are refused";
inline constexpr char kViewerPathTooDeep[] = "viewer path is too deep";
inline constexpr char kViewerObjectType[] = "viewer path object type/reparse check failed";
inline constexpr char kViewerOwnership[] = "viewer path requires desktop/SYSTEM/administrator ownership";
inline constexpr char kViewerDacl[] = "explicit protected viewer ancestor DACL required";
inline constexpr char kViewerInvalidRule[] = "invalid viewer path access rule";
inline constexpr char kViewerUnsupportedRule[] = "unsupported viewer path access rule";
inline constexpr char kViewerReplaceable[] = "another principal may replace or modify the viewer path";

inline constexpr size_t kViewerPathDepth = 128;
// Rights that let a principal replace or redirect a directory on the path.
inline constexpr uint32_t kAncestorDangerous = 0x500D0040;
// On the leaf also the rights that change its content.
inline constexpr uint32_t kLeafDangerous = 0x500D0156;

// The open handles of one checked path, volume root first.
class WindowsViewerPath {
 public:
  WindowsViewerPath() = default;
  WindowsViewerPath(WindowsViewerPath&&) = default;
  WindowsViewerPath& operator=(WindowsViewerPath&&) = default;
  ~WindowsViewerPath() { (void)Close(); }

  // Closes leaf first; a second Close does nothing.
  Status Close();
  const std::vector<win::File>& handles() const { return handles_; }
  std::vector<win::File>& mutable_handles() { return handles_; }

 private:
  std::vector<win::File> handles_;
};

Status viewerTrustPath(std::string_view path, bool production);
Status trustedViewerFile(std::string_view path, bool production);
// The existing object, opened to read its security, attributes and data (a
// directory: its listing), never through a reparse point, without delete
// sharing.
Result<win::File> openWindowsViewerObject(std::string_view path, bool directory);
Result<WindowsViewerPath> openWindowsViewerPath(std::string_view path, bool directory, bool create);
Status viewerAncestorACL(const win::File& handle, bool strict);
// The directories that hold a viewer file: `directory` and each parent,
// every one opened as a directory and judged as an ancestor.
Result<WindowsViewerPath> openWindowsViewerAncestors(std::string_view directory);

}  // namespace pexo::manager::viewer
