/*
 * Decides whether a path names a plain directory on a local volume. plainDirectory first insists
 * on canonical spelling, then has nativePresentationDirectory replace the drive letter by its
 * device path, and opens that path with reparse points refused before it reads the attributes from
 * the handle. Substituted drives are resolved here step by step, so the name that is opened no
 * longer contains a drive letter.
 */
#include "core/presentation/plain_directory.h"

#include <set>

#include "core/base/text.h"
#include "core/internal/windowsdevice/query.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"

namespace pexo::presentation {
namespace {

constexpr int kMaxLookups = 16;
// The longest name a UNICODE_STRING can count, in wide characters.
constexpr size_t kMaxCountedChars = 32767;

bool HasBreak(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

bool DotComponent(std::string_view target) {
  size_t start = 0;
  while (true) {
    size_t end = target.find('\\', start);
    std::string_view c = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c == "." || c == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string StripOneSeparator(std::string_view s) {
  if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool CanonicalLocalPath(std::string_view path) {
  if (path.size() < 3 || winpath::DriveLetter(path) == 0 || path[2] != '\\' || HasBreak(path)) return false;
  return winpath::Clean(path) == path;
}

// Needs a path that CanonicalLocalPath accepts: the first two bytes are taken as the drive and the
// rest, starting with a backslash, as the remainder.
Result<std::string> nativePresentationDirectory(std::string_view path, const DriveLookup& lookup) {
  std::string drive = AsciiUpper(path.substr(0, 2));
  std::string remainder(path.substr(2));
  std::set<std::string> seen;
  int lookups = 0;
  while (true) {
    // Tested before the lookup: the 16th lookup may still find a device, but a 16th substitution
    // ends here.
    if (lookups == kMaxLookups) return Error("DOS device mapping exceeds limit");
    // The drive is upper case by now, so a repeat is found whatever case the mappings use.
    if (!seen.insert(drive).second) return Error("cyclic DOS device mapping");
    PEXO_ASSIGN_OR_RETURN(std::string target, lookup(drive));
    if (HasBreak(target) || target.find('/') != std::string::npos) return Error("invalid DOS device target");
    if (DotComponent(target)) return Error("ambiguous DOS device target");
    std::string lower = AsciiLower(target);
    if (lower.starts_with("\\device\\")) {
      // Skips the 8 characters of \device\. The lower-case copy serves comparison only; the path
      // returned keeps the target's own letters.
      std::string_view rest = std::string_view(lower).substr(8);
      std::string_view device = rest.substr(0, rest.find('\\'));
      // Mup and LanmanRedirector carry network paths, which are not local.
      if (target.find(':') != std::string::npos || device.empty() || device == "mup" || device == "lanmanredirector") {
        return Error("local filesystem device required");
      }
      return StripOneSeparator(target) + remainder;
    }
    if (target.starts_with("\\??\\")) {
      std::string_view next = std::string_view(target).substr(4);
      if (CanonicalLocalPath(next)) {
        drive = AsciiUpper(next.substr(0, 2));
        remainder = StripOneSeparator(next.substr(2)) + remainder;
        ++lookups;
        continue;
      }
    }
    return Error("unsupported DOS device mapping");
  }
}

Status plainDirectory(std::string_view path) {
  if (!CanonicalLocalPath(path)) return Error("canonical local presentation directory required");
  Result<std::string> device = nativePresentationDirectory(path, windowsdevice::Query);
  if (!device.ok()) {
    return Wrap(device.status(), "presentation volume resolution failed for " + Quote(path) + ": " +
                                     device.status().text());
  }
  // Counted names hold at most 32,767 wide characters; UTF-8 is never
  // shorter than UTF-16 in code units, so the byte length bounds it.
  if (device->size() > kMaxCountedChars || !ValidUtf8(*device)) {
    Status cause = Win32Error(win32::kInvalidName, "counted name");
    return Wrap(cause, "invalid presentation directory name: " + cause.text());
  }
  win::NtCreateOptions o;
  o.desired_access = win::kSynchronize | win::kFileReadAttributes;
  // kObjDontReparse makes the open fail at a reparse point on the way. The open option below lets
  // one at the end open as itself, which the attribute test then catches.
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  o.disposition = win::kFileOpen;
  o.create_options = win::kFileDirectoryFile | win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert;
  Result<win::File> dir = win::NtCreateFile(nullptr, *device, o);
  if (!dir.ok()) {
    return Wrap(dir.status(), "presentation no-reparse directory open failed for " + Quote(path) + ": " +
                                  dir.status().text());
  }
  Result<win::FileInformation> info = win::GetFileInformationByHandle(*dir);
  (void)dir->Close();
  if (!info.ok()) return Wrap(info.status(), "presentation directory attributes unavailable: " + info.status().text());
  uint32_t a = info->attributes;
  if ((a & win::kFileAttributeDirectory) == 0 || (a & win::kFileAttributeReparsePoint) != 0 ||
      (a & win::kFileAttributeDevice) != 0) {
    return Error("plain presentation directory without reparse points required");
  }
  return Status();
}

}  // namespace pexo::presentation
