// The volatile write cache of the emulated disk. When a host turns it on
// (SetWriteCache), the file system notes what the seam has not yet made
// durable, so that a lossy power loss can drop it, as a disk with a volatile
// cache does when the plug is pulled:
//   - file data written since the file's last FlushFileBuffers (a handle
//     opened with write-through writes durably);
//   - creations, moves and deletions whose directory was not flushed since
//     (FlushFileBuffers on a directory handle); a write-through move is
//     durable at once. A durable step also makes durable the earlier name
//     steps of the same object (its creation, earlier moves).
// Kept under <root>/cache: "on" (the switch), "log" (one line per name step
// and directory flush), "data/<dev>:<ino>" (the content of a file as of its
// last flush, taken before the first change after it) and "graves/" (deleted
// or replaced objects, kept until the deletion is settled).
// Every hook does nothing when the cache is off.
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::emulated {

// Whether the current host keeps a volatile write cache.
bool WriteCacheOn();
// Turns the cache on or off; turning it off settles what it holds.
Status SetWriteCache(bool on);

// A new name `name` in the directory `dir_fd` (file, directory or link).
void NoteCreated(int dir_fd, const std::string& name);
// Before a change of the data of the open file `fd`.
void NoteDataChange(int fd);
// After FlushFileBuffers of a file or of a directory.
void NoteFlushed(int fd);
// After FlushFileBuffers of a volume, `drive_fd` its root: every name step
// and every file's data on the volume so far is durable.
void NoteVolumeFlushed(int drive_fd);

// Removes `name` from `dir_fd` (unlinkat; AT_REMOVEDIR for a directory,
// which must be empty). Returns 0 or the errno.
int RemoveEntry(int dir_fd, const std::string& name, bool directory);
// renameat2(from, to, flags) with RENAME_NOREPLACE or 0; `durable` for a
// write-through move. Returns 0 or the errno.
int RenameEntry(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                unsigned flags, bool durable);

// Crash tests: the process that makes the `n`th durable step of the host
// from now on (a flush of a file or a directory, a write-through move) stops
// itself (SIGSTOP) right after it. 0 clears. The steps of the processes in
// `except` (background writers such as a service's heartbeat) neither count
// nor stop.
Status StopAtDurableStep(uint32_t n, const std::vector<uint32_t>& except = {});
// Crash tests: the process that creates the `n`th new name of the host from
// now on stops itself (SIGSTOP) right after the creation. 0 clears.
Status StopAtCreation(uint32_t n);

// A plain power loss or an orderly shutdown: what the cache holds reaches
// the disk (deleted objects go for good).
Status SettleWriteCache();
// A lossy power loss: undoes every name step not made durable, newest
// first, then restores the data of every file changed since its last flush.
// Call with every process of the host dead. Fails when the cache is off.
Status DropVolatileWrites();

}  // namespace pexo::win::emulated
