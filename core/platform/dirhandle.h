// Name operations relative to an open directory handle, shaped like
// NtSetInformationFile with a root directory (FileLinkInformation and
// FileDispositionInformationEx): the name is one element inside the
// directory, never a path, so the operation cannot leave the directory.
// Errors: 123 invalid name, 183 the new name exists, 2 no such name,
// 5 a directory or a read-only file, 17 another volume.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::win {

// Gives the open file `existing` a further name `name` in `directory`.
Status CreateHardLinkAt(const File& existing, const File& directory, std::string_view name);

// FileDispositionInformationEx flag: delete even when read-only.
inline constexpr uint32_t kDispositionIgnoreReadonly = 0x10;
// Removes the file name `name` (not a directory) from `directory`.
Status DeleteFileAt(const File& directory, std::string_view name, uint32_t flags);

// What a status query reports of the name `name` in `directory`, shaped like
// NtQueryInformationByName with a root directory: a link or junction is
// reported as itself, never followed. 2 when there is no such name.
Result<FileStat> GetFileInformationByNameAt(const File& directory, std::string_view name);

// The same query reduced to what tells one object from another: the type,
// volume serial, file index and reparse tag; attributes hold only the
// directory and reparse point bits, and times and sizes are left out.
// Cheaper where the caller only asks whether a name still denotes the
// object it proved.
Result<FileStat> GetFileIdentityByNameAt(const File& directory, std::string_view name);

// Change notification on held directories, shaped like
// FindFirstChangeNotification (FILE_NOTIFY_CHANGE_FILE_NAME | _DIR_NAME |
// _ATTRIBUTES, not the subtree) with one notification object per directory
// waited on together, except that each is opened on a handle, so the object
// watched is the one held and not whatever its name finds later.
class DirectoryChangeWatch {
 public:
  DirectoryChangeWatch();
  ~DirectoryChangeWatch();
  DirectoryChangeWatch(const DirectoryChangeWatch&) = delete;
  DirectoryChangeWatch& operator=(const DirectoryChangeWatch&) = delete;

  // From now on, a name made, removed or renamed directly in `directory`, or
  // a change of its or its entries' attributes, is noticed.
  Status Add(const File& directory);
  // Whether anything was noticed since the directories were added or since
  // the last Reset (WaitForMultipleObjects with no wait). A notification that
  // may have been lost counts as a change.
  Result<bool> Changed();
  // FindNextChangeNotification on every directory: forgets what was noticed.
  Status Reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexo::win
